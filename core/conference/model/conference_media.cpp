// The conference's media side: role filter, podium clock, statistics, its own and its peers'
// endpoints, the end of the direct-connection tests, and the stream operations.
#include <algorithm>

#include "core/base/ios_log.h"
#include "core/base/tick_clock.h"
#include "core/client/client_manager.h"
#include "core/conference/connection_factory.h"
#include "core/conference/model/conference.h"
#include "core/conference/store/conf_storage.h"
#include "core/conference/service/peer_holder.h"
#include "core/conference/store/conference_lock.h"
#include "core/net/address/addr_factory.h"
#include "core/net/address/ip_address.h"
#include "core/net/address/sock_addr.h"
#include "core/streams/receiver_base.h"
#include "core/streams/sender_base.h"
#include "core/streams/udp_direct_trial_list.h"

namespace {

// Podium timing and the statistics read time only through this clock, so a start stamp and a later
// reading come from the same source and can be subtracted.
uint64_t NowMs() { return static_cast<uint64_t>(hx::GetTickCount()); }

}  // namespace

// The base start runs first, then the role filter is applied, so a stream that has just started
// already sends only what the own role and audioOnly allow.
void HX_Conference::onSenderStart() {
  HX_SenderStreamCtl::onSenderStart();
  spotMediaStreamSendState();
}

void HX_Conference::onSenderStop() {}

// Nothing is restarted at this point; the peer's saved receiver is only looked at later, when the
// scheduled check runs.
void HX_Conference::onReceiverShuttedDown(const std::string& peerId) {
  scheduleCheckSavedReceiver(peerId);
}

// m_podiumStart being 0 means off the podium, so a reading of 0 is stored as 1. Repeated true
// calls keep the first stamp. Example: on at 10000 and off at 25000 adds 15000 ms to
// m_podiumTotal. A reading that is not later than the start adds 0. The argument is returned
// unchanged.
bool HX_Conference::calculatePodiumTime(bool onPodium) {
  const uint64_t now = NowMs();
  if (onPodium && m_podiumStart == 0) {
    m_podiumStart = now != 0 ? now : 1;
  } else if (!onPodium && m_podiumStart != 0) {
    m_podiumTotal += now > m_podiumStart ? now - m_podiumStart : 0;
    m_podiumStart = 0;
  }
  return onPodium;
}

// Role 1 sends nothing. Role 2 sends only without kNotSending, and sends video only if audioOnly
// is also off. Role 5 sends audio only. Every other role sends audio, and sends video unless
// audioOnly is set.
void HX_Conference::spotMediaStreamSendState() {
  const bool notSending = (m_ownInfo.flags & conference::ParticipantInfoHolder::kNotSending) != 0;
  bool audio = true;
  bool video = true;
  switch (m_ownInfo.role) {
    case 1:
      audio = video = false;
      break;
    case 2:
      audio = !notSending;
      video = !notSending && !audioOnly;
      break;
    case 5:
      video = false;
      break;
    default:
      video = !audioOnly;
      break;
  }
  // When both media agree, one call sets both bits; otherwise each medium gets its own setting.
  if (audio == video) {
    setRoleMediaFilter(kAudio | kVideo, audio);
  } else {
    setRoleMediaFilter(kAudio, audio);
    setRoleMediaFilter(kVideo, video);
  }
}

