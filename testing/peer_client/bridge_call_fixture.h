#pragma once
// BridgeCallTest: two client instances, each a peer program in a network namespace of its own
// joined to a bridge (testing/netns/run_in_bridge_netns.sh), logged in to the fake server that
// listens on the bridge, with the fake conference service and the fake TCP media relay beside it.
// Its helpers set a private call up between the instances and read what each side's streams
// reached and delivered.
//
// Runs only inside the bridge namespace wrapper. Thread safety: the test's own thread only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/container.h"
#include "testing/fake_server/endpoint_blob.h"
#include "testing/fake_server/fake_conference.h"
#include "testing/fake_server/fake_presence.h"
#include "testing/media_relay/tcp_relay.h"
#include "testing/peer_client/bridge_peers_fixture.h"
#include "testing/peer_client/peer_process.h"
#include "testing/test_support.h"

namespace hx::testing {

class BridgeCallTest : public BridgePeersTest {
 protected:
  // The stream tracks of audio and video frames.
  static constexpr uint8_t kAudioTrack = 1;
  static constexpr uint8_t kVideoTrack = 2;
  // The port a media server is looked for at when only its name is known.
  static constexpr uint16_t kMediaServerPort = 4307;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer({kAliceId, kBobId}));
    // Conferences live on a server of their own, named after the bridge address: the clients'
    // session is with "127.0.0.1#vcs", so a call that goes through the server looks its media
    // server up by that name, at the default port, where the relay listens.
    m_conference =
        std::make_unique<FakeConference>(*m_server, *m_services, m_bridge + "#vcs");
    m_presence = std::make_unique<FakePresence>(*m_server, *m_services);
    m_presence->WatchConference(m_conference.get());
    // The relay a relayed call's streams go to; a direct call leaves it untouched.
    ASSERT_TRUE(m_relay.start(m_bridge.c_str(), kMediaServerPort));
  }
  void TearDown() override {
    FinishPeers();
    m_presence.reset();
    m_conference.reset();
    BridgePeersTest::TearDown();
  }

  // The "LoginUser" requests the server received so far.
  size_t Logins() const {
    size_t count = 0;
    for (const ReceivedMessage& m : m_server->Messages()) count += m.method == "LoginUser" ? 1 : 0;
    return count;
  }
  // Both instances logged in, in a private call that alice made; the call's SID. `bobExtra` goes
  // to bob's program. Once bob has the invitation, each side sends its endpoints to the other, as
  // a server that asks for them has the parties do; both have the other's before bob accepts (the
  // server hands every message on in order).
  // With `crossed`, alice sends hers to bob as well, so that each side connects to the other's
  // listener.
  std::string PrivateCall(PeerProcess** alice, PeerProcess** bob,
                          const std::vector<std::string>& bobExtra = {}, bool crossed = false) {
    *bob = &Peer("b", kBobAddress, kBobId, "wait:invite", bobExtra);
    *alice = &Peer("a", kAliceAddress, kAliceId, std::string("call:") + kBobId);
    EXPECT_TRUE((*bob)->WaitLine("EVENT done", kWaitMs)) << Dump(**bob);
    if (crossed) {
      EXPECT_TRUE((*alice)->WaitLine("EVENT done", kWaitMs)) << Dump(**alice);
      EXPECT_TRUE((*alice)->Send(std::string("connect-info:") + kBobId));
      EXPECT_TRUE((*alice)->WaitLine("EVENT ran connect-info", kWaitMs)) << Dump(**alice);
    }
    EXPECT_TRUE((*bob)->Send(std::string("connect-info:") + kAliceId));
    EXPECT_TRUE((*bob)->WaitLine("EVENT ran connect-info", kWaitMs)) << Dump(**bob);
    EXPECT_TRUE((*bob)->Send("accept"));
    const std::vector<std::string> aliceOpen = Next(**alice, "open-p2p");
    const std::vector<std::string> bobOpen = Next(**bob, "open-p2p");
    if (aliceOpen.size() < 3 || bobOpen.size() < 3) return "";
    EXPECT_EQ(aliceOpen[1], kBobId);
    EXPECT_EQ(bobOpen[1], kAliceId);
    EXPECT_EQ(aliceOpen[2], bobOpen[2]);
    return aliceOpen[2];
  }

  // What `peer` reached once both of the call's streams stand: its direct-connect type, the
  // other side's endpoints it probed directly and those its probes reached.
  struct CallState {
    int dcType = -100;
    int probed = -1;
    int reached = -1;
  };
  CallState StreamsUp(PeerProcess& peer) {
    CallState state;
    EXPECT_TRUE(peer.Send("streams"));
    const std::vector<std::string> streams = Next(peer, "streams");
    if (streams.size() != 4) return state;
    state.dcType = std::atoi(streams[1].c_str());
    state.probed = std::atoi(streams[2].c_str());
    state.reached = std::atoi(streams[3].c_str());
    return state;
  }
  // Audio goes both ways in short runs until each side has received the last frame of a run: the
  // first frames on a fresh TCP stream connection can be lost while the connection taken over
  // from its trial waits for its first send step (a fault of the TCP media connections, mended on
  // its own), and so can the runs handed in while a stream connects again. Waiting for the run's
  // last frame leaves none of it on the way when the caller counts what arrived: the UDP receive
  // queue may hold the latest audio frame until the next datagram comes.
  void MediaFlowsBothWays(PeerProcess& alice, PeerProcess& bob) {
    for (int round = 0; round < 20; ++round) {
      for (PeerProcess* sender : {&alice, &bob}) ASSERT_TRUE(sender->Send("frames audio 10 160"));
      for (PeerProcess* sender : {&alice, &bob}) {
        ASSERT_TRUE(sender->WaitLine("EVENT ran frames audio", kWaitMs)) << Dump(*sender);
      }
      // A sender's sequence numbers count on from 0 over every audio frame it was handed.
      for (PeerProcess* sender : {&alice, &bob}) m_audioHandedIn[sender] += 10;
      const auto lastArrived = [&](PeerProcess& receiver, const PeerProcess& sender) {
        return WaitFor(
            [&] { return Received(receiver).audio.at(2) == m_audioHandedIn[&sender] - 1; }, 2500);
      };
      if (lastArrived(alice, bob) && lastArrived(bob, alice)) return;
    }
    FAIL() << "no audio went through\n" << Dump(alice) << Dump(bob);
  }
  // Each side hands the other a second of video (30 frames of 4 KB, the first of a call a key
  // frame) and of audio (50 frames of 160 bytes) once media flows; both receive every frame of
  // that second once, in order, on top of what they received before.
  void FramesBothWays(PeerProcess& alice, PeerProcess& bob) {
    MediaFlowsBothWays(alice, bob);
    if (HasFatalFailure()) return;
    const Delivered aliceBefore = Received(alice);
    const Delivered bobBefore = Received(bob);
    HandInFrames({&alice, &bob});
    if (HasFatalFailure()) return;
    for (PeerProcess* sender : {&alice, &bob}) m_audioHandedIn[sender] += 50;
    for (auto [receiver, before] : {std::pair{&bob, bobBefore}, std::pair{&alice, aliceBefore}}) {
      // COUNT FIRST LAST MISSING DISORDER: the whole second on top of what came before, nothing
      // missing or out of order. Video is released after its play delay.
      const std::vector<long> video = {before.video[0] + 30, before.video[1],
                                       before.video[0] == 0 ? 29 : before.video[2] + 30,
                                       before.video[3], 0};
      const std::vector<long> audio = {before.audio[0] + 50, before.audio[1], before.audio[2] + 50,
                                       before.audio[3], 0};
      Delivered got;
      // Asked again while frames are still on their way, for as long as the other waits last.
      for (int asked = 0; asked < kWaitMs / 250; ++asked) {
        got = Received(*receiver);
        // A program that no longer answers will not answer the next time either.
        if (got.video.size() != video.size() || got.video == video && got.audio == audio) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      EXPECT_EQ(got.video, video) << Dump(*receiver);
      EXPECT_EQ(got.audio, audio) << Dump(*receiver);
    }
  }

  // A "ConfigurationUpdated" naming `peer` with `endpoints`, as the server passes one on.
  static HX_Container EndpointsOf(const std::string& peer,
                                  const std::vector<FakeEndpoint>& endpoints) {
    HX_Container update;
    update.AddValue("Method", "ConfigurationUpdated");
    update.AddValue("Name", peer.c_str());
    for (const FakeEndpoint& endpoint : endpoints) {
      const std::vector<uint8_t> record = EncodeEndpointRecord(endpoint);
      update.AddValue("IPConfig", HX_CNT_BINARY_VT, record.data(), record.size());
    }
    return update;
  }
  // The media of FramesBothWays went through the relay: both sides' second of video and audio at
  // the least.
  void ExpectRelayCarriedBothSeconds() {
    std::map<uint8_t, size_t> perTrack;
    for (const TcpMediaRelay::Frame& frame : m_relay.frames()) ++perTrack[frame.track];
    EXPECT_GE(perTrack[kVideoTrack], 2u * 30);
    EXPECT_GE(perTrack[kAudioTrack], 2u * 50);
  }

  // The audio frames handed in to each program through these helpers.
  std::map<const PeerProcess*, long> m_audioHandedIn;
  std::unique_ptr<FakeConference> m_conference;
  std::unique_ptr<FakePresence> m_presence;
  TcpMediaRelay m_relay;
};

}  // namespace hx::testing
