// The transport manager's data, requests, task machine, login and logout control.
#include "core/client/transport_manager.h"

#include <ctime>

#include "core/base/ios_log.h"
#include "core/base/stored_task.h"
#include "core/base/tick_clock.h"
#include "core/client/fsm_shared.h"
#include "core/client/login_manager.h"
#include "core/client/net_config_manager.h"
#include "core/conference/conf_manager.h"
#include "core/net/address/if_addr_set.h"
#include "core/net/address/if_list.h"
#include "core/net/loop/zserver.h"
#include "core/net/socket/native_socket_details.h"
#include "core/storage/settings_db.h"
#include "core/streams/net_listener.h"
#include "core/transport/servers_list.h"
#include "core/transport/transport.h"
#include "core/wire/client_message.h"

namespace {

// The redirect, relogin and login bits are kept as one mask so that setConnectTask and
// processTasks clear exactly the same set: a pending connect supersedes any of them.
constexpr uint32_t kConnectClears = HX_TransportManager::eTaskRedirect | HX_TransportManager::eTaskRelogin |
                                    HX_TransportManager::eTaskLogin;
// Example: tasks 0x45 (logout, connect, login) after setDisconnectTask become (0x47 & ~0x6C) =
// 0x03. The logout bit survives, so the disconnect still waits for the logout.
constexpr uint32_t kDisconnectClears = HX_TransportManager::eTaskConnect | kConnectClears;

// The login that is being requested on this thread: a check-login request the login manager
// raises while it sends waits until the session state has moved to 4, so that the check carries
// the state counter it will be compared with.
struct PendingLoginCheck {
  // Lets OnScheduleCheckLogin tell this manager's Login from another manager's login running on
  // the same thread. Only a matching owner defers the check.
  HX_TransportManager* owner = nullptr;
  // Set by OnScheduleCheckLogin instead of scheduling. Login then schedules the check itself, with
  // delayMs and tag, once the state has moved to 4.
  bool raised = false;
  uint64_t delayMs = 0;
  uint32_t tag = 0;
};
// Points at the innermost Login frame on this thread. Login saves the outer pointer and restores
// it after mLogin, so nested logins stack and the pointer is null outside any Login.
thread_local PendingLoginCheck* t_pendingLoginCheck = nullptr;

}  // namespace

// ---- timing

void HX_TransportManager::Timing::Reset() {
  // These match the member initializers in the header, so Reset returns every delay to its
  // default.
  serviceCheckMs = 45000;
  cidLifetimeSec = 30;
  eventMinIntervalMs = 240000;
  betterHostDelayMs = 30000;
  loginTimeoutMs = 30000;
  logoutWaitAutoMs = 250;
  logoutWaitMs = 1500;
  conferenceRetryMs = 800;
}

HX_TransportManager::Timing& HX_TransportManager::timing() {
  // A function-local static: one Timing shared by every manager, built on first use. Its atomics
  // let a test change a delay while jobs read it from other threads.
  static Timing values;
  return values;
}

// ---- connect target

HX_TransportManager::TransportTarget& HX_TransportManager::TransportTarget::operator=(HX_TransportTarget&& target) {
  // The base part is assigned first, so hasLoginPassword below reads the newly taken target, not
  // the old one.
  HX_TransportTarget::operator=(std::move(target));
  m_connectLast = false;
  m_loginStage = hasLoginPassword() ? 1 : 0;
  return *this;
}

// ---- construction and wiring

HX_TransportManager::HX_TransportManager()
    : m_listenerRef(&m_listener, [](ConfStorageListener*) {}),
      m_self(static_cast<HX_TransportSession*>(this), [](HX_TransportSession*) {}) {}

HX_TransportManager::~HX_TransportManager() {
  std::shared_ptr<HXZTransport> connection;
  {
    HXAutoLock lock(m_lock);
    // Moved out under the lock so that connection() returns null to any late caller, while the
    // disconnect below runs without m_lock held.
    connection = std::move(m_connection);
  }
  // Each signal connected in updateTransportManager is disconnected here, so none of them can call
  // into this object after it is gone.
  if (auto login = getLoginManager()) {
    login->logoutSignal.Disconnect(this, &HX_TransportManager::onLogout);
    login->rightsSignal.Disconnect(this, &HX_TransportManager::OnRightsUpdated);
    login->checkLoginSignal.Disconnect(this, &HX_TransportManager::OnScheduleCheckLogin);
  }
  if (auto netConfig = getNetConfigManager()) {
    netConfig->endpointListSignal.Disconnect(this, &HX_TransportManager::SaveEndpoints);
    netConfig->redirectSignal.Disconnect(this, &HX_TransportManager::OnRedirectListArrived);
  }
  if (auto list = getServersList()) list->updated.Disconnect(this, &HX_TransportManager::OnCheckSrvUpdated);
  if (connection) {
    // Both signals are cleared before DisconnectServer, so nothing the disconnect reports can
    // reach OnServerUpdate or onConnectionUnavailable.
    connection->sigServerUpdate.DisconnectAll();
    connection->sigServerUnavailable.DisconnectAll();
    connection->DisconnectServer();
  }
}

