// The TCP receive handler on loopback against the fake TCP media relay: the frames the relay
// sends (and forwards from a send handler) reach the receive stream and its conference's send
// stream by track (both real streams that record what arrives); the receive step on a connection
// with nothing to read leaves it up, and the relay's close breaks it once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/media/video/recv_video_header.h"
#include "core/conference/model/conference.h"
#include "core/net/loop/zserver_test_util.h"
#include "core/streams/stream_command.h"
#include "core/streams/stream_frame_head.h"
#include "core/streams/tcp_media_connection.h"
#include "core/streams/tcp_stream_handlers.h"
#include "core/streams/stream_test_util.h"
#include "core/streams/tcp_stream_test_util.h"
#include "core/wire/media_format.h"
#include "testing/media_relay/tcp_relay.h"

namespace {

using hx::testing::Lines;
using hx::testing::RecordingReceiver;
using hx::testing::RecordingSendHandler;
using hx::testing::RecordingSender;
using hx::testing::TcpMediaRelay;
using hx::testing::TrialRecorder;
using hx::testing::WaitFor;
using Bytes = std::vector<uint8_t>;

constexpr int kLimitMs = 20000;
constexpr const char* kKey = "00112233445566778899aabbccddeeff";

// One video part: chunk, then parts left, last part index, frame counter.
Bytes VideoPart(bool key, size_t bitstream, uint8_t counter) {
  Bytes part{static_cast<uint8_t>(key ? 1 : 0), 40, 0, 0, 0};
  for (size_t i = 0; i < bitstream; ++i) part.push_back(static_cast<uint8_t>(i * 3));
  part.insert(part.end(), {0, 0, counter});
  return part;
}

class TcpReceiverHandlerTest : public hx::testing::LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    ASSERT_TRUE(relay.start());
    conference = std::make_shared<HX_Conference>(nullptr, 1, ::conference::DefaultParams());
    confSender = std::make_shared<RecordingSender>(&port);
    confSender->SetStreamCapabilites(nullptr, nullptr, conference.get(), "me@t", "srv");
    sendRecorder = new RecordingSendHandler(&events, &registry);
    sendRecorder->controlBandTakes = true;
    confSender->setConnectionHandler(sendRecorder);
    conference->setSender(confSender);
    stream = std::make_unique<RecordingReceiver>(&port, "sender-7", "receiver-9");
    stream->SetStreamCapabilites(nullptr, conference.get(), "sender-7", "receiver-9");
    stream->setNetworkId("me-3");
    handler = new HX_ReceiverTCP();
    stream->setConnectionHandler(handler);
  }
  void TearDown() override {
    handler->closeConnection();
    if (sender != nullptr) sender->netHandler()->closeConnection();
    for (HX_MediaConnectionTrialTCP* trial : trials) trial->connRecycle();
    LoopFixture::TearDown();
    conference->setSender(nullptr);
  }
  // Commands (track 254) the conference's sender handed its net handler.
  size_t SenderCommands() { return sendRecorder->frames(254).size(); }

  // A trial of the handler's kind to the relay; the handler takes the connection over.
  void Connect(HX_MediaStreamNetHandler* net, bool send_side, const std::string& key,
               TrialRecorder& recorder) {
    ASSERT_TRUE(net->startConnection(key));
    HX_MediaConnectionTrialTCP* trial = nullptr;
    if (send_side) {
      trial = HX_SenderConnectionTrialTCP::create(net);
    } else {
      trial = HX_ReceiverConnectionTrialTCP::create(net);
    }
    trials.push_back(trial);
    trial->setListener(&recorder);
    recorder.onDone = [net](HX_NetTrialConnection* done, bool success) {
      if (!success) return;
      net->createStreamFromConnected(static_cast<HX_MediaConnectionTrialTCP*>(done));
      net->runConnection();
      net->afterAcquireHardware();
    };
    ASSERT_TRUE(trial->connectPeer({"127.0.0.1", relay.port()}));
    ASSERT_TRUE(trial->start());
    ASSERT_TRUE(WaitFor([&] { return net->connection() != nullptr; }, kLimitMs));
  }

  // Sends `frame` then an audio fence, and returns what the port saw before the fence.
  std::vector<std::string> Through(const Bytes& frame) {
    static uint8_t fence_id = 100;
    const uint8_t fence = fence_id++;
    Bytes both = frame;
    const Bytes tail = TcpMediaRelay::MakeFrame(1, Bytes(4, fence));
    both.insert(both.end(), tail.begin(), tail.end());
    relay.sendToReceivers(both);
    const std::string fence_line = "audio 4 " + std::to_string(fence);
    // Until the fence's own "after" line is in too: it comes a moment after the fence's line.
    std::vector<std::string> lines;
    EXPECT_TRUE(WaitFor(
        [&] {
          for (std::string& line : port.take()) lines.push_back(std::move(line));
          const auto it = std::find(lines.begin(), lines.end(), fence_line);
          return it != lines.end() && it + 1 != lines.end();
        },
        kLimitMs));
    // Drop the fence's own two lines.
    if (lines.size() >= 2 && lines[lines.size() - 2] == fence_line) lines.resize(lines.size() - 2);
    return lines;
  }

  TcpMediaRelay relay;
  TrialRecorder recorder;
  Lines port;
  hx::testing::Events events;
  hx::testing::Registry registry;
  std::shared_ptr<HX_Conference> conference;
  std::shared_ptr<RecordingSender> confSender;
  RecordingSendHandler* sendRecorder = nullptr;
  std::unique_ptr<RecordingReceiver> stream;
  HX_ReceiverTCP* handler = nullptr;
  std::unique_ptr<HX_SenderBase> sender;
  TrialRecorder senderRecorder;
  std::vector<HX_MediaConnectionTrialTCP*> trials;
};

