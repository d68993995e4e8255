/*
 * Tests HXZServer job scheduling: network jobs run once on the loop thread, and normal and urgent
 * pool jobs run on pool threads, each no earlier than its delay. Jobs that are skipped, removed,
 * cancelled, refused or still waiting at shutdown are deleted without running. Each test hands a
 * ProbeTask to the scheduler, which takes the raw pointer. The task writes into a JobProbe on the
 * test's stack, and its destructor marks the probe deleted, so tests wait for deletion before the
 * probe leaves scope. JobsTest cases use LoopFixture's loop; the other tests install, start, shut
 * down and delete the loop themselves.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>

#include "core/net/loop/zserver.h"
#include "core/net/loop/zserver_test_util.h"

namespace hx::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Records where and when it ran, and that it was deleted.
struct JobProbe {
  // Counts Execute calls; every test expects 0 or 1.
  std::atomic<int> runs{0};
  std::atomic<bool> onLoop{false};
  std::atomic<bool> deleted{false};
  // Stays -1 until the job runs; then it holds the milliseconds from probe construction to
  // Execute.
  std::atomic<int64_t> ranAfterMs{-1};
  std::string threadName;  // written by the job before `runs` is raised
  // Taken when the probe is built, just before scheduling, so ranAfterMs is never shorter than the
  // time since the job was scheduled.
  Clock::time_point start = Clock::now();
};

class ProbeTask : public HXStoredTask {
 public:
  explicit ProbeTask(JobProbe* probe) : m_probe(probe) {}
  // The scheduler deleting the task is the event the tests wait on, so the probe must outlive the
  // task.
  ~ProbeTask() override { m_probe->deleted.store(true); }
  void Execute() override {
    // pthread_getname_np needs at least 16 bytes on Linux, which is also the longest name it
    // returns, terminator included.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    m_probe->threadName = name;
    // Requires a live loop instance while the job runs.
    m_probe->onLoop.store(HXZServer::m_Instance->onLoopThread());
    m_probe->ranAfterMs.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_probe->start)
            .count());
    // Raised last, after onLoop and ranAfterMs are stored.
    m_probe->runs.fetch_add(1);
  }

 private:
  JobProbe* m_probe;
};

using JobsTest = LoopFixture;

TEST_F(JobsTest, NetworkJobsRunOnTheLoopThreadAtTheirDueTime) {
  struct Case {
    uint32_t delay_ms;
  } cases[] = {{0}, {150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    JobProbe probe;
    ASSERT_TRUE(HXZServer::ScheduleNetworkJob(new ProbeTask(&probe), c.delay_ms));
    ASSERT_TRUE(WaitFor([&] { return probe.deleted.load(); }, 10000));
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_TRUE(probe.onLoop.load());
    // The 1 ms slack covers truncation by duration_cast: a 150 ms delay that measures 149.9 ms
    // counts as 149, which still passes.
    EXPECT_GE(probe.ranAfterMs.load(), static_cast<int64_t>(c.delay_ms) - 1);
  }
}

TEST_F(JobsTest, SkippedNetworkJobIsDeletedWithoutRunning) {
  JobProbe probe;
  auto* task = new ProbeTask(&probe);
  // A skipped task is deleted by the loop without Execute being called.
  task->SetSkip(true);
  ASSERT_TRUE(HXZServer::ScheduleNetworkJob(task, 0));
  ASSERT_TRUE(WaitFor([&] { return probe.deleted.load(); }, 10000));
  EXPECT_EQ(probe.runs.load(), 0);
}

TEST_F(JobsTest, PoolJobsRunOnThePoolAtTheirDueTime) {
  JobProbe normal;
  JobProbe urgent;
  EXPECT_NE(HXZServer::ScheduleJob(new ProbeTask(&normal), 120, "normal"), 0u);
  EXPECT_NE(HXZServer::ScheduleUrgentJob(new ProbeTask(&urgent), 60, "urgent"), 0u);
  ASSERT_TRUE(WaitFor([&] { return normal.deleted.load() && urgent.deleted.load(); }, 10000));
  for (JobProbe* probe : {&normal, &urgent}) {
    EXPECT_EQ(probe->runs.load(), 1);
    EXPECT_FALSE(probe->onLoop.load());
    // System thread names carry the tail of the runner's name "HXZServer pool <index>".
    EXPECT_NE(probe->threadName.find(".Server poo"), std::string::npos) << probe->threadName;
  }
  // 119 and 59 are the delays minus the same 1 ms truncation slack.
  EXPECT_GE(normal.ranAfterMs.load(), 119);
  EXPECT_GE(urgent.ranAfterMs.load(), 59);
}

TEST_F(JobsTest, JobsRegisteredWithoutDelayWaitUntilArmed) {
  JobProbe normal;
  JobProbe urgent;
  // Without a delay argument the job is only registered and gets an id; it stays idle until
  // ReScheduleJob arms it.
  const uint32_t normal_id = HXZServer::ScheduleJob(new ProbeTask(&normal), std::string("n"));
  const uint32_t urgent_id = HXZServer::ScheduleUrgentJob(new ProbeTask(&urgent), std::string("u"));
  ASSERT_NE(normal_id, 0u);
  ASSERT_NE(urgent_id, 0u);
  // 200 ms is long enough that an armed job would already have run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(normal.runs.load() + urgent.runs.load(), 0);
  EXPECT_GE(HXZServer::ReScheduleJob(normal_id, 0, false, false), 0);
  EXPECT_GE(HXZServer::ReScheduleJob(urgent_id, 0, false, false), 0);
  // Until both tasks are deleted: the pool deletes a task after it ran, and the probes live on
  // this stack.
  EXPECT_TRUE(WaitFor([&] { return normal.deleted.load() && urgent.deleted.load(); }, 10000));
  EXPECT_EQ(normal.runs.load(), 1);
  EXPECT_EQ(urgent.runs.load(), 1);
}

TEST_F(JobsTest, RemovedAndCancelledJobsDoNotRun) {
  JobProbe removed;
  JobProbe cancelled;
  const uint32_t removed_id = HXZServer::ScheduleJob(new ProbeTask(&removed), 300, "r");
  const uint32_t cancelled_id = HXZServer::ScheduleJob(new ProbeTask(&cancelled), 300, "c");
  // With these flags the task is deleted at once, which the next line checks without waiting; 1
  // means one job was removed.
  EXPECT_EQ(HXZServer::UnScheduleJob(removed_id, true, true), 1);
  EXPECT_TRUE(removed.deleted.load());
  EXPECT_EQ(HXZServer::CancelJob(cancelled_id, true), 1);
  // 500 ms is past the 300 ms due time, so a job that survived would have run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(removed.runs.load() + cancelled.runs.load(), 0);
}

TEST_F(JobsTest, NetworkJobStillWaitingAtShutdownIsDeleted) {
  JobProbe probe;
  ASSERT_TRUE(HXZServer::ScheduleNetworkJob(new ProbeTask(&probe), 60000));
  // A round trip through the loop ensures the loop has taken the schedule command before it ends.
  OnLoop([] {});  // the job has reached the job queue
  EndLoop();
  EXPECT_TRUE(probe.deleted.load());
  EXPECT_EQ(probe.runs.load(), 0);
}

// Pool jobs that never ran when the loop ends are deleted with it, also those kept for re-arming
// (auto-delete cleared), whose owners can no longer reach them once the pool has stopped.
TEST_F(JobsTest, PoolJobsStillWaitingAtShutdownAreDeletedWithoutRunning) {
  struct Case {
    const char* name;
    bool keep;       // auto-delete cleared, as for a periodic job
    bool armed;      // armed a minute ahead, else only registered
    bool afterStop;  // registered once the pool has stopped
  } cases[] = {
      {"one-shot", false, true, false}, {"kept armed", true, true, false},
      {"kept idle", true, false, false}, {"kept after stop", true, true, true},
  };
  JobProbe probes[std::size(cases)];
  auto schedule = [&](size_t i) {
    auto* task = new ProbeTask(&probes[i]);
    // Clearing auto-delete keeps the task after a run, like a periodic job; the loop must still
    // delete it at shutdown.
    task->SetAutoDelete(!cases[i].keep);
    const uint32_t id = cases[i].armed ? HXZServer::ScheduleUrgentJob(task, 60000, cases[i].name)
                                       : HXZServer::ScheduleUrgentJob(task, cases[i].name);
    EXPECT_NE(id, 0u) << cases[i].name;
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].afterStop) schedule(i);
  }
  // Stops the pool first, so the "kept after stop" case is registered against a stopped pool, yet
  // it still gets a nonzero id.
  loop->Shutdown();
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].afterStop) schedule(i);
  }
  EndLoop();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(probes[i].deleted.load());
    EXPECT_EQ(probes[i].runs.load(), 0);
  }
}

TEST(JobsWithoutLoop, RefusedNetworkJobIsDeleted) {
  // No loop may be installed here; earlier tests must have deleted theirs.
  ASSERT_EQ(HXZServer::m_Instance, nullptr);
  JobProbe probe;
  // A refused network job returns false and is deleted at once.
  EXPECT_FALSE(HXZServer::ScheduleNetworkJob(new ProbeTask(&probe), 0));
  EXPECT_TRUE(probe.deleted.load());
  EXPECT_EQ(HXZServer::ScheduleJob(new ProbeTask(&probe), 0, "x"), 0u);
}

TEST(JobsBeforeTheLoopRuns, ManyCommandsWaitInThePipeWithoutLoss) {
  // More records than ZeroMQ queues by default before it refuses a send.
  constexpr int kJobs = 5000;
  // Installed but not started, so every job waits in the command pipe.
  HXZServer* loop = HXZServer::installNetworkManager();
  ASSERT_NE(loop, nullptr);
  std::atomic<int> runs{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(HXZServer::ScheduleNetworkJob(new FunctionTask([&] { runs.fetch_add(1); }), 0))
        << i;
  }
  // Nothing runs before startServerLoop.
  EXPECT_EQ(runs.load(), 0);
  ASSERT_EQ(loop->startServerLoop(), 0);
  EXPECT_TRUE(WaitFor([&] { return runs.load() == kJobs; }, 20000));
  loop->Shutdown();
  delete loop;
}

TEST(LoopStart, SignalsAndSecondInstallGiveTheSameLoop) {
  struct Observer {
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    void OnStart() { started.fetch_add(1); }
    void OnStop() { stopped.fetch_add(1); }
  } observer;
  // Connected before install and start, so the start signal is counted.
  HXZServer::fireZServerStart.Connect(&observer, &Observer::OnStart);
  HXZServer::fireZServerStop.Connect(&observer, &Observer::OnStop);
  HXZServer* loop = HXZServer::installNetworkManager();
  ASSERT_NE(loop, nullptr);
  // A second install returns the existing instance instead of a new one.
  EXPECT_EQ(HXZServer::installNetworkManager(), loop);
  ASSERT_EQ(loop->startServerLoop(), 0);
  EXPECT_TRUE(loop->isRunning());
  EXPECT_EQ(observer.started.load(), 1);
  EXPECT_TRUE(loop->Shutdown());
  // A repeated Shutdown also reports success.
  EXPECT_TRUE(loop->Shutdown());
  EXPECT_TRUE(loop->Wait4Done());
  // The stop signal fires once despite two Shutdown calls.
  EXPECT_EQ(observer.stopped.load(), 1);
  EXPECT_FALSE(loop->isRunning());
  delete loop;
  // Deleting the loop clears the static instance, so later tests can install a fresh loop.
  EXPECT_EQ(HXZServer::m_Instance, nullptr);
  // The observer lives on this stack, so it must be disconnected before it leaves scope.
  HXZServer::fireZServerStart.Disconnect(&observer, &Observer::OnStart);
  HXZServer::fireZServerStop.Disconnect(&observer, &Observer::OnStop);
}

}  // namespace
}  // namespace hx::testing