void HX_TransportManager::updateTransportManager(HXFSMShared* fsm) {
  m_fsm = fsm;
  // The connection is wired before it is published under the lock, so connection() never hands out
  // one without its handlers.
  auto connection = std::make_shared<HXZTransport>();
  connection->sigServerUpdate.Connect(this, &HX_TransportManager::OnServerUpdate);
  connection->sigServerUnavailable.Connect(this, &HX_TransportManager::onConnectionUnavailable);
  {
    HXAutoLock lock(m_lock);
    m_connection = connection;
  }
  // Both managers get transport(), the non-owning self pointer, so they never keep this object
  // alive.
  auto login = std::make_shared<HX_LoginManager>(transport(), fsm);
  auto netConfig = std::make_shared<HX_NetConfigManager>(transport(), fsm);
  netConfig->endpointListSignal.Connect(this, &HX_TransportManager::SaveEndpoints);
  netConfig->redirectSignal.Connect(this, &HX_TransportManager::OnRedirectListArrived);
  login->logoutSignal.Connect(this, &HX_TransportManager::onLogout);
  login->rightsSignal.Connect(this, &HX_TransportManager::OnRightsUpdated);
  login->checkLoginSignal.Connect(this, &HX_TransportManager::OnScheduleCheckLogin);
  initTrSession(login, netConfig);
  if (auto list = getServersList()) list->updated.Connect(this, &HX_TransportManager::OnCheckSrvUpdated);
  setFSMShared(fsm);
  // With a null fsm no session database is attached and no session pointer is handed over.
  if (fsm != nullptr) {
    const char* domain = GetAppDefaultDomain();
    setDatabase(fsm->SettingsDB(), domain != nullptr ? domain : "");
    fsm->setTransportSession(transport());
  }
}

bool HX_TransportManager::initTransportManagerConfStorageListener() {
  HX_ConfStorage* store = confStorage();
  if (store == nullptr) return false;
  store->addListener(m_listenerRef);
  // Published under m_membersLock, the lock getNetListener reads it under.
  auto listener = std::make_shared<HX_NetListener>(this, store);
  {
    HXAutoLock guard(m_membersLock);
    m_netListener = listener;
  }
  // Without shared state, a default-constructed config decides whether a UDP listener is needed.
  const HX_UdpStreamsConfig config =
      m_fsm != nullptr ? m_fsm->getUdpStreamsConfig() : HX_UdpStreamsConfig();
  if (!config.isListenerRequired()) return false;
  return listener->installUDP(config.getListenerPort());
}

HX_ConfStorage* HX_TransportManager::confStorage() const {
  // Null at either step (no shared state, no conference manager) gives null.
  if (m_fsm == nullptr) return nullptr;
  HX_ConfManager* manager = m_fsm->confManager();
  return manager != nullptr ? manager->confStorage() : nullptr;
}

void HX_TransportManager::reset() {
  {
    HXAutoLock lock(m_lock);
    // Zeroed under m_lock so it cannot interleave with requestConnect or DisconnectServer, which
    // set their bits under the same lock.
    m_tasks.store(0);
  }
  if (HXIfIpAddrContainerTS* interfaces = HXZServer::getIfAddrList()) interfaces->clear();
  if (m_fsm != nullptr) m_fsm->ClearStatusHolder();
}

void HX_TransportManager::shutdown() {
  // The listener stops first; the type-0 change is itself only queued on the network loop.
  if (const auto listener = getNetListener()) listener->stopListener();
  SetNetworkType(0, false);
}

std::shared_ptr<HXZTransport> HX_TransportManager::connection() const {
  HXAutoLock lock(m_lock);
  return m_connection;
}

void HX_TransportManager::scheduleTasks(uint32_t set, uint32_t clear) {
  // Set before clear, as two separate atomic steps: a bit named in both ends up cleared, yet
  // processTasks is still scheduled.
  m_tasks.fetch_or(set);
  if (clear != 0) m_tasks.fetch_and(~clear);
  onLoop(0, &HX_TransportManager::processTasks);
}

