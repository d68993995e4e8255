// The server's "ReceiverConnected" notices through the conference service into the store and the
// conference, on real receive streams: alice's conference service (HX_ConfManager over her real
// transport to the fake conferencing server) holds rooms created at the server, whose media server
// is a fake TCP media relay in this process. A notice that a peer's stream is available starts a
// receive stream that connects to the relay; one that it changed gives the stream the notice's
// media filter (through the store's urgent job); one that it is gone shuts the stream down. A
// multicast room refuses a notice without a group address, and a role room puts an unknown peer
// that sends video on the podium.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/conference/conf_service_test_util.h"
#include "core/conference/service/peer_holder.h"
#include "core/conference/store/conf_store_test_util.h"
#include "core/conference/store/conference_lock.h"
#include "core/streams/receiver_base.h"
#include "core/wire/endpoint_record.h"
#include "testing/media_relay/tcp_relay.h"

namespace hx::testing {
namespace {

constexpr char kBobStream[] = "bob-stream";

// Counts the conference service's raised "available" notices.
struct Raised {
  void On(const HX_PeerHolder&) { ++count; }
  size_t Size() const { return count.load(); }
  std::atomic<size_t> count{0};
};

class ConfReceiverNotices : public ConfServiceFixture {
 protected:
  void SetUp() override {
    ConfServiceFixture::SetUp();
    ASSERT_TRUE(m_relay.start());
    cm->ReceiverConnectedSignal.Connect(&m_raised, &Raised::On);
  }
  void TearDown() override {
    // The streams shut down, and their shutdown jobs end, before the store goes.
    for (int32_t id : m_rooms) {
      EXPECT_TRUE(WaitUntil([&] {
        ConferenceLock lock;
        return !cm->getConferenceLock(lock, id) || lock->DisconnectReceivers(lock);
      }, kTransportWaitMs));
    }
    cm->ReceiverConnectedSignal.Disconnect(&m_raised, &Raised::On);
    ConfServiceFixture::TearDown();
  }

  // A room of `type` created at the server and joined, whose media server is the relay; its id.
  int32_t Room(HX_Conference_Type type, HX_GroupConf_SubType subType = 0) {
    const size_t before = m_conference->Sids().size();
    EXPECT_TRUE(cm->CreateConference("room", "", 16, 0, type, subType, 0, false));
    EXPECT_TRUE(WaitUntil([&] { return m_conference->Sids().size() == before + 1; }));
    EXPECT_TRUE(WaitUntil([&] {
      HXAutoLock guard(cm->StorageLock());
      const std::string last = cm->lastConferenceSID();
      HX_Conference* c = last.empty() ? nullptr : cm->getConferenceNL(last);
      return c != nullptr && c->isVerified();
    }));
    m_sid = cm->lastConferenceSID();
    ConferenceLock lock;
    if (!cm->getConferenceLock(lock, m_sid)) return 0;
    lock->setState(lock, ::conference::kStateJoined);
    lock->addServerMediaEP(std::make_shared<HX_Endpoint>(hx::EpType(0), "", "127.0.0.1",
                                                         m_relay.port(), "", 1080, "", "", 4, "",
                                                         8080, "", ""),
                           true);
    m_rooms.push_back(lock->getId());
    return lock->getId();
  }

  // A joined multicast room (the client does not create those; it joins them); its id.
  int32_t MulticastRoom() {
    m_sid = "mc1@127.0.0.1#vcs";
    ConferenceLock lock;
    EXPECT_TRUE(cm->storageRequestCreateConferenceLock(lock, "room", "", kCarol, 16, 0, 6, 0, 0,
                                                       "topic", false));
    if (!lock) return 0;
    EXPECT_TRUE(cm->storageCreateConferenceCommit(lock, m_sid.c_str(), 1));
    lock->setSID(m_sid, "");
    lock->setState(lock, ::conference::kStateJoined);
    m_rooms.push_back(lock->getId());
    return lock->getId();
  }

  // The server's notice of bob's stream in the last room: `result` 2 available, 3 gone, 4 changed.
  HX_Container Notice(int32_t result, uint32_t filter) const {
    HX_Container body;
    body.AddValue("Method", "ReceiverConnected");
    body.AddValue("UserName", kBob);
    body.AddValue("Conference", m_sid.c_str());
    body.AddValue("Result", result);
    body.AddValue("MediaFiltr", static_cast<int32_t>(filter));
    body.AddValue("Name", kBobStream);
    return body;
  }
  bool Parse(HX_Container body) { return cm->ParseIncomimgMessage(body); }

  std::shared_ptr<HX_ReceiverBase> Receiver(int32_t id, const std::string& peer) {
    ConferenceLock lock;
    return cm->getConferenceLock(lock, id) ? lock->Receiver(peer) : nullptr;
  }
  // Whether the relay took a receive stream's request for bob's stream in the last room.
  bool RelayHasBobsReceiver() const {
    for (const TcpMediaRelay::Request& request : m_relay.requests()) {
      if (request.role == 1 && request.conference == m_sid && request.peerId == kBob) return true;
    }
    return false;
  }

