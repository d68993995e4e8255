/*
 * Keeps the client's conferences in an id-keyed table with a SID index beside it, and tracks which
 * conference is active and how many are in each state. Lookups whose names end in Lock take
 * m_wlock into the caller's ConferenceLock. They keep it held and point it at the conference they
 * find, or release it when nothing matches. A state change moves a conference between the count
 * buckets and may move the active pointer. Listeners are then notified with the conference lock
 * dropped. Scheduled work (destroy jobs, the periodic CPU-load check) goes through scheduleJob, so
 * stopJobs can cancel all of it before the store goes away.
 */
#include "core/conference/store/conf_storage.h"

#include <cctype>
#include <climits>
#include <utility>

#include "core/base/cpu_load.h"
#include "core/base/stored_task.h"
#include "core/client/fsm_shared.h"
#include "core/conference/conf_manager.h"
#include "core/net/loop/zserver.h"
#include "core/transport/session.h"

// m_fsm may be null; every sibling accessor near the end of the file checks it before use.
HX_ConfStorage::HX_ConfStorage(HXFSMShared* fsm, std::shared_ptr<HX_TransportSession> transport)
    : m_fsm(fsm), m_transport(std::move(transport)) {}

// Jobs are scheduled with callbacks bound to this object, so they are cancelled before any member
// is destroyed.
HX_ConfStorage::~HX_ConfStorage() { stopJobs(); }

void HX_ConfStorage::stopJobs() {
  // No job may run into a store that is going away: from now on nothing is scheduled, and every
  // job scheduled before is removed, a running one waited for.
  std::set<uint32_t> jobs;
  {
    HXAutoLock guard(m_jobsLock);
    m_stopping = true;
    // Swapping empties m_jobs under the lock, so the unscheduling below runs without m_jobsLock
    // held. A running job that calls scheduleJob then sees m_stopping instead of blocking against
    // the wait.
    jobs.swap(m_jobs);
  }
  for (uint32_t id : jobs) HXZServer::UnScheduleJob(id, true, true);
}

// Returns the scheduler's job id, or 0 when the store is stopping, in which case the task has been
// deleted here and the caller must not touch it.
uint32_t HX_ConfStorage::scheduleJob(HXStoredTask* task, uint32_t delayMs, const char* name,
                                     bool urgent) {
  HXAutoLock guard(m_jobsLock);
  if (m_stopping) {
    delete task;
    return 0;
  }
  const uint32_t id = urgent ? HXZServer::ScheduleUrgentJob(task, delayMs, name)
                             : HXZServer::ScheduleJob(task, delayMs, name);
  // Only nonzero ids are tracked, so stopJobs never passes 0 to UnScheduleJob.
  if (id != 0) m_jobs.insert(id);
  return id;
}

// ---- listeners

std::shared_ptr<hx::CallbackWrapper<hx::ConfStorageListener>> HX_ConfStorage::createCallbackData(
    std::weak_ptr<hx::ConfStorageListener> listener, const uint32_t&) {
  // The wrapper holds the listener weakly, so registering does not keep a listener alive;
  // listeners() drops entries whose listener has expired.
  return std::make_shared<hx::CallbackWrapper<hx::ConfStorageListener>>(std::move(listener));
}

// Never vetoes the removal of a listener entry.
bool HX_ConfStorage::beforeErase(uint32_t, hx::CallbackWrapper<hx::ConfStorageListener>&) {
  return true;
}

uint32_t HX_ConfStorage::addListener(std::shared_ptr<hx::ConfStorageListener> listener,
                                     uint32_t createParam) {
  // A null listener gets 0 and no entry; otherwise the result is the id of the listener's single
  // entry.
  if (!listener) return 0;
  HXAutoLock guard(m_wlock);
  // A listener registered again (a second wiring of the client object) keeps its one entry, so
  // that it is not told every change twice.
  for (const auto& [id, record] : recordsNL()) {
    if (record->lockCallback() == listener) return id;
  }
  return addListenerNL(listener, createParam);
}

