/*
 * Carries out one handshake step for a multicast send or receive stream. Under the conference lock
 * it reads the endpoint the server announced for the stream (group address and key), picks the
 * interface entry that matches the transport's local bind and the group's family, and hands the
 * base one trial made by the subclass's createTrialStream. The sender and receiver classes differ
 * only in the peer id, the client type (1 or 2) and the trial class they build. Any missing piece
 * ends the step with -1.
 */
#include "core/conference/mcast_handshake_manager.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/base/lock.h"
#include "core/conference/model/conference.h"
#include "core/conference/model/peer_endpoints.h"
#include "core/conference/store/conf_storage.h"
#include "core/net/address/if_addr_container.h"
#include "core/net/address/ip_address.h"
#include "core/net/address/ip_iface.h"
#include "core/net/address/sock_addr.h"
#include "core/net/loop/zserver.h"
#include "core/streams/media_stream_base.h"
#include "core/streams/udp_mcast_trial.h"
#include "core/transport/session.h"

namespace {

// Between two trials, and the longest a trial may run (ms).
constexpr uint32_t kStepDelayMs = 800;
constexpr uint64_t kTrialLifetimeMs = 5000;

// -1 when the entry has no interface object; selectMcastInterface then rejects the entry.
int32_t InterfaceIndex(const HXIpIfListItem& item) {
  return item.ifGet() != nullptr ? static_cast<int32_t>(item.ifGet()->index()) : -1;
}

}  // namespace

namespace hx::conference {

const HXIpIfListItem* selectMcastInterface(const HXIfIpAddrContainer& interfaces,
                                           const HXSockAddr& local, uint8_t groupFamily) {
  HXIpAddress address;
  if (!address.set(local)) return nullptr;
  const HXIpIfListItem* entry = interfaces.lookup(address);
  if (entry == nullptr) return nullptr;
  const int32_t index = InterfaceIndex(*entry);
  // The index comes from the original entry, so a replacement is always on the same interface.
  if (entry->family() != groupFamily) {
    entry = nullptr;
    for (const HXIpIfListItem& item : interfaces.getAddrSet()) {
      if (item.family() == groupFamily && InterfaceIndex(item) == index) {
        entry = &item;
        break;
      }
    }
  }
  // A found entry with index -1 is still rejected, since the scan could have matched any other
  // entry without an interface.
  return entry != nullptr && index >= 0 ? entry : nullptr;
}

}  // namespace hx::conference

ConfHandshakeManagerUDPMCast::ConfHandshakeManagerUDPMCast(HX_MediaStreamBase* stream,
                                                           uint64_t trialLimit)
    : HXHandshakeManagerBase(trialLimit, kStepDelayMs, kTrialLifetimeMs), m_stream(stream) {}

int ConfHandshakeManagerUDPMCast::createStreamInt(CreateStreamResult& result,
                                                  const std::string& peerId, int32_t clientType) {
  // Set first so that every early -1 return leaves no trial in the result.
  result.kind = kNothingLeft;
  result.trial = nullptr;
  HX_Conference* conference = m_stream != nullptr ? m_stream->conference() : nullptr;
  if (conference == nullptr || m_stream->netHandler() == nullptr) return -1;
  // Held for the whole step because the endpoint and group pointers read below belong to the
  // conference.
  HXAutoLock lock(conference->getLock());

  conference::EPStorage* store = conference->getEPStorage(peerId, clientType);
  conference::PeerEndpoint* endpoint =
      store != nullptr ? store->getEndpointsList().getUdpMcast(clientType) : nullptr;
  const HXSockAddr* group = endpoint != nullptr ? endpoint->getMCastTarget() : nullptr;
  if (group == nullptr || group->empty()) return -1;
  const std::shared_ptr<HX_TransportSession> transport = conference->getTransport();
  HXSockAddr local;
  if (!transport || !transport->getLocalBind(local) || local.empty()) return -1;
  if (conference->getStore() == nullptr) return -1;
  // A copy, so the selected entry stays valid after the lock is released.
  const HXIfIpAddrContainer interfaces = conference->getStore()->getIfAddrList();
  const HXIpIfListItem* entry =
      hx::conference::selectMcastInterface(interfaces, local, group->family());
  if (entry == nullptr) return -1;

  HX_MediaConnectionTrialUDPMcast* trial = createTrialStream();
  if (trial == nullptr) return -1;
  HX_MediaConnectionTrialUDPMcast::ConnectTarget target;
  target.group = *group;
  target.local = *entry;
  target.udpKey = endpoint->getUdpKey();
  // The base starts the trial it is handed: starting it here as well would open a second socket.
  if (!trial->connectPeer(target)) {
    // A trial that failed to connect goes back through connRecycle rather than delete.
    trial->connRecycle();
    return -1;
  }
  result.kind = kNewTrial;
  result.trial = trial;
  return 0;
}

SenderHandshakeManagerUDPMcast::~SenderHandshakeManagerUDPMcast() { shutdownJobs(); }

int SenderHandshakeManagerUDPMcast::createStream(CreateStreamResult& result) {
  // Client type 1 matches the own send stream's endpoint, which is announced with type 1.
  return createStreamInt(result, m_stream->GetReceiverId(), 1);
}

HX_MediaConnectionTrialUDPMcast* SenderHandshakeManagerUDPMcast::createTrialStream() {
  auto* socket = HXZServer::implantNative<HX_UdpMcastSocket>(-1, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  return new HX_SenderConnectionTrialUDPMcast(m_stream->netHandler(), socket);
}

ReceiverHandshakeManagerUDPMcast::~ReceiverHandshakeManagerUDPMcast() { shutdownJobs(); }

int ReceiverHandshakeManagerUDPMcast::createStream(CreateStreamResult& result) {
  // Client type 2 reads the sender peer's receive-stream endpoint, or the conference's own when
  // that peer is unknown.
  return createStreamInt(result, m_stream->GetSenderId(), 2);
}

HX_MediaConnectionTrialUDPMcast* ReceiverHandshakeManagerUDPMcast::createTrialStream() {
  auto* socket = HXZServer::implantNative<HX_UdpMcastSocket>(-1, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  return new HX_ReceiverConnectionTrialUDPMcast(m_stream->netHandler(), socket);
}
