/*
 * Adapts a stream's media connection to a shared HX_ConnectionUdpDirect. Sending, buffer size,
 * send state and timers pass straight to the list, and each call does nothing or returns 0 when
 * there is no list. The sender and receiver subclasses register with the list in their
 * constructors and leave it in unregister. end runs at most once, guarded by an atomic flag, and
 * deletes the object through a job on the network loop, or at once when the job cannot be
 * scheduled.
 */
#include "core/streams/udp_direct_media_connection.h"

#include "core/base/stored_task.h"
#include "core/conference/model/conference.h"
#include "core/conference/store/conference_lock.h"
#include "core/net/loop/zserver.h"
#include "core/streams/media_stream_base.h"
#include "core/streams/media_stream_net_handler.h"
#include "core/streams/udp_nhp_sink.h"
#include "core/streams/udp_sender_base.h"

HX_MediaConnectionUDPDirect::HX_MediaConnectionUDPDirect(
    HX_MediaStreamNetHandler* handler, std::shared_ptr<HX_ConnectionUdpDirect> direct)
    : HX_UdpSendConnection(handler), m_direct(std::move(direct)) {}

HX_MediaConnectionUDPDirect::~HX_MediaConnectionUDPDirect() = default;

size_t HX_MediaConnectionUDPDirect::sendData(const uint8_t* data, size_t size) {
  return m_direct ? m_direct->Send(data, size) : 0;
}

uint64_t HX_MediaConnectionUDPDirect::getSendBufferSize() {
  return m_direct ? m_direct->getSndBufSize() : 0;
}

void HX_MediaConnectionUDPDirect::setSendState(bool on) {
  if (m_direct) m_direct->setSendState(on);
}

void HX_MediaConnectionUDPDirect::startConnTimer(uint32_t id, uint64_t ms) {
  if (m_direct) m_direct->startTimer(id, ms);
}

// Walks from the handler to its owning stream and then to the stream's conference, and returns
// false at the first missing link. On true, the conference's lock is held through the caller's
// ConferenceLock.
bool HX_MediaConnectionUDPDirect::getConferenceLock(ConferenceLock& lock) {
  HX_MediaStreamBase* stream = netHandler() != nullptr ? netHandler()->owner() : nullptr;
  HX_Conference* conference = stream != nullptr ? stream->conference() : nullptr;
  if (conference == nullptr) return false;
  lock.set(conference);
  lock.Lock(conference->getLock());
  return true;
}

void HX_MediaConnectionUDPDirect::onConnectionBreak() {
  // A notice that arrives after end finds the object still alive, because deletion waits for the
  // loop, and it must do nothing.
  if (ended()) return;
  if (netHandler() != nullptr) netHandler()->onConnectionBreak(this);
  connRecycle();
}

// Unlike onConnectionBreak, this ends the connection directly rather than recycling it, so a
// sender never asks the already stopped list to stop again.
void HX_MediaConnectionUDPDirect::onHandlersStopped() {
  if (ended()) return;
  if (netHandler() != nullptr) netHandler()->onConnectionBreak(this);
  end();
}

void HX_MediaConnectionUDPDirect::end() {
  // exchange makes a second call, from any thread, return here.
  if (m_ended.exchange(true)) return;
  // Leaves the list before the deletion is queued, so the list hands out no new callbacks to this
  // object.
  unregister();
  if (!HXZServer::ScheduleNetworkJob(
          HXCallback::Save(this, &HX_MediaConnectionUDPDirect::deleteOnLoop), 0)) {
    // Nothing may touch the object after this point.
    delete this;
  }
}

// ---- sender

HX_SenderConnectionRegularUdpDirect::HX_SenderConnectionRegularUdpDirect(
    HX_SenderUDPBase* handler, std::shared_ptr<HX_ConnectionUdpDirect> direct)
    : HX_MediaConnectionUDPDirect(handler, std::move(direct)), m_sender(handler) {
  // The connection is the list's sender from construction, before start is called.
  if (m_direct) m_direct->setSender(this);
}

// While the connection is still the list's sender and stop succeeds, the connection ends later
// through onHandlersStopped. Otherwise, with no list, another sender in its place, or a failed
// stop, it ends here.
void HX_SenderConnectionRegularUdpDirect::connRecycle() {
  if (ended()) return;
  // A stopped list ends this connection through onHandlersStopped.
  if (m_direct && m_direct->sender() == this && m_direct->stop()) return;
  end();
}

bool HX_SenderConnectionRegularUdpDirect::onReadyToSend() {
  if (ended()) return false;
  onReadySend();
  return true;
}

void HX_SenderConnectionRegularUdpDirect::onTimerExpired(uint32_t type) {
  if (ended()) return;
  // Only the pacing timer is forwarded to the sender, and other timer types are ignored.
  if (type == HX_SenderUDPBase::kPacingTimerId && m_sender != nullptr) {
    m_sender->onBandwidthDelayTimer();
  }
}

void HX_SenderConnectionRegularUdpDirect::unregister() {
  // Clears the slot only while it still points at this connection, so a later connection that took
  // the sender slot is not removed.
  if (m_direct && m_direct->sender() == this) m_direct->setSender(nullptr);
}

// ---- receiver

HX_ReceiverConnectionRegularUdpDirect::HX_ReceiverConnectionRegularUdpDirect(
    HX_MediaStreamNetHandler* handler, HX_NhpDataSink* sink,
    std::shared_ptr<HX_ConnectionUdpDirect> direct)
    : HX_MediaConnectionUDPDirect(handler, std::move(direct)), m_sink(sink) {
  // Registered as the list's receiver, but data is delivered only after start.
  if (m_direct) m_direct->setReceiver(this);
}

void HX_ReceiverConnectionRegularUdpDirect::connRecycle() { end(); }

void HX_ReceiverConnectionRegularUdpDirect::onDataReceived(const uint8_t* data, size_t size) {
  // The whole datagram is one packet, so its size is passed both as the packet size and as the
  // datagram size.
  if (started() && !ended() && m_sink != nullptr) m_sink->onNHPDataReceived(data, size, size);
}

void HX_ReceiverConnectionRegularUdpDirect::unregister() {
  // Same rule as the sender: a receiver slot taken by another connection stays as it is.
  if (m_direct && m_direct->receiver() == this) m_direct->setReceiver(nullptr);
}
