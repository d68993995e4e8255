// Two clients' sides of one private call in one process, each with its own conference store,
// cross connector (one listener socket on its own veth address), UDP streams supervisor and call
// in state 1, sharing the network loop and the interface list (without the loopback): each side
// is handed the other's UDP binding as the peer's endpoint, both trials complete, the regular
// lists take the finished attempts over, and media go both ways through the direct handlers.
// Runs inside testing/netns/run_in_veth_netns.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/conference/model/conference.h"
#include "core/conference/model/peer.h"
#include "core/conference/store/conference_lock.h"
#include "core/conference/store/direct_store_test_util.h"
#include "core/net/address/if_addr_container.h"
#include "core/net/address/if_list.h"
#include "core/net/loop/zserver_test_util.h"
#include "core/streams/sender_base.h"
#include "core/streams/stream_command.h"
#include "core/streams/udp_connector_test_util.h"
#include "core/streams/udp_direct_connection.h"
#include "core/streams/udp_direct_media_connection.h"
#include "core/streams/udp_direct_trial_list.h"
#include "core/streams/udp_sender_direct.h"
#include "core/streams/udp_streams_supervisor.h"
#include "core/streams/udp_test_util.h"

namespace hx::streams {
namespace {

using ::hx::testing::WaitFor;
using testing::EventLog;

constexpr char kSid[] = "call-udp@test.invalid";
using State = UdpDirectHandshakeHelper::State;
using Clock = std::chrono::steady_clock;

// Whether a datagram carries a Ping command: the command's bytes close it.
bool IsPing(const uint8_t* data, size_t size) {
  HX_MiscCommand ping;
  ping.Ping();
  const size_t n = ping.CommandSize();
  return size > n && std::memcmp(data + size - n, ping.Bytes(), n) == 0;
}

// When things happened, read from the test thread while the loop or a job writes.
class Moments {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_times.push_back(Clock::now());
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_times;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Clock::time_point> m_times;
};

// A media connection: records what it hears; on readiness it sends `payload` once.
class MediaConn : public MediaConnUdpDirectCallbacks {
 public:
  bool getConferenceLock(ConferenceLock&) override { return false; }
  void onConnectionBreak() override { log.add("break"); }
  void onHandlersStopped() override { log.add("stopped"); }
  void onTimerExpired(uint32_t type) override { log.add("timer " + std::to_string(type)); }
  void onDataReceived(const uint8_t* data, size_t size) override {
    if (IsPing(data, size)) pings.add();
    log.add("data " + std::string(reinterpret_cast<const char*>(data), size));
  }
  bool onReadyToSend() override {
    if (list != nullptr && sent.exchange(true) == false) {
      list->Send(payload.data(), payload.size());
      list->setSendState(false);
    }
    return true;
  }

  HX_ConnectionUdpDirect* list = nullptr;
  std::string payload;
  std::atomic<bool> sent{false};
  EventLog log;
  Moments pings;
};

// The direct send handler, noting when its stream's ping job asks it for a ping.
class PingNotingSender : public HX_SenderUDPDirect {
 public:
  explicit PingNotingSender(Moments* asked) : m_asked(asked) {}
  void PingStream() override {
    m_asked->add();
    HX_SenderUDPDirect::PingStream();
  }

