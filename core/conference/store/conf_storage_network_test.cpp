// The conference store's reaction to a network change and to a new local address of the
// signalling connection, on a real store and a fresh network loop per test. The conference's
// streams are real send and receive streams connected through real handshake managers; their
// regular connections are either recording ones bound to a local address (they need a new
// connection once that address is gone from the interfaces, as a TCP connection does) or the real
// multicast and direct UDP connections. A stream that reconnects closes its connection, tells its
// handler, and its manager starts a new trial.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/conference/store/conference_lock.h"
#include "core/conference/store/direct_store_test_util.h"
#include "core/net/address/if_addr_container_ts.h"
#include "core/net/address/ip_address.h"
#include "core/net/loop/zserver_test_util.h"
#include "core/streams/stream_test_util.h"
#include "core/streams/udp_direct_connection.h"
#include "core/streams/udp_direct_media_connection.h"
#include "core/streams/udp_mcast_connection.h"
#include "core/streams/udp_mcast_socket.h"
#include "core/streams/udp_nhp_sink.h"

namespace hx::testing {
namespace {

constexpr const char* kKept = "192.0.2.10";
constexpr const char* kGone = "198.51.100.7";
constexpr const char* kAdded = "203.0.113.5";

HXSockAddr Bind(const char* host) {
  HXSockAddr address;
  EXPECT_TRUE(address.set(ip::Proto::tcp, host, "40000", 0, 0)) << host;
  return address;
}

HXIpIfAddrSet Interfaces(const std::vector<const char*>& hosts) {
  HXIpIfAddrSet set;
  for (const char* host : hosts) {
    HXIpAddress address;
    EXPECT_TRUE(address.set(host)) << host;
    set.insert(HXIpIfListItem(nullptr, address, HXNetMask(address.family(), 24)));
  }
  return set;
}

HXIfIpAddrContainer Container(const std::vector<const char*>& hosts) {
  HXIfIpAddrContainer container;
  container.set(Interfaces(hosts));
  return container;
}

// The transport session with the signalling connection's local address the test sets.
class BoundSession : public LoginSession {
 public:
  bool getLocalBind(HXSockAddr& address) const override {
    if (bind.empty()) return false;
    address = bind;
    return true;
  }
  HXSockAddr bind;
};

// A recording connection that lives on one local address and needs replacing when that address
// is no longer among the interfaces.
class BoundConnection : public FakeRegular {
 public:
  BoundConnection(HX_MediaStreamNetHandler* handler, Events* events, Registry* registry,
                  const HXSockAddr& local)
      : FakeRegular(handler, events, registry), m_local(local) {}
  bool isReconnectRequired(const HXIfIpAddrContainer& addresses, const HXSockAddr&) override {
    return addresses.lookup(m_local) == nullptr;
  }

 private:
  const HXSockAddr m_local;
};

class NullSink : public HX_NhpDataSink {
 public:
  bool onNHPDataReceived(const uint8_t*, size_t, size_t) override { return true; }
};

// A direct UDP list outside any conference, shared by nothing but one receive connection.
class LoneDirectList : public HX_ConnectionUdpDirect {
 public:
  LoneDirectList() : HX_ConnectionUdpDirect(m_noConference) {}