// Collects strong references to every live listener under m_wlock and removes the entries whose
// listener has expired, so callers can invoke the result after the lock is gone.
std::vector<std::shared_ptr<hx::ConfStorageListener>> HX_ConfStorage::listeners() {
  std::vector<std::shared_ptr<hx::ConfStorageListener>> live;
  HXAutoLock guard(m_wlock);
  for (const auto& [id, record] : recordsNL()) {
    if (auto listener = record->lockCallback()) {
      live.push_back(std::move(listener));
    } else {
      removeListenerNL(id);
    }
  }
  return live;
}

void HX_ConfStorage::forEachListener(const std::function<void(hx::ConfStorageListener*)>& f) {
  // The lock is released before the listeners run, so that they may take the store's lock.
  for (const auto& listener : listeners()) f(listener.get());
}

void HX_ConfStorage::setListenerSequence(uint32_t value) {
  HXAutoLock guard(m_wlock);
  setSequenceNL(value);
}

void HX_ConfStorage::setDelaysForTest(uint32_t deleteMs, uint32_t destroyRetryMs) {
  m_deleteDelayMs = deleteMs;
  m_destroyRetryMs = destroyRetryMs;
}

// ---- counts

uint32_t HX_ConfStorage::bumpSequence() {
  // The shared change counter is pre-incremented and 0 is skipped on wraparound, so a returned
  // sequence is never 0, which updateConfCount uses for "nothing changed". At 0xFFFFFFFF the first
  // increment gives 0, the second 1.
  uint32_t sequence = ++m_changeSeq;
  if (sequence == 0) sequence = ++m_changeSeq;
  return sequence;
}

// Moves one conference from the bucket of oldState to that of newState, with index 1 as requested,
// 2 as joined and 3 as deleted. States outside 1..3, such as the -1 passed when a refused
// conference leaves the store, touch no counter. A counter already at 0 is not decremented, so it
// cannot wrap. Example: 1 to 2 decrements m_requested, increments m_joined and returns a fresh
// sequence; equal states return 0 and change nothing.
uint32_t HX_ConfStorage::updateConfCount(conference::State oldState, conference::State newState) {
  if (oldState == newState) return 0;
  std::atomic<uint32_t>* counts[4] = {nullptr, &m_requested, &m_joined, &m_deleted};
  if (oldState >= 1 && oldState <= 3 && counts[oldState]->load() != 0) --*counts[oldState];
  if (newState >= 1 && newState <= 3) ++*counts[newState];
  return bumpSequence();
}

void HX_ConfStorage::notifyConfCountChanged(uint32_t sequence) {
  // A later change has its own notification coming: this one would report stale counts.
  if (sequence != m_changeSeq.load()) return;
  forEachListener([this](hx::ConfStorageListener* listener) {
    listener->onConfCountChange(m_requested.load(), m_joined.load(), m_deleted.load());
  });
}

void HX_ConfStorage::getConferenceCount(unsigned& requested, unsigned& joined, unsigned& deleted) {
  HXAutoLock guard(m_wlock);
  requested = m_requested.load();
  joined = m_joined.load();
  deleted = m_deleted.load();
}

// Lock-free variant: each counter is read atomically, but the three loads may straddle a
// concurrent transition.
void HX_ConfStorage::getConfCounts(uint32_t& requested, uint32_t& joined, uint32_t& deleted) const {
  requested = m_requested.load();
  joined = m_joined.load();
  deleted = m_deleted.load();
}

// ---- active conference

void HX_ConfStorage::setActiveNL(HX_Conference* conference) {
  // m_active is written under m_rlock because currConferenceType reads it with m_rlock alone.
  // Going from no active conference to one starts a CPU-load run at once, since
  // onCpuLoadCheckTimer stops rescheduling while nothing is active.
  bool wasNone = false;
  {
    HXAutoLock guard(m_rlock);
    wasNone = m_active == nullptr;
    m_active = conference;
  }
  if (wasNone && conference != nullptr) onCpuLoadCheckTimer();
}