void HX_TransportManager::setConnectTask() {
  uint32_t tasks = m_tasks.load();
  // On failure compare_exchange_weak reloads `tasks`, so the new value is recomputed from the
  // current bits; it also retries on spurious failure. Example: 0x21 becomes (0x25 & ~0x68) =
  // 0x05.
  while (!m_tasks.compare_exchange_weak(tasks, (tasks | eTaskConnect) & ~kConnectClears)) {
  }
}

void HX_TransportManager::setDisconnectTask() {
  uint32_t tasks = m_tasks.load();
  while (!m_tasks.compare_exchange_weak(tasks, (tasks | eTaskDisconnect) & ~kDisconnectClears)) {
  }
}

// Calendar time, not a tick count, so it follows wall-clock changes.
uint64_t HX_TransportManager::nowSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

// ---- requests

void HX_TransportManager::requestConnect(HX_TransportTarget* target) {
  {
    HXAutoLock lock(m_lock);
    if (target != nullptr) {
      // Assigned through TransportTarget::operator=, which clears connect-last and sets the login
      // stage from the new target.
      m_target = std::move(*target);
    } else {
      // A null target keeps the current one but flags connect-last. That makes empty() false, and
      // prepareConnect rebuilds the target from the stored session.
      m_target.setConnectLast();
    }
    m_localBind = HXSockAddr();
    m_localBindChanged = false;
    // Done under m_lock so that the target and the connect bit change together for processTasks,
    // which reads m_target under the same lock.
    setConnectTask();
  }
  onLoop(0, &HX_TransportManager::processTasks);
}

bool HX_TransportManager::ConnectLast() {
  // With a disconnect pending, the connect bit is added anyway. processTasks runs the disconnect
  // first and then the connect.
  if (getStateTrs() != eNoConnection && (m_tasks.load() & eTaskDisconnect) == 0) return false;
  requestConnect(nullptr);
  return true;
}

void HX_TransportManager::ConnectService() {
  const char* domain = GetAppDefaultDomain();
  ConnectService(domain != nullptr ? domain : "");
}

void HX_TransportManager::ConnectService(const std::string& domain) {
  HX_TransportTarget target = hx::transport::TargetBuilder().setCloud(domain).build();
  requestConnect(&target);
}

bool HX_TransportManager::ConnectServer(const char* host, uint16_t port) {
  // Invalid input is rejected before any target or task changes.
  if (host == nullptr || *host == '\0' || port == 0) return false;
  HX_TransportTarget target = hx::transport::TargetBuilder().setServer(host, port).build();
  requestConnect(&target);
  return true;
}

bool HX_TransportManager::ConnectTransport(HX_TransportTarget target, bool& sameSession) {
  sameSession = false;
  if (target.empty()) return false;
  {
    HXAutoLock lock(m_lock);
    const int32_t state = getStateTrs();
    // The shortcut is only taken when no task is pending, so it never competes with a queued
    // connect or disconnect.
    if ((state == eConnected || state == eLoggedIn) && m_tasks.load() == 0) {
      const int diff = target.diff(getDomain(), getSid(), GetServerAddress(), GetServerPort(), getLogin());
      // diff 0 means the same session; in state 5 nothing needs doing.
      if (diff == 0 && state == eLoggedIn) {
        sameSession = true;
        return true;
      }
      // Any other diff value falls through to a full reconnect below.
      if (diff == 1 || diff == 0) {
        m_target = std::move(target);
        // Called while m_lock is held; the lock is recursive, so this does not block.
        scheduleTasks(state == eConnected ? eTaskLogin : eTaskRelogin, 0);
        return true;
      }
    }
  }
  // Reached only when `target` was not moved from above, so it still holds the caller's target.
  requestConnect(&target);
  return true;
}

void HX_TransportManager::DisconnectServer() {
  // The state is atomic, so it is read before taking the lock.
  if (getStateTrs() == eNoConnection) return;
  {
    HXAutoLock lock(m_lock);
    setDisconnectTask();
  }
  onLoop(0, &HX_TransportManager::processTasks);
}