// The peer's format announcement (code 5, mode 4) with a record too short to read.
Bytes ShortFormatAnnouncement() {
  Bytes payload = TcpMediaRelay::ServerCommandPayload(5, Bytes(4, 0));
  payload[1] = 4;
  return payload;
}

TEST_F(TcpReceiverHandlerTest, DispatchByTrack) {
  Connect(handler, false, "", recorder);
  using Frame = TcpMediaRelay;
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<std::string> lines;
    size_t keyRequests;  // commands the conference's sender sends for it
  };
  const std::string key_video =
      "video " + std::to_string(HX_RecvNhpVideoHeader::kSize + 50) + " key";
  const std::vector<Case> cases{
      {"ping counts as a frame", Frame::MakeFrame(255, {}), {"after 1"}, 0},
      {"relay statistics reach the sender's bandwidth control",
       Frame::MakeFrame(255, Frame::StatisticsPayload(300, {{1, 20}, {2, 280}})),
       {"sender statistics 10 taken", "after 1"}, 0},
      {"one control byte asks the sender for a key frame", Frame::MakeFrame(255, {1}),
       {"sender forced key frame", "after 1"}, 0},
      {"audio", Frame::MakeFrame(1, Bytes(33, 7)), {"audio 33 7", "after 1"}, 0},
      {"data", Frame::MakeFrame(5, Bytes(12, 1)), {"data 12", "after 1"}, 0},
      {"format announcement stays with the receive stream",
       Frame::MakeFrame(254, ShortFormatAnnouncement()), {"command 5", "after 1"}, 0},
      {"command the receive stream does not take goes to the sender",
       Frame::MakeFrame(254, Frame::ServerCommandPayload(3, Bytes(4, 0))),
       {"command 3", "sender command 3", "after 1"}, 0},
      {"server command 11 goes on to the sender",
       Frame::MakeFrame(254, Frame::ServerCommandPayload(11, Bytes(8, 1))),
       {"command 11", "sender command 11", "after 1"}, 0},
      {"server command 12 goes on to the sender",
       Frame::MakeFrame(254, Frame::ServerCommandPayload(12, Bytes(8, 2))),
       {"command 12", "sender command 12", "after 1"}, 0},
      {"delta frame while waiting for a key frame", Frame::MakeFrame(2, VideoPart(false, 50, 0)),
       {"after 1"}, 1},
      {"key frame", Frame::MakeFrame(2, VideoPart(true, 50, 0)), {key_video, "after 1"}, 0},
      {"track 0 ignored", Frame::MakeFrame(0, Bytes(9, 1)), {}, 0},
      {"track 3 ignored", Frame::MakeFrame(3, Bytes(9, 1)), {}, 0},
      {"track 4 ignored", Frame::MakeFrame(4, {}), {}, 0},
      {"track 200 ignored", Frame::MakeFrame(200, Bytes(300, 2)), {}, 0},
  };
  for (const Case& c : cases) {
    const size_t before = SenderCommands();
    EXPECT_EQ(Through(c.frame), c.lines) << c.name;
    EXPECT_EQ(SenderCommands() - before, c.keyRequests) << c.name;
  }
  // What the sender asked for is a key frame.
  const auto sent = sendRecorder->frames(254);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command().code, HX_Cmd_RequestKeyFrame);
}

