// The client application object at run time: start and stop, the coarse state's reactions to the
// transport session and the conference counts, the per-user databases, server-sent limits, calls
// and the network settings.
#include <cppdb/errors.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/base/ios_log.h"
#include "core/base/stored_task.h"
#include "core/chat/chat_managers.h"
#include "core/client/best_media_format.h"
#include "core/client/console_client.h"
#include "core/client/network_rate.h"
#include "core/client/server_limits.h"
#include "core/client/service_managers.h"
#include "core/conference/conf_manager.h"
#include "core/contacts/contact_managers.h"
#include "core/contacts/groups/groups_manager.h"
#include "core/contacts/history/last_calls.h"
#include "core/contacts/phones/phones_storage.h"
#include "core/media/format/media_format_adapter.h"
#include "core/media/format/sys_benchmark.h"
#include "core/net/loop/zserver.h"
#include "core/net/socket/common_socket.h"
#include "core/streams/sender_base.h"
#include "core/transport/servers_list.h"

namespace {

using State = HX_TransportSession::State;

// Turns a possibly null C string into a std::string, empty for null, so callers can pass network-
// or caller-supplied pointers on without checking each one.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// A per-user database whose file can be neither opened nor created anew (a missing or unwritable
// working folder) reports the database error of its recreate step. It stays closed; the user's
// session goes on without it rather than ending the loop thread.
// Answers the open's own answer, true for one that answers nothing.
template <typename Open>
bool OpenQuietly(const char* what, Open open) {
  try {
    if constexpr (std::is_void_v<decltype(open())>) {
      open();
      return true;
    } else {
      return open();
    }
  } catch (const cppdb::cppdb_error& error) {
    ios_log("HXConsoleClient: %s not opened: %s", what, error.what());
    return false;
  }
}

}  // namespace

// Answers null while there is no conference manager; every caller in this file checks for null
// before using the storage.
HX_ConfStorage* HXConsoleClient::confStore() const {
  return m_confManagerPtr != nullptr ? m_confManagerPtr->confStorage() : nullptr;
}

// Hands a task to the network loop's urgent queue. When the loop is absent or not running, the
// task is not queued: an auto-delete task is deleted here, and any other stays with the caller.
// The answer is whether ScheduleUrgentJob returned nonzero.
bool HXConsoleClient::scheduleUrgent(HXStoredTask* task, const char* name) {
  if (m_server == nullptr || !m_server->isRunning()) {
    ios_log("HXConsoleClient: %s not scheduled, the network loop does not run", name);
    if (task != nullptr && task->IsAutoDelete()) delete task;
    return false;
  }
  return HXZServer::ScheduleUrgentJob(task, 0, name) != 0;
}

// ---- start and stop

bool HXConsoleClient::Start(hx::network::type type, bool connect) {
  if (m_fsm == nullptr || m_server == nullptr) return false;
  // Starts the network loop only when it is not running yet; a negative answer from
  // startServerLoop aborts the start before anything else is touched.
  if (!m_server->isRunning() && m_server->startServerLoop() < 0) return false;
  // Cached peers are loaded only when the contact cache is open, either from an earlier open or
  // from openUserDb here. openUserDb answers false when auto-login is not possible, and the start
  // goes on without the cache.
  if (m_userDbOpen.load() || openUserDb()) m_contactsManager->UpdatePeersFromCache();
  m_fsm->startAvatarDownloader();
  // reset and the network type come before ConnectLast, and with connect set, ConnectLast's answer
  // becomes Start's answer.
  reset();
  SetNetworkType(static_cast<int32_t>(type), true);
  if (connect) return ConnectLast();
  return true;
}

