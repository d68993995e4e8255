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
#include "core/streams/receiver_base.h"
#include "core/streams/sender_base.h"
#include "core/streams/tcp_media_connection.h"
#include "core/streams/tcp_stream_handlers.h"
#include "core/streams/udp_receiver_handlers.h"
#include "core/streams/udp_sender_direct.h"
#include "core/streams/udp_sender_mcast.h"
#include "core/streams/udp_test_util.h"
#include "core/wire/endpoint_record.h"

namespace hx::testing {
namespace {

// Sentinels for the table: -1 means the test skips that step, so no setConferenceType call is made
// or no peer is added and selected.
constexpr int kNoPeer = -1;
constexpr int kUnsetType = -1;

// One table row: the inputs the factory sees and the exact dynamic types expected for the stream's
// net handler and connection manager; a null handler means addConnectionHandler must return false.
struct Case {
  const char* name;
  HX_StreamClient_Type streamType;
  int conferenceType;  // kUnsetType: never set
  int peerDCType;      // kNoPeer: no selected peer
  const std::type_info* handler;  // null: nothing installed
  const std::type_info* manager;
};

// Fourteen rows: nine install a handler and manager, and five are refused. With conference type 0
// the selected peer's DC type decides the outcome: 6 gives the UDP-direct pair, 2, 0 and 1 give
// the TCP pair, and no peer gives nothing.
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

// Gives the tests the LoopFixture setup, whose OnLoop the second test calls after recycling each
// trial.
class ConnectionFactory : public LoopFixture {};

// One step of an installed TCP manager.
int TcpStep(HXHandshakeManagerBase* manager, HXHandshakeManagerBase::CreateStreamResult& result) {
  // createStream is reached through each concrete DC manager, so the base pointer is cast to both.
  // Any other type records a failure and returns -1, which makes the caller's ASSERT_EQ(..., 0)
  // stop the test.
  if (auto* sender = dynamic_cast<SenderHandshakeManagerDC*>(manager)) {
    return sender->createStream(result);
  }
  if (auto* receiver = dynamic_cast<ReceiverHandshakeManagerDC*>(manager)) {
    return receiver->createStream(result);
  }
  ADD_FAILURE() << "not a TCP manager";
  return -1;
}

// Each row builds its own conference and stream, so no row's peers or type leak into the next.
TEST_F(ConnectionFactory, ChoosesHandlerAndManagerOrInstallsNothing) {
  for (const Case& c : kCases) {
    // Failures inside the loop carry the row's name.
    SCOPED_TRACE(c.name);
    auto conference = std::make_shared<HX_Conference>(nullptr, 1, ::conference::DefaultParams());
    // The unset row leaves the conference with whatever type its constructor gives.
    if (c.conferenceType != kUnsetType) {
      conference->setConferenceType(c.conferenceType, 0, 0, false);
    }
    if (c.peerDCType != kNoPeer) {
      ::conference::Peer* peer = conference->addPeer("bob", 0);
      // The peer is selected under a ConferenceLock, and its DC type is set afterwards through the
      // returned pointer.
      ConferenceLock lock;
      conference->selectPeerInstance(lock, "bob");
      peer->setDCType(c.peerDCType);
    }
    // The stream type of the row is the only thing that differs between these test streams.
    UdpTestStream stream(c.streamType);
    stream.setStreamCapabilites(nullptr, conference.get(), "alice", "bob");

    const bool installed =
        HX_ConferenceConnectionFactory::addConnectionHandler(&stream, conference.get());

    // The return value must match whether a handler is expected at all.
    EXPECT_EQ(installed, c.handler != nullptr);
    // Refused rows must leave both pointers null, and continue skips the type checks that would
    // dereference them.
    if (c.handler == nullptr) {
      EXPECT_EQ(stream.netHandler(), nullptr);
      EXPECT_EQ(stream.connectionManager(), nullptr);
      continue;
    }
    // ASSERT rather than EXPECT: the typeid lines below dereference both pointers.
    ASSERT_NE(stream.netHandler(), nullptr);
    ASSERT_NE(stream.connectionManager(), nullptr);
    // typeid on a dereferenced polymorphic object gives its dynamic type, and equality is exact,
    // so a subclass of the expected type fails.
    EXPECT_EQ(typeid(*stream.netHandler()), *c.handler);
    EXPECT_EQ(typeid(*stream.connectionManager()), *c.manager);
  }
}

// The TCP managers the factory installs in a group conference build real TCP trials of their
// stream's kind, aimed at the conference's server endpoint.
TEST_F(ConnectionFactory, GroupManagersAimRealTcpTrialsAtTheServer) {
  // Type 5 is the one the table's group rows use, and the server endpoint is the target both
  // trials must aim at.
  auto conference = std::make_shared<HX_Conference>(nullptr, 1, ::conference::DefaultParams());
  conference->setConferenceType(5, 0, 0, false);
  auto server = std::make_shared<HX_Endpoint>("ep", static_cast<hx::EpType>(0));
  server->SetHost("127.0.0.1");
  server->SetPort(4307);
  conference->addServerMediaEP(server, false);

  // Both bases run through the same steps, and the loop checks that each one gets a trial of its
  // own kind.
  HX_SenderBase sender;
  HX_ReceiverBase receiver;
  HX_MediaStreamBase* const streams[] = {&sender, &receiver};
  for (HX_MediaStreamBase* stream : streams) {
    SCOPED_TRACE(stream->sTypeStr());
    stream->setStreamCapabilites(nullptr, conference.get(), "alice", "owner");
    // A receive stream asks for its network id, which its connect sets.
    stream->setNetworkId("alice");
    ASSERT_TRUE(HX_ConferenceConnectionFactory::addConnectionHandler(stream, conference.get()));

    HXHandshakeManagerBase::CreateStreamResult result;
    // A single step must succeed and must report a new trial rather than any other result kind.
    ASSERT_EQ(TcpStep(stream->connectionManager(), result), 0);
    ASSERT_EQ(result.kind, HXHandshakeManagerBase::kNewTrial);
    auto* trial = dynamic_cast<HX_MediaConnectionTrialTCP*>(result.trial);
    ASSERT_NE(trial, nullptr);
    const bool senderTrial = dynamic_cast<HX_SenderConnectionTrialTCP*>(trial) != nullptr;
    // The trial is a sender trial exactly when the stream is the sender.
    EXPECT_EQ(senderTrial, stream == &sender);
    EXPECT_EQ(trial->target().text(), "127.0.0.1:4307");
    EXPECT_EQ(trial->netHandler(), stream->netHandler());
    // The trial is handed back before the next stream, and OnLoop then runs an empty job on the
    // loop.
    trial->connRecycle();
    OnLoop([] {});
  }
}

}  // namespace
}  // namespace hx::testing
