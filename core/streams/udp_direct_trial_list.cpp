/*
 * Runs trial direct-UDP connections to conference peers, one attempt per peer endpoint, keyed by a
 * nonzero trial id. Each attempt pairs a handshake helper with a UdpDirectHandler registered at
 * the cross connector. Attempts start from a peer's advertised direct endpoints (addConfPeerInfo)
 * or from a hello from an unknown source (onHelloFromUnknownSource). The connector's notices and
 * data events come back through the handler's weak callbacks and are matched to an attempt, under
 * the storage lock, by in-list id and handler pointer. They drive the helper's state, and each
 * move to done or failed is written to the peer's endpoint and reported to the conference. Done
 * attempts leave through getAttempts, and a handler with no attempt is released unless another
 * list has taken it over.
 */
#include "core/streams/udp_direct_trial_list.h"

#include <algorithm>
#include <limits>

#include "core/base/lock.h"
#include "core/conference/model/conference.h"
#include "core/conference/model/peer.h"
#include "core/conference/store/conf_storage.h"
#include "core/conference/store/conference_lock.h"
#include "core/streams/udp_cross_connector.h"
#include "core/streams/udp_listener_socket.h"
#include "core/streams/udp_streams_supervisor.h"
#include "core/transport/session.h"

namespace hx::streams {
namespace {

using ::conference::PeerClientUdpDirect;
using ::conference::PeerEndpoint;

// The handshake's queued requests, made through the attempt's handler.
class HandlerLink : public UdpDirectHandshakeHandler {
 public:
  explicit HandlerLink(HandlerUDP& handler) : m_handler(handler) {}
  uint32_t getSocketId() const override { return m_handler.getSocketId(); }
  void setSendStateAsync(bool on) override { m_handler.setSendStateAsync(on); }
  void startTimer(uint32_t type, uint64_t ms) override { m_handler.startTimer(type, ms); }
  void stopTimer(uint32_t type) override { m_handler.stopTimer(type); }
  void changeSocket(uint32_t socketId, const HXSockAddr& address) override {
    m_handler.changeSocket(socketId, &address);
  }

 private:
  // A reference to the handler: each link is built on the stack for one event and must not outlive
  // it.
  HandlerUDP& m_handler;
};

// The handshake's immediate operations on the descriptor whose callback is running.
class SocketLink : public UdpDirectHandshakeSocket {
 public:
  // The descriptor is the one whose callback is running. State, timer and association requests go
  // through the handler for that descriptor, while sendTo writes directly on its listener socket
  // with flags 0.
  SocketLink(HandlerUDP& handler, UDPListenerSocketDescriptor* descriptor)
      : m_handler(handler), m_descriptor(descriptor) {}
  uint32_t getSocketId() const override { return socket().getSocketId(); }
  HXSockAddr getBoundAddress() const override { return socket().getBoundAddress(); }
  size_t sendTo(const void* data, size_t size, const HXSockAddr& to) override {
    return socket().SendTo(data, size, to, 0);
  }
  void setSendState(bool on) override { m_handler.setSendState(m_descriptor, on); }
  void startTimer(uint32_t type, uint64_t ms) override {
    m_handler.startTimer(m_descriptor, type, ms);
  }
  bool assocFromAddr(const HXSockAddr& address) override {
    return m_handler.assocFromAddr(m_descriptor, address, true);
  }