  TcpMediaRelay m_relay;
  Raised m_raised;
  std::string m_sid;
  std::vector<int32_t> m_rooms;
};

TEST_F(ConfReceiverNotices, AvailableChangedAndGoneCreateUpdateAndDropTheReceiveStream) {
  const int32_t id = Room(5);
  ASSERT_NE(id, 0);

  EXPECT_TRUE(Parse(Notice(2, 0x300)));
  const std::shared_ptr<HX_ReceiverBase> receiver = Receiver(id, kBob);
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(m_raised.Size(), 1u);
  EXPECT_EQ(receiver->GetNetworkId(), kBobStream);
  ASSERT_TRUE(WaitUntil([&] { return RelayHasBobsReceiver(); }, kTransportWaitMs))
      << m_relay.requests().size() << " requests at the relay";
  ASSERT_TRUE(WaitUntil([&] { return m_relay.open() == 1; }, kTransportWaitMs));
  EXPECT_EQ(receiver->GetFltrEnabled(), 0xF00u);

  // The change goes through a job: the parser returns before the filter is applied.
  EXPECT_TRUE(Parse(Notice(4, 0x100)));
  EXPECT_TRUE(WaitUntil([&] { return receiver->GetFltrEnabled() == 0x100u; }));
  EXPECT_EQ(m_raised.Size(), 1u);

  // Gone: the stream shuts down and closes its connection, but stays in the pool for reuse.
  EXPECT_TRUE(Parse(Notice(3, 0x100)));
  EXPECT_TRUE(WaitUntil([&] { return !receiver->isRunning(); }, kTransportWaitMs));
  EXPECT_TRUE(WaitUntil([&] { return m_relay.open() == 0; }, kTransportWaitMs));
  EXPECT_EQ(Receiver(id, kBob), receiver);

  // Available again: the same stream connects anew.
  const size_t requests = m_relay.requests().size();
  EXPECT_TRUE(Parse(Notice(2, 0x300)));
  EXPECT_EQ(Receiver(id, kBob), receiver);
  EXPECT_TRUE(WaitUntil([&] { return m_relay.requests().size() > requests; }, kTransportWaitMs));
  EXPECT_EQ(m_raised.Size(), 2u);
}

// A changed or gone stream of a peer without a receive stream, or of a room that is not there,
// changes nothing.
TEST_F(ConfReceiverNotices, ChangedAndGoneWithoutAStreamChangeNothing) {
  const int32_t id = Room(5);
  ASSERT_NE(id, 0);
  EXPECT_TRUE(Parse(Notice(4, 0x100)));
  EXPECT_TRUE(Parse(Notice(3, 0x100)));
  m_sid = "gone@127.0.0.1#vcs";
  EXPECT_TRUE(Parse(Notice(2, 0x300)));
  EXPECT_EQ(Receiver(id, kBob), nullptr);
  EXPECT_EQ(m_raised.Size(), 0u);
  EXPECT_EQ(m_relay.accepted(), 0);
}

// A multicast room receives only from a group address: another address answers false, raises no
// notice and creates neither a stream nor a peer.
TEST_F(ConfReceiverNotices, AMulticastRoomRefusesANoticeWithoutAGroupAddress) {
  const int32_t id = MulticastRoom();
  ASSERT_NE(id, 0);
  for (const char* address : {"10.1.2.3", "127.0.0.1", "not an address"}) {
    SCOPED_TRACE(address);
    HX_Container body = Notice(2, 0x300);
    body.AddValue("McastIp", address);
    body.AddValue("Port", int32_t{5006});
    body.AddValue("Key", int32_t{5});
    EXPECT_TRUE(Parse(body));
    EXPECT_EQ(m_raised.Size(), 0u);
    EXPECT_EQ(Receiver(id, kBob), nullptr);
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, id));
    EXPECT_EQ(lock->getPeer(kBob), nullptr);
  }
}

// In a role room an unknown peer whose stream carries video is added on the podium (role 4), and
// its stream is received from the relay.
TEST_F(ConfReceiverNotices, ARoleRoomAddsAnUnknownPeerSendingVideoOnThePodium) {
  const int32_t id = Room(5, 3);
  ASSERT_NE(id, 0);
  EXPECT_TRUE(Parse(Notice(2, 0x300)));
  {
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, id));
    const ::conference::Peer* peer = lock->getPeer(kBob);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->getRole(), 4);
  }
  EXPECT_NE(Receiver(id, kBob), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return RelayHasBobsReceiver(); }, kTransportWaitMs));
}

}  // namespace
}  // namespace hx::testing
