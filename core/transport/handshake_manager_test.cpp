// The handshake manager on the network loop's real worker pool, with scripted fake trials: a
// supplier hands out trials (or "usable now", "ask later", "nothing left") from a script, the
// trials record when they were started and recycled and end when the test says so, and a
// listener records what the manager reports. Intervals are scaled down from the product's
// (800 ms step, 20 s limit) to keep the run short; the checks allow for scheduling slack.

#include "core/transport/handshake_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/tick_clock.h"
#include "core/net/loop/zserver_test_util.h"

namespace hx::testing {
namespace {

// Scripted trial. start records the tick at which the manager started it and returns the outcome
// its Step chose. Recycling only sets a flag, so a test can tell a closed trial from a destroyed
// one. finish reports a result through the base class, as a real trial does when its handshake
// ends.
class FakeTrial : public HX_NetTrialConnection {
 public:
  explicit FakeTrial(bool start_ok) : m_startOk(start_ok) {}
  bool start() override {
    // startedAt stays -1 until start runs; ScriptedSupplier::started uses the sign to separate
    // started trials from those merely created.
    startedAt.store(hx::GetTickCount());
    return m_startOk;
  }
  void connRecycle() override { recycled.store(true); }
  void finish(bool success) { reportTrialDone(success); }

  // These fields are atomic because the manager's jobs run on the loop's workers while the test
  // thread reads them.
  std::atomic<int64_t> startedAt{-1};
  std::atomic<bool> recycled{false};

 private:
  const bool m_startOk;
};

// One scripted answer to createStream: kind and delay are copied into the result, and startOk
// decides what FakeTrial::start returns.
struct Step {
  int32_t kind;
  uint64_t delay = 0;
  bool startOk = true;
};

// Hands out the script's steps in order; the last step repeats. Owns every trial it made, so the
// test decides when a trial is destroyed.
class ScriptedSupplier : public HXHandshakeManager::ConnectionSupplier {
 public:
  int createStream(HXHandshakeManagerBase::CreateStreamResult& result) override {
    // The hook runs before the lock is taken, so it may call back into the manager (as the
    // stop-from-inside test does) while the supplier's own mutex is free.
    if (onCreate) onCreate();
    std::lock_guard<std::mutex> lock(mutex);
    // Every call is timestamped, even with an empty script; the ask-later test measures the gap
    // between the first two entries.
    calls.push_back(hx::GetTickCount());
    if (script.empty()) return -1;
    // Example: for the script {A, B}, the first call returns A and pops it, and every later call
    // returns B without popping.
    const Step step = script.size() > 1 ? script.front() : script.back();
    if (script.size() > 1) script.pop_front();
    result.kind = step.kind;
    result.delay = step.delay;
    // Only new-trial and usable-now steps create a trial; ask-later and nothing-left hand back
    // just the kind and the delay.
    if (step.kind == HXHandshakeManagerBase::kNewTrial ||
        step.kind == HXHandshakeManagerBase::kUsableNow) {
      trials.push_back(std::make_unique<FakeTrial>(step.startOk));
      result.trial = trials.back().get();
      // A usable-now step reports the same trial as both the trial and the usable connection.
      if (step.kind == HXHandshakeManagerBase::kUsableNow) result.usable = result.trial;
    }
    return 0;
  }

  // Returns started trials in creation order, so indices such as started()[3] mean the fourth
  // trial started. Destroyed trials drop out of the list.
  std::vector<FakeTrial*> started() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<FakeTrial*> list;
    for (auto& trial : trials) {
      if (trial->startedAt.load() >= 0) list.push_back(trial.get());
    }
    return list;
  }
  size_t callCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
  // Destroys a trial (as the media streams do once a recycled trial is closed).
  void destroy(FakeTrial* trial) {
    std::lock_guard<std::mutex> lock(mutex);
    // A pointer that is not in the list is ignored. The trial's destructor runs while the mutex is
    // held.
    for (auto it = trials.begin(); it != trials.end(); ++it) {
      if (it->get() == trial) {
        trials.erase(it);
        return;
      }
    }
  }

  std::mutex mutex;
  std::deque<Step> script;
  // The ask-later test reads this without the lock, only after WaitFor has seen enough calls.
  std::vector<int64_t> calls;
  std::vector<std::unique_ptr<FakeTrial>> trials;
  std::function<void()> onCreate;
};

// Keeps every trial report in arrival order and counts the manager's done notifications
// separately.
class RecordingListener : public HXHandshakeManagerBase::ListenerCallback {
 public:
  struct Event {
    HX_NetConnectionBase* connection;
    int32_t result;
    bool usableNow;
  };
  void onHMTrialConnectDone(HX_NetConnectionBase* connection, hx::NetHandshakeConnectResult result,
                            bool usable_now) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({connection, result, usable_now});
  }
  void onHandshakeManagerDone() override { managerDone.fetch_add(1); }
  // Returns a copy so a test can index into it while later reports keep arriving.
  std::vector<Event> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  std::mutex mutex;
  std::vector<Event> events;
  std::atomic<int> managerDone{0};
};

