#pragma once
// The handshake managers of a call's direct UDP streams (the peer answered the direct UDP hello).
// There are no trials: one step makes the connection or fails.
//   - The send stream's manager builds the call's shared direct connection (the list of direct
//     peer connections for the stream's receiver) and gives it to its HX_SenderUDPDirect handler.
//   - A receive stream's manager reuses that shared connection, so it depends on the send stream
//     having connected first: while the sender's direct handler has none yet, it asks again at
//     the next step (result 3); with no send stream, or a sender on another transport, it fails.
//
// Threads: createStream runs on the worker pool's jobs, outside the base's lock. The sender's
// manager holds the conference's lock only while it builds the list, never while it touches the
// stream handler.

#include <cstdint>

#include "core/transport/handshake_manager.h"

class HX_MediaStreamBase;

class ConfHandshakeManagerUdpDC : public HXHandshakeManagerBase {
 public:
  ConfHandshakeManagerUdpDC(HX_MediaStreamBase* stream, uint64_t trialLimit);

 protected:
  HX_MediaStreamBase* const m_stream;
};

class SenderHandshakeManagerUdpDC : public ConfHandshakeManagerUdpDC {
 public:
  using ConfHandshakeManagerUdpDC::ConfHandshakeManagerUdpDC;
  ~SenderHandshakeManagerUdpDC() override;
  int createStream(CreateStreamResult& result) override;
};

class ReceiverHandshakeManagerUdpDC : public ConfHandshakeManagerUdpDC {
 public:
  using ConfHandshakeManagerUdpDC::ConfHandshakeManagerUdpDC;
  ~ReceiverHandshakeManagerUdpDC() override;
  int createStream(CreateStreamResult& result) override;
};
