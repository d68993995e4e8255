// The multicast send and receive paths with their threads all at once, written for
// ThreadSanitizer (and run like any test elsewhere): an encoder thread and an audio thread add
// frames to a real send stream while the network loop sends them to a group on 127.0.0.1 and a
// third thread reads the handlers' statistics; a real receive stream joined to the group takes
// them apart, and is shut down while they keep arriving; then the send stream is shut down under
// the adding threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/conference/model/conference.h"
#include "core/net/loop/zserver_test_util.h"
#include "core/streams/receiver_base.h"
#include "core/streams/send_video_header.h"
#include "core/streams/sender_base.h"
#include "core/streams/udp_mcast_test_util.h"
#include "core/streams/udp_mcast_trial.h"
#include "core/streams/udp_receiver_handlers.h"
#include "core/streams/udp_sender_mcast.h"
#include "core/streams/udp_test_util.h"

namespace hx::testing {
namespace {

constexpr char kKey[] = "00112233445566778899aabbccddeeff";
constexpr char kGroup[] = "239.255.76.1";
constexpr uint32_t kUdpKey = 0x33333333;

// A receive stream that counts what its handler delivers in place of decoding it.
class FrameCounter : public HX_ReceiverBase {
 public:
  using HX_ReceiverBase::HX_ReceiverBase;
  void AudioFrameReceived(const uint8_t*, size_t) override { audio.fetch_add(1); }
  void OnVideoFrameAssembled(const uint8_t*, size_t, int, const HX_RecvNhpVideoHeader*, bool,
                             bool&) override {
    video.fetch_add(1);
  }
  std::atomic<int> audio{0};
  std::atomic<int> video{0};
};

class TrialOutcome : public HX_NetTrialConnection::ListenerCallback {
 public:
  void onTrialConnectDone(HX_NetTrialConnection*, bool ok) override {
    (ok ? succeeded : failed).fetch_add(1);
  }
  std::atomic<int> succeeded{0};
  std::atomic<int> failed{0};
};

// Runs `trial` to `target` and gives it to `stream` as its handshake manager would.
bool ConnectThrough(HX_MediaStreamBase* stream, HX_MediaConnectionTrialUDPMcast* trial,
                    const HX_MediaConnectionTrialUDPMcast::ConnectTarget& target) {
  TrialOutcome outcome;
  trial->setListener(&outcome);
  trial->connectPeer(target);
  const bool ok = trial->start() && WaitUntil([&] { return outcome.succeeded == 1; });
  trial->setListener(nullptr);
  if (ok) stream->onHMTrialConnectDone(trial, hx::NetHandshakeConnected, false);
  trial->connRecycle();
  return ok && WaitUntil([&] {
           const uint32_t flags = stream->getStateFlags();
           return (flags & HX_MediaStreamBase::kAcquired) != 0 &&
                  (flags &
                   (HX_MediaStreamBase::kAcquireScheduled | HX_MediaStreamBase::kAcquiring)) == 0;
         });
}

class UdpMcastThreads : public LoopFixture {
 protected:
  void TearDown() override {
    OnLoop([] {});
    OnLoop([] {});
    LoopFixture::TearDown();
  }
};

TEST_F(UdpMcastThreads, AddingSendingReceivingAndStoppingAtOnce) {
  ASSERT_FALSE(Loopback().empty());
  const auto target = LoopbackTarget(kGroup, FreeUdpPort(), kUdpKey);
  auto conference = std::make_shared<HX_Conference>(nullptr, 1, ::conference::DefaultParams());
  conference->setMcastRedundancy(2, 10);

  auto sender = std::make_shared<HX_SenderBase>();
  sender->SetStreamCapabilites(nullptr, nullptr, conference.get(), "alice", "");
  auto* sendHandler = new HX_SenderUDPMCast();
  sender->setConnectionHandler(sendHandler);
  ASSERT_TRUE(sendHandler->startConnection(kKey));
  conference->setSender(sender);

  auto receiver = std::make_unique<FrameCounter>("alice", "bob");
  receiver->SetStreamCapabilites(nullptr, conference.get(), "alice", "bob");
  auto* receiveHandler = new HX_ReceiverUDPMCast();
  receiver->setConnectionHandler(receiveHandler);
  ASSERT_TRUE(receiveHandler->startConnection(kKey));

  ASSERT_TRUE(ConnectThrough(
      receiver.get(), new HX_ReceiverConnectionTrialUDPMcast(receiveHandler, NewMcastSocket()),
      target));
  ASSERT_TRUE(ConnectThrough(
      sender.get(), new HX_SenderConnectionTrialUDPMcast(sendHandler, NewMcastSocket()), target));

  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::thread encoder([&] {
    std::vector<uint8_t> picture(1800);
    for (int i = 0; !stop.load(); ++i) {
      picture[0] = static_cast<uint8_t>(i);
      picture[1] = i % 25 == 0 ? 0 : 1;
      HX_SendNhpVideoHeader header;
      header.frameCounter = picture[0];
      header.frameType = picture[1];
      if (sender->SendVideoStream(picture.data(), picture.size(), &header)) added.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::thread microphone([&] {
    std::vector<uint8_t> audio(4 + 160, 7);
    while (!stop.load()) {
      if (sender->SendAudioStream(audio.data(), audio.size())) added.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread statistics([&] {
    while (!stop.load()) {
      int jitter = 0;
      int lost = 0;
      receiveHandler->getRecvHandlerStatistics(jitter, lost);
      sendHandler->GetVideoBandwidth(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  EXPECT_TRUE(WaitUntil([&] { return receiver->video >= 20 && receiver->audio >= 20; }));
  // The receive stream goes while datagrams keep coming.
  EXPECT_TRUE(ShutDownStream(receiver.get()));
  const int before = added.load();
  EXPECT_TRUE(WaitUntil([&] { return added.load() >= before + 20; }));
  // The send stream goes under the adding threads, which find it closed.
  EXPECT_TRUE(ShutDownStream(sender.get()));
  stop.store(true);
  encoder.join();
  microphone.join();
  statistics.join();

  // Without handshake managers nobody waits for the closed connections, which go on the loop
  // and may deliver until then: the streams stay until they are gone.
  OnLoop([] {});
  OnLoop([] {});
  conference->setSender(nullptr);
  receiver.reset();
  sender.reset();
}

}  // namespace
}  // namespace hx::testing
