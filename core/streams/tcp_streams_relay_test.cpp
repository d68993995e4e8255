// A conference's send stream and one of its receive streams over TCP through the fake TCP media
// relay on loopback, each with its own handshake manager handing out real TCP trials: the requests
// the relay reads, the frames of every track from the send stream to the receive stream (plain,
// keyed, or with a key the cipher refuses), relay statistics and key-frame requests reaching the
// conference's send stream, and the send stream reconnecting when the relay stops reading.
// Both streams are the real ones; only their media entry points record instead of decoding.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/conference/model/conference.h"
#include "core/media/video/recv_video_header.h"
#include "core/net/loop/zserver_test_util.h"
#include "core/streams/send_video_header.h"
#include "core/streams/stream_command.h"
#include "core/streams/stream_frame_head.h"
#include "core/streams/stream_test_util.h"
#include "core/streams/tcp_media_connection.h"
#include "core/streams/tcp_send_queue.h"
#include "core/streams/tcp_stream_handlers.h"
#include "core/streams/tcp_stream_test_util.h"
#include "core/transport/handshake_manager.h"
#include "testing/media_relay/tcp_relay.h"

namespace hx::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kLimitMs = 30000;
constexpr const char* kKey = "00112233445566778899aabbccddeeff";
constexpr const char* kSenderId = "me@t";
constexpr const char* kPeerId = "peer@t";
constexpr const char* kPeerNetwork = "peer-net";
constexpr uint8_t kTestCommand = 3;

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Encoded audio: the 4-byte tick slot, then the codec bytes (a sequence number and filler).
Bytes Audio(uint8_t sequence, size_t size = 40) {
  Bytes input(4, 0);
  Bytes body = Pattern(size, sequence);
  body[0] = sequence;
  input.insert(input.end(), body.begin(), body.end());
  return input;
}

// An encoded picture: counter, type (0 key), u32 timestamp, then the bitstream.
Bytes Video(uint8_t counter, bool key, size_t size) {
  Bytes input = Pattern(size, counter);
  input[0] = counter;
  input[1] = key ? 0 : 1;
  return input;
}

// Hands the handshake manager a new TCP trial of kind `Trial` to the relay on every call.
template <class Trial>
class RelayTrials : public HXHandshakeManager::ConnectionSupplier {
 public:
  RelayTrials(HX_MediaStreamNetHandler* handler, uint16_t port)
      : m_handler(handler), m_port(port) {}
  int createStream(HXHandshakeManagerBase::CreateStreamResult& result) override {
    calls.fetch_add(1);
    Trial* trial = Trial::create(m_handler);
    if (trial == nullptr) return -1;
    if (!trial->connectPeer({"127.0.0.1", m_port})) {
      trial->connRecycle();
      return -1;
    }
    result.kind = HXHandshakeManagerBase::kNewTrial;
    result.trial = trial;
    return 0;
  }
  std::atomic<int> calls{0};

 private:
  HX_MediaStreamNetHandler* const m_handler;
  const uint16_t m_port;
};

// One stream with its manager and trial supplier.
template <class Trial>
struct Wiring {
  void Attach(HX_MediaStreamBase* s, HX_MediaStreamNetHandler* handler, uint16_t port) {
    stream = s;
    stream->setConnectionHandler(handler);
    supplier = std::make_unique<RelayTrials<Trial>>(handler, port);
    manager = std::make_shared<HXHandshakeManager>(1, 800, 60000);
    manager->setConnectionSupplier(supplier.get());
    stream->setConnectionManager(manager);
  }
  bool Connected() const {
    const uint32_t busy = HX_MediaStreamBase::kAcquireScheduled | HX_MediaStreamBase::kAcquiring;
    return stream->netHandler()->connection() != nullptr && (stream->getStateFlags() & busy) == 0;
  }
  // Shuts the stream down and waits for the end of everything it started.
  void Finish() {
    if (stream == nullptr) return;
    stream->shutdownStream();
    WaitFor([&] { return stream->getStateFlags() == 0; });
    WaitFor([&] { return manager->isDone(); });
    RunOnLoop([] {});
    stream->setConnectionManager(nullptr);
    manager.reset();
    RunOnLoop([] {});
    stream = nullptr;
  }

