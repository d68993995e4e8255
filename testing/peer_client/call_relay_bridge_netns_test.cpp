// A private call between two client instances that cannot reach each other directly, each a peer
// program in a network namespace of its own joined to a bridge, with no UDP listener on either
// side: the server hands each side endpoints of the other that lead nowhere (a port nobody listens
// on at the peer's own address, and a listener of the test that takes the connection and never
// answers), as it does for a peer whose advertised addresses sit behind a firewall. The direct
// trials fail, and the call's media go through the fake TCP media relay instead.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/container.h"
#include "testing/fake_server/endpoint_blob.h"
#include "testing/media_relay/tcp_relay.h"
#include "testing/peer_client/bridge_call_fixture.h"
#include "testing/peer_client/peer_process.h"
#include "testing/test_support.h"

namespace hx::testing {
namespace {

// A TCP listener on `address` that takes every connection and never answers it: a probe that
// reaches it waits for an answer that does not come. It counts the connections by the address they
// came from, and those of them the far end has closed, so that a test knows each side's probes are
// out and whether they ended. The connections stay open until Close or the listener goes.
// Thread safety: From and Closed may be called while the listener's thread serves.
class SilentListener {
 public:
  explicit SilentListener(const std::string& address) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    socklen_t length = sizeof bound;
    if (m_fd < 0 || inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
        bind(m_fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        listen(m_fd, 8) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &length)) {
      return;
    }
    m_port = ntohs(bound.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~SilentListener() { Close(); }

  // Stops listening and closes every connection; a probe waiting on one sees it end.
  void Close() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (const Connection& connection : m_accepted) close(connection.fd);
    m_accepted.clear();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  // 0 when the listener could not be opened.
  uint16_t port() const { return m_port; }
  // The connections that came from `address` so far.
  int From(const std::string& address) const { return Count(m_sources, address); }
  // Those of them that the far end closed.
  int Closed(const std::string& address) const { return Count(m_closed, address); }

 private:
  struct Connection {
    int fd;
    std::string source;
    bool open;
  };

  int Count(const std::map<std::string, int>& counts, const std::string& address) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = counts.find(address);
    return found == counts.end() ? 0 : found->second;
  }
  void Serve() {
    while (!m_stop) {
      // The listening socket first, then every connection still open.
      std::vector<pollfd> polled = {{m_fd, POLLIN, 0}};
      std::vector<Connection*> watched;
      for (Connection& connection : m_accepted) {
        if (!connection.open) continue;
        polled.push_back({connection.fd, POLLIN, 0});
        watched.push_back(&connection);
      }
      if (poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (size_t i = 0; i < watched.size(); ++i) {
        if (polled[i + 1].revents != 0) Drain(*watched[i]);
      }
      if ((polled[0].revents & POLLIN) != 0) Accept();
    }
  }
  void Accept() {
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const int fd = accept4(m_fd, reinterpret_cast<sockaddr*>(&source), &length, SOCK_CLOEXEC);
    if (fd < 0) return;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
    m_accepted.push_back({fd, text, true});
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_sources[text];
  }
  // Reads what the probe sent (it is never answered); an end of stream or an error closes it.
  void Drain(Connection& connection) {
    char buffer[512];
    const ssize_t n = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
    connection.open = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_closed[connection.source];
  }

  int m_fd = -1;
  uint16_t m_port = 0;
  std::vector<Connection> m_accepted;  // the thread's own until it is joined
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::map<std::string, int> m_sources;
  std::map<std::string, int> m_closed;
  std::thread m_thread;
};

std::string AddressOf(const std::string& withPrefix) {
  return withPrefix.substr(0, withPrefix.find('/'));
}

class CallRelayTest : public BridgeCallTest {
 protected:
  // A port nothing in an instance's namespace listens on: the client's listener takes its own
  // ports far above it, so a connection there is refused at once.
  static constexpr uint16_t kClosedPort = 9;