// Fails unless both the send stream's and the receive pool's statistics can be read. Byte totals
// become KB (3145728 >> 10 = 3072). The block's byte fields are then reused for kbit/s rates, and
// its duration field becomes seconds.
bool HX_Conference::getConfStatistics(conference::Statistics& out) const {
  const auto sender = Sender();
  stream::TConferenceStatistics& block = out.base;
  if (!sender || !sender->getStreamConfStat(block)) return false;
  stream::TConferenceStatistics pool;
  if (!getRcvPoolStatistics(pool)) return false;

  out.sid = m_sid;
  out.login = myLogin();
  // Both byte fields are unsigned: a stream past 2 GiB still reports its true amount.
  out.sentKBytes = block.bytesSent >> 10;
  out.recvKBytes = pool.bytesRecv >> 10;
  block.lostPackets = pool.lostPackets;
  block.jitter = pool.jitter;

  const int32_t duration = block.durationMs / 1000;
  block.durationMs = duration;

  // A duration read back from two wrapped ticks may be negative: it counts as 0 wherever it is a
  // time span or a divisor, so that no rate is divided by zero or less.
  const int64_t durationBase = std::max<int64_t>(duration, 0);
  const uint64_t now = NowMs();
  const uint64_t running =
      m_podiumStart != 0 && now > m_podiumStart ? (now - m_podiumStart) / 1000 : 0;
  // Podium seconds are chosen in this order: the finished total plus the running span; otherwise
  // the running span alone; otherwise the whole duration if anything was sent. If none applies,
  // the sender's value stays.
  if (m_podiumTotal != 0) {
    block.podiumSec = static_cast<uint32_t>(m_podiumTotal / 1000 + running);
  } else if (m_podiumStart != 0) {
    block.podiumSec = static_cast<uint32_t>(running);
  } else if (block.bytesSent > 0) {
    block.podiumSec = static_cast<uint32_t>(durationBase);
  }

  // Example: 3072 KB sent over a 59 s podium gives 3072*8/60 = 409. The +1 in each divisor keeps
  // it at least 1.
  const int64_t sendBase =
      block.podiumSec != 0 ? static_cast<int64_t>(block.podiumSec) : durationBase;
  block.bytesSent =
      static_cast<uint32_t>(static_cast<int64_t>(out.sentKBytes) * 8 / (sendBase + 1));
  block.bytesRecv =
      static_cast<uint32_t>(static_cast<int64_t>(out.recvKBytes) * 8 / (durationBase + 1));

  block.size = 64;
  // Rounded mean whose divisor is never zero. Example: sum 150 over 3 samples gives (150+1)/4 =
  // 37.
  block.cpuLoad = static_cast<uint32_t>((m_cpuLoadSum + m_cpuLoadCount / 2) /
                                        (static_cast<uint64_t>(m_cpuLoadCount) + 1));
  return true;
}

// ---- endpoints

void HX_Conference::addServerMediaEP(const std::shared_ptr<HX_Endpoint>& endpoint, bool markGood) {
  // Own server endpoints come in pairs, one for the send stream (1) and one for the receive stream
  // (2), keyed by host and port. If either half is missing, a new pair is added, and both entries
  // share one copy of the endpoint.
  if (!endpoint) return;
  conference::PeerEndpoint* sender = m_ownEndpoints.lookup(
      conference::kEpServerConnect, 1, endpoint->getHost(), endpoint->GetPort());
  conference::PeerEndpoint* receiver = m_ownEndpoints.lookup(
      conference::kEpServerConnect, 2, endpoint->getHost(), endpoint->GetPort());
  if (sender == nullptr || receiver == nullptr) {
    auto copy = std::make_shared<HX_Endpoint>(*endpoint);
    auto& s = m_ownEndpoints.add(1, std::make_unique<conference::PeerServerConnectEpAttr>(copy));
    if (markGood) s.state = conference::kEpStateWorked;
    auto& r = m_ownEndpoints.add(2, std::make_unique<conference::PeerServerConnectEpAttr>(copy));
    if (markGood) r.state = conference::kEpStateWorked;
    return;
  }
  // When both already exist, marking good promotes both together as soon as either is still not
  // proven. Other states are left as they are.
  if (markGood && (sender->state == conference::kEpStateNotProven ||
                   receiver->state == conference::kEpStateNotProven)) {
    sender->state = conference::kEpStateWorked;
    receiver->state = conference::kEpStateWorked;
  }
}

void HX_Conference::updateServerMediaEPlist(const HX_TransportEndpointList& list) {
  // Only adds entries and never marks them good, so states that were already proven survive a list
  // refresh.
  for (const auto& endpoint : list) addServerMediaEP(endpoint, false);
}