bool HX_TransportManager::Login(const char* login, const char* password, bool rememberKey, bool hashPassword) {
  auto manager = getLoginManager();
  if (!manager) return false;
  // A stack record for this call. A check-login request raised during mLogin is stored here
  // instead of being scheduled with a counter from before the state change.
  PendingLoginCheck pending;
  pending.owner = this;
  PendingLoginCheck* outer = t_pendingLoginCheck;
  t_pendingLoginCheck = &pending;
  // The state before the request, so setStateTrsIf can tell whether the server's answer already
  // changed it.
  const int32_t before = getStateTrs();
  const bool queued = manager->mLogin(login, password, rememberKey, hashPassword);
  // Restored right after mLogin, so checks raised later are scheduled directly.
  t_pendingLoginCheck = outer;
  if (queued) {
    // The server's answer may already have been handled on the network loop (state 5 or a
    // refusal): the request's own state must not overwrite it, or the session would wait in 4
    // for an answer that has come.
    setStateTrsIf(before, eLoggingIn);
    scheduleLoginTimeoutCheck();
  }
  // Scheduled only now, so OnScheduleCheckLogin captures the state-change count after the move to
  // 4. timeoCheckLogin requires that count and state 4, and would otherwise drop the check.
  if (pending.raised) OnScheduleCheckLogin(pending.delayMs, pending.tag);
  return queued;
}

bool HX_TransportManager::Logout(bool allowAutoLoginAfter, bool keepKey) {
  // The result does not depend on whether a logout request went out.
  logout(allowAutoLoginAfter, keepKey);
  return true;
}

void HX_TransportManager::SetNetworkType(int32_t type, bool forceReset) {
  ios_log("Schedule setNetworkType %d %s", type, forceReset ? "force" : "");
  onLoop(0, &HX_TransportManager::setNetworkType, type, forceReset);
}

std::string HX_TransportManager::GetSessionKey(uint64_t nowMs) {
  std::string key = GetLoginSessionKey();
  // The key is read before the update request, so the caller gets the current key, not the one
  // being asked for.
  if (auto manager = getLoginManager()) manager->SendSessionKeyUpdate(nowMs);
  return key;
}

bool HX_TransportManager::saveServersList(const HX_DomainServersList& list) {
  auto servers = getServersList();
  // Without a servers list nothing is stored, and the answer is still true.
  if (!servers) return true;
  HX_TransportConnectionParam params;
  {
    HXAutoLock lock(m_lock);
    // The parameters are copied under the lock, so SaveEndpoints runs without m_lock held.
    params = m_ctrl.params;
  }
  const char* domain = GetAppDefaultDomain();
  servers->SaveEndpoints(list, params, domain != nullptr ? domain : "", false);
  return true;
}

// ---- session operations

uint32_t HX_TransportManager::GetNextSequence() {
  const auto c = connection();
  // Each session operation copies the connection under the lock and calls it outside; a missing
  // connection gives 0.
  return c ? c->GetNextSequence() : 0;
}

HXZNativeSocketDetails HX_TransportManager::GetTransportAddress() const {
  const auto c = connection();
  return c ? c->GetTransportAddress() : HXZNativeSocketDetails();
}

bool HX_TransportManager::getLocalBind(HXSockAddr& address) const {
  HXAutoLock lock(m_lock);
  address = m_localBind;
  return !m_localBind.empty();
}

std::shared_ptr<HX_TransportConnectionParam> HX_TransportManager::getConnectionParam() const {
  const auto c = connection();
  return c ? c->getConnectionParam() : nullptr;
}

bool HX_TransportManager::QueuePacket(HX_ClientMessage* message) {
  const auto c = connection();
  if (!c) {
    // The message is owned here: it is deleted when there is no connection, otherwise handed to
    // the connection.
    delete message;
    return false;
  }
  return c->QueuePacket(message);
}

const char* HX_TransportManager::TransportCid() const {
  thread_local std::string cid;
  HXAutoLock lock(m_lock);
  cid = m_ctrl.params.getCID();
  return cid.c_str();
}

const char* HX_TransportManager::TransportSid() const {
  thread_local std::string sid;
  HXAutoLock lock(m_lock);
  sid = m_ctrl.params.getSID();
  return sid.c_str();
}

void HX_TransportManager::onAcceptorsListUpdated(const HXZAcceptorInfo&) {
  // Only the connected states forward acceptor changes to the server.
  if (!isConnected(getStateTrs())) return;
  if (auto netConfig = getNetConfigManager()) netConfig->UpdateConfiguration();
}

void HX_TransportManager::getLocalIPList(HXIpIfAddrSet& list) {
  HXIfList interfaces;
  // The interface list is gathered afresh on each call; nothing is cached.
  interfaces.gather();
  interfaces.getIfAddrList(list);
}

bool HX_TransportManager::transportLocalBindResetTrigger() {
  HXAutoLock lock(m_lock);
  // Read and cleared under one lock, so each change is reported to exactly one caller.
  const bool changed = m_localBindChanged;
  m_localBindChanged = false;
  return changed;
}

