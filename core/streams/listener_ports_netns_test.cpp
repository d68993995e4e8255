// The network listener's ports, socket options and re-binds on the real network loop. The file
// runs in a private network namespace (testing/netns/run_in_veth_netns.sh), so that taking every
// port of the dynamic range disturbs no other process and no other process's port disturbs it.
// Run outside one, the port-exhaustion test skips itself.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/streams/listener_test_util.h"
#include "core/streams/net_listener.h"
#include "core/streams/udp_listener_socket.h"

namespace hx::streams {
namespace {

using ::hx::testing::WaitFor;
using testing::AcceptorsSession;
using testing::Interfaces;
using testing::LoopHold;
using testing::PortHolder;

class ListenerPortsTest : public ::hx::testing::LoopFixture {
 protected:
  // Waits until `listener` publishes exactly `tcp` and `udp` (address texts without ports).
  static bool waitForAddresses(const HX_NetListener& listener, std::vector<std::string> tcp,
                               std::vector<std::string> udp) {
    std::sort(tcp.begin(), tcp.end());
    std::sort(udp.begin(), udp.end());
    return WaitFor(
        [&] {
          const HXZAcceptorInfo info = listener.getAcceptorInfo();
          return AddressTexts(info.tcpAcceptors) == tcp && AddressTexts(info.udpAcceptors) == udp;
        },
        10000);
  }
  template <class List>
  static std::vector<std::string> AddressTexts(const List& addresses) {
    std::vector<std::string> texts;
    for (const HXSockAddr& address : addresses) texts.push_back(address.str());
    std::sort(texts.begin(), texts.end());
    return texts;
  }
  // Lets every job queued so far on the loop run (the connector's pass queues one more).
  void drainLoop() {
    OnLoop([] {});
    OnLoop([] {});
  }

