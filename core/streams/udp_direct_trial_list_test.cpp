// The trial direct UDP list of a private call over a real conference store, a real cross
// connector with one listener socket on 127.0.0.1 and the UDP streams supervisor: the peer's
// endpoints come in through the conference (peerEndpointsUpdate), hellos from unknown sources
// through the supervisor's bottom handler, and the far ends are plain sockets that script the
// peer's side of the handshake.
#include "core/streams/udp_direct_trial_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/base/container.h"
#include "core/base/net_message.h"
#include "core/conference/model/peer.h"
#include "core/streams/udp_direct_hello.h"
#include "core/streams/udp_direct_list_test_util.h"
#include "core/streams/udp_streams_supervisor.h"
#include "core/streams/udp_trial_list_test_util.h"
#include "testing/udp_nat_proxy/udp_nat_proxy.h"

namespace hx::streams {
namespace {

using ::hx::testing::WaitFor;
using testing::FarEnd;
using State = UdpDirectHandshakeHelper::State;

constexpr char kCallSid[] = "sid-call-1";
constexpr char kBob[] = "bob@test.invalid";
constexpr char kMe[] = "me@test.invalid";
constexpr char kCarol[] = "carol@test.invalid";

HXSockAddr Udp(const std::string& host, uint16_t port) {
  HXSockAddr address;
  EXPECT_TRUE(address.set(ip::Proto::udp, host.c_str(), std::to_string(port).c_str(), 0, 0));
  return address;
}

// What the far end says about itself in its messages.
udp::HelloRequestData FarFields(const std::string& participant, const HXSockAddr& local,
                                const HXSockAddr& sentTo) {
  udp::HelloRequestData fields;
  fields.conferenceName = kCallSid;
  fields.participantName = participant;
  fields.connectedParticipantName = kMe;
  fields.sendTime = 1;
  fields.localIntEp = local;
  fields.remoteExtEp = sentTo;
  return fields;
}

std::string Bytes(const HX_Container& body, const char* header, size_t headerSize) {
  HXNetMessage message;
  EXPECT_TRUE(udp::fillMsg(message, body, header, headerSize));
  return std::string(reinterpret_cast<const char*>(message.buffer()), message.size());
}

std::string HelloBytes(const udp::HelloRequestData& fields, int32_t controlNumber) {
  HX_Container body;
  udp::addCommonReqFields(fields, body);
  udp::addCtrlNum(body, controlNumber);
  return Bytes(body, udp::kHelloText, udp::kHelloHeaderSize);
}

std::string OkBytes(const udp::HelloRequestData& fields, int32_t controlNumber,
                    uint64_t retBackTime) {
  HX_Container body;
  udp::addCtrlNum(body, controlNumber);
  udp::addCommonReqFields(fields, body);
  udp::addRetBackTime(body, retBackTime);
  return Bytes(body, udp::kOkReplyText, udp::kOkReplyHeaderSize);
}

// A message of an old (version 0) peer: names and control number only. Such a peer's handshake
// runs on for 6 s after both sides heard each other, so a test can act while it does.
std::string Version0Bytes(const char* header, size_t headerSize, int32_t controlNumber) {
  HX_Container body;
  body.AddValue("ConferenceName", kCallSid);
  body.AddValue("participantName", kBob);
  body.AddValue("connectedParticipantName", kMe);
  udp::addCtrlNum(body, controlNumber);
  return Bytes(body, header, headerSize);
}

// The next hello the far end receives; false when none comes within 10 s.
bool ReceiveHello(const FarEnd& far, udp::HelloRequestData* hello) {
  for (int i = 0; i < 20; ++i) {
    const std::string bytes = far.receive();
    if (bytes.empty()) return false;
    if (udp::readHelloRequest(bytes.data(), bytes.size(), *hello)) return true;
  }
  return false;
}

// The OK reply to the far end's hello with `controlNumber`, skipping anything else; false when
// none comes within 10 s of the last datagram.
bool ReceiveOk(const FarEnd& far, int32_t controlNumber) {
  for (int i = 0; i < 40; ++i) {
    const std::string bytes = far.receive();
    if (bytes.empty()) return false;
    udp::ReplyData reply;
    if (udp::readOkReply(bytes.data(), bytes.size(), reply) &&
        reply.controlNumber == controlNumber) {
      return true;
    }
  }
  return false;
}

class UdpTrialListTest : public testing::UdpListFixture {
 protected:
  void SetUp() override {
    UdpListFixture::SetUp();
    supervisor = std::make_shared<HX_UdpStreamsSupervisor>(cm, connector.get());
    callId = Confirmed(kCallSid, 0);
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, callId));
    ASSERT_EQ(lock->getState(), ::conference::kStateRequested);
    lock->setCallId(kBob);
    lock->addPeer(kBob, 4);
  }
  void TearDown() override {
    {
      ConferenceLock lock;
      if (cm->getConferenceLock(lock, callId)) lock->setUdpTrialList(nullptr);
    }
    supervisor.reset();
    UdpListFixture::TearDown();
  }

