// HX_ConfManager: construction, signals, the invitation-request map, and the
// call-control requests (create, join, invite, request an invitation, accept,
// reject, hang up, kick, ping) with the create timer. Incoming messages are in
// service/conf_incoming.cpp, the media, status and statistics messages in
// service/conf_media_messages.cpp.
#include "core/conference/conf_manager.h"

#include <strings.h>

#include <cstdlib>

#include "core/base/ios_log.h"
#include "core/base/stored_task.h"
#include "core/client/fsm_shared.h"
#include "core/conference/service/conf_key.h"
#include "core/conference/service/conf_protocol.h"
#include "core/transport/session.h"

namespace {

// Gives nullptr for an empty string so send picks the default route; otherwise the pointer is only
// valid while the string lives and is unchanged.
const char* NullIfEmpty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

HX_ConfManager::HX_ConfManager(const char* serviceName,
                               std::shared_ptr<HX_TransportSession> transport, HXFSMShared* fsm)
    : HX_AbstractManager(serviceName, transport, fsm), HX_ConfStorage(fsm, transport) {}

// Teardown order: the service handler goes first so no new messages arrive, then the stored jobs
// stop, and only then are the signal slots dropped.
HX_ConfManager::~HX_ConfManager() {
  UnregisterServiceHandler();
  // The store's jobs call this object's hooks and requests: none may run once
  // its part is gone.
  stopJobs();
  ResetSignals();
}

// ---- helpers

bool HX_ConfManager::send(const HX_Container& body, const char* server, const char* user,
                          const char* service) {
  // An empty server name is treated like a missing one, so both reach ComposeSend as nullptr.
  if (server != nullptr && server[0] == '\0') server = nullptr;
  // Falls back to CONFERENCE_SRV when no service is given; every request shares the same
  // kRequestTimeLimitMs limit.
  return ComposeSend(body, service != nullptr ? service : CONFERENCE_SRV, user, server,
                     kRequestTimeLimitMs);
}

// Lets the PrepareCapsSignal handlers fill the caps, then attaches them as one binary value;
// nothing is added when they produce no bytes.
void HX_ConfManager::addClientCaps(HX_Container& body, HX_Conference* conference, bool group) {
  HX_ClientCaps caps;
  PrepareCapsSignal.Emit(conference, group, caps);
  uint8_t* buffer = nullptr;
  size_t length = 0;
  if (caps.Get(buffer, length) && buffer != nullptr && length > 0) {
    body.AddValue(CLIENTCAPS_PARAM, HX_CNT_BINARY_VT, buffer, length);
  }
  // Called on every path, because caps.Get may hand over a malloc'd buffer even when it reports
  // failure or zero length; free on nullptr does nothing.
  std::free(buffer);
}

// Must be called with StorageLock held. Counts records of any type: with m_maxConfCount 1 and one
// record stored, the count 1 >= 1 gives true, and creation is refused.
bool HX_ConfManager::conferenceExistsNL() {
  HX_Conference* first = nullptr;
  return getConferenceByTypeCountNL(first, kAnyConference, 0) >=
         static_cast<size_t>(m_maxConfCount);
}

std::string HX_ConfManager::myLogin() const { return getMyLogin(); }

// Gives an empty string when there is no transport session; Join and RequestInviteToMulti then use
// it as an empty server id.
std::string HX_ConfManager::sessionSid() const {
  const auto& session = transportSession();
  if (!session) return std::string();
  const HX_TransportSessionData& data = *session;
  return data.getSid();
}

// A null id or a missing session answers false rather than asking the session.
bool HX_ConfManager::isMyId(const char* id) const {
  const auto& session = transportSession();
  if (!session || id == nullptr) return false;
  const HX_TransportSessionData& data = *session;
  return data.isMyId(id);
}

void HX_ConfManager::emitPeerName(const char* id, const char* name) {
  if (HXFSMShared* fsm = getFSM()) fsm->peerNameUpdated.Emit(id, name, false);
}

// Reads the hook under m_hookMutex so it cannot race setBanCheck; false when no check is installed
// or peer is null.
bool HX_ConfManager::IsBanned(const char* peer) const {
  std::lock_guard<std::mutex> lock(m_hookMutex);
  return m_banCheck && peer != nullptr && m_banCheck(peer);
}

void HX_ConfManager::setBanCheck(std::function<bool(const char*)> check) {
  std::lock_guard<std::mutex> lock(m_hookMutex);
  m_banCheck = std::move(check);
}

// Maps result codes to the codes used here: 0 and 3 pass through, 2 and 405 both give 4227, 412
// gives 4239, and any other value, negative ones included, gives 4225.
int HX_ConfManager::AdaptConferenceError(int result) {
  switch (result) {
    case 0:
      return 0;
    case 2:
    case 405:
      return 4227;
    case 3:
      return 3;
    case 412:
      return 4239;
    default:
      return 4225;
  }
}

void HX_ConfManager::AddInviteRequest(const std::string& callId, const std::string& id) {
  std::lock_guard<std::mutex> lock(m_inviteRequestsMutex);
  m_inviteRequests.emplace(callId, id);
}

// Consumes the entry: a second call with the same callId gets an empty string, and so does a
// callId that was never added.
std::string HX_ConfManager::GetAndRemoveInviteRequest(const std::string& callId) {
  std::lock_guard<std::mutex> lock(m_inviteRequestsMutex);
  const auto found = m_inviteRequests.find(callId);
  if (found == m_inviteRequests.end()) return std::string();
  std::string id = std::move(found->second);
  m_inviteRequests.erase(found);
  return id;
}

// Returns false when the lock holds no conference, so the caller can tell that nothing was stored.
bool HX_ConfManager::setJoinUrl(ConferenceLock& lock, const std::string& url) {
  if (lock.conference() == nullptr) return false;
  lock->setJoinUrl(url);
  return true;
}

// An unknown SID gives an empty URL, the same result as a conference whose URL was never set.
std::string HX_ConfManager::getJoinUrl(const std::string& SID) {
  ConferenceLock lock;
  if (!getConferenceLock(lock, SID)) return std::string();
  return lock->getJoinUrl();
}

// Disconnects every outgoing signal so no handler is called through this object once it is being
// destroyed.
void HX_ConfManager::ResetSignals() {
  conferenceCreated.DisconnectAll();
  conferenceDeleted.DisconnectAll();
  conferenceJoinResult.DisconnectAll();
  AcceptReceivedSignal.DisconnectAll();
  AcceptSentSignal.DisconnectAll();
  ClientCapsReceivedSignal.DisconnectAll();
  RoleEventSignal.DisconnectAll();
  DeviceStatusSignal.DisconnectAll();
  InviteReceivedSignal.DisconnectAll();
  InviteToMultiNoticeSignal.DisconnectAll();
  InviteToMultiReceivedSignal.DisconnectAll();
  JoinReceivedSignal.DisconnectAll();
  InviteNoticeSignal.DisconnectAll();
  InviteReplySignal.DisconnectAll();
  ReqInviteSentSignal.DisconnectAll();
  InviteSentSignal.DisconnectAll();
  InviteToMultiSentSignal.DisconnectAll();
  JoinSentSignal.DisconnectAll();
  ListenersFltrSignal.DisconnectAll();
  ManageLayoutSignal.DisconnectAll();
  PrepareCapsSignal.DisconnectAll();
  ReceiverChangedSignal.DisconnectAll();
  ReceiverConnectedSignal.DisconnectAll();
  ReceiverDisconnectedSignal.DisconnectAll();
  RegistrationInfoSignal.DisconnectAll();
  RejectReceivedSignal.DisconnectAll();
  RejectSentSignal.DisconnectAll();
  ReqInviteReceivedSignal.DisconnectAll();
  RestrictBitrateSignal.DisconnectAll();
  RoleEventOccuredSignal.DisconnectAll();
  UpdateConnectionInfoSignal.DisconnectAll();
  FeccRequestSignal.DisconnectAll();
}

// ---- the store's hooks

bool HX_ConfManager::deleteConferenceAux(const char* SID) {
  // The SID goes into NAME_PARAM only when given; the request is still sent without it.
  HX_Container body;
  body.AddValue(METHOD_PARAM, DELETECONFERENCE_METHOD);
  if (SID != nullptr) body.AddValue(NAME_PARAM, SID);
  // Routed through ReturnBroker(SID), so the delete reaches the broker that holds this conference.
  const bool queued = send(body, ReturnBroker(SID));
  std::lock_guard<std::mutex> lock(m_hookMutex);
  // Records every delete request, a null SID as an empty string, in arrival order for
  // deleteRequests to read back.
  m_deleteRequests.emplace_back(SID != nullptr ? SID : "");
  // An answer set through setDeleteAnswer replaces the real send result; std::nullopt restores it.
  return m_deleteAnswer.has_value() ? *m_deleteAnswer : queued;
}

void HX_ConfManager::setDeleteAnswer(std::optional<bool> queued) {
  std::lock_guard<std::mutex> lock(m_hookMutex);
  m_deleteAnswer = queued;
}

// Returns a copy taken under the hook mutex, so the caller can read it while new requests keep
// arriving.
std::vector<std::string> HX_ConfManager::deleteRequests() const {
  std::lock_guard<std::mutex> lock(m_hookMutex);
  return m_deleteRequests;
}

std::vector<conference::Statistics> HX_ConfManager::sentStatistics() const {
  std::lock_guard<std::mutex> lock(m_hookMutex);
  return m_sentStatistics;
}

// ---- creation and its timer

bool HX_ConfManager::CreateConference(const char* name, const char* password, int maxParticipants,
                                      int duration, HX_Conference_Type type,
                                      HX_GroupConf_SubType subType, HX_Conference_Scope scope,
                                      bool audioOnly) {
  // Only types 0 and 5 can be created here; any other type is refused before the store is touched.
  if (type != 0 && type != 5) return false;
  ConferenceLock lock;
  {
    // The limit check and the record creation happen under one store lock, so two callers cannot
    // both pass the check and exceed m_maxConfCount.
    HXAutoLock guard(StorageLock());
    if (conferenceExistsNL()) return false;
    if (!storageRequestCreateConferenceLock(
            lock, name, password, myLogin().c_str(), static_cast<unsigned long>(maxParticipants),
            static_cast<uint64_t>(duration), type, subType, scope, nullptr, audioOnly)) {
      return false;
    }
  }
  // Marks the record as created by a local request before anything is sent.
  lock->flagOr(HX_Conference::kFlagCreateRequested);
  // The shared pointer keeps the conference alive after the lock is released below.
  const std::shared_ptr<HX_Conference> conference = lock.shConference();

  HX_Container body;
  body.AddValue(METHOD_PARAM, CREATECONFERENCE_METHOD);
  body.AddValue(MAXPARTISIPANTS_PARAM, static_cast<int32_t>(maxParticipants));
  body.AddValue(DURATION_PARAM, static_cast<int32_t>(duration));
  body.AddValue(TYPE_PARAM, static_cast<int32_t>(type));
  body.AddValue(SUBTYPE_PARAM, static_cast<int32_t>(subType));
  body.AddValue(SCOPE_PARAM, static_cast<int32_t>(scope));
  if (name != nullptr) body.AddValue(NAME_PARAM, name);
  if (password != nullptr) body.AddValue(PASSWORD_PARAM, password);
  // The caps handler may wait for threads that take the store lock: it runs
  // without it.
  lock.Unlock();
  // Only non-zero types (here type 5) carry client caps, and they are built as group caps.
  if (type != 0) addClientCaps(body, conference.get(), true);
  const bool queued = send(body, nullptr);
  // If the request was not queued, a delay of 0 runs the timeout check at once, so the unverified
  // record is removed right away rather than after m_createCheckMs.
  scheduleConferenceCreateCheck(conference.get(), queued ? m_createCheckMs.load() : 0);
  return queued;
}

// Passes the conference id, not the pointer, so the check looks the record up again and does
// nothing if it was deleted meanwhile.
void HX_ConfManager::scheduleConferenceCreateCheck(HX_Conference* conference, unsigned ms) {
  if (conference == nullptr) return;
  const int32_t id = conference->getId();
  if (ms > 0) {
    scheduleJob(HXCallback::Save(this, &HX_ConfManager::OnConferenceCreateTimeout, id), ms,
                "Conf.create timer");
    return;
  }
  OnConferenceCreateTimeout(id);
}

// Runs either from the timer or directly after a failed send; a record the server has already
// verified is left alone.
void HX_ConfManager::OnConferenceCreateTimeout(int id) {
  ConferenceLock lock;
  if (!getConferenceLock(lock, id)) return;
  if (lock->isVerified()) return;
  // The SID is copied before unlocking because the signal below uses it after the record may be
  // gone.
  const std::string sid = lock->getSID();
  lock.Unlock();
  // The rejection with cause 10 is emitted only when the store reports that it deleted the record,
  // so a record removed by another path is not reported twice.
  if (storageConferenceDelete(id, 0)) RejectReceivedSignal.Emit("", "", sid.c_str(), 10);
}

void HX_ConfManager::OnConferenceCreated(const char* SID, HX_ConferenceCreated_Result result) {
  conferenceCreated.Emit(SID, result);
}

// ---- join

bool HX_ConfManager::Join(const char* callId, const char* password, HX_Conference_Type type,
                          const char* SID) {
  {
    ConferenceLock active;
    // A conference that is already joined blocks any new join; the read lock is released when this
    // block ends.
    if (activeConferenceRLock(active) && active->getState() == conference::kStateJoined) {
      return false;
    }
  }
  // The session's own sid serves as the server id for the join request.
  const std::string server = sessionSid();
  const std::string sid = SID != nullptr ? SID : "";
  ConferenceLock lock;
  // Lookup order: by SID first, then a waiting conference found through callId, and only when no
  // callId is given is a new record created from the SID.
  if (!getConferenceLock(lock, sid)) {
    if (callId != nullptr && callId[0] != '\0') {
      // A waiting conference found by callId gets its delete timer armed; when none is found the
      // lock stays empty and Join fails below.
      if (getWaitingConferenceByCallIdLock(lock, callId, 0, kAnyGroupConference)) {
        setOnConferenceDeleteTimer(lock, true);
      }
    } else {
      if (sid.empty()) return false;
      HXAutoLock guard(StorageLock());
      if (conferenceExistsNL()) return false;
      {
        ConferenceLock probe;
        // An unverified ownerless record created by an earlier join is still pending, so this join
        // is refused instead of adding a second record.
        if (getUnverifiedConfNoOwnerLock(probe, kFlagJoinOwnRecord)) return false;
      }
      // Creates the local record with fixed arguments and no owner login; kFlagJoinOwnRecord marks
      // it so later joins can detect it above.
      if (storageRequestCreateConferenceLock(lock, sid.c_str(), "", "", 16, 1800, 5, 0, 1, nullptr,
                                             false)) {
        lock->flagOr(kFlagJoinOwnRecord);
        setConferenceSidNL(lock.conference(), sid, server);
        lock->setCallId(sid);
        // Without a server answer the timer removes this unverified record after
        // kJoinCreateCheckMs.
        scheduleJob(
            HXCallback::Save(this, &HX_ConfManager::OnConferenceCreateTimeout, lock->getId()),
            kJoinCreateCheckMs, "Conf.create timer");
      }
    }
  }
  // Reached with an empty lock when the callId lookup failed or the record could not be created.
  if (lock.conference() == nullptr) return false;

  HX_Container body;
  body.AddValue(METHOD_PARAM, JOIN_METHOD);
  body.AddValue(TYPE_PARAM, static_cast<int32_t>(type));
  body.AddValue(PASSWORD_PARAM, password != nullptr ? password : "");
  body.AddValue(NAME_PARAM, sid.c_str());
  HXFSMShared* fsm = getFSM();
  const std::string appId = fsm != nullptr ? fsm->GetAppId() : std::string();
  const std::string display = fsm != nullptr ? fsm->GetDisplayName() : std::string();
  body.AddValue(APPID_PARAM, appId.c_str());
  body.AddValue(USERNAME_PARAM, myLogin().c_str());
  body.AddValue(DISPLAYNAME_PARAM, display.c_str());
  // Joining clears the invited flag before the request goes out.
  lock->flagAnd(~HX_Conference::kFlagInvited);
  const std::shared_ptr<HX_Conference> conference = lock.shConference();
  lock.Unlock();
  addClientCaps(body, conference.get(), true);
  JoinSentSignal.Emit(sid);
  // An empty session sid becomes nullptr, so send uses its default route.
  return send(body, NullIfEmpty(server));
}

// ---- invitations

bool HX_ConfManager::InvitePeer2Call(HX_Conference* conference, const char* peer) {
  if (conference == nullptr) return false;
  ConferenceLock lock;
  // Takes the store lock and binds the raw pointer, so the lock-based overload below does the
  // work.
  lock.Lock(StorageLock());
  lock.set(conference);
  return InvitePeer2Call(lock, peer);
}

bool HX_ConfManager::InvitePeer2Call(ConferenceLock& lock, const char* peer) {
  HX_Conference* conference = lock.conference();
  // Only a conference in the requested state can start a call invitation.
  if (conference == nullptr || peer == nullptr ||
      conference->getState() != conference::kStateRequested) {
    return false;
  }
  const std::string sid = conference->getSID();
  const bool owner = conference->isOwner(1);
  // The signals go out with the lock released; the guard keeps the conference for the deletion.
  auto refuse = [&](const std::string& id, int cause, bool told) {
    lock.TempUnlock();
    RejectReceivedSignal.Emit(id.c_str(), id.c_str(), sid.c_str(), cause);
    if (!lock.ReLock()) return false;
    return DeleteConference(lock, told, false);
  };
  // A group conference or one not owned here is refused with cause 0; owner decides what
  // DeleteConference is told.
  if (conference->getType() != 0 || !owner) {
    refuse(peer, 0, owner);
    return false;
  }
  HXFSMShared* fsm = getFSM();
  // The peer name is turned into a peer id through the FSM when there is one; otherwise the raw
  // name is used.
  const std::string id = fsm != nullptr ? fsm->GetPeerId(peer, true) : std::string(peer);
  conference::Peer* p = conference->getPeer(id);
  if (p == nullptr) {
    // A new peer also becomes the conference's call id; a failed addPeer refuses and deletes the
    // conference.
    p = conference->addPeer(id, 0);
    conference->setCallId(id);
    if (p == nullptr) return refuse(id, 0, true);
  } else if (p->getPeerState() != 0) {
    // A peer already known in any state other than 0 is refused with cause 2.
    refuse(id, 2, owner);
    return false;
  }
  // The forced setting overrides the peer's direct-connection type before it is sent in
  // DIRECTCONNECT_PARAM.
  if (fsm != nullptr && fsm->GetForceDisableDirectConnection()) p->setDCType(0);

  HX_Container body;
  body.AddValue(METHOD_PARAM, INVITE_METHOD);
  body.AddValue(CONFERENCE_PARAM, sid.c_str());
  body.AddValue(NAME_PARAM, myLogin().c_str());
  body.AddValue(CALLID_PARAM, id.c_str());
  body.AddValue(DIRECTCONNECT_PARAM, static_cast<int32_t>(p->getDCType()));
  // Caps are built with the lock released, as in CreateConference; the shared pointer keeps the
  // conference alive meanwhile.
  const std::shared_ptr<HX_Conference> strong = lock.shConference();
  lock.TempUnlock();
  addClientCaps(body, strong.get(), false);
  const bool queued = send(body, ReturnBroker(sid.c_str()));
  if (queued) {
    // The peer state is set to 4 only after the invitation is queued; a failed send leaves the
    // peer as it was.
    if (lock.ReLock()) {
      lock->setPeerState(id, 4);
      lock.TempUnlock();
    }
    InviteSentSignal.Emit(id.c_str(), sid.c_str());
  }
  // The caller's lock is re-taken before returning, so the caller gets it back held when ReLock
  // succeeds.
  lock.ReLock();
  return queued;
}

bool HX_ConfManager::InvitePeer2Group(HX_Conference* conference, const char* user) {
  if (conference == nullptr) return false;
  ConferenceLock lock;
  lock.Lock(StorageLock());
  lock.set(conference);
  return InvitePeer2Group(lock, user);
}

bool HX_ConfManager::InvitePeer2Group(ConferenceLock& lock, const char* user) {
  HX_Conference* conference = lock.conference();
  if (conference == nullptr || user == nullptr) return false;
  const std::string sid = conference->getSID();
  // Inviting one's own id is rejected with cause 0 and the conference deleted, with owner passed
  // to DeleteConference.
  if (isMyId(user)) {
    const bool owner = conference->isOwner(1);
    lock.TempUnlock();
    RejectReceivedSignal.Emit(user, user, sid.c_str(), 0);
    if (lock.ReLock()) DeleteConference(lock, owner, false);
    return false;
  }
  HXFSMShared* fsm = getFSM();
  const std::string id = fsm != nullptr ? fsm->GetPeerId(user, true) : std::string(user);
  conference::Peer* p = conference->getPeer(id);
  if (p != nullptr) {
    // An existing peer may be invited again only from state 2 or 4; any other state is rejected
    // with cause 2 and the conference is kept.
    if (p->getPeerState() != 2 && p->getPeerState() != 4) {
      lock.TempUnlock();
      RejectReceivedSignal.Emit(id.c_str(), id.c_str(), sid.c_str(), 2);
      lock.ReLock();
      return false;
    }
  } else {
    conference->addPeer(id, 0);
  }
  // The stored request id is looked up under the normalized id first, then under the raw user
  // name, because it may have been added under either key; both lookups consume the entry.
  std::string requestId = GetAndRemoveInviteRequest(id);
  if (requestId.empty() && id != user) requestId = GetAndRemoveInviteRequest(user);

  HX_Container body;
  body.AddValue(METHOD_PARAM, INVITE_METHOD);
  if (!requestId.empty()) body.AddValue(ID_PARAM, requestId.c_str());
  body.AddValue(CONFERENCE_PARAM, sid.c_str());
  body.AddValue(TYPE_PARAM, static_cast<int32_t>(conference->getType()));
  body.AddValue(CALLID_PARAM, id.c_str());
  body.AddValue(NAME_PARAM, myLogin().c_str());
  body.AddValue(TOPIC_PARAM, conference->getTopic().c_str());
  body.AddValue(PASSWORD_PARAM, conference->getPassword().c_str());
  // The topic is copied while the lock is held because the sent signal uses it after the lock is
  // released.
  const std::string topic = conference->getTopic();
  const std::shared_ptr<HX_Conference> strong = lock.shConference();
  lock.TempUnlock();
  addClientCaps(body, strong.get(), true);
  const bool queued = send(body, ReturnBroker(sid.c_str()));
  if (queued) {
    if (lock.ReLock()) {
      lock->setPeerState(id, 4);
      lock.TempUnlock();
    }
    InviteToMultiSentSignal.Emit(id.c_str(), sid.c_str(), topic.c_str());
  }
  lock.ReLock();
  return queued;
}

bool HX_ConfManager::RequestInviteToMulti(const char* peer) {
  if (peer == nullptr || peer[0] == '\0') return false;
  {
    ConferenceLock active;
    if (activeConferenceRLock(active) && active->getState() == conference::kStateJoined) {
      return false;
    }
  }
  ConferenceLock lock;
  {
    HXAutoLock guard(StorageLock());
    // As in CreateConference, the limit check and the record creation are one step under the store
    // lock.
    if (conferenceExistsNL()) return false;
    // The peer is passed where CreateConference passes the own login.
    if (!storageRequestCreateConferenceLock(lock, "", "", peer, 16, 1800, 5, 0, 1, nullptr,
                                            false)) {
      return false;
    }
  }
  // Runs after the store guard has gone but while the record's lock is still held.
  setConferenceSidNL(lock.conference(), peer, sessionSid());
  lock->setCallId(peer);
  const int32_t id = lock->getId();

  HX_Container body;
  body.AddValue(METHOD_PARAM, REQINVITE_METHOD);
  body.AddValue(TYPE_PARAM, static_cast<int32_t>(5));
  body.AddValue(CALLID_PARAM, peer);
  // The local record id goes out as text, for example record 7 as "7".
  body.AddValue(ID_PARAM, std::to_string(id).c_str());
  lock.Unlock();
  addClientCaps(body, nullptr, true);
  const bool queued = send(body, nullptr);
  if (!queued) {
    // No answer will come for a request that was not sent, and nothing else removes this record:
    // left in place it would refuse every later conference.
    storageConferenceDelete(id, 1);
    return false;
  }
  // The record is looked up again by id because the lock was released for the send and the record
  // may have been deleted meanwhile.
  if (getConferenceLock(lock, id)) {
    lock->addPeer(peer, 4);
    lock->setPeerState(peer, 4);
    lock.Unlock();
  }
  ReqInviteSentSignal.Emit(peer);
  return true;
}

// ---- answers

bool HX_ConfManager::AcceptPeer(const char* SID, const char* peer) {
  if (SID == nullptr || peer == nullptr) return false;
  ConferenceLock lock;
  if (!getConferenceLock(lock, SID)) return false;
  conference::Peer* p = lock->getPeer(peer);
  if (p == nullptr) return false;
  int32_t direct = p->getDCType();
  if (direct == 6) {
    direct = 6;
  } else if (direct == 4) {
    // A type-4 peer still under direct-connection tests has them ended first; the call may drop
    // the lock, so it is re-taken when needed.
    lock->directConnectTestEnd(lock, 0);
    if (lock.conference() == nullptr && !lock.ReLock()) return false;
    // Ending the tests finishes a UDP trial that had already heard the peer both ways: that
    // connection is reached, not "none".
    p = lock->getPeer(peer);
    direct = p != nullptr && p->getDCType() == 6 ? 6 : 0;
  } else if (p->dcHasUdp()) {
    p->setDCType(6);
    direct = 6;
  }
  const std::shared_ptr<HX_Conference> conference = lock.shConference();
  const bool group = conference->getType() != 0;
  const bool encrypted = conference->getStreamEncrypt();
  HXFSMShared* fsm = getFSM();
  const std::string appId = fsm != nullptr ? fsm->GetAppId() : std::string();

  HX_Container body;
  body.AddValue(METHOD_PARAM, ACCEPT_METHOD);
  body.AddValue(CONFERENCE_PARAM, SID);
  body.AddValue(NAME_PARAM, peer);
  body.AddValue(USERNAME_PARAM, myLogin().c_str());
  body.AddValue(APPID_PARAM, appId.c_str());
  body.AddValue(DIRECTCONNECT_PARAM, direct);
  lock.TempUnlock();
  HX_ClientCaps caps;
  PrepareCapsSignal.Emit(conference.get(), group, caps);
  uint8_t* buffer = nullptr;
  size_t length = 0;
  if (caps.Get(buffer, length) && buffer != nullptr && length > 0) {
    body.AddValue(CLIENTCAPS_PARAM, HX_CNT_BINARY_VT, buffer, length);
  }
  std::free(buffer);
  // A symmetric key is added only when the conference encrypts streams and the prepared caps have
  // bit 0x2 of m_streamsDirCon set; a failed key generation sends the accept without one.
  if (encrypted && (caps.m_streamsDirCon & 0x2) != 0) {
    char key[33];
    if (HX_GenKeyByMD5(key, sizeof(key))) body.AddValue(SYMKEY_PARAM, key);
  }
  // Clearing the unanswered flag and setting peer state 4 happen before the send, so they stay
  // even if send fails.
  if (lock.ReLock()) {
    lock->flagAnd(~HX_Conference::kFlagUnanswered);
    lock->setPeerState(peer, 4);
    lock.Unlock();
  }
  // Listeners get the accept signal before the request is sent, so they are told even when the
  // send fails.
  AcceptSentSignal.Emit(peer, SID);
  return send(body, ReturnBroker(SID));
}

bool HX_ConfManager::RejectPeer(const char* SID, const char* peer, int cause) {
  // The signal fires before anything else, null arguments included.
  RejectSentSignal.Emit(peer, SID, cause);
  // Consumes the invite request stored under this peer, so its id is sent back in ID_PARAM.
  const std::string requestId = peer != nullptr ? GetAndRemoveInviteRequest(peer) : std::string();
  HX_Container body;
  if (!requestId.empty()) body.AddValue(ID_PARAM, requestId.c_str());
  body.AddValue(METHOD_PARAM, REJECT_METHOD);
  if (SID != nullptr) body.AddValue(CONFERENCE_PARAM, SID);
  if (peer != nullptr) body.AddValue(NAME_PARAM, peer);
  body.AddValue(CAUSE_PARAM, static_cast<int32_t>(cause));
  body.AddValue(USERNAME_PARAM, myLogin().c_str());
  return send(body, ReturnBroker(SID));
}

bool HX_ConfManager::Hangup(const char* SID, const char* peer, bool flag) {
  ConferenceLock lock;
  // Search order: the SID, then a conference holding the peer, then the active conference with a
  // write lock, then an unverified conference with an owner.
  bool found = SID != nullptr && SID[0] != '\0' && getConferenceLock(lock, SID);
  if (!found && peer != nullptr && peer[0] != '\0') {
    lock.Lock(StorageLock());
    HX_Conference* conference = getConferenceByPeerNL(peer, kAnyConference);
    if (conference != nullptr) {
      lock.set(conference);
      found = true;
    } else {
      lock.Unlock();
    }
  }
  // Reached with an unlocked lock when the peer search found nothing, since it was unlocked above.
  if (!found) found = activeConferenceWLock(lock);
  if (!found) found = getUnverifiedConfWithOwnerLock(lock);
  if (!found) return false;
  // Bit 2 is always set and bit 1 follows flag: flag true gives flags 3, false gives 2.
  return HangupWithFlags(lock, (flag ? 1u : 0u) | 2u);
}

bool HX_ConfManager::HangupWithFlags(ConferenceLock& lock, HangupFlags flags) {
  HX_Conference* conference = lock.conference();
  if (conference == nullptr) return false;
  HX_Container body;
  body.AddValue(METHOD_PARAM, HANGUP_METHOD);
  body.AddValue(CONFERENCE_PARAM, conference->getSID().c_str());
  body.AddValue(NAME_PARAM, myLogin().c_str());
  // Bit 1 also adds RESULT_PARAM 1 next to the raw flags.
  if ((flags & 1u) != 0) body.AddValue(RESULT_PARAM, static_cast<int32_t>(1));
  body.AddValue(HANGUP_FLAGS_PARAM, static_cast<int32_t>(flags));
  // Sent to the conference's server id; an empty one becomes nullptr.
  const bool queued = send(body, NullIfEmpty(conference->getServerId()));
  // close may release the lock or clear the conference, which is why the lock is checked again
  // below.
  conference->close(lock);
  // A verified conference is kept until its delete timer, armed with whether the hangup was
  // queued; an unverified one is deleted at once.
  if (lock.conference() != nullptr) {
    if (lock->isVerified()) {
      setOnConferenceDeleteTimer(lock, queued);
    } else {
      const int32_t id = lock->getId();
      lock.Unlock();
      storageConferenceDelete(id, 1);
    }
  }
  return queued;
}

// No local record is looked up or changed; a null SID or peer is simply left out of the request.
bool HX_ConfManager::KickPeer(const char* SID, const char* peer) {
  HX_Container body;
  body.AddValue(METHOD_PARAM, KICK_METHOD);
  if (SID != nullptr) body.AddValue(CONFERENCE_PARAM, SID);
  if (peer != nullptr) body.AddValue(NAME_PARAM, peer);
  return send(body, ReturnBroker(SID));
}

bool HX_ConfManager::PingConference(const char* SID, const char* user) {
  HX_Container body;
  body.AddValue(METHOD_PARAM, PING_METHOD);
  if (SID != nullptr) body.AddValue(CONFERENCE_PARAM, SID);
  if (user != nullptr) body.AddValue(USERNAME_PARAM, user);
  // The current CPU load goes with each ping, cast to int32_t.
  body.AddValue(SYSLOAD_PARAM, static_cast<int32_t>(getCpuLoad()));
  return send(body, ReturnBroker(SID));
}