// Clears the active pointer, then picks a replacement other than the previous one. The first
// joined conference in table order wins at once; otherwise a requested one is picked, and a
// verified one replaces an unverified earlier pick. Example: {1 requested unverified, 2 requested
// verified, 3 joined} picks 1, then 2, then 3 and stops. With no candidate m_active stays null.
void HX_ConfStorage::electActiveNL() {
  HX_Conference* previous = nullptr;
  {
    HXAutoLock guard(m_rlock);
    previous = m_active;
    m_active = nullptr;
  }
  HX_Conference* chosen = nullptr;
  for (const auto& [id, conference] : m_table) {
    HX_Conference* c = conference.get();
    if (c == previous) continue;
    if (c->getState() == conference::kStateJoined) {
      chosen = c;
      break;
    }
    if (c->getState() == conference::kStateRequested &&
        (chosen == nullptr || (!chosen->isVerified() && c->isVerified()))) {
      chosen = c;
    }
  }
  if (chosen != nullptr) setActiveNL(chosen);
}

void HX_ConfStorage::onConferenceStateChanged(ConferenceLock& lock, conference::State oldState,
                                              conference::State newState) {
  if (oldState == newState) return;
  HX_Conference* conference = lock.conference();
  // A conference that left the table while a handler held its lock (deleted meanwhile) neither
  // becomes the active one, which would outlive it, nor counts: its deletion has been counted.
  const auto listed = m_table.find(conference->getId());
  if (listed == m_table.end() || listed->second.get() != conference) return;
  switch (newState) {
    case conference::kStateRequested:
      // A requested conference becomes active only when nothing is.
      if (m_active == nullptr) setActiveNL(conference);
      break;
    case conference::kStateJoined:
      // A joined conference takes over from an active one that is not joined; an active conference
      // that is already joined keeps its place.
      if (m_active == nullptr ||
          (m_active != conference && m_active->getState() != conference::kStateJoined)) {
        setActiveNL(conference);
      }
      break;
    case conference::kStateNew:
    case conference::kStateDeleted:
      // Leaving for new or deleted hands the active role over by election, so m_active never names
      // a conference that is gone.
      if (m_active == conference) electActiveNL();
      break;
    default:
      break;
  }
  const uint32_t sequence = updateConfCount(oldState, newState);
  if (sequence != 0) {
    // Listeners are called out to and may take the store's lock, so the conference lock is dropped
    // for the notification and retaken only if TempUnlock reports it had been held.
    const bool held = lock.TempUnlock();
    notifyConfCountChanged(sequence);
    if (held) lock.ReLock();
  }
}

// On success the caller's lock keeps m_wlock and points at the active conference; on failure it is
// released before returning.
bool HX_ConfStorage::activeConferenceWLock(ConferenceLock& lock) {
  lock.Lock(m_wlock);
  if (m_active == nullptr) {
    lock.Unlock();
    return false;
  }
  lock.set(m_active);
  return true;
}

bool HX_ConfStorage::activeConferenceRLock(ConferenceLock& lock) {
  // The fields a reader copies (SID, name, owner, peers) change under the write lock alone, so
  // the reader holds it too, taken before the read lock as every writer does.
  lock.Lock(m_wlock);
  HX_Conference* active = nullptr;
  {
    HXAutoLock guard(m_rlock);
    active = m_active;
  }
  if (active == nullptr) {
    lock.Unlock();
    return false;
  }
  lock.set(active);
  return true;
}

// The read lock alone: stream code asks this while holding its own lock, and the conference
// lock is taken before stream locks elsewhere (a conference starting its streams).
HX_Conference_Type HX_ConfStorage::currConferenceType() {
  HXAutoLock read(m_rlock);
  // 0 stands for no active conference.
  return m_active != nullptr ? m_active->getType() : 0;
}

// ---- lookups

bool HX_ConfStorage::isSuitable(ConfSearchType filter, HX_Conference_Type type) {
  // The filter is one of the two wildcards, or otherwise a concrete conference type compared after
  // a cast.
  if (filter == kAnyConference) return true;
  if (filter == kAnyGroupConference) return HX_Conference::isGroupConf(type);
  return static_cast<HX_Conference_Type>(filter) == type;
}

