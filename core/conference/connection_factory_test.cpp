// The media-connection factory over a real conference model and streams: which connection
// handler and handshake manager each combination of stream type, conference type and selected
// peer gets, and that refused combinations leave the stream untouched.

#include "core/conference/connection_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "core/conference/mcast_handshake_manager.h"
#include "core/conference/model/conference.h"
#include "core/conference/model/peer.h"
#include "core/conference/store/conference_lock.h"
#include "core/conference/tcp_handshake_manager.h"
#include "core/conference/udp_direct_handshake_manager.h"
#include "core/net/loop/zserver_test_util.h"
#include "core/streams/tcp_stream_handlers.h"
#include "core/streams/udp_receiver_handlers.h"
#include "core/streams/udp_sender_direct.h"
#include "core/streams/udp_sender_mcast.h"
#include "core/streams/udp_test_util.h"

namespace hx::testing {
namespace {

constexpr int kNoPeer = -1;
constexpr int kUnsetType = -1;

struct Case {
  const char* name;
  HX_StreamClient_Type streamType;
  int conferenceType;  // kUnsetType: never set
  int peerDCType;      // kNoPeer: no selected peer
  const std::type_info* handler;  // null: nothing installed
  const std::type_info* manager;
};

const Case kCases[] = {
    {"mcast sender", 1, 6, kNoPeer, &typeid(HX_SenderUDPMCast),
     &typeid(SenderHandshakeManagerUDPMcast)},
    {"mcast receiver", 2, 6, kNoPeer, &typeid(HX_ReceiverUDPMCast),
     &typeid(ReceiverHandshakeManagerUDPMcast)},
    {"group sender", 1, 5, kNoPeer, &typeid(HX_SenderTCP), &typeid(SenderHandshakeManagerDC)},
    {"group receiver", 2, 5, 2, &typeid(HX_ReceiverTCP), &typeid(ReceiverHandshakeManagerDC)},
    {"call udp sender", 1, 0, 6, &typeid(HX_SenderUDPDirect),
     &typeid(SenderHandshakeManagerUdpDC)},
    {"call udp receiver", 2, 0, 6, &typeid(HX_ReceiverUDPDirect),
     &typeid(ReceiverHandshakeManagerUdpDC)},
    {"call tcp sender", 1, 0, 2, &typeid(HX_SenderTCP), &typeid(SenderHandshakeManagerDC)},
    {"call no-direct receiver", 2, 0, 0, &typeid(HX_ReceiverTCP),
     &typeid(ReceiverHandshakeManagerDC)},
    {"call accepted-direct sender", 1, 0, 1, &typeid(HX_SenderTCP),
     &typeid(SenderHandshakeManagerDC)},
    {"call without peer", 1, 0, kNoPeer, nullptr, nullptr},
    {"unset conference type", 1, kUnsetType, 6, nullptr, nullptr},
    {"other conference type", 2, 3, 6, nullptr, nullptr},
    {"other stream type", 3, 5, kNoPeer, nullptr, nullptr},
    {"stream type 0", 0, 0, 6, nullptr, nullptr},
};

class ConnectionFactory : public LoopFixture {};

TEST_F(ConnectionFactory, ChoosesHandlerAndManagerOrInstallsNothing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conference = std::make_shared<HX_Conference>(nullptr, 1, ::conference::DefaultParams());
    if (c.conferenceType != kUnsetType) conference->setConferenceType(c.conferenceType, 0, 0, false);
    if (c.peerDCType != kNoPeer) {
      ::conference::Peer* peer = conference->addPeer("bob", 0);
      ConferenceLock lock;
      conference->selectPeerInstance(lock, "bob");
      peer->setDCType(c.peerDCType);
    }
    UdpTestStream stream(c.streamType);
    stream.setStreamCapabilites(nullptr, conference.get(), "alice", "bob");

    const bool installed =
        HX_ConferenceConnectionFactory::addConnectionHandler(&stream, conference.get());

    EXPECT_EQ(installed, c.handler != nullptr);
    if (c.handler == nullptr) {
      EXPECT_EQ(stream.netHandler(), nullptr);
      EXPECT_EQ(stream.connectionManager(), nullptr);
      continue;
    }
    ASSERT_NE(stream.netHandler(), nullptr);
    ASSERT_NE(stream.connectionManager(), nullptr);
    EXPECT_EQ(typeid(*stream.netHandler()), *c.handler);
    EXPECT_EQ(typeid(*stream.connectionManager()), *c.manager);
  }
}

}  // namespace
}  // namespace hx::testing
