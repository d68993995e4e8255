// Stream connections a peer made to this client's TCP listener: the accepted socket becomes a
// trial connection of the stream it is meant for, waiting as a live endpoint of the peer until
// the stream's handshake manager takes it (it takes live connections first).
#include <memory>

#include "core/base/ios_log.h"
#include "core/conference/model/conference.h"
#include "core/streams/tcp_media_connection.h"

bool HX_Conference::acceptStreamSender(HXZADataHandler* acceptedSocket, const std::string& peerId) {
  conference::Peer* peer = getPeer(peerId);
  if (peer == nullptr || peer->getDCType() == 0 || acceptedSocket == nullptr) return false;
  return acceptLiveStream(*peer, 1, *acceptedSocket);
}

bool HX_Conference::acceptStreamReceiver(HXZADataHandler* acceptedSocket,
                                         const std::string& peerId) {
  conference::Peer* peer = getPeer(peerId);
  if (peer == nullptr || peer->getDCType() == 0 || acceptedSocket == nullptr) return false;
  return acceptLiveStream(*peer, 2, *acceptedSocket);
}

bool HX_Conference::acceptLiveStream(conference::Peer& peer, HX_StreamClient_Type clientType,
                                     HXZADataHandler& acceptedSocket) {
  const bool sender = clientType == 1;
  // Without a handler yet: the peer may have connected before this end made the stream (its
  // trial waits for the answer meanwhile), and the stream whose handshake manager takes the
  // connection binds its own.
  HX_MediaConnectionTrialTCP* trial =
      sender ? static_cast<HX_MediaConnectionTrialTCP*>(
                   HX_SenderConnectionTrialTCP::adopt(acceptedSocket, nullptr))
             : HX_ReceiverConnectionTrialTCP::adopt(acceptedSocket, nullptr);
  if (trial == nullptr || !trial->acceptPeer()) {
    ios_log(sender ? "Fail to accept stream sender" : "Fail to accept stream receiver");
    if (trial != nullptr) trial->connRecycle();
    return false;
  }
  conference::PeerEndpointsList& list = peer.getEndpointsList();
  // The newest connection of its kind is the one to use; an older one nobody took goes (its
  // endpoint recycles it).
  list.remove(conference::kEpClientAcceptLive, clientType);
  conference::PeerEndpoint& ep =
      list.add(clientType, std::make_unique<conference::PeerClientAcceptLiveEpAttr>(trial));
  ep.state = conference::kEpStateAcceptedLive;
  return true;
}