HX_Conference* HX_ConfStorage::getConferenceNL(const std::string& SID) {
  // Two steps, SID to id and then id to conference, so an index entry whose id has left the table
  // yields null instead of a freed pointer.
  const auto found = m_sidIndex.find(SID);
  return found == m_sidIndex.end() ? nullptr : getConferenceNL(found->second);
}

HX_Conference* HX_ConfStorage::getConferenceNL(int32_t id) {
  const auto found = m_table.find(id);
  return found == m_table.end() ? nullptr : found->second.get();
}

namespace {

// Records `found` in the guard, or releases the lock.
bool Hold(ConferenceLock& lock, HX_Conference* found) {
  // Every Lock lookup ends here, so the lock is held exactly when true is returned.
  if (found == nullptr) {
    lock.Unlock();
    return false;
  }
  lock.set(found);
  return true;
}

}  // namespace

bool HX_ConfStorage::getConferenceLock(ConferenceLock& lock, const std::string& SID) {
  lock.Lock(m_wlock);
  return Hold(lock, getConferenceNL(SID));
}

bool HX_ConfStorage::getConferenceLock(ConferenceLock& lock, int32_t id) {
  lock.Lock(m_wlock);
  return Hold(lock, getConferenceNL(id));
}

size_t HX_ConfStorage::getConferenceByTypeCountNL(HX_Conference*& first, ConfSearchType type,
                                                  conference::Ownership ownership) {
  // Counts the conferences matching both the type filter and the ownership, and returns the first
  // match in table order through first (null when the count is 0).
  first = nullptr;
  size_t count = 0;
  for (const auto& [id, c] : m_table) {
    if (!isSuitable(type, c->getType()) || !c->isOwner(ownership)) continue;
    if (first == nullptr) first = c.get();
    ++count;
  }
  return count;
}

size_t HX_ConfStorage::getConferenceByTypeCountLock(ConferenceLock& lock, ConfSearchType type,
                                                    conference::Ownership ownership) {
  lock.Lock(m_wlock);
  HX_Conference* first = nullptr;
  const size_t count = getConferenceByTypeCountNL(first, type, ownership);
  Hold(lock, count != 0 ? first : nullptr);
  return count;
}

HX_Conference* HX_ConfStorage::getConferenceByTypeNL(HX_Conference_Type type, bool own) {
  for (const auto& [id, c] : m_table) {
    // Exact type match only, no wildcards; isOwner(1) is compared with own, so own false finds a
    // conference for which isOwner(1) is false.
    if (c->getType() == type && c->isOwner(1) == own) return c.get();
  }
  return nullptr;
}

HX_Conference* HX_ConfStorage::getConferenceAtStateNL(conference::State state) {
  for (const auto& [id, c] : m_table) {
    if (c->getState() == state) return c.get();
  }
  return nullptr;
}

bool HX_ConfStorage::getConferenceAtStateLock(ConferenceLock& lock, conference::State state) {
  lock.Lock(m_wlock);
  return Hold(lock, getConferenceAtStateNL(state));
}

HX_Conference* HX_ConfStorage::getConferenceByPeerNL(const char* peer, ConfSearchType type,
                                                     conference::Peer** found) {
  // found is cleared first, so callers see null there whenever null is returned. Only verified
  // conferences passing the filter are searched, and the first one with that peer wins.
  if (found != nullptr) *found = nullptr;
  if (peer == nullptr) return nullptr;
  for (const auto& [id, c] : m_table) {
    if (!c->isVerified() || !isSuitable(type, c->getType())) continue;
    if (conference::Peer* p = c->getPeer(peer)) {
      if (found != nullptr) *found = p;
      return c.get();
    }
  }
  return nullptr;
}

