/*
 * Runs the trial connections of one handshake. start registers three reusable jobs (add, remove,
 * timeout), kick moves the state to running, and addStreams asks the subclass for candidates and
 * starts them within the trial limit and step interval. Trials leave the running list in three
 * ways: their own report (onTrialConnectDone), ageing out in onRemoveStream, or retirement by
 * pause, realStop or addStreams. Retired trials move to the watched set, and a stopped manager
 * turns idle only once beforeStreamDestroyed has emptied both lists. Lists, job ids and the
 * next-add tick change under m_lock, while the atomic state is also read without it. Trials are
 * recycled, and the subclass and listener are called, only with the lock released.
 */
#include "core/transport/handshake_manager.h"

#include <algorithm>

#include "core/base/stored_task.h"
#include "core/base/tick_clock.h"
#include "core/net/loop/zserver.h"

namespace {

// Slack of the time checks: a job that runs a little early still counts as due.
constexpr int64_t kSlackMs = 25;

}  // namespace

HX_NetStreamHMHolder::~HX_NetStreamHMHolder() {
  // A stream whose manager pointer was cleared, by the manager's destructor or by
  // onTrialConnectDone, skips the call.
  if (HXHandshakeManagerBase* manager = m_watchingHM.load()) manager->beforeStreamDestroyed(this);
}

HXHandshakeManagerBase::ListenerCallback::~ListenerCallback() = default;

HXHandshakeManagerBase::HXHandshakeManagerBase(uint64_t trial_limit, uint32_t step_interval_ms,
                                               uint32_t trial_lifetime_ms)
    : m_stepInterval(step_interval_ms),
      m_trialLimit(trial_limit),
      m_trialLifetime(trial_lifetime_ms) {}

HXHandshakeManagerBase::~HXHandshakeManagerBase() {
  // Jobs are stopped first, so none can touch the lists while they are unhooked below. Clearing
  // the listener of any trial still in the running list keeps it from reporting into this object.
  shutdownJobs();
  // Streams still watched must not call back into a manager that is gone.
  HXAutoLock lock(m_lock);
  for (HX_NetStreamHMHolder* stream : m_watched) stream->setWatchingHM(nullptr);
  for (const TrialConnection& running : m_trials) {
    running.trial->setWatchingHM(nullptr);
    running.trial->setListener(nullptr);
  }
}

void HXHandshakeManagerBase::shutdownJobs() {
  // Ids that a failure removed without waiting are collected under the lock but waited for outside
  // it, because the jobs themselves take m_lock.
  const int32_t state = m_state.load();
  if (state == stateStarted || state == stateRunning) realStop(true);
  std::vector<uint32_t> retired;
  {
    HXAutoLock lock(m_lock);
    retired.swap(m_retiredJobs);
  }
  for (uint32_t id : retired) HXZServer::UnScheduleJob(id, true, true);
}

bool HXHandshakeManagerBase::isOnDuty() const {
  const int32_t state = m_state.load();
  return state == stateStarted || state == stateRunning;
}

size_t HXHandshakeManagerBase::getConnectionCount() {
  HXAutoLock lock(m_lock);
  return m_state.load() == stateRunning ? m_trials.size() : 0;
}

void HXHandshakeManagerBase::arm(uint32_t id, uint64_t delay_ms, bool cancel_pending) {
  // Id 0 means the job was never registered or was cleared by realStop. Larger delays are clamped
  // rather than wrapped: 5,000,000,000 ms becomes 4,294,967,295 instead of 705,032,704.
  if (id != 0) {
    HXZServer::ReScheduleJob(id, static_cast<uint32_t>(std::min<uint64_t>(delay_ms, UINT32_MAX)),
                             cancel_pending, false);
  }
}

bool HXHandshakeManagerBase::start(uint32_t time_limit_ms, uint32_t first_delay_ms) {
  {
    HXAutoLock lock(m_lock);
    if (m_state.load() != stateIdle) return false;
    m_timeLimit = time_limit_ms;
    auto registered = [](HXStoredTask* task, const char* name) {
      // Without auto-delete each task outlives its run, so the same id can be rearmed by arm again
      // and again.
      task->SetAutoDelete(false);
      return HXZServer::ScheduleUrgentJob(task, name);
    };
    m_addJob =
        registered(HXCallback::Save(this, &HXHandshakeManagerBase::onAddStream), "Hsmgr add");
    m_removeJob =
        registered(HXCallback::Save(this, &HXHandshakeManagerBase::onRemoveStream), "Hsmgr remove");
    m_timeoutJob =
        registered(HXCallback::Save(this, &HXHandshakeManagerBase::onTimeout), "Hsmgr timeover");
    // State 1 is published only after the three ids are stored, so a kick that sees it reads valid
    // ids.
    m_state.store(stateStarted);
  }
  // kick runs outside the lock because addStreams takes m_lock itself and calls createStream.
  return kick(first_delay_ms);
}