 private:
  Moments* const m_asked;
};

// A send stream without devices: nothing to capture, so the only traffic is its pings.
class IdleSendStream : public HX_SenderBase {
 public:
  bool AcquireHardware() override { return true; }
  bool ReleaseHardware() override { return true; }
};

struct Side {
  std::string me;
  std::string peer;
  std::shared_ptr<::hx::testing::LoginSession> session;
  std::unique_ptr<::hx::testing::PingStore> store;
  std::unique_ptr<testing::RecordingConnector> connector;
  ListenerSocketUDP* socket = nullptr;
  std::shared_ptr<HX_UdpStreamsSupervisor> supervisor;
  int32_t callId = 0;
  std::shared_ptr<HX_ConnectionUdpDirect> regular;
  MediaConn sender;
  MediaConn receiver;
};

class UdpDirectTwoSidesTest : public ::hx::testing::LoopFixture {
 protected:
  void SetUp() override {
    if (std::getenv("HX_NETNS") == nullptr) {
      GTEST_SKIP() << "runs under testing/netns/run_in_veth_netns.sh (ctest does that)";
    }
    LoopFixture::SetUp();
    if (HasFatalFailure()) return;
    HXIfList list;
    list.gather();
    HXIpIfAddrSet items;
    list.getIfAddrList(items);
    items.removeDownAndLocalhostIf();
    interfaces.set(items);
    setUpSide(alice, "alice@test.invalid/1", "bob@test.invalid/2", "HX_VETH_A_IPV4");
    if (HasFatalFailure()) return;
    setUpSide(bob, "bob@test.invalid/2", "alice@test.invalid/1", "HX_VETH_B_IPV4");
  }
  void TearDown() override {
    for (Side* side : {&alice, &bob}) tearDownSide(*side);
    LoopFixture::TearDown();
  }

  void setUpSide(Side& side, const std::string& me, const std::string& peer,
                 const char* addressVariable) {
    const char* host = std::getenv(addressVariable);
    ASSERT_NE(host, nullptr) << addressVariable;
    HXSockAddr bind;
    ASSERT_TRUE(bind.set(ip::Proto::udp, host, "0", 0, 0));
    side.me = me;
    side.peer = peer;
    side.session = std::make_shared<::hx::testing::LoginSession>();
    side.session->SetLogin(me.c_str());
    side.store = std::make_unique<::hx::testing::PingStore>(side.session);
    side.store->setNetworkType(1, interfaces);
    side.connector = std::make_unique<testing::RecordingConnector>();
    side.socket = ListenerSocketUDP::create(AF_INET);
    ASSERT_TRUE(side.socket->start(bind)) << host;
    ASSERT_TRUE(testing::AddSocket(*side.connector, side.socket));
    ASSERT_TRUE(WaitFor([&] { return side.socket->getSocketId() != 0; }, 10000));
    side.supervisor =
        std::make_shared<HX_UdpStreamsSupervisor>(side.store.get(), side.connector.get());
    ConferenceLock lock;
    ASSERT_TRUE(side.store->storageRequestCreateConferenceLock(lock, "call", "", me.c_str(), 2, 0,
                                                               0, 0, 0, nullptr, false));
    side.callId = lock->getId();
    ASSERT_TRUE(side.store->storageCreateConferenceCommit(lock, kSid, 1));
    lock.Unlock();
    ASSERT_TRUE(side.store->getConferenceLock(lock, side.callId));
    ASSERT_EQ(lock->getState(), ::conference::kStateRequested);
    lock->addPeer(peer, 4);
  }
  void tearDownSide(Side& side) {
    if (side.store == nullptr) return;
    side.sender.list = nullptr;
    side.regular.reset();
    {
      ConferenceLock lock;
      if (side.store->getConferenceLock(lock, side.callId)) lock->setUdpTrialList(nullptr);
    }
    side.supervisor.reset();
    if (side.connector != nullptr) {
      side.connector->shutdown();
      EXPECT_TRUE(side.connector->log.waitFor("shutdown done"));
      OnLoop([&] { side.connector.reset(); });
    }
    side.store.reset();
  }