  // Hands the call the peer's UDP endpoints, as the server would report them.
  void startTrials(const std::vector<HXSockAddr>& addresses) {
    ::conference::PeerEndpointMap endpoints;
    for (const HXSockAddr& address : addresses) {
      auto endpoint = std::make_shared<HX_Endpoint>("ep", static_cast<hx::EpType>(3));
      endpoint->SetHost(address.str_wscope());
      endpoint->SetPort(address.port());
      endpoints[address] = endpoint;
    }
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, callId));
    ASSERT_TRUE(lock->peerEndpointsUpdate(lock, supervisor.get(), kBob, endpoints, false));
  }
  std::shared_ptr<UdpTrialDirectStreamList> list() {
    ConferenceLock lock;
    EXPECT_TRUE(cm->getConferenceLock(lock, callId));
    return lock ? lock->getUdpTrialList() : nullptr;
  }
  // Gives the call a trial list of its own, as the first endpoints update would.
  std::shared_ptr<UdpTrialDirectStreamList> installList() {
    ConferenceLock lock;
    EXPECT_TRUE(cm->getConferenceLock(lock, callId));
    auto created = UdpTrialDirectStreamList::create(supervisor.get());
    lock->setUdpTrialList(created);
    return created;
  }
  std::vector<UdpTrialDirectStreamList::AttemptView> attempts() {
    const auto current = list();
    return current ? current->attempts() : std::vector<UdpTrialDirectStreamList::AttemptView>();
  }
  // The attempt testing `remote`, waited for in `state`; empty trial id when it never gets there.
  UdpTrialDirectStreamList::AttemptView attemptIn(const HXSockAddr& remote, State state) {
    UdpTrialDirectStreamList::AttemptView found;
    WaitFor(
        [&] {
          for (const auto& attempt : attempts()) {
            if (attempt.connection.remote.cmp(remote) == 0 && attempt.state == state) {
              found = attempt;
              return true;
            }
          }
          return false;
        },
        10000);
    return found;
  }
  bool hasAttemptIn(const HXSockAddr& remote, State state) {
    const auto now = attempts();
    return std::any_of(now.begin(), now.end(), [&](const auto& attempt) {
      return attempt.connection.remote.cmp(remote) == 0 && attempt.state == state;
    });
  }
  // The peer's UDP direct endpoints as "<host>:<port> state <n> trial <id>".
  std::vector<std::string> udpEndpoints(const std::string& peerName) {
    std::vector<std::string> out;
    ConferenceLock lock;
    EXPECT_TRUE(cm->getConferenceLock(lock, callId));
    ::conference::Peer* peer = lock->getPeer(peerName);
    if (peer == nullptr) return out;
    for (const auto& endpoint : peer->getEndpointsList().list()) {
      if (endpoint.kind != ::conference::kEpClientUdpDirect) continue;
      const auto& attribute =
          static_cast<const ::conference::PeerClientUdpDirect&>(*endpoint.attribute);
      out.push_back(attribute.address().strBind() + " state " + std::to_string(endpoint.state) +
                    " trial " + std::to_string(attribute.handlerId()));
    }
    return out;
  }
  int peerDCType(const std::string& peerName) {
    ConferenceLock lock;
    EXPECT_TRUE(cm->getConferenceLock(lock, callId));
    const ::conference::Peer* peer = lock->getPeer(peerName);
    return peer != nullptr ? peer->getDCType() : -1;
  }
  // Plays the peer's side of one handshake: answers our hello and sends its own.
  void answerHandshake(const FarEnd& far) {
    udp::HelloRequestData ours;
    ASSERT_TRUE(ReceiveHello(far, &ours));
    const auto fields = FarFields(kBob, far.address(), socket->getBoundAddress());
    far.sendTo(socket->getBoundAddress(), OkBytes(fields, ours.controlNumber, ours.sendTime));
    far.sendTo(socket->getBoundAddress(), HelloBytes(fields, 4242));
  }
  bool handlerGone(uint32_t handlerId) {
    return WaitFor([&] { return connector->getHandler(handlerId) == nullptr; }, 10000);
  }

  std::shared_ptr<HX_UdpStreamsSupervisor> supervisor;
  int32_t callId = 0;
};