void HX_Conference::addMediaEPMulticast(const std::string& peerId, uint32_t key,
                                        const HXSockAddr& group, HX_StreamClient_Type clientType) {
  // A send-stream group stays in the conference's own list. Any other type goes to the peer's
  // list, obtained through addPeer.
  conference::PeerEndpointsList* list = &m_ownEndpoints;
  if (clientType != 1) list = &addPeer(peerId, 0)->getEndpointsList();
  // Removing first keeps at most one multicast endpoint of this type in the list, so a new group
  // replaces the old one.
  list->remove(conference::kEpServerMulticast, clientType);
  list->add(clientType, std::make_unique<conference::PeerServerMCastEpAttr>(group, key));
}

void HX_Conference::fillEndpointsList(HX_TransportEndpointList& out) const {
  // Counting from the current size lets entries already in out stay untouched. The own
  // server-connect endpoints are added only when no peer with a nonzero DC type contributed
  // anything.
  const size_t before = out.size();
  for (const auto& [id, peer] : m_peers) {
    if (peer.getDCType() != 0) peer.fillEndpointsList(out);
  }
  if (out.size() == before) {
    m_ownEndpoints.fillEndpointsList(out, [](const conference::PeerEndpoint& ep) {
      return ep.kind == conference::kEpServerConnect;
    });
  }
}

// A group conference always uses one trial stream. A call uses its first peer's count clamped to
// 1..5, so 0 gives 1 and 8 gives 5.
int HX_Conference::getTrialStreamCount() {
  if (isGroupConf()) return 1;
  conference::Peer* peer = firstPeer();
  const int count = peer != nullptr ? peer->getTrialStreamCount() : 0;
  return count <= 0 ? 1 : std::min(count, 5);
}

void HX_Conference::markEndpoint(int id, bool ok) {
  // Ids of 0 or less are ignored. In a call (type 0) whose peer may connect directly, the mark
  // goes to that peer's endpoints. Otherwise it goes to the own list, where a failure returns the
  // endpoint to not proven.
  if (id <= 0) return;
  conference::Peer* peer = m_type == 0 ? firstPeer() : nullptr;
  if (peer != nullptr && peer->getDCType() != 0) {
    peer->markEndpoint(id, ok);
    return;
  }
  if (conference::PeerEndpoint* ep = m_ownEndpoints.lookup(id)) {
    ep->state = ok ? conference::kEpStateWorked : conference::kEpStateNotProven;
  }
}

conference::EPStorage* HX_Conference::getEPStorage(const std::string& peerId,
                                                   HX_StreamClient_Type clientType) {
  // Only the receive stream of a type 6 conference stores endpoints with its peer; every other
  // case uses the conference itself.
  if (clientType == 2 && m_type == 6) {
    if (conference::Peer* peer = getPeer(peerId)) return peer;
  }
  return this;
}

bool HX_Conference::dcConnectTestDoneAllPeers() {
  // With no peers at all, this returns true.
  for (auto& [id, peer] : m_peers) {
    if (!peer.connectTestDoneAll()) return false;
  }
  return true;
}

void HX_Conference::directConnectTestEnd(ConferenceLock& lock, HX_DirectConnect_Type type) {
  // The TCP supervisor is dropped on every call, including repeated ones; only the per-peer ending
  // is guarded by the flag.
  m_tcpSupervisor.reset();
  // Runs once per conference: time-out, accept and hang-up may all end the tests.
  if ((flagOr(kFlagDCTestsEnded) & kFlagDCTestsEnded) != 0) return;
  for (auto& [id, peer] : m_peers) peer.directConnectTestEnd(lock, type);
}

bool HX_Conference::directConnectTcpSave(ConferenceLock&, const std::string& peerId, bool ok,
                                         int32_t endpointId, const HXSockAddr& localAddress,
                                         const HXSockAddr& remoteAddress) {
  // Returns false only for an unknown peer. A test result that connectTestDone does not accept
  // ends here with true, without announcing anyone.
  conference::Peer* peer = getPeer(peerId);
  if (peer == nullptr) return false;
  // The remote address is reached through the local interface: a link-local one needs its scope.
  HXSockAddr remote(remoteAddress);
  remote.setScopeId(localAddress.scopeId());
  if (!peer->connectTestDone(ok, endpointId, remote)) return true;
  // The peer is announced as soon as it has any successful test, even while other peers are still
  // testing. The tests count as ended only when every peer is done.
  const bool allDone = dcConnectTestDoneAllPeers();
  if (peer->getSuccessfulTests() > 0) notifyDirectConnectAvailable(*peer);
  if (allDone) flagOr(kFlagDCTestsEnded);
  return true;
}

