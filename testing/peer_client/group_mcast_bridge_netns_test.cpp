// Two client instances, each a peer program in a network namespace of its own joined to a bridge
// (testing/netns/run_in_bridge_netns.sh), in a type-6 room of the fake server whose media go
// through the fake multicast relay on the bridge. The server sends the first one's
// "SenderConnected" after the answer to its "Join" and the second one's before it: both joins
// complete, each send stream reaches its group at the relay, and each side receives the other's
// stream on the group the server named for it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/peer_client/mcast_room_fixture.h"
#include "testing/peer_client/peer_events.h"
#include "testing/peer_client/peer_process.h"
#include "testing/test_support.h"

namespace hx::testing {
namespace {

constexpr char kCarolId[] = "carol@fake.example";  // comes and goes without a program

class GroupMcastTest : public McastRoomTest {
 protected:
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
  HandInFrames({&alice, &bob});
  if (HasFatalFailure()) return;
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