TEST_F(UdpTrialListTest, TwoEndpointsGiveTwoAttemptsAndASecondAddGivesNone) {
  FarEnd first, second;
  startTrials({first.address(), second.address()});
  udp::HelloRequestData hello;
  ASSERT_TRUE(ReceiveHello(first, &hello));
  EXPECT_EQ(hello.participantName, kMe);
  EXPECT_EQ(hello.connectedParticipantName, kBob);
  EXPECT_EQ(hello.conferenceName, kCallSid);
  ASSERT_TRUE(ReceiveHello(second, &hello));

  const auto before = attempts();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_NE(before[0].trialId, before[1].trialId);
  EXPECT_NE(before[0].controlNumber, before[1].controlNumber);
  for (const auto& attempt : before) {
    EXPECT_EQ(attempt.connection.socketId, socket->getSocketId());
    EXPECT_EQ(attempt.connection.peerName, kBob);
  }
  const auto endpoints = udpEndpoints(kBob);
  EXPECT_EQ(endpoints.size(), 2u);
  for (const auto& attempt : before) {
    const std::string named = "trial " + std::to_string(attempt.trialId);
    EXPECT_EQ(std::count_if(endpoints.begin(), endpoints.end(),
                            [&](const std::string& e) {
                              return e.size() >= named.size() &&
                                     e.compare(e.size() - named.size(), named.size(), named) == 0;
                            }),
              1);
  }

  ConferenceLock lock;
  ASSERT_TRUE(cm->getConferenceLock(lock, callId));
  EXPECT_FALSE(lock->getUdpTrialList()->addConfPeerInfo(lock, kBob));
  lock.Unlock();
  drain();
  EXPECT_EQ(attempts().size(), 2u);
}

TEST_F(UdpTrialListTest, AddressWithoutBindingGetsAnAttemptOnSocketZeroThatNeverStarts) {
  // Only an IPv4 socket listens: an IPv6 peer has neither a same-network nor a default binding.
  const HXSockAddr remote = Udp("2001:db8::7", 40000);
  startTrials({remote});
  const auto registered = attemptIn(remote, State::kRegistered);
  ASSERT_NE(registered.trialId, 0u);
  EXPECT_EQ(registered.connection.socketId, 0u);
  EXPECT_TRUE(registered.connection.local.empty());
  drain();
  const auto after = attempts();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].state, State::kRegistered);
}