bool HX_ConfStorage::getUnverifiedConfNoOwnerLock(ConferenceLock& lock, uint32_t flags) {
  lock.Lock(m_wlock);
  for (const auto& [id, c] : m_table) {
    if (!c->isVerified() && c->getType() != 0 && c->isFlag(flags) && c->owner().empty())
      return Hold(lock, c.get());
  }
  return Hold(lock, nullptr);
}

bool HX_ConfStorage::getUnverifiedConfWithOwnerLock(ConferenceLock& lock) {
  lock.Lock(m_wlock);
  for (const auto& [id, c] : m_table) {
    // Counterpart of the lookup above: here the owner must be set and isOwner(1) false, while
    // flags are not checked.
    if (!c->isVerified() && c->getType() != 0 && !c->owner().empty() && !c->isOwner(1))
      return Hold(lock, c.get());
  }
  return Hold(lock, nullptr);
}

HX_Conference* HX_ConfStorage::getWaitingConferenceNL() {
  for (const auto& [id, c] : m_table) {
    if (!c->isVerified() && c->isFlag(HX_Conference::kFlagCreateRequested) && c->isOwner(1))
      return c.get();
  }
  return nullptr;
}

bool HX_ConfStorage::getWaitingConferenceLock(ConferenceLock& lock) {
  lock.Lock(m_wlock);
  return Hold(lock, getWaitingConferenceNL());
}

bool HX_ConfStorage::getWaitingConferenceByUniqId(ConferenceLock& lock, const char* id,
                                                  ConfSearchType) {
  lock.Lock(m_wlock);
  // The leading decimal number of `id`, read as atoi would but bounded: no digits, or a number
  // outside the id range, names no conference.
  if (id == nullptr) return Hold(lock, nullptr);
  const char* p = id;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return Hold(lock, nullptr);
  int64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    // Checked after every digit, so value stays far inside int64. INT_MAX + 1 is let through only
    // for a negative sign. Examples: " +42x" gives 42; "2147483648" passes here but is rejected
    // below; "-2147483648" becomes INT_MIN.
    if (value > static_cast<int64_t>(INT_MAX) + 1) return Hold(lock, nullptr);
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return Hold(lock, nullptr);
  return Hold(lock, getConferenceNL(static_cast<int32_t>(value)));
}

HX_Conference* HX_ConfStorage::getWaitingConferenceByCallIdNL(const std::string& callId,
                                                              conference::Ownership ownership,
                                                              ConfSearchType type) {
  for (const auto& [id, c] : m_table) {
    if (!c->isVerified() && c->getCallId() == callId && isSuitable(type, c->getType()) &&
        c->isOwner(ownership)) {
      return c.get();
    }
  }
  return nullptr;
}

bool HX_ConfStorage::getWaitingConferenceByCallIdLock(ConferenceLock& lock,
                                                      const std::string& callId,
                                                      conference::Ownership ownership,
                                                      ConfSearchType type) {
  lock.Lock(m_wlock);
  return Hold(lock, getWaitingConferenceByCallIdNL(callId, ownership, type));
}

bool HX_ConfStorage::isConferencesOnServer(const std::string& serverId) {
  HXAutoLock guard(m_wlock);
  for (const auto& [id, c] : m_table) {
    const conference::State s = c->getState();
    // Only requested or joined conferences count; new or deleted ones on that server do not.
    if ((s == conference::kStateRequested || s == conference::kStateJoined) &&
        c->getServerId() == serverId)
      return true;
  }
  return false;
}

std::string HX_ConfStorage::lastConferenceSID() {
  HXAutoLock guard(m_wlock);
  // Set by foreign creation and by a successful commit.
  return m_lastSid;
}

conference::DefaultParams HX_ConfStorage::getConferenceDefaults() {
  HXAutoLock guard(m_wlock);
  return m_defaults;
}

void HX_ConfStorage::setConferenceDefaults(const conference::DefaultParams& defaults) {
  HXAutoLock guard(m_wlock);
  // Only the common part and the FECC own state are taken over; the other members of m_defaults
  // keep their values.
  m_defaults.common = defaults.common;
  m_defaults.fecc.setMyState(defaults.fecc.getMyState());
}

// ---- creation

