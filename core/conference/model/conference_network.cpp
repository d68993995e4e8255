// A conference's part in a change of the network or of the signalling connection's local
// address: which of its streams must look for a new connection. The streams are only collected
// here, under the conference lock; reconnecting them is the store's job once the lock is free.
#include "core/conference/model/conference.h"
#include "core/net/address/if_addr_container.h"
#include "core/net/address/if_addr_container_ts.h"
#include "core/net/loop/zserver.h"
#include "core/streams/receiver_base.h"
#include "core/streams/sender_base.h"

namespace {

// A conference still being set up or joined has streams worth keeping; a new one has none yet
// and a deleted one is taking its streams down.
bool FollowsNetworkChanges(conference::State state) {
  return state == conference::kStateRequested || state == conference::kStateJoined;
}

}  // namespace

void HX_Conference::setNetworkTypeNL(uint32_t type, const HXIfIpAddrContainer& interfaces,
                                     const HXSockAddr& localAddress,
                                     conference::MediaStreamList& out) {
  if (!FollowsNetworkChanges(m_state)) return;
  if (const auto sender = Sender()) sender->setNetworkParam(type);
  for (const auto& [id, peer] : m_peers) {
    if (const auto receiver = Receiver(id)) receiver->setNetworkParam(type);
  }
  checkStreamReconnectOnTransportUpdate(interfaces, localAddress, out);
}

void HX_Conference::onTransportLocalBindUpdatedNL(const HXSockAddr& localAddress,
                                                  conference::MediaStreamList& out) {
  if (!FollowsNetworkChanges(m_state)) return;
  HXIfIpAddrContainer interfaces;
  if (const HXIfIpAddrContainerTS* current = HXZServer::getIfAddrList()) {
    interfaces.set(current->getAddrList());
  }
  checkStreamReconnectOnTransportUpdate(interfaces, localAddress, out);
}

void HX_Conference::checkStreamReconnectOnTransportUpdate(const HXIfIpAddrContainer& interfaces,
                                                          const HXSockAddr& localAddress,
                                                          conference::MediaStreamList& out) {
  const auto sender = Sender();
  if (sender && sender->reconnectRequired(interfaces, localAddress)) out.push_back(sender);
  for (const auto& [id, peer] : m_peers) {
    const auto receiver = Receiver(id);
    if (receiver && receiver->reconnectRequired(interfaces, localAddress)) {
      out.push_back(receiver);
    }
  }
}