TEST_F(UdpTrialListTest, HelloFromUnknownSource) {
  struct Case {
    const char* name;
    bool invited;
    bool bobHasEndpoint;  // bob already has an endpoint at the far end's "LocalIntEp"
    const char* participant;
    bool creates;
  };
  const Case cases[] = {
      {"unknown peer, inviting side", false, false, kCarol, true},
      {"known peer, address of an existing endpoint", false, true, kBob, false},
      // Last: the flag stays on the call.
      {"unknown peer, invited side", true, false, kCarol, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FarEnd far, internal, markerEnd;
    installList();
    {
      ConferenceLock lock;
      ASSERT_TRUE(cm->getConferenceLock(lock, callId));
      if (c.invited) lock->flagOr(HX_Conference::kFlagInvited);
      if (lock->getPeer(kBob) == nullptr) lock->addPeer(kBob, 4);
      // Only the call's callee may turn up as a new peer.
      lock->setCallId(kCarol);
    }
    if (c.bobHasEndpoint) {
      startTrials({internal.address()});
      ASSERT_NE(attemptIn(internal.address(), State::kRunning).trialId, 0u);
    }
    const size_t attemptsBefore = attempts().size();
    const size_t endpointsBefore = udpEndpoints(kBob).size();
    // The far end claims `internal` as its own address.
    far.sendTo(
        socket->getBoundAddress(),
        HelloBytes(FarFields(c.participant, internal.address(), socket->getBoundAddress()), 7));
    // A hello of bob from a fresh source without a local address is always taken; the socket
    // reads it after the first one, so once its endpoint exists the first has been dealt with.
    udp::HelloRequestData marker = FarFields(kBob, HXSockAddr(), socket->getBoundAddress());
    markerEnd.sendTo(socket->getBoundAddress(), HelloBytes(marker, 8));
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& e : udpEndpoints(kBob)) {
            if (e.find(markerEnd.address().strBind()) == 0) return true;
          }
          return false;
        },
        10000));
    EXPECT_EQ(udpEndpoints(kBob).size(), endpointsBefore + 1);
    const std::vector<std::string> carol = udpEndpoints(kCarol);
    if (c.creates) {
      ASSERT_EQ(carol.size(), 1u);
      EXPECT_EQ(carol[0].find(internal.address().strBind()), 0u);
      EXPECT_EQ(attempts().size(), attemptsBefore + 2);
      ConferenceLock lock;
      ASSERT_TRUE(cm->getConferenceLock(lock, callId));
      const auto endpoint = lock->getPeer(kCarol)->getEndpointsList().list().front().getEndpoint();
      EXPECT_EQ(endpoint->GetType(), 3);
      EXPECT_EQ(endpoint->getHost(), internal.address().str_wscope());
      EXPECT_EQ(endpoint->GetPort(), internal.address().port());
    } else {
      EXPECT_TRUE(carol.empty());
      EXPECT_EQ(attempts().size(), attemptsBefore + 1);
    }
    // The next case starts from a fresh call.
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, callId));
    lock->setUdpTrialList(nullptr);
    lock->removePeer(kBob);
    lock->removePeer(kCarol);
    lock.Unlock();
    drain();
  }
}

TEST_F(UdpTrialListTest, FinishedAttemptSurvivesStopAndIsHandedOverUnfinishedOnesGo) {
  FarEnd answering, silent;
  startTrials({answering.address(), silent.address()});
  answerHandshake(answering);
  const auto done = attemptIn(answering.address(), State::kDone);
  ASSERT_NE(done.trialId, 0u);
  EXPECT_EQ(peerDCType(kBob), 6);
  const auto running = attemptIn(silent.address(), State::kRunning);
  ASSERT_NE(running.trialId, 0u);
  const std::vector<std::string> endpoints = udpEndpoints(kBob);
  EXPECT_NE(
      std::find(endpoints.begin(), endpoints.end(),
                answering.address().strBind() + " state 6 trial " + std::to_string(done.trialId)),
      endpoints.end());

  ConferenceLock lock;
  ASSERT_TRUE(cm->getConferenceLock(lock, callId));
  const auto trials = lock->getUdpTrialList();
  EXPECT_TRUE(trials->stopDCHandler(lock, done.trialId));
  EXPECT_FALSE(trials->stopDCHandler(lock, running.trialId));
  EXPECT_FALSE(trials->stopDCHandler(lock, 999));
  std::vector<std::string> taken;
  trials->getAttempts(lock, kBob,
                      [&](const udp::TrialDirectConnection& connection,
                          std::shared_ptr<UdpDirectHandler>& handler) {
                        taken.push_back(connection.remote.strBind());
                        EXPECT_EQ(handler->getHandlerUdpId(), done.handlerId);
                        return false;  // refused: the list lets the handler go
                      });
  lock.Unlock();
  EXPECT_EQ(taken, std::vector<std::string>{answering.address().strBind()});
  EXPECT_TRUE(attempts().empty());
  EXPECT_TRUE(handlerGone(done.handlerId));
  EXPECT_TRUE(handlerGone(running.handlerId));
}