  // Hands `side` the other side's UDP binding as its peer's endpoint.
  void handEndpoint(Side& side, const Side& other) {
    const HXSockAddr address = other.socket->getBoundAddress();
    auto endpoint = std::make_shared<HX_Endpoint>("ep", static_cast<hx::EpType>(3));
    endpoint->SetHost(address.str_wscope());
    endpoint->SetPort(address.port());
    ::conference::PeerEndpointMap endpoints{{address, endpoint}};
    ConferenceLock lock;
    ASSERT_TRUE(side.store->getConferenceLock(lock, side.callId));
    ASSERT_TRUE(
        lock->peerEndpointsUpdate(lock, side.supervisor.get(), side.peer, endpoints, false));
  }
  // "<attempt state>/<endpoint state>/<peer type>" of the side's only trial.
  std::string progress(Side& side) {
    ConferenceLock lock;
    if (!side.store->getConferenceLock(lock, side.callId)) return "no call";
    const auto list = lock->getUdpTrialList();
    const auto attempts =
        list ? list->attempts() : std::vector<UdpTrialDirectStreamList::AttemptView>();
    ::conference::Peer* peer = lock->getPeer(side.peer);
    if (peer == nullptr || peer->getEndpointsList().size() != 1) return "no endpoint";
    return (attempts.size() == 1 ? std::to_string(static_cast<uint32_t>(attempts[0].state))
                                 : std::string("-")) +
           "/" + std::to_string(peer->getEndpointsList().list().front().state) + "/" +
           std::to_string(peer->getDCType());
  }
  bool takeOver(Side& side) {
    ConferenceLock lock;
    EXPECT_TRUE(side.store->getConferenceLock(lock, side.callId));
    side.regular = std::make_shared<HX_ConnectionUdpDirect>(lock);
    side.regular->setSender(&side.sender);
    side.regular->setReceiver(&side.receiver);
    side.sender.list = side.regular.get();
    side.sender.payload = "media from " + side.me;
    return side.regular->createConnList(lock, side.peer);
  }

  HXIfIpAddrContainer interfaces;
  Side alice;
  Side bob;
};

TEST_F(UdpDirectTwoSidesTest, BothTrialsCompleteAndMediaFlowBothWays) {
  handEndpoint(alice, bob);
  handEndpoint(bob, alice);
  for (Side* side : {&alice, &bob}) {
    SCOPED_TRACE(side->me);
    // Attempt state 4, endpoint state 6, peer direct-connect type 6.
    EXPECT_TRUE(WaitFor([&] { return progress(*side) == "4/6/6"; }, 10000)) << progress(*side);
  }
  ASSERT_TRUE(takeOver(alice));
  ASSERT_TRUE(takeOver(bob));
  EXPECT_EQ(progress(alice), "-/6/6");  // the trial list let the attempt go
  EXPECT_EQ(alice.regular->getSndBufSize(), UdpReglDirectStreamList::kDefaultSndBufSize);

  for (Side* side : {&alice, &bob}) side->regular->setSendState(true);
  EXPECT_TRUE(bob.receiver.log.waitFor("data media from " + alice.me));
  EXPECT_TRUE(alice.receiver.log.waitFor("data media from " + bob.me));
}

// A send stream on the regular direct connection with nothing to send keeps it alive: its ping
// job asks for a ping every 2000 ms and each reaches the far side.
TEST_F(UdpDirectTwoSidesTest, IdleSendStreamPingsTheFarSideEvery2000Ms) {
  handEndpoint(alice, bob);
  handEndpoint(bob, alice);
  for (Side* side : {&alice, &bob}) {
    ASSERT_TRUE(WaitFor([&] { return progress(*side) == "4/6/6"; }, 10000)) << progress(*side);
  }
  ASSERT_TRUE(takeOver(alice));
  ASSERT_TRUE(takeOver(bob));

  Moments asked;
  auto stream = std::make_shared<IdleSendStream>();
  auto* handler = new PingNotingSender(&asked);
  stream->setConnectionHandler(handler);
  ASSERT_TRUE(handler->startConnection(""));
  handler->setConnection(alice.regular);
  auto* connection = new HX_SenderConnectionRegularUdpDirect(handler, alice.regular);
  ASSERT_TRUE(::hx::testing::ConnectStream(stream.get(), connection));

  EXPECT_TRUE(WaitFor([&] { return bob.receiver.pings.times().size() >= 3; }, 30000));
  const std::vector<Clock::time_point> times = asked.times();
  ASSERT_GE(times.size(), 3u);
  // The job runs every half period and pings once a period has passed, 25 ms early at most.
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(2000 - 25)) << i;
  }
  EXPECT_TRUE(alice.receiver.pings.times().empty());  // bob sends nothing
  EXPECT_TRUE(::hx::testing::ShutDownStream(stream.get()));
}

}  // namespace
}  // namespace hx::streams
