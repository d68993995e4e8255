/*
 * Routes each connection the listener accepts. probe() wraps the connection in a RoutedProbe,
 * which forwards its stream and ping signals to the router. A ping then gets a RoutedPing, which
 * forwards its accept question and its completion the same way. Each wrapper holds a shared_ptr to
 * the router, so the router outlives every wrapper that can still signal it. detach() only clears
 * the storage under m_mutex.
 */
#include "core/streams/listener_accept.h"

#include "core/base/ios_log.h"
#include "core/net/loop/zserver.h"
#include "core/net/socket/native_socket_helper.h"
#include "core/streams/stream_handshake.h"
#include "core/transport/tcp_proto_probe.h"
#include "core/transport/zero_handshake_ping.h"

namespace hx::streams {

namespace {

// A probe and a ping that keep the router alive for as long as they may signal it.
class RoutedProbe : public HXZTcpProtoProbe {
 public:
  RoutedProbe(HXZADataHandler& accepted, std::shared_ptr<ListenerAcceptRouter> router)
      : HXZTcpProtoProbe(new HXZNativeSocketHelper(HXZServer::m_Instance), accepted),
        m_router(std::move(router)) {
    // The signals are connected in the constructor, before probe() calls start(), so no signal can
    // fire unconnected.
    fireProbeStream.Connect(this, &RoutedProbe::onStream);
    fireProbePing.Connect(this, &RoutedProbe::onPing);
  }

 private:
  void onStream(const HX_ZeroHandshakeFixedPart& record, HXZADataHandler* handler) {
    m_router->onStream(record, handler);
  }
  void onPing(HXZADataHandler* handler) { m_router->onPing(handler); }

  // This reference keeps the router alive after the listener drops its own.
  const std::shared_ptr<ListenerAcceptRouter> m_router;
};

class RoutedPing : public HXZeroHandshakeSimple {
 public:
  RoutedPing(HXZADataHandler& accepted, std::shared_ptr<ListenerAcceptRouter> router)
      : HXZeroHandshakeSimple(new HXZNativeSocketHelper(HXZServer::m_Instance), accepted),
        m_router(std::move(router)) {
    fireWantAccept.Connect(this, &RoutedPing::onWantAccept);
    fireZeroHSDone.Connect(this, &RoutedPing::onDone);
  }

 private:
  void onWantAccept(const HXZeroHandshakeSimple* ping, bool& accept) {
    m_router->onWantAccept(ping, accept);
  }
  void onDone(const HXZeroHandshakeSimple* ping) { m_router->onPingDone(ping); }

  const std::shared_ptr<ListenerAcceptRouter> m_router;
};

}  // namespace

bool ListenerAcceptRouter::probe(HXZADataHandler* accepted, uint32_t timeLimitMs) {
  // The server instance is needed for the socket helper, and a handle of -1 leaves no socket to
  // probe.
  if (HXZServer::m_Instance == nullptr || accepted == nullptr || accepted->GetHandle() == -1) {
    return false;
  }
  accepted->SetState(false);
  // shared_from_this() requires the router to be owned by a shared_ptr already.
  auto* probe = new RoutedProbe(*accepted, shared_from_this());
  if (probe->start(timeLimitMs)) return true;
  // A probe that failed to start is not left running.
  probe->cleanup();
  return false;
}

void ListenerAcceptRouter::detach() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_store = nullptr;
}

void ListenerAcceptRouter::onStream(const HX_ZeroHandshakeFixedPart& record,
                                    HXZADataHandler* handler) {
  int32_t type = 0;
  const char* conference = nullptr;
  const char* streamId = nullptr;
  const char* peerId = nullptr;
  const char* name = nullptr;
  const uint8_t* tracks = nullptr;
  // The request is decoded before m_mutex is taken, so a malformed record never waits for the
  // lock.
  if (!HX_GetStreamHandshakeFields(&record, type, conference, streamId, peerId, name, tracks)) {
    // Left to the probe, which closes the connection.
    ios_log("Listener: unreadable stream request closed");
    return;
  }
  // The lock stays held through the accept methods, which rely on it and on a non-null storage.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_store == nullptr) return;
  // The request's streamId is passed as the peer id. Any type other than 1 or 2 is ignored, which
  // leaves the connection to the probe.
  if (type == 2) {
    acceptReceiver(handler, streamId, conference);
  } else if (type == 1) {
    acceptSender(handler, streamId, conference);
  }
}

void ListenerAcceptRouter::onPing(HXZADataHandler* handler) {
  // There is no storage check here, because onWantAccept refuses the ping once the router is
  // detached.
  if (handler == nullptr || handler->GetHandle() == -1) return;
  handler->SetState(false);
  auto* ping = new RoutedPing(*handler, shared_from_this());
  ping->Accept();
}

}  // namespace hx::streams
