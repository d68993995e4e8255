#include "core/streams/net_listener.h"

#include "core/net/loop/zserver.h"
#include "core/streams/listener_accept.h"
#include "core/streams/listener_tcp.h"
#include "core/streams/listener_udp.h"
#include "core/streams/udp_streams_supervisor.h"
#include "core/transport/session.h"

namespace {

// The UDP listener is deleted by a job on the loop: wait for it while the loop runs.
constexpr int64_t kPollMs = 100;

bool LoopRuns() {
  return HXZServer::m_Instance != nullptr && HXZServer::m_Instance->isRunning();
}

}  // namespace

HX_NetListener::HX_NetListener(HX_TransportSession* session, HX_ConfStorage* store)
    : m_session(session),
      m_router(std::make_shared<hx::streams::ListenerAcceptRouter>(store)),
      m_tcp(std::make_unique<HX_ListenerTCP>(this, m_router)) {}

HX_NetListener::~HX_NetListener() {
  // Probes and pings still running keep the router, not the storage.
  m_router->detach();
  stopListener();
  std::unique_ptr<HX_ListenerTCP> tcp;
  {
    HXAutoLock lock(m_lock);
    tcp = std::move(m_tcp);
  }
  // Waits for a binding job in progress, which may call back into this object.
  tcp.reset();
  HX_ListenerUDP* udp = nullptr;
  bool deleting = false;
  {
    HXAutoLock lock(m_lock);
    udp = m_udp;
    deleting = m_udpDeleting;
  }
  if (udp == nullptr && !deleting) return;
  if (udp != nullptr && LoopRuns() && HXZServer::m_Instance->onLoopThread()) {
    // The job runs after this frame; it must not find this object.
    udp->detachAndDeleteLater();
    return;
  }
  // A deletion under way on the loop ends with the event set, whether or not the loop still runs.
  while (deleting || LoopRuns()) {
    if (m_udpGone.Wait(kPollMs)) {
      // The deleting job has left its last lock of this object.
      HXAutoLock lock(m_lock);
      return;
    }
  }
  // The loop has ended: its job will never run, and the connector may be deleted now.
  HXAutoLock lock(m_lock);
  delete m_udp;
  m_udp = nullptr;
}

bool HX_NetListener::installUDP(uint16_t port) {
  HXAutoLock lock(m_lock);
  if (m_udp == nullptr) {
    m_udp = new HX_ListenerUDP(this, port);
    m_udpStopped = false;
    m_udpGone.Reset();
  }
  return true;
}

bool HX_NetListener::reBind(const HXIpIfAddrSet& interfaces) {
  HXAutoLock lock(m_lock);
  bool ok = m_tcp != nullptr && m_tcp->reBind(interfaces);
  if (m_udp != nullptr) ok = m_udp->reBind(interfaces) || ok;
  return ok;
}

void HX_NetListener::stopListener() {
  HXAutoLock stop(m_stopLock);
  std::vector<std::weak_ptr<HX_UdpStreamsSupervisor>> supervisors;
  {
    HXAutoLock lock(m_lock);
    if (m_tcp != nullptr) m_tcp->stopListener();
    m_udpStopped = true;
    supervisors.swap(m_supervisors);
  }
  // Without m_lock: cutting a link takes the store's write lock, under which the store asks for
  // its supervisor. None is made meanwhile (m_udpStopped), and the listener still runs.
  for (const auto& weak : supervisors) {
    if (const auto supervisor = weak.lock()) supervisor->detachListener();
  }
  HXAutoLock lock(m_lock);
  if (m_udp != nullptr) m_udp->stopListener();
}

std::shared_ptr<HX_UdpStreamsSupervisor> HX_NetListener::makeUdpStreamsSupervisor(
    HX_ConfStorage* store) {
  HXAutoLock lock(m_lock);
  if (m_udp == nullptr || m_udpStopped) return nullptr;
  auto supervisor = std::make_shared<HX_UdpStreamsSupervisor>(store, m_udp);
  std::erase_if(m_supervisors, [](const auto& weak) { return weak.expired(); });
  m_supervisors.push_back(supervisor);
  return supervisor;
}

HXZAcceptorInfo HX_NetListener::getAcceptorInfo() const {
  HXZAcceptorInfo info;
  getListenerInfo(&info);
  return info;
}

bool HX_NetListener::getListenerInfo(HXZAcceptorInfo* info) const {
  using State = hx::streams::ListenerSocketHolder::State;
  HXAutoLock lock(m_lock);
  if ((m_tcp != nullptr && m_tcp->state() == State::kBinding) ||
      (m_udp != nullptr && m_udp->state() == State::kBinding)) {
    return false;
  }
  if (m_tcp != nullptr) {
    for (const HXSockAddr& address : m_tcp->getListenerBindings()) {
      info->tcpAcceptors.push_back(address);
    }
  }
  if (m_udp != nullptr) {
    for (const HXSockAddr& address : m_udp->getListenerBindings()) {
      info->udpAcceptors.push_back(address);
    }
  }
  return true;
}

void HX_NetListener::onListenerBound(int) {
  HXZAcceptorInfo info;
  if (!getListenerInfo(&info)) return;
  if (m_session != nullptr) m_session->onAcceptorsListUpdated(info);
  m_router->onBound(info);
}

void HX_NetListener::onListenerShutdownCompleted(int type) {
  if (type != hx::streams::ListenerSocketHolder::kUdp) return;
  HX_ListenerUDP* udp = nullptr;
  {
    HXAutoLock lock(m_lock);
    udp = m_udp;
    m_udp = nullptr;
    // A destructor on another thread that finds no listener now must still wait for the event.
    m_udpDeleting = udp != nullptr;
  }
  delete udp;
  HXAutoLock lock(m_lock);
  m_udpDeleting = false;
  m_udpGone.Set();
}