 private:
  ListenerSocketUDP& socket() const { return *m_descriptor->getListenerSocket(); }
  HandlerUDP& m_handler;
  UDPListenerSocketDescriptor* m_descriptor;
};

// Repackages the listener message's data, size, source and local address in the handshake's
// datagram type.
UdpDirectDatagram toDatagram(const HandlerUDP::MsgDescriptor& message) {
  return UdpDirectDatagram{message.data, message.size, message.source, message.local};
}

// All three conditions must hold, and udpAttribute's unchecked cast depends on callers testing
// this first.
bool isUdpDirect(const PeerEndpoint& endpoint) {
  return endpoint.kind == ::conference::kEpClientUdpDirect && endpoint.clientType == 5 &&
         endpoint.attribute != nullptr;
}

// Callers must pass an endpoint that passed isUdpDirect.
PeerClientUdpDirect& udpAttribute(PeerEndpoint& endpoint) {
  return static_cast<PeerClientUdpDirect&>(*endpoint.attribute);
}

// The address with `scope` when it is an IPv6 link-local one.
HXSockAddr withLinkScope(HXSockAddr address, uint32_t scope) {
  // Other addresses, IPv4 included, are returned unchanged.
  if (address.isLinkLocal6()) address.setScopeId(scope);
  return address;
}

}  // namespace

UdpTrialDirectStreamList::UdpTrialDirectStreamList(HX_UdpStreamsSupervisor* supervisor)
    : UdpHandlersListBase(supervisor), m_random(std::random_device{}()) {}

std::shared_ptr<UdpTrialDirectStreamList> UdpTrialDirectStreamList::create(
    HX_UdpStreamsSupervisor* supervisor) {
  // Must be owned by a shared_ptr, because addTrialAttempt hands handlers weak_from_this.
  return std::make_shared<UdpTrialDirectStreamList>(supervisor);
}

UdpTrialDirectStreamList::~UdpTrialDirectStreamList() {
  // No event reaches the list any more (handlers hold it by weak pointer), but the connector
  // still holds the handlers and the peers' addresses bound to them: give them back.
  for (auto& [id, attempt] : m_attempts) releaseHandler(*attempt.handler);
}

HX_ConfStorage* UdpTrialDirectStreamList::storage() const {
  return getSupervisor()->getConfStorage();
}

HXLock& UdpTrialDirectStreamList::storageLock() const { return storage()->StorageLock(); }

// Null once the listener stops, so callers check it while holding the storage lock.
UDPCrossConnector* UdpTrialDirectStreamList::connector() const {
  return getSupervisor()->getListener();
}

bool UdpTrialDirectStreamList::updateConfInfo(std::shared_ptr<udp::ConferenceInfo>& info,
                                              const HX_Conference& conference,
                                              const std::string& ownName) {
  // Returns false, leaving info untouched, when it already describes this conference. Otherwise it
  // creates the object if needed and refills it in place, so every attempt holding the same
  // pointer sees the new contents.
  if (info != nullptr && info->conferenceId == conference.getId()) return false;
  if (info == nullptr) info = std::make_shared<udp::ConferenceInfo>();
  info->fill(conference, ownName);
  return true;
}

// Only a conference in the requested state gets trials. Each new handler is registered with the
// connector at its socket and remote address, and the result arrives later in
// registeredByCcnNotify. An attempt whose registration is refused at once is dropped, and the
// method returns true if at least one registration was accepted.
bool UdpTrialDirectStreamList::addConfPeerInfo(ConferenceLock& lock, const std::string& peerName) {
  // The link is null once the listener stops; the lock held keeps it from being cut meanwhile.
  if (!lock || lock->getState() != ::conference::kStateRequested || connector() == nullptr) {
    return false;
  }
  ::conference::Peer* peer = lock->getPeer(peerName);
  if (peer == nullptr) return false;
  updateConfInfo(m_confInfo, *lock.conference(), storage()->getMyLogin());
  bool requested = false;
  for (const auto& handler : createHandlersList(*lock.conference(), *peer)) {
    // The lookup always hits: createHandlersList has just stored each attempt under the id its
    // handler was built with.
    const auto it = m_attempts.find(handler->getInListId());
    const udp::TrialDirectConnection& connection = it->second.helper.getConnection();
    if (connector()->registerHandler(handler, connection.socketId, connection.remote, false)) {
      requested = true;
    } else {
      dropNL(it);
    }
  }
  return requested;
}

// Skips endpoints that are not direct UDP, endpoints that already carry a handler id, and
// endpoints for which an attempt with the same peer and endpoint number exists. Writing the trial
// id into the endpoint marks it as taken, and later notices use that mark to check that the
// endpoint still belongs to the attempt.
std::vector<std::shared_ptr<UdpDirectHandler>> UdpTrialDirectStreamList::createHandlersList(
    HX_Conference& conference, ::conference::Peer& peer) {
  const BindInfoList bindings = connector()->getSocketBindings();
  const HXIpIfAddrSet interfaces = storage()->getIfAddrList().getAddrSet();
  BindInfoListEntry ipv4, ipv6;
  // Default bindings are worked out once and shared by every endpoint of the peer.
  getDefaultBindings(conference, interfaces, bindings, &ipv4, &ipv6);
  std::vector<std::shared_ptr<UdpDirectHandler>> handlers;
  for (PeerEndpoint& endpoint : peer.getEndpointsList().list()) {
    if (!isUdpDirect(endpoint) || udpAttribute(endpoint).handlerId() != 0) continue;
    // A linear scan of all attempts for each endpoint.
    const bool tested = std::any_of(m_attempts.begin(), m_attempts.end(), [&](const auto& entry) {
      const udp::TrialDirectConnection& connection = entry.second.helper.getConnection();
      return connection.epn == endpoint.id && connection.peerName == peer.getId();
    });
    if (tested) continue;
    udp::TrialDirectConnection connection;
    if (!initConnectionInfo(connection, endpoint.id, udpAttribute(endpoint).address(), interfaces,
                            bindings, ipv4, ipv6)) {
      continue;
    }
    TrialAttempt& attempt = addTrialAttempt(peer, m_confInfo, std::move(connection));
    udpAttribute(endpoint).setHandlerId(attempt.trialId);
    handlers.push_back(attempt.handler);
  }
  return handlers;
}

// First tries the bindings that match the conference transport's local bind. Any family still
// lacking a socket id or an address then falls back to the IANA type-order search for family 4 or
// 6.
void UdpTrialDirectStreamList::getDefaultBindings(HX_Conference& conference,
                                                  const HXIpIfAddrSet& interfaces,
                                                  const BindInfoList& bindings,
                                                  BindInfoListEntry* ipv4,
                                                  BindInfoListEntry* ipv6) const {
  HXSockAddr local;
  const auto transport = conference.getTransport();
  if (transport != nullptr && transport->getLocalBind(local)) {
    BindInfoListUtil::getDefaultBindings(bindings, local, interfaces, ipv4, ipv6);
  }
  // This also covers a conference with no transport, or one whose local bind is unknown.
  if (ipv4->socketId == 0 || ipv4->address.empty()) {
    BindInfoListUtil::getBindingIANATypeOrder(bindings, 4, ipv4);
  }
  if (ipv6->socketId == 0 || ipv6->address.empty()) {
    BindInfoListUtil::getBindingIANATypeOrder(bindings, 6, ipv6);
  }
}

// Fails only on an empty remote address. A binding on the remote's network comes first, then the
// first default of the same family with a nonzero socket id. If neither exists, the binding keeps
// its default-constructed values and the method still returns true.
bool UdpTrialDirectStreamList::initConnectionInfo(udp::TrialDirectConnection& connection,
                                                  int32_t endpointId, const HXSockAddr& remote,
                                                  const HXIpIfAddrSet& interfaces,
                                                  const BindInfoList& bindings,
                                                  const BindInfoListEntry& ipv4,
                                                  const BindInfoListEntry& ipv6) {
  if (remote.empty()) return false;
  BindInfoListEntry binding;
  if (!BindInfoListUtil::getSameNetBinding(remote, bindings, interfaces, &binding)) {
    for (const BindInfoListEntry* fallback : {&ipv4, &ipv6}) {
      if (fallback->socketId != 0 && fallback->address.family() == remote.family()) {
        binding = *fallback;
        break;
      }
    }
  }
  connection.epn = endpointId;
  connection.socketId = binding.socketId;
  connection.local = binding.address;
  // The NAT fields start equal to the plain ones, and only the hello path sets them apart.
  connection.localNat = binding.address;
  connection.remote = remote;
  connection.remoteNat = remote;
  return true;
}

// Completes the connection with the peer's id, the shared conference info and the peer's current
// DC RTT. It gives the attempt a fresh trial id and a control number drawn uniformly over the
// whole int32 range.
UdpTrialDirectStreamList::TrialAttempt& UdpTrialDirectStreamList::addTrialAttempt(
    ::conference::Peer& peer, std::shared_ptr<udp::ConferenceInfo> info,
    udp::TrialDirectConnection&& connection) {
  connection.peerName = peer.getId();
  connection.confInfo = std::move(info);
  connection.rtt = peer.getDCRtt();
  const uint32_t trialId = getNewTrialId();
  std::uniform_int_distribution<int32_t> anyInt(std::numeric_limits<int32_t>::min(),
                                                std::numeric_limits<int32_t>::max());
  const int32_t controlNumber = anyInt(m_random);
  auto [it, inserted] = m_attempts.try_emplace(
      trialId, TrialAttempt{UdpDirectHandshakeHelper(std::move(connection), controlNumber), trialId,
                            0, nullptr});
  TrialAttempt& attempt = it->second;
  // The handler is built after the insertion, around the same trial id, which findNL later
  // compares as its in-list id.
  attempt.handler = std::make_shared<UdpDirectHandler>(connector(), trialId);
  // Weak callbacks: once the list is destroyed, the handler's events no longer reach it.
  attempt.handler->setRegistratorCallback(weak_from_this());
  attempt.handler->setDataCallback(weak_from_this());
  return attempt;
}

// For example, with the sequence at the uint32 maximum, the increment wraps to 0 and is bumped to
// 1. The method returns 0 only when every nonzero id is in use.
uint32_t UdpTrialDirectStreamList::getNewTrialId() {
  // Every value but 0, starting after the last one handed out.
  for (uint32_t tries = 0; tries < std::numeric_limits<uint32_t>::max(); ++tries) {
    if (++m_trialIdSeq == 0) ++m_trialIdSeq;
    if (m_attempts.count(m_trialIdSeq) == 0) return m_trialIdSeq;
  }
  return 0;
}

// Called with the storage lock held. A handler of another type, or one whose id maps to a
// different handler, yields end().
UdpTrialDirectStreamList::AttemptMap::iterator UdpTrialDirectStreamList::findNL(
    const HandlerUDP& handler) {
  const auto* direct = dynamic_cast<const UdpDirectHandler*>(&handler);
  if (direct == nullptr) return m_attempts.end();
  const auto it = m_attempts.find(direct->getInListId());
  // Another list's handler may carry the same in-list id.
  if (it == m_attempts.end() || it->second.handler.get() != direct) return m_attempts.end();
  return it;
}

// Resolves conference, then peer, then endpoint from the ids the connection stored, and stops at
// the first missing one, leaving the later fields null. Each caller tests the field it needs.
UdpTrialDirectStreamList::Target UdpTrialDirectStreamList::findTargetNL(
    const TrialAttempt& attempt) const {
  Target target;
  const udp::TrialDirectConnection& connection = attempt.helper.getConnection();
  if (connection.confInfo == nullptr) return target;
  target.conference = storage()->getConferenceNL(connection.confInfo->conferenceId);
  if (target.conference == nullptr) return target;
  target.peer = target.conference->getPeer(connection.peerName);
  if (target.peer == nullptr) return target;
  target.endpoint = target.peer->getEndpointsList().lookup(connection.epn);
  return target;
}

// The handler goes back to the connector before the attempt is erased, and the iterator is invalid
// afterwards.
void UdpTrialDirectStreamList::dropNL(AttemptMap::iterator it) {
  releaseHandler(*it->second.handler);
  m_attempts.erase(it);
}

// A handler whose data callback now points at another object belongs to whoever took it over and
// is left alone. A handler whose callback is this list, or is gone, is released.
void UdpTrialDirectStreamList::releaseUnlessHandedOver(HandlerUDP& handler) {
  auto* direct = dynamic_cast<UdpDirectHandler*>(&handler);
  if (direct == nullptr) return;
  const auto owner = direct->getDataCallback();
  if (owner != nullptr && owner.get() != static_cast<HandlerUDPDataCallbacks*>(this)) return;
  releaseHandler(*direct);
}

void UdpTrialDirectStreamList::failNL(ConferenceLock& lock, AttemptMap::iterator it) {
  // A finished trial proved its path: losing its handler afterwards takes nothing back.
  if (it->second.helper.getState() != State::kDone) {
    const Target target = findTargetNL(it->second);
    if (target.endpoint != nullptr) {
      // The lock is pointed at the attempt's conference before reporting, as directConnectDone
      // expects.
      lock.set(target.conference);
      directConnectDone(lock, target, it->second, false);
    }
  }
  dropNL(it);
}

// Takes the storage lock itself. An id that is gone, or that now maps to a different handler,
// makes the call do nothing.
void UdpTrialDirectStreamList::failAttempt(uint32_t trialId,
                                           const std::shared_ptr<UdpDirectHandler>& handler) {
  ConferenceLock lock;
  lock.Lock(storageLock());
  const auto it = m_attempts.find(trialId);
  if (it != m_attempts.end() && it->second.handler == handler) failNL(lock, it);
}

void UdpTrialDirectStreamList::directConnectDone(ConferenceLock& lock, const Target& target,
                                                 const TrialAttempt& attempt, bool success) {
  // The endpoint must still carry this attempt's trial id, so a late report for a replaced attempt
  // changes nothing.
  if (target.endpoint == nullptr || !isUdpDirect(*target.endpoint) ||
      udpAttribute(*target.endpoint).handlerId() != attempt.trialId) {
    return;
  }
  if (success) {
    target.endpoint->state = ::conference::kEpStateUdpReached;
    target.peer->setFirstDCType(6);
  } else {
    target.endpoint->state = ::conference::kEpStateFailed;
    // Clearing the handler id lets a later createHandlersList try the endpoint again.
    udpAttribute(*target.endpoint).setHandlerId(0);
  }
  // Reached for both outcomes, so the conference hears of every result.
  target.conference->directConnectUdpDone(lock, target.peer->getId());
}

void UdpTrialDirectStreamList::registeredByCcnNotify(const std::shared_ptr<HandlerUDP>& handler,
                                                     bool ok) {
  ConferenceLock lock;
  lock.Lock(storageLock());
  const auto it = findNL(*handler);
  if (it == m_attempts.end()) {
    // Not this list's attempt: the handler may have been handed over already.
    releaseUnlessHandedOver(*handler);
    return;
  }
  TrialAttempt& attempt = it->second;
  // The connector's own id for the handler is kept for attempts().
  attempt.handlerId = handler->getHandlerUdpId();
  const Target target = findTargetNL(attempt);
  // Named means the endpoint still points at this attempt by its trial id.
  const bool named = target.endpoint != nullptr && isUdpDirect(*target.endpoint) &&
                     udpAttribute(*target.endpoint).handlerId() == attempt.trialId;
  if (ok && named) {
    attempt.helper.setState(State::kRegistered);
    return;
  }
  if (named) {
    lock.set(target.conference);
    directConnectDone(lock, target, attempt, false);
  }
  dropNL(it);
}

void UdpTrialDirectStreamList::connectedToSocketNotify(HandlerUDP* handler) {
  // A plain storage lock, because this path never reports to a conference.
  HXAutoLock guard(storageLock());
  const auto it = findNL(*handler);
  if (it != m_attempts.end() &&
      handler->getSocketId() == it->second.helper.getConnection().socketId) {
    it->second.helper.setState(State::kTied);
    return;
  }
  if (it == m_attempts.end()) {
    releaseUnlessHandedOver(*handler);
    return;
  }
  // The attempt stays: a move to another socket is reported on that socket.
  if (auto* direct = dynamic_cast<UdpDirectHandler*>(handler)) releaseHandler(*direct);
}

// A failed association fails the attempt. A successful one starts the handshake through the
// handler's queued requests.
void UdpTrialDirectStreamList::assocFromAddrNotify(HandlerUDP* handler, bool ok) {
  ConferenceLock lock;
  lock.Lock(storageLock());
  const auto it = findNL(*handler);
  if (it == m_attempts.end()) {
    releaseUnlessHandedOver(*handler);
    return;
  }
  if (!ok) {
    failNL(lock, it);
    return;
  }
  HandlerLink link(*handler);
  it->second.helper.startHandshake(link);
}

void UdpTrialDirectStreamList::disconnectedFromSocketNotify(HandlerUDP* handler,
                                                            uint32_t socketId) {
  ConferenceLock lock;
  lock.Lock(storageLock());
  const auto it = findNL(*handler);
  // A moved attempt that leaves a socket other than its own is back to registered, since it is now
  // on its own socket. Any other disconnect of a known attempt fails it.
  if (it != m_attempts.end() && it->second.helper.getState() == State::kMoved &&
      socketId != it->second.helper.getConnection().socketId) {
    it->second.helper.setState(State::kRegistered);
    return;
  }
  if (it != m_attempts.end()) {
    failNL(lock, it);
  } else {
    releaseUnlessHandedOver(*handler);
  }
}

// The connector has already removed the handler, so the attempt is erased without releaseHandler.
// Unlike failNL, this reports a failure even for a done attempt whose endpoint still names it.
void UdpTrialDirectStreamList::removedFromCcnNotify(HandlerUDP* handler) {
  ConferenceLock lock;
  lock.Lock(storageLock());
  const auto it = findNL(*handler);
  if (it == m_attempts.end()) return;
  const Target target = findTargetNL(it->second);
  if (target.endpoint != nullptr) {
    lock.set(target.conference);
    directConnectDone(lock, target, it->second, false);
  }
  m_attempts.erase(it);
}

void UdpTrialDirectStreamList::onRecvMsgImp(HandlerUDP* handler,
                                            UDPListenerSocketDescriptor* descriptor,
                                            const HandlerUDP::MsgDescriptor& message) {
  // Each data event builds its links on the stack, and runDataEvent either applies it to the
  // attempt or forwards it to the list that owns the handler now.
  runDataEvent(
      handler,
      [&](TrialAttempt& attempt) {
        HandlerLink link(*handler);
        SocketLink socket(*handler, descriptor);
        attempt.helper.onRecvMsg(link, socket, toDatagram(message));
      },
      [&](HandlerUDPDataCallbacks& owner) { owner.onRecvMsgImp(handler, descriptor, message); });
}

void UdpTrialDirectStreamList::onReadySendImp(HandlerUDP* handler,
                                              UDPListenerSocketDescriptor* descriptor) {
  runDataEvent(
      handler,
      [&](TrialAttempt& attempt) {
        HandlerLink link(*handler);
        SocketLink socket(*handler, descriptor);
        attempt.helper.onReadySend(link, socket);
      },
      [&](HandlerUDPDataCallbacks& owner) { owner.onReadySendImp(handler, descriptor); });
}

void UdpTrialDirectStreamList::onTimerImp(HandlerUDP* handler, uint32_t type) {
  runDataEvent(
      handler,
      [&](TrialAttempt& attempt) {
        HandlerLink link(*handler);
        attempt.helper.onTimer(link, type);
      },
      [&](HandlerUDPDataCallbacks& owner) { owner.onTimerImp(handler, type); });
}

void UdpTrialDirectStreamList::runDataEvent(HandlerUDP* handler, const DataAction& action,
                                            const Forward& forward) {
  // Runs with the storage lock held, and the lock is narrowed to the target conference before the
  // action.
  ConferenceLock lock;
  lock.Lock(storageLock());
  const auto it = findNL(*handler);
  if (it == m_attempts.end()) {
    auto* direct = dynamic_cast<UdpDirectHandler*>(handler);
    if (direct == nullptr) return;
    // An event that was on its way to this list when the regular list took the handler over:
    // it is the regular list's, and so is the handler, which must stay.
    const auto owner = direct->getDataCallback();
    if (owner != nullptr && owner.get() != static_cast<HandlerUDPDataCallbacks*>(this)) {
      forward(*owner);
      return;
    }
    releaseHandler(*direct);
    return;
  }
  TrialAttempt& attempt = it->second;
  const Target target = findTargetNL(attempt);
  // The attempt's peer is gone, so it is dropped without any report.
  if (target.peer == nullptr) {
    dropNL(it);
    return;
  }
  lock.set(target.conference);
  const State before = attempt.helper.getState();
  // A running attempt starts from the peer's known DC RTT when there is one.
  if (before == State::kRunning && target.peer->getDCRtt() != 0) {
    attempt.helper.setExtRtt(target.peer->getDCRtt());
  }
  action(attempt);
  const State after = attempt.helper.getState();
  const uint64_t rtt = attempt.helper.getConnection().rtt;
  // For example, before is running, after is done and the helper's RTT is 40, so the peer's DC RTT
  // becomes 40 and success is reported. A failure never writes the RTT.
  if (after != State::kFailed && before == State::kRunning && rtt != 0) {
    target.peer->setDCRtt(rtt);
  }
  // The before check reports success once, not on every event after the handshake is done.
  if (after == State::kDone && before != State::kDone) {
    directConnectDone(lock, target, attempt, true);
  } else if (after == State::kFailed) {
    directConnectDone(lock, target, attempt, false);
    dropNL(it);
  }
}

// Handles a hello only in a conference that is not a group conference, only when both names are
// set, and only when the hello names this user as the connected participant. An unknown sender
// becomes a new peer unless the conference carries the invited flag, and a peer with DC type 0 is
// ignored. The new attempt is registered, or failed, after the caller's lock is released.
void UdpTrialDirectStreamList::onHelloFromUnknownSource(ConferenceLock& lock,
                                                        const udp::HelloRequestData& hello,
                                                        UDPListenerSocketDescriptor* descriptor,
                                                        const MsgDescriptor& message) {
  // The link to the listener is cut under the lock while the listener's event still runs.
  if (!lock || descriptor == nullptr || connector() == nullptr) return;
  HX_Conference& conference = *lock.conference();
  const HXSockAddr bound = descriptor->getListenerSocket()->getBoundAddress();
  const uint32_t scope = bound.scopeId();
  const std::string ownName = storage()->getMyLogin();
  if (conference.isGroupConf() || hello.participantName.empty() ||
      hello.connectedParticipantName.empty() || hello.connectedParticipantName != ownName) {
    return;
  }
  ::conference::Peer* peer = conference.getPeer(hello.participantName);
  const bool known = peer != nullptr;
  if (!known) {
    if (conference.isFlag(HX_Conference::kFlagInvited)) return;
    peer = conference.addPeerInstance(hello.participantName);
    if (peer == nullptr) return;
  }
  if (peer->getDCType() == 0) return;

  // When set, the peer's reported internal address becomes the endpoint address, and the packet's
  // source also counts as a duplicate.
  const bool withLocalEp = hello.version > 0 && !hello.localIntEp.empty();
  if (known) {
    // A running attempt of this peer may take it (a hello on another of our sockets).
    for (auto& [id, attempt] : m_attempts) {
      if (attempt.helper.getConnection().peerName != peer->getId()) continue;
      HandlerLink link(*attempt.handler);
      SocketLink socket(*attempt.handler, descriptor);
      if (attempt.helper.applyMsg(link, socket, toDatagram(message), hello)) return;
    }
  }
  const HXSockAddr peerAddress =
      withLinkScope(withLocalEp ? hello.localIntEp : message.source, scope);
  if (known) {
    bool present = false;
    peer->getEndpointsList().forEachEp([&](PeerEndpoint& endpoint) {
      if (!isUdpDirect(endpoint)) return true;
      const HXSockAddr& address = udpAttribute(endpoint).address();
      present = address.cmp(peerAddress) == 0 || (withLocalEp && address.cmp(message.source) == 0);
      // Returning false stops the walk at the first match.
      return !present;
    });
    if (present) return;
  }

  auto endpointRecord = std::make_shared<HX_Endpoint>(
      static_cast<hx::EpType>(3), "", peerAddress.str_wscope().c_str(), peerAddress.port(), "",
      1080, "", "", 4, "", 8080, "", "");
  PeerEndpoint& endpoint = peer->getEndpointsList().add(
      5, std::make_unique<PeerClientUdpDirect>(
             peerAddress, endpointRecord, [&conference] { return conference.getUdpTrialList(); }));

  std::shared_ptr<udp::ConferenceInfo> info = m_confInfo;
  updateConfInfo(info, conference, ownName);
  // The list adopts this info only while it has none and runs no attempts, so existing attempts
  // keep their own.
  if (m_confInfo == nullptr && m_attempts.empty()) m_confInfo = info;

  udp::TrialDirectConnection connection;
  connection.epn = endpoint.id;
  connection.socketId = descriptor->getListenerSocket()->getSocketId();
  connection.local = bound;
  // With a version above 0, the hello's external address for us becomes our NAT side.
  connection.localNat = hello.version > 0 && !hello.remoteExtEp.empty()
                            ? withLinkScope(hello.remoteExtEp, scope)
                            : bound;
  connection.remote = withLinkScope(message.source, scope);
  // The remote NAT address is the peer's internal address when given, otherwise its packet source.
  connection.remoteNat =
      !hello.localIntEp.empty() ? withLinkScope(hello.localIntEp, scope) : connection.remote;
  TrialAttempt& attempt = addTrialAttempt(*peer, info, std::move(connection));
  udpAttribute(endpoint).setHandlerId(attempt.trialId);
  HandlerLink link(*attempt.handler);
  SocketLink socket(*attempt.handler, descriptor);
  const bool accepted = attempt.helper.applyMsg(link, socket, toDatagram(message), hello);
  // These copies are taken before unlocking, because once the lock is released the attempt may be
  // dropped and its reference left dangling.
  const uint32_t trialId = attempt.trialId;
  const std::shared_ptr<UdpDirectHandler> handler = attempt.handler;
  const uint32_t socketId = attempt.helper.getConnection().socketId;
  const HXSockAddr remote = attempt.helper.getConnection().remote;

  // failAttempt and the connector's registration are called without the caller's lock, and
  // failAttempt takes the storage lock itself.
  lock.TempUnlock();
  if (accepted) {
    registerAttempt(trialId, handler, socketId, remote);
  } else {
    failAttempt(trialId, handler);
  }
}

void UdpTrialDirectStreamList::registerAttempt(uint32_t trialId,
                                               const std::shared_ptr<UdpDirectHandler>& handler,
                                               uint32_t socketId, const HXSockAddr& address) {
  // The handler's connector, not the supervisor's link: the lock is released here, so the link
  // may be cut meanwhile, but the connector lives on while its event (the hello) runs.
  if (handler->getConnector()->registerHandler(handler, socketId, address, false)) return;
  // A refusal reports the failure and drops the attempt, unless the same id now holds another
  // handler.
  failAttempt(trialId, handler);
}

// Removes every attempt of the peer, done or not. Only done attempts are offered to take, and take
// returning true keeps the handler from being released. The storage lock is taken here only when
// the caller's lock is not held.
void UdpTrialDirectStreamList::getAttempts(ConferenceLock& lock, const std::string& peerName,
                                           const TakeAttempt& take) {
  std::unique_ptr<HXAutoLock> guard;
  if (!lock.isLocked()) guard = std::make_unique<HXAutoLock>(storageLock());
  for (auto it = m_attempts.begin(); it != m_attempts.end();) {
    TrialAttempt& attempt = it->second;
    if (attempt.helper.getConnection().peerName != peerName) {
      ++it;
      continue;
    }
    std::shared_ptr<UdpDirectHandler> handler = attempt.handler;
    const bool taken =
        attempt.helper.getState() == State::kDone && take(attempt.helper.getConnection(), handler);
    if (!taken) releaseHandler(*attempt.handler);
    it = m_attempts.erase(it);
  }
}

bool UdpTrialDirectStreamList::stopDCHandler(ConferenceLock& lock, uint32_t trialId) {
  const auto it = m_attempts.find(trialId);
  if (it == m_attempts.end()) return false;
  TrialAttempt& attempt = it->second;
  // A done attempt stays in the list until getAttempts collects it.
  if (attempt.helper.getState() == State::kDone) return true;
  // Both messages heard: the path is proven, and only the closing replies that let the peer hear
  // ours were still to go. Cut short, the trial counts as done, as it does when a late send fails.
  if (attempt.helper.getState() == State::kRunning && attempt.helper.isHelloAccepted() &&
      attempt.helper.isOkReplyAccepted()) {
    HandlerLink link(*attempt.handler);
    attempt.helper.notifyHandshakeDone(link);
    directConnectDone(lock, findTargetNL(attempt), attempt, true);
    return true;
  }
  // Any other state loses its attempt and handler, and the caller hears false.
  dropNL(it);
  return false;
}

// Drops the attempt whatever its state, and the lock parameter is unused.
void UdpTrialDirectStreamList::removeDCHandler(ConferenceLock& /*lock*/, uint32_t trialId) {
  const auto it = m_attempts.find(trialId);
  if (it != m_attempts.end()) dropNL(it);
}

std::vector<UdpTrialDirectStreamList::AttemptView> UdpTrialDirectStreamList::attempts() const {
  HXAutoLock guard(storageLock());
  std::vector<AttemptView> views;
  for (const auto& [id, attempt] : m_attempts) {
    views.push_back(AttemptView{attempt.trialId, attempt.handlerId, attempt.helper.getState(),
                                attempt.helper.getOwnControlNumber(),
                                attempt.helper.getConnection()});
  }
  // Sorted by trial id, so the order does not depend on the map's.
  std::sort(views.begin(), views.end(),
            [](const AttemptView& a, const AttemptView& b) { return a.trialId < b.trialId; });
  return views;
}

}  // namespace hx::streams
