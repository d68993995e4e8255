#pragma once
// A recording stand-in for the conference's trial UDP direct list, for tests of the conference
// model, the regular list and the supervisor that need to see what is asked of the trial list
// without running handshakes. It records the calls by name, answers stopDCHandler as set, and
// hands out finished attempts that the test crafted.
//
// Thread safety: the record and the answers are under the recorder's own mutex, so a test may
// read them while the conference calls the list from another thread.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/streams/udp_direct_trial_list.h"

namespace hx::streams::testing {

class RecordingTrialList : public UdpTrialDirectStreamList {
 public:
  RecordingTrialList() : UdpTrialDirectStreamList(nullptr) {}

  // Every call so far, by name (with its argument after a space), in order.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  size_t callCount(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), name));
  }
  void setStopAnswer(bool stops) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stops = stops;
  }
  void addFinishedAttempt(const udp::TrialDirectConnection& connection,
                          std::shared_ptr<UdpDirectHandler> handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished.push_back(Finished{connection, std::move(handler)});
  }

  bool addConfPeerInfo(ConferenceLock&, const std::string& peerName) override {
    record("addConfPeerInfo " + peerName);
    return true;
  }
  void onHelloFromUnknownSource(ConferenceLock&, const udp::HelloRequestData& hello,
                                UDPListenerSocketDescriptor*, const MsgDescriptor&) override {
    record("onHelloFromUnknownSource " + hello.participantName + " " + hello.source.strBind());
  }
  // Hands the peer's crafted attempts to `take`, releases the handlers it refuses and forgets
  // them all.
  void getAttempts(ConferenceLock&, const std::string& peerName, const TakeAttempt& take) override {
    record("getAttempts " + peerName);
    std::vector<Finished> peers;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto split = std::stable_partition(
          m_finished.begin(), m_finished.end(),
          [&](const Finished& f) { return f.connection.peerName != peerName; });
      peers.assign(std::make_move_iterator(split), std::make_move_iterator(m_finished.end()));
      m_finished.erase(split, m_finished.end());
    }
    for (Finished& finished : peers) {
      if (!take(finished.connection, finished.handler)) releaseHandler(*finished.handler);
    }
  }
  bool stopDCHandler(ConferenceLock&, uint32_t trialId) override {
    record("stopDCHandler " + std::to_string(trialId));
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stops;
  }
  void removeDCHandler(ConferenceLock&, uint32_t trialId) override {
    record("removeDCHandler " + std::to_string(trialId));
  }

 private:
  struct Finished {
    udp::TrialDirectConnection connection;
    std::shared_ptr<UdpDirectHandler> handler;
  };
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
  }

  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  bool m_stops = true;
  std::vector<Finished> m_finished;
};

}  // namespace hx::streams::testing