// The tests end while two trials still run: one has heard the peer's hello and the OK to its own,
// so its path is proven and it counts as reached; the other has heard only the hello and goes.
TEST_F(UdpTrialListTest, StopFinishesARunningTrialThatHeardBothSides) {
  FarEnd both, helloOnly;
  startTrials({both.address(), helloOnly.address()});
  udp::HelloRequestData ours;
  ASSERT_TRUE(ReceiveHello(both, &ours));
  both.sendTo(socket->getBoundAddress(),
              Version0Bytes(udp::kOkReplyText, udp::kOkReplyHeaderSize, ours.controlNumber));
  both.sendTo(socket->getBoundAddress(),
              Version0Bytes(udp::kHelloText, udp::kHelloHeaderSize, 61));
  helloOnly.sendTo(socket->getBoundAddress(),
                   Version0Bytes(udp::kHelloText, udp::kHelloHeaderSize, 62));
  // Our OK replies leave after the messages they answer were taken.
  ASSERT_TRUE(ReceiveOk(both, 61));
  ASSERT_TRUE(ReceiveOk(helloOnly, 62));
  const auto proven = attemptIn(both.address(), State::kRunning);
  const auto unproven = attemptIn(helloOnly.address(), State::kRunning);
  ASSERT_NE(proven.trialId, 0u);
  ASSERT_NE(unproven.trialId, 0u);
  EXPECT_EQ(peerDCType(kBob), 4);

  ConferenceLock lock;
  ASSERT_TRUE(cm->getConferenceLock(lock, callId));
  const auto trials = lock->getUdpTrialList();
  EXPECT_TRUE(trials->stopDCHandler(lock, proven.trialId));
  EXPECT_FALSE(trials->stopDCHandler(lock, unproven.trialId));
  lock.Unlock();
  const auto left = attempts();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].trialId, proven.trialId);
  EXPECT_EQ(left[0].state, State::kDone);
  EXPECT_EQ(peerDCType(kBob), 6);
  const std::vector<std::string> endpoints = udpEndpoints(kBob);
  EXPECT_NE(
      std::find(endpoints.begin(), endpoints.end(),
                both.address().strBind() + " state 6 trial " + std::to_string(proven.trialId)),
      endpoints.end())
      << ::testing::PrintToString(endpoints);
  EXPECT_TRUE(handlerGone(unproven.handlerId));
}

// A trial that the connector ends before it finished (its association refused, its socket gone)
// marks its endpoint failed, so the peer's tests are seen to end.
class UdpTrialListLossTest : public UdpTrialListTest {
 protected:
  void expectFailedAndTestsEnded(const FarEnd& far) {
    EXPECT_TRUE(WaitFor(
        [&] {
          return udpEndpoints(kBob) ==
                 std::vector<std::string>{far.address().strBind() + " state 0 trial 0"};
        },
        10000))
        << ::testing::PrintToString(udpEndpoints(kBob));
    EXPECT_TRUE(attempts().empty());
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, callId));
    EXPECT_TRUE(lock->isFlag(HX_Conference::kFlagDCTestsEnded));
    EXPECT_NE(lock->getPeer(kBob)->getDCType(), 6);
  }
};

TEST_F(UdpTrialListLossTest, AssociationRefused) {
  FarEnd far;
  // Another handler owns the peer's address on the socket.
  auto owner = std::make_shared<testing::RecordingHandler>(connector.get());
  connector->registerHandler(owner, socket->getSocketId(), far.address(), false);
  ASSERT_TRUE(owner->log.waitFor("assoc 1"));
  startTrials({far.address()});
  expectFailedAndTestsEnded(far);
  connector->removeHandler(owner->getHandlerUdpId());
  EXPECT_TRUE(owner->log.waitFor("removed"));
}

TEST_F(UdpTrialListLossTest, SocketLost) {
  FarEnd far;
  startTrials({far.address()});
  const auto running = attemptIn(far.address(), State::kRunning);
  ASSERT_NE(running.trialId, 0u);
  {
    HXAutoLock guard(connector->getLock());
    connector->destroySocketNL(socket->getSocketId());
  }
  expectFailedAndTestsEnded(far);
  EXPECT_TRUE(handlerGone(running.handlerId));
}

// What a handler's new owner hears.
class RecordingOwner : public HandlerUDPDataCallbacks {
 public:
  void onRecvMsgImp(HandlerUDP*, UDPListenerSocketDescriptor*,
                    const HandlerUDP::MsgDescriptor& message) override {
    received.emplace_back(reinterpret_cast<const char*>(message.data), message.size);
  }
  void onReadySendImp(HandlerUDP*, UDPListenerSocketDescriptor*) override {}
  std::vector<std::string> received;
};

