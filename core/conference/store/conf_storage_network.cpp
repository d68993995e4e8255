// The conference store's side of the transport: a new network mode or interface list, a new
// local address of the signalling connection, and the server's media endpoints.
#include "core/conference/store/conf_storage.h"
#include "core/net/address/sock_addr.h"
#include "core/streams/media_stream_base.h"
#include "core/transport/session.h"

namespace {

// Runs with the write lock released: a reconnect closes the stream's connection, whose handler
// takes the stream lock, and restarts its handshake manager.
void ReconnectToServer(const conference::MediaStreamList& streams) {
  for (const auto& stream : streams) stream->reconnectServer();
}

}  // namespace

void HX_ConfStorage::setNetworkType(uint32_t type, const HXIfIpAddrContainer& interfaces) {
  HXSockAddr localAddress;
  // Without a signalling connection the streams have no path to judge against yet.
  const bool bound = m_transport && m_transport->getLocalBind(localAddress);
  conference::MediaStreamList streams;
  {
    HXAutoLock guard(m_wlock);
    m_networkType = type;
    if (type != 0) {
      m_ifAddrs = interfaces;
      if (bound) {
        for (const auto& [id, conference] : m_table) {
          conference->setNetworkTypeNL(type, interfaces, localAddress, streams);
        }
      }
    }
  }
  ReconnectToServer(streams);
}

void HX_ConfStorage::onTransportLocalBindUpdated(const HXSockAddr& address) {
  conference::MediaStreamList streams;
  {
    HXAutoLock guard(m_wlock);
    for (const auto& [id, conference] : m_table) {
      conference->onTransportLocalBindUpdatedNL(address, streams);
    }
  }
  ReconnectToServer(streams);
}

void HX_ConfStorage::updateServerMediaEPList(const std::string& serverId,
                                             const HX_TransportEndpointList& endpoints) {
  HXAutoLock guard(m_wlock);
  for (const auto& [id, conference] : m_table) {
    if (conference->getServerId() == serverId) conference->updateServerMediaEPlist(endpoints);
  }
}