bool HXHandshakeManagerBase::kick(uint32_t delay_ms) {
  int32_t state = m_state.load();
  bool started = false;
  if (state == stateStarted) {
    // Of two concurrent kicks in state 1 only one wins. The loser reads state 2 back into `state`
    // and carries on as a plain kick, without arming the limit a second time.
    started = m_state.compare_exchange_strong(state, stateRunning);
    if (!started && state != stateRunning) return false;
  } else if (state != stateRunning) {
    return false;
  }
  // The job ids are read under the lock: a stop on another thread clears them.
  uint32_t addJob = 0;
  uint32_t timeoutJob = 0;
  uint32_t timeLimit = 0;
  {
    HXAutoLock lock(m_lock);
    // Clearing the next-add tick lets this kick add at once even if the add job ran moments ago.
    m_nextAddTime = 0;
    addJob = m_addJob;
    timeoutJob = m_timeoutJob;
    timeLimit = m_timeLimit;
  }
  // Each entry into running, for example after a pause, rearms the full overall limit.
  if (started && timeLimit != 0) arm(timeoutJob, timeLimit, true);
  if (delay_ms != 0) {
    arm(addJob, delay_ms, false);
    return true;
  }
  // Only -1 (nothing found, nothing running) is a failure; 0 from pacing, asking later or a stop
  // still counts as success.
  return addStreams(true) != -1;
}

bool HXHandshakeManagerBase::pause() {
  std::vector<HX_NetTrialConnection*> released;
  uint32_t jobs[3];
  {
    HXAutoLock lock(m_lock);
    int32_t expected = stateRunning;
    if (!m_state.compare_exchange_strong(expected, stateStarted)) return false;
    while (!m_trials.empty()) retireNL(m_trials.front().trial, released);
    jobs[0] = m_addJob;
    jobs[1] = m_removeJob;
    jobs[2] = m_timeoutJob;
  }
  recycle(released);
  for (uint32_t id : jobs) {
    // Cancelled without waiting and kept registered, so a later kick can rearm the same ids. A job
    // already running finds the state no longer 2 and does nothing.
    if (id != 0) HXZServer::CancelJob(id, false);
  }
  return true;
}

bool HXHandshakeManagerBase::stop() {
  const int32_t state = m_state.load();
  if (state == stateStarted || state == stateRunning) realStop(true);
  return m_state.load() == stateIdle;
}

void HXHandshakeManagerBase::watchForDone(HX_NetStreamHMHolder* stream) {
  if (stream == nullptr) return;
  HXAutoLock lock(m_lock);
  stream->setWatchingHM(this);
  m_watched.insert(stream);
}

void HXHandshakeManagerBase::beforeStreamDestroyed(HX_NetStreamHMHolder* stream) {
  bool all_gone = false;
  {
    HXAutoLock lock(m_lock);
    // A stream not in the watched set may be a running trial destroyed without reporting; it
    // leaves the running list so nothing touches it again.
    if (m_watched.erase(stream) == 0) {
      m_trials.remove_if([stream](const TrialConnection& running) {
        return static_cast<HX_NetStreamHMHolder*>(running.trial) == stream;
      });
    }
    // Only state 3 turns idle here. realStop already goes straight to 0 when nothing is watched.
    if (m_state.load() == stateStopped && m_watched.empty() && m_trials.empty()) {
      m_state.store(stateIdle);
      all_gone = true;
    }
  }
  if (all_gone) {
    // Called after the lock is released, so the listener may act on the manager.
    if (ListenerCallback* listener = m_listener.load()) listener->onHandshakeManagerDone();
  }
}

void HXHandshakeManagerBase::onHandshakeFinished(HX_NetConnectionBase*,
                                                 hx::NetHandshakeConnectResult, bool) {}

void HXHandshakeManagerBase::onHandshakeFinishedInt(HX_NetConnectionBase* connection,
                                                    hx::NetHandshakeConnectResult result,
                                                    bool usable_now) {
  onHandshakeFinished(connection, result, usable_now);
  if (ListenerCallback* listener = m_listener.load()) {
    listener->onHMTrialConnectDone(connection, result, usable_now);
  }
}

void HXHandshakeManagerBase::retireNL(HX_NetTrialConnection* trial,
                                      std::vector<HX_NetTrialConnection*>& released) {
  // The trial keeps this manager as its watcher but loses it as listener. Its later end therefore
  // reaches beforeStreamDestroyed, not onTrialConnectDone. The caller holds m_lock and passes
  // `released` to recycle after unlocking.
  m_trials.remove_if([trial](const TrialConnection& running) { return running.trial == trial; });
  trial->setListener(nullptr);
  trial->setWatchingHM(this);
  m_watched.insert(trial);
  released.push_back(trial);
}

