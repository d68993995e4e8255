#pragma once
// Test support for the TCP media connections and handlers: a stream with the least behaviour (it
// only carries ids and counts lost connections), a trial listener that records every report and
// can turn a successful trial into a regular connection on the loop's thread, readers of socket
// options, and real send and receive streams that record, as lines of text, what a TCP handler
// hands them (the receive stream's media entry points, the conference sender's received commands,
// forced key frames and relay statistics) while the rest of their behaviour stays the real one.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/streams/conference_statistics.h"
#include "core/streams/media_stream_base.h"
#include "core/streams/net_trial_connection.h"
#include "core/streams/receiver_base.h"
#include "core/streams/sender_base.h"
#include "core/streams/stream_command.h"

namespace hx::testing {

// Stream client types (1 sender, 2 receiver).
inline constexpr HX_StreamClient_Type kSenderType = 1;
inline constexpr HX_StreamClient_Type kReceiverType = 2;

class IdStream : public HX_MediaStreamBase {
 public:
  explicit IdStream(HX_StreamClient_Type type) : m_type(type) {
    setStreamCapabilites(nullptr, nullptr, "sender-7", "receiver-9");
    setNetworkId("me-3");
  }
  ~IdStream() override { shutdownJobs(); }
  HX_StreamClient_Type getMediaStreamType() const override { return m_type; }
  void onStreamUnavailable(HX_NetTrialConnection*, hx::NetHandshakeConnectResult) override {}
  bool AcquireHardware() override { return true; }
  bool ReleaseHardware() override { return true; }
  void notifyStreamShuttedDown() override {}
  void onStartDataTransfer() override {}
  void onNetConnectionDone() override { connectionDone.fetch_add(1); }
  bool getStreamConfStat(stream::TConferenceStatistics& out) override {
    out.clear();
    return true;
  }

  std::atomic<int> connectionDone{0};

 private:
  const HX_StreamClient_Type m_type;
};

// Records (trial, success) reports; `onDone` runs on the loop's thread inside the report.
class TrialRecorder : public HX_NetTrialConnection::ListenerCallback {
 public:
  void onTrialConnectDone(HX_NetTrialConnection* trial, bool success) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_reports.push_back(success);
    }
    if (onDone) onDone(trial, success);
    count.fetch_add(1);
  }
  std::vector<bool> reports() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
  }

  std::function<void(HX_NetTrialConnection*, bool)> onDone;
  std::atomic<int> count{0};

 private:
  std::mutex m_mutex;
  std::vector<bool> m_reports;
};

inline int IntOption(int handle, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(handle, level, name, &value, &length) != 0) return -1;
  return value;
}

// Lines of text recorded from any thread, with the bytes that came with them.
class Lines {
 public:
  using Bytes = std::vector<uint8_t>;
  void add(std::string line, Bytes bytes = {}) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.emplace_back(std::move(line), std::move(bytes));
  }
  // The lines so far, forgotten afterwards.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (auto& entry : m_lines) out.push_back(std::move(entry.first));
    m_lines.clear();
    return out;
  }
  bool has(const std::string& line) const { return count(line) > 0; }
  size_t count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& entry : m_lines) n += entry.first == line ? 1 : 0;
    return n;
  }
  // The bytes of the lines starting with `prefix`, in order.
  std::vector<Bytes> bytes(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Bytes> out;
    for (const auto& entry : m_lines) {
      if (entry.first.compare(0, prefix.size(), prefix) == 0) out.push_back(entry.second);
    }
    return out;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, Bytes>> m_lines;
};

// A receive stream whose media entry points record what they are given ("audio <size> <first
// byte>", "video <size> key|delta", "data <size>", "command <code>", "after <count>") in place of
// the decoders, and its lost connections ("connection done"); the rest goes on to the real stream.
class RecordingReceiver : public HX_ReceiverBase {
 public:
  RecordingReceiver(Lines* lines, const std::string& senderId, const std::string& receiverId)
      : HX_ReceiverBase(senderId, receiverId), m_lines(lines) {}
  void AudioFrameReceived(const uint8_t* frame, size_t size) override {
    m_lines->add("audio " + std::to_string(size) + " " + std::to_string(size > 0 ? frame[0] : -1),
                 Lines::Bytes(frame, frame + size));
  }
  void OnVideoFrameAssembled(const uint8_t* frame, size_t size, int, const HX_RecvNhpVideoHeader*,
                             bool keyFrame, bool&) override {
    m_lines->add("video " + std::to_string(size) + (keyFrame ? " key" : " delta"),
                 Lines::Bytes(frame, frame + size));
  }
  bool ProcessRecvDataPacket(const uint8_t* bytes, uint16_t size) override {
    m_lines->add("data " + std::to_string(size), Lines::Bytes(bytes, bytes + size));
    return HX_ReceiverBase::ProcessRecvDataPacket(bytes, size);
  }
  bool ProcessCommand(const HX_MiscCommand& command) override {
    m_lines->add("command " + std::to_string(command.code),
                 Lines::Bytes(command.Bytes(), command.Bytes() + command.CommandSize()));
    return HX_ReceiverBase::ProcessCommand(command);
  }
  void afterFrameReceived(int count) override {
    m_lines->add("after " + std::to_string(count));
    HX_ReceiverBase::afterFrameReceived(count);
  }
  void onNetConnectionDone() override {
    m_lines->add("connection done");
    HX_ReceiverBase::onNetConnectionDone();
  }

 private:
  Lines* const m_lines;
};

// A conference's send stream that records the commands it receives ("sender command <code>"),
// forced key frames ("sender forced key frame") and relay statistics ("sender statistics <code>
// <what its net handler answered>") before its own handling.
class RecordingSender : public HX_SenderBase {
 public:
  explicit RecordingSender(Lines* lines) : m_lines(lines) {}
  bool AddCommand(const HX_MiscCommand& command, bool toSend) override {
    if (!toSend) m_lines->add("sender command " + std::to_string(command.code));
    return HX_SenderBase::AddCommand(command, toSend);
  }
  bool ProcessForceKeyFrame() override {
    m_lines->add("sender forced key frame");
    return HX_SenderBase::ProcessForceKeyFrame();
  }
  bool ProcessControlBandCommand(const HX_MiscCommand& command) override {
    const bool taken = HX_SenderBase::ProcessControlBandCommand(command);
    m_lines->add("sender statistics " + std::to_string(command.code) + (taken ? " taken" : ""));
    return taken;
  }

 private:
  Lines* const m_lines;
};

}  // namespace hx::testing
