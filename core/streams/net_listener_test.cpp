// The network listener with its TCP and UDP listeners on the real network loop, bound on
// loopback addresses of 127.77.0.0/16 (each test its own) so that the well-known TCP ports are
// ours to take. The far ends are plain sockets; the transport session records what it is told.

#include "core/streams/net_listener.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/streams/listener_test_util.h"
#include "core/streams/stream_handshake.h"

namespace hx::streams {
namespace {

using ::hx::testing::WaitFor;
using testing::AcceptorsSession;
using testing::Connects;
using testing::Interfaces;
using testing::LoopHold;
using testing::PortHolder;
using testing::Texts;

class NetListenerTest : public ::hx::testing::LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    listener = std::make_unique<HX_NetListener>(&session, nullptr);
  }
  void TearDown() override {
    listener.reset();
    LoopFixture::TearDown();
  }

  // Waits until the acceptors hold `tcp` and `udp` addresses.
  bool waitForAcceptors(size_t tcp, size_t udp) const {
    return WaitFor(
        [&] {
          const HXZAcceptorInfo info = listener->getAcceptorInfo();
          return info.tcpAcceptors.size() == tcp && info.udpAcceptors.size() == udp;
        },
        10000);
  }
  // Lets every job queued so far on the loop run (the connector's pass queues one more).
  void drainLoop() {
    OnLoop([] {});
    OnLoop([] {});
  }

  AcceptorsSession session;  // outlives the listener
  std::unique_ptr<HX_NetListener> listener;
};