void HX_TransportManager::updateIfAddrList(const HXIpIfAddrSet& set, bool force) {
  const auto listener = getNetListener();
  // Without a listener, only `force` triggers the hook.
  const bool changed = listener != nullptr && listener->reBind(set);
  if (changed || force) onIfAddrListChanged(set);
}

bool HX_TransportManager::isConferencesExist(bool countRequested) const {
  const HX_ConfStorage* store = confStorage();
  if (store == nullptr) return false;
  uint32_t requested = 0, joined = 0, deleted = 0;
  store->getConfCounts(requested, joined, deleted);
  // The deleted count does not matter here.
  return joined != 0 || (countRequested && requested != 0);
}

HX_TransportManager::TransportSessionCtrlInfo HX_TransportManager::getCtrlInfo() const {
  HXAutoLock lock(m_lock);
  return m_ctrl;
}

int32_t HX_TransportManager::getLoginStage() const {
  HXAutoLock lock(m_lock);
  return m_target.loginStage();
}

uint32_t HX_TransportManager::getTargetGeneration() const {
  HXAutoLock lock(m_lock);
  return m_targetGeneration;
}

std::multimap<uint64_t, HX_TransportManager::TrEvent> HX_TransportManager::getEvents() const {
  HXAutoLock lock(m_lock);
  return m_events;
}

// ---- task machine

void HX_TransportManager::processTasks() {
  if (s_processTasksHook != nullptr) s_processTasksHook(this);
  // Everything below runs with m_lock held, except the state hooks.
  HXSoftLock lock(m_lock, true);
  // Priority per pass: disconnect, connect, relogin, login, with the bits reloaded every pass.
  // Example: 0x06 disconnects on the first pass and connects on the next.
  while (true) {
    const uint32_t tasks = m_tasks.load();
    if (tasks == 0) break;
    if ((tasks & eTaskDisconnect) != 0) {
      // false while a logout is awaited. The bit stays and the loop exits; timeoLogout or onLogout
      // schedule processTasks again.
      if (!performDisconnect()) break;
      // The state hooks run without the manager's lock.
      lock.Unlock();
      setStateTrs(eNoConnection);
      lock.Lock();
    } else if ((tasks & eTaskConnect) != 0) {
      // Clears redirect, relogin or login bits that scheduleTasks added after the connect bit.
      if ((tasks & kConnectClears) != 0) m_tasks.fetch_and(~kConnectClears);
      // -1 either dropped the connect bit or added the disconnect bit, so the next pass makes
      // progress.
      const int32_t state = prepareConnect();
      if (state >= 0) {
        // The state hooks take the conference store's lock, under which other threads send
        // requests that read the connection under the manager's lock: they run without it.
        lock.Unlock();
        setStateTrs(state);
        lock.Lock();
        // startConnect clears the connect bit, ending this branch.
        startConnect();
      }
    } else if ((tasks & eTaskRelogin) != 0) {
      if (!performRelogin()) break;
    } else if ((tasks & eTaskLogin) != 0) {
      // performLogin always clears the login bit, so this branch cannot repeat forever.
      performLogin();
    } else {
      // Reached with only 0x01, 0x08 or 0x10 left, e.g. 0x01 while a logout is awaited. These bits
      // are ended elsewhere.
      ios_log("task set not empty 0x%x", tasks);
      break;
    }
  }
}

bool HX_TransportManager::performDisconnect() {
  if ((m_tasks.load() & eTaskLogout) != 0) return false;
  if (getStateTrs() == eLoggedIn) {
    // Cleared first so the check below sees only what this logout set.
    m_tasks.fetch_and(~eTaskLogout);
    logout(true, true);
    // In state 5 logout always sets the logout bit. It is already cleared only if onLogout ran
    // before mLogout returned; otherwise the disconnect waits.
    if ((m_tasks.load() & eTaskLogout) != 0) return false;
  }
  if (auto c = connection()) c->DisconnectServer();
  // The attempt record is stopped before the disconnect bit clears, so the next connect starts
  // from a stopped record.
  m_ctrl.stopConnection();
  m_tasks.fetch_and(~eTaskDisconnect);
  return true;
}

