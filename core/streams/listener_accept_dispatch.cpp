// The accept router's side towards the conference storage: stream requests to the named
// conference, direct pings to the storage's decisions.
#include "core/conference/model/conference.h"
#include "core/conference/store/conf_storage.h"
#include "core/conference/store/conference_lock.h"
#include "core/net/socket/socket_data_handler.h"
#include "core/streams/listener_accept.h"
#include "core/streams/receiver_base.h"
#include "core/streams/sender_base.h"

namespace hx::streams {

namespace {

// Both ends of the accepted connection, when the socket can tell them.
bool SocketAddresses(HXZADataHandler* handler, HXSockAddr& local, HXSockAddr& remote) {
  const int handle = handler->GetHandle();
  // The addresses come from the live socket. If the handle is gone or either lookup fails, the
  // caller skips directAccept.
  return handle != -1 && local.setFromLiveLocal(handle) && remote.setFromLiveRemote(handle);
}

}  // namespace

void ListenerAcceptRouter::acceptReceiver(HXZADataHandler* handler, const std::string& peerId,
                                          const std::string& conference) {
  ConferenceLock lock;
  // An unknown or deleted conference is left untouched, and the probe closes the connection.
  if (!m_store->getConferenceLock(lock, conference) ||
      lock->getState() == ::conference::kStateDeleted) {
    return;
  }
  // The stream is looked up before accepting, to learn whether the peer already has one.
  const std::shared_ptr<HX_ReceiverBase> receiver = lock->Receiver(peerId);
  HXSockAddr local;
  HXSockAddr remote;
  // Without a receive stream, the peer may have reached this client directly for the first time,
  // so the conference records the direct path first. Without readable addresses, that step is
  // skipped.
  if (!receiver && SocketAddresses(handler, local, remote)) {
    lock->directAccept(local, remote, peerId, -1);
  }
  // With no stream there is nothing to reconnect, but an accepted connection still waits in the
  // conference for the stream that will take it.
  if (!lock->acceptStreamReceiver(handler, peerId) || !receiver) return;
  // The stream's reconnect takes its own locks and may call back into the conference.
  lock.Unlock();
  // The shared_ptr copy keeps the stream alive after the conference lock is released.
  receiver->onConnectionAccepted();
}

void ListenerAcceptRouter::acceptSender(HXZADataHandler* handler, const std::string& peerId,
                                        const std::string& conference) {
  ConferenceLock lock;
  if (!m_store->getConferenceLock(lock, conference) ||
      lock->getState() == ::conference::kStateDeleted) {
    return;
  }
  // The conference has a single send stream, so the peer id does not select it here.
  const std::shared_ptr<HX_SenderBase> sender = lock->Sender();
  HXSockAddr local;
  HXSockAddr remote;
  if (!sender && SocketAddresses(handler, local, remote)) {
    lock->directAccept(local, remote, peerId, -1);
  }
  if (!lock->acceptStreamSender(handler, peerId) || !sender) return;
  // The lock is released before reconnecting, for the same reason as in acceptReceiver.
  lock.Unlock();
  sender->onConnectionAccepted();
}

void ListenerAcceptRouter::onWantAccept(const HXZeroHandshakeSimple* ping, bool& accept) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // With no storage, the ping is refused.
  if (m_store == nullptr) {
    accept = false;
    return;
  }
  m_store->onWantAcceptDirectRequest(ping, accept);
}

void ListenerAcceptRouter::onPingDone(const HXZeroHandshakeSimple* ping) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // After detach, the completion is dropped.
  if (m_store != nullptr) m_store->onDirectAcceptAvailable(ping);
}

void ListenerAcceptRouter::onBound(const HXZAcceptorInfo& acceptors) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // After detach, the bound addresses are not passed on.
  if (m_store != nullptr) m_store->setNetworkAcceptors(acceptors);
}

}  // namespace hx::streams
