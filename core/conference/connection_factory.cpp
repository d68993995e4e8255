/*
 * Installs the network side of a media stream from its conference. addConnectionHandler checks the
 * stream's role (1 send, 2 receive), ChooseTransport derives the transport from the conference
 * type, and MakeFor builds the matching handler and handshake-manager pair through Make. Both are
 * then moved into the stream, so a failed check leaves the stream untouched.
 */
#include "core/conference/connection_factory.h"

#include <memory>

#include "core/conference/mcast_handshake_manager.h"
#include "core/conference/model/conference.h"
#include "core/conference/model/peer.h"
#include "core/conference/tcp_handshake_manager.h"
#include "core/conference/udp_direct_handshake_manager.h"
#include "core/streams/media_stream_base.h"
#include "core/streams/tcp_stream_handlers.h"
#include "core/streams/udp_receiver_handlers.h"
#include "core/streams/udp_sender_direct.h"
#include "core/streams/udp_sender_mcast.h"

namespace {

enum class Transport { kNone, kMulticast, kTcp, kUdpDirect };

constexpr int32_t kSenderStream = 1;
constexpr int32_t kReceiverStream = 2;
constexpr HX_DirectConnect_Type kDirectUdp = 6;

// Only a call looks at a peer, and only the first one. For example, a type 0 call whose peer has
// direct-connect type 2 gets kTcp, and one with type 6 gets kUdpDirect. A call without a peer
// yields kNone.
Transport ChooseTransport(HX_Conference& conference) {
  switch (conference.getType()) {
    case 6:
      return Transport::kMulticast;
    case 5:
      return Transport::kTcp;
    case 0: {
      const conference::Peer* peer = conference.firstPeer();
      if (peer == nullptr) return Transport::kNone;
      return peer->getDCType() == kDirectUdp ? Transport::kUdpDirect : Transport::kTcp;
    }
    default:
      return Transport::kNone;
  }
}

struct Installation {
  std::unique_ptr<HX_MediaStreamNetHandler> handler;
  std::shared_ptr<HXHandshakeManagerBase> manager;
};

// The handler is default-constructed; only the manager is bound to the stream and its trial limit.
template <typename Handler, typename Manager>
Installation Make(HX_MediaStreamBase* stream, uint64_t trialLimit) {
  return {std::make_unique<Handler>(), std::make_shared<Manager>(stream, trialLimit)};
}

// Any role other than kSenderStream gets the receive pair, which relies on the caller having
// already admitted only roles 1 and 2. kNone returns an empty Installation.
Installation MakeFor(int32_t streamType, Transport transport, HX_MediaStreamBase* stream,
                     uint64_t trialLimit) {
  const bool sender = streamType == kSenderStream;
  switch (transport) {
    case Transport::kMulticast:
      return sender ? Make<HX_SenderUDPMCast, SenderHandshakeManagerUDPMcast>(stream, trialLimit)
                    : Make<HX_ReceiverUDPMCast, ReceiverHandshakeManagerUDPMcast>(stream,
                                                                                   trialLimit);
    case Transport::kTcp:
      return sender ? Make<HX_SenderTCP, SenderHandshakeManagerDC>(stream, trialLimit)
                    : Make<HX_ReceiverTCP, ReceiverHandshakeManagerDC>(stream, trialLimit);
    case Transport::kUdpDirect:
      return sender ? Make<HX_SenderUDPDirect, SenderHandshakeManagerUdpDC>(stream, trialLimit)
                    : Make<HX_ReceiverUDPDirect, ReceiverHandshakeManagerUdpDC>(stream,
                                                                                trialLimit);
    case Transport::kNone:
      break;
  }
  return {};
}

}  // namespace

bool HX_ConferenceConnectionFactory::addConnectionHandler(HX_MediaStreamBase* stream,
                                                          HX_Conference* conference) {
  if (stream == nullptr || conference == nullptr) return false;
  const int32_t streamType = stream->getMediaStreamType();
  if (streamType != kSenderStream && streamType != kReceiverStream) return false;
  const Transport transport = ChooseTransport(*conference);
  // Returning here keeps an empty Installation from ever being installed into the stream.
  if (transport == Transport::kNone) return false;
  const int trialLimit = conference->getTrialStreamCount();
  Installation made = MakeFor(streamType, transport, stream, static_cast<uint64_t>(trialLimit));
  // The stream takes the raw handler pointer, and the manager's shared ownership moves in with it.
  stream->setConnectionHandler(made.handler.release());
  stream->setConnectionManager(std::move(made.manager));
  return true;
}
