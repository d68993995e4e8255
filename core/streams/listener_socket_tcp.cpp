/*
 * Runs one listening TCP socket through its life. start records the wanted address and moves the
 * atomic state from idle to starting. bindAndListen then opens the descriptor on the loop, binds
 * it to the first free port from kFirstPort through kLastPort or else to port 0, listens, and
 * stores the actual address. After that, each readiness event accepts one connection for the
 * router. The state only moves from idle to starting, then to bound or failed, while m_stopped
 * lets stop reach GC at most once.
 */
#include "core/streams/listener_socket_tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/net/loop/zserver.h"
#include "core/net/socket/native_socket.h"
#include "core/streams/listener_accept.h"

namespace hx::streams {

namespace {

constexpr int kBacklog = 16;

// Takes the address by value, so setting the port leaves the caller's m_bound as it was.
bool BindPort(int handle, HXSockAddr address, uint16_t port) {
  address.setPort(port);
  return ::bind(handle, address.sockaddr(), address.sa_len()) == 0;
}

}  // namespace

ListenerSocketTCP* ListenerSocketTCP::create(int family,
                                             std::shared_ptr<ListenerAcceptRouter> router) {
  auto* socket = HXZServer::implantNative<ListenerSocketTCP>(-1, family, SOCK_STREAM, IPPROTO_TCP);
  if (socket != nullptr) socket->m_router = std::move(router);
  return socket;
}

bool ListenerSocketTCP::start(const HXSockAddr& address) {
  if (address.empty()) return false;
  State idle = kIdle;
  // A second start, or one after binding, fails here without touching m_bound.
  if (!m_state.compare_exchange_strong(idle, kStarting)) return false;
  m_bound = address;
  return true;
}

bool ListenerSocketTCP::bindWithFallback(int handle) {
  // Tries 44307, 44308, 44309 and 44310 in that order; the uint32_t counter could not wrap even if
  // kLastPort were 65535.
  for (uint32_t port = kFirstPort; port <= kLastPort; ++port) {
    if (BindPort(handle, m_bound, static_cast<uint16_t>(port))) return true;
  }
  return BindPort(handle, m_bound, 0);
}

bool ListenerSocketTCP::bindAndListen() {
  if (state() != kStarting) return false;
  const int handle = native_socket(m_bound.sysFamily(), SOCK_STREAM, IPPROTO_TCP);
  HXSockAddr bound;
  // setFromLiveLocal reads the port actually given, which is the only way to learn it after a
  // port-0 bind.
  const bool ok = handle != -1 && bindWithFallback(handle) && ::listen(handle, kBacklog) == 0 &&
                  bound.setFromLiveLocal(handle);
  if (handle != -1) {
    // Owned by the socket object from here on, so that stop closes it on either outcome.
    SetFamily(m_bound.sysFamily());
    SetHandle(handle);
  }
  if (!ok) {
    m_state.store(kFailed, std::memory_order_release);
    return false;
  }
  m_bound = bound;
  m_state.store(kBound, std::memory_order_release);
  SetState(true);  // readiness: a connection waits to be accepted
  return true;
}

int32_t ListenerSocketTCP::OnReadyRecvImp(HXZASocket*, HXZADataHandler*) {
  // probe gets only the raw pointer, and accepted is destroyed when this returns.
  std::unique_ptr<HXZADataHandler> accepted = Parent()->AcceptImp(this);
  if (accepted != nullptr) m_router->probe(accepted.get());
  return 0;
}

void ListenerSocketTCP::stop() {
  if (m_stopped.exchange(true)) return;
  GC();
}

}  // namespace hx::streams
