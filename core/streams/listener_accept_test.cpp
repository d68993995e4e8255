// The accept path of the network listener against a real conference store: a peer connects to
// the TCP listener bound on 127.0.0.1 and sends what it likes first (testing/hostile_peers writes
// the records on its own code path). Stream requests must end as live endpoints of the named
// call's peer, with the stream reconnecting outside the conference lock; everything the client
// does not take must be closed, leaving the conference untouched.
#include "core/streams/listener_accept.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/client/fsm_shared.h"
#include "core/conference/model/conference.h"
#include "core/conference/store/conference_lock.h"
#include "core/conference/store/direct_store_test_util.h"
#include "core/net/address/ip_address.h"
#include "core/net/address/ip_iface.h"
#include "core/net/loop/zserver_test_util.h"
#include "core/streams/media_stream_net_handler.h"
#include "core/streams/net_listener.h"
#include "core/streams/receiver_base.h"
#include "core/streams/sender_base.h"
#include "core/streams/tcp_media_connection.h"
#include "core/streams/tcp_stream_test_util.h"
#include "core/transport/direct_test_util.h"
#include "core/transport/handshake_manager.h"
#include "core/transport/zero_handshake_ping.h"
#include "testing/hostile_peers/blocking_peer.h"
#include "testing/hostile_peers/zero_handshake_bytes.h"

namespace hx::testing {
namespace {

constexpr int kLimitMs = 10000;
constexpr const char* kMe = "alice@test.invalid/1";
constexpr const char* kSid = "call-1@test.invalid";
constexpr const char* kPeer = "bob@test.invalid/2";

class SendHandler : public HX_SenderStreamNetHandler {
 public:
  bool startConnection(const std::string&) override { return true; }
  bool AddFrame(int, size_t, const void*, const HX_SendNhpVideoHeader*, int) override {
    return false;
  }
  bool checkConnectionAlive() override { return false; }
  uint32_t getPingPeriod() override { return 0; }
  void GetQueueVideoStatistics(uint32_t&, uint64_t&, int&) override {}
  uint32_t GetVideoBandwidth(uint32_t) override { return 0; }
  bool ProcessControlBandCommand(const HX_MiscCommand&) override { return false; }
  void PingStream() override {}
  void setBitrateLimit(uint64_t) override {}
};

class RecvHandler : public HX_ReceiverStreamNetHandler {
 public:
  bool startConnection(const std::string&) override { return true; }
  void getRecvHandlerStatistics(int&, int&) override {}
  void onVideoChangeFormat(const HX_MediaFormat&) override {}
};

// A running manager with nothing to try: it counts the searches a reconnect starts, and whether
// the conference lock was free for other threads meanwhile.
class CountingManager : public HXHandshakeManagerBase {
 public:
  explicit CountingManager(HXLock& conferenceLock)
      : HXHandshakeManagerBase(1, 800, 5000), m_conferenceLock(conferenceLock) {}
  ~CountingManager() override { shutdownJobs(); }

  std::atomic<int> searches{0};
  std::atomic<int> searchesUnlocked{0};

 protected:
  int createStream(CreateStreamResult& result) override {
    bool free = false;
    std::thread([&] {
      free = m_conferenceLock.TryLock();
      if (free) m_conferenceLock.Unlock();
    }).join();
    searchesUnlocked.fetch_add(free ? 1 : 0);
    searches.fetch_add(1);
    result.kind = kAskLater;
    result.delay = 600000;
    return 0;
  }

 private:
  HXLock& m_conferenceLock;
};

class AcceptPath : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    if (HasFatalFailure()) return;
    fsm = std::make_unique<HXFSMShared>();
    session = std::make_shared<LoginSession>();
    session->SetLogin(kMe);
    store = std::make_unique<PingStore>(session, fsm.get());
    listener = std::make_unique<HX_NetListener>(session.get(), store.get());
    HXIpIfAddrSet interfaces;
    HXIpAddress loopback;
    ASSERT_TRUE(loopback.set("127.0.0.1"));
    interfaces.insert(HXIpIfListItem(std::make_shared<HXIpIface>("lo", 1, ip::IfType::other),
                                     loopback, HXNetMask(loopback.family(), 8)));
    ASSERT_TRUE(listener->reBind(interfaces));
    ASSERT_TRUE(WaitFor([&] { return !listener->getAcceptorInfo().tcpAcceptors.empty(); },
                        kLimitMs));
    port = listener->getAcceptorInfo().tcpAcceptors.front().port();
    callId = AddCall();
  }
  void TearDown() override {
    for (HX_MediaConnectionTrialTCP* trial : taken) trial->connRecycle();
    listener.reset();
    store.reset();
    LoopFixture::TearDown();
  }