  AcceptorsSession session;  // outlives every listener of a test
};

// Raises the soft limit of descriptors to at least `count`; false when the hard limit is lower.
bool AllowDescriptors(rlim_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) return false;
  limit.rlim_cur = count;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// With the whole dynamic range taken the search goes on upward from 1024: the first listener
// finds 1024 free, the second (the first still holding 1024) 1025.
TEST_F(ListenerPortsTest, UdpPortPastAFullDynamicRangeIsTheFirstFreeFrom1024) {
  if (std::getenv("HX_NETNS") == nullptr) {
    GTEST_SKIP() << "takes 16384 ports: runs under testing/netns/run_in_veth_netns.sh";
  }
  constexpr uint32_t kFirst = 49152;
  constexpr uint32_t kLast = 65535;
  ASSERT_TRUE(AllowDescriptors(kLast - kFirst + 1 + 1024))
      << "the descriptor limit is too low to hold the dynamic range";
  std::vector<std::unique_ptr<PortHolder>> holders;
  for (uint32_t port = kFirst; port <= kLast; ++port) {
    holders.push_back(
        std::make_unique<PortHolder>(SOCK_DGRAM, "127.0.0.1", static_cast<uint16_t>(port)));
    ASSERT_TRUE(holders.back()->ok()) << port;
  }
  const HXIpIfAddrSet set = Interfaces({"127.0.0.1"});
  std::vector<std::unique_ptr<HX_NetListener>> listeners;
  for (const uint16_t expected : {1024, 1025}) {
    SCOPED_TRACE(expected);
    listeners.push_back(std::make_unique<HX_NetListener>(&session, nullptr));
    HX_NetListener& listener = *listeners.back();
    ASSERT_TRUE(listener.installUDP(500));
    ASSERT_TRUE(listener.reBind(set));
    ASSERT_TRUE(waitForAddresses(listener, {"127.0.0.1"}, {"127.0.0.1"}));
    EXPECT_EQ(listener.getAcceptorInfo().udpAcceptors.front().port(), expected);
  }
}

// Every descriptor a UDP listener socket opens, with the buffer sizes the kernel reported after
// the hook shrank them.
struct Shrunk {
  int handle;
  int receive;
  int send;
};
std::mutex g_shrunkMutex;
std::vector<Shrunk> g_shrunk;

int IntOption(int handle, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return getsockopt(handle, level, name, &value, &length) == 0 ? value : -1;
}

void ShrinkBuffers(int handle) {
  const int size = 4096;
  setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::lock_guard<std::mutex> lock(g_shrunkMutex);
  g_shrunk.push_back({handle, IntOption(handle, SOL_SOCKET, SO_RCVBUF),
                      IntOption(handle, SOL_SOCKET, SO_SNDBUF)});
}

// Sockets pre-sized to 4096 bytes (read back doubled on Linux, still below the floor) end with
// both buffers at 32768 or more, and every socket reports the destination of its datagrams.
TEST_F(ListenerPortsTest, UdpSocketsRaiseSmallBuffersAndReceivePacketInformation) {
  {
    std::lock_guard<std::mutex> lock(g_shrunkMutex);
    g_shrunk.clear();
  }
  ListenerSocketUDP::setNewDescriptorHook(&ShrinkBuffers);
  HX_NetListener listener(&session, nullptr);
  ASSERT_TRUE(listener.installUDP(0));
  ASSERT_TRUE(listener.reBind(Interfaces({"127.0.0.1", "::1"})));
  const bool bound = waitForAddresses(listener, {"127.0.0.1", "::1"}, {"127.0.0.1", "::1"});
  ListenerSocketUDP::setNewDescriptorHook(nullptr);
  ASSERT_TRUE(bound);

  std::lock_guard<std::mutex> lock(g_shrunkMutex);
  ASSERT_EQ(g_shrunk.size(), 2u);
  for (const Shrunk& socket : g_shrunk) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(socket.handle, reinterpret_cast<sockaddr*>(&local), &length), 0);
    SCOPED_TRACE(local.ss_family == AF_INET6 ? "IPv6" : "IPv4");
    // Otherwise the test shows nothing.
    ASSERT_GT(socket.receive, 0);
    ASSERT_LT(socket.receive, ListenerSocketUDP::kMinBufferSize);
    ASSERT_LT(socket.send, ListenerSocketUDP::kMinBufferSize);
    EXPECT_GE(IntOption(socket.handle, SOL_SOCKET, SO_RCVBUF), ListenerSocketUDP::kMinBufferSize);
    EXPECT_GE(IntOption(socket.handle, SOL_SOCKET, SO_SNDBUF), ListenerSocketUDP::kMinBufferSize);
    const int packetInfo = local.ss_family == AF_INET6
                               ? IntOption(socket.handle, IPPROTO_IPV6, IPV6_RECVPKTINFO)
                               : IntOption(socket.handle, IPPROTO_IP, IP_PKTINFO);
    EXPECT_EQ(packetInfo, 1);
  }
}

// One re-bind drops an address, adds one and names one that cannot be bound: while the loop is
// held both listeners are binding and nothing is published; the single publication afterwards
// holds exactly the kept and the added address.
TEST_F(ListenerPortsTest, ListenersCompleteWithTheirLastSocketEventOnly) {
  HX_NetListener listener(&session, nullptr);
  ASSERT_TRUE(listener.installUDP(0));
  ASSERT_TRUE(listener.reBind(Interfaces({"127.0.0.1", "127.0.0.2"})));
  ASSERT_TRUE(waitForAddresses(listener, {"127.0.0.1", "127.0.0.2"}, {"127.0.0.1", "127.0.0.2"}));
  drainLoop();
  const size_t updates = session.count();
  {
    LoopHold hold;
    // 192.0.2.1 is on no interface: the TCP socket fails on the loop, the UDP one at once.
    ASSERT_TRUE(listener.reBind(Interfaces({"127.0.0.1", "127.0.0.3", "192.0.2.1"})));
    EXPECT_TRUE(listener.getAcceptorInfo().empty());
    EXPECT_EQ(session.count(), updates);
  }
  ASSERT_TRUE(session.waitForUpdates(updates + 1));
  drainLoop();
  ASSERT_EQ(session.count(), updates + 1);
  const HXZAcceptorInfo published = session.updates().back();
  const std::vector<std::string> expected = {"127.0.0.1", "127.0.0.3"};
  EXPECT_EQ(AddressTexts(published.tcpAcceptors), expected);
  EXPECT_EQ(AddressTexts(published.udpAcceptors), expected);
}