 private:
  static inline ConferenceLock m_noConference;
};

// The connection a handler builds from its successful trial.
using Maker = std::function<HX_MediaStreamRegularConnection*(HX_MediaStreamNetHandler*,
                                                             Events*, Registry*)>;

template <class Base>
class PathHandler : public Base {
 public:
  using Base::Base;
  HX_MediaStreamRegularConnection* createRegularFromTrial(HX_MediaStreamTrialConnection*) override {
    HXAutoLock lock(this->owner()->getStreamLock());
    return make(this, this->m_events, this->m_registry);
  }
  Maker make;
};

using SendRig = StreamRig<PathHandler<RecordingSendHandler>>;
using ReceiveRig = StreamRig<PathHandler<RecordingReceiveHandler>>;

Maker BoundTo(const char* host) {
  const HXSockAddr local = Bind(host);
  return [local](HX_MediaStreamNetHandler* handler, Events* events, Registry* registry) {
    return new BoundConnection(handler, events, registry, local);
  };
}

Maker Multicast(HX_NhpDataSink* sink) {
  return [sink](HX_MediaStreamNetHandler* handler, Events*, Registry*) {
    auto* socket =
        HXZServer::implantNative<HX_UdpMcastSocket>(-1, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    return new HX_ReceiverConnectionUDPMulticast(handler, sink, socket, 7);
  };
}

Maker DirectUdp(HX_NhpDataSink* sink) {
  return [sink](HX_MediaStreamNetHandler* handler, Events*, Registry*) {
    return new HX_ReceiverConnectionRegularUdpDirect(handler, sink,
                                                     std::make_shared<LoneDirectList>());
  };
}

class NetworkStore : public LoopFixture {
 protected:
  static constexpr const char* kMe = "me@test.invalid/1";

  void SetUp() override {
    LoopFixture::SetUp();
    if (HasFatalFailure()) return;
    session = std::make_shared<BoundSession>();
    session->SetLogin(kMe);
    session->bind = Bind(kKept);
    closed.clear();
    calls = 0;
    cm = std::make_unique<PingStore>(session);
    cm->setNetworkType(4, Container({kKept, kGone}));
    SetLoopInterfaces({kKept, kGone});
  }
  void TearDown() override {
    // The rigs shut their streams down on the loop before the store and the loop go.
    receiveRigs.clear();
    sendRig.reset();
    cm.reset();
    SetLoopInterfaces({});
    LoopFixture::TearDown();
  }

  void SetLoopInterfaces(const std::vector<const char*>& hosts) {
    HXIfIpAddrContainerTS* list = HXZServer::getIfAddrList();
    ASSERT_NE(list, nullptr);
    list->lockList().set(Interfaces(hosts));
    list->unlockList();
  }

  // A verified private call of the own user in `state` with these peers, in this order.
  int32_t AddCall(::conference::State state, const std::vector<std::string>& peers) {
    ConferenceLock lock;
    EXPECT_TRUE(cm->storageRequestCreateConferenceLock(lock, "call", "", kMe, 2, 0, 0, 0, 0,
                                                       nullptr, false));
    if (!lock) return 0;
    const int32_t id = lock->getId();
    const std::string sid = "call-" + std::to_string(++calls) + "@test.invalid";
    EXPECT_TRUE(cm->storageCreateConferenceCommit(lock, sid.c_str(), 1));
    lock.Unlock();
    EXPECT_TRUE(cm->getConferenceLock(lock, id));
    for (const std::string& peer : peers) lock->addPeer(peer, 4);
    lock->setState(lock, state);
    return id;
  }

  // Gives the call a connected send stream whose connection `make` builds.
  void ConnectedSender(int32_t id, Maker make) {
    auto sender = std::make_shared<HX_SenderBase>();
    sendRig = std::make_unique<SendRig>(sender.get());
    sendRig->handler->make = std::move(make);
    Watch(*sendRig->handler, "sender");
    {
      ConferenceLock lock;
      ASSERT_TRUE(cm->getConferenceLock(lock, id));
      lock->setSender(sender);
    }
    ASSERT_TRUE(Connect(*sendRig, *sender));
  }

  // Gives the call a connected receive stream of `peer`.
  void ConnectedReceiver(int32_t id, const std::string& peer, Maker make) {
    auto receiver = std::make_shared<HX_ReceiverBase>(peer, kMe);
    auto rig = std::make_unique<ReceiveRig>(receiver.get());
    rig->handler->make = std::move(make);
    Watch(*rig->handler, peer);
    {
      ConferenceLock lock;
      ASSERT_TRUE(cm->getConferenceLock(lock, id));
      ASSERT_EQ(lock->InsertReceiver(peer, receiver), receiver);
    }
    ASSERT_TRUE(Connect(*rig, *receiver));
    receiveRigs[peer] = std::move(rig);
  }

  // Each stream's handler hears of its closed connection when the stream reconnects: the name
  // goes into `closed`, with " under lock" when the store's write lock was held meanwhile.
  template <class Handler>
  void Watch(Handler& handler, const std::string& name) {
    handler.onDone = [this, name] {
      auto freeOnAnotherThread = std::async(std::launch::async, [this] {
        const bool taken = cm->StorageLock().TryLock();
        if (taken) cm->StorageLock().Unlock();
        return taken;
      });
      const bool free = freeOnAnotherThread.get();
      std::lock_guard<std::mutex> guard(mutex);
      closed.push_back(free ? name : name + " under lock");
    };
  }
  std::vector<std::string> Closed() {
    std::lock_guard<std::mutex> guard(mutex);
    return closed;
  }

  // The rig's Connect waits for the recording connection's start, which the real connections do
  // not record: the stream's own flags tell when its data transfer has started.
  template <class Rig>
  static bool Connect(Rig& rig, HX_MediaStreamBase& stream) {
    if (!stream.startConnection("key", 0) || !rig.FinishTrial(true)) return false;
    return WaitFor([&] {
      const uint32_t flags = stream.getStateFlags();
      return (flags & HX_MediaStreamBase::kAcquired) != 0 &&
             (flags & (HX_MediaStreamBase::kAcquireScheduled | HX_MediaStreamBase::kAcquiring)) ==
                 0;
    });
  }
  template <class Rig>
  static bool Reconnecting(Rig& rig, HX_MediaStreamBase& stream) {
    // A second trial from the supplier: the manager looks for a new connection.
    return (stream.getStateFlags() & HX_MediaStreamBase::kConnected) == 0 &&
           WaitFor([&] { return rig.supplier->calls().size() >= 2; });
  }
  template <class Rig>
  static bool StillConnected(Rig& rig, HX_MediaStreamBase& stream) {
    return (stream.getStateFlags() & HX_MediaStreamBase::kConnected) != 0 &&
           rig.handler->connection() != nullptr && rig.supplier->calls().size() == 1;
  }
  HX_MediaStreamBase& SenderOf(int32_t id) {
    ConferenceLock lock;
    EXPECT_TRUE(cm->getConferenceLock(lock, id));
    return *lock->Sender();
  }
  HX_MediaStreamBase& ReceiverOf(int32_t id, const std::string& peer) {
    ConferenceLock lock;
    EXPECT_TRUE(cm->getConferenceLock(lock, id));
    return *lock->Receiver(peer);
  }

  std::shared_ptr<BoundSession> session;
  std::unique_ptr<PingStore> cm;
  std::unique_ptr<SendRig> sendRig;
  std::map<std::string, std::unique_ptr<ReceiveRig>> receiveRigs;
  std::mutex mutex;
  std::vector<std::string> closed;
  int calls = 0;
};

// Both entry points, with the address kGone leaving the interfaces and kAdded arriving: the
// network mode change carries the new list, the local-address change reads the loop's list.
TEST_F(NetworkStore, ExactlyTheStreamsWhoseAddressVanishedReconnectSenderFirstThenPeerOrder) {
  struct Case {
    const char* name;
    std::function<void()> change;
    uint32_t networkType;  // what every stream holds afterwards
  } cases[] = {
      {"network mode",
       [this] { cm->setNetworkType(8, Container({kKept, kAdded})); },
       8},
      {"local address",
       [this] {
         SetLoopInterfaces({kKept, kAdded});
         cm->onTransportLocalBindUpdated(Bind(kAdded));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Peers entered out of order; their receive streams too.
    const int32_t call = AddCall(::conference::kStateJoined, {"carol", "amy", "bob"});
    ConnectedReceiver(call, "carol", BoundTo(kGone));
    ConnectedReceiver(call, "bob", BoundTo(kKept));
    ConnectedReceiver(call, "amy", BoundTo(kGone));
    ConnectedSender(call, BoundTo(kGone));
    ASSERT_TRUE(Closed().empty());

    c.change();
    EXPECT_EQ(Closed(), (std::vector<std::string>{"sender", "amy", "carol"}));
    EXPECT_TRUE(Reconnecting(*sendRig, SenderOf(call)));
    EXPECT_TRUE(Reconnecting(*receiveRigs["amy"], ReceiverOf(call, "amy")));
    EXPECT_TRUE(Reconnecting(*receiveRigs["carol"], ReceiverOf(call, "carol")));
    EXPECT_TRUE(StillConnected(*receiveRigs["bob"], ReceiverOf(call, "bob")));
    EXPECT_EQ(SenderOf(call).GetNetworkType(), c.networkType);
    EXPECT_EQ(ReceiverOf(call, "bob").GetNetworkType(), c.networkType);
  }
}

// A multicast connection is tied to the path it joined the group on and always starts again; a
// direct UDP connection's list follows address changes itself and is never replaced.
TEST_F(NetworkStore, MulticastStreamsReconnectDirectUdpOnesNever) {
  NullSink sink;
  const int32_t call = AddCall(::conference::kStateJoined, {"amy", "bob"});
  ConnectedReceiver(call, "amy", DirectUdp(&sink));
  ConnectedReceiver(call, "bob", Multicast(&sink));
  // The same interfaces as before: only the multicast stream moves.
  cm->setNetworkType(4, Container({kKept, kGone}));
  EXPECT_EQ(Closed(), std::vector<std::string>{"bob"});
  EXPECT_TRUE(Reconnecting(*receiveRigs["bob"], ReceiverOf(call, "bob")));
  EXPECT_TRUE(StillConnected(*receiveRigs["amy"], ReceiverOf(call, "amy")));
  cm->onTransportLocalBindUpdated(Bind(kKept));
  EXPECT_TRUE(StillConnected(*receiveRigs["amy"], ReceiverOf(call, "amy")));
}

TEST_F(NetworkStore, OnlyCallsSetUpOrJoinedReconnectAndOnlyOverANetwork) {
  struct Case {
    const char* name;
    ::conference::State state;
    uint32_t networkType;
    bool bound;  // the signalling connection has a local address
    bool reconnects;
  } cases[] = {
      {"requested", ::conference::kStateRequested, 8, true, true},
      {"joined", ::conference::kStateJoined, 8, true, true},
      {"new", ::conference::kStateNew, 8, true, false},
      {"deleted", ::conference::kStateDeleted, 8, true, false},
      {"no network", ::conference::kStateJoined, 0, true, false},
      {"no signalling connection", ::conference::kStateJoined, 8, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.bound) session->bind = HXSockAddr();
    const int32_t call = AddCall(c.state, {"amy"});
    ConnectedSender(call, BoundTo(kGone));
    cm->setNetworkType(c.networkType, Container({kKept}));
    EXPECT_EQ(cm->lastNetworkType(), static_cast<int64_t>(c.networkType));
    if (c.reconnects) {
      EXPECT_EQ(Closed(), std::vector<std::string>{"sender"});
      EXPECT_TRUE(Reconnecting(*sendRig, SenderOf(call)));
      EXPECT_EQ(SenderOf(call).GetNetworkType(), c.networkType);
    } else {
      EXPECT_TRUE(Closed().empty());
      EXPECT_TRUE(StillConnected(*sendRig, SenderOf(call)));
      EXPECT_EQ(SenderOf(call).GetNetworkType(), 0u);
    }
  }
}

// Mode 0 (no network) is not a path to judge streams against: streams whose address is not in
// the list it brings stay connected and keep the last real mode, and the store keeps the
// interfaces it had. The next real mode moves them.
TEST_F(NetworkStore, NoNetworkLeavesStreamsModeAndInterfacesAsTheyWere) {
  const int32_t call = AddCall(::conference::kStateJoined, {"amy"});
  ConnectedSender(call, BoundTo(kGone));
  ConnectedReceiver(call, "amy", BoundTo(kKept));
  cm->setNetworkType(8, Container({kKept, kGone}));
  ASSERT_TRUE(Closed().empty());

  cm->setNetworkType(0, Container({kAdded}));
  EXPECT_EQ(cm->lastNetworkType(), 0);
  EXPECT_TRUE(Closed().empty());
  EXPECT_TRUE(StillConnected(*sendRig, SenderOf(call)));
  EXPECT_TRUE(StillConnected(*receiveRigs["amy"], ReceiverOf(call, "amy")));
  EXPECT_EQ(SenderOf(call).GetNetworkType(), 8u);
  EXPECT_EQ(ReceiverOf(call, "amy").GetNetworkType(), 8u);
  const HXIfIpAddrContainer kept = cm->getIfAddrList();
  EXPECT_NE(kept.lookup(Bind(kGone)), nullptr);
  EXPECT_NE(kept.lookup(Bind(kKept)), nullptr);
  EXPECT_EQ(kept.lookup(Bind(kAdded)), nullptr);

  cm->setNetworkType(8, Container({kKept}));
  EXPECT_EQ(Closed(), std::vector<std::string>{"sender"});
  EXPECT_TRUE(Reconnecting(*sendRig, SenderOf(call)));
  EXPECT_TRUE(StillConnected(*receiveRigs["amy"], ReceiverOf(call, "amy")));
}

TEST_F(NetworkStore, ANewLocalAddressMovesOnlyCallsSetUpOrJoined) {
  const int32_t joined = AddCall(::conference::kStateJoined, {"amy"});
  ConnectedReceiver(joined, "amy", BoundTo(kGone));
  const int32_t deleted = AddCall(::conference::kStateDeleted, {"bob"});
  ConnectedReceiver(deleted, "bob", BoundTo(kGone));
  SetLoopInterfaces({kKept});
  cm->onTransportLocalBindUpdated(Bind(kKept));
  EXPECT_EQ(Closed(), std::vector<std::string>{"amy"});
  EXPECT_TRUE(StillConnected(*receiveRigs["bob"], ReceiverOf(deleted, "bob")));
}

}  // namespace
}  // namespace hx::testing