void HXHandshakeManagerBase::recycle(const std::vector<HX_NetTrialConnection*>& released) {
  // Outside the lock: a trial may end (and be destroyed) inside connRecycle, which calls back.
  for (HX_NetTrialConnection* trial : released) trial->connRecycle();
}

bool HXHandshakeManagerBase::runStream(HX_NetTrialConnection* trial, int64_t start) {
  trial->setWatchingHM(this);
  trial->setListener(this);
  // A trial that fails to start is unhooked and recycled here and never enters the running list.
  if (!trial->start()) {
    trial->setWatchingHM(nullptr);
    trial->setListener(nullptr);
    trial->connRecycle();
    return false;
  }
  m_trials.push_back(TrialConnection{trial, start});
  return true;
}

int HXHandshakeManagerBase::addStreams(bool replace_oldest) {
  // Without a step interval the add job still reruns every 800 ms.
  const uint64_t step = m_stepInterval != 0 ? m_stepInterval : kRecheckPeriod;
  CreateStreamResult result;
  int64_t n = 0;
  bool started_on_empty = false;
  bool first_pass = true;
  for (;;) {
    std::vector<HX_NetTrialConnection*> released;
    bool may_add = false;
    {
      HXAutoLock lock(m_lock);
      if (m_state.load() != stateRunning) return 0;
      const int64_t now = hx::GetTickCount();
      if (first_pass) {
        first_pass = false;
        // Keeps the add job from adding twice within one step. With a 500 ms step and a run at
        // tick 10,000, a run at 10,400 sees 10,500 > 10,425 and returns, while one at 10,480
        // proceeds.
        if (m_nextAddTime > now + kSlackMs) return 0;
        m_nextAddTime = now + static_cast<int64_t>(step);
      }
      n = static_cast<int64_t>(m_trials.size());
      may_add = static_cast<uint64_t>(n) < m_trialLimit;
      // Only a trial that ran before this call is replaced: one just started here stays.
      if (replace_oldest && !may_add && n > 0) {
        retireNL(m_trials.front().trial, released);
        --n;
        may_add = true;
      }
      replace_oldest = false;
      if (n > 0 && may_add && m_stepInterval != 0) {
        // With a 500 ms interval a newest trial started at 10,000 allows an add at 10,480, since
        // 10,500 <= 10,505.
        may_add = m_trials.back().start + static_cast<int64_t>(m_stepInterval) <= now + kSlackMs;
      }
    }
    recycle(released);
    if (!may_add) break;
    result = CreateStreamResult{};
    // createStream runs unlocked, so the state is checked again below before the trial starts.
    if (createStream(result) < 0) break;
    if (result.kind == kUsableNow) {
      // A connection usable at once is reported straight away and does not count toward n; the
      // loop asks for another candidate.
      onHandshakeFinishedInt(result.usable, hx::NetHandshakeConnected, true);
      continue;
    }
    if (result.kind != kNewTrial || result.trial == nullptr) break;
    bool again = false;
    {
      HXAutoLock lock(m_lock);
      if (m_state.load() != stateRunning) {
        result.trial->connRecycle();
        return 0;
      }
      const bool was_empty = m_trials.empty();
      if (!runStream(result.trial, hx::GetTickCount())) break;
      ++n;
      // The remove job is armed from here only when the list goes from empty to non-empty; after
      // that, onRemoveStream rearms it itself.
      started_on_empty = started_on_empty || was_empty;
      // Without stepping, loop for further candidates up to the limit; with stepping, start one
      // trial per call.
      again = m_stepInterval == 0;
    }
    if (!again) break;
  }
  if (n > 0) {
    HXAutoLock lock(m_lock);
    if (m_state.load() == stateRunning) {
      if (started_on_empty) arm(m_removeJob, m_trialLifetime, true);
      arm(m_addJob, step, true);
    }
    return static_cast<int>(n);
  }
  if (result.kind == kAskLater) {
    // The wait is never shorter than one step: a supplier asking for 100 ms with an 800 ms step is
    // asked again after 800 ms.
    arm(m_addJob, std::max<uint64_t>(result.delay, step), true);
    return 0;
  }
  return -1;
}

void HXHandshakeManagerBase::onAddStream() {
  // A -1 counts as failure only while still running; after a stop or pause it is ignored.
  if (addStreams(false) == -1 && m_state.load() == stateRunning) {
    onConnectionFail(hx::NetHandshakeNoConnection);
  }
}

