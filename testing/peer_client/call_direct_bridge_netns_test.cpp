// Private calls between two client instances that reach each other directly, each a peer program
// in a network namespace of its own joined to a bridge: over UDP between the instances' UDP
// listeners, and over TCP, where the caller's trial pings reach the callee's listener one by one
// and only the caller asks the server to have the callee accept directly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base/container.h"
#include "testing/fake_server/endpoint_blob.h"
#include "testing/peer_client/bridge_call_fixture.h"

namespace hx::testing {
namespace {

using Clock = std::chrono::steady_clock;

// TCP listeners on the bridge address that stamp the arrival of every connection with the port it
// came to. The connections stay open and unanswered until the listeners go: a probe that sees its
// connection closed unanswered connects once more, and that second arrival is not a new ping.
// One thread polls all of them. Thread safety: Stamps may be called while the thread stamps.
class StampingListeners {
 public:
  // Opens `count` listeners on `address`, each on a port of the system's choice.
  StampingListeners(const std::string& address, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in bound{};
      bound.sin_family = AF_INET;
      socklen_t length = sizeof bound;
      if (fd < 0 || inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
          bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || listen(fd, 8) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        if (fd >= 0) close(fd);
        continue;
      }
      m_fds.push_back(fd);
      m_ports.push_back(ntohs(bound.sin_port));
    }
    m_thread = std::thread([this] { Serve(); });
  }
  ~StampingListeners() {
    m_stop = true;
    m_thread.join();
    for (const int fd : m_fds) close(fd);
    for (const int fd : m_accepted) close(fd);
  }

  const std::vector<uint16_t>& ports() const { return m_ports; }
  struct Stamp {
    Clock::time_point arrival;
    uint16_t port;
  };
  // The connections so far, in arrival order.
  std::vector<Stamp> Stamps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stamps;
  }