// A datagram was on its way to the trial list when the regular list took the finished attempt's
// handler over: the trial list passes it on, and the handler stays with its new owner.
TEST_F(UdpTrialListTest, EventUnderWayAtTheHandOverGoesToTheNewOwnerWhoKeepsTheHandler) {
  FarEnd far;
  startTrials({far.address()});
  answerHandshake(far);
  const auto done = attemptIn(far.address(), State::kDone);
  ASSERT_NE(done.trialId, 0u);
  auto owner = std::make_shared<RecordingOwner>();
  std::shared_ptr<UdpDirectHandler> taken;
  const auto trials = list();
  {
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, callId));
    trials->getAttempts(lock, kBob,
                        [&](const udp::TrialDirectConnection&,
                            std::shared_ptr<UdpDirectHandler>& handler) {
                          taken = std::move(handler);
                          taken->setDataCallback(owner);
                          return true;
                        });
  }
  ASSERT_NE(taken, nullptr);
  const std::string media = "media";
  HandlerUDP::MsgDescriptor message;
  message.data = reinterpret_cast<const uint8_t*>(media.data());
  message.size = media.size();
  message.source = far.address();
  trials->onRecvMsgImp(taken.get(), nullptr, message);
  EXPECT_EQ(owner->received, std::vector<std::string>{media});
  drain();
  EXPECT_NE(connector->getHandler(done.handlerId), nullptr) << "the new owner lost its handler";
  UdpHandlersListBase::releaseHandler(*taken);
  EXPECT_TRUE(handlerGone(done.handlerId));
}

TEST_F(UdpTrialListTest, DataEventForAGonePeerDropsTheAttemptAndReleasesTheHandler) {
  FarEnd far;
  startTrials({far.address()});
  const auto running = attemptIn(far.address(), State::kRunning);
  ASSERT_NE(running.trialId, 0u);
  {
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, callId));
    ASSERT_TRUE(lock->removePeer(kBob));
  }
  // The next hello timer or datagram finds no peer.
  far.sendTo(socket->getBoundAddress(), "anything");
  EXPECT_TRUE(handlerGone(running.handlerId));
  EXPECT_TRUE(attempts().empty());
}

// A peer endpoint at a broadcast address: the socket refuses every send (EACCES without
// SO_BROADCAST), so nothing was proven and the endpoint must not count as reached.
TEST_F(UdpTrialListTest, HelloThatCannotBeSentFailsTheTrial) {
  const HXSockAddr broadcast = Udp("255.255.255.255", 40000);
  startTrials({broadcast});
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto endpoints = udpEndpoints(kBob);
        return endpoints.size() == 1 && endpoints[0].find(" state 0 trial 0") != std::string::npos;
      },
      10000))
      << ::testing::PrintToString(udpEndpoints(kBob));
  EXPECT_NE(peerDCType(kBob), 6);
  EXPECT_TRUE(attempts().empty());
}

// Destroying a list in the middle of a handshake gives the peer's address back: its next hello
// reaches the bottom handler (and the call's new trial list), and a new handler can bind it.
TEST_F(UdpTrialListTest, DestroyedListReleasesItsHandlers) {
  FarEnd far;
  startTrials({far.address()});
  ASSERT_NE(attemptIn(far.address(), State::kRunning).trialId, 0u);
  auto recorder = std::make_shared<testing::RecordingTrialList>();
  {
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, callId));
    lock->setUdpTrialList(recorder);  // the real list's last owner lets go here
  }
  drain();
  far.sendTo(socket->getBoundAddress(),
             HelloBytes(FarFields(kBob, far.address(), socket->getBoundAddress()), 5));
  EXPECT_TRUE(WaitFor(
      [&] {
        return recorder->callCount("onHelloFromUnknownSource " + std::string(kBob) + " " +
                                   far.address().strBind()) == 1;
      },
      10000));
  auto handler = std::make_shared<testing::RecordingHandler>(connector.get());
  connector->registerHandler(handler, socket->getSocketId(), far.address(), false);
  EXPECT_TRUE(handler->log.waitFor("assoc 1"));
  connector->removeHandler(handler->getHandlerUdpId());
  EXPECT_TRUE(handler->log.waitFor("removed"));
}