bool HXConsoleClient::Shutdown(bool wait) {
  if (m_fsm == nullptr || m_server == nullptr) return false;
  // The network type goes to 0 first. Then the benchmark connection is cut and replaced by an
  // empty one, and the avatar downloader is stopped. Only after that are the client and the loop
  // shut down.
  SetNetworkType(0, false);
  m_benchmarkConnection.Disconnect();
  m_benchmarkConnection = {};
  m_fsm->stopAvatarDownloader(wait);
  shutdown();
  const bool stopped = m_server->Shutdown();
  // Without wait, the loop's shutdown answer is returned at once and waiting conferences are not
  // destroyed here.
  if (!wait) return stopped;
  const bool done = m_server->Wait4Done();
  // A conference deleted just now still waits for its streams, which the ended loop no longer
  // stops: its streams release their hardware now, to this object while it is whole.
  if (HX_ConfStorage* store = confStore(); done && store != nullptr) {
    store->destroyWaitingConferences();
  }
  return done;
}

// ---- state reactions

void HXConsoleClient::onTrSessionStateChanged(int32_t oldState, int32_t newState) {
  // The branches are tested in order and only the first match acts. Leaving eNoConnection always
  // lands in disconnected. Entering it closes the user databases and conferences and stops the
  // FSM, whatever the connected and logged-in flags say. Example: eNoConnection to eLoggedIn sets
  // disconnected and nothing more.
  if (m_fsm == nullptr) return;
  HX_ConfStorage* store = confStore();
  auto closeAll = [store] {
    if (store != nullptr) store->closeAllConferences();
  };
  // Computed once, before any branch closes conferences, so every branch sees the count as it was
  // when the change arrived.
  const bool noConference = !isConferencesExist(false);
  const bool oldConnected = isConnected(oldState);
  const bool newConnected = isConnected(newState);
  if (oldState == State::eNoConnection) {
    m_fsm->SetFSMState(hx::fsm::disconnected);
  } else if (newState == State::eNoConnection) {
    closeUserDb();
    closeAll();
    m_fsm->SetFSMState(hx::fsm::stopped);
  } else if (oldConnected && !newConnected) {
    if (noConference) {
      closeAll();
      m_fsm->SetFSMState(hx::fsm::disconnected);
    }
    if (isLoggedIn(newState)) m_contactsManager->DisablePeersFromCache();
  } else if (isLoggedIn(oldState) && !isLoggedIn(newState)) {
    closeAll();
    m_fsm->SetFSMState(newConnected ? hx::fsm::connected : hx::fsm::disconnected);
  } else if (newConnected && !oldConnected) {
    if (noConference) {
      // The state is set before the conferences are closed.
      m_fsm->SetFSMState(hx::fsm::connected);
      closeAll();
    }
  } else if (newState == State::eLoggedIn) {
    if (noConference) {
      m_fsm->SetFSMState(hx::fsm::logged_in);
    } else if (transportLocalBindResetTrigger()) {
      HXSockAddr address;
      if (store != nullptr && getLocalBind(address)) store->onTransportLocalBindUpdated(address);
    }
  }
}

// Ignored below logged_in. With any joined conference the target is in_conference. With none, the
// target follows the transport state, and pending (any requested or deleted count) decides whether
// conferences get closed. Example: joined 0, requested 1, eConnected gives target connected with
// cleanup.
void HXConsoleClient::onConfCountChange(uint32_t requested, uint32_t joined, uint32_t deleted) {
  if (m_fsm == nullptr) return;
  const hx::fsm current = m_fsm->GetFSMState();
  if (current < hx::fsm::logged_in) return;
  const bool pending = requested != 0 || deleted != 0;
  hx::fsm target = hx::fsm::in_conference;
  bool cleanup = false;
  if (joined == 0) {
    switch (getStateTrs()) {
      case State::eConnecting:
      case State::eConnectingAutoLogin:
        target = hx::fsm::disconnected;
        cleanup = pending;
        break;
      case State::eConnected:
      case State::eLoggingIn:
        target = hx::fsm::connected;
        cleanup = pending;
        break;
      case State::eLoggedIn:
        // eLoggedIn never cleans up: pending counts there only move the state to
        // conference_pending.
        target = pending ? hx::fsm::conference_pending : hx::fsm::logged_in;
        break;
      default:
        target = hx::fsm::stopped;
        cleanup = pending;
        break;
    }
  }
  // Another change that came first wins, and then this one cleans nothing up.
  if (target != current && m_fsm->SetFSMState(target, current) != current) cleanup = false;
  if (cleanup) {
    if (HX_ConfStorage* store = confStore()) store->closeAllConferences();
  }
}

