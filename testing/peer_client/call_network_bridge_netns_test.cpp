// Two client instances, each a peer program in a network namespace of its own joined to a bridge
// (testing/netns/run_in_bridge_netns.sh), call each other through the fake server that listens on
// the bridge: every instance has interface addresses of its own and reaches the far ends over
// its veth. One instance's address is replaced during the call, and that instance's client is
// told as the platform would tell it: its streams bound to the old address connect again and media
// resume. Synthetic frames handed in to either side arrive on the other, over a direct connection
// between the instances and, with direct connections forbidden on one side, through the fake TCP
// media relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_server/endpoint_blob.h"
#include "testing/media_relay/tcp_relay.h"
#include "testing/peer_client/bridge_call_fixture.h"
#include "testing/peer_client/peer_process.h"
#include "testing/test_support.h"

namespace hx::testing {
namespace {

// Alice's address once it is replaced.
constexpr char kAliceNewAddress[] = "10.79.0.21/24";

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::string AddressOf(const std::string& withPrefix) {
  return withPrefix.substr(0, withPrefix.find('/'));
}

class CallNetworkTest : public BridgeCallTest {
 protected:
  // Replaces alice's address during the call; her client is told that the network changed.
  void MoveAlice(PeerProcess& alice) {
    ASSERT_TRUE(alice.Send(std::string("net ") + kAliceAddress + " " + kAliceNewAddress + " 1"));
    ASSERT_EQ(Next(alice, "network").size(), 4u) << Dump(alice);
  }
  // The hosts of every "IPConfig" of the "UpdateConfiguration" messages the server received
  // after its first `skip` messages.
  std::vector<std::string> ReportedHosts(size_t skip) const {
    std::vector<std::string> hosts;
    const std::vector<ReceivedMessage> messages = m_server->Messages();
    for (size_t i = skip; i < messages.size(); ++i) {
      const HX_Container& body = messages[i].body;
      if (messages[i].method != "UpdateConfiguration") continue;
      body.Reset();
      while (body.Next()) {
        if (std::string(body.GetName()) != "IPConfig") continue;
        size_t size = 0;
        const void* bytes = body.GetBinValueRef(size);
        const std::optional<FakeEndpoint> endpoint =
            DecodeEndpointRecord(static_cast<const uint8_t*>(bytes), bytes ? size : 0);
        hosts.push_back(endpoint ? endpoint->host : "unreadable");
      }
    }
    return hosts;
  }
  // Alice moves during the call in which media flow: her streams bound to the old address
  // connect again, and frames handed in afterwards arrive complete both ways.
  void MoveAliceAndResume(PeerProcess& alice, PeerProcess& bob) {
    const size_t seen = m_server->Messages().size();
    MoveAlice(alice);
    if (HasFatalFailure()) return;
    StreamsUp(alice);
    StreamsUp(bob);
    FramesBothWays(alice, bob);
    NewAddressReported(seen);
  }
  // Alice's listeners moved with her: the server is told her new address by a fresh
  // "UpdateConfiguration" after its first `skip` messages, and never again the old one.
  void NewAddressReported(size_t skip) {
    const auto has = [](const std::vector<std::string>& hosts, const std::string& host) {
      return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
    };
    std::vector<std::string> hosts;
    EXPECT_TRUE(WaitFor(
        [&] { return has(hosts = ReportedHosts(skip), AddressOf(kAliceNewAddress)); }, kWaitMs))
        << ::testing::PrintToString(hosts);
    EXPECT_FALSE(has(hosts, AddressOf(kAliceAddress))) << ::testing::PrintToString(hosts);
    EXPECT_FALSE(has(hosts, "unreadable"));
  }
};

// The call goes up between the two namespaces; alice's address is replaced during it, her client
// is told (its interface list and the conference store hold the new mode and address, the old
// address is gone), and her session logs in again from the new address.
TEST_F(CallNetworkTest, AddressReplacedDuringPrivateCallIsTold) {
  PeerProcess* alice = nullptr;
  PeerProcess* bob = nullptr;
  const std::string sid = PrivateCall(&alice, &bob);
  ASSERT_FALSE(sid.empty()) << Dump(*alice) << Dump(*bob);

  const size_t loginsBefore = Logins();
  ASSERT_TRUE(alice->Send(std::string("net ") + kAliceAddress + " " + kAliceNewAddress + " 1"));
  const std::vector<std::string> network = Next(*alice, "network");
  ASSERT_EQ(network.size(), 4u) << Dump(*alice);
  EXPECT_EQ(network[1], "1");
  EXPECT_EQ(network[2], "1") << "the conference store was not told";
  const std::vector<std::string> addresses = Split(network[3], ',');
  const auto has = [&](const std::string& address) {
    for (const std::string& a : addresses) {
      if (a == address) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(AddressOf(kAliceNewAddress))) << network[3];
  EXPECT_FALSE(has(AddressOf(kAliceAddress))) << network[3];
  EXPECT_FALSE(has("127.0.0.1")) << network[3];

  // The session comes back over the new address: a login of its own on a new connection.
  EXPECT_TRUE(WaitFor([&] { return Logins() > loginsBefore; }, kWaitMs)) << Dump(*alice);
}

// A change of address that the helper cannot make (the old address is not the instance's) is
// answered as a failure, and the instance goes on taking commands: frames without a call have no
// send stream to go to, and nothing was received.
TEST_F(CallNetworkTest, FailedAddressChangeIsAnsweredAndCommandsGoOn) {
  PeerProcess& alice = Peer("a", kAliceAddress, kAliceId, "");
  ASSERT_TRUE(alice.Send("net 10.79.0.99/24 10.79.0.98/24 1"));
  EXPECT_TRUE(alice.WaitLine("FAILED net 10.79.0.99/24", kWaitMs)) << Dump(alice);
  ASSERT_TRUE(alice.Send("frames video 3 4096"));
  EXPECT_TRUE(alice.WaitLine("FAILED frames video 3 4096", kWaitMs)) << Dump(alice);
  ASSERT_TRUE(alice.Send("received"));
  EXPECT_EQ(Next(alice, "received video"),
            (std::vector<std::string>{"received", "video", "0", "0", "0", "0", "0", "0.0", "0.0"}));
}

// A private call between two instances that reach each other: both sides connect directly (type
// 2), the streams go to the peer's listener, and frames handed in on either side arrive on the
// other, complete and in send order, without touching the relay.
TEST_F(CallNetworkTest, FramesHandedInArriveOnTheOtherSide) {
  // The server's answer to the accept: the callee reached the caller directly ("DirectConnect" 1).
  m_conference->SetAcceptDirectConnect(1);
  PeerProcess* alice = nullptr;
  PeerProcess* bob = nullptr;
  ASSERT_FALSE(PrivateCall(&alice, &bob).empty());
  const CallState aliceState = StreamsUp(*alice);
  EXPECT_EQ(aliceState.dcType, 2) << Dump(*alice);
  EXPECT_GT(aliceState.reached, 0) << "alice's probes of bob's listener" << Dump(*alice);
  EXPECT_EQ(StreamsUp(*bob).dcType, 2) << Dump(*bob);
  FramesBothWays(*alice, *bob);
  EXPECT_EQ(m_relay.accepted(), 0) << "a direct call's media went through the relay";
}

// The same call with both sides knowing the other's endpoints: each side's streams connect to the
// other's listener at about the same time, and the two crossed connections of each stream pair
// must settle on one, so that media flows both ways.
TEST_F(CallNetworkTest, CrossedDirectConnectionsCarryMedia) {
  m_conference->SetAcceptDirectConnect(1);
  PeerProcess* alice = nullptr;
  PeerProcess* bob = nullptr;
  ASSERT_FALSE(PrivateCall(&alice, &bob, {}, /*crossed=*/true).empty());
  EXPECT_EQ(StreamsUp(*alice).dcType, 2) << Dump(*alice);
  EXPECT_EQ(StreamsUp(*bob).dcType, 2) << Dump(*bob);
  FramesBothWays(*alice, *bob);
  EXPECT_EQ(m_relay.accepted(), 0) << "a direct call's media went through the relay";
}

// The same call with direct connections forbidden on bob's side: neither side gets a direct
// connection, every stream connects to the relay, and the frames arrive through it.
TEST_F(CallNetworkTest, FramesGoThroughTheRelayWhenOneSideForbidsDirectConnections) {
  PeerProcess* alice = nullptr;
  PeerProcess* bob = nullptr;
  ASSERT_FALSE(PrivateCall(&alice, &bob, {"--no-direct"}).empty());
  const CallState aliceState = StreamsUp(*alice);
  EXPECT_EQ(aliceState.dcType, 0) << Dump(*alice);
  EXPECT_GT(aliceState.probed, 0) << "bob's endpoints reached alice" << Dump(*alice);
  EXPECT_EQ(aliceState.reached, 0) << "bob refuses every probe" << Dump(*alice);
  EXPECT_EQ(StreamsUp(*bob).dcType, 0) << Dump(*bob);
  // Each side's send stream and its receive stream of the other.
  EXPECT_EQ(m_relay.pairedReceivers(), 2);
  FramesBothWays(*alice, *bob);
  ExpectRelayCarriedBothSeconds();
}

// A direct call whose media flow both ways when alice's address is replaced: both of her streams
// were bound to the old address and connect to bob's listener again from the new one, media
// resume both ways without the relay, and her listeners re-bind to the new address, which the
// server learns.
TEST_F(CallNetworkTest, DirectCallMediaResumesAfterAnAddressChange) {
  m_conference->SetAcceptDirectConnect(1);
  PeerProcess* alice = nullptr;
  PeerProcess* bob = nullptr;
  ASSERT_FALSE(PrivateCall(&alice, &bob).empty());
  ASSERT_EQ(StreamsUp(*alice).dcType, 2) << Dump(*alice);
  ASSERT_EQ(StreamsUp(*bob).dcType, 2) << Dump(*bob);
  FramesBothWays(*alice, *bob);
  ASSERT_FALSE(HasFailure());
  MoveAliceAndResume(*alice, *bob);
  EXPECT_EQ(m_relay.accepted(), 0) << "a direct call's media went through the relay";
}

// The same with both sides connected to each other's listener: bob knows only alice's old
// address, so each of alice's streams must dial bob's listener again, the one that took bob's
// connection before too, although bob refused her direct ping of that address (he refuses probes
// once the call is up).
TEST_F(CallNetworkTest, CrossedDirectCallMediaResumesAfterAnAddressChange) {
  m_conference->SetAcceptDirectConnect(1);
  PeerProcess* alice = nullptr;
  PeerProcess* bob = nullptr;
  ASSERT_FALSE(PrivateCall(&alice, &bob, {}, /*crossed=*/true).empty());
  ASSERT_EQ(StreamsUp(*alice).dcType, 2) << Dump(*alice);
  ASSERT_EQ(StreamsUp(*bob).dcType, 2) << Dump(*bob);
  FramesBothWays(*alice, *bob);
  ASSERT_FALSE(HasFailure());
  MoveAliceAndResume(*alice, *bob);
  EXPECT_EQ(m_relay.accepted(), 0) << "a direct call's media went through the relay";
}

// The same through the relay (bob forbids direct connections): alice's two streams open new
// relay connections, bob's stay as they are, and media resume both ways.
TEST_F(CallNetworkTest, RelayedCallReconnectsOnlyTheMovedSidesStreams) {
  PeerProcess* alice = nullptr;
  PeerProcess* bob = nullptr;
  ASSERT_FALSE(PrivateCall(&alice, &bob, {"--no-direct"}).empty());
  ASSERT_EQ(StreamsUp(*alice).dcType, 0) << Dump(*alice);
  ASSERT_EQ(StreamsUp(*bob).dcType, 0) << Dump(*bob);
  FramesBothWays(*alice, *bob);
  ASSERT_FALSE(HasFailure());
  const size_t requests = m_relay.requests().size();
  MoveAliceAndResume(*alice, *bob);
  // Each new relay request by the stream it is for: a sender names itself, a receiver the
  // sender it receives.
  std::set<std::pair<int, std::string>> fresh;
  const std::vector<TcpMediaRelay::Request> all = m_relay.requests();
  for (size_t i = requests; i < all.size(); ++i) {
    fresh.insert({all[i].role, all[i].role == 0 ? all[i].streamId : all[i].peerId});
  }
  EXPECT_EQ(fresh, (std::set<std::pair<int, std::string>>{{0, kAliceId}, {1, kBobId}}));
}

}  // namespace
}  // namespace hx::testing
