// The conference store's UDP streams supervisor on a real store, a real network listener with its
// UDP listener on loopback addresses of 127.78.0.0/16 and a fresh network loop per test: a peer's
// UDP endpoint from the server makes the supervisor on the running UDP listener and starts the
// call's trials, whose hellos reach a plain socket standing for the peer; without a UDP listener
// there is no supervisor; a re-bind keeps the supervisor and its listener, and the listener's end
// (from another thread, while endpoint lists keep coming) cuts the supervisor's link first, so
// that nothing is left pointing to the deleted listener (run under AddressSanitizer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/client/fsm_shared.h"
#include "core/conference/store/conference_lock.h"
#include "core/conference/store/direct_store_test_util.h"
#include "core/streams/listener_test_util.h"
#include "core/streams/net_listener.h"
#include "core/streams/udp_direct_hello.h"
#include "core/streams/udp_direct_trial_list.h"
#include "core/streams/udp_streams_supervisor.h"

namespace hx::testing {
namespace {

using streams::testing::Interfaces;

constexpr char kListenerAddress[] = "127.78.0.1";
constexpr char kPeerAddress[] = "127.78.0.2";
constexpr char kOtherAddress[] = "127.78.0.3";

// A plain datagram socket of the peer on kPeerAddress.
class PeerSocket {
 public:
  PeerSocket() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, kPeerAddress, &sa.sin_addr);
    socklen_t length = sizeof sa;
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length), 0);
    port = ntohs(sa.sin_port);
  }
  ~PeerSocket() { ::close(m_fd); }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // The source ("address:port") of the next hello; empty when none comes within 10 s.
  std::string nextHelloSource() {
    for (;;) {
      pollfd item{m_fd, POLLIN, 0};
      if (::poll(&item, 1, 10000) != 1) return std::string();
      char buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0 || !streams::udp::isUdpDCHelloHeader(buffer, static_cast<size_t>(n))) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
    }
  }

  uint16_t port = 0;

 private:
  int m_fd = -1;
};

// One UDP endpoint of the peer.
HX_TransportEndpointList UdpEndpoint(uint16_t port) {
  auto endpoint = std::make_shared<HX_Endpoint>("ep", static_cast<hx::EpType>(2));
  endpoint->SetHost(kPeerAddress);
  endpoint->SetPort(port);
  endpoint->SetFamily(AF_INET);
  return {endpoint};
}

// Each test: a fresh loop, a store over a session that has the login and (unless the test takes
// it away) a network listener bound to kListenerAddress, and a verified private call in state 1
// with the peer bob.
class UdpSupervisorStore : public LoopFixture {
 protected:
  static constexpr const char* kMe = "alice@test.invalid/1";
  static constexpr const char* kSid = "call-udp-1@test.invalid";
  static constexpr const char* kPeer = "bob@test.invalid/2";

  void SetUp() override {
    LoopFixture::SetUp();
    if (HasFatalFailure()) return;
    fsm = std::make_unique<HXFSMShared>();
    session = std::make_shared<LoginSession>();
    session->SetLogin(kMe);
    cm = std::make_unique<PingStore>(session, fsm.get());
    HXIfIpAddrContainer interfaces;
    interfaces.set(Interfaces({kListenerAddress}));
    cm->setNetworkType(1, interfaces);
    callId = AddCall();
  }
  void TearDown() override {
    dropListener();
    cm.reset();
    session.reset();
    LoopFixture::TearDown();
  }

  // A network listener on kListenerAddress, with a UDP listener when `udp`; waits until bound.
  void startListener(bool udp) {
    listener = std::make_shared<HX_NetListener>(session.get(), cm.get());
    if (udp) ASSERT_TRUE(listener->installUDP(0));
    ASSERT_TRUE(listener->reBind(Interfaces({kListenerAddress})));
    ASSERT_TRUE(WaitFor(
        [&] {
          const HXZAcceptorInfo info = listener->getAcceptorInfo();
          return info.tcpAcceptors.size() == 1 && info.udpAcceptors.size() == (udp ? 1u : 0u);
        },
        10000));
    session->setNetListener(listener);
  }
  void dropListener() {
    if (session != nullptr) session->setNetListener(nullptr);
    listener.reset();
  }
  std::string udpAcceptor() const {
    const HXZAcceptorInfo info = listener->getAcceptorInfo();
    if (info.udpAcceptors.empty()) return std::string();
    return info.udpAcceptors.front().str() + ":" + std::to_string(info.udpAcceptors.front().port());
  }

