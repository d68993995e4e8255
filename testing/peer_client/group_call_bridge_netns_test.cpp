// Three client instances in a group room of type 5, each a peer program in a network namespace of
// its own joined to a bridge (testing/netns/run_in_bridge_netns.sh), with the fake server and a
// fake TCP media relay on the bridge. The room lives on a media server of its own, the relay: each
// instance's send stream connects there when it joins. The test plays the media server's part in
// the notices: once two instances' send streams are at the relay, each is told of the other's
// stream ("ReceiverConnected" result 2), and its receive stream connects to the relay, which pairs
// it with the sender. A changed stream (result 4) changes the receive stream's media filter; a
// gone one (result 3) shuts the receive stream down, as the server tells the others when a member
// leaves.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_server/fake_conference.h"
#include "testing/media_relay/tcp_relay.h"
#include "testing/peer_client/bridge_peers_fixture.h"
#include "testing/peer_client/peer_process.h"
#include "testing/test_support.h"

namespace hx::testing {
namespace {

constexpr char kCarolId[] = "carol@fake.example";
constexpr char kMediaServerId[] = "relay#vcs";
constexpr char kCarolAddress[] = "10.79.0.13/24";

class GroupCallTest : public BridgePeersTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer({kAliceId, kBobId, kCarolId}));
    m_conference = std::make_unique<FakeConference>(*m_server, *m_services);
    ASSERT_TRUE(m_relay.start(m_bridge.c_str()));
    FakeEndpoint relay;
    relay.host = m_bridge;
    relay.port = m_relay.port();
    m_conference->SetMediaServer(kMediaServerId, relay);
  }
  void TearDown() override {
    FinishPeers();
    m_conference.reset();
    BridgePeersTest::TearDown();
  }

  // The server's notice to `to` of `from`'s stream in the room.
  void Notify(const std::string& to, const std::string& from, int32_t result, int32_t filter) {
    HX_Container body;
    body.AddValue("Method", "ReceiverConnected");
    body.AddValue("UserName", from.c_str());
    body.AddValue("Conference", m_sid.c_str());
    body.AddValue("Type", int32_t{5});
    body.AddValue("Result", result);
    body.AddValue("MediaFiltr", filter);
    body.AddValue("Name", from.c_str());
    EXPECT_TRUE(m_conference->SendToUser(to, body)) << to;
  }
  // The media server's part: every instance whose send stream reached the relay is told of
  // every other such instance's stream, once.
  void TellSenders() {
    std::set<std::string> senders;
    for (const TcpMediaRelay::Request& request : m_relay.requests()) {
      if (request.role == 0 && request.conference == m_sid) senders.insert(request.streamId);
    }
    for (const std::string& to : senders) {
      for (const std::string& from : senders) {
        if (to != from && m_told.insert({to, from}).second) Notify(to, from, 2, 0x300);
      }
    }
  }
  // The receive streams of the room as `login`'s program prints them: peer -> "FILTER:STATE"
  // ("f00:12" receives audio and video, connected with its media started; "0:0" stopped).
  std::map<std::string, std::string> Receivers(const std::string& login) {
    PeerProcess& peer = PeerOf(login);
    std::map<std::string, std::string> streams;
    std::string line;
    if (!peer.Send("receivers " + m_sid) || !peer.WaitLine("EVENT receivers", kWaitMs, &line)) {
      return streams;
    }
    std::istringstream words(line.substr(std::string("EVENT receivers").size()));
    std::string list;
    words >> list;
    std::istringstream entries(list);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
      const size_t colon = entry.find(':');
      if (colon != std::string::npos) streams[entry.substr(0, colon)] = entry.substr(colon + 1);
    }
    return streams;
  }

  // alice creates the room and invites bob; the server invites carol. All three join; once each
  // send stream reached the relay, every instance is told of the two others' streams, and the
  // test waits until alice's receive streams are connected. Fills m_sid.
  void ThreeInRoom() {
    PeerProcess& bob = Peer("b", kBobAddress, kBobId, "wait:invite,accept,wait:open-multi");
    PeerProcess& carol = Peer("c", kCarolAddress, kCarolId, "wait:invite,accept,wait:open-multi");
    PeerProcess& alice =
        Peer("a", kAliceAddress, kAliceId,
             std::string("room:1:team:") + kBobId + ",wait:created,join,wait:open-multi");
    std::string created;
    ASSERT_TRUE(alice.WaitLine("EVENT created", kWaitMs, &created)) << Dump(alice);
    std::istringstream words(created);
    std::string word;
    words >> word >> word >> m_sid;
    ASSERT_FALSE(m_sid.empty());
    // Carol is invited by the server alone, as a second invitation of the room's owner would be.
    const std::optional<FakeConferenceRecord> room = m_conference->Conference(m_sid);
    ASSERT_TRUE(room.has_value());
    HX_Container invite;
    invite.AddValue("Method", "InviteToMulti");
    invite.AddValue("UserName", kAliceId);
    invite.AddValue("Conference", m_sid.c_str());
    invite.AddValue("Type", room->type);
    invite.AddValue("SubType", room->sub_type);
    invite.AddValue("Scope", int32_t{0});
    ASSERT_TRUE(m_conference->SendToUser(kCarolId, invite));
    for (PeerProcess* peer : {&alice, &bob, &carol}) {
      ASSERT_TRUE(peer->WaitLine("EVENT done", kWaitMs)) << Dump(*peer);
    }

    // Each instance's receive streams of the two others start as their senders reach the relay.
    ASSERT_TRUE(WaitFor([&] {
      TellSenders();
      return m_relay.pairedReceivers() == 6;
    }, kWaitMs)) << m_relay.requests().size() << " requests, " << m_relay.pairedReceivers()
                 << " paired";
    // The notice's event is printed once its handling ends, which may be after the relay paired
    // the stream it started.
    for (const auto& [login, peer] : m_peers) {
      for (const auto& [other, unused] : m_peers) {
        if (other == login) continue;
        const std::string event = "EVENT receiver " + other + " 2";
        EXPECT_TRUE(WaitFor([&] { return peer->Saw(event); }, kWaitMs))
            << login << "\n" << Dump(*peer);
      }
    }
    // The relay pairs a receive stream once it answered it; the stream is connected when it has
    // read the answer, and up once its media started after that: a stream stopped before its
    // media started would keep the filter it was started with.
    for (const auto& [login, peer] : m_peers) {
      std::map<std::string, std::string> connected;
      for (const auto& [other, unused] : m_peers) {
        if (other != login) connected[other] = "f00:12";
      }
      EXPECT_TRUE(WaitFor([&] { return Receivers(login) == connected; }, kWaitMs))
          << login << "\n" << Dump(*peer);
      // The program also waits for its send stream. A room has no peer of its own for the
      // direct-connect figures.
      ASSERT_TRUE(peer->Send("streams"));
      std::string line;
      EXPECT_TRUE(peer->WaitLine("EVENT streams", kWaitMs, &line)) << login << "\n" << Dump(*peer);
      EXPECT_EQ(line, "EVENT streams -1 0 0");
    }
  }
  // What `peer` received of each kind so far: "COUNT FIRST LAST MISSING DISORDER" as numbers (the
  // latencies left out), video then audio.
  std::vector<std::vector<long>> Received(PeerProcess& peer) {
    std::vector<std::vector<long>> delivered;
    EXPECT_TRUE(peer.Send("received"));
    for (const char* kind : {"video", "audio"}) {
      std::string line;
      EXPECT_TRUE(peer.WaitLine(std::string("EVENT received ") + kind, kWaitMs, &line));
      std::istringstream words(line);
      std::string word;
      words >> word >> word >> word;  // "EVENT received KIND"
      std::vector<long> values;
      for (long value = 0; values.size() < 5 && words >> value;) values.push_back(value);
      delivered.push_back(values);
    }
    return delivered;
  }

  std::unique_ptr<FakeConference> m_conference;
  TcpMediaRelay m_relay;
  std::string m_sid;
  std::set<std::pair<std::string, std::string>> m_told;
};