TEST_F(TcpReceiverHandlerTest, FrameArrivingByteByByteIsAssembledOnce) {
  Connect(handler, false, "", recorder);
  relay.setSegmented(true);
  EXPECT_EQ(Through(TcpMediaRelay::MakeFrame(1, Bytes(20, 9))),
            (std::vector<std::string>{"audio 20 9", "after 1"}));
}

TEST_F(TcpReceiverHandlerTest, NothingToReadLeavesItUpAndRelayCloseBreaksOnce) {
  Connect(handler, false, "", recorder);
  HX_MediaStreamRegularConnection* connection = handler->connection();
  // A notification with nothing to read (as after a spurious wake-up) is no break.
  OnLoop([&] {
    auto* tcp = static_cast<HX_MediaConnectionTCP*>(connection);
    EXPECT_EQ(handler->packetManager().OnReadyRecvImp(tcp, tcp), HXZADataManager::keepGoing);
  });
  EXPECT_EQ(handler->connection(), connection);
  EXPECT_EQ(port.count("connection done"), 0u);

  relay.closeAll();
  ASSERT_TRUE(WaitFor([&] { return port.has("connection done"); }, kLimitMs));
  WaitFor([] { return false; }, 100);
  EXPECT_EQ(port.count("connection done"), 1u);
  EXPECT_EQ(handler->connection(), nullptr);
}

// A send handler's frames through the relay to this handler, both with or both without a key.
TEST_F(TcpReceiverHandlerTest, SendHandlerFramesArriveThroughTheRelay) {
  for (const std::string& key : {std::string(), std::string(kKey)}) {
    SCOPED_TRACE(key.empty() ? "plain" : "keyed");
    handler->closeConnection();
    if (sender != nullptr) sender->netHandler()->closeConnection();
    sender = std::make_unique<HX_SenderBase>();
    sender->SetStreamCapabilites(nullptr, nullptr, nullptr, "peer-4", "receiver-9");
    auto* send = new HX_SenderTCP();
    sender->setConnectionHandler(send);
    // The receiver names the sender by its network id.
    stream->setSenderId(sender->GetSenderId());
    Connect(handler, false, key, recorder);
    Connect(send, true, key, senderRecorder);
    ASSERT_TRUE(WaitFor([&] { return relay.pairedReceivers() >= 1; }, kLimitMs));
    port.take();

    for (uint8_t i = 0; i < 3; ++i) {
      Bytes audio(4, 0);
      audio.push_back(i);
      audio.insert(audio.end(), 30, 0x55);
      ASSERT_TRUE(send->AddFrame(1, audio.size(), audio.data(), nullptr, 2));
    }
    ASSERT_TRUE(WaitFor([&] { return port.has("audio 31 2"); }, kLimitMs));
    const auto lines = port.take();
    EXPECT_EQ(lines, (std::vector<std::string>{"audio 31 0", "after 1", "audio 31 1", "after 1",
                                               "audio 31 2", "after 1"}));
  }
}

}  // namespace