  int32_t AddCall() {
    ConferenceLock lock;
    EXPECT_TRUE(cm->storageRequestCreateConferenceLock(lock, "call", "", kMe, 2, 0, 0, 0, 0,
                                                       nullptr, false));
    if (!lock) return 0;
    const int32_t id = lock->getId();
    EXPECT_TRUE(cm->storageCreateConferenceCommit(lock, kSid, 1));
    lock.Unlock();
    EXPECT_TRUE(cm->getConferenceLock(lock, id));
    EXPECT_EQ(lock->getState(), ::conference::kStateRequested);
    lock->addPeer(kPeer, 4);
    return id;
  }
  std::shared_ptr<streams::UdpTrialDirectStreamList> trialList() {
    ConferenceLock lock;
    EXPECT_TRUE(cm->getConferenceLock(lock, callId));
    return lock ? lock->getUdpTrialList() : nullptr;
  }
  size_t attemptCount() {
    const auto list = trialList();
    return list != nullptr ? list->attempts().size() : 0;
  }

  std::unique_ptr<HXFSMShared> fsm;
  std::shared_ptr<LoginSession> session;
  std::unique_ptr<PingStore> cm;
  std::shared_ptr<HX_NetListener> listener;
  int32_t callId = 0;
};

TEST_F(UdpSupervisorStore, PeersUdpEndpointMakesTheSupervisorAndItsTrialsSayHello) {
  ASSERT_NO_FATAL_FAILURE(startListener(true));
  PeerSocket peer;
  EXPECT_TRUE(cm->onPeerEndpointsUpdate(kPeer, UdpEndpoint(peer.port), false));
  const auto supervisor = cm->getUdpStreams();
  ASSERT_NE(supervisor, nullptr);
  EXPECT_NE(supervisor->getListener(), nullptr);
  EXPECT_EQ(supervisor->getConfStorage(), cm.get());
  ASSERT_NE(trialList(), nullptr);
  EXPECT_EQ(trialList()->getSupervisor(), supervisor.get());
  // The hello leaves from the UDP listener's own socket.
  EXPECT_EQ(peer.nextHelloSource(), udpAcceptor());

  // A second list with a UDP endpoint keeps the one supervisor.
  PeerSocket second;
  EXPECT_TRUE(cm->onPeerEndpointsUpdate(kPeer, UdpEndpoint(second.port), false));
  EXPECT_EQ(cm->getUdpStreams(), supervisor);
  EXPECT_EQ(second.nextHelloSource(), udpAcceptor());
}

TEST_F(UdpSupervisorStore, WithoutAUdpListenerThereIsNoSupervisorAndNoUdpTrial) {
  for (const bool withListener : {false, true}) {
    SCOPED_TRACE(withListener ? "TCP listener only" : "no network listener");
    if (withListener) ASSERT_NO_FATAL_FAILURE(startListener(false));
    PeerSocket peer;
    // The call takes the endpoints (its TCP side runs), but nothing UDP starts.
    EXPECT_TRUE(cm->onPeerEndpointsUpdate(kPeer, UdpEndpoint(peer.port), false));
    EXPECT_EQ(cm->getUdpStreams(), nullptr);
    EXPECT_EQ(trialList(), nullptr);
  }
}