int32_t HX_TransportManager::prepareConnect() {
  if (m_target.empty()) {
    // An empty target means there is nothing to do, so the connect bit is dropped.
    m_tasks.fetch_and(~eTaskConnect);
    return -1;
  }
  if (getStateTrs() != eNoConnection) {
    // The connect task stays: the loop disconnects first and then connects.
    m_tasks.fetch_or(eTaskDisconnect);
    return -1;
  }
  const char* defaultDomain = GetAppDefaultDomain();
  // Connect-last reattaches the settings database first, because the stored session read by
  // setTargetConnectLast lives there.
  if (m_target.connectLast()) {
    if (m_fsm != nullptr) setDatabase(m_fsm->SettingsDB(), defaultDomain != nullptr ? defaultDomain : "");
    setTargetConnectLast();
  } else {
    switchDatabases();
  }
  // The target generation is a snapshot of the connection generation taken at this connect.
  m_targetGeneration = m_connectionGeneration.load();
  auto servers = getServersList();
  if (servers) servers->setTarget(m_target, m_targetGeneration);

  // A reference into m_target, which stays unchanged through the switch.
  const HX_TransportConnectionParam& wanted = m_target.getConnectionParam();
  switch (m_target.getScope()) {
    case HX_TransportTarget::eScopeCloud:
      m_ctrl.startCloudConnection(wanted.getServerDomain());
      break;
    case HX_TransportTarget::eScopeServer:
      m_ctrl.startServerConnection(wanted.getServerAddress(), wanted.getServerPort());
      break;
    case HX_TransportTarget::eScopeServersList: {
      m_ctrl.startConnection(1);
      if (auto list = m_target.getServersList()) {
        // The first endpoint with both a host and a port wins. With none, no server address is
        // set.
        for (const HXServerEndpoint& endpoint : *list) {
          if (!endpoint.getHost().empty() && endpoint.getPort() != 0) {
            m_ctrl.params.setServerAddress(endpoint.getHost(), endpoint.getPort());
            break;
          }
        }
      }
      break;
    }
    default:
      // Nothing to connect to; the task is done rather than taken up again forever.
      m_tasks.fetch_and(~eTaskConnect);
      return -1;
  }
  auto login = getLoginManager();
  // State 2 when the login manager says an automatic login is possible, else 1.
  return login && login->CanAutoLogin(false) ? eConnectingAutoLogin : eConnecting;
}

void HX_TransportManager::startConnect() {
  // A one-server target names no domain: the stored one stays until the server tells its own.
  if (!m_ctrl.params.getServerDomain().empty()) SetAppDomain(m_ctrl.params.getServerDomain());
  SetServerAddress(m_ctrl.params.getServerAddress(), m_ctrl.params.getServerPort());
  connectServiceInt();
  // Cleared only after the connect has started, so processTasks sees the bit until then.
  m_tasks.fetch_and(~eTaskConnect);
}

void HX_TransportManager::switchDatabases() {
  std::shared_ptr<hx::transport::SessionDB> db = m_target.getTrSessionDb();
  // The target's own database is preferred, then the settings database. With neither, the current
  // database stays.
  if (!db && m_fsm != nullptr) db = m_fsm->SettingsDB();
  const char* defaultDomain = GetAppDefaultDomain();
  if (db) setDatabase(db, defaultDomain != nullptr ? defaultDomain : "");
}

void HX_TransportManager::setTargetConnectLast() {
  const std::string sid = getSid();
  const std::string domain = getDomain();
  const std::string address = GetServerAddress();
  const uint16_t port = GetServerPort();
  const char* given = GetAppDefaultDomain();
  const std::string defaultDomain = given != nullptr ? given : "";
  // A stored server needs both an address and a nonzero port.
  const bool stored = port != 0 && !address.empty();
  hx::transport::TargetBuilder builder;
  if (domain.empty() && !stored) {
    // Nothing stored at all: the default domain rather than a cloud without a name.
    builder.setCloud(defaultDomain);
  } else if (!sid.empty() && sid.find(hx::servers::DefaultSuffixAs) != std::string::npos) {
    // A SID containing the default suffix marks a cloud session, so the stored domain is used as a
    // cloud.
    builder.setCloud(domain);
  } else if (sid.empty() && !domain.empty() && domain == defaultDomain) {
    builder.setCloud(domain);
  } else if (stored) {
    builder.setServer(address, port);
  } else {
    builder.setCloud(defaultDomain);
  }
  // Assigned through TransportTarget::operator=, which clears connect-last, so the flag lasts for
  // one prepareConnect.
  m_target = builder.build();
}

void HX_TransportManager::performLogin() {
  // Cleared first: the login bit is used once even when the checks below drop it.
  m_tasks.fetch_and(~eTaskLogin);
  // Logs in only in state 3 with no other task pending and a target carrying a password.
  if (getStateTrs() != eConnected || m_tasks.load() != 0 || !m_target.hasLoginPassword()) return;
  const auto params = m_target.getLoginParams();
  switchDatabases();
  // A temporary login keeps no key; a password already encrypted is not hashed again.
  Login(params->getLogin().c_str(), params->getKey().c_str(), !params->isTempLogin(),
        !params->getEncryptPassword());
}