int32_t HX_ConfStorage::nextConferenceId() {
  // fetch_add returns the previous value. Once the counter has wrapped below 1, the call stores 2
  // and hands out 1. An id that is still in the table then makes creation fail at emplace instead
  // of replacing the entry.
  int32_t id = m_nextConfId.fetch_add(1);
  if (id < 1) {
    // The counter wrapped past the largest id: start again at 1.
    m_nextConfId.store(2);
    id = 1;
  }
  return id;
}

std::shared_ptr<HX_Conference> HX_ConfStorage::makeConference(int32_t id) {
  // Each conference gets the store as back-pointer and the defaults as they are at this moment.
  return std::make_shared<HX_Conference>(this, id, m_defaults);
}

bool HX_ConfStorage::storageRequestCreateConferenceLock(
    ConferenceLock& lock, const char* name, const char* password, const char* owner,
    unsigned long maxParticipants, uint64_t duration, HX_Conference_Type type,
    HX_GroupConf_SubType subType, HX_Conference_Scope scope, const char* topic, bool audioOnly) {
  // The new conference is unverified and has no SID until storageCreateConferenceCommit gives it
  // one. The lock is pointed at it before setState, which receives the lock, and stays held on
  // success.
  lock.Lock(m_wlock);
  const int32_t id = nextConferenceId();
  auto conference = makeConference(id);
  // Fails only when the id is still in use after a wrap, releasing the lock.
  if (!m_table.emplace(id, conference).second) {
    lock.Unlock();
    return false;
  }
  const std::string ownerId = owner != nullptr ? owner : "";
  conference->setOwner(ownerId, m_fsm != nullptr && m_fsm->IsMyId(ownerId.c_str()));
  conference->setParam(name, password, maxParticipants, duration, topic);
  conference->setConferenceType(type, subType, scope, audioOnly);
  lock.set(conference);
  conference->setState(lock, conference::kStateRequested);
  return true;
}

bool HX_ConfStorage::storageCreateForeignConferenceLock(
    ConferenceLock& lock, const char* SID, const char* name, const char* password,
    const char* owner, unsigned long maxParticipants, uint64_t duration, HX_Conference_Type type,
    HX_GroupConf_SubType subType, HX_Conference_Scope scope, const char* topic, bool audioOnly) {
  // An invitation without a SID names no conference that later messages could address.
  if (SID == nullptr || *SID == '\0') return false;
  lock.Lock(m_wlock);
  const std::string sid = SID;
  // An earlier index entry for this SID is dropped so that it maps to the new conference; the old
  // conference stays in the table, reachable by id only.
  m_sidIndex.erase(sid);
  const int32_t id = nextConferenceId();
  auto conference = makeConference(id);
  if (!m_table.emplace(id, conference).second) {
    lock.Unlock();
    return false;
  }
  if (!m_sidIndex.emplace(sid, id).second) {
    m_table.erase(id);
    lock.Unlock();
    return false;
  }
  m_lastSid = sid;
  conference->setSID(sid, "");
  conference->setConferenceType(type, subType, scope, audioOnly);
  conference->setParam(name, password, maxParticipants, duration, topic);
  // Verified at once because the SID came with the invitation; a later commit on this conference
  // therefore returns false.
  conference->flagOr(HX_Conference::kFlagVerified | HX_Conference::kFlagInvited |
                     HX_Conference::kFlagUnanswered);
  const std::string ownerId = owner != nullptr ? owner : "";
  conference->setOwner(ownerId, m_fsm != nullptr && m_fsm->IsMyId(ownerId.c_str()));
  lock.set(conference);
  conference->setState(lock, conference::kStateRequested);
  return true;
}