// A re-bind replaces the listener's sockets, not the listener: the running trial, whose socket
// went, is dropped, and the next endpoint list tests from the new socket through the same
// supervisor. The re-bind runs on a thread of its own while the loop runs the trial.
TEST_F(UdpSupervisorStore, ReBindDuringATrialKeepsTheSupervisorAndDropsTheTrial) {
  ASSERT_NO_FATAL_FAILURE(startListener(true));
  PeerSocket peer;
  ASSERT_TRUE(cm->onPeerEndpointsUpdate(kPeer, UdpEndpoint(peer.port), false));
  ASSERT_FALSE(peer.nextHelloSource().empty());
  const auto supervisor = cm->getUdpStreams();
  ASSERT_NE(supervisor, nullptr);
  ASSERT_EQ(attemptCount(), 1u);

  std::thread rebind([&] { EXPECT_TRUE(listener->reBind(Interfaces({kOtherAddress}))); });
  rebind.join();
  ASSERT_TRUE(WaitFor([&] { return udpAcceptor().rfind(kOtherAddress, 0) == 0; }, 10000));
  EXPECT_TRUE(WaitFor([&] { return attemptCount() == 0; }, 10000));
  EXPECT_EQ(cm->getUdpStreams(), supervisor);
  EXPECT_NE(supervisor->getListener(), nullptr);

  HXIfIpAddrContainer interfaces;
  interfaces.set(Interfaces({kOtherAddress}));
  cm->setNetworkType(1, interfaces);
  PeerSocket again;
  EXPECT_TRUE(cm->onPeerEndpointsUpdate(kPeer, UdpEndpoint(again.port), false));
  EXPECT_EQ(again.nextHelloSource(), udpAcceptor());
}

// The UDP listener ends on another thread while trials run and endpoint lists keep coming: the
// supervisor's link is cut before the UDP listener stops, the trials end with the listener,
// later lists start no UDP trial, and the store outlives it all without touching the deleted
// listener (AddressSanitizer would see it).
class UdpListenerEnd : public UdpSupervisorStore {
 protected:
  void endDuringTrials(const std::function<void()>& end) {
    ASSERT_NO_FATAL_FAILURE(startListener(true));
    PeerSocket peer;
    ASSERT_TRUE(cm->onPeerEndpointsUpdate(kPeer, UdpEndpoint(peer.port), false));
    ASSERT_FALSE(peer.nextHelloSource().empty());
    const auto supervisor = cm->getUdpStreams();
    ASSERT_NE(supervisor, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> lists{0};
    std::thread updates([&] {
      // New ports each time, so that every list brings an untested endpoint.
      for (uint16_t port = 20000; !stop.load() && port < 30000; ++port) {
        cm->onPeerEndpointsUpdate(kPeer, UdpEndpoint(port), false);
        ++lists;
        // A pace the loop keeps up with: the race wanted is with the stop, not a flood of trials.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const bool started = WaitFor([&] { return lists.load() >= 20; }, 10000);
    if (started) {
      std::thread ending(end);
      ending.join();
    }
    const int afterEnd = lists.load();
    const bool continued = WaitFor([&] { return lists.load() >= afterEnd + 20; }, 10000);
    stop = true;
    updates.join();
    ASSERT_TRUE(started && continued);

    EXPECT_EQ(supervisor->getListener(), nullptr);
    EXPECT_EQ(cm->getUdpStreams(), supervisor);
    EXPECT_TRUE(WaitFor([&] { return attemptCount() == 0; }, 10000));
    PeerSocket late;
    EXPECT_TRUE(cm->onPeerEndpointsUpdate(kPeer, UdpEndpoint(late.port), false));
    EXPECT_EQ(attemptCount(), 0u);
  }
};

// The client stops: the network listener stays, its UDP listener is deleted by the loop.
TEST_F(UdpListenerEnd, StopDuringTrialsLeavesTheSupervisorUnlinked) {
  endDuringTrials([&] { listener->stopListener(); });
  EXPECT_TRUE(WaitFor([&] { return listener->getAcceptorInfo().udpAcceptors.empty(); }, 10000));
}

// The client goes: the network listener is destroyed.
TEST_F(UdpListenerEnd, DestructionDuringTrialsLeavesTheSupervisorUnlinked) {
  endDuringTrials([&] { dropListener(); });
}

}  // namespace
}  // namespace hx::testing
