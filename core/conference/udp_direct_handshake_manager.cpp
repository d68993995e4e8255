/*
 * Builds the connection of a call's direct UDP streams in a single step, with no trials. The send
 * stream's manager creates the shared HX_ConnectionUdpDirect under the conference's lock and gives
 * it to its handler. A receive stream's manager takes that same connection from the conference
 * sender's handler, so until the sender has made it, the receiver asks again after kStepDelayMs.
 * Each successful step returns a usable connection wrapped for the stream's handler; any other
 * case fails with kNothingLeft.
 */
#include "core/conference/udp_direct_handshake_manager.h"

#include <memory>

#include "core/base/lock.h"
#include "core/conference/model/conference.h"
#include "core/conference/store/conference_lock.h"
#include "core/streams/media_stream_base.h"
#include "core/streams/sender_base.h"
#include "core/streams/udp_direct_connection.h"
#include "core/streams/udp_direct_media_connection.h"
#include "core/streams/udp_receiver_handlers.h"
#include "core/streams/udp_sender_direct.h"

namespace {

// Between two steps, and the base's trial lifetime (ms); no trial ever runs here.
constexpr uint32_t kStepDelayMs = 800;
constexpr uint64_t kTrialLifetimeMs = 5000;

int Fail(HXHandshakeManagerBase::CreateStreamResult& result) {
  result.kind = HXHandshakeManagerBase::kNothingLeft;
  return -1;
}

}  // namespace

ConfHandshakeManagerUdpDC::ConfHandshakeManagerUdpDC(HX_MediaStreamBase* stream,
                                                     uint64_t trialLimit)
    : HXHandshakeManagerBase(trialLimit, kStepDelayMs, kTrialLifetimeMs), m_stream(stream) {}

// The steps call the leaf's createStream: they end before it goes.
SenderHandshakeManagerUdpDC::~SenderHandshakeManagerUdpDC() { shutdownJobs(); }

int SenderHandshakeManagerUdpDC::createStream(CreateStreamResult& result) {
  auto* handler = dynamic_cast<HX_SenderUDPDirect*>(m_stream->netHandler());
  HX_Conference* conference = m_stream->conference();
  // A handler that already holds a connection fails the step, so a repeated step never replaces
  // the shared connection that receive streams use.
  if (handler == nullptr || conference == nullptr || handler->getConnection()) {
    return Fail(result);
  }
  std::shared_ptr<HX_ConnectionUdpDirect> direct;
  {
    ConferenceLock lock;
    lock.set(conference);
    lock.Lock(conference->getLock());
    direct = std::make_shared<HX_ConnectionUdpDirect>(lock);
    // A failed list fails the step too. The lock is released when the block ends, before the
    // handler is touched.
    if (!direct->createConnList(lock, m_stream->GetReceiverId())) return Fail(result);
  }
  handler->setConnection(direct);
  result.kind = kUsableNow;
  result.usable = new HX_SenderConnectionRegularUdpDirect(handler, direct);
  return 0;
}

ReceiverHandshakeManagerUdpDC::~ReceiverHandshakeManagerUdpDC() { shutdownJobs(); }

int ReceiverHandshakeManagerUdpDC::createStream(CreateStreamResult& result) {
  auto* handler = dynamic_cast<HX_ReceiverUDPDirect*>(m_stream->netHandler());
  HX_Conference* conference = m_stream->conference();
  if (handler == nullptr || conference == nullptr) return Fail(result);
  const std::shared_ptr<HX_SenderBase> sender = conference->Sender();
  auto* senderHandler =
      sender ? dynamic_cast<HX_SenderUDPDirect*>(sender->netHandler()) : nullptr;
  if (senderHandler == nullptr) return Fail(result);
  std::shared_ptr<HX_ConnectionUdpDirect> direct = senderHandler->getConnection();
  if (!direct) {
    // The send stream's step has not made the shared connection yet.
    result.kind = kAskLater;
    result.delay = kStepDelayMs;
    return 0;
  }
  // The receiver's handler gets the very connection object the sender's handler holds, not a
  // separate one.
  handler->setConnection(direct);
  result.kind = kUsableNow;
  result.usable = new HX_ReceiverConnectionRegularUdpDirect(handler, handler, std::move(direct));
  return 0;
}
