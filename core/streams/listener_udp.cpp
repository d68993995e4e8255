/*
 * Keeps one UDP socket per local address, all on one port, as a cross connector, and tracks when
 * the connector has answered every queued add and destroy. reBindImpNL runs under the table lock:
 * it queues removals for lost addresses and adds for new ones, counting each in m_pending.
 * onSocketListEvent gets each report on the loop thread, lowers the count and marks the listener
 * bound at zero. stopListener starts a one-time shutdown, whose completion is passed on by a later
 * network job.
 */
#include "core/streams/listener_udp.h"

#include <algorithm>

#include "core/base/stored_task.h"
#include "core/net/loop/zserver.h"
#include "core/streams/net_listener.h"
#include "core/streams/udp_listener_socket.h"

using hx::streams::BindInfoList;
using hx::streams::ListenerSocketUDP;

// Runs after the connector's pass that completed the shutdown has returned: deleting the
// listener inside that pass would leave the pass to touch a freed object.
class HX_ListenerUDP::ShutdownTask : public HXStoredTask {
 public:
  explicit ShutdownTask(HX_ListenerUDP* listener) : m_listener(listener) {}
  void Execute() override {
    // With an owner, the owner is told and deletes the listener; after detachAndDeleteLater there
    // is none, so the job deletes it.
    if (HX_NetListener* owner = m_listener->owner()) {
      owner->onListenerShutdownCompleted(kUdp);
    } else {
      delete m_listener;
    }
  }

 private:
  HX_ListenerUDP* const m_listener;
};

HX_ListenerUDP::HX_ListenerUDP(HX_NetListener* owner, uint16_t configuredPort)
    : ListenerSocketHolder(owner),
      m_port(configuredPort < 1024 ? kDefaultPort : configuredPort) {}

BindInfoList HX_ListenerUDP::getBindInfo() {
  HXAutoLock lock(getLock());
  BindInfoList entries;
  for (ListenerSocketUDP* socket : m_sockets) {
    // A socket whose add is still queued has no id yet and is left out.
    if (socket->getSocketId() != NoSocketId) {
      entries.push_back({socket->getSocketId(), socket->getBoundAddress()});
    }
  }
  return entries;
}

std::vector<HXSockAddr> HX_ListenerUDP::getListenerBindings() {
  std::vector<HXSockAddr> bindings;
  for (const auto& entry : getBindInfo()) bindings.push_back(entry.address);
  return bindings;
}

void HX_ListenerUDP::stopListener() {
  // exchange lets only the first call shut down; the flag also makes later re-binds return -1.
  if (!m_stopping.exchange(true)) shutdown();
}

int HX_ListenerUDP::reBindImpNL(const HXIpIfAddrSet& interfaces) {
  if (m_stopping.load()) return -1;
  for (auto it = m_sockets.begin(); it != m_sockets.end();) {
    ListenerSocketUDP* socket = *it;
    if (isInIfaddrList(socket->getBoundAddress(), interfaces)) {
      ++it;
      continue;
    }
    it = m_sockets.erase(it);
    if (socket->getSocketId() == NoSocketId) {
      // Its add is queued, already pending, and has no id to destroy by yet.
      m_dropOnAdd.push_back(socket);
      continue;
    }
    destroySocketNL(socket->getSocketId());
    ++m_pending;
  }
  for (const HXIpIfListItem& item : interfaces) {
    const auto onItem = [&](ListenerSocketUDP* socket) {
      // Only the IP part is compared, since every socket uses m_port.
      return socket->getBoundAddress().HXAIpAddressBase::cmp(item) == 0;
    };
    if (std::any_of(m_sockets.begin(), m_sockets.end(), onItem)) continue;
    // An address that returns before its queued add has reported takes back that socket; the add's
    // pending count still stands.
    const auto back = std::find_if(m_dropOnAdd.begin(), m_dropOnAdd.end(), onItem);
    if (back != m_dropOnAdd.end()) {
      m_sockets.push_back(*back);
      m_dropOnAdd.erase(back);
      continue;
    }
    const HXSockAddr address(ip::Proto::udp, item, m_port);
    ListenerSocketUDP* socket = ListenerSocketUDP::create(address.sysFamily());
    // A socket that fails to start or cannot be queued is stopped and not counted.
    if (!socket->start(address) || !addSocketNL(socket)) {
      socket->stop();
      continue;
    }
    m_sockets.push_back(socket);
    ++m_pending;
  }
  return m_pending;
}

void HX_ListenerUDP::onSocketListEvent(bool added, uint32_t socketId, ListenerSocketUDP* socket,
                                       bool ok) {
  const bool gone = socket != nullptr && (!added || !ok);
  bool complete = false;
  {
    HXAutoLock lock(getLock());
    if (gone) m_sockets.erase(std::remove(m_sockets.begin(), m_sockets.end(), socket),
                              m_sockets.end());
    const auto dropped = std::find(m_dropOnAdd.begin(), m_dropOnAdd.end(), socket);
    if (added && dropped != m_dropOnAdd.end()) {
      m_dropOnAdd.erase(dropped);
      if (ok) {
        // Runs in this pass; the listener stays binding until it has reported.
        destroySocketNL(socketId);
        ++m_pending;
      }
    }
    // For example, two adds and one destroy give 3; the third report brings it to 0 and marks the
    // listener bound. The > 0 test keeps uncounted reports from going below zero.
    if (m_pending > 0 && --m_pending == 0 && !m_stopping.load()) {
      setBoundNL();
      complete = true;
    }
  }
  // Stopping the socket and publishing run after the lock is released.
  if (gone) socket->stop();
  if (complete) publishBound();
}

void HX_ListenerUDP::onShutdownCcnCompleted() {
  {
    // The connector has stopped every socket.
    HXAutoLock lock(getLock());
    m_sockets.clear();
    m_dropOnAdd.clear();
  }
  // A loop that no longer takes jobs is ending; the owner then deletes the listener itself.
  HXZServer::ScheduleNetworkJob(new ShutdownTask(this), 0);
}