bool HX_TransportManager::performRelogin() {
  if ((m_tasks.load() & eTaskLogout) != 0) return false;
  int32_t state = getStateTrs();
  if (state == eLoggedIn) {
    // Same pattern as performDisconnect: the logout bit is cleared, logged out, and the loop waits
    // for the answer if one is pending.
    m_tasks.fetch_and(~eTaskLogout);
    logout(true, true);
    if ((m_tasks.load() & eTaskLogout) != 0) return false;
    state = eConnected;
  }
  m_tasks.fetch_and(~eTaskRelogin);
  // Added only when nothing else is pending: a login in state 3, otherwise a connect (e.g. from
  // state 1).
  if (m_tasks.load() == 0) m_tasks.fetch_or(state == eConnected ? eTaskLogin : eTaskConnect);
  return true;
}

void HX_TransportManager::logout(bool allowAutoLoginAfter, bool keepKey) {
  // Without keepKey the cookie is cleared before anything else.
  if (!keepKey) SetCookie(std::string());
  const int32_t state = getStateTrs();
  if (state == eLoggingIn || state == eLoggedIn) {
    auto login = getLoginManager();
    // Marked before the request goes out: the server's answer may be handled on the network loop
    // before mLogout returns, and its handler must find (and end) the logout in progress. The
    // time-out compares the state-change count of this moment.
    if (allowAutoLoginAfter) m_tasks.fetch_or(eTaskAutoLoginAfterLogout);
    m_tasks.fetch_or(eTaskLogout);
    const uint32_t counter = getStateChangeCount();
    const bool sent = login && login->mLogout();
    const Timing& t = timing();
    // Nothing sent gives delay 0, so timeoLogout ends the logout at once.
    const uint32_t delay = !sent ? 0 : (allowAutoLoginAfter ? t.logoutWaitAutoMs.load() : t.logoutWaitMs.load());
    HXZServer::ScheduleUrgentJob(HXCallback::Save(this, &HX_TransportManager::timeoLogout, counter), delay,
                                 "Logout timeo");
  } else if (state == eConnectingAutoLogin) {
    // State 2 had no login yet; only the automatic login is cancelled, without a request.
    setStateTrs(eConnecting);
  }
}

void HX_TransportManager::timeoLogout(uint32_t counter) {
  // Any state change since the logout began makes this job stale.
  if (counter != getStateChangeCount()) return;
  // Already out of states 4 and 5: the bits are ended here instead of in onLogout.
  if (!isLoggedIn(getStateTrs())) {
    m_ctrl.userLoggedOut();
    m_tasks.fetch_and(~(eTaskLogout | eTaskAutoLoginAfterLogout));
    // A disconnect that waited for the logout goes on now.
    if (m_tasks.load() != 0) onLoop(0, &HX_TransportManager::processTasks);
    return;
  }
  // No answer: as if the server had confirmed.
  if (auto login = getLoginManager()) login->logoutSignal.Emit(0, 0);
}

void HX_TransportManager::onLogout(int result, int cause) {
  m_ctrl.userLoggedOut();
  bool changed = false;
  const int32_t state = getStateTrs();
  if (state == eLoggingIn || state == eLoggedIn) {
    setStateTrs(eConnected);
    changed = true;
  } else if (state == eConnectingAutoLogin) {
    setStateTrs(eConnecting);
    changed = true;
  }
  // The client's hook runs before m_lock is taken.
  OnLogout(result, cause);
  bool pending = false;
  {
    HXAutoLock lock(m_lock);
    m_tasks.fetch_and(~eTaskLogout);
    if ((m_tasks.load() & eTaskAutoLoginAfterLogout) != 0) {
      // Automatic login is reset only when this call actually moved the state.
      if (changed) {
        if (auto login = getLoginManager()) login->ResetAutoLogin(true);
      }
      m_tasks.fetch_and(~eTaskAutoLoginAfterLogout);
    }
    pending = m_tasks.load() != 0;
  }
  // After a logout time-out this runs on a worker thread: the task machine belongs to the loop.
  if (pending) onLoop(0, &HX_TransportManager::processTasks);
}