class HandshakeManagerTest : public LoopFixture {
 protected:
  // The arguments are the trial limit, the step interval and the trial lifetime, in milliseconds
  // where they are times. The supplier and listener are set before any start, because start(…, 0)
  // already calls createStream, as the immediate StartedCount checks show.
  void Make(uint64_t limit, uint32_t step, uint32_t lifetime) {
    manager = std::make_unique<HXHandshakeManager>(limit, step, lifetime);
    manager->setConnectionSupplier(&supplier);
    manager->setListenerCallback(&listener);
  }
  void TearDown() override {
    // The manager is destroyed before the loop fixture tears down the loop its jobs run on.
    manager.reset();
    LoopFixture::TearDown();
  }
  size_t StartedCount() { return supplier.started().size(); }
  // Stops the manager and destroys every trial; the manager is idle afterwards.
  void StopAndDestroyAll() {
    // Stopping first keeps new trials from appearing; destroying every started trial is what lets
    // the manager become done, as several tests below show.
    manager->stop();
    for (FakeTrial* trial : supplier.started()) supplier.destroy(trial);
    EXPECT_TRUE(manager->isDone());
  }

  ScriptedSupplier supplier;
  RecordingListener listener;
  std::unique_ptr<HXHandshakeManager> manager;
};

// A kick without delay recycles the only running trial and starts a replacement at once. The
// recycled trial stays watched but no longer counts as a connection.
TEST_F(HandshakeManagerTest, KickWithoutDelayReplacesTheOnlyTrial) {
  supplier.script = {{HXHandshakeManagerBase::kNewTrial}};
  Make(1, 800, 60000);
  ASSERT_TRUE(manager->start(0, 0));
  ASSERT_EQ(StartedCount(), 1u);
  FakeTrial* first = supplier.started()[0];
  ASSERT_TRUE(manager->kick(0));
  ASSERT_EQ(StartedCount(), 2u);
  EXPECT_TRUE(first->recycled.load());
  EXPECT_EQ(first->getWatchingHM(), manager.get());  // watched until destroyed
  EXPECT_EQ(manager->getConnectionCount(), 1u);
  supplier.destroy(first);
  StopAndDestroyAll();
}

// With a limit of 3 and a 300 ms step, start begins one trial and each add round adds one more.
// The 275 ms bounds allow 25 ms of timer slack.
TEST_F(HandshakeManagerTest, StepIntervalPacesTrialsOnePerAddJob) {
  supplier.script = {{HXHandshakeManagerBase::kNewTrial}};
  Make(3, 300, 60000);
  ASSERT_TRUE(manager->start(0, 0));
  EXPECT_EQ(StartedCount(), 1u);
  ASSERT_TRUE(WaitFor([&] { return StartedCount() == 3; }, 5000));
  const std::vector<FakeTrial*> trials = supplier.started();
  EXPECT_GE(trials[1]->startedAt - trials[0]->startedAt, 275);
  EXPECT_GE(trials[2]->startedAt - trials[1]->startedAt, 275);
  // 400 ms is longer than a step, so a fourth trial would have appeared by now if the limit did
  // not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(StartedCount(), 3u);  // the limit holds
  EXPECT_FALSE(manager->stop());  // the closed trials are still alive
  // Stopping recycles each trial, but stop still reports false while they are alive.
  for (FakeTrial* trial : trials) EXPECT_TRUE(trial->recycled.load());
  StopAndDestroyAll();
}

TEST_F(HandshakeManagerTest, WithoutStepTheLimitIsFilledAtOnceAndRecheckedLater) {
  supplier.script = {{HXHandshakeManagerBase::kNewTrial}};
  // With step 0, start fills all three slots at once.
  Make(3, 0, 60000);
  ASSERT_TRUE(manager->start(0, 0));
  EXPECT_EQ(StartedCount(), 3u);
  // A trial that fails leaves room; the add job fills it at its next round (800 ms).
  FakeTrial* failing = supplier.started()[0];
  // Taken before finish, so the replacement's start tick cannot be earlier than the failure.
  const int64_t failed_at = hx::GetTickCount();
  failing->finish(false);
  EXPECT_TRUE(failing->recycled.load());
  // Unlike a kicked or expired trial, a failed one is not watched after recycling.
  EXPECT_EQ(failing->getWatchingHM(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return StartedCount() == 4; }, 5000));
  EXPECT_GE(supplier.started()[3]->startedAt - failed_at, 0);
  StopAndDestroyAll();
}