  static FakeEndpoint TcpEndpoint(const std::string& host, uint16_t port) {
    FakeEndpoint endpoint;
    endpoint.host = host;
    endpoint.port = port;
    return endpoint;
  }
  // Both instances logged in, bob holding alice's invitation to a private call.
  void CallWaitingForBob(PeerProcess** alice, PeerProcess** bob) {
    *bob = &Peer("b", kBobAddress, kBobId, "wait:invite");
    *alice = &Peer("a", kAliceAddress, kAliceId, std::string("call:") + kBobId);
    ASSERT_TRUE((*bob)->WaitLine("EVENT done", kWaitMs)) << Dump(**bob);
    ASSERT_TRUE((*alice)->WaitLine("EVENT done", kWaitMs)) << Dump(**alice);
  }
  // The "DirectConnect" of every "Accept" the server received.
  std::vector<int32_t> AcceptedDirectConnects() const {
    std::vector<int32_t> values;
    for (const HX_Container& accept : m_conference->Received("Accept")) {
      int32_t value = -1;
      size_t size = sizeof value;
      accept.GetValue("DirectConnect", HX_CNT_INTEGER_VT, &value, size);
      values.push_back(value);
    }
    return values;
  }
  // The "TryAcceptDirect" requests the server received.
  size_t TryAcceptDirects() const {
    size_t count = 0;
    for (const ReceivedMessage& m : m_server->Messages()) {
      count += m.method == "TryAcceptDirect" ? 1 : 0;
    }
    return count;
  }
};

// Neither side has a UDP listener, and each is told TCP endpoints of the other that cannot be
// reached. Both sides probe them while bob's invitation waits; bob accepts once both sides' probes
// are out. No probe reaches the peer: bob's accept names no direct connection, alice never asks
// for a direct accept, both sides end with direct-connect type 0, the streams of both sides connect
// to the relay, and frames handed in on either side arrive on the other complete and in order,
// carried by the relay.
TEST_F(CallRelayTest, UnreachablePeerEndpointsFallBackToTheRelay) {
  SilentListener silent(m_bridge);
  ASSERT_NE(silent.port(), 0);
  PeerProcess* alice = nullptr;
  PeerProcess* bob = nullptr;
  ASSERT_NO_FATAL_FAILURE(CallWaitingForBob(&alice, &bob));
  const std::string aliceHost = AddressOf(kAliceAddress);
  const std::string bobHost = AddressOf(kBobAddress);
  const auto unreachable = [&](const std::string& host) {
    return std::vector<FakeEndpoint>{TcpEndpoint(host, kClosedPort),
                                     TcpEndpoint(m_bridge, silent.port())};
  };
  ASSERT_TRUE(m_conference->SendToUser(kAliceId, EndpointsOf(kBobId, unreachable(bobHost))));
  ASSERT_TRUE(m_conference->SendToUser(kBobId, EndpointsOf(kAliceId, unreachable(aliceHost))));
  // The trials go out one after the other, so the silent listener's turn shows each side's are out.
  ASSERT_TRUE(WaitFor([&] { return silent.From(aliceHost) > 0 && silent.From(bobHost) > 0; },
                      kWaitMs))
      << "probes from alice " << silent.From(aliceHost) << ", from bob " << silent.From(bobHost)
      << "\n" << Dump(*alice) << Dump(*bob);

  ASSERT_TRUE(bob->Send("accept"));
  const std::vector<std::string> aliceOpen = Next(*alice, "open-p2p");
  const std::vector<std::string> bobOpen = Next(*bob, "open-p2p");
  ASSERT_GE(aliceOpen.size(), 3u) << Dump(*alice);
  ASSERT_GE(bobOpen.size(), 3u) << Dump(*bob);
  EXPECT_EQ(aliceOpen[2], bobOpen[2]);
  EXPECT_EQ(AcceptedDirectConnects(), std::vector<int32_t>{0}) << "bob reached alice directly";
  EXPECT_EQ(TryAcceptDirects(), 0u) << "alice reached bob directly";

  for (PeerProcess* side : {alice, bob}) {
    const CallState state = StreamsUp(*side);
    EXPECT_EQ(state.dcType, 0) << Dump(*side);
    // Both endpoints, each kept once for the send stream and once for the receive stream.
    EXPECT_EQ(state.probed, 2 * 2) << "the filter dropped an endpoint" << Dump(*side);
    EXPECT_EQ(state.reached, 0) << Dump(*side);
  }
  // Each side's send stream and its receive stream of the other.
  EXPECT_EQ(m_relay.pairedReceivers(), 2);
  FramesBothWays(*alice, *bob);
  ExpectRelayCarriedBothSeconds();
}

// A probe of alice's that waits for an answer from a listener that never gives one outlives the
// direct tests (bob's accept ends them) but not its time limit: its connection closes.
TEST_F(CallRelayTest, ProbeWaitingForAnAnswerEndsAtItsTimeLimit) {
  SilentListener silent(m_bridge);
  ASSERT_NE(silent.port(), 0);
  PeerProcess* alice = nullptr;
  PeerProcess* bob = nullptr;
  ASSERT_NO_FATAL_FAILURE(CallWaitingForBob(&alice, &bob));
  const std::string aliceHost = AddressOf(kAliceAddress);
  ASSERT_TRUE(m_conference->SendToUser(
      kAliceId, EndpointsOf(kBobId, {TcpEndpoint(m_bridge, silent.port())})));
  ASSERT_TRUE(WaitFor([&] { return silent.From(aliceHost) > 0; }, kWaitMs)) << Dump(*alice);
  ASSERT_TRUE(bob->Send("accept"));
  ASSERT_GE(Next(*alice, "open-p2p").size(), 3u) << Dump(*alice);
  EXPECT_TRUE(WaitFor([&] { return silent.Closed(aliceHost) == silent.From(aliceHost); }, kWaitMs))
      << silent.From(aliceHost) - silent.Closed(aliceHost) << " probes still open";
}

}  // namespace
}  // namespace hx::testing
