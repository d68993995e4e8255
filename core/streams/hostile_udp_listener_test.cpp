// Real loopback datagrams thrown at a listener socket shared by several UDP
// handlers, as a hostile or careless far end would send them: empty and
// maximum-size datagrams, floods from many sources, a source that a handler
// gives up while it is cached, handlers that come and go while datagrams flow,
// errors from sending to a closed port, and a handler whose owner lets go of it
// inside its own callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/streams/udp_connector_test_util.h"
#include "core/streams/udp_cross_connector.h"
#include "core/streams/udp_handlers.h"
#include "core/streams/udp_listener_socket.h"

namespace hx::streams::testing {
namespace {

using ::hx::testing::WaitFor;

// What one handler received, copied on the loop's thread.
struct Received {
  size_t size = 0;
  uint64_t sum = 0;
  HXSockAddr source;
  HXSockAddr local;
  std::string text;  // the payload when it is short
};

class Inbox {
 public:
  void add(const HandlerUDP::MsgDescriptor& m) {
    Received r;
    r.size = m.size;
    r.sum = std::accumulate(m.data, m.data + m.size, uint64_t{0});
    r.source = m.source;
    r.local = m.local;
    if (m.size <= 64) r.text.assign(reinterpret_cast<const char*>(m.data), m.size);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(r);
  }
  std::vector<Received> items() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.size();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : items()) out.push_back(r.text);
    return out;
  }
  bool waitFor(const std::string& text) const {
    return WaitFor(
        [&] {
          auto t = texts();
          return std::find(t.begin(), t.end(), text) != t.end();
        },
        10000);
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Received> m_items;
};

class HostileUdpListener : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    socketId = addSocket(&socket);
    ASSERT_NE(socketId, 0u);
    fallback = makeHandler();
    fallback->onRecv = [this](UDPListenerSocketDescriptor*, const HandlerUDP::MsgDescriptor& m) {
      fallbackInbox.add(m);
    };
    connector->registerHandler(fallback, true);
    ASSERT_TRUE(fallback->log.waitFor("registered 1"));
  }
  // A handler on the socket owning `source`, whose datagrams land in `inbox`.
  std::shared_ptr<RecordingHandler> owner(const HXSockAddr& source, Inbox* inbox) {
    auto handler = makeHandler();
    handler->onRecv = [inbox](UDPListenerSocketDescriptor*, const HandlerUDP::MsgDescriptor& m) {
      inbox->add(m);
    };
    registerAndWait(handler, socketId, source);
    EXPECT_TRUE(handler->log.waitFor("assoc 1"));
    return handler;
  }
  HXSockAddr target() const { return socket->getBoundAddress(); }

  ListenerSocketUDP* socket = nullptr;
  uint32_t socketId = 0;
  std::shared_ptr<RecordingHandler> fallback;
  Inbox fallbackInbox;
};

TEST_F(HostileUdpListener, EmptyAndLargestDatagramsArriveWholeFromTheirSource) {
  Inbox inbox;
  auto handler = owner(peer.address(), &inbox);
  std::string largest(UDPCrossConnector::kRecvBufferSize, '\0');
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 31 + 7);
  const uint64_t largestSum = std::accumulate(largest.begin(), largest.end(), uint64_t{0},
                                              [](uint64_t s, char c) { return s + uint8_t(c); });
  peer.sendTo(target(), "");
  peer.sendTo(target(), largest);
  peer.sendTo(target(), "");
  peer.sendTo(target(), "after");
  ASSERT_TRUE(inbox.waitFor("after"));
  const auto items = inbox.items();
  ASSERT_EQ(items.size(), 4u) << "an empty datagram was lost or a failed read was dispatched";
  EXPECT_EQ(items[0].size, 0u);
  EXPECT_EQ(items[1].size, largest.size());
  EXPECT_EQ(items[1].sum, largestSum);
  EXPECT_EQ(items[2].size, 0u);
  for (const auto& r : items) {
    EXPECT_EQ(r.source.cmp(peer.address()), 0);
    EXPECT_EQ(r.local.cmp(target()), 0);
  }
  EXPECT_EQ(fallbackInbox.size(), 0u);
}