void HXConsoleClient::OnFSMStateChanged(hx::fsm newState, hx::fsm) {
  HX_ConfStorage* store = confStore();
  if (store == nullptr || m_contactsManager == nullptr || m_presenceManager == nullptr) return;
  // Everything below runs under the storage lock, so the active conference read for in_conference
  // stays valid while its flags are read. States above logged_in other than in_conference change
  // nothing.
  HXAutoLock lock(store->StorageLock());
  if (newState < hx::fsm::logged_in) {
    m_contactsManager->resetDeferredRequests();
  } else if (newState == hx::fsm::logged_in) {
    m_presenceManager->UpdateStatus(USER_AVAIL, nullptr, true);
    m_contactsManager->resetDeferredRequests();
  } else if (newState == hx::fsm::in_conference) {
    const HX_Conference* active = store->activeConferenceNL();
    // A host is the operator of a group conference and gets USER_MULTIHOST; every other
    // conference, including one with no active entry, reports USER_BUSY.
    const bool host = active != nullptr && active->isGroupConf() &&
                      (active->ownInfo().flags & conference::ParticipantInfoHolder::kOperator) != 0;
    m_presenceManager->UpdateStatus(host ? USER_MULTIHOST : USER_BUSY, nullptr, true);
  }
}

// ---- per-user databases

bool HXConsoleClient::openUserDb() {
  // Nothing opens unless the login manager could auto-login. Each database is keyed by the short
  // peer id of the login and the working folder. OpenQuietly lets one failing database leave the
  // others to open.
  const std::shared_ptr<HX_LoginManager> login = getLoginManager();
  if (m_fsm == nullptr || !login || !login->CanAutoLogin(false)) return false;
  const std::string user = HXFSMShared::GetShortPeerId(getLogin());
  const std::string dir = HXFSMShared::Env()->getWorkingDirStr();
  // u and d point into user and dir, which live until the function returns and so outlive every
  // lambda below.
  const char* u = user.c_str();
  const char* d = dir.c_str();
  OpenQuietly("phone book", [&] { m_phones->OpenDatabase(u, d); });
  OpenQuietly("avatar list", [&] { return m_fsm->InitAvatarList(u, d); });
  const bool cacheOpen =
      OpenQuietly("contact cache", [&] { return m_contactCache->OpenDatabase(u, d); });
  // Only the contact cache decides the open flag and the answer; the flag is stored before the
  // remaining databases open.
  m_userDbOpen.store(cacheOpen);
  OpenQuietly("chat database", [&] { m_chatManager->OpenDatabase(u, d); });
  OpenQuietly("groups", [&] { m_groups->OpenDatabase(u, d); });
  OpenQuietly("call history", [&] { m_lastCalls->OpenDatabase(u, d); });
  return m_userDbOpen.load();
}

void HXConsoleClient::closeUserDb() {
  // exchange lets only the first call after an open close the cache; a repeated call finds the
  // flag already false. The other per-user databases stay as they are.
  if (m_userDbOpen.exchange(false) && m_contactCache) m_contactCache->Close();
}

// ---- session events