TEST_F(GroupCallTest, ReceiverNoticesCreateDropAndUpdateReceiveStreamsThroughTheRelay) {
  ThreeInRoom();
  ASSERT_FALSE(HasFatalFailure());
  // Bob's stream changes to audio only: alice's receive stream of bob takes the filter.
  Notify(kAliceId, kBobId, 4, 0x100);
  EXPECT_TRUE(WaitFor([&] { return Receivers(kAliceId)[kBobId] == "100:12"; }, kWaitMs));
  // Carol's stream is gone for alice: that receive stream shuts down and leaves the relay.
  Notify(kAliceId, kCarolId, 3, 0x300);
  EXPECT_TRUE(WaitFor([&] { return m_relay.pairedReceivers() == 5; }, kWaitMs));
  // It stays in alice's pool for reuse, stopped (its filter cleared).
  EXPECT_TRUE(WaitFor([&] { return Receivers(kAliceId)[kCarolId] == "0:0"; }, kWaitMs))
      << Dump(PeerOf(kAliceId));
  // Each leaves with its streams running: they stop before the client goes.
  for (const auto& [login, peer] : m_peers) EXPECT_EQ(peer->Finish(), 0) << login;
}

// Carol hangs the room up: the server tells the two others that her stream is gone
// ("ReceiverConnected" result 3), and each drops its receive stream of her (it leaves the relay
// and stays in the pool, stopped), while alice and bob go on receiving each other.
TEST_F(GroupCallTest, AMemberThatLeavesIsDroppedByTheOthers) {
  ThreeInRoom();
  ASSERT_FALSE(HasFatalFailure());
  PeerProcess& carol = PeerOf(kCarolId);
  ASSERT_TRUE(carol.Send("hangup"));
  EXPECT_TRUE(carol.WaitLine("EVENT deleted " + m_sid, kWaitMs)) << Dump(carol);
  for (const char* login : {kAliceId, kBobId}) {
    PeerProcess& peer = PeerOf(login);
    EXPECT_TRUE(peer.WaitLine(std::string("EVENT receiver ") + kCarolId + " 3", kWaitMs))
        << login << "\n" << Dump(peer);
    EXPECT_TRUE(WaitFor([&] { return Receivers(login)[kCarolId] == "0:0"; }, kWaitMs))
        << login << "\n" << Dump(peer);
  }
  // Carol's two receive streams and the two of her: only alice's of bob and bob's of alice stay.
  EXPECT_TRUE(WaitFor([&] { return m_relay.pairedReceivers() == 2; }, kWaitMs))
      << m_relay.pairedReceivers() << " paired";
  EXPECT_EQ(Receivers(kAliceId)[kBobId], "f00:12");
  EXPECT_EQ(Receivers(kBobId)[kAliceId], "f00:12");
  EXPECT_TRUE(m_conference->Undelivered().empty());
  for (const auto& [login, peer] : m_peers) EXPECT_EQ(peer->Finish(), 0) << login;
}

