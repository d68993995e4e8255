// The multicast handshake managers run by their real base on the network loop's worker pool,
// over a multicast conference on 127.0.0.1: a step's trial is started once (by the base), and a
// manager destroyed while a step runs waits for that step while it is still whole.

#include "core/conference/mcast_handshake_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/conference/mcast_conference_test_util.h"
#include "core/net/loop/zserver_test_util.h"
#include "core/streams/udp_mcast_trial.h"
#include "core/streams/udp_sender_mcast.h"
#include "core/streams/udp_test_util.h"

namespace hx::testing {
namespace {

constexpr char kGroup[] = "239.255.77.1";
constexpr uint32_t kKey = 0x5a5a0001;

// Records how the attempt ended.
class Outcome : public HXHandshakeManagerBase::ListenerCallback {
 public:
  void onHMTrialConnectDone(HX_NetConnectionBase*, hx::NetHandshakeConnectResult result,
                            bool) override {
    last.store(result);
    reports.fetch_add(1);
  }
  void onHandshakeManagerDone() override {}
  std::atomic<int> reports{0};
  std::atomic<int> last{-1};
};

class CountingTrial : public HX_SenderConnectionTrialUDPMcast {
 public:
  CountingTrial(HX_MediaStreamNetHandler* handler, std::atomic<int>* starts)
      : HX_SenderConnectionTrialUDPMcast(handler, NewMcastSocket()), m_starts(starts) {}
  bool start() override {
    m_starts->fetch_add(1);
    return HX_SenderConnectionTrialUDPMcast::start();
  }

 private:
  std::atomic<int>* const m_starts;
};

// The sender manager with trials that count their starts.
class CountingManager : public SenderHandshakeManagerUDPMcast {
 public:
  using SenderHandshakeManagerUDPMcast::SenderHandshakeManagerUDPMcast;
  ~CountingManager() override { shutdownJobs(); }
  HX_MediaConnectionTrialUDPMcast* createTrialStream() override {
    created.fetch_add(1);
    return new CountingTrial(m_stream->netHandler(), &starts);
  }
  std::atomic<int> created{0};
  std::atomic<int> starts{0};
};

class McastHandshakeManager : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    if (HasFatalFailure()) return;
    rig = std::make_unique<McastConference>();
    rig->announceSender(kGroup, FreeUdpPort(), kKey);
    stream = std::make_unique<UdpTestStream>(1);
    stream->setStreamCapabilites(nullptr, rig->conference.get(), "alice", "");
    stream->setConnectionHandler(new HX_SenderUDPMCast());
  }
  void TearDown() override {
    // Recycled trials are deleted on the loop.
    OnLoop([] {});
    OnLoop([] {});
    stream.reset();
    rig.reset();
    LoopFixture::TearDown();
  }

  std::unique_ptr<McastConference> rig;
  std::unique_ptr<UdpTestStream> stream;
};

TEST_F(McastHandshakeManager, TheBaseStartsEachTrialOnce) {
  Outcome outcome;
  auto manager = std::make_unique<CountingManager>(stream.get(), 1);
  manager->setListenerCallback(&outcome);
  ASSERT_TRUE(manager->start(20000, 0));
  ASSERT_TRUE(WaitUntil([&] { return outcome.reports.load() == 1; }));
  EXPECT_EQ(outcome.last.load(), hx::NetHandshakeConnected);
  // Nothing pauses the manager here: a later step may have made another trial by now.
  manager->stop();
  EXPECT_GE(manager->created.load(), 1);
  EXPECT_EQ(manager->starts.load(), manager->created.load());
}

// A step holds the conference's lock while it reads the endpoints; the test holds it first, so
// the step waits there while the manager is destroyed on another thread. The step must go on
// inside a whole manager: its own class's trial, which the destruction then closes. The loop is
// held meanwhile, so that the trial cannot report before the manager is gone: an owner destroys
// its manager only once the manager is done, which this test does not wait for.
TEST_F(McastHandshakeManager, DestructionWaitsForARunningStepWhileTheManagerIsWhole) {
  std::promise<void> loopHeld;
  std::promise<void> releaseLoop;
  std::shared_future<void> released = releaseLoop.get_future().share();
  ASSERT_TRUE(HXZServer::ScheduleNetworkJob(new FunctionTask([&loopHeld, released] {
                                              loopHeld.set_value();
                                              released.wait();
                                            }),
                                            0));
  loopHeld.get_future().wait();

  HXLock& conferenceLock = rig->conference->getLock();
  conferenceLock.Lock();
  auto manager = std::make_unique<SenderHandshakeManagerUDPMcast>(stream.get(), 1);
  ASSERT_TRUE(manager->start(20000, 1));
  // Time for the first step to reach the lock; were it later, the destruction would merely
  // cancel it and the test would show nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto destroyed = std::async(std::launch::async, [&] { manager.reset(); });
  // Time for the destruction to reach its wait for the step.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  conferenceLock.Unlock();
  const bool done = destroyed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  releaseLoop.set_value();
  ASSERT_TRUE(done);
  EXPECT_EQ(manager, nullptr);
}

}  // namespace
}  // namespace hx::testing
