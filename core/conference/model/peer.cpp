/*
 * Keeps a peer's direct-connection state: the chosen connection type, test flags, the best round
 * trip and a list of endpoints to try, plus a holder that pairs an extra-video state with a
 * scheduled job. Endpoint maps come in through directConnectTestBegin or setEndpoints, which split
 * them into UDP-direct entries and paired connect entries. Results come back through
 * connectTestDone and markEndpoint, which update entry states and the type. The tests-done flag is
 * set once no connect or UDP-direct entry is still unproven, or when directConnectTestEnd or
 * directConnectTestClear runs, and no method here clears it. An m_dcType of 4 acts as the unset
 * value that the first result may replace.
 */
#include "core/conference/model/peer.h"

#include "core/base/tick_clock.h"
#include "core/net/loop/zserver.h"

namespace conference {

// ---- extra video

ExtraVideoInfoHolder::~ExtraVideoInfoHolder() {
  // A zero id means no job is held; any other id is unscheduled when the holder is destroyed.
  if (m_jobId != 0) HXZServer::UnScheduleJob(m_jobId, false, true);
}

// Takes over the job id and zeroes it in the source, so only one holder ever unschedules that job.
ExtraVideoInfoHolder::ExtraVideoInfoHolder(ExtraVideoInfoHolder&& other) noexcept
    : m_extraVideo(other.m_extraVideo), m_jobId(other.m_jobId), m_changed(other.m_changed) {
  other.m_jobId = 0;
}

ExtraVideoInfoHolder& ExtraVideoInfoHolder::operator=(ExtraVideoInfoHolder&& other) noexcept {
  if (this != &other) {
    // Unschedules the job this holder already owns before its id is overwritten by the other's.
    if (m_jobId != 0) HXZServer::UnScheduleJob(m_jobId, false, true);
    m_extraVideo = other.m_extraVideo;
    m_jobId = other.m_jobId;
    m_changed = other.m_changed;
    other.m_jobId = 0;
  }
  return *this;
}

// Every state except 2 stamps the change time from the tick clock; state 2 keeps the previous
// stamp.
void ExtraVideoInfoHolder::setExtraVideoState(ExtraVideo state, uint32_t jobId) {
  m_extraVideo = state;
  m_jobId = jobId;
  if (state != 2) m_changed = static_cast<uint64_t>(hx::GetTickCount());
}

// Unlike setExtraVideoState, state 2 zeroes the job id here, so the destructor will not unschedule
// it; other states only refresh the change time.
void ExtraVideoInfoHolder::updateExtraVideoState(ExtraVideo state) {
  m_extraVideo = state;
  if (state == 2) {
    m_jobId = 0;
  } else {
    m_changed = static_cast<uint64_t>(hx::GetTickCount());
  }
}

// ---- peer

Peer::Peer(std::string id, PeerState state)
    : ParticipantInfoHolder(1, false, 0x10001), m_id(std::move(id)), m_peerState(state) {}

Peer::~Peer() = default;

// Only the first type sticks: once m_dcType has left 4, the call changes nothing and returns
// false.
bool Peer::setFirstDCType(HX_DirectConnect_Type type) {
  if (m_dcType != 4) return false;
  m_dcType = type;
  return true;
}

// True once tests are done, even if no type was ever set, or as soon as any type other than 4 is
// set.
bool Peer::isDCTypeDefined() const { return (m_dcFlags & kDCTestsDone) != 0 || m_dcType != 4; }

// The address is not used; an accepted connection sets type 1 only while the type is still 4.
bool Peer::setAcceptDC(const HXSockAddr&) {
  if (m_dcType != 4) return false;
  m_dcType = 1;
  return true;
}

// Type 0 makes the count zero, whatever the list holds.
size_t Peer::getDCcount(PeerEndpointType kind) const {
  return m_dcType == 0 ? 0 : m_endpoints.getDCcount(kind);
}

// Keeps the smallest round trip, with 0 meaning none yet; for example, 30, then 20, then 25 leaves
// 20.
void Peer::setDCRtt(uint64_t rtt) {
  if (m_dcRtt == 0 || rtt < m_dcRtt) m_dcRtt = rtt;
}

// TCP counts if the type is 2, if a client-connect entry has worked or is still unproven, or if an
// accept-live entry holds a connection.
bool Peer::dcHasTcp() const {
  if (m_dcType == 0) return false;
  if (m_dcType == 2) return true;
  for (const PeerEndpoint& ep : m_endpoints.list()) {
    if (ep.kind == kEpClientConnect &&
        (ep.state == kEpStateWorked || ep.state == kEpStateNotProven))
      return true;
    if (ep.kind == kEpClientAcceptLive &&
        static_cast<const PeerClientAcceptLiveEpAttr*>(ep.attribute.get())->connection() !=
            nullptr) {
      return true;
    }
  }
  return false;
}

// UDP counts if the type is 6 or if any UDP-direct entry has reached kEpStateUdpReached.
bool Peer::dcHasUdp() const {
  if (m_dcType == 0) return false;
  if (m_dcType == 6) return true;
  for (const PeerEndpoint& ep : m_endpoints.list()) {
    if (ep.kind == kEpClientUdpDirect && ep.state == kEpStateUdpReached) return true;
  }
  return false;
}

// One trial per client-connect entry, plus one for type 1; for example, three connect entries with
// type 1 give 4.
int Peer::getTrialStreamCount() {
  if (m_dcType == 0) return 0;
  return static_cast<int>(m_endpoints.getDCcount(kEpClientConnect)) + (m_dcType == 1 ? 1 : 0);
}

// Only client-connect entries are marked; a failure drops the entry to not proven, while a success
// also repairs its twin.
void Peer::markEndpoint(int id, bool ok) {
  PeerEndpoint* ep = m_endpoints.lookup(id);
  if (ep == nullptr || ep->kind != kEpClientConnect) return;
  ep->state = ok ? kEpStateWorked : kEpStateNotProven;
  if (!ok) return;
  // A stream that reached the address proves it for its twin of the other stream as well. The
  // twin may still carry the failure of a direct ping (which the peer refuses once the call is
  // up): left so, that stream could only wait for the peer to connect to this side, and after
  // this side's address changes the peer only knows the old one.
  const std::shared_ptr<HX_Endpoint> endpoint = ep->getEndpoint();
  if (!endpoint) return;
  // Client type 1 looks for its twin under 2; any other type looks under 1.
  const HX_StreamClient_Type other = ep->clientType == 1 ? 2 : 1;
  PeerEndpoint* twin =
      m_endpoints.lookup(kEpClientConnect, other, endpoint->getHost(), endpoint->GetPort());
  // Only a failed twin is lifted; an unproven twin is left to its own test.
  if (twin != nullptr && twin->state == kEpStateFailed) twin->state = kEpStateWorked;
}

void Peer::fillEndpointsList(HX_TransportEndpointList& out) const {
  m_endpoints.fillEndpointsList(out,
                                [](const PeerEndpoint& ep) { return ep.kind == kEpClientConnect; });
}

void Peer::directConnectTestBegin(const PeerEndpointMap& endpoints,
                                  PeerClientUdpDirect::TrialListSource trialList) {
  m_dcFlags |= kDCEndpointsKnown;
  setEndpoints(endpoints, std::move(trialList));
}

void Peer::setEndpoints(const PeerEndpointMap& endpoints,
                        PeerClientUdpDirect::TrialListSource trialList) {
  for (const auto& [address, endpoint] : endpoints) {
    if (!endpoint) continue;
    // Endpoint types 2 and 3 (the low bit is masked off) become one UDP-direct entry under client
    // type 5, added only when no entry with that address exists. All other types become a connect
    // pair for client types 1 and 2.
    if ((endpoint->GetType() & ~1) == 2) {
      auto attribute = std::make_unique<PeerClientUdpDirect>(address, endpoint, trialList);
      if (!m_endpoints.exists(5, *attribute)) m_endpoints.add(5, std::move(attribute));
    } else {
      // The sender's and the receiver's trial share one copy of the endpoint, so that the
      // address a test reaches is seen by both.
      auto copy = std::make_shared<HX_Endpoint>(*endpoint);
      m_endpoints.add(1, std::make_unique<PeerClientConnectEpAttr>(copy));
      m_endpoints.add(2, std::make_unique<PeerClientConnectEpAttr>(copy));
    }
  }
}

// The tested entry and its client-type 2 twin both take the result, and on success both adopt the
// reached address. A success also counts and turns an unset type 4 into 2, even when endpointId
// matches no entry.
bool Peer::connectTestDone(bool ok, int32_t endpointId, const HXSockAddr& address) {
  PeerEndpoint* tested = m_endpoints.lookup(endpointId);
  if (tested != nullptr && tested->kind == kEpClientConnect) {
    auto* attribute = static_cast<PeerClientConnectEpAttr*>(tested->attribute.get());
    PeerEndpoint* twin = nullptr;
    if (const auto endpoint = tested->getEndpoint()) {
      twin = m_endpoints.lookup(kEpClientConnect, 2, endpoint->getHost(), endpoint->GetPort());
    }
    const int32_t state = ok ? kEpStateWorked : kEpStateFailed;
    tested->state = state;
    if (twin != nullptr) twin->state = state;
    if (ok) {
      attribute->setEndpoint(address);
      // When the tested entry is itself client type 2, the lookup returns it, so the address is
      // not set twice.
      if (twin != nullptr && twin != tested) {
        static_cast<PeerClientConnectEpAttr*>(twin->attribute.get())->setEndpoint(address);
      }
    }
    attribute->forgetPing();
  }
  if (ok) {
    ++m_successfulTests;
    if (m_dcType == 4) m_dcType = 2;
  }
  return connectTestDoneAll();
}

// Once the flag is set, every later call returns at once; otherwise any connect or UDP-direct
// entry still unproven keeps the tests open.
bool Peer::connectTestDoneAll() {
  if ((m_dcFlags & kDCTestsDone) != 0) return true;
  for (const PeerEndpoint& ep : m_endpoints.list()) {
    if ((ep.kind == kEpClientConnect || ep.kind == kEpClientUdpDirect) &&
        ep.state == kEpStateNotProven) {
      return false;
    }
  }
  m_dcFlags |= kDCTestsDone;
  return true;
}

void Peer::directConnectTestEnd(ConferenceLock& lock, HX_DirectConnect_Type type) {
  m_endpoints.directConnectTestEnd(lock);
  m_dcFlags |= kDCTestsDone;
  // A reported type fills m_dcType only while it is still unset, and a report of 4 changes
  // nothing.
  if (type != 4 && m_dcType == 4) m_dcType = type;
}

void Peer::directConnectTestClear(ConferenceLock& lock) {
  // Type 0 makes the counts and the TCP and UDP checks above return zero or false; each entry
  // releases its connection before the list is emptied.
  m_dcType = 0;
  m_dcFlags |= kDCTestsDone;
  m_endpoints.clearConnections(lock);
}

}  // namespace conference