bool HX_TransportManager::setReconnectState() {
  const int32_t state = getStateTrs();
  int32_t next = state;
  bool wasLoggedIn = false;
  switch (state) {
    case eConnected:
      next = eConnecting;
      break;
    case eLoggingIn:
      next = eConnectingAutoLogin;
      break;
    case eLoggedIn:
      next = eConnectingAutoLogin;
      wasLoggedIn = true;
      break;
    // States 0, 1 and 2 keep their state; a pending disconnect counts as done, and its logout bits
    // go with it.
    default:
      if ((m_tasks.load() & eTaskDisconnect) != 0) {
        m_tasks.fetch_and(~(eTaskLogout | eTaskDisconnect | eTaskAutoLoginAfterLogout));
      }
      return false;
  }
  setStateTrs(next);
  const uint32_t tasks = m_tasks.load();
  // After the state change, any pending logout or disconnect is abandoned. With auto-login
  // allowed, the login manager's automatic login is reset first.
  if ((tasks & eTaskAutoLoginAfterLogout) != 0) {
    if (auto login = getLoginManager()) login->ResetAutoLogin(true);
    m_tasks.fetch_and(~(eTaskLogout | eTaskDisconnect | eTaskAutoLoginAfterLogout));
  } else if ((tasks & (eTaskDisconnect | eTaskLogout)) != 0) {
    m_tasks.fetch_and(~(eTaskLogout | eTaskDisconnect | eTaskAutoLoginAfterLogout));
  }
  return wasLoggedIn;
}

// ---- login time-outs

void HX_TransportManager::scheduleLoginTimeoutCheck() {
  const uint32_t wait = timing().loginTimeoutMs.load();
  // Each arm pushes the deadline back, so jobs from earlier arms find a later deadline and do
  // nothing.
  m_loginDeadline.store(static_cast<uint64_t>(hx::GetTickCount()) + wait);
  HXZServer::ScheduleJob(HXCallback::Save(this, &HX_TransportManager::timeoLoginAttempt, getStateChangeCount()),
                         wait, "Login timeo");
}

void HX_TransportManager::timeoLoginAttempt(uint32_t counter) {
  const uint64_t deadline = m_loginDeadline.load();
  // 0 means the deadline has already fired or was never armed.
  if (deadline == 0 || counter != getStateChangeCount()) return;
  // Allows 25 ms of timer slack. Example: armed at tick 1000 with 30000 gives deadline 31000, and
  // a job running at 30980 still fires.
  if (static_cast<uint64_t>(hx::GetTickCount()) + 25 >= deadline) {
    m_loginDeadline.store(0);
    loginTimedOut.Emit();
  }
}

void HX_TransportManager::OnScheduleCheckLogin(uint64_t delayMs, uint32_t tag) {
  PendingLoginCheck* pending = t_pendingLoginCheck;
  // Inside this manager's Login on this thread: stored for Login to schedule after the state
  // moves.
  if (pending != nullptr && pending->owner == this) {
    pending->raised = true;
    pending->delayMs = delayMs;
    pending->tag = tag;
    return;
  }
  // Clamped to 32 bits: a delay of 2^33 ms becomes UINT32_MAX.
  const uint32_t delay = static_cast<uint32_t>(std::min<uint64_t>(delayMs, UINT32_MAX));
  HXZServer::ScheduleUrgentJob(
      HXCallback::Save(this, &HX_TransportManager::timeoCheckLogin, getStateChangeCount(), tag), delay,
      "Check login");
}

void HX_TransportManager::timeoCheckLogin(uint32_t counter, uint32_t tag) {
  // Only still in state 4 with no state change since the check was scheduled.
  if (getStateTrs() != eLoggingIn || counter != getStateChangeCount()) return;
  if (auto login = getLoginManager()) login->CheckLogin(tag);
}

bool HX_TransportManager::onLogin(const char* login, int32_t result, const char* key, const char* appId) {
  if (result == 0) {
    HXAutoLock lock(m_lock);
    // A successful answer returns a stage above 0 to 1 while the target still carries login
    // parameters.
    if (m_target.loginStage() > 0 && m_target.hasLoginPassword()) m_target.setLoginStage(1);
  }
  if (result == 0 || result == 1) {
    // false keeps the login manager from reporting this answer.
    if (!m_ctrl.userLoggedIn()) return false;
    if (auto netConfig = getNetConfigManager()) {
      netConfig->UpdateConfiguration();
      netConfig->GetApplicationProperties();
    }
    setStateTrs(eLoggedIn);
    OnLogin(login, result, key, appId);
    return true;
  }
  // These four results return the session to 3; any other failure keeps the current state.
  if (result == 3 || result == 6 || result == 8 || result == 65213) setStateTrs(eConnected);
  // Re-armed for every failure, with the state-change count taken after any move to 3.
  scheduleLoginTimeoutCheck();
  return true;
}
