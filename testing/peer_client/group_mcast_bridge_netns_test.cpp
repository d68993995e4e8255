// Two client instances, each a peer program in a network namespace of its own joined to a bridge
// (testing/netns/run_in_bridge_netns.sh), in a type-6 room of the fake server whose media go
// through the fake multicast relay on the bridge. The server sends the first one's
// "SenderConnected" after the answer to its "Join" and the second one's before it: both joins
// complete, each send stream reaches its group at the relay, and each side receives the other's
// stream on the group the server named for it.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/transport/transport_test_pki.h"
#include "testing/fake_server/fake_conference.h"
#include "testing/fake_server/fake_presence.h"
#include "testing/fake_server/fake_server.h"
#include "testing/fake_server/fake_services.h"
#include "testing/media_relay/mcast_relay.h"
#include "testing/peer_client/peer_process.h"
#include "testing/test_pki.h"
#include "testing/test_support.h"

namespace hx::testing {
namespace {

constexpr int kWaitMs = 30000;
constexpr char kAliceId[] = "alice@fake.example";
constexpr char kBobId[] = "bob@fake.example";
constexpr char kHostId[] = "host@fake.example";  // the room's owner, never in it
constexpr char kCarolId[] = "carol@fake.example";  // comes and goes without a program
constexpr char kSid[] = "m1@127.0.0.1#vcs";
// The instances' addresses on the bridge's network (run_in_bridge_netns.sh: 10.79.0.1/24).
constexpr char kAliceAddress[] = "10.79.0.11/24";
constexpr char kBobAddress[] = "10.79.0.12/24";
// The namespace is the test's own: no other process uses its groups.
constexpr uint16_t kGroupPort = 41000;

// The words of an event line after "EVENT".
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  in >> word;  // "EVENT"
  while (in >> word) words.push_back(word);
  return words;
}

class GroupMcastTest : public ::testing::Test {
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
    m_conference->SetMulticastRelay(m_relay, m_bridge, kGroupPort);
    FakeConferenceRecord room;
    room.sid = kSid;
    room.owner = kHostId;
    room.type = 6;
    room.name = "hall";
    room.participants.insert(kHostId);
    m_conference->AddConference(room);
  }
  void TearDown() override {
    for (auto& peer : m_peers) {
      EXPECT_NE(peer->Finish(), PeerProcess::kSanitizerStatus) << "a peer's sanitizer report";
    }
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
  // `login` joins the room on the server's invitation and completes the join.
  PeerProcess& Joined(const std::string& name, const std::string& address,
                      const std::string& login) {
    PeerProcess& peer = Peer(name, address, login, "wait:invite,accept,wait:join-result");
    EXPECT_TRUE(m_conference->InviteToGroup(kSid, login));
    EXPECT_EQ(Next(peer, "invite"), (std::vector<std::string>{"invite", kHostId, kSid, "6"}));
    EXPECT_EQ(Next(peer, "join-result"), (std::vector<std::string>{"join-result", kSid, "0"}));
    EXPECT_TRUE(peer.WaitLine("EVENT done", kWaitMs)) << Dump(peer);
    return peer;
  }
  // Datagrams the relay got at the group of `user`'s send stream.
  uint64_t SentBy(const std::string& user) const {
    const std::optional<FakeMcastGroup> group = m_conference->SenderGroup(kSid, user);
    return group ? m_relay.receivedFrom({group->address, group->port}) : 0;
  }
  // Datagrams the relay re-sent to the group on which `receiver` gets `sender`'s stream.
  uint64_t RelayedTo(const std::string& receiver, const std::string& sender) const {
    const std::optional<FakeMcastGroup> group = m_conference->ReceiverGroup(kSid, receiver, sender);
    return group ? m_relay.sentTo({group->address, group->port}) : 0;
  }
  // Until `done` holds (at most kWaitMs), carol comes into the room or leaves it every 2 s. Each
  // participant list the server sends has every client ask the room for a picture through its
  // send stream (a key-frame request): with no camera, that is what a send stream sends.
  bool NudgeUntil(const std::function<bool()>& done) {
    bool in = false;
    for (int waited = 0; waited < kWaitMs; waited += 2000) {
      in = !in;
      if (in) {
        m_conference->AddParticipant(kSid, kCarolId);
      } else {
        m_conference->RemoveParticipant(kSid, kCarolId);
      }
      if (WaitFor(done, 2000)) return true;
    }
    return false;
  }
  // The "receive-stream" event of `peer` for `sender`'s stream names the group the server gave it.
  // The event may come before the join's "done", which the waits for it pass over: it is looked
  // for among every line seen.
  void ExpectReceives(PeerProcess& peer, const std::string& receiver, const std::string& sender) {
    const std::string prefix = "EVENT receive-stream " + sender + " ";
    EXPECT_TRUE(WaitFor([&] { return peer.Saw(prefix); }, kWaitMs)) << prefix << "\n"
                                                                      << Dump(peer);
    std::vector<std::string> event;
    for (const std::string& line : peer.Lines()) {
      if (line.compare(0, prefix.size(), prefix) == 0) event = Words(line);
    }
    const std::optional<FakeMcastGroup> group =
        m_conference->ReceiverGroup(kSid, receiver, sender);
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(event, (std::vector<std::string>{"receive-stream", sender, kSid, group->address,
                                               std::to_string(group->port)}));
  }

  // What `peer` received of each kind so far: "COUNT FIRST LAST MISSING DISORDER" as numbers (the
  // latencies left out).
  struct Delivered {
    std::vector<long> video;
    std::vector<long> audio;
    bool operator==(const Delivered& other) const {
      return video == other.video && audio == other.audio;
    }
  };
  Delivered Received(PeerProcess& peer) {
    Delivered delivered;
    EXPECT_TRUE(peer.Send("received"));
    const auto numbers = [](const std::vector<std::string>& words) {
      std::vector<long> values;
      for (size_t i = 2; i < std::min<size_t>(7, words.size()); ++i) {
        values.push_back(std::atol(words[i].c_str()));
      }
      return values;
    };
    delivered.video = numbers(Next(peer, "received video"));
    delivered.audio = numbers(Next(peer, "received audio"));
    return delivered;
  }

  TempDir m_dir;
  std::string m_program;
  std::string m_bridge;
  std::string m_helper;
  std::string m_rootFile;
  // Before the fake conference, which drives it: it goes last.
  McastRelay m_relay;
  std::unique_ptr<FakeServer> m_server;
  std::unique_ptr<FakeServices> m_services;
  std::unique_ptr<FakeConference> m_conference;
  std::unique_ptr<FakePresence> m_presence;
  std::vector<std::unique_ptr<PeerProcess>> m_peers;
};

// alice joins alone ("SenderConnected" after the "Join" answer), bob with "SenderConnected"
// first; each gets a receive stream for the other on its own group, each send stream reaches its
// group at the relay, and the relay carries each one's datagrams to the other's group.
TEST_F(GroupMcastTest, JoinsInEitherOrderAndMediaFlowsBothWays) {
  m_conference->SetSenderConnectedFirst(false);
  PeerProcess& alice = Joined("a", kAliceAddress, kAliceId);
  m_conference->SetSenderConnectedFirst(true);
  PeerProcess& bob = Joined("b", kBobAddress, kBobId);
  ExpectReceives(bob, kBobId, kAliceId);
  ExpectReceives(alice, kAliceId, kBobId);

  const auto bothWays = [&] {
    return RelayedTo(kBobId, kAliceId) > 0 && RelayedTo(kAliceId, kBobId) > 0;
  };
  EXPECT_TRUE(NudgeUntil(bothWays))
      << "alice sent " << SentBy(kAliceId) << ", bob sent " << SentBy(kBobId) << "; relayed to bob "
      << RelayedTo(kBobId, kAliceId) << ", to alice " << RelayedTo(kAliceId, kBobId) << "\n"
      << Dump(alice) << Dump(bob);
  EXPECT_GT(SentBy(kAliceId), 0u);
  EXPECT_GT(SentBy(kBobId), 0u);
  EXPECT_EQ(m_relay.counters().malformed, 0u) << "a send stream's head did not hold";
  EXPECT_TRUE(m_conference->Problems().empty());
  // Both programs end in the room, without hanging up: cleanly, though their conferences' streams
  // have not stopped when the network loop ends.
  EXPECT_EQ(alice.Finish(), 0) << Dump(alice);
  EXPECT_EQ(bob.Finish(), 0) << Dump(bob);
}

// Frames handed in on one side arrive on the other through the relay, complete and in order:
// a second of video (30 frames of 4 KB, the first a key frame) and of audio (50 frames of 160
// bytes) each way. alice's "SenderConnected" comes after her join's answer, bob's before his.
TEST_F(GroupMcastTest, FramesFlowThroughTheRelayBothWays) {
  m_conference->SetSenderConnectedFirst(false);
  PeerProcess& alice = Joined("a", kAliceAddress, kAliceId);
  m_conference->SetSenderConnectedFirst(true);
  PeerProcess& bob = Joined("b", kBobAddress, kBobId);
  ExpectReceives(alice, kAliceId, kBobId);
  ExpectReceives(bob, kBobId, kAliceId);
  // A receive stream joins its group on the network loop after it started: frames sent before
  // that never reach it. A room has no peer of its own for the direct-connect figures.
  for (PeerProcess* peer : {&alice, &bob}) {
    ASSERT_TRUE(peer->Send("streams"));
    EXPECT_EQ(Next(*peer, "streams"), (std::vector<std::string>{"streams", "-1", "0", "0"}))
        << Dump(*peer);
  }
  for (PeerProcess* sender : {&alice, &bob}) {
    ASSERT_TRUE(sender->Send("frames video 30 4096"));
    ASSERT_TRUE(sender->Send("frames audio 50 160"));
  }
  for (PeerProcess* sender : {&alice, &bob}) {
    // Each kind on its own thread: the two runs end in either order.
    EXPECT_TRUE(WaitFor(
        [&] {
          return sender->Saw("EVENT ran frames video 30") &&
                 sender->Saw("EVENT ran frames audio 50");
        },
        kWaitMs))
        << Dump(*sender);
    EXPECT_FALSE(sender->Saw("EVENT frames-refused")) << Dump(*sender);
  }
  // COUNT FIRST LAST MISSING DISORDER; video is released after its play delay, so the last frames
  // may still be on their way when the first answer comes.
  const Delivered expected = {{30, 0, 29, 0, 0}, {50, 0, 49, 0, 0}};
  for (PeerProcess* receiver : {&alice, &bob}) {
    Delivered got;
    EXPECT_TRUE(WaitFor(
        [&] {
          got = Received(*receiver);
          return got == expected;
        },
        kWaitMs));
    EXPECT_EQ(got.video, expected.video) << Dump(*receiver);
    EXPECT_EQ(got.audio, expected.audio) << Dump(*receiver);
  }
  EXPECT_EQ(m_relay.counters().malformed, 0u);
}

}  // namespace
}  // namespace hx::testing