void HXConsoleClient::OnLogin(const char* user, int32_t, const char*, const char*) {
  // Unlike openUserDb, call history is keyed by the login text passed in and the chat database by
  // the peer id built from it, while the rest use the short id of getLogin. A failed cache open
  // leaves m_userDbOpen as it was.
  if (m_fsm == nullptr) return;
  const std::string login = Text(user);
  const std::string shortUser = HXFSMShared::GetShortPeerId(getLogin());
  const std::string dir = HXFSMShared::Env()->getWorkingDirStr();
  const char* u = shortUser.c_str();
  const char* d = dir.c_str();
  const std::string chatPeer = m_fsm->GetPeerId(login, true);
  OpenQuietly("phone book", [&] { m_phones->OpenDatabase(u, d); });
  OpenQuietly("avatar list", [&] { return m_fsm->InitAvatarList(u, d); });
  OpenQuietly("groups", [&] { m_groups->OpenDatabase(u, d); });
  OpenQuietly("call history", [&] { m_lastCalls->OpenDatabase(login.c_str(), d); });
  OpenQuietly("chat database", [&] { m_chatManager->OpenDatabase(chatPeer.c_str(), d); });
  if (OpenQuietly("contact cache", [&] { return m_contactCache->OpenDatabase(u, d); })) {
    m_userDbOpen.store(true);
    // After the cache opens, the held contact list and statuses are dropped before the peers are
    // reloaded from the cache.
    m_fsm->DropContactList();
    m_fsm->ClearStatusHolder();
    m_contactsManager->UpdatePeersFromCache();
  }
  const std::string ownName = m_fsm->GetDisplayName();
  m_fsm->peerNameUpdated.Emit(login.c_str(), ownName.c_str(), false);
  m_contactsManager->RequestAddressBooks(login.c_str());
}

void HXConsoleClient::OnLogout(int, int) {
  // Conferences close before the contact cache does.
  if (HX_ConfStorage* store = confStore()) store->closeAllConferences();
  closeUserDb();
}

void HXConsoleClient::OnRightsUpdated(int rights) {
  // Only one bit of the rights word is tested, and HD input is switched on or off on every rights
  // update.
  if (m_mediaFormatAdapter) m_mediaFormatAdapter->SetUseHDInput((static_cast<uint32_t>(rights) & 1048576u) != 0);
}

void HXConsoleClient::OnPropertiesUpdated() {
  if (m_fsm == nullptr || !m_mediaFormatAdapter) return;
  // The three server properties are parsed together, and whatever ParseServerLimits yields reaches
  // the adapter with no check here.
  const hx::client::ServerLimits limits =
      hx::client::ParseServerLimits(m_fsm->GetProperty("AllowedByServerMaxWxH"), m_fsm->GetProperty("AllowedByServerMaxBW"),
                                    m_fsm->GetProperty("AllowedByServerMaxFPS"));
  m_mediaFormatAdapter->SetResolutionServerLimit(limits.width, limits.height);
  m_mediaFormatAdapter->SetBitrateServerLimit(limits.bitrate);
  m_mediaFormatAdapter->SetFpsServerLimit(limits.fps);
}

void HXConsoleClient::onIfAddrListChanged(const HXIpIfAddrSet&) {
  // The loop rebinds with the current local DNS list on each interface list change.
  if (m_server != nullptr) m_server->Rebind(GetLocalDNSList());
}

void HXConsoleClient::OnUpdatePeerIdCache(const char* id, const char* name, bool flag) {
  if (m_contactsManager) m_contactsManager->OnUpdatePeerIdCache(id, name, flag);
}

// ---- calls

bool HXConsoleClient::Accept(const char* peer, const char* conferenceName) {
  // Picks the conference by name, falling back to the active one when the name is empty or
  // unknown. The peer to accept is, in order: the named peer if the conference has it; the sole
  // peer of a verified conference; for a group conference its owner, or its call id when the owner
  // is empty. Example: empty peer, verified conference with sole peer X gives X.
  HX_ConfStorage* store = confStore();
  if (store == nullptr) return false;
  std::string target;
  int32_t conferenceId = 0;
  {
    ConferenceLock lock;
    const std::string name = Text(conferenceName);
    if (name.empty() || !store->getConferenceLock(lock, name)) {
      if (!store->activeConferenceRLock(lock)) return false;
    }
    const std::string wanted = Text(peer);
    conference::Peer* sole = nullptr;
    if (!wanted.empty() && lock->getPeer(wanted) != nullptr) {
      target = wanted;
    } else if (lock->isVerified() && (sole = lock->getSolePeer()) != nullptr) {
      target = sole->getId();
    } else if (lock->isGroupConf()) {
      target = !lock->owner().empty() ? lock->owner() : lock->getCallId();
    }
    conferenceId = lock->getId();
  }
  // The target and id were copied out so the conference lock is released before the task is
  // scheduled; no target means nothing is scheduled.
  if (target.empty()) return false;
  return scheduleUrgent(
      HXCallback::Save(static_cast<HX_ConferenceHelper*>(this), &HX_ConferenceHelper::AcceptPeer, target, conferenceId),
      "OnAccept");
}

