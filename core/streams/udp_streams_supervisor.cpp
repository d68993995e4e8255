/*
 * Links the conference store to the UDP cross connector through a catch-all bottom handler that
 * the constructor registers. Receive events reach the supervisor only through the handler's locked
 * back-pointer. Only direct-connect hellos are kept, and each goes to its conference's trial list
 * under that conference's lock. Teardown runs releaseBottomHandler from detachListener under the
 * store's lock or from the destructor. Both swap the connector pointer out atomically, so removal
 * runs at most once.
 */
#include "core/streams/udp_streams_supervisor.h"

#include "core/conference/model/conference.h"
#include "core/conference/store/conf_storage.h"
#include "core/conference/store/conference_lock.h"
#include "core/streams/udp_direct_trial_list.h"
#include "core/streams/udp_cross_connector.h"
#include "core/streams/udp_direct_hello.h"

using hx::streams::UdpBottomHandler;
using hx::streams::UDPListenerSocketDescriptor;

HX_UdpStreamsSupervisor::HX_UdpStreamsSupervisor(HX_ConfStorage* confStorage,
                                                 hx::streams::UDPCrossConnector* listener)
    : m_confStorage(confStorage),
      m_listener(listener),
      m_bottomHandler(std::make_shared<UdpBottomHandler>(this)) {
  listener->registerHandler(m_bottomHandler, true);
}

HX_UdpStreamsSupervisor::~HX_UdpStreamsSupervisor() {
  // Acts only when detachListener has not already taken the connector; otherwise there is nothing
  // left to release.
  if (auto* listener = m_listener.exchange(nullptr)) releaseBottomHandler(listener);
}

void HX_UdpStreamsSupervisor::detachListener() {
  // The lists read the link under this lock and register handlers while they hold it: once the
  // lock is ours, none of them is between reading the link and using it.
  HXAutoLock guard(m_confStorage->StorageLock());
  if (auto* listener = m_listener.exchange(nullptr)) releaseBottomHandler(listener);
}

void HX_UdpStreamsSupervisor::releaseBottomHandler(hx::streams::UDPCrossConnector* listener) {
  // The link is cut before removal, so datagrams dispatched while the removal is pending are
  // dropped rather than delivered to a dying supervisor.
  m_bottomHandler->detach();
  // Not registered yet: the registration's answer removes it (UdpBottomHandler::detach).
  const uint32_t id = m_bottomHandler->getHandlerUdpId();
  if (id != hx::streams::HandlerUDP::NoHandlerId) listener->removeHandler(id);
}

void HX_UdpStreamsSupervisor::dataFromUnknownSourceReceived(UDPListenerSocketDescriptor* descriptor,
                                                            const MsgDescriptor& message) {
  if (hx::streams::udp::isUdpDCHelloHeader(message.data, message.size)) {
    unknownUdpDirectHello(descriptor, message);
  }
}

void HX_UdpStreamsSupervisor::unknownUdpDirectHello(UDPListenerSocketDescriptor* descriptor,
                                                    const MsgDescriptor& message) {
  // Checked before parsing, so a forbidden setting costs nothing per datagram.
  if (m_confStorage->GetForceDisableDirectConnection()) return;
  hx::streams::udp::HelloRequestData hello;
  hello.source = message.source;
  if (!hx::streams::udp::readHelloRequest(message.data, message.size, hello)) return;
  // An empty name cannot match a conference, so the store lookup is skipped.
  if (hello.conferenceName.empty()) return;
  ConferenceLock lock;
  // The conference lock stays held through the trial-list call, so the conference cannot go away
  // while the hello is handled.
  if (!m_confStorage->getConferenceLock(lock, hello.conferenceName)) return;
  const auto trialList = lock->getUdpTrialList();
  if (trialList != nullptr) trialList->onHelloFromUnknownSource(lock, hello, descriptor, message);
}

void HX_UdpStreamsSupervisor::onBottomHandlerDone(uint32_t /*handlerId*/) {}

namespace hx::streams {

UdpBottomHandler::UdpBottomHandler(HX_UdpStreamsSupervisor* supervisor)
    : HandlerUDP(supervisor->getListener()), m_supervisor(supervisor) {}

void UdpBottomHandler::detach() {
  HXAutoLock guard(m_lock);
  m_supervisor = nullptr;
}

std::shared_ptr<HX_UdpStreamsSupervisor> UdpBottomHandler::supervisor() {
  HXAutoLock guard(m_lock);
  // Empty while the supervisor's destructor runs: its last owner has let go.
  return m_supervisor != nullptr ? m_supervisor->weak_from_this().lock() : nullptr;
}

void UdpBottomHandler::onRecvMsg(UDPListenerSocketDescriptor* descriptor,
                                 const MsgDescriptor& message) {
  if (const auto owner = supervisor()) owner->dataFromUnknownSourceReceived(descriptor, message);
}

void UdpBottomHandler::registeredByCcnNotify(const std::shared_ptr<HandlerUDP>& /*handler*/,
                                             bool ok) {
  bool detached = false;
  {
    HXAutoLock guard(m_lock);
    // The flag is copied and the lock released before calling the connector, keeping the lock off
    // any outside call.
    detached = m_supervisor == nullptr;
  }
  // A failed registration left no handler behind; only a successful one that arrived after detach
  // must be undone here.
  if (ok && detached) getConnector()->removeHandler(getHandlerUdpId());
}

void UdpBottomHandler::removedFromCcnNotify(HandlerUDP* /*handler*/) {
  if (const auto owner = supervisor()) owner->onBottomHandlerDone(getHandlerUdpId());
}

}  // namespace hx::streams