bool HX_Conference::notifyDirectConnectAvailable(conference::Peer& peer) {
  // A peer is announced only after its endpoints are known, and only once. The announced flag is
  // set before the owner and store checks, so even an announcement that reaches no client manager
  // is never repeated. The result is true only when the manager accepted.
  const uint32_t flags = peer.getDCFlags();
  if ((flags & conference::Peer::kDCEndpointsKnown) == 0 ||
      (flags & conference::Peer::kDCAnnounced) != 0) {
    return false;
  }
  peer.setDCFlags(conference::Peer::kDCAnnounced);
  if (!isOwner(1) || m_store == nullptr) return false;
  HX_ClientManager* manager = m_store->getClientManager();
  return manager != nullptr && manager->TryAcceptDirect(peer.getId().c_str(), m_sid.c_str());
}

// ---- stream operations

std::shared_ptr<HX_SenderBase> HX_Conference::createSender(
    const std::string& myId, const std::string& peerId, HX_MeetingToolsFactory* tools,
    std::shared_ptr<HX_MediaFormatManagerAdapter> adapter) {
  auto sender = std::make_shared<HX_SenderBase>();
  // A group conference sends to its owner, a call to its peer.
  const std::string& receiverId = m_type != 0 ? m_owner : peerId;
  // Capabilities are set before the connection handler is registered. If registration fails, the
  // new stream is dropped and the current sender, possibly empty, is returned.
  sender->SetStreamCapabilites(tools, std::move(adapter), this, myId, receiverId);
  if (!HX_ConferenceConnectionFactory::addConnectionHandler(sender.get(), this)) return Sender();
  initSender(sender, tools);
  setSender(sender);
  return sender;
}

std::shared_ptr<HX_ReceiverBase> HX_Conference::createReceiver(const std::string& myId,
                                                               const std::string& peerId,
                                                               HX_MeetingToolsFactory* tools) {
  // At most one receive stream exists per peer: an existing stream is returned without any new
  // setup.
  if (auto existing = Receiver(peerId)) return existing;
  auto made = std::make_shared<HX_ReceiverBase>();
  made->SetStreamCapabilites(tools, this, peerId, myId);
  if (!HX_ConferenceConnectionFactory::addConnectionHandler(made.get(), this)) return nullptr;
  // The pool keeps a stream that another caller inserted meanwhile; that one is wired.
  const std::shared_ptr<HX_ReceiverBase> receiver = InsertReceiver(peerId, std::move(made));
  if (!receiver || !initReceiver(peerId, tools)) {
    ios_log("Can't create receiver");
    return nullptr;
  }
  return receiver;
}

uint32_t HX_Conference::firstTrialDelay(const std::string& peerId) const {
  // Only a call whose peer already reached this client (DC type 1) delays its first trial, by
  // kDirectPeerFirstTrialMs. Group conferences and other peers start at once.
  if (m_type != 0) return 0;
  const conference::Peer* peer = getPeer(peerId);
  return peer != nullptr && peer->getDCType() == 1 ? kDirectPeerFirstTrialMs : 0;
}

bool HX_Conference::connectSender(const std::string& peerId, const std::string& target,
                                  uint32_t networkType) {
  const std::shared_ptr<HX_SenderBase> sender = Sender();
  if (!sender) return false;
  // The meeting capabilities' send parameter travels with the type but the send stream has no
  // use for it: only the type is handed over.
  sender->setNetworkParam(networkType);
  return sender->startConnection(target, firstTrialDelay(peerId));
}

bool HX_Conference::connectReceiver(ConferenceLock& lock,
                                    const std::shared_ptr<HX_ReceiverBase>& receiver,
                                    const std::string& peerId, const std::string& networkId,
                                    const std::string& target) {
  const uint32_t filter = audioOnly ? kReceiveFilterAudioOnly : kReceiveFilterAll;
  return connectReceiver(lock, receiver, peerId, NextReceiverInfoHolder(networkId, target, filter));
}