bool HX_ConfStorage::storageCreateConferenceCommit(ConferenceLock& lock, const char* SID,
                                                   HX_ConferenceCreated_Result result) {
  // Expects the lock left held by storageRequestCreateConferenceLock. True is returned only for a
  // successful creation, with the lock still held; every other outcome after this check releases
  // it.
  if (!lock.isLocked() || lock.conference() == nullptr) return false;
  HX_Conference* conference = lock.conference();
  if (conference->isVerified()) {
    lock.Unlock();
    return false;
  }
  const int32_t id = conference->getId();
  // A "created" answer without a SID confirms nothing that later messages could address: it
  // counts as a failed creation, so the empty SID is never indexed.
  if (result == 1 && SID != nullptr && *SID != '\0') {
    const std::string sid = SID;
    // A SID already indexed is taken over from whatever it pointed at; otherwise any earlier SID
    // of this conference is unindexed before the new mapping is written.
    const auto found = m_sidIndex.find(sid);
    if (found != m_sidIndex.end()) {
      m_sidIndex.erase(found);
    } else if (!conference->getSID().empty()) {
      m_sidIndex.erase(conference->getSID());
    }
    m_sidIndex[sid] = id;
    conference->setSID(sid, "");
    conference->flagOr(HX_Conference::kFlagVerified);
    m_lastSid = sid;
    return true;
  }

  // Refused: counted out of its state, out of the table, destroyed by a 0 ms job.
  const uint32_t sequence = updateConfCount(conference->getState(), -1);
  // The strong reference keeps the conference alive after the table lets go, until m_destroyList
  // takes it for the destroy job.
  std::shared_ptr<HX_Conference> strong = lock.shConference();
  const auto indexed = m_sidIndex.find(conference->getSID());
  // Only an index entry still pointing at this id is removed, so a SID taken over by another
  // conference keeps its mapping.
  if (indexed != m_sidIndex.end() && indexed->second == id) m_sidIndex.erase(indexed);
  m_table.erase(id);
  // The removal must not leave the active pointer to a conference the destroy job frees: clear
  // it and elect another, as a deletion does.
  if (m_active == conference) electActiveNL();
  if (strong) m_destroyList.push_back(strong);
  scheduleDestroy(id, 0);
  lock.Unlock();
  // Sent after the lock is released, for the same reason as in onConferenceStateChanged.
  notifyConfCountChanged(sequence);
  return false;
}

void HX_ConfStorage::setConferenceSidNL(HX_Conference* conference, const std::string& SID,
                                        const std::string& domain) {
  // Unindexes the conference's old SID and any holder of the new one, then indexes the new SID
  // unless it is empty. A SID thus maps to at most one id, and an empty SID never enters the
  // index. Renaming A to B: A's entry goes, a conference listed under B loses its entry, and B
  // maps to this id.
  if (conference == nullptr) return;
  if (!conference->getSID().empty()) m_sidIndex.erase(conference->getSID());
  m_sidIndex.erase(SID);
  if (!SID.empty()) m_sidIndex[SID] = conference->getId();
  conference->setSID(SID, domain);
}

// ---- waiting parameters

void HX_ConfStorage::addWaitConfParam(const std::string& SID,
                                      std::shared_ptr<WaitConferenceParamBase> parameter) {
  // Parameters for one SID form a singly linked list through next. The first one added stays at
  // the head and each later one is inserted second, so adding P1, P2, P3 gives P1, P3, P2.
  if (!parameter) return;
  HXAutoLock guard(m_wlock);
  auto& head = m_waitParams[SID];
  if (!head) {
    head = std::move(parameter);
    return;
  }
  // Linked in directly behind the first; the earlier followers move behind the new one.
  parameter->next = std::move(head->next);
  head->next = std::move(parameter);
}

std::shared_ptr<WaitConferenceParamBase> HX_ConfStorage::getWaitConfParam(const std::string& SID,
                                                                          int32_t kind) {
  HXAutoLock guard(m_wlock);
  // find, unlike operator[] in addWaitConfParam, creates no empty entry for an unknown SID, which
  // simply yields null.
  const auto found = m_waitParams.find(SID);
  for (auto p = found != m_waitParams.end() ? found->second : nullptr; p; p = p->next) {
    if (p->kind == kind) return p;
  }
  return nullptr;
}

