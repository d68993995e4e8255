/*
 * Implements the TCP trial and regular media connections on the network loop's socket layer. A
 * trial routes each socket notification to its current data manager, first the connect checker and
 * then the handshake object. step turns that manager's result into the next trial state, and
 * onStateChanged swaps managers, quiets the socket and reports the outcome. A regular connection
 * takes a finished trial's descriptor through fromTrial and a packet manager through
 * setDataManager, and turns any nonzero result or socket error into a single break. Both kinds
 * start by having the loop's thread switch their socket's events on.
 */
#include "core/streams/tcp_media_connection.h"

#include "core/base/stored_task.h"
#include "core/net/address/if_addr_container.h"
#include "core/net/loop/endpoint_fqdn.h"
#include "core/net/loop/zserver.h"
#include "core/net/socket/native_socket_details.h"
#include "core/net/socket/native_socket_helper.h"
#include "core/streams/media_stream_base.h"
#include "core/streams/media_stream_net_handler.h"
#include "core/transport/stream_helper_simple.h"

namespace {

// Each call allocates a new native helper bound to the running loop; create, adopt and fromTrial
// check m_Instance for null before reaching it.
HXZASocketHelper* LoopHelper() { return new HXZNativeSocketHelper(HXZServer::m_Instance); }

// Switches a socket's events on, on the loop's thread; a socket closed meanwhile stays off.
class SwitchOnTask : public HXStoredTask {
 public:
  explicit SwitchOnTask(HXZASocket* socket) : m_socket(socket) {}
  void Execute() override {
    if (m_socket->GetHandle() != -1) m_socket->SetState(true);
  }