TEST_F(HostileUdpListener, FloodFromManySourcesReachesEachSourcesOwnerOnly) {
  constexpr int kHandlers = 12;
  constexpr int kOwnedEach = 3;
  constexpr int kStrangers = 8;
  constexpr int kRounds = 15;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kHandlers * kOwnedEach + kStrangers; ++i)
    peers.push_back(std::make_unique<Peer>());
  std::vector<Inbox> inboxes(kHandlers);
  std::vector<std::shared_ptr<RecordingHandler>> handlers;
  for (int h = 0; h < kHandlers; ++h) {
    handlers.push_back(owner(peers[h * kOwnedEach]->address(), &inboxes[h]));
    for (int k = 1; k < kOwnedEach; ++k) {
      handlers[h]->assocFromAddrAsync(peers[h * kOwnedEach + k]->address());
      ASSERT_TRUE(handlers[h]->log.waitFor("assoc 1", 1 + k));
    }
  }
  // Rounds in shuffled order: consecutive datagrams mostly come from different
  // sources, so the one-entry cache is replaced at almost every datagram.
  std::mt19937 random(11);
  std::vector<size_t> order(peers.size());
  std::iota(order.begin(), order.end(), 0);
  auto total = [&] {
    size_t n = fallbackInbox.size();
    for (const auto& inbox : inboxes) n += inbox.size();
    return n;
  };
  for (int round = 0; round < kRounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (size_t p : order) peers[p]->sendTo(target(), std::to_string(p));
    // A little pause every round keeps the socket's buffer from overflowing.
    ASSERT_TRUE(WaitFor([&] { return total() >= (round + 1) * peers.size(); }, 10000));
  }
  for (int h = 0; h < kHandlers; ++h) {
    std::vector<int> perPeer(peers.size(), 0);
    for (const auto& r : inboxes[h].items()) perPeer[std::stoi(r.text)]++;
    for (size_t p = 0; p < peers.size(); ++p) {
      const bool owned = p / kOwnedEach == size_t(h) && p < size_t(kHandlers * kOwnedEach);
      EXPECT_EQ(perPeer[p], owned ? kRounds : 0) << "handler " << h << " peer " << p;
    }
  }
  std::vector<int> strangers(peers.size(), 0);
  for (const auto& r : fallbackInbox.items()) strangers[std::stoi(r.text)]++;
  for (size_t p = 0; p < peers.size(); ++p) {
    EXPECT_EQ(strangers[p], p >= size_t(kHandlers * kOwnedEach) ? kRounds : 0) << "peer " << p;
  }
}

// The source of the datagram being dispatched is the cached one; the handler
// gives it up inside that very callback (the "at once" association with
// replace). The next datagram from it must not reach the handler that no longer
// owns it, neither when nobody owns it nor when another does.
TEST_F(HostileUdpListener, CachedSourceGivenUpInsideItsCallbackLeavesTheHandler) {
  Peer moved;
  Inbox first;
  Inbox second;
  auto a = owner(peer.address(), &first);
  a->onRecv = [&](UDPListenerSocketDescriptor* descriptor, const HandlerUDP::MsgDescriptor& m) {
    first.add(m);
    if (std::string(reinterpret_cast<const char*>(m.data), m.size) == "one")
      EXPECT_TRUE(a->assocFromAddr(descriptor, moved.address(), true));
  };
  peer.sendTo(target(), "one");
  ASSERT_TRUE(first.waitFor("one"));
  peer.sendTo(target(), "two");
  ASSERT_TRUE(WaitFor([&] { return first.size() + fallbackInbox.size() >= 2; }, 10000));
  EXPECT_EQ(first.texts(), std::vector<std::string>{"one"});
  EXPECT_EQ(fallbackInbox.texts(), std::vector<std::string>{"two"});

  auto b = owner(peer.address(), &second);
  peer.sendTo(target(), "three");
  ASSERT_TRUE(
      WaitFor([&] { return first.size() + fallbackInbox.size() + second.size() >= 3; }, 10000));
  EXPECT_EQ(second.texts(), std::vector<std::string>{"three"});
  EXPECT_EQ(first.texts(), std::vector<std::string>{"one"});
  // The new source reaches the old handler.
  moved.sendTo(target(), "four");
  ASSERT_TRUE(first.waitFor("four"));
}

// A handler cannot take, from inside its callback, a source another handler owns; the owner goes
// on receiving from it.
TEST_F(HostileUdpListener, OwnedSourceCannotBeTakenAtOnce) {
  Peer other;
  Inbox owned;
  Inbox thief;
  auto a = owner(peer.address(), &owned);
  auto b = owner(other.address(), &thief);
  std::atomic<int> taken{-1};
  RecordingHandler* raw = b.get();
  const HXSockAddr coveted = peer.address();
  b->onRecv = [&, raw, coveted](UDPListenerSocketDescriptor* descriptor,
                                const HandlerUDP::MsgDescriptor& m) {
    thief.add(m);
    taken.store(raw->assocFromAddr(descriptor, coveted, false) ? 1 : 0);
  };
  other.sendTo(target(), "grab");
  ASSERT_TRUE(thief.waitFor("grab"));
  EXPECT_EQ(taken.load(), 0);
  peer.sendTo(target(), "mine");
  ASSERT_TRUE(owned.waitFor("mine"));
  EXPECT_EQ(thief.texts(), std::vector<std::string>{"grab"});
}