TEST_F(HandshakeManagerTest, TrialOlderThanItsLifetimeIsStoppedAndWatched) {
  supplier.script = {{HXHandshakeManagerBase::kNewTrial}};
  // With a 200 ms lifetime, the add job recycles the trial once it is older than that; 175 allows
  // 25 ms of slack.
  Make(1, 800, 200);
  ASSERT_TRUE(manager->start(0, 0));
  FakeTrial* trial = supplier.started()[0];
  ASSERT_TRUE(WaitFor([&] { return trial->recycled.load(); }, 5000));
  EXPECT_GE(hx::GetTickCount() - trial->startedAt, 175);
  EXPECT_EQ(trial->getWatchingHM(), manager.get());
  // Pause still succeeds after the lifetime stop. stop then leaves the manager stopped, and only
  // destroying the trial makes it idle and sends the single done notification.
  EXPECT_TRUE(manager->pause());
  EXPECT_TRUE(manager->stop() == false);  // stopped, but the trial is still alive
  EXPECT_EQ(manager->getState(), HXHandshakeManagerBase::stateStopped);
  supplier.destroy(trial);
  EXPECT_EQ(manager->getState(), HXHandshakeManagerBase::stateIdle);
  EXPECT_EQ(listener.managerDone.load(), 1);
}

TEST_F(HandshakeManagerTest, AskLaterWaitsTheLongerOfDelayAndStep) {
  // A delay of 700 above the 300 ms step must wait about 700 ms, and a delay of 100 below it about
  // 300 ms; each lower bound allows 25 ms of slack. The upper bound allows no extra round, and the
  // second script step's 60000 keeps a third call far away.
  struct Case {
    uint64_t delay;
    int64_t atLeast;
  } cases[] = {{700, 675}, {100, 275}};
  for (const Case& c : cases) {
    // The supplier outlives each case while Make replaces the manager, so old timestamps must go.
    supplier.calls.clear();
    supplier.script = {{HXHandshakeManagerBase::kAskLater, c.delay},
                       {HXHandshakeManagerBase::kAskLater, 60000}};
    Make(2, 300, 60000);
    ASSERT_TRUE(manager->start(0, 0));
    ASSERT_TRUE(WaitFor([&] { return supplier.callCount() >= 2; }, 5000));
    EXPECT_GE(supplier.calls[1] - supplier.calls[0], c.atLeast) << c.delay;
    EXPECT_LT(supplier.calls[1] - supplier.calls[0], c.atLeast + 1000) << c.delay;
    // No trial ever existed, so stop reaches idle at once and returns true.
    EXPECT_TRUE(manager->stop());
  }
}

// The 200 ms overall limit produces one report with no connection and the timeout result. Done
// follows only once the recycled trial is destroyed.
TEST_F(HandshakeManagerTest, OverallTimeLimitReportsResultOneThenDoneWhenTrialsAreGone) {
  supplier.script = {{HXHandshakeManagerBase::kNewTrial}};
  Make(1, 800, 60000);
  ASSERT_TRUE(manager->start(200, 0));
  ASSERT_TRUE(WaitFor([&] { return listener.snapshot().size() == 1; }, 5000));
  const RecordingListener::Event event = listener.snapshot()[0];
  EXPECT_EQ(event.connection, nullptr);
  EXPECT_EQ(event.result, hx::NetHandshakeTimeout);
  EXPECT_EQ(manager->getState(), HXHandshakeManagerBase::stateStopped);
  FakeTrial* trial = supplier.started()[0];
  EXPECT_TRUE(trial->recycled.load());
  // The 50 ms wait gives a premature done notification time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(listener.managerDone.load(), 0);
  supplier.destroy(trial);
  EXPECT_EQ(listener.managerDone.load(), 1);
  EXPECT_TRUE(manager->isDone());
}

TEST_F(HandshakeManagerTest, NoCandidateLeftReportsResultTwo) {
  // A non-zero second argument to start means the first add runs later rather than inside start,
  // hence the WaitFor.
  supplier.script = {{HXHandshakeManagerBase::kNothingLeft}};
  Make(1, 100, 60000);
  ASSERT_TRUE(manager->start(0, 50));
  ASSERT_TRUE(WaitFor([&] { return listener.snapshot().size() == 1; }, 5000));
  EXPECT_EQ(listener.snapshot()[0].result, hx::NetHandshakeNoConnection);
  EXPECT_TRUE(manager->isDone());
}