// The peer behind a NAT, this client outside it and handed none of the peer's endpoints: the
// peer's hello comes from the NAT's outer address, which no handler owns, and creates the
// endpoint (at the address the peer reports for itself) and an attempt that sends to that outer
// address.
TEST_F(UdpTrialListTest, HelloThroughNatCreatesAnAttemptToTheOuterAddress) {
  FarEnd inside;
  ::hx::testing::UdpNatProxy nat(Udp("127.0.0.1", 0), Udp("127.0.0.1", 0),
                                 socket->getBoundAddress());
  ASSERT_TRUE(nat.start());
  startTrials({});  // the call's trial list, and nothing to try
  const auto fields = FarFields(kBob, inside.address(), socket->getBoundAddress());
  inside.sendTo(nat.innerAddress(), HelloBytes(fields, 31));
  ASSERT_TRUE(WaitFor([&] { return !nat.outerAddressFor(inside.address()).empty(); }, 10000));
  const HXSockAddr outer = nat.outerAddressFor(inside.address());

  const auto running = attemptIn(outer, State::kRunning);
  ASSERT_NE(running.trialId, 0u);
  {
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, callId));
    const auto& endpoints = lock->getPeer(kBob)->getEndpointsList().list();
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints.front().clientType, 5);
    const auto endpoint = endpoints.front().getEndpoint();
    EXPECT_EQ(endpoint->GetType(), 3);
    EXPECT_EQ(endpoint->getHost(), inside.address().str_wscope());
    EXPECT_EQ(endpoint->GetPort(), inside.address().port());
    EXPECT_EQ(endpoint->GetSocksPort(), 1080);
    EXPECT_EQ(endpoint->GetSocksVersion(), 4);
    EXPECT_EQ(endpoint->GetHttpPort(), 8080);
  }

  // The attempt sends to the outer address: our hello reaches the inside host through the NAT.
  udp::HelloRequestData ours;
  ASSERT_TRUE(ReceiveHello(inside, &ours));
  EXPECT_EQ(ours.connectedParticipantName, kBob);
  EXPECT_EQ(ours.remoteExtEp.strBind(), outer.strBind());
}

// The peer inside a NAT, this client outside: the peer's hello opens the attempt (as above), which
// then runs its handshake over the NAT's mapping.
class UdpTrialListNatTest : public UdpTrialListTest {
 protected:
  void SetUp() override {
    UdpTrialListTest::SetUp();
    if (HasFatalFailure()) return;
    nat = std::make_unique<::hx::testing::UdpNatProxy>(Udp("127.0.0.1", 0), Udp("127.0.0.1", 0),
                                                       socket->getBoundAddress());
    ASSERT_TRUE(nat->start());
    startTrials({});
  }
  void TearDown() override {
    nat.reset();
    UdpTrialListTest::TearDown();
  }
  // The peer's hello through the NAT; returns the mapping's outer address once its attempt runs.
  HXSockAddr openThroughNat(int32_t controlNumber) {
    inside.sendTo(nat->innerAddress(), HelloBytes(fields(), controlNumber));
    EXPECT_TRUE(WaitFor([&] { return !nat->outerAddressFor(inside.address()).empty(); }, 10000));
    const HXSockAddr outer = nat->outerAddressFor(inside.address());
    EXPECT_NE(attemptIn(outer, State::kRunning).trialId, 0u);
    return outer;
  }
  udp::HelloRequestData fields() const {
    return FarFields(kBob, inside.address(), socket->getBoundAddress());
  }
  // Answers the next hello of ours that reaches the inside host.
  void answerNextHello() {
    udp::HelloRequestData ours;
    ASSERT_TRUE(ReceiveHello(inside, &ours));
    inside.sendTo(nat->innerAddress(), OkBytes(fields(), ours.controlNumber, ours.sendTime));
  }

  FarEnd inside;
  std::unique_ptr<::hx::testing::UdpNatProxy> nat;
};

TEST_F(UdpTrialListNatTest, AttemptKeepsThePeersInsideAddressAndCompletes) {
  const HXSockAddr outer = openThroughNat(31);
  ASSERT_FALSE(HasFailure());
  const auto running = attemptIn(outer, State::kRunning);
  EXPECT_EQ(running.connection.remoteNat.strBind(), inside.address().strBind());
  answerNextHello();
  const auto done = attemptIn(outer, State::kDone);
  ASSERT_NE(done.trialId, 0u);
  EXPECT_EQ(peerDCType(kBob), 6);
}