bool HXConsoleClient::Invite(const char* peer) { return InvitePeer(peer); }

void HXConsoleClient::OnAccept(const char* peer, const char*, const char* sid, const char* key) {
  // Peer-to-peer limits are set before the open is scheduled.
  PrepareConferenceLimits(false);
  scheduleUrgent(HXCallback::Save(static_cast<HX_ConferenceHelper*>(this), &HX_ConferenceHelper::OpenConferenceP2P,
                                  Text(peer), Text(sid), Text(key)),
                 "OnAccept");
}

void HXConsoleClient::OnConferenceJoinResult(const char* sid, const char*, const char* key, int result) {
  HX_ConfStorage* store = confStore();
  // Only a successful result (0) with a session id acts; any failure leaves the conference
  // untouched.
  if (result != 0 || sid == nullptr || store == nullptr || m_fsm == nullptr) return;
  {
    ConferenceLock lock;
    if (!store->getConferenceLock(lock, sid)) return;
    HX_Conference* conf = lock.conference();
    const HXCapabilites caps = _GetCapabilites(conf, conf->getType() != 0);
    const std::string own = getLogin();
    m_bestMediaFormat->SetPeerMediaFormat(own.c_str(), caps.MakeCaps());
    m_bestMediaFormat->SetConfMediaFormat(own.c_str(), conf->owner().c_str(), conf->getSvcMode());
    conf->SetMyCaps(caps);
    // Server media endpoints are replaced only for a conference whose SID differs from its call
    // id, and only with a non-empty list.
    if (conf->getSID() != conf->getCallId()) {
      HX_TransportEndpointList endpoints;
      const std::shared_ptr<HX_ServersList> servers = serversList();
      if (servers && servers->getServerEpList(conf->getServerId(), endpoints) && !endpoints.empty()) {
        conf->updateServerMediaEPlist(endpoints);
      }
    }
  }
  // Group limits are set after the lock is released and before the open is scheduled.
  PrepareConferenceLimits(true);
  scheduleUrgent(HXCallback::Save(static_cast<HX_ConferenceHelper*>(this), &HX_ConferenceHelper::OpenConferenceMulti,
                                  std::string(sid), Text(key)),
                 "OnJoinRcvd");
}

void HXConsoleClient::OnRestrictBitrateReceived(const conference::ServerBitrateControl& control) {
  HX_MediaFormatManagerAdapter* adapter = m_mediaFormatAdapter.get();
  if (adapter == nullptr) return;
  // The values come from the network: a negative rate is no limit the adapter could take (as an
  // unsigned it would lift every limit), so only positive ones are applied.
  auto rate = [](int32_t value) { return value > 0; };
  if (rate(control.confLimit)) adapter->SetBitrateConferenceLimit(static_cast<uint32_t>(control.confLimit));
  if (rate(control.videoLimit)) adapter->SetBitrateConferenceVideoLimit(static_cast<uint32_t>(control.videoLimit));
  if (rate(control.dsLimit)) adapter->SetBitrateConferenceDsLimit(static_cast<uint32_t>(control.dsLimit));
  if (rate(control.baseLimit)) adapter->SetBitrateBaseConferenceLimit(static_cast<uint32_t>(control.baseLimit));
  if (rate(control.baseMaxLimit)) {
    adapter->SetBitrateBaseMaxConferenceLimit(static_cast<uint32_t>(control.baseMaxLimit));
  }
  if (control.fpsLimit > 0) {
    // Frames per second x 100, kept within what the adapter takes.
    const int64_t fps100 = static_cast<int64_t>(control.fpsLimit) * 100;
    // Example: fpsLimit 30 gives 3000. The product is taken in 64 bits and capped at INT32_MAX, so
    // even the largest int32 input cannot overflow.
    adapter->SetFpsConferenceLimit(
        static_cast<uint32_t>(std::min<int64_t>(fps100, std::numeric_limits<int32_t>::max())));
  }
  // Resolution limits, like the rates, apply only when positive; zero or negative leaves the
  // earlier limit in place.
  if (control.videoResolutionLimit > 0) {
    adapter->SetResolutionConferenceVideoLimit(static_cast<uint32_t>(control.videoResolutionLimit));
  }
  if (control.dsResolutionLimit > 0) {
    adapter->SetResolutionConferenceDsLimit(static_cast<uint32_t>(control.dsResolutionLimit));
  }
}

