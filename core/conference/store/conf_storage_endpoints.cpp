// The conference store's handling of a peer's endpoints reported by the server: the filter
// against the client's own addresses, the UDP streams supervisor, and the start of the direct
// tests in the private calls waiting for that peer.
#include <sys/socket.h>

#include <limits>

#include "core/conference/store/conf_storage.h"
#include "core/streams/net_listener.h"
#include "core/streams/tcp_streams_supervisor.h"
#include "core/streams/udp_direct_trial_list.h"
#include "core/streams/udp_streams_supervisor.h"
#include "core/transport/session.h"

namespace {

// A call whose peer may be tested: verified, private and still being set up.
bool TakesPeerEndpoints(const HX_Conference& conference) {
  return conference.getType() == 0 && conference.isVerified() &&
         conference.getState() == conference::kStateRequested;
}

bool HasUdpEndpoint(const conference::PeerEndpointMap& endpoints) {
  for (const auto& [address, endpoint] : endpoints) {
    if (address.sysSockType() == SOCK_DGRAM) return true;
  }
  return false;
}

}  // namespace

bool HX_ConfStorage::onPeerEndpointsUpdate(const std::string& peer,
                                           const HX_TransportEndpointList& list, bool noDirect) {
  PeerEndpointsNotice notice{peer, {}, {}, noDirect};
  for (const auto& endpoint : list) {
    notice.hosts.push_back(endpoint->getHost() + ":" + std::to_string(endpoint->GetPort()));
    notice.families.push_back(endpoint->GetFamily());
  }
  {
    HXAutoLock guard(m_wlock);
    m_peerEndpointUpdates.push_back(std::move(notice));
  }

  const HXZAcceptorInfo acceptors = getNetworkAcceptors();
  conference::PeerEndpointMap endpoints;
  HX_TcpStreamsSupervisor::createFilteredEpList(endpoints, list, acceptors, getIfAddrList());
  if (endpoints.empty()) return true;

  ConferenceLock lock;
  lock.Lock(m_wlock);
  HX_UdpStreamsSupervisor* udpStreams = udpStreamsForEndpointsNL(endpoints);
  bool taken = false;
  // A call may release the lock: the walk looks up the next higher id afresh each time.
  int32_t after = std::numeric_limits<int32_t>::min();
  for (;;) {
    const auto next = m_table.upper_bound(after);
    if (next == m_table.end()) break;
    after = next->first;
    if (!TakesPeerEndpoints(*next->second)) continue;
    lock.set(next->second);
    if (lock->peerEndpointsUpdate(lock, udpStreams, peer, endpoints, noDirect)) {
      taken = true;
    }
    if (!lock.isLocked()) lock.ReLock();
  }
  return taken;
}

HX_UdpStreamsSupervisor* HX_ConfStorage::udpStreamsForEndpointsNL(
    const conference::PeerEndpointMap& endpoints) {
  if (m_udpStreams == nullptr && m_transport != nullptr && HasUdpEndpoint(endpoints)) {
    if (const auto listener = m_transport->getNetListener()) {
      m_udpStreams = listener->makeUdpStreamsSupervisor(this);
    }
  }
  // A supervisor whose listener has stopped stays (lists made on it point to it), unused.
  if (m_udpStreams == nullptr || m_udpStreams->getListener() == nullptr) return nullptr;
  return m_udpStreams.get();
}

void HX_ConfStorage::setNetworkAcceptors(const HXZAcceptorInfo& acceptors) {
  HXAutoLock guard(m_wlock);
  m_acceptors = acceptors;
}

HXZAcceptorInfo HX_ConfStorage::getNetworkAcceptors() {
  HXAutoLock guard(m_wlock);
  return m_acceptors;
}