 private:
  void Serve() {
    std::vector<pollfd> polled;
    for (const int fd : m_fds) polled.push_back({fd, POLLIN, 0});
    while (!m_stop) {
      if (poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (size_t i = 0; i < polled.size(); ++i) {
        if ((polled[i].revents & POLLIN) == 0) continue;
        const int connection = accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        m_accepted.push_back(connection);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stamps.push_back({Clock::now(), m_ports[i]});
      }
    }
  }

  std::vector<int> m_fds;
  std::vector<uint16_t> m_ports;
  std::vector<int> m_accepted;  // the thread's own
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<Stamp> m_stamps;
  std::thread m_thread;
};

class CallDirectTest : public BridgeCallTest {
 protected:
  // The "TryAcceptDirect" requests the server received, by the connection they came from.
  std::vector<int> TryAcceptDirectSenders() const {
    std::vector<int> senders;
    for (const ReceivedMessage& m : m_server->Messages()) {
      if (m.method == "TryAcceptDirect") senders.push_back(m.connection);
    }
    return senders;
  }
};

// With the UDP listener on at both ends, and each side told only the other's UDP listener (as of a
// peer whose TCP listener cannot be reached), the direct UDP trials succeed and bob's accept names
// a direct UDP connection (type 6), which the server passes on to both sides; the streams connect
// over UDP, frames handed in on either side arrive on the other complete and in order, and the
// relay is never used.
TEST_F(CallDirectTest, PrivateCallOverDirectUdp) {
  m_conference->SetAcceptDirectConnect(6);
  // Each instance has addresses of its own, so both listen on the same fixed port.
  constexpr uint16_t kUdpPort = 4500;
  const std::vector<std::string> udp = {"--udp-listener", std::to_string(kUdpPort)};
  // Bob's accept waits for the direct tests until alice, having reached him, asks for it; the
  // invitation gives those tests the client's own 7000 ms, not the short timers' 300 ms, which
  // end them before a busy machine has run one hello each way.
  std::vector<std::string> bobExtra = udp;
  bobExtra.insert(bobExtra.end(),
                  {"--dc-accept-ms", std::to_string(kWaitMs), "--dc-check-ms", "7000"});
  PeerProcess& bob = Peer("b", kBobAddress, kBobId, "wait:invite", bobExtra);
  PeerProcess& alice = Peer("a", kAliceAddress, kAliceId, std::string("call:") + kBobId, udp);
  ASSERT_TRUE(bob.WaitLine("EVENT done", kWaitMs)) << Dump(bob);
  for (auto [to, about, address] : {std::tuple{kAliceId, kBobId, kBobAddress},
                                    std::tuple{kBobId, kAliceId, kAliceAddress}}) {
    FakeEndpoint endpoint;
    endpoint.host = std::string(address).substr(0, std::string(address).find('/'));
    endpoint.port = kUdpPort;
    endpoint.protocol = "DirectUdp";
    ASSERT_TRUE(m_conference->SendToUser(to, EndpointsOf(about, {endpoint})));
  }
  ASSERT_TRUE(bob.Send("accept"));
  ASSERT_EQ(Next(alice, "open-p2p").size(), 4u) << Dump(alice);
  ASSERT_EQ(Next(bob, "open-p2p").size(), 4u) << Dump(bob);
  const std::vector<HX_Container> accepts = m_conference->Received("Accept");
  ASSERT_EQ(accepts.size(), 1u);
  int32_t chosen = -1;
  size_t size = sizeof chosen;
  EXPECT_TRUE(accepts[0].GetValue("DirectConnect", HX_CNT_INTEGER_VT, &chosen, size));
  EXPECT_EQ(chosen, 6) << "bob's trials with alice's UDP listener did not finish";
  ASSERT_EQ(StreamsUp(alice).dcType, 6) << Dump(alice);
  ASSERT_EQ(StreamsUp(bob).dcType, 6) << Dump(bob);
  FramesBothWays(alice, bob);
  EXPECT_EQ(m_relay.accepted(), 0) << "a direct call's media went through the relay";
}

// A direct TCP call: both sides reach type 2, and only the call's owner (alice, the caller) asks
// the server to have the other side accept directly; the callee never does.
TEST_F(CallDirectTest, OnlyTheOwnerAsksForADirectAccept) {
  m_conference->SetAcceptDirectConnect(1);
  PeerProcess* alice = nullptr;
  PeerProcess* bob = nullptr;
  ASSERT_FALSE(PrivateCall(&alice, &bob).empty());
  EXPECT_EQ(StreamsUp(*alice).dcType, 2) << Dump(*alice);
  EXPECT_EQ(StreamsUp(*bob).dcType, 2) << Dump(*bob);
  const std::vector<int> senders = TryAcceptDirectSenders();
  ASSERT_FALSE(senders.empty()) << "alice reached bob but never asked for a direct accept";
  const int owner = m_services->ConnectionOfUser(kAliceId);
  for (const int sender : senders) EXPECT_EQ(sender, owner);
  EXPECT_EQ(m_relay.accepted(), 0);
}

// While alice's call waits for bob, the server hands her endpoints of bob at three listeners of
// the test: her trial pings reach them one after the other, at least 50 ms apart.
TEST_F(CallDirectTest, TrialPingsReachThePeerAtLeast50MsApart) {
  constexpr int kEndpoints = 3;
  StampingListeners listeners(m_bridge, kEndpoints);
  ASSERT_EQ(listeners.ports().size(), static_cast<size_t>(kEndpoints));
  PeerProcess& bob = Peer("b", kBobAddress, kBobId, "wait:invite");
  PeerProcess& alice = Peer("a", kAliceAddress, kAliceId, std::string("call:") + kBobId);
  ASSERT_TRUE(bob.WaitLine("EVENT done", kWaitMs)) << Dump(bob);

  std::vector<FakeEndpoint> endpoints;
  for (const uint16_t port : listeners.ports()) {
    FakeEndpoint endpoint;
    endpoint.host = m_bridge;
    endpoint.port = port;
    endpoints.push_back(endpoint);
  }
  ASSERT_TRUE(m_conference->SendToUser(kAliceId, EndpointsOf(kBobId, endpoints)));

  ASSERT_TRUE(WaitFor([&] { return listeners.Stamps().size() >= kEndpoints; }, kWaitMs))
      << listeners.Stamps().size() << " pings arrived\n" << Dump(alice);
  const std::vector<StampingListeners::Stamp> stamps = listeners.Stamps();
  std::vector<uint16_t> ports;
  for (const auto& stamp : stamps) ports.push_back(stamp.port);
  std::sort(ports.begin(), ports.end());
  std::vector<uint16_t> expected = listeners.ports();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ports, expected) << "one ping per endpoint";
  // The pings leave 50 ms apart; the way over the bridge may shorten a gap by a few ms when the
  // earlier ping is held up longer than the later one.
  constexpr auto kJitter = std::chrono::milliseconds(5);
  for (size_t i = 1; i < stamps.size(); ++i) {
    const auto gap = stamps[i].arrival - stamps[i - 1].arrival;
    EXPECT_GE(gap, std::chrono::milliseconds(50) - kJitter)
        << "ping " << i << " came "
        << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
        << " ms after the one before";
  }
}

}  // namespace
}  // namespace hx::testing