// The three take turns handing in a second of video (30 frames of 4 KB, the first a key frame)
// and of audio (50 frames of 160 bytes); after each turn the two others have received every frame
// of it once, in order, through the relay, and the sender none of its own. Each sender's sequence
// numbers start at 0, so a receiver that has had k turns of the others holds 30 k video frames
// from 0 to 29, none missing, with k - 1 steps back (one at the start of each later turn).
TEST_F(GroupCallTest, EachReceivesTheOtherTwosFramesThroughTheRelay) {
  ThreeInRoom();
  ASSERT_FALSE(HasFatalFailure());
  std::map<std::string, long> turns;  // of the others, per receiver
  const auto expected = [](long k, long frames) {
    return k == 0 ? std::vector<long>{0, 0, 0, 0, 0}
                  : std::vector<long>{frames * k, 0, frames - 1, 0, k - 1};
  };
  for (const char* sender : {kAliceId, kBobId, kCarolId}) {
    PeerProcess& from = PeerOf(sender);
    ASSERT_TRUE(from.Send("frames video 30 4096"));
    ASSERT_TRUE(from.Send("frames audio 50 160"));
    // Each kind on its own thread: the two runs end in either order.
    EXPECT_TRUE(WaitFor(
        [&] {
          return from.Saw("EVENT ran frames video 30") && from.Saw("EVENT ran frames audio 50");
        },
        kWaitMs))
        << Dump(from);
    EXPECT_FALSE(from.Saw("EVENT frames-refused")) << Dump(from);
    for (const auto& [login, peer] : m_peers) {
      if (login != sender) ++turns[login];
      const std::vector<std::vector<long>> want = {expected(turns[login], 30),
                                                   expected(turns[login], 50)};
      std::vector<std::vector<long>> got;
      // Video is released after its play delay: the last frames may still be on their way.
      EXPECT_TRUE(WaitFor([&] { return (got = Received(*peer)) == want; }, kWaitMs));
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0], want[0]) << login << " after " << sender << "'s video\n" << Dump(*peer);
      EXPECT_EQ(got[1], want[1]) << login << " after " << sender << "'s audio\n" << Dump(*peer);
    }
  }
  for (const auto& [login, peer] : m_peers) EXPECT_EQ(peer->Finish(), 0) << login;
}

}  // namespace
}  // namespace hx::testing
