#pragma once
// McastRoomTest: client instances, each a peer program in a network namespace of its own joined to
// a bridge (testing/netns/run_in_bridge_netns.sh), in a type-6 room of the fake server whose media
// go through the fake multicast relay on the bridge. The room is owned by a user who never joins;
// a test brings its clients in with Joined.
//
// Runs only inside the bridge namespace wrapper. Thread safety: the test's own thread only.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_server/fake_conference.h"
#include "testing/fake_server/fake_presence.h"
#include "testing/media_relay/mcast_relay.h"
#include "testing/peer_client/bridge_peers_fixture.h"
#include "testing/peer_client/peer_events.h"
#include "testing/peer_client/peer_process.h"
#include "testing/test_support.h"

namespace hx::testing {

class McastRoomTest : public BridgePeersTest {
 protected:
  static constexpr char kHostId[] = "host@fake.example";  // the room's owner, never in it
  static constexpr char kSid[] = "m1@127.0.0.1#vcs";
  // The namespace is the test's own: no other process uses its groups.
  static constexpr uint16_t kGroupPort = 41000;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer({kAliceId, kBobId}));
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
    FinishPeers();
    m_presence.reset();
    m_conference.reset();
    BridgePeersTest::TearDown();
  }

  // `login` joins the room on the server's invitation and completes the join; the program is
  // started with `extra` arguments.
  PeerProcess& Joined(const std::string& name, const std::string& address,
                      const std::string& login, const std::vector<std::string>& extra = {}) {
    PeerProcess& peer = Peer(name, address, login, "wait:invite,accept,wait:join-result", extra);
    EXPECT_TRUE(m_conference->InviteToGroup(kSid, login));
    EXPECT_EQ(Next(peer, "invite"), (std::vector<std::string>{"invite", kHostId, kSid, "6"}));
    EXPECT_EQ(Next(peer, "join-result"), (std::vector<std::string>{"join-result", kSid, "0"}));
    EXPECT_TRUE(peer.WaitLine("EVENT done", kWaitMs)) << Dump(peer);
    return peer;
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
      if (line.compare(0, prefix.size(), prefix) == 0) event = EventWords(line);
    }
    const std::optional<FakeMcastGroup> group =
        m_conference->ReceiverGroup(kSid, receiver, sender);
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(event, (std::vector<std::string>{"receive-stream", sender, kSid, group->address,
                                               std::to_string(group->port)}));
  }

  // Driven by the fake conference, which the tear-down drops before it.
  McastRelay m_relay;
  std::unique_ptr<FakeConference> m_conference;
  std::unique_ptr<FakePresence> m_presence;
};

}  // namespace hx::testing