  int32_t AddCall() {
    ConferenceLock lock;
    EXPECT_TRUE(store->storageRequestCreateConferenceLock(lock, "call", "", kMe, 2, 0, 0, 0, 0,
                                                          nullptr, false));
    if (!lock) return 0;
    const int32_t id = lock->getId();
    EXPECT_TRUE(store->storageCreateConferenceCommit(lock, kSid, 1));
    lock->addPeer(kPeer, 4);
    return id;
  }
  template <typename F>
  auto WithCall(F f) {
    ConferenceLock lock;
    EXPECT_TRUE(store->getConferenceLock(lock, callId));
    return f(*lock.conference());
  }
  // The stream of that client type, with a handler and a running manager.
  CountingManager* AddStream(HX_StreamClient_Type clientType) {
    auto manager = std::make_shared<CountingManager>(store->StorageLock());
    WithCall([&](HX_Conference& call) {
      if (clientType == 1) {
        auto sender = std::make_shared<HX_SenderBase>();
        sender->setConnectionHandler(new SendHandler);
        sender->setConnectionManager(manager);
        call.setSender(sender);
      } else {
        auto receiver = std::make_shared<HX_ReceiverBase>(kPeer, kMe);
        receiver->setConnectionHandler(new RecvHandler);
        receiver->setConnectionManager(manager);
        call.InsertReceiver(kPeer, receiver);
      }
    });
    EXPECT_TRUE(manager->start(0, 600000));
    return manager.get();
  }
  // Bob's live endpoints as (client type, state, has a connection).
  std::vector<std::tuple<int, int, bool>> LiveEndpoints() {
    return WithCall([](HX_Conference& call) {
      std::vector<std::tuple<int, int, bool>> out;
      for (::conference::PeerEndpoint& ep : call.getPeer(kPeer)->getEndpointsList().list()) {
        if (ep.kind != ::conference::kEpClientAcceptLive) continue;
        out.emplace_back(ep.clientType, ep.state, ep.getLiveStream(false) != nullptr);
      }
      return out;
    });
  }
  int Connect() {
    const int peer = hostile::ConnectLoopback(port);
    EXPECT_NE(peer, -1);
    return peer;
  }
  static hostile::Bytes Request(uint8_t role, const std::string& conference = kSid) {
    hostile::StreamRequestFields fields;
    fields.role = role;
    fields.conference = conference;
    fields.streamId = kPeer;
    fields.peerId = kMe;
    return hostile::MakeRecord("_HX_STREAMS_", 1, hostile::StreamRequestBody(fields));
  }

  std::unique_ptr<HXFSMShared> fsm;
  std::shared_ptr<LoginSession> session;
  std::unique_ptr<PingStore> store;
  std::unique_ptr<HX_NetListener> listener;
  std::vector<HX_MediaConnectionTrialTCP*> taken;
  uint16_t port = 0;
  int32_t callId = 0;
};

// A sending peer (role 0) is served by the receive stream of that peer, a receiving one by the
// send stream: the connection waits as the peer's live endpoint of that client type, the stream
// reconnects with the lock free so that its manager finds it, and once started it answers.
// The storage filters peers' endpoints against the listener's own addresses: it gets them when
// the listeners are bound.
TEST_F(AcceptPath, BoundAddressesReachTheStorage) {
  const auto text = [](const std::list<HXSockAddr>& list) {
    std::string out;
    for (const HXSockAddr& address : list) out += address.strBind() + " ";
    return out;
  };
  const HXZAcceptorInfo bound = listener->getAcceptorInfo();
  ASSERT_TRUE(WaitFor([&] { return !store->getNetworkAcceptors().tcpAcceptors.empty(); },
                      kLimitMs));
  const HXZAcceptorInfo kept = store->getNetworkAcceptors();
  EXPECT_EQ(text(kept.tcpAcceptors), text(bound.tcpAcceptors));
  EXPECT_EQ(text(kept.udpAcceptors), text(bound.udpAcceptors));
  EXPECT_NE(text(kept.tcpAcceptors).find(":" + std::to_string(port)), std::string::npos);
}

