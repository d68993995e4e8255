#pragma once
// What becomes of a connection accepted by a TCP listening socket: it goes to a protocol probe
// (core/transport/tcp_proto_probe.h) with a 15000 ms limit, and the probe's signals come to the
// network listener's accept router, which hands the connection to the conference storage:
// - a stream request for conference C from peer P: client type 2 (the peer sends) to C's receive
//   stream of P (HX_Conference::acceptStreamReceiver), client type 1 (the peer receives) to C's
//   send stream (acceptStreamSender). A peer with no such stream yet may have reached this client
//   directly for the first time: the conference hears of it first (directAccept). When the
//   accept succeeded and the stream exists, the stream reconnects, with the conference lock
//   released, so that its handshake manager takes the accepted connection;
// - a direct ping: a zero-handshake object answers it; the storage decides whether to accept it
//   (onWantAcceptDirectRequest) and hears of the working path (onDirectAcceptAvailable);
// - a transport handshake is not served.
// A connection nobody took (unknown or deleted conference, refused peer, unreadable request) is
// closed by the probe, so that no refused connection stays open.
//
// Threads: the probe's and the ping's signals run on the loop's thread. The router is shared by
// the listener and every probe and ping still running; detach (any thread) waits for a dispatch
// in progress and leaves later ones with nothing to reach.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/wire/zero_handshake.h"

class HXZADataHandler;
struct HXZAcceptorInfo;
class HXZeroHandshakeSimple;
class HX_ConfStorage;

namespace hx::streams {

class ListenerAcceptRouter : public std::enable_shared_from_this<ListenerAcceptRouter> {
 public:
  static constexpr uint32_t kProbeTimeLimitMs = 15000;

  // `store` (null: every connection is refused) must stay until detach.
  explicit ListenerAcceptRouter(HX_ConfStorage* store) : m_store(store) {}

  // Hands the accepted connection of `accepted` to a new probe (loop thread). False when the
  // probe could not start; the connection is closed then.
  bool probe(HXZADataHandler* accepted, uint32_t timeLimitMs = kProbeTimeLimitMs);
  // Forgets the storage: connections still being probed are refused from now on.
  void detach();

  // From the probe and the ping (loop thread).
  void onStream(const HX_ZeroHandshakeFixedPart& record, HXZADataHandler* handler);
  void onPing(HXZADataHandler* handler);
  void onWantAccept(const HXZeroHandshakeSimple* ping, bool& accept);
  void onPingDone(const HXZeroHandshakeSimple* ping);
  // The listeners are bound (loop thread): the storage keeps their addresses.
  void onBound(const HXZAcceptorInfo& acceptors);

 private:
  // Under m_mutex with a storage.
  void acceptReceiver(HXZADataHandler* handler, const std::string& peerId,
                      const std::string& conference);
  void acceptSender(HXZADataHandler* handler, const std::string& peerId,
                    const std::string& conference);

  std::mutex m_mutex;
  HX_ConfStorage* m_store;  // guarded by m_mutex
};

}  // namespace hx::streams