void HX_ConfStorage::clearWaitConfParam(const std::string& SID) {
  HXAutoLock guard(m_wlock);
  // Drops the whole list for the SID; entries still shared elsewhere stay alive through their
  // shared_ptr.
  m_waitParams.erase(SID);
}

// ---- CPU load

void HX_ConfStorage::setCpuLoadMeasurer(std::shared_ptr<HXCpuLoad> measurer) {
  // Setting a measurer while no run is pending starts the cycle with a 0 ms job; clearing it
  // cancels the pending run. Replacing one measurer with another keeps the pending run.
  HXAutoLock guard(m_wlock);
  if (measurer && m_cpuJobId == 0) {
    m_cpuJobId =
        scheduleJob(HXCallback::Save(this, &HX_ConfStorage::onCpuLoadCheckTimer), 0, "ConfCpuLoad");
  } else if (!measurer && m_cpuJobId != 0) {
    HXZServer::UnScheduleJob(m_cpuJobId, false, true);
    m_cpuJobId = 0;
  }
  m_cpuMeter = std::move(measurer);
}

std::shared_ptr<HXCpuLoad> HX_ConfStorage::cpuLoadMeasurer() {
  HXAutoLock guard(m_wlock);
  return m_cpuMeter;
}

// Keeps a single pending run in m_cpuJobId, replacing it each time, so the extra run started by
// setActiveNL does not double the cycle. Without a measurer nothing happens.
void HX_ConfStorage::onCpuLoadCheckTimer() {
  HXAutoLock guard(m_wlock);
  if (!m_cpuMeter) return;
  // A run already pending is replaced by the next one scheduled below (or by none).
  if (m_cpuJobId != 0) HXZServer::UnScheduleJob(m_cpuJobId, false, true);
  m_cpuJobId = 0;
  if (m_active == nullptr) {
    // The cycle starts again when a conference becomes active.
    m_cpuMeter->Reset();
    return;
  }
  m_cpuMeter->Calc();
  const int load = m_cpuMeter->GetCpuLoad();
  m_cpuLoad = load;
  // The same load goes to every conference in the table, not only the active one.
  for (const auto& [id, c] : m_table) c->updateCpuLoad(static_cast<uint32_t>(load));
  m_cpuJobId = scheduleJob(HXCallback::Save(this, &HX_ConfStorage::onCpuLoadCheckTimer),
                           kCpuLoadPeriodMs, "ConfCpuLoad");
}

// ---- siblings

HX_ConfManager* HX_ConfStorage::getConfManager() { return static_cast<HX_ConfManager*>(this); }
ManagerHolderBase* HX_ConfStorage::getManagerHolder() const { return m_fsm; }
// These accessors tolerate a null m_fsm and return null, 0 or false then.
HXConsoleClient* HX_ConfStorage::getConsoleClient() const {
  return m_fsm != nullptr ? m_fsm->consoleClient() : nullptr;
}
HX_ClientManager* HX_ConfStorage::getClientManager() const {
  return m_fsm != nullptr ? m_fsm->clientManager() : nullptr;
}

std::string HX_ConfStorage::getMyLogin() const {
  // An empty login when there is no transport session; otherwise it is read through the session's
  // HX_TransportSessionData view.
  if (!m_transport) return std::string();
  const HX_TransportSessionData& data = *m_transport;
  return data.getLogin();
}

uint32_t HX_ConfStorage::getNetworkType() const {
  return m_fsm != nullptr ? m_fsm->GetNetworkType() : 0;
}

bool HX_ConfStorage::GetForceDisableDirectConnection() const {
  return m_fsm != nullptr && m_fsm->GetForceDisableDirectConnection();
}

HXIfIpAddrContainer HX_ConfStorage::getIfAddrList() {
  // Returned by value under m_wlock, so the caller gets a copy taken while the lock was held.
  HXAutoLock guard(m_wlock);
  return m_ifAddrs;
}

std::shared_ptr<HX_UdpStreamsSupervisor> HX_ConfStorage::getUdpStreams() {
  HXAutoLock guard(m_wlock);
  return m_udpStreams;
}