// A removed handler's timer does not fire: a later, longer timer of another handler does.
TEST_F(HostileUdpListener, RemovedHandlersTimerNeverFires) {
  Peer other;
  Inbox first;
  Inbox second;
  auto a = owner(peer.address(), &first);
  auto b = owner(other.address(), &second);
  // Both requests from the loop's thread: they run in one queue pass, before the timer can fire.
  OnLoop([&] {
    a->startTimer(1, 30);
    a->DeleteLater();
  });
  ASSERT_TRUE(a->log.waitFor("removed"));
  b->startTimer(2, 300);
  ASSERT_TRUE(b->log.waitFor("timer 2"));
  EXPECT_EQ(a->log.count("timer 1"), 0u);
}

// Two sources that take turns, each with its own handler: every switch replaces
// the cache.
TEST_F(HostileUdpListener, AlternatingSourcesKeepTheirOwners) {
  Peer other;
  Inbox mine;
  Inbox theirs;
  auto a = owner(peer.address(), &mine);
  auto b = owner(other.address(), &theirs);
  const char* pattern = "aabababbbaab";
  for (int i = 0; pattern[i] != '\0'; ++i) {
    (pattern[i] == 'a' ? peer : other).sendTo(target(), std::to_string(i));
    ASSERT_TRUE(WaitFor([&] { return mine.size() + theirs.size() == size_t(i + 1); }, 10000));
    const Inbox& expected = pattern[i] == 'a' ? mine : theirs;
    EXPECT_EQ(expected.texts().back(), std::to_string(i));
  }
  EXPECT_EQ(fallbackInbox.size(), 0u);
}