TEST_F(NetListenerTest, TcpListenerTakesTheFirstFreeWellKnownPortElseOneOfTheSystems) {
  const struct {
    const char* address;
    int taken;      // of 44307, 44308, ... held by another socket
    uint16_t port;  // 0: a port of the system's choice
  } cases[] = {{"127.77.0.1", 0, 44307}, {"127.77.0.2", 2, 44309}, {"127.77.0.3", 4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (int i = 0; i < c.taken; ++i) {
      holders.push_back(std::make_unique<PortHolder>(SOCK_STREAM, c.address, 44307 + i));
      ASSERT_TRUE(holders.back()->ok());
    }
    HX_NetListener own(&session, nullptr);
    const size_t before = session.count();
    ASSERT_TRUE(own.reBind(Interfaces({c.address})));
    ASSERT_TRUE(session.waitForUpdates(before + 1));
    const HXZAcceptorInfo published = session.updates().back();
    ASSERT_EQ(published.tcpAcceptors.size(), 1u);
    EXPECT_TRUE(published.udpAcceptors.empty());
    const HXSockAddr bound = published.tcpAcceptors.front();
    EXPECT_EQ(bound.str(), c.address);
    if (c.port != 0) {
      EXPECT_EQ(bound.port(), c.port);
    } else {
      EXPECT_NE(bound.port(), 0);
      EXPECT_TRUE(bound.port() < 44307 || bound.port() > 44310) << bound.port();
    }
    EXPECT_TRUE(Connects(bound));
  }
}

TEST_F(NetListenerTest, UdpListenerPortIsTheConfiguredOneUnlessPrivileged) {
  const struct {
    const char* address;
    uint16_t configured;
    uint16_t port;
  } cases[] = {{"127.77.1.1", 500, 49152},
               {"127.77.1.2", 0, 49152},
               {"127.77.1.3", 1023, 49152},
               {"127.77.1.4", 1024, 1024},
               {"127.77.1.5", 40000, 40000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    HX_NetListener own(&session, nullptr);
    ASSERT_TRUE(own.installUDP(c.configured));
    // A second install keeps the first listener and its port.
    ASSERT_TRUE(own.installUDP(c.configured == 40000 ? 40001 : 40000));
    ASSERT_TRUE(own.reBind(Interfaces({c.address})));
    ASSERT_TRUE(WaitFor([&] { return own.getAcceptorInfo().udpAcceptors.size() == 1; }, 10000));
    EXPECT_EQ(own.getAcceptorInfo().udpAcceptors.front().port(), c.port);
  }
}

// Held back by the loop, both listeners are binding when their operations run: the one that
// ends first publishes nothing, the UDP listener not before its last socket is in.
TEST_F(NetListenerTest, AcceptorsArePublishedOnceWhenTheLastSocketHasReported) {
  ASSERT_TRUE(listener->installUDP(0));
  {
    LoopHold hold;
    ASSERT_TRUE(listener->reBind(Interfaces({"127.77.2.1", "127.77.2.2", "127.77.2.3"})));
  }
  ASSERT_TRUE(session.waitForUpdates(1));
  drainLoop();
  ASSERT_EQ(session.count(), 1u);
  const HXZAcceptorInfo published = session.updates().front();
  EXPECT_EQ(published.tcpAcceptors.size(), 3u);
  ASSERT_EQ(published.udpAcceptors.size(), 3u);
  for (const HXSockAddr& address : published.udpAcceptors) EXPECT_EQ(address.port(), 49152);
  EXPECT_EQ(Texts(published.tcpAcceptors), Texts(listener->getAcceptorInfo().tcpAcceptors));
}

TEST_F(NetListenerTest, AcceptorsAreEmptyWhileEitherListenerBinds) {
  const HXIpIfAddrSet one = Interfaces({"127.77.3.1"});
  ASSERT_TRUE(listener->reBind(one));
  ASSERT_TRUE(waitForAcceptors(1, 0));
  ASSERT_TRUE(listener->installUDP(0));
  {
    // The TCP listener has nothing to do; the UDP listener binds.
    LoopHold hold;
    ASSERT_TRUE(listener->reBind(one));
    HXZAcceptorInfo info;
    EXPECT_FALSE(listener->getListenerInfo(&info));
    EXPECT_TRUE(info.empty());
    EXPECT_TRUE(listener->getAcceptorInfo().empty());
  }
  ASSERT_TRUE(waitForAcceptors(1, 1));
  {
    // Both bind.
    LoopHold hold;
    ASSERT_TRUE(listener->reBind(Interfaces({"127.77.3.1", "127.77.3.2"})));
    EXPECT_TRUE(listener->getAcceptorInfo().empty());
  }
  ASSERT_TRUE(waitForAcceptors(2, 2));
}

TEST_F(NetListenerTest, ReBindWithAnUnchangedSetStartsNothingAndKeepsTheState) {
  const HXIpIfAddrSet set = Interfaces({"127.77.4.1", "127.77.4.2"});
  ASSERT_TRUE(listener->installUDP(0));
  ASSERT_TRUE(listener->reBind(set));
  ASSERT_TRUE(waitForAcceptors(2, 2));
  drainLoop();
  const HXZAcceptorInfo before = listener->getAcceptorInfo();
  const size_t updates = session.count();
  ASSERT_TRUE(listener->reBind(set));
  // Still bound at once: a listener that had started anything would be binding.
  const HXZAcceptorInfo after = listener->getAcceptorInfo();
  EXPECT_EQ(Texts(after.tcpAcceptors), Texts(before.tcpAcceptors));
  EXPECT_EQ(Texts(after.udpAcceptors), Texts(before.udpAcceptors));
  drainLoop();
  EXPECT_EQ(session.count(), updates);
}

TEST_F(NetListenerTest, AnAddressThatDisappearsLosesItsSockets) {
  ASSERT_TRUE(listener->installUDP(0));
  ASSERT_TRUE(listener->reBind(Interfaces({"127.77.5.1", "127.77.5.2"})));
  ASSERT_TRUE(waitForAcceptors(2, 2));
  HXSockAddr tcpGone;
  HXSockAddr udpGone;
  for (const HXSockAddr& a : listener->getAcceptorInfo().tcpAcceptors) {
    if (a.str() == "127.77.5.2") tcpGone = a;
  }
  for (const HXSockAddr& a : listener->getAcceptorInfo().udpAcceptors) {
    if (a.str() == "127.77.5.2") udpGone = a;
  }
  ASSERT_TRUE(Connects(tcpGone));
  const size_t updates = session.count();

  ASSERT_TRUE(listener->reBind(Interfaces({"127.77.5.1"})));
  ASSERT_TRUE(waitForAcceptors(1, 1));
  EXPECT_EQ(listener->getAcceptorInfo().tcpAcceptors.front().str(), "127.77.5.1");
  EXPECT_EQ(listener->getAcceptorInfo().udpAcceptors.front().str(), "127.77.5.1");
  // The peers are told of the smaller set, and the ports are closed.
  ASSERT_TRUE(session.waitForUpdates(updates + 1));
  ASSERT_TRUE(WaitFor([&] { return session.updates().back().tcpAcceptors.size() == 1; }, 10000));
  EXPECT_TRUE(WaitFor([&] { return !Connects(tcpGone); }, 10000));
  EXPECT_TRUE(WaitFor(
      [&] { return PortHolder(SOCK_DGRAM, "127.77.5.2", udpGone.port()).ok(); }, 10000));
}

// The bytes of a stream request of `type` for conference "room@brk".
std::vector<uint8_t> StreamRequest(int32_t type) {
  HX_ZeroHandshakeFixedPart* record = nullptr;
  EXPECT_TRUE(HX_FormStreamHandshake(&record, "cam", type, "room@brk", "s1", "bob", nullptr));
  if (record == nullptr) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  std::vector<uint8_t> out(bytes, bytes + record->RecordLength());
  std::free(record);
  return out;
}

// Whether the peer's connection to `address`, after sending `bytes`, is closed by the far end
// within 10 s.
bool ClosedAfterSending(const HXSockAddr& address, const std::vector<uint8_t>& bytes) {
  const int handle = socket(address.sysFamily(), SOCK_STREAM, 0);
  bool closed = false;
  const auto length = static_cast<ssize_t>(bytes.size());
  if (connect(handle, address.sockaddr(), address.sa_len()) == 0 &&
      send(handle, bytes.data(), bytes.size(), MSG_NOSIGNAL) == length) {
    pollfd item{handle, POLLIN, 0};
    char byte = 0;
    closed = poll(&item, 1, 10000) == 1 && recv(handle, &byte, 1, 0) <= 0;
  }
  close(handle);
  return closed;
}

// Incoming streams and direct pings are not served yet: the accepted connection goes through the
// probe and is closed, so that no refused peer is left waiting on an open connection.
TEST_F(NetListenerTest, AcceptedConnectionsThatAreNotServedAreClosed) {
  ASSERT_TRUE(listener->reBind(Interfaces({"127.77.8.1"})));
  ASSERT_TRUE(waitForAcceptors(1, 0));
  const HXSockAddr bound = listener->getAcceptorInfo().tcpAcceptors.front();
  const std::string text = "GET / HTTP/1.0\r\nHost: peer\r\n\r\n";  // longer than a head
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"stream request, peer sending", StreamRequest(2)},
      {"stream request, peer receiving", StreamRequest(1)},
      {"no handshake", std::vector<uint8_t>(text.begin(), text.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_TRUE(ClosedAfterSending(bound, c.bytes));
  }
}

// A datagram sender to `target` until stopped.
class Traffic {
 public:
  explicit Traffic(const HXSockAddr& target)
      : m_thread([this, target] {
          const int handle = socket(AF_INET, SOCK_DGRAM, 0);
          const char payload[] = "traffic";
          while (!m_stop.load()) {
            sendto(handle, payload, sizeof payload, 0, target.sockaddr(), target.sa_len());
          }
          close(handle);
        }) {}
  ~Traffic() {
    m_stop.store(true);
    m_thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The UDP listener is deleted on the loop after its shutdown pass; the destructor waits for that.
// Under AddressSanitizer a deletion inside the pass, or a destructor that returns before it,
// shows as a use after free; a listener never deleted as a leak; a socket left open by its port.
TEST_F(NetListenerTest, StopAndDestroyFromAnotherThreadDuringTrafficIsClean) {
  const HXIpIfAddrSet set = Interfaces({"127.77.6.1"});
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    auto* own = new HX_NetListener(&session, nullptr);
    ASSERT_TRUE(own->installUDP(0));
    ASSERT_TRUE(own->reBind(set));
    ASSERT_TRUE(WaitFor([&] { return own->getAcceptorInfo().udpAcceptors.size() == 1; }, 10000));
    const HXSockAddr target = own->getAcceptorInfo().udpAcceptors.front();
    {
      Traffic traffic(target);
      std::thread destroyer([own, stopFirst = i % 2 == 0] {
        if (stopFirst) own->stopListener();
        delete own;
      });
      destroyer.join();
    }
    EXPECT_TRUE(PortHolder(SOCK_DGRAM, "127.77.6.1", target.port()).ok());
  }
}

TEST_F(NetListenerTest, DestroyedOnTheLoopTheUdpListenerDeletesItselfAfterItsShutdown) {
  ASSERT_TRUE(listener->installUDP(0));
  ASSERT_TRUE(listener->reBind(Interfaces({"127.77.7.1"})));
  ASSERT_TRUE(waitForAcceptors(1, 1));
  const HXSockAddr target = listener->getAcceptorInfo().udpAcceptors.front();
  HX_NetListener* own = listener.release();
  {
    Traffic traffic(target);
    OnLoop([own] { delete own; });
    // The shutdown pass, then the deletion job.
    drainLoop();
    drainLoop();
  }
  EXPECT_TRUE(WaitFor([&] { return PortHolder(SOCK_DGRAM, "127.77.7.1", target.port()).ok(); },
                      10000));
}

}  // namespace
}  // namespace hx::streams
