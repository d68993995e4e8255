#pragma once
// Reading the peer program's output lines: "EVENT NAME ARGS..." reports, "FAILED ..." answers and
// the free-form lines of its tools. Stateless: any thread.
#include <sstream>
#include <string>
#include <vector>

#include "testing/peer_client/peer_process.h"

namespace hx::testing {

// The whitespace-separated words of `line`, "EVENT" included when it leads.
inline std::vector<std::string> LineWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// The words of an event line after "EVENT"; runs of spaces separate one word.
inline std::vector<std::string> EventWords(const std::string& line) {
  std::vector<std::string> words = LineWords(line);
  if (!words.empty()) words.erase(words.begin());  // "EVENT"
  return words;
}

// The fields of an event line after "EVENT", each single space a separator, so that an empty field
// stays: "EVENT open-p2p PEER SID " -> {"open-p2p", PEER, SID, ""} (a call without a stream key).
inline std::vector<std::string> EventFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  std::getline(in, field, ' ');  // "EVENT"
  while (std::getline(in, field, ' ')) fields.push_back(field);
  if (!line.empty() && line.back() == ' ') fields.emplace_back();
  return fields;
}

// Every line `peer` printed so far, for a failure's message.
inline std::string Dump(const PeerProcess& peer) {
  std::string all;
  for (const std::string& line : peer.Lines()) all += line + "\n";
  return all;
}

}  // namespace hx::testing
