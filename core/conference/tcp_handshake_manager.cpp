/*
 * Picks, on each handshake step, the endpoint a TCP media stream tries next and starts a trial
 * towards it. createStreamInt works under the conference's lock. In a call whose peer has direct
 * TCP it prefers an accepted live connection, else the peer's client-connect endpoints, each
 * resting kRetryAfterMs between attempts; otherwise it takes the conference's server-connect
 * endpoints. m_lastId, shared by the steps and onHandshakeFinished, holds the endpoint last tried
 * so that a later step or the handshake's end can mark it.
 */
#include "core/conference/tcp_handshake_manager.h"

#include <algorithm>

#include "core/base/lock.h"
#include "core/conference/model/conference.h"
#include "core/conference/model/peer.h"
#include "core/conference/model/peer_endpoints.h"
#include "core/streams/media_stream_base.h"
#include "core/streams/media_stream_connection.h"
#include "core/streams/tcp_media_connection.h"
#include "core/wire/endpoint_record.h"

namespace {

// Between two trials, and the longest a trial may run (ms).
constexpr uint32_t kStepDelayMs = 800;
constexpr uint32_t kTrialLifetimeMs = 5000;

bool ConnectTcpTrial(HX_MediaStreamTrialConnection* trial, const std::string& host,
                     uint16_t port) {
  // A trial that is not a TCP trial fails the connect, and connectPeer is never called on it.
  auto* tcp = dynamic_cast<HX_MediaConnectionTrialTCP*>(trial);
  HX_MediaConnectionTrialTCP::ConnectTarget target;
  target.host = host;
  target.port = port;
  return tcp != nullptr && tcp->connectPeer(target);
}

}  // namespace

ConfHandshakeManagerDC::ConfHandshakeManagerDC(HX_MediaStreamBase* stream, uint64_t trialLimit,
                                               uint32_t stepMs, uint32_t lifetimeMs,
                                               HX_TickSource clock)
    : HXHandshakeManagerBase(trialLimit, stepMs, lifetimeMs),
      m_stream(stream),
      m_clock(std::move(clock)) {}

ConfHandshakeManagerDC::~ConfHandshakeManagerDC() { shutdownJobs(); }

int ConfHandshakeManagerDC::createStreamInt(CreateStreamResult& result, int32_t clientType) {
  result.kind = kNothingLeft;
  result.trial = nullptr;
  result.delay = 0;
  HX_Conference* conference = m_stream != nullptr ? m_stream->conference() : nullptr;
  if (conference == nullptr) return -1;
  HXAutoLock lock(conference->getLock());
  const int64_t now = m_clock();
  const int32_t lastId = m_lastId.load();
  // A set id means no handshake has finished since that endpoint's trial began, because
  // onHandshakeFinished clears it, so the endpoint is marked as not working before the next pick.
  if (lastId >= 0) conference->markEndpoint(lastId, false);
  // Endpoints attempted after threshold are still resting. `since` clamps it to 0 for the unsigned
  // lookup while the tick is below kRetryAfterMs.
  const int64_t threshold = now - kRetryAfterMs;
  const uint64_t since = threshold > 0 ? static_cast<uint64_t>(threshold) : 0;

  conference::Peer* peer = conference->getType() == 0 ? conference->firstPeer() : nullptr;
  conference::PeerEndpointsList* list = nullptr;
  conference::PeerEndpoint* candidate = nullptr;
  if (peer != nullptr && peer->dcHasTcp()) {
    list = &peer->getEndpointsList();
    // The far end's connection is taken first, unless this end's own connection wins a crossing
    // (both ends connecting to each other) and one of its trials still runs: the far end answers
    // that trial and keeps it, and drops its own, which this end then never answers.
    if (!m_stream->ownConnectionWinsCrossing() || getConnectionCount() == 0) {
      candidate = list->getTcpAccept(clientType);
    }
    if (candidate == nullptr) {
      candidate = list->getTcpConnect(lastId, conference::kEpClientConnect, clientType, since);
    }
    // With no usable peer endpoint the step asks again later rather than falling back to the
    // server's endpoints.
    if (candidate == nullptr) {
      result.kind = kAskLater;
      return 0;
    }
    // 0 is "never tried": the tick starts at 0 with the process, so a young process would
    // otherwise see every fresh endpoint as resting.
    if (candidate->lastAttempt != 0 && static_cast<int64_t>(candidate->lastAttempt) > threshold) {
      result.kind = kAskLater;
      // Worked example: an endpoint last tried at 5000 with a step at 6600 gives a threshold of
      // 1600 and a delay of 5000 - 1600 = 3400 ms, the moment the endpoint turns 5000 ms old.
      result.delay =
          candidate->lastAttempt - static_cast<uint64_t>(std::max<int64_t>(threshold, 0));
      return 0;
    }
  } else {
    list = &conference->getEndpointsList();
    // Outside a call with direct TCP only server-connect endpoints are looked up, and there is no
    // rest check on their last attempt.
    candidate = list->getTcpConnect(lastId, conference::kEpServerConnect, clientType, since);
    if (candidate == nullptr) {
      result.kind = 0;
      return 0;
    }
  }

  // An accepted live connection needs no connect. Its trial is taken out of the endpoint, bound to
  // this stream's handler and returned, and the endpoint is removed from the list.
  if (candidate->kind == conference::kEpClientAcceptLive) {
    HX_MediaStreamTrialConnection* live = candidate->getLiveStream(true);
    if (live == nullptr) return -1;
    live->bindNetHandler(m_stream->netHandler());
    list->remove(candidate->id);
    // Cleared so the next step marks no endpoint, since the accepted one is gone.
    m_lastId.store(-1);
    result.kind = kNewTrial;
    result.trial = live;
    return 0;
  }
  const std::shared_ptr<HX_Endpoint> endpoint = candidate->getEndpoint();
  if (!endpoint) {
    result.kind = 0;
    return 0;
  }
  // Both are recorded before connecting, so even a refused connect leaves the endpoint resting and
  // marked as not working at the next step. lastAttempt is kept at 1 or more because 0 means never
  // tried.
  m_lastId.store(candidate->id);
  candidate->lastAttempt = static_cast<uint64_t>(std::max<int64_t>(now, 1));
  HX_MediaStreamTrialConnection* trial = createTrialStream();
  if (trial == nullptr) return -1;
  if (!connectTrial(trial, endpoint->getHost(), endpoint->GetPort())) {
    // A refused trial is recycled here because result.trial stays null and the base never receives
    // it.
    trial->connRecycle();
    return -1;
  }
  result.kind = kNewTrial;
  result.trial = trial;
  return 0;
}