TEST_F(AcceptPath, StreamRequestsBecomeLiveEndpointsOfTheirStream) {
  struct Case {
    uint8_t role;
    HX_StreamClient_Type clientType;
  };
  for (const Case c : {Case{0, 2}, Case{1, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.role));
    CountingManager* manager = AddStream(c.clientType);
    const int before = manager->searches.load();
    const int peer = Connect();
    ASSERT_TRUE(hostile::SendAll(peer, Request(c.role)));

    ASSERT_TRUE(WaitFor([&] { return !LiveEndpoints().empty(); }, kLimitMs));
    EXPECT_EQ(LiveEndpoints(), (std::vector<std::tuple<int, int, bool>>{
                                   {c.clientType, ::conference::kEpStateAcceptedLive, true}}));
    ASSERT_TRUE(WaitFor([&] { return manager->searches.load() > before; }, kLimitMs));
    EXPECT_EQ(manager->searchesUnlocked.load(), manager->searches.load() - before);

    // What the stream's manager does with it: start it, and the peer gets its answer.
    auto* trial = WithCall([&](HX_Conference& call) {
      for (::conference::PeerEndpoint& ep : call.getPeer(kPeer)->getEndpointsList().list()) {
        if (ep.kind == ::conference::kEpClientAcceptLive) {
          return dynamic_cast<HX_MediaConnectionTrialTCP*>(ep.getLiveStream(true));
        }
      }
      return static_cast<HX_MediaConnectionTrialTCP*>(nullptr);
    });
    ASSERT_NE(trial, nullptr);
    taken.push_back(trial);
    TrialRecorder recorder;
    trial->setListener(&recorder);
    OnLoop([&] { EXPECT_TRUE(trial->start()); });
    const auto answer = hostile::ReadRecord(peer);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->primary, "_HX_STREAMS_");
    ASSERT_TRUE(WaitFor([&] { return recorder.count.load() == 1; }, kLimitMs));
    EXPECT_EQ(recorder.reports(), std::vector<bool>{true});
    trial->setListener(nullptr);
    close(peer);
    WithCall([](HX_Conference& call) {
      call.getPeer(kPeer)->getEndpointsList().remove(::conference::kEpClientAcceptLive, 1);
      call.getPeer(kPeer)->getEndpointsList().remove(::conference::kEpClientAcceptLive, 2);
    });
  }
}

// A second connection of the same kind replaces the first, whose socket must not stay open.
TEST_F(AcceptPath, NewerConnectionReplacesAndClosesTheWaitingOne) {
  AddStream(1);
  const int first = Connect();
  ASSERT_TRUE(hostile::SendAll(first, Request(1)));
  ASSERT_TRUE(WaitFor([&] { return LiveEndpoints().size() == 1; }, kLimitMs));
  const int second = Connect();
  ASSERT_TRUE(hostile::SendAll(second, Request(1)));
  EXPECT_TRUE(hostile::WaitClosed(first, kLimitMs));
  EXPECT_EQ(LiveEndpoints().size(), 1u);
  EXPECT_TRUE(hostile::StaysSilentAndOpen(second, 200));
  close(first);
  close(second);
}

// A peer may connect before this client made the stream: the peer reached it directly (type 1
// now), and its connection waits, unanswered and open, for the stream that will take it.
TEST_F(AcceptPath, ConnectionBeforeItsStreamWaitsForIt) {
  WithCall([](HX_Conference& call) { call.getPeer(kPeer)->setDCType(4); });
  const int peer = Connect();
  ASSERT_TRUE(hostile::SendAll(peer, Request(1)));
  ASSERT_TRUE(WaitFor([&] { return !LiveEndpoints().empty(); }, kLimitMs));
  EXPECT_EQ(LiveEndpoints(), (std::vector<std::tuple<int, int, bool>>{
                                 {1, ::conference::kEpStateAcceptedLive, true}}));
  EXPECT_EQ(WithCall([](HX_Conference& call) { return call.getPeer(kPeer)->getDCType(); }), 1);
  EXPECT_TRUE(hostile::StaysSilentAndOpen(peer, 200));
  close(peer);
}