void HXConsoleClient::OnUpdateConnectionInfo(const char* caller, const char* sid) {
  if (m_confManagerPtr != nullptr) m_confManagerPtr->SendConnectionInfo(caller, sid);
}

// Sets default conference limits before a call. On the ×100 fps scale of SetFpsConferenceLimit,
// peer-to-peer gets 6000 (60 fps) and group 1500 (15 fps). The overall conference bitrate is 20480
// either way. Group drops the other four rates to 640 and sets both resolution limits, which
// peer-to-peer leaves unchanged.
void HXConsoleClient::PrepareConferenceLimits(bool group) {
  HX_MediaFormatManagerAdapter* adapter = m_mediaFormatAdapter.get();
  if (adapter == nullptr) return;
  adapter->SetBitrateConferenceLimit(20480);
  adapter->SetBitrateConferenceVideoLimit(group ? 640 : 20480);
  adapter->SetBitrateConferenceDsLimit(group ? 640 : 20480);
  adapter->SetBitrateBaseConferenceLimit(group ? 640 : 20480);
  adapter->SetBitrateBaseMaxConferenceLimit(group ? 640 : 20480);
  adapter->SetFpsConferenceLimit(group ? 1500 : 6000);
  if (group) {
    adapter->SetResolutionConferenceVideoLimit(3600);
    adapter->SetResolutionConferenceDsLimit(8100);
  }
}

bool HXConsoleClient::hangupConferenceOnStreamUnavail(ConferenceLock& lock) {
  HX_ConfStorage* store = confStore();
  if (store == nullptr || m_confManagerPtr == nullptr || !lock) return false;
  // The connect failure is sent before the hangup. The conference is deleted only if the lock is
  // still held and still refers to one afterwards, which is the only path to a true answer.
  m_confManagerPtr->SendConnectFailure(lock.conference());
  m_confManagerPtr->HangupWithFlags(lock, 0);
  if (lock.isLocked() && lock) return store->DeleteConference(lock, false, true);
  return false;
}

void HXConsoleClient::SetCameraPause(bool pause) {
  HX_ConfStorage* store = confStore();
  if (store == nullptr) return;
  // Under the storage lock; with no active conference or no sender, nothing is signalled.
  HXAutoLock lock(store->StorageLock());
  HX_Conference* active = store->activeConferenceNL();
  if (active == nullptr) return;
  const std::shared_ptr<HX_SenderBase> sender = active->Sender();
  if (sender) sender->pauseVideoSignal.Emit(pause);
}

// ---- network settings

void HXConsoleClient::SetNetworkTLS(bool on) {
  // Sets a process-wide default TLS mode in HXZCommonSocket through a static call.
  HXZCommonSocket::SetDefaultTlsMode(on ? HXTLSHandler::modeFallbackPlain : HXTLSHandler::modeFailConnection);
}

bool HXConsoleClient::SetNetworkCustomRate(hx::network::type type, uint32_t sendRate, uint32_t receiveRate) {
  // Stores both rates in the kCustomRate slot of the shared rate table, then applies the type with
  // kPlatformFlag added. The answer is always true.
  hx::network::rate[hx::network::kCustomRate].set(sendRate, receiveRate);
  SetNetworkType(static_cast<int32_t>(type | hx::network::kPlatformFlag), false);
  return true;
}