  HX_MediaStreamBase* stream = nullptr;
  std::unique_ptr<RelayTrials<Trial>> supplier;
  std::shared_ptr<HXHandshakeManager> manager;
};

class TcpStreamsRelayTest : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    ASSERT_TRUE(relay.start());
    conference = std::make_shared<HX_Conference>(nullptr, 1, ::conference::DefaultParams());
    sender = std::make_shared<RecordingSender>(&lines);
    sender->SetStreamCapabilites(nullptr, nullptr, conference.get(), kSenderId, "srv");
    sendHandler = new HX_SenderTCP();
    send.Attach(sender.get(), sendHandler, relay.port());
    conference->setSender(sender);
    // The receive stream names the send stream's participant: the relay pairs the two.
    receiver = std::make_unique<RecordingReceiver>(&lines, kSenderId, kPeerId);
    receiver->SetStreamCapabilites(nullptr, conference.get(), kSenderId, kPeerId);
    receiver->setNetworkId(kPeerNetwork);
    receive.Attach(receiver.get(), new HX_ReceiverTCP(), relay.port());
  }
  void TearDown() override {
    relay.setReading(true);
    send.Finish();
    receive.Finish();
    conference->setSender(nullptr);
    LoopFixture::TearDown();
  }

  // Both streams connected through their trials and paired at the relay.
  void Connect(const std::string& key) {
    ASSERT_TRUE(sender->startConnection(key, 0));
    ASSERT_TRUE(receiver->startConnection(key, 0));
    ASSERT_TRUE(WaitFor([&] { return send.Connected() && receive.Connected(); }));
    ASSERT_TRUE(WaitFor([&] { return relay.pairedReceivers() >= 1; }));
  }

  std::vector<TcpMediaRelay::Request> Requests(uint8_t role) {
    std::vector<TcpMediaRelay::Request> out;
    for (const auto& r : relay.requests()) {
      if (r.role == role) out.push_back(r);
    }
    return out;
  }

  TcpMediaRelay relay;
  Lines lines;
  std::shared_ptr<HX_Conference> conference;
  std::shared_ptr<RecordingSender> sender;
  HX_SenderTCP* sendHandler = nullptr;
  std::unique_ptr<RecordingReceiver> receiver;
  Wiring<HX_SenderConnectionTrialTCP> send;
  Wiring<HX_ReceiverConnectionTrialTCP> receive;
};

struct KeyCase {
  const char* name;
  std::string key;
  bool enciphered;
};

class TcpStreamsKeyTest : public TcpStreamsRelayTest,
                          public ::testing::WithParamInterface<KeyCase> {};