// Whatever the client does not take is closed, and the call stays as it was: no live endpoint
// and bob's direct-connect type still open (4).
TEST_F(AcceptPath, RefusedConnectionsAreClosedAndLeaveTheCallAlone) {
  struct Case {
    const char* name;
    std::function<void(ConferenceLock&)> prepare;
    hostile::Bytes first;
    int dcTypeAfter;
  };
  const Case cases[] = {
      {"unknown conference", nullptr, Request(0, "other@test.invalid"), 4},
      {"peer without direct connection",
       [](ConferenceLock& lock) { lock->getPeer(kPeer)->setDCType(0); }, Request(1), 0},
      {"unreadable stream request", nullptr, hostile::MakeRecord("_HX_STREAMS_", 1, {1, 2}), 4},
      {"transport handshake", nullptr, hostile::MakeRecord("_HX_TRANSPORT_", 1, {0, 0, 0, 0}), 4},
      // Last: the call stays deleted.
      {"deleted conference", [](ConferenceLock& lock) { lock->close(lock); }, Request(0), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ConferenceLock lock;
      ASSERT_TRUE(store->getConferenceLock(lock, callId));
      lock->getPeer(kPeer)->setDCType(4);
      if (c.prepare) c.prepare(lock);
    }
    const int peer = Connect();
    ASSERT_TRUE(hostile::SendAll(peer, c.first));
    EXPECT_TRUE(hostile::WaitClosed(peer, kLimitMs));
    close(peer);
    EXPECT_TRUE(LiveEndpoints().empty());
    EXPECT_EQ(WithCall([](HX_Conference& call) { return call.getPeer(kPeer)->getDCType(); }),
              c.dcTypeAfter);
  }
}

// A direct ping for the call is answered once the storage took it, and the storage records
// bob's working direct path (direct-connect type 1).
TEST_F(AcceptPath, DirectPingGoesToTheStorage) {
  std::atomic<int32_t> result{0};
  std::atomic<bool> done{false};
  struct Recorder {
    std::atomic<int32_t>* result;
    std::atomic<bool>* done;
    void onDone(const HXZeroHandshakeSimple* ping) {
      result->store(ping->GetResult());
      done->store(true);
    }
  } recorder{&result, &done};
  auto* ping =
      HXZServer::implantNative<HXZeroHandshakeSimple>(-1, AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ping->fireZeroHSDone.Connect(&recorder, &Recorder::onDone);
  ping->setContentVersion(1);
  ASSERT_TRUE(ping->Ping(1, kSid, kPeer, kMe, HXIpSockTarget{"127.0.0.1", port}));
  ASSERT_TRUE(WaitFor([&] { return done.load(); }, kLimitMs));
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(WaitFor(
      [&] {
        return WithCall([](HX_Conference& call) { return call.getPeer(kPeer)->getDCType(); }) == 1;
      },
      kLimitMs));
}

// A connection that sends nothing is closed by the probe once its limit has passed.
TEST_F(AcceptPath, SilentConnectionIsClosedAtTheProbeLimit) {
  auto router = std::make_shared<hx::streams::ListenerAcceptRouter>(store.get());
  auto* raw = AcceptingListener::Make([&](HXZADataHandler* accepted) {
    EXPECT_TRUE(router->probe(accepted, 300));
  });
  ASSERT_NE(raw, nullptr);
  const int peer = hostile::ConnectLoopback(raw->port());
  ASSERT_NE(peer, -1);
  EXPECT_TRUE(hostile::WaitClosed(peer, kLimitMs));
  close(peer);
  OnLoop([&] { raw->GC(); });
  router->detach();
}

}  // namespace
}  // namespace hx::testing