void ConfHandshakeManagerDC::onHandshakeFinished(HX_NetConnectionBase*,
                                                 hx::NetHandshakeConnectResult result, bool) {
  HX_Conference* conference = m_stream != nullptr ? m_stream->conference() : nullptr;
  if (conference == nullptr) return;
  HXAutoLock lock(conference->getLock());
  // The endpoint is marked working only on NetHandshakeConnected. Clearing the id stops the next
  // step from marking it false again, so a reconnect can start with it.
  conference->markEndpoint(m_lastId.load(), result == hx::NetHandshakeConnected);
  m_lastId.store(-1);
}

SenderHandshakeManagerDC::SenderHandshakeManagerDC(HX_MediaStreamBase* stream, uint64_t trialLimit)
    : ConfHandshakeManagerDC(stream, trialLimit, kStepDelayMs, kTrialLifetimeMs) {}

// The steps call this class's createStream: they end before it goes.
SenderHandshakeManagerDC::~SenderHandshakeManagerDC() { shutdownJobs(); }

HX_MediaStreamTrialConnection* SenderHandshakeManagerDC::createTrialStream() {
  return HX_SenderConnectionTrialTCP::create(m_stream->netHandler());
}

bool SenderHandshakeManagerDC::connectTrial(HX_MediaStreamTrialConnection* trial,
                                            const std::string& host, uint16_t port) {
  return ConnectTcpTrial(trial, host, port);
}

ReceiverHandshakeManagerDC::ReceiverHandshakeManagerDC(HX_MediaStreamBase* stream,
                                                       uint64_t trialLimit)
    : ConfHandshakeManagerDC(stream, trialLimit, kStepDelayMs, kTrialLifetimeMs) {}

ReceiverHandshakeManagerDC::~ReceiverHandshakeManagerDC() { shutdownJobs(); }

HX_MediaStreamTrialConnection* ReceiverHandshakeManagerDC::createTrialStream() {
  return HX_ReceiverConnectionTrialTCP::create(m_stream->netHandler());
}

bool ReceiverHandshakeManagerDC::connectTrial(HX_MediaStreamTrialConnection* trial,
                                              const std::string& host, uint16_t port) {
  return ConnectTcpTrial(trial, host, port);
}