TEST_P(TcpStreamsKeyTest, FramesOfEveryTrackArriveIntactAndInOrder) {
  const KeyCase& c = GetParam();
  Connect(c.key);

  // Each stream's own request.
  const auto sent = Requests(0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].conference, sender->GetConferenceId());
  EXPECT_EQ(sent[0].streamId, kSenderId);
  EXPECT_EQ(sent[0].peerId, "srv");
  const auto received = Requests(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].conference, receiver->GetConferenceId());
  EXPECT_EQ(received[0].streamId, kPeerNetwork);
  EXPECT_EQ(received[0].peerId, kSenderId);

  const std::vector<Bytes> audio{Audio(0), Audio(1), Audio(2, 900)};
  const std::vector<Bytes> video{Video(1, true, 20000), Video(2, false, 700)};
  const Bytes data = Pattern(64, 5);
  const Bytes command_bytes = TcpMediaRelay::ServerCommandPayload(kTestCommand, Pattern(12, 9));
  const HX_MiscCommand command(command_bytes.data(), command_bytes.size());

  for (const Bytes& a : audio) ASSERT_TRUE(sender->SendAudioStream(a.data(), a.size()));
  for (const Bytes& v : video) {
    HX_SendNhpVideoHeader header;
    header.frameCounter = v[0];
    header.frameType = v[1];
    ASSERT_TRUE(sender->SendVideoStream(v.data(), v.size(), &header));
  }
  ASSERT_TRUE(sender->sendCommand(command, 1));
  Bytes data_frame(HX_StreamFrameHead::kSize);
  reinterpret_cast<HX_StreamFrameHead*>(data_frame.data())->Set(data.data(), 64, 1, 5);
  data_frame.insert(data_frame.end(), data.begin(), data.end());
  ASSERT_TRUE(
      sendHandler->PostFrame(reinterpret_cast<const HX_StreamFrameHead*>(data_frame.data())));

  ASSERT_TRUE(WaitFor([&] {
    return lines.bytes("audio ").size() >= audio.size() &&
           lines.bytes("video ").size() >= video.size() && !lines.bytes("data ").empty() &&
           !lines.bytes("command 3").empty();
  }));
  std::vector<Bytes> want_audio;
  for (const Bytes& a : audio) want_audio.emplace_back(a.begin() + 4, a.end());
  EXPECT_EQ(lines.bytes("audio "), want_audio);
  // An assembled picture is the receive-side video header, then the bitstream.
  std::vector<Bytes> got_video;
  for (const Bytes& v : lines.bytes("video ")) {
    got_video.emplace_back(v.begin() + HX_RecvNhpVideoHeader::kSize, v.end());
  }
  std::vector<Bytes> want_video;
  for (const Bytes& v : video) want_video.emplace_back(v.begin() + 6, v.end());
  EXPECT_EQ(got_video, want_video);
  EXPECT_TRUE(lines.has("video " + std::to_string(HX_RecvNhpVideoHeader::kSize + 19994) + " key"));
  EXPECT_EQ(lines.bytes("data "), std::vector<Bytes>{data});
  EXPECT_EQ(lines.bytes("command 3"), std::vector<Bytes>{command_bytes});
  // Not taken by the receive stream: the conference's sender gets it as a received command.
  EXPECT_TRUE(lines.has("sender command 3"));

  // What the relay itself forwarded: payloads differ from the plain ones only with a key.
  std::vector<Bytes> relayed;
  for (const auto& frame : relay.frames()) {
    if (frame.track == 1) relayed.push_back(frame.payload);
  }
  ASSERT_EQ(relayed.size(), audio.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(relayed[i] != want_audio[i], c.enciphered) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, TcpStreamsKeyTest,
                         ::testing::Values(KeyCase{"plain", "", false},
                                           KeyCase{"keyed", kKey, true},
                                           KeyCase{"refused", "short", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpStreamsRelayTest, RelayControlFramesReachTheConferenceSender) {
  Connect(kKey);
  relay.sendStatistics(300, {{1, 20}, {2, 280}});
  // Taken by the send stream's TCP handler, whose queue steers the bandwidth by them.
  ASSERT_TRUE(WaitFor([&] { return lines.has("sender statistics 10 taken"); }));
  relay.sendFrameToReceivers(255, {1});
  // The receive stream, when it started, asked its participant's sender for a key frame. Here
  // that participant is this conference itself: unless the send stream's start dropped it from
  // the queue, the request comes back through the relay as a received command and forces a key
  // frame of its own. The relay's frame forces exactly one besides those.
  const std::string request = "sender command " + std::to_string(HX_Cmd_RequestKeyFrame);
  EXPECT_TRUE(WaitFor([&] {
    return lines.count("sender forced key frame") == 1 + lines.count(request);
  }));
}

TEST_F(TcpStreamsRelayTest, SendStreamReconnectsWhenTheRelayStopsReading) {
  relay.setRecvBuffer(4096);
  Connect("");
  ASSERT_EQ(send.supplier->calls.load(), 1);
  relay.setReading(false);
  // Audio until the socket takes no more and frames stay queued: from then on nothing is written,
  // not even the stream's pings.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < 20; ++i) {
          const Bytes audio = Audio(static_cast<uint8_t>(i), 4000);
          sender->SendAudioStream(audio.data(), audio.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sendHandler->sendQueue().QueuedFrames() > 20;
      },
      kLimitMs));
  // The checks a second apart find no drain three times: the stream drops the connection and a
  // new trial sends its request to the relay.
  ASSERT_TRUE(WaitFor([&] { return Requests(0).size() >= 2; }, kLimitMs));
  EXPECT_GE(send.supplier->calls.load(), 2);
  EXPECT_EQ(receive.supplier->calls.load(), 1);
}

}  // namespace
}  // namespace hx::testing