TEST_F(HandshakeManagerTest, SuccessAndUsableConnectionsAreReported) {
  // The usable-now step is reported inside start. The next step then starts a real trial.
  supplier.script = {{HXHandshakeManagerBase::kUsableNow}, {HXHandshakeManagerBase::kNewTrial}};
  Make(1, 800, 60000);
  ASSERT_TRUE(manager->start(0, 0));
  ASSERT_EQ(listener.snapshot().size(), 1u);
  EXPECT_TRUE(listener.snapshot()[0].usableNow);
  EXPECT_EQ(listener.snapshot()[0].result, hx::NetHandshakeConnected);
  ASSERT_EQ(StartedCount(), 1u);
  FakeTrial* trial = supplier.started()[0];
  // finish runs on a separate thread, so the report reaches the listener from a thread other than
  // the test's.
  std::thread loop_side([trial] { trial->finish(true); });
  loop_side.join();
  ASSERT_EQ(listener.snapshot().size(), 2u);
  EXPECT_EQ(listener.snapshot()[1].connection, trial);
  EXPECT_FALSE(listener.snapshot()[1].usableNow);
  EXPECT_TRUE(trial->recycled.load());
  EXPECT_EQ(manager->getConnectionCount(), 0u);
  StopAndDestroyAll();
}

// A stop while a successful trial is still being reported leaves the manager stopped, not idle,
// until that trial is destroyed: an owner that waits for the manager to be done cannot destroy it
// under the report.
TEST_F(HandshakeManagerTest, StopDuringASuccessReportLastsUntilTheTrialIsGone) {
  // Blocks inside the report until released, holding the manager mid-report so that stop can be
  // called during it.
  class HeldListener : public RecordingListener {
   public:
    void onHMTrialConnectDone(HX_NetConnectionBase* connection,
                              hx::NetHandshakeConnectResult result, bool usable_now) override {
      entered.store(true);
      while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      RecordingListener::onHMTrialConnectDone(connection, result, usable_now);
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
  } held;
  supplier.script = {{HXHandshakeManagerBase::kNewTrial}};
  Make(1, 800, 60000);
  manager->setListenerCallback(&held);
  ASSERT_TRUE(manager->start(0, 0));
  ASSERT_EQ(StartedCount(), 1u);
  FakeTrial* trial = supplier.started()[0];
  // A separate thread is needed because finish blocks in HeldListener until the test releases it.
  std::thread loop_side([trial] { trial->finish(true); });
  ASSERT_TRUE(WaitFor([&] { return held.entered.load(); }, 5000));
  EXPECT_FALSE(manager->stop());
  EXPECT_EQ(manager->getState(), HXHandshakeManagerBase::stateStopped);
  held.released.store(true);
  loop_side.join();
  EXPECT_TRUE(trial->recycled.load());
  // The report has returned and the trial is recycled, but the manager waits for its destruction.
  EXPECT_FALSE(manager->isDone());
  supplier.destroy(trial);
  EXPECT_TRUE(manager->isDone());
  EXPECT_EQ(held.managerDone.load(), 1);
}

TEST_F(HandshakeManagerTest, StopFromInsideTheManagersOwnJobDoesNotHang) {
  supplier.script = {{HXHandshakeManagerBase::kNewTrial}};
  Make(1, 800, 60000);
  std::atomic<int> stops{0};
  std::atomic<bool> stopped_idle{false};
  // Only the first createStream call stops the manager; the call comes from the manager's own add
  // job. stop's result shows whether it reached idle from there.
  supplier.onCreate = [&] {
    if (stops.fetch_add(1) == 0) stopped_idle.store(manager->stop());
  };
  ASSERT_TRUE(manager->start(0, 50));  // the first add runs as the "Hsmgr add" job
  ASSERT_TRUE(WaitFor([&] { return stops.load() >= 1; }, 5000));
  ASSERT_TRUE(WaitFor([&] { return manager->isDone(); }, 5000));
  EXPECT_TRUE(stopped_idle.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(StartedCount(), 0u);  // the job found the manager stopped and started nothing
}

TEST_F(HandshakeManagerTest, StatesOfStartKickPauseStop) {
  // Ask-later with 60000 keeps the supplier from starting anything while states change.
  supplier.script = {{HXHandshakeManagerBase::kAskLater, 60000}};
  Make(1, 800, 60000);
  EXPECT_FALSE(manager->kick(0));
  EXPECT_FALSE(manager->pause());
  ASSERT_TRUE(manager->start(0, 1000));
  EXPECT_TRUE(manager->isConnecting());
  EXPECT_FALSE(manager->start(0, 0));
  EXPECT_TRUE(manager->pause());
  EXPECT_TRUE(manager->isOnDuty());
  EXPECT_FALSE(manager->isConnecting());
  EXPECT_TRUE(manager->kick(0));
  EXPECT_TRUE(manager->isConnecting());
  EXPECT_TRUE(manager->stop());
  EXPECT_TRUE(manager->isDone());
  EXPECT_TRUE(manager->start(0, 1000));  // again after a stop
}

}  // namespace
}  // namespace hx::testing