// The NAT moves the peer's mapping to a new outer port while the handshake runs: the old port
// is closed, so anything still sent there is lost. The peer's next hello comes from the new
// port, which no handler owns; the running attempt takes it, and from then on it sends there.
TEST_F(UdpTrialListNatTest, MappingChangeDuringTheHandshakeMovesTheSendsToTheNewSource) {
  const HXSockAddr outer = openThroughNat(31);
  ASSERT_FALSE(HasFailure());
  udp::HelloRequestData ours;
  ASSERT_TRUE(ReceiveHello(inside, &ours));  // our hellos pass the first mapping
  const HXSockAddr moved = nat->remap(inside.address());
  ASSERT_FALSE(moved.empty());
  ASSERT_NE(moved.port(), outer.port());

  inside.sendTo(nat->innerAddress(), HelloBytes(fields(), 32));
  // Only the new mapping leads back to the inside host.
  EXPECT_TRUE(ReceiveOk(inside, 32));
  const auto movedAttempt = attemptIn(moved, State::kRunning);
  ASSERT_NE(movedAttempt.trialId, 0u);
  EXPECT_EQ(attempts().size(), 1u);  // the same attempt, no second endpoint
  EXPECT_EQ(udpEndpoints(kBob).size(), 1u);

  // The peer's OK reply, from the new port, reaches the attempt's handler and ends the handshake.
  answerNextHello();
  const auto done = attemptIn(moved, State::kDone);
  EXPECT_EQ(done.trialId, movedAttempt.trialId);
}

TEST_F(UdpTrialListNatTest, DelayOfTwentyMsEachWayGivesARoundTripOfFortyOrMore) {
  nat->setDelay(::hx::testing::NatDirection::kOutbound, 20);
  nat->setDelay(::hx::testing::NatDirection::kInbound, 20);
  const HXSockAddr outer = openThroughNat(31);
  ASSERT_FALSE(HasFailure());
  answerNextHello();
  const auto done = attemptIn(outer, State::kDone);
  ASSERT_NE(done.trialId, 0u);
  EXPECT_GE(done.connection.rtt, 40u);
  ConferenceLock lock;
  ASSERT_TRUE(cm->getConferenceLock(lock, callId));
  EXPECT_GE(lock->getPeer(kBob)->getDCRtt(), 40u);
}

// This client inside the NAT, the peer outside: our trial sends to the NAT's inner address, which
// stands for the peer here, so the peer's own "LocalIntEp" (its socket's address) never equals
// the trial's remote NAT address. Every such message clears the accepted hello again: the trial
// cannot complete until a hello without that difference comes.
TEST_F(UdpTrialListTest, InsideTrialWaitsForAPeerAddressMatchingItsRemoteNatAddress) {
  FarEnd outside;
  ::hx::testing::UdpNatProxy nat(Udp("127.0.0.1", 0), Udp("127.0.0.1", 0), outside.address());
  ASSERT_TRUE(nat.start());
  startTrials({nat.innerAddress()});
  ASSERT_NE(attemptIn(nat.innerAddress(), State::kRunning).trialId, 0u);

  udp::HelloRequestData ours;
  ASSERT_TRUE(ReceiveHello(outside, &ours));
  const HXSockAddr outer = nat.outerAddressFor(socket->getBoundAddress());
  ASSERT_FALSE(outer.empty());
  const auto asItIs = FarFields(kBob, outside.address(), outer);
  outside.sendTo(outer, OkBytes(asItIs, ours.controlNumber, ours.sendTime));
  outside.sendTo(outer, HelloBytes(asItIs, 51));
  ASSERT_TRUE(ReceiveOk(outside, 51));  // both taken: the OK reply went out after them
  // Done would come 600 ms after that reply; waiting longer proves it does not.
  EXPECT_FALSE(WaitFor([&] { return hasAttemptIn(nat.innerAddress(), State::kDone); }, 2000));
  ASSERT_TRUE(hasAttemptIn(nat.innerAddress(), State::kRunning));

  // The same exchange with the address the trial knows completes it.
  outside.sendTo(outer, HelloBytes(FarFields(kBob, nat.innerAddress(), outer), 52));
  ASSERT_TRUE(ReceiveOk(outside, 52));
  EXPECT_NE(attemptIn(nat.innerAddress(), State::kDone).trialId, 0u);
}

}  // namespace
}  // namespace hx::streams