// Handlers of one source are registered and removed from the test thread while
// another thread floods the socket from that source. The test keeps no handler
// alive: one that the connector let go of is destroyed, so a stale pointer
// anywhere in the dispatch is a use after free. A handler must not receive
// anything once it has been told of its removal.
TEST_F(HostileUdpListener, HandlersComeAndGoWhileDatagramsFlow) {
  std::vector<std::unique_ptr<Peer>> sources;
  for (int i = 0; i < 3; ++i) sources.push_back(std::make_unique<Peer>());
  std::atomic<bool> stop{false};
  std::atomic<int> lateDeliveries{0};
  std::atomic<int> delivered{0};
  std::thread flood([&] {
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      sources[i % sources.size()]->sendTo(target(), "x");
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  for (int i = 0; i < 150; ++i) {
    auto handler = makeHandler();
    RecordingHandler* self = handler.get();
    handler->onRecv = [&, self](UDPListenerSocketDescriptor*, const HandlerUDP::MsgDescriptor&) {
      delivered.fetch_add(1);
      if (self->log.count("removed") != 0) lateDeliveries.fetch_add(1);
    };
    connector->registerHandler(handler, socketId, sources[i % sources.size()]->address(), false);
    ASSERT_TRUE(handler->log.waitFor("assoc 1")) << i;
    if (i % 3 == 0) {
      // Also while the handler waits to send and has a timer.
      handler->setSendStateAsync(true);
      handler->startTimer(1, 60000);
    }
    handler->DeleteLater();
  }
  stop.store(true);
  flood.join();
  drain();
  EXPECT_EQ(lateDeliveries.load(), 0);
  // The flood reached somebody: the test did exercise the dispatch.
  EXPECT_GT(delivered.load() + static_cast<int>(fallbackInbox.size()), 0);
}

// Sending to a port nobody listens on makes the far host answer with an error;
// it must neither reach a handler as a datagram nor stop the socket's
// reception.
TEST_F(HostileUdpListener, ErrorsFromAClosedPortAreNotDatagrams) {
  Inbox inbox;
  auto handler = owner(peer.address(), &inbox);
  HXSockAddr closed;
  {
    Peer gone;
    closed = gone.address();
  }
  Peer witness;
  OnLoop([&] {
    for (int i = 0; i < 5; ++i) socket->SendTo("ping", 4, closed, 0);
    // Sent after the refused ones: once it arrives, their errors are back at
    // the socket.
    socket->SendTo("mark", 4, witness.address(), 0);
  });
  ASSERT_TRUE(::hx::testing::WaitReadable(witness.handle()));
  for (int i = 0; i < 3; ++i) {
    peer.sendTo(target(), "after" + std::to_string(i));
    ASSERT_TRUE(inbox.waitFor("after" + std::to_string(i)));
  }
  EXPECT_EQ(inbox.texts(), (std::vector<std::string>{"after0", "after1", "after2"}));
  EXPECT_EQ(fallbackInbox.size(), 0u);
}

// Without a default handler a stranger's datagram is dropped; it is not kept for a handler that
// claims the source later.
TEST_F(HostileUdpListener, StrangersAreDroppedOnceTheDefaultHandlerIsGone) {
  Peer witness;
  Inbox seen;
  auto sync = owner(witness.address(), &seen);
  connector->removeHandler(fallback->getHandlerUdpId());
  ASSERT_TRUE(fallback->log.waitFor("removed"));
  peer.sendTo(target(), "lost");
  // The socket delivers in order: once "sync" is in, "lost" has been dealt with.
  witness.sendTo(target(), "sync");
  ASSERT_TRUE(seen.waitFor("sync"));
  Inbox late;
  auto claimer = owner(peer.address(), &late);
  peer.sendTo(target(), "found");
  ASSERT_TRUE(late.waitFor("found"));
  EXPECT_EQ(late.texts(), std::vector<std::string>{"found"});
  EXPECT_EQ(seen.texts(), std::vector<std::string>{"sync"});
  EXPECT_EQ(fallbackInbox.size(), 0u);
}

// A handler pulls the socket away under the datagram being dispatched: it destroys the socket, or
// shuts the whole connector down, from inside its receive callback. The descriptor whose callback
// runs is destroyed by the queue run that follows the dispatch.
TEST_F(HostileUdpListener, SocketTornDownFromInsideItsOwnDispatch) {
  const struct {
    const char* name;
    bool shutdown;
  } cases[] = {{"destroy socket", false}, {"shutdown", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shutdown) {
      // A fresh socket: the first case destroyed the fixture's.
      socketId = addSocket(&socket);
      ASSERT_NE(socketId, 0u);
    }
    Inbox inbox;
    auto handler = owner(peer.address(), &inbox);
    const uint32_t id = socketId;
    UDPCrossConnector* ccn = connector.get();
    const bool shutdown = c.shutdown;
    handler->onRecv = [&inbox, ccn, id, shutdown](UDPListenerSocketDescriptor*,
                                                  const HandlerUDP::MsgDescriptor& m) {
      inbox.add(m);
      if (shutdown) {
        ccn->shutdown();
      } else {
        HXAutoLock lock(ccn->getLock());
        ccn->destroySocketNL(id);
      }
    };
    handler->setSendStateAsync(true);
    handler->startTimer(5, 60000);
    // Several datagrams queued at once: those behind the first find the socket gone. The address
    // is read first: the first datagram's handler may destroy the socket while the rest go out.
    const HXSockAddr to = target();
    for (int i = 0; i < 8; ++i) peer.sendTo(to, "d" + std::to_string(i));
    const std::string done = c.shutdown ? "shutdown done" : "removed " + std::to_string(id) + " ok";
    if (c.shutdown) {
      ASSERT_TRUE(connector->log.waitFor(done));
      ASSERT_TRUE(handler->log.waitFor("removed"));
    } else {
      ASSERT_TRUE(connector->log.waitFor(done));
      ASSERT_TRUE(handler->log.waitFor("disconnected " + std::to_string(id)));
    }
    EXPECT_EQ(inbox.texts().front(), "d0");
    // Nothing reached the handler after it learnt that its socket is gone.
    drain();
    const auto lines = handler->log.lines();
    const auto gone = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("disconnected", 0) == 0;
    });
    ASSERT_NE(gone, lines.end());
    EXPECT_EQ(std::count_if(gone, lines.end(),
                            [](const std::string& l) {
                              return l.rfind("recv", 0) == 0 || l == "send" ||
                                     l.rfind("timer", 0) == 0;
                            }),
              0);
  }
}

