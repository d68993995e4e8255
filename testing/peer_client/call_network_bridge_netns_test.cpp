// Two client instances, each a peer program in a network namespace of its own joined to a bridge
// (testing/netns/run_in_bridge_netns.sh), call each other through the fake server that listens on
// the bridge: every instance has interface addresses of its own and reaches the far ends over
// its veth. One instance's address is replaced during the call, and that instance's client is
// told as the platform would tell it. Synthetic frames handed in to one side are looked for on the
// other (disabled until the conferences' media streams replace their stand-ins).
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/transport/transport_test_pki.h"
#include "testing/fake_server/fake_conference.h"
#include "testing/fake_server/fake_presence.h"
#include "testing/fake_server/fake_server.h"
#include "testing/fake_server/fake_services.h"
#include "testing/media_relay/tcp_relay.h"
#include "testing/peer_client/peer_process.h"
#include "testing/test_pki.h"
#include "testing/test_support.h"

namespace hx::testing {
namespace {

constexpr int kWaitMs = 30000;
constexpr char kAliceId[] = "alice@fake.example";
constexpr char kBobId[] = "bob@fake.example";
// The instances' addresses on the bridge's network (run_in_bridge_netns.sh: 10.79.0.1/24).
constexpr char kAliceAddress[] = "10.79.0.11/24";
constexpr char kAliceNewAddress[] = "10.79.0.21/24";
constexpr char kBobAddress[] = "10.79.0.12/24";

// The words of an event line after "EVENT".
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  in >> word;  // "EVENT"
  while (in >> word) words.push_back(word);
  return words;
}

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

class CallNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A peer that died must fail the test, not end it on a write to its closed input.
    signal(SIGPIPE, SIG_IGN);
    const char* binary = std::getenv("HX_BINARY_DIR");
    const char* bridge = std::getenv("HX_BRIDGE_IPV4");
    const char* helper = std::getenv("HX_INSTANCE_NETNS");
    ASSERT_TRUE(binary != nullptr && bridge != nullptr && helper != nullptr)
        << "run through ctest: the bridge namespace wrapper sets the network up";
    m_program = std::string(binary) + "/testing/hx_peer_client";
    m_bridge = bridge;
    m_helper = helper;
    TransportTestPki* pki = SharedTransportPki();
    ASSERT_NE(pki, nullptr) << "the openssl tool is needed for the test certificates";
    m_rootFile = m_dir.path() + "/root.pem";
    std::ofstream(m_rootFile) << pki->root.cert_pem;
    FakeServerOptions options;
    options.bind_address = m_bridge;
    options.connection.handshake_reply.secure = true;
    options.connection.secure_identity = pki->Identity(pki->server);
    m_server = std::make_unique<FakeServer>(options);
    std::string error;
    ASSERT_TRUE(m_server->Start(&error)) << error;
    m_services = std::make_unique<FakeServices>(*m_server, "fake#vcs");
    m_services->SetSendConfigurationAfterLogin(false);
    for (const char* login : {kAliceId, kBobId}) {
      FakeAccount account;
      account.login = login;
      account.password = "secret";
      m_services->AddAccount(account);
    }
    m_conference = std::make_unique<FakeConference>(*m_server, *m_services);
    m_presence = std::make_unique<FakePresence>(*m_server, *m_services);
    m_presence->WatchConference(m_conference.get());
    // The relay a relayed call's streams go to; a direct call leaves it untouched.
    ASSERT_TRUE(m_relay.start(m_bridge.c_str()));
  }
  void TearDown() override {
    for (auto& peer : m_peers) peer->Finish();
    m_peers.clear();
    m_presence.reset();
    m_conference.reset();
    m_services.reset();
    m_server.reset();
  }

  // Starts the peer program as `login` in a namespace of its own named `name` with `address`,
  // following `script`; waits until it is logged in.
  PeerProcess& Peer(const std::string& name, const std::string& address, const std::string& login,
                    const std::string& script) {
    auto peer = std::make_unique<PeerProcess>();
    const std::vector<std::string> arguments = {
        "run", name, address, m_program,
        "--host", m_bridge,
        "--port", std::to_string(m_server->port()),
        "--login", login,
        "--password", "secret",
        "--root", m_rootFile,
        "--dir", m_dir.path() + "/" + login,
        "--script", script,
        "--short-timers"};
    EXPECT_TRUE(peer->Start(m_helper, arguments));
    EXPECT_TRUE(peer->WaitLine("EVENT logged-in", kWaitMs)) << Dump(*peer);
    m_peers.push_back(std::move(peer));
    return *m_peers.back();
  }
  // The next event of `peer` starting with `prefix`, as words; fails the test when none comes.
  std::vector<std::string> Next(PeerProcess& peer, const std::string& prefix) {
    std::string line;
    EXPECT_TRUE(peer.WaitLine("EVENT " + prefix, kWaitMs, &line)) << prefix << "\n" << Dump(peer);
    return Words(line);
  }
  static std::string Dump(const PeerProcess& peer) {
    std::string all;
    for (const std::string& line : peer.Lines()) all += line + "\n";
    return all;
  }
  // The "LoginUser" requests the server received so far.
  size_t Logins() const {
    size_t count = 0;
    for (const ReceivedMessage& m : m_server->Messages()) count += m.method == "LoginUser" ? 1 : 0;
    return count;
  }
  // Both instances logged in, in a private call that alice made; the call's SID.
  std::string PrivateCall(PeerProcess** alice, PeerProcess** bob) {
    *bob = &Peer("b", kBobAddress, kBobId, "wait:invite,accept,wait:open-p2p");
    *alice = &Peer("a", kAliceAddress, kAliceId,
                   std::string("call:") + kBobId + ",wait:open-p2p,wait:handshake");
    const std::vector<std::string> aliceOpen = Next(**alice, "open-p2p");
    const std::vector<std::string> bobOpen = Next(**bob, "open-p2p");
    EXPECT_TRUE((*alice)->WaitLine("EVENT done", kWaitMs)) << Dump(**alice);
    EXPECT_TRUE((*bob)->WaitLine("EVENT done", kWaitMs)) << Dump(**bob);
    if (aliceOpen.size() < 3 || bobOpen.size() < 3) return "";
    EXPECT_EQ(aliceOpen[1], kBobId);
    EXPECT_EQ(bobOpen[1], kAliceId);
    EXPECT_EQ(aliceOpen[2], bobOpen[2]);
    return aliceOpen[2];
  }

  TempDir m_dir;
  std::string m_program;
  std::string m_bridge;
  std::string m_helper;
  std::string m_rootFile;
  std::unique_ptr<FakeServer> m_server;
  std::unique_ptr<FakeServices> m_services;
  std::unique_ptr<FakeConference> m_conference;
  std::unique_ptr<FakePresence> m_presence;
  TcpMediaRelay m_relay;
  std::vector<std::unique_ptr<PeerProcess>> m_peers;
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
// answered as a failure, and the instance goes on taking commands.
TEST_F(CallNetworkTest, FailedAddressChangeIsAnsweredAndCommandsGoOn) {
  PeerProcess& alice = Peer("a", kAliceAddress, kAliceId, "");
  ASSERT_TRUE(alice.Send("net 10.79.0.99/24 10.79.0.98/24 1"));
  EXPECT_TRUE(alice.WaitLine("FAILED net 10.79.0.99/24", kWaitMs)) << Dump(alice);
  ASSERT_TRUE(alice.Send("frames video 3 4096"));
  EXPECT_EQ(Next(alice, "frames-refused"),
            (std::vector<std::string>{"frames-refused", "video", "stand-in"}));
}

// Frames handed in on one side arrive on the other, complete and in send order.
// Disabled: the conferences' media streams are stand-ins, so nothing takes or delivers frames.
TEST_F(CallNetworkTest, DISABLED_FramesHandedInArriveOnTheOtherSide) {
  PeerProcess* alice = nullptr;
  PeerProcess* bob = nullptr;
  ASSERT_FALSE(PrivateCall(&alice, &bob).empty());
  ASSERT_TRUE(alice->Send("frames video 30 4096"));
  ASSERT_TRUE(alice->Send("frames audio 50 160"));
  EXPECT_TRUE(alice->WaitLine("EVENT ran frames audio", kWaitMs)) << Dump(*alice);
  EXPECT_FALSE(alice->Saw("EVENT frames-refused")) << Dump(*alice);
  ASSERT_TRUE(bob->Send("received"));
  const std::vector<std::string> received = Next(*bob, "received");
  ASSERT_GE(received.size(), 3u) << Dump(*bob);
  EXPECT_EQ(received[1], "video");
  EXPECT_EQ(received[2], "30");
  EXPECT_EQ(m_relay.accepted(), 0) << "a direct call's media went through the relay";
}

}  // namespace
}  // namespace hx::testing