bool HX_Conference::connectReceiver(ConferenceLock& lock,
                                    const std::shared_ptr<HX_ReceiverBase>& receiver,
                                    const std::string& peerId, const NextReceiverInfoHolder& info) {
  if (!receiver) return false;
  // A busy stream cannot start again: the start waits in the pool for its shutdown.
  if (!initReceiverCheck(receiver, peerId, info)) return true;
  // The delay and network type are read while the lock is still held, because both read conference
  // or store state.
  const uint32_t delay = firstTrialDelay(peerId);
  const uint32_t networkType = m_store != nullptr ? m_store->getNetworkType() : 0;
  // The start may wait for the stream lock, which stream threads hold while asking for the
  // conference: it runs without the conference lock.
  lock.TempUnlock();
  receiver->setNetworkParam(networkType);
  receiver->setNetworkId(info.networkId);
  return receiver->startConnection(info.target, delay);
}

bool HX_Conference::onReceiverConnected(ConferenceLock& lock, const std::string& myId,
                                        HX_MeetingToolsFactory* tools,
                                        const HX_PeerHolder& peer) {
  // A deleted conference starts nothing. Only types 6 (multicast) and 5 (server) start a receive
  // stream; any other type returns false.
  if (m_state == conference::kStateDeleted) return false;
  bool started = false;
  if (m_type == 6) {
    started = receiveMulticast(lock, myId, tools, peer);
  } else if (m_type == 5) {
    started = receiveFromServer(lock, myId, tools, peer);
  }
  if (!started) return false;
  // The start ran without the conference lock: the peer record is touched only with it again.
  if (!lock && !lock.ReLock()) return true;
  if (conference::Peer* known = getPeer(peer.peerId)) {
    known->deviceStatus = static_cast<int32_t>(peer.deviceStatus);
  }
  return true;
}

bool HX_Conference::receiveMulticast(ConferenceLock& lock, const std::string& myId,
                                     HX_MeetingToolsFactory* tools, const HX_PeerHolder& peer) {
  const HXIpAddress address = HXAddrFactory::get(peer.multicastAddress.c_str());
  // Only a group address: anything else would have the receive stream join a unicast host.
  if (!address.isMulticast()) return false;
  const HXSockAddr group(ip::Proto::udp, address, peer.multicastPort);
  // The group is registered as the peer's receive endpoint before the stream is created and
  // connected. The stream name and key then serve as its network id and target.
  addMediaEPMulticast(peer.peerId, peer.multicastKey, group, 2);
  const std::shared_ptr<HX_ReceiverBase> receiver = createReceiver(myId, peer.peerId, tools);
  const uint32_t filter = audioOnly ? kReceiveFilterAudioOnly : kReceiveFilterAll;
  return connectReceiver(lock, receiver, peer.peerId,
                         NextReceiverInfoHolder(peer.streamName, peer.streamKey, filter));
}

bool HX_Conference::receiveFromServer(ConferenceLock& lock, const std::string& myId,
                                      HX_MeetingToolsFactory* tools, const HX_PeerHolder& peer) {
  // Without a stream name there is nothing to connect to.
  if (peer.streamName.empty()) return false;
  // In a role conference a peer that sends video is on the podium.
  if (m_subType == 3 && (peer.mediaFilter & HX_ReceiverBase::kFilterVideo) != 0) {
    conference::Peer* known = getPeer(peer.peerId);
    // An unknown sender of video is added directly as a podium speaker. A known peer is promoted
    // only if it has the owner flag; other known peers keep their role.
    if (known == nullptr) {
      addPeer(peer.peerId, 0)->role = kRolePodiumSpeaker;
    } else if ((known->flags & conference::ParticipantInfoHolder::kOwner) != 0) {
      known->role = kRolePodiumSpeaker;
    }
  }
  const std::shared_ptr<HX_ReceiverBase> receiver = createReceiver(myId, peer.peerId, tools);
  return connectReceiver(lock, receiver, peer.peerId, peer.streamName, peer.streamKey);
}