 private:
  HXZASocket* const m_socket;
};

// The loop polls the sockets that were on when it prepared its poll, and switching one on does
// not wake it: a socket switched on from another thread would wait, unpolled, for some other
// socket's event, and a send request made before the start has spent its wake-up already (the
// stream starts its connection from a worker job, after frames may have been queued). The job is
// the wake-up; it runs before the socket's deletion, which a close sends through the pipe after it.
void SwitchOnFromLoop(HXZASocket* socket) {
  // When the job cannot be queued, the socket is switched on directly from the calling thread,
  // without the wake-up the job would give.
  if (!HXZServer::ScheduleNetworkJob(new SwitchOnTask(socket), 0)) socket->SetState(true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Trial connections

std::string HX_MediaConnectionTrialTCP::ConnectTarget::text() const {
  const bool bracket = host.find(':') != std::string::npos;
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// An outgoing trial starts with descriptor -1 and IPv4 stream parameters, and each trial owns its
// own handshake object.
HX_MediaConnectionTrialTCP::HX_MediaConnectionTrialTCP(HXZASocketHelper* helper,
                                                       HX_MediaStreamNetHandler* handler)
    : HXZTCPSocketHandy(helper, -1, AF_INET, SOCK_STREAM, IPPROTO_TCP),
      HX_MediaStreamTrialConnection(handler),
      m_handshake(std::make_unique<HXHelperStreamSimple>()) {}

HX_MediaConnectionTrialTCP::HX_MediaConnectionTrialTCP(HXZASocketHelper* helper,
                                                       HXZADataHandler& accepted,
                                                       HX_MediaStreamNetHandler* handler)
    : HXZTCPSocketHandy(helper, accepted),
      HX_MediaStreamTrialConnection(handler),
      m_handshake(std::make_unique<HXHelperStreamSimple>()) {}

HX_MediaConnectionTrialTCP::~HX_MediaConnectionTrialTCP() = default;

// When preparing fails (no net handler or no owner stream), the previous target stays; a trial
// never given one keeps it empty, so start would take the accept path.
bool HX_MediaConnectionTrialTCP::connectPeer(const ConnectTarget& target) {
  if (!prepareRequest(*m_handshake)) return false;
  m_target = target;
  return true;
}

// Clearing the target makes start take the accept branch even if connectPeer ran earlier on this
// trial.
bool HX_MediaConnectionTrialTCP::acceptPeer() {
  m_handshake->AcceptStream(clientType());
  m_target = ConnectTarget{};
  return true;
}

// The accept branch cannot fail. On the connect path the state is set before Connect, so
// m_dataManager already points at the connect checker when the loop reports the outcome.
bool HX_MediaConnectionTrialTCP::start() {
  if (m_target.empty()) {
    setTrialState(stateHandshaking);
    SwitchOnFromLoop(this);
    return true;
  }
  setTrialState(stateConnecting);
  return Connect(HXZEndpointFqdn::remoteTCP(m_target.host, m_target.port));
}

void HX_MediaConnectionTrialTCP::connRecycle() { GC(); }

void HX_MediaConnectionTrialTCP::setSendState(bool on) { SendAsync(on); }

void HX_MediaConnectionTrialTCP::startConnTimer(uint32_t id, uint64_t ms) {
  // Milliseconds are cut to 32 bits; values up to 4294967295 pass unchanged.
  startTimer(id, static_cast<uint32_t>(ms));
}

int32_t HX_MediaConnectionTrialTCP::OnReadyRecvImp(HXZASocket* socket, HXZADataHandler* handler) {
  // Before start and after either end state the manager is null, so readable notifications are
  // ignored.
  if (m_dataManager == nullptr) return 0;
  return step(m_dataManager->OnReadyRecvImp(socket, handler));
}

int32_t HX_MediaConnectionTrialTCP::OnReadySendImp(HXZASocket* socket, HXZADataHandler* handler) {
  if (m_dataManager == nullptr) {
    // No one writes in this state: stop the writable notifications.
    SendAsync(false);
    return 0;
  }
  return step(m_dataManager->OnReadySendImp(socket, handler));
}

void HX_MediaConnectionTrialTCP::OnError() {
  // A trial that has ended has reported already; the manager hears of it once.
  const int32_t state = m_state.load();
  if (state != stateDone && state != stateFailed) setTrialState(stateFailed);
}

// keepGoing leaves the state as it is, and any other result than done fails the trial. A done
// advances it: idle and connecting go to handshaking, and handshaking goes to done. The loop
// always gets 0 back.
int32_t HX_MediaConnectionTrialTCP::step(int32_t result) {
  if (result == HXZADataManager::keepGoing) return 0;
  if (result != HXZADataManager::done) {
    setTrialState(stateFailed);
    return 0;
  }
  switch (m_state.load()) {
    case stateIdle:
      setTrialState(stateHandshaking);
      break;
    case stateConnecting:
      setTrialState(stateHandshaking);
      // The request goes out at once, without waiting for the next writable notification.
      return OnReadySendImp(this, this);
    case stateHandshaking:
      setTrialState(stateDone);
      break;
    default:
      break;
  }
  return 0;
}

void HX_MediaConnectionTrialTCP::setTrialState(int32_t state) {
  // The exchange lets exactly one caller see the change. Setting a state the trial already holds
  // calls no handler, which keeps each end report to one.
  const int32_t old_state = m_state.exchange(state);
  if (old_state != state) onStateChanged(old_state, state);
}

// Each case points m_dataManager at the manager for the new state. Both end states clear it,
// switch the socket's events off and report: done with true, failed with false.
void HX_MediaConnectionTrialTCP::onStateChanged(int32_t, int32_t new_state) {
  switch (new_state) {
    case stateIdle:
      SendAsync(false);
      SetState(false);
      m_dataManager = nullptr;
      break;
    case stateConnecting:
      m_dataManager = &m_connectManager;
      break;
    case stateHandshaking:
      m_dataManager = m_handshake.get();
      break;
    case stateDone:
      m_dataManager = nullptr;
      getDataBuffer(true);
      // The socket waits for its regular connection: until that adopts it, a readable socket
      // would be reported again and again with no one to read it.
      SendAsync(false);
      SetState(false);
      // The report comes last, after the socket is quiet, because the listener may hand the
      // descriptor to a regular connection from inside it.
      reportTrialDone(true);
      break;
    case stateFailed:
      m_dataManager = nullptr;
      SendAsync(false);
      SetState(false);
      getDataBuffer(true);
      reportTrialDone(false);
      break;
    default:
      break;
  }
}

HX_SenderConnectionTrialTCP* HX_SenderConnectionTrialTCP::create(
    HX_MediaStreamNetHandler* handler) {
  if (HXZServer::m_Instance == nullptr) return nullptr;
  return new HX_SenderConnectionTrialTCP(LoopHelper(), handler);
}

HX_SenderConnectionTrialTCP* HX_SenderConnectionTrialTCP::adopt(
    HXZADataHandler& accepted, HX_MediaStreamNetHandler* handler) {
  if (HXZServer::m_Instance == nullptr || accepted.GetHandle() == -1) return nullptr;
  // The accepted handler's events go off before its descriptor moves, so the loop does not deliver
  // them to the listener's handler.
  accepted.SetState(false);
  return new HX_SenderConnectionTrialTCP(LoopHelper(), accepted, handler);
}

bool HX_SenderConnectionTrialTCP::prepareRequest(HXHelperStreamSimple& handshake) {
  // A missing net handler and a handler without an owner both make preparing fail, so connectPeer
  // returns false.
  HX_MediaStreamBase* stream = netHandler() != nullptr ? netHandler()->owner() : nullptr;
  if (stream == nullptr) return false;
  // The sender names the conference, its sender id and the receiver id; the receiver's version
  // below sends the network id and the sender id instead.
  return handshake.ConnectStream(stream->GetConferenceId().c_str(),
                                 stream->GetSenderId().c_str(),
                                 stream->GetReceiverId().c_str(), clientType());
}

void HX_SenderConnectionTrialTCP::onStateChanged(int32_t old_state, int32_t new_state) {
  HX_MediaConnectionTrialTCP::onStateChanged(old_state, new_state);
  // This runs only on entering handshaking, after the base class has already switched managers.
  if (new_state != stateHandshaking) return;
  // Video parts of 8000 bytes in flight: a small send buffer would throttle them.
  const int64_t buffer = Parent()->Ioctl_0(HXZNativeSocketHelper::kGetSndBufSize, this);
  // A nonpositive read leaves the buffer alone; only smaller positive sizes are raised, so 16384
  // becomes 58400 while 65536 stays.
  if (buffer > 0 && buffer < kMinSendBuffer) {
    Parent()->Ioctl_1(HXZNativeSocketHelper::kSetSndBufSize, this, kMinSendBuffer);
  }
  Parent()->Ioctl_1(HXZNativeSocketHelper::kSetNoDelay, this, 1);
}

HX_ReceiverConnectionTrialTCP* HX_ReceiverConnectionTrialTCP::create(
    HX_MediaStreamNetHandler* handler) {
  if (HXZServer::m_Instance == nullptr) return nullptr;
  return new HX_ReceiverConnectionTrialTCP(LoopHelper(), handler);
}

HX_ReceiverConnectionTrialTCP* HX_ReceiverConnectionTrialTCP::adopt(
    HXZADataHandler& accepted, HX_MediaStreamNetHandler* handler) {
  if (HXZServer::m_Instance == nullptr || accepted.GetHandle() == -1) return nullptr;
  accepted.SetState(false);
  return new HX_ReceiverConnectionTrialTCP(LoopHelper(), accepted, handler);
}

bool HX_ReceiverConnectionTrialTCP::prepareRequest(HXHelperStreamSimple& handshake) {
  HX_MediaStreamBase* stream = netHandler() != nullptr ? netHandler()->owner() : nullptr;
  if (stream == nullptr) return false;
  return handshake.ConnectStream(stream->GetConferenceId().c_str(),
                                 stream->GetNetworkId().c_str(),
                                 stream->GetSenderId().c_str(), clientType());
}

// ---------------------------------------------------------------------------------------------
// Regular connections

HX_MediaConnectionTCP::HX_MediaConnectionTCP(HX_MediaConnectionTrialTCP& trial,
                                             HX_MediaStreamNetHandler* handler)
    : HXZTCPSocketHandy(LoopHelper(), trial), HX_MediaStreamRegularConnection(handler) {}

HX_MediaConnectionTCP::~HX_MediaConnectionTCP() = default;

void HX_MediaConnectionTCP::start() { SwitchOnFromLoop(this); }

void HX_MediaConnectionTCP::connRecycle() {
  // The exchange keeps GC to one call, though both a break and the handler's close may ask for
  // recycling.
  if (m_recycled.exchange(true)) return;
  GC();
}

void HX_MediaConnectionTCP::setSendState(bool on) { SendAsync(on); }

void HX_MediaConnectionTCP::startConnTimer(uint32_t id, uint64_t ms) {
  startTimer(id, static_cast<uint32_t>(ms));
}

bool HX_MediaConnectionTCP::isReconnectRequired(const HXIfIpAddrContainer& addresses,
                                                const HXSockAddr&) {
  const int handle = GetHandle();
  // A closed socket, or one whose local address cannot be read, never asks for a reconnect. The
  // second parameter is ignored.
  if (handle == -1) return false;
  const HXZNativeSocketDetails details(handle, true);
  if (details.getLocal().empty()) return false;
  return addresses.lookup(details.getLocal()) == nullptr;
}

uint64_t HX_MediaConnectionTCP::getSendQueueSize() {
  const int64_t queued = Parent()->Ioctl_0(HXZNativeSocketHelper::kGetSendQueueSize, this);
  // Nonpositive results, such as a failed query, read as 0 queued bytes.
  return queued > 0 ? static_cast<uint64_t>(queued) : 0;
}

int32_t HX_MediaConnectionTCP::OnReadyRecvImp(HXZASocket* socket, HXZADataHandler* handler) {
  // After a break, notifications that still arrive before the switch-off takes effect are ignored.
  if (m_dataManager == nullptr || m_broken.load()) return 0;
  return afterStep(m_dataManager->OnReadyRecvImp(socket, handler));
}

int32_t HX_MediaConnectionTCP::OnReadySendImp(HXZASocket* socket, HXZADataHandler* handler) {
  if (m_dataManager == nullptr || m_broken.load()) {
    SendAsync(false);
    return 0;
  }
  return afterStep(m_dataManager->OnReadySendImp(socket, handler));
}

void HX_MediaConnectionTCP::OnError() { breakConnection(); }

int32_t HX_MediaConnectionTCP::afterStep(int32_t result) {
  // Any nonzero result breaks the connection, including the 2 a packet manager answers once the
  // peer closed.
  if (result != 0) breakConnection();
  return 0;
}

void HX_MediaConnectionTCP::breakConnection() {
  // The exchange makes a break happen once, whether it comes from OnError, a receive step or a
  // send step.
  if (m_broken.exchange(true)) return;
  SendAsync(false);
  SetState(false);
  // A handler that no longer holds this connection (closed already) has recycled it itself.
  if (netHandler() != nullptr) netHandler()->onConnectionBreak(this);
  connRecycle();
}

HX_SenderConnectionTCP* HX_SenderConnectionTCP::fromTrial(HX_MediaConnectionTrialTCP& trial,
                                                          HX_MediaStreamNetHandler* handler) {
  if (HXZServer::m_Instance == nullptr || trial.GetHandle() == -1) return nullptr;
  // The trial's events go off before its descriptor moves; afterwards the trial's handle reads -1.
  trial.SetState(false);
  auto* connection = new HX_SenderConnectionTCP(trial, handler);
  // Detects a vanished peer within seconds; type of service 48 marks the stream as media.
  connection->Parent()->Ioctl_3(HXZNativeSocketHelper::kKeepAlive, connection, 3, 3, 1);
  connection->Parent()->Ioctl_1(HXZNativeSocketHelper::kQoS, connection, 48);
  return connection;
}

HX_ReceiverConnectionTCP* HX_ReceiverConnectionTCP::fromTrial(HX_MediaConnectionTrialTCP& trial,
                                                              HX_MediaStreamNetHandler* handler) {
  if (HXZServer::m_Instance == nullptr || trial.GetHandle() == -1) return nullptr;
  trial.SetState(false);
  auto* connection = new HX_ReceiverConnectionTCP(trial, handler);
  // The receiver uses its own keep-alive arguments, sets no type of service, and raises small
  // receive buffers: a 4096 request that reads back as 8192 becomes 32768.
  connection->Parent()->Ioctl_3(HXZNativeSocketHelper::kKeepAlive, connection, 3, 1, 4);
  const int64_t buffer =
      connection->Parent()->Ioctl_0(HXZNativeSocketHelper::kGetRcvBufSize, connection);
  if (buffer > 0 && buffer < kMinRecvBuffer) {
    connection->Parent()->Ioctl_1(HXZNativeSocketHelper::kSetRcvBufSize, connection,
                                  kMinRecvBuffer);
  }
  return connection;
}