// An address that comes and goes again before the loop has taken its socket must not keep the
// socket: the listener ends on the addresses of the last re-bind.
TEST_F(ListenerPortsTest, AnAddressGoneBeforeItsSocketWasTakenLosesIt) {
  HX_NetListener listener(&session, nullptr);
  ASSERT_TRUE(listener.installUDP(0));
  ASSERT_TRUE(listener.reBind(Interfaces({"127.0.0.1"})));
  ASSERT_TRUE(waitForAddresses(listener, {"127.0.0.1"}, {"127.0.0.1"}));
  const struct {
    const char* name;
    std::vector<HXIpIfAddrSet> sets;  // re-binds made while the loop is held
    std::vector<std::string> end;
  } cases[] = {
      {"gone", {Interfaces({"127.0.0.1", "127.0.0.4"}), Interfaces({"127.0.0.1"})}, {"127.0.0.1"}},
      {"gone and back",
       {Interfaces({"127.0.0.1", "127.0.0.4"}), Interfaces({"127.0.0.1"}),
        Interfaces({"127.0.0.1", "127.0.0.4"})},
       {"127.0.0.1", "127.0.0.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LoopHold hold;
      for (const HXIpIfAddrSet& set : c.sets) ASSERT_TRUE(listener.reBind(set));
    }
    ASSERT_TRUE(waitForAddresses(listener, c.end, c.end));
    drainLoop();
    drainLoop();
    EXPECT_EQ(AddressTexts(listener.getAcceptorInfo().udpAcceptors), c.end);
    EXPECT_EQ(AddressTexts(session.updates().back().udpAcceptors), c.end);
    // Back to the start for the next case.
    ASSERT_TRUE(listener.reBind(Interfaces({"127.0.0.1"})));
    ASSERT_TRUE(waitForAddresses(listener, {"127.0.0.1"}, {"127.0.0.1"}));
  }
}

// Meant for ThreadSanitizer: re-binds from one thread, queries from another and datagrams to the
// address every set keeps, while the loop reports. The listener then settles on the last set.
TEST_F(ListenerPortsTest, ReBindsFromOtherThreadsWhileTheListenerRuns) {
  HX_NetListener listener(&session, nullptr);
  ASSERT_TRUE(listener.installUDP(0));
  ASSERT_TRUE(listener.reBind(Interfaces({"127.0.0.1"})));
  ASSERT_TRUE(waitForAddresses(listener, {"127.0.0.1"}, {"127.0.0.1"}));
  const HXSockAddr target = listener.getAcceptorInfo().udpAcceptors.front();
  const std::vector<HXIpIfAddrSet> sets = {
      Interfaces({"127.0.0.1", "127.0.0.5"}), Interfaces({"127.0.0.1"}),
      Interfaces({"127.0.0.1", "127.0.0.6", "127.0.0.7"}), Interfaces({"127.0.0.1", "127.0.0.5"})};

  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    const int handle = socket(AF_INET, SOCK_DGRAM, 0);
    const char payload[] = "traffic";
    while (!stop.load()) {
      sendto(handle, payload, sizeof payload, 0, target.sockaddr(), target.sa_len());
      std::this_thread::yield();
    }
    close(handle);
  });
  std::thread queries([&] {
    while (!stop.load()) {
      HXZAcceptorInfo info;
      listener.getListenerInfo(&info);
      std::this_thread::yield();
    }
  });
  std::thread rebinds([&] {
    for (int i = 0; i < 2000; ++i) {
      listener.reBind(sets[i % sets.size()]);
    }
  });
  rebinds.join();
  stop.store(true);
  queries.join();
  traffic.join();
  const std::vector<std::string> end = {"127.0.0.1", "127.0.0.5"};
  ASSERT_TRUE(waitForAddresses(listener, end, end));
  // The peers were last told of the same set.
  drainLoop();
  const HXZAcceptorInfo published = session.updates().back();
  EXPECT_EQ(AddressTexts(published.tcpAcceptors), end);
  EXPECT_EQ(AddressTexts(published.udpAcceptors), end);
}

}  // namespace
}  // namespace hx::streams