void HXHandshakeManagerBase::onRemoveStream() {
  std::vector<HX_NetTrialConnection*> released;
  {
    HXAutoLock lock(m_lock);
    const int64_t now = hx::GetTickCount();
    // Trials are kept in start order, so the loop stops at the first one not yet due.
    while (!m_trials.empty() &&
           m_trials.front().start + static_cast<int64_t>(m_trialLifetime) <= now + kSlackMs) {
      retireNL(m_trials.front().trial, released);
    }
    const int32_t state = m_state.load();
    if (!m_trials.empty() && (state == stateStarted || state == stateRunning)) {
      // With a lifetime of 3000, the oldest trial started at 10,000 and now at 11,200, the job
      // runs again in 1,800 ms. A negative value becomes 0.
      const int64_t due = m_trials.front().start + m_trialLifetime - now;
      arm(m_removeJob, static_cast<uint64_t>(std::max<int64_t>(due, 0)), true);
    }
  }
  recycle(released);
}

void HXHandshakeManagerBase::onTimeout() {
  if (m_state.load() == stateRunning) onConnectionFail(hx::NetHandshakeTimeout);
}

void HXHandshakeManagerBase::onConnectionFail(hx::NetHandshakeConnectResult result) {
  {
    HXAutoLock lock(m_lock);
    // State 3 is set first so that concurrent jobs and kicks stop acting. realStop then settles it
    // at 0 or 3.
    if (m_state.load() != stateIdle) m_state.store(stateStopped);
  }
  // Does not wait, since this runs inside the add or timeout job; the ids go to m_retiredJobs for
  // shutdownJobs.
  realStop(false);
  onHandshakeFinishedInt(nullptr, result, false);
}

void HXHandshakeManagerBase::realStop(bool wait) {
  uint32_t jobs[3];
  {
    HXAutoLock lock(m_lock);
    jobs[0] = m_addJob;
    jobs[1] = m_removeJob;
    jobs[2] = m_timeoutJob;
  }
  for (uint32_t id : jobs) {
    // Removed outside the lock, because a waited-for job may need m_lock to finish.
    if (id != 0) HXZServer::UnScheduleJob(id, wait, true);
  }
  std::vector<HX_NetTrialConnection*> released;
  {
    HXAutoLock lock(m_lock);
    if (!wait) {
      for (uint32_t id : jobs) {
        if (id != 0) m_retiredJobs.push_back(id);
      }
    }
    // Zeroed ids make arm, pause and kick skip these jobs; start registers new ones once the state
    // is 0.
    m_addJob = m_removeJob = m_timeoutJob = 0;
    while (!m_trials.empty()) retireNL(m_trials.front().trial, released);
    // State 3 holds until every watched stream, including trials just retired, is destroyed.
    m_state.store(m_watched.empty() ? stateIdle : stateStopped);
  }
  recycle(released);
}

void HXHandshakeManagerBase::onTrialConnectDone(HX_NetTrialConnection* trial, bool success) {
  bool report = false;
  {
    HXAutoLock lock(m_lock);
    const auto found = std::find_if(m_trials.begin(), m_trials.end(),
                                    [trial](const TrialConnection& t) { return t.trial == trial; });
    // A trial already retired or dropped is absent, and its late report is ignored.
    if (found == m_trials.end()) return;
    m_trials.erase(found);
    trial->setListener(nullptr);
    // A failed trial is simply dropped; later add runs supply other candidates.
    report = success && m_state.load() == stateRunning;
    // The report runs outside the lock. A stop meanwhile must not find the manager idle, or its
    // owner could destroy it under the report: the trial stays watched until it is destroyed,
    // which its recycling below puts after the report.
    if (report) {
      m_watched.insert(trial);
    } else {
      trial->setWatchingHM(nullptr);
    }
  }
  if (report) onHandshakeFinishedInt(trial, hx::NetHandshakeConnected, false);
  // Recycled after the report, so a reported trial is destroyed only once the listener has run.
  trial->connRecycle();
}

HXHandshakeManager::ConnectionSupplier::~ConnectionSupplier() = default;

void HXHandshakeManager::ConnectionSupplier::onHandshakeFinished(HX_NetConnectionBase*,
                                                                 hx::NetHandshakeConnectResult,
                                                                 bool) {}

// Stops the jobs while this class's createStream override is still in place.
HXHandshakeManager::~HXHandshakeManager() { shutdownJobs(); }

int HXHandshakeManager::createStream(CreateStreamResult& result) {
  ConnectionSupplier* supplier = m_supplier.load();
  // Without a supplier addStreams ends its pass; if nothing runs, that becomes a no-connection
  // failure.
  return supplier != nullptr ? supplier->createStream(result) : -1;
}

void HXHandshakeManager::onHandshakeFinished(HX_NetConnectionBase* connection,
                                             hx::NetHandshakeConnectResult result,
                                             bool usable_now) {
  // The supplier pointer is read once, so a concurrent setConnectionSupplier cannot null it
  // mid-call.
  if (ConnectionSupplier* supplier = m_supplier.load()) {
    supplier->onHandshakeFinished(connection, result, usable_now);
  }
}