// Three handlers wait to send; the middle one leaves the send list during its first turn, either
// at once (disabling its readiness) or by asking for its own removal and letting the test's
// reference go, so that it is destroyed right after its callback. The others go on being served in
// turn, and the one that left is never served again.
TEST_F(HostileUdpListener, SenderLeavingDuringItsTurnLeavesTheOthersServed) {
  const struct {
    const char* name;
    bool removeItself;
  } cases[] = {{"disable", false}, {"remove", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::string order;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::shared_ptr<RecordingHandler>> senders;
    std::vector<Inbox> inboxes(3);
    for (int i = 0; i < 3; ++i) {
      peers.push_back(std::make_unique<Peer>());
      senders.push_back(owner(peers[i]->address(), &inboxes[i]));
      RecordingHandler* self = senders[i].get();
      const char name = static_cast<char>('A' + i);
      const bool removeItself = c.removeItself;
      senders[i]->onSend = [&mutex, &order, self, name,
                            removeItself](UDPListenerSocketDescriptor* descriptor) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(name);
        if (name == 'B' && removeItself) {
          self->DeleteLater();
        } else if (name == 'B' || order.size() >= 12) {
          self->setSendState(descriptor, false);
        }
      };
    }
    std::weak_ptr<RecordingHandler> middle = senders[1];
    const uint32_t ids[] = {senders[0]->getHandlerUdpId(), senders[1]->getHandlerUdpId(),
                            senders[2]->getHandlerUdpId()};
    if (c.removeItself) senders[1].reset();
    // All three ask in one queue pass, in order.
    OnLoop([&] {
      for (uint32_t id : ids) connector->setSendState(id, true);
    });
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return order.size() >= 13;
        },
        10000));
    drain();
    std::lock_guard<std::mutex> lock(mutex);
    // The turn that reaches 12 takes its handler out, the other one's next turn the last one.
    EXPECT_EQ(order.size(), 13u) << order;
    EXPECT_EQ(std::count(order.begin(), order.end(), 'B'), 1) << order;
    if (!c.removeItself) EXPECT_EQ(order.substr(0, 7), "ABCACAC");
    EXPECT_GE(std::count(order.begin(), order.end(), 'A'), 5) << order;
    EXPECT_GE(std::count(order.begin(), order.end(), 'C'), 5) << order;
    if (c.removeItself) EXPECT_TRUE(WaitFor([&] { return middle.expired(); }, 10000));
  }
}

// An owner that lets go of its handler and of itself inside the handler's
// receive callback.
class LeavingOwner : public HandlerUDPDataCallbacks, public HandlerUDPRegistratorCallbacks {
 public:
  explicit LeavingOwner(std::atomic<bool>* gone) : m_gone(gone) {}
  ~LeavingOwner() override { m_gone->store(true); }
  void onRecvMsgImp(HandlerUDP* handler, UDPListenerSocketDescriptor*,
                    const HandlerUDP::MsgDescriptor& message) override {
    inbox.add(message);
    auto* direct = dynamic_cast<UdpDirectHandler*>(handler);
    direct->clearDataCallback();
    direct->clearRegistratorCallback();
    handler->DeleteLater();
    self.reset();  // the redirector still holds this owner until the call
                   // returns
  }
  void onReadySendImp(HandlerUDP*, UDPListenerSocketDescriptor*) override {}
  void assocFromAddrNotify(HandlerUDP*, bool ok) override { assoc.store(ok ? 1 : -1); }

  std::shared_ptr<LeavingOwner> self;
  std::atomic<int> assoc{0};
  Inbox inbox;

 private:
  std::atomic<bool>* const m_gone;
};

TEST_F(HostileUdpListener, HandlerReleasedInsideItsOwnCallbackIsGoneCleanly) {
  std::atomic<bool> ownerGone{false};
  auto leaving = std::make_shared<LeavingOwner>(&ownerGone);
  leaving->self = leaving;
  std::weak_ptr<HandlerUDP> watched;
  {
    auto handler = std::make_shared<UdpDirectHandler>(connector.get(), 7);
    handler->setDataCallback(leaving);
    handler->setRegistratorCallback(leaving);
    connector->registerHandler(handler, socketId, peer.address(), false);
    watched = handler;
  }
  ASSERT_TRUE(WaitFor([&] { return leaving->assoc.load() != 0; }, 10000));
  ASSERT_EQ(leaving->assoc.load(), 1);
  auto handler = watched.lock();
  ASSERT_NE(handler, nullptr);
  // A timer and send readiness that the removal has to take down with it.
  handler->startTimer(3, 60000);
  handler->setSendStateAsync(true);
  handler.reset();
  std::weak_ptr<LeavingOwner> leavingWatch = leaving;
  leaving.reset();
  drain();

  peer.sendTo(target(), "bye");
  ASSERT_TRUE(WaitFor([&] { return ownerGone.load(); }, 10000));
  ASSERT_TRUE(WaitFor([&] { return watched.expired(); }, 10000));
  EXPECT_TRUE(leavingWatch.expired());
  // The cached source now belongs to nobody: its datagrams go to the default
  // handler.
  peer.sendTo(target(), "again");
  ASSERT_TRUE(fallbackInbox.waitFor("again"));
  EXPECT_EQ(fallbackInbox.texts(), std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace hx::streams::testing
