// The zero-handshake ping on loopback. The connecting side runs against the fake peer
// (testing/fake_peer), which answers, refuses or misbehaves as scripted; the accepting side sits
// behind the protocol probe on a listener of the network loop and is driven by the fake peer as
// the connecting client; and the client's two sides meet each other.

#include "core/transport/zero_handshake_ping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/socket/native_socket_details.h"
#include "core/transport/direct_test_util.h"
#include "core/transport/ping_record.h"
#include "core/transport/tcp_proto_probe.h"
#include "testing/fake_peer/direct_peer.h"
#include "testing/fake_server/handshake_record.h"

namespace hx::testing {
namespace {

// What the done signal showed, copied while the object was intact.
struct DoneRecord {
  int32_t result = 0;
  int32_t trialId = 0;
  int32_t contentVersion = 0;
  std::string conference;
  std::string from;
  std::string to;
  std::string targetHost;
  uint16_t targetPort = 0;
  std::string local;
  std::string remote;
};

// Collects what one side's pings reported. The signals fire on the network loop's thread while the
// test thread polls, so `done` and `asked` are only touched under `mutex`.
class PingRecorder {
 public:
  // Everything is copied here, inside the handler, because after its done signal the ping is
  // handed to the loop for deletion and must not be read again.
  void onDone(const HXZeroHandshakeSimple* ping) {
    DoneRecord record;
    record.result = ping->GetResult();
    record.trialId = ping->GetTrialId();
    record.contentVersion = ping->GetContentVersion();
    record.conference = ping->GetConference();
    record.from = ping->GetFrom();
    record.to = ping->GetTo();
    record.targetHost = ping->GetTarget().host;
    record.targetPort = ping->GetTarget().port;
    record.local = ping->GetLocalAddr().str() + ":" + std::to_string(ping->GetLocalAddr().port());
    record.remote =
        ping->GetRemoteAddr().str() + ":" + std::to_string(ping->GetRemoteAddr().port());
    std::lock_guard<std::mutex> lock(mutex);
    done.push_back(record);
  }
  // Logs the accepting ping's own view, in which `from` is itself and `to` is the requester. A
  // request from "bob" to "alice" is therefore logged as "room|alice|bob".
  void onWantAccept(const HXZeroHandshakeSimple* ping, bool& accept) {
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(ping->GetConference() + "|" + ping->GetFrom() + "|" + ping->GetTo());
    // Leaving the flag true lets the ping answer; setting it false makes the ping close the
    // connection with no answer and no done signal.
    accept = acceptRequests;
  }
  size_t doneCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return done.size();
  }
  // `at(0)` throws on an empty list, so callers first check `doneCount`.
  DoneRecord first() {
    std::lock_guard<std::mutex> lock(mutex);
    return done.at(0);
  }

  std::mutex mutex;
  std::vector<DoneRecord> done;
  std::vector<std::string> asked;
  bool acceptRequests = true;
};

class PingTest : public LoopFixture {
 protected:
  // A connecting ping from "alice" to "bob" in "room".
  void StartPing(uint16_t port, int32_t content_version = 1) {
    // The four integers are ignored by the connecting form. The done handler is connected before
    // `Ping`, so an exchange that ends at once on the loop cannot fire before anyone listens.
    auto* ping =
        HXZServer::implantNative<HXZeroHandshakeSimple>(-1, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ping->fireZeroHSDone.Connect(&recorder, &PingRecorder::onDone);
    ping->setContentVersion(content_version);
    // Trial id 7 and the names "room", "alice" and "bob" are the values the tests later expect to
    // see back in the done record and on the peer.
    ASSERT_TRUE(ping->Ping(7, "room", "alice", "bob", HXIpSockTarget{"127.0.0.1", port}));
  }
  DoneRecord WaitDone() {
    EXPECT_TRUE(WaitFor([&] { return recorder.doneCount() >= 1; }, 10000));
    // When no signal came, an empty record is returned, so the caller's EXPECTs fail instead of
    // `first()` throwing.
    return recorder.doneCount() > 0 ? recorder.first() : DoneRecord{};
  }

  // A listener whose connections go through the probe to accepting pings.
  AcceptingListener* StartAcceptor() {
    // Each accepted connection first goes to the protocol probe. Only a connection whose first
    // bytes the probe reports as a ping becomes an accepting ping, in `onProbePing`.
    return AcceptingListener::Make([this](HXZADataHandler* accepted) {
      auto* probe = HXZServer::inheritNative<HXZTcpProtoProbe>(accepted);
      probe->fireProbePing.Connect(this, &PingTest::onProbePing);
      probe->start(5000);
    });
  }
  void onProbePing(HXZADataHandler* handler) {
    // Built over the probe's data handler, so the bytes the probe already read stay buffered for
    // the ping. Both handlers are connected before `Accept` starts reading.
    auto* ping = HXZServer::inheritNative<HXZeroHandshakeSimple>(handler);
    ping->fireZeroHSDone.Connect(&acceptor, &PingRecorder::onDone);
    ping->fireWantAccept.Connect(&acceptor, &PingRecorder::onWantAccept);
    ping->Accept();
  }

  // `recorder` holds the connecting side's results and `acceptor` the accepting side's. The two
  // `peer*` vectors are filled from the fake peer's thread under `peerMutex`.
  PingRecorder recorder;
  PingRecorder acceptor;
  std::mutex peerMutex;
  std::vector<PeerPingFields> peerSaw;
  std::vector<PeerBytes> peerRecords;
};

TEST_F(PingTest, SucceedsAgainstAnsweringPeerWithBothAddressesRecorded) {
  FakeDirectPeer peer;
  // The answer's empty conference, from and to are accepted, because the answer table below shows
  // that empty fields are not compared.
  peer.AddStep(FakeDirectPeer::AnswerPing({"", "", "", "AnsBodyVersion", 1, true}, true, &peerSaw,
                                          &peerMutex));
  StartPing(peer.port());
  const DoneRecord done = WaitDone();
  EXPECT_EQ(done.result, hx::ping::kResultSuccess);
  EXPECT_EQ(done.trialId, 7);
  EXPECT_EQ(done.contentVersion, 1);
  EXPECT_EQ(done.targetHost, "127.0.0.1");
  EXPECT_EQ(done.targetPort, peer.port());
  EXPECT_EQ(done.remote, "127.0.0.1:" + std::to_string(peer.port()));
  // Only the prefix is checked, since the kernel picks the local port. The next line makes sure a
  // real port was recorded.
  EXPECT_EQ(done.local.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(done.local, "127.0.0.1:0");
  std::lock_guard<std::mutex> lock(peerMutex);
  ASSERT_EQ(peerSaw.size(), 1u);
  EXPECT_EQ(peerSaw[0].conference, "room");
  EXPECT_EQ(peerSaw[0].from, "alice");
  EXPECT_EQ(peerSaw[0].to, "bob");
  // A request is labelled with the request key, and an answer with "AnsBodyVersion".
  EXPECT_EQ(peerSaw[0].version_key, "ReqBodyVersion");
  EXPECT_EQ(peerSaw[0].version, 1);
}

TEST_F(PingTest, PeerClosingTwiceGetsARetryWithEmptyBodyThenResultTwo) {
  FakeDirectPeer peer;
  peer.AddStep(FakeDirectPeer::CloseAfterRequest(&peerRecords, &peerMutex));
  peer.AddStep(FakeDirectPeer::CloseAfterRequest(&peerRecords, &peerMutex));
  StartPing(peer.port());
  const DoneRecord done = WaitDone();
  EXPECT_EQ(done.result, hx::ping::kResultClosed);
  std::lock_guard<std::mutex> lock(peerMutex);
  ASSERT_EQ(peerRecords.size(), 2u);
  // 21 bytes is a bare record with no container, so the first request, which carries one, must be
  // longer. The second close is not retried again and ends the ping as closed.
  EXPECT_GT(peerRecords[0].size(), 21u);
  EXPECT_EQ(peerRecords[1].size(), 21u);  // the retry carries no container
  ASSERT_TRUE(PeerReadPing(peerRecords[1]).has_value());
  EXPECT_FALSE(PeerReadPing(peerRecords[1])->with_container);
}

TEST_F(PingTest, RetryWithoutContainerSucceedsWithContentVersionZero) {
  FakeDirectPeer peer;
  peer.AddStep(FakeDirectPeer::CloseAfterRequest(&peerRecords, &peerMutex));
  peer.AddStep(FakeDirectPeer::AnswerPing({"", "", "", "", 0, false}, false, &peerSaw, &peerMutex));
  StartPing(peer.port());
  const DoneRecord done = WaitDone();
  EXPECT_EQ(done.result, hx::ping::kResultSuccess);
  // The answer to the retry has no container, so the content version falls to 0 even though the
  // test set it to 1.
  EXPECT_EQ(done.contentVersion, 0);
}

// Answers the peer may give to a request with a container, and how each ends.
TEST_F(PingTest, AnswersOfThePeer) {
  struct Case {
    const char* what;
    PeerPingFields answer;
    int32_t result;
    int32_t contentVersion;
  } cases[] = {
      {"no container", {"", "", "", "", 0, false}, hx::ping::kResultSuccess, 0},
      {"empty conference not compared",
       {"", "bob", "alice", "AnsBodyVersion", 1, true},
       hx::ping::kResultSuccess,
       1},
      {"other conference",
       {"hall", "bob", "alice", "AnsBodyVersion", 1, true},
       hx::ping::kResultConference,
       1},
      {"other users",
       {"room", "carol", "alice", "AnsBodyVersion", 1, true},
       hx::ping::kResultUsers,
       1},
      {"other addressee",
       {"room", "bob", "dave", "AnsBodyVersion", 1, true},
       hx::ping::kResultUsers,
       1},
      {"request key in an answer",
       {"room", "bob", "alice", "ReqBodyVersion", 1, true},
       hx::ping::kResultSuccess,
       0},
  };
  // Each case gets a fresh peer and clears the previous record, so `WaitDone` sees only this
  // case's signal. In "other addressee" the answer comes from "bob" but names "dave" instead of
  // "alice", which gives the users result. In "request key in an answer" the ping still succeeds,
  // but its version goes to 0.
  for (const Case& c : cases) {
    recorder.done.clear();
    FakeDirectPeer peer;
    peer.AddStep(FakeDirectPeer::AnswerPing(c.answer, false, nullptr, nullptr));
    StartPing(peer.port());
    const DoneRecord done = WaitDone();
    EXPECT_EQ(done.result, c.result) << c.what;
    EXPECT_EQ(done.contentVersion, c.contentVersion) << c.what;
  }
}

TEST_F(PingTest, BrokenAnswers) {
  PeerBytes good = PeerPingRecord({"room", "bob", "alice", "AnsBodyVersion", 1, true});
  PeerBytes bad_head = good;
  // Each broken copy keeps the rest of a valid answer intact, so each case trips only the check it
  // names.
  PeerBreakHeadChecksum(bad_head);
  PeerBytes bad_body = good;
  PeerBreakBodyChecksum(bad_body);
  PeerBytes other_name = EncodeZeroHandshake("_HX_PONG_", 1, {0});
  PeerBytes garbage_body = EncodeZeroHandshake("_HX_PING_", 1, {1, 2, 3, 4, 5, 0});
  const std::vector<std::tuple<const char*, PeerBytes, int32_t>> cases = {
      {"head checksum", bad_head, hx::ping::kResultHeadCksum},
      {"body checksum", bad_body, hx::ping::kResultCksum},
      {"primary field", other_name, hx::ping::kResultPrimaryField},
      // A body that is no container costs the container, not the ping.
      {"garbage container", garbage_body, hx::ping::kResultSuccess},
  };
  for (const auto& [what, bytes, result] : cases) {
    recorder.done.clear();
    FakeDirectPeer peer;
    peer.AddStep(FakeDirectPeer::ReplyWith(bytes));
    StartPing(peer.port());
    // A body that is not a container still yields success, while a bad checksum or another primary
    // name each give their own result code.
    EXPECT_EQ(WaitDone().result, result) << what;
  }
}

TEST_F(PingTest, RefusedConnectIsASocketError) {
  // Nothing listens on the free port, so the connect is refused. `Ping` itself still returned true
  // (asserted in `StartPing`), and the failure arrives later through the done signal.
  StartPing(FreeLoopbackPort(SOCK_STREAM));
  EXPECT_EQ(WaitDone().result, hx::ping::kResultSocketError);
}

TEST_F(PingTest, AcceptingSideAnswersWithNamesSwapped) {
  AcceptingListener* listener = StartAcceptor();
  ASSERT_NE(listener, nullptr);
  FakePeerConnection peer = FakePeerConnection::Connect(listener->port());
  // The request goes from "bob" to "alice", so the answer must come back from "alice" to "bob".
  ASSERT_TRUE(peer.Send(PeerPingRecord({"room", "bob", "alice", "ReqBodyVersion", 1, true})));
  const std::optional<PeerPingFields> answer = PeerReadPing(peer.ReadRecord());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->conference, "room");
  EXPECT_EQ(answer->from, "alice");
  EXPECT_EQ(answer->to, "bob");
  EXPECT_EQ(answer->version_key, "AnsBodyVersion");
  EXPECT_TRUE(WaitFor([&] { return acceptor.doneCount() == 1; }, 10000));
  const DoneRecord done = acceptor.first();
  EXPECT_EQ(done.result, hx::ping::kResultSuccess);
  // `Accept` sets trial id -1, and the local address is the listener's own port because the
  // connection was accepted there.
  EXPECT_EQ(done.trialId, -1);
  EXPECT_EQ(done.local, "127.0.0.1:" + std::to_string(listener->port()));
  // After answering, the accepting ping closes the connection itself.
  EXPECT_TRUE(peer.WaitClosed());
  listener->GC();
}

// Requests that are answered with a bare 21-byte record.
TEST_F(PingTest, AcceptingSideAnswersWithoutContainer) {
  AcceptingListener* listener = StartAcceptor();
  ASSERT_NE(listener, nullptr);
  const PeerBytes requests[] = {
      PeerPingRecord({"", "", "", "", 0, false}),
      PeerPingRecord({"room", "bob", "alice", "AnsBodyVersion", 1, true}),
  };
  // A request without a container is itself the 21-byte bare record.
  EXPECT_EQ(requests[0].size(), 21u);
  // The second request carries the answer key instead of the request key, and it too gets a bare
  // answer. Both exchanges still finish, hence two done signals.
  for (const PeerBytes& request : requests) {
    FakePeerConnection peer = FakePeerConnection::Connect(listener->port());
    ASSERT_TRUE(peer.Send(request));
    const PeerBytes answer = peer.ReadRecord();
    EXPECT_EQ(answer.size(), 21u);
    ASSERT_TRUE(PeerReadPing(answer).has_value());
    EXPECT_TRUE(peer.WaitClosed());
  }
  EXPECT_TRUE(WaitFor([&] { return acceptor.doneCount() == 2; }, 10000));
  listener->GC();
}

TEST_F(PingTest, RefusedRequestIsClosedWithoutAnswerOrSignal) {
  acceptor.acceptRequests = false;
  AcceptingListener* listener = StartAcceptor();
  ASSERT_NE(listener, nullptr);
  FakePeerConnection peer = FakePeerConnection::Connect(listener->port());
  ASSERT_TRUE(peer.Send(PeerPingRecord({"room", "bob", "alice", "ReqBodyVersion", 1, true})));
  // Reading one byte returns nothing because the connection is closed without an answer.
  EXPECT_TRUE(peer.Read(1).empty());
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(acceptor.mutex);
        return acceptor.asked.size() == 1;
      },
      10000));
  EXPECT_EQ(acceptor.asked[0], "room|alice|bob");
  // A refused request is asked about once but never reaches a done signal.
  EXPECT_EQ(acceptor.doneCount(), 0u);
  listener->GC();
}

// A ping whose exchange does not finish ends at its time limit: the connecting side with result 2
// and its done signal (a peer that accepted and never answered), the accepting side silently (a
// peer that sent half a request and fell silent). Either way the connection is closed.
class PingTimeLimitTest : public PingTest {
 protected:
  void SetUp() override {
    PingTest::SetUp();
    // The limit is a static that applies to exchanges started after this call, so it must be
    // restored in `TearDown` before other tests run.
    HXZeroHandshakeSimple::SetTimeLimitMs(300);
  }
  void TearDown() override {
    HXZeroHandshakeSimple::SetTimeLimitMs(HXZeroHandshakeSimple::kDefaultTimeLimitMs);
    PingTest::TearDown();
  }
};

TEST_F(PingTimeLimitTest, PeerThatNeverAnswersEndsThePingWithResultTwo) {
  FakeDirectPeer peer;
  // The peer accepts and sends nothing, so only the 300 ms limit can end the wait.
  peer.AddStep(FakeDirectPeer::ReplyWith({}));
  StartPing(peer.port());
  const DoneRecord done = WaitDone();
  EXPECT_EQ(done.result, hx::ping::kResultClosed);
  EXPECT_EQ(done.trialId, 7);
  // The peer's step ends when the ping's socket closes.
  EXPECT_TRUE(WaitFor([&] { return peer.served() == 1; }, 10000));
}

TEST_F(PingTimeLimitTest, HalfARequestIsClosedWithoutSignal) {
  AcceptingListener* listener = StartAcceptor();
  ASSERT_NE(listener, nullptr);
  FakePeerConnection peer = FakePeerConnection::Connect(listener->port());
  PeerBytes record = PeerPingRecord({"room", "bob", "alice", "ReqBodyVersion", 1, true});
  // The request is cut 3 bytes short, so the accepting side waits for bytes that never come until
  // its limit closes the connection.
  record.resize(record.size() - 3);
  ASSERT_TRUE(peer.Send(record));
  EXPECT_TRUE(peer.WaitClosed(10000));
  EXPECT_EQ(acceptor.doneCount(), 0u);
  listener->GC();
}

// A ping under way when the loop ends is deleted with the loop, not left behind.
class CountedPing : public HXZeroHandshakeSimple {
 public:
  using HXZeroHandshakeSimple::HXZeroHandshakeSimple;
  // Counts deletions, so the test can see the loop itself freed a ping that never finished.
  ~CountedPing() override { destroyed.fetch_add(1); }
  static inline std::atomic<int> destroyed{0};
};

TEST_F(PingTest, PingUnderWayWhenTheLoopEndsIsDeletedWithIt) {
  CountedPing::destroyed = 0;
  FakeDirectPeer peer;
  peer.AddStep(FakeDirectPeer::ReplyWith({}));
  auto* ping = HXZServer::implantNative<CountedPing>(-1, AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(ping->Ping(7, "room", "alice", "bob", HXIpSockTarget{"127.0.0.1", peer.port()}));
  ASSERT_TRUE(WaitFor(
      [&] { return ping->GetZeroHSState() == HXZeroHandshakeSimple::stateWaitingAnswer; }, 10000));
  EndLoop();
  EXPECT_EQ(CountedPing::destroyed.load(), 1);
}

TEST_F(PingTest, ClientSidesMeetEachOther) {
  AcceptingListener* listener = StartAcceptor();
  ASSERT_NE(listener, nullptr);
  StartPing(listener->port());
  const DoneRecord done = WaitDone();
  EXPECT_EQ(done.result, hx::ping::kResultSuccess);
  ASSERT_TRUE(WaitFor([&] { return acceptor.doneCount() == 1; }, 10000));
  const DoneRecord accepted = acceptor.first();
  EXPECT_EQ(accepted.result, hx::ping::kResultSuccess);
  EXPECT_EQ(accepted.conference, "room");
  EXPECT_EQ(accepted.from, "bob");
  EXPECT_EQ(accepted.to, "alice");
  // Both sides describe the same TCP connection, so each side's local endpoint is the other side's
  // remote one.
  EXPECT_EQ(accepted.local, done.remote);
  EXPECT_EQ(accepted.remote, done.local);
  listener->GC();
}

// Text that the container's coder cannot shrink much.
std::string Scrambled(size_t length) {
  std::string text(length, ' ');
  uint32_t state = 12345;
  for (char& c : text) {
    // The constants and the seed are fixed, so the text is the same on every run. The upper bits
    // pick one of 90 printable characters starting at '!'.
    state = state * 1103515245 + 12345;
    c = static_cast<char>('!' + (state >> 16) % 90);
  }
  return text;
}

TEST(PingRecord, ContainerBeyondTheLengthFieldGoesAsNoContainer) {
  HXNetMessage out;
  int32_t version = 1;
  // With a 12000-character conference the container cannot fit the length field. The record goes
  // out bare at 21 bytes, and the version argument is set to 0 to say so.
  hx::ping::FormRecord(out, true, version, Scrambled(12000), "a", "b");
  EXPECT_EQ(version, 0);
  ASSERT_EQ(out.size(), 21u);
  std::optional<PeerPingFields> read = PeerReadPing(PeerBytes(out.buffer(), out.buffer() + 21));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->with_container);

  version = 3;
  // An answer (false) with a conference that fits keeps the given version 3 and is labelled with
  // the answer key.
  hx::ping::FormRecord(out, false, version, std::string(100, 'c'), "a", "b");
  EXPECT_EQ(version, 3);
  read = PeerReadPing(PeerBytes(out.buffer(), out.buffer() + out.size()));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->conference, std::string(100, 'c'));
  EXPECT_EQ(read->version_key, "AnsBodyVersion");
  EXPECT_EQ(read->version, 3);

  version = -1;  // a peer's request without version: answered without container, version kept
  hx::ping::FormRecord(out, false, version, "c", "a", "b");
  EXPECT_EQ(version, -1);
  EXPECT_EQ(out.size(), 21u);
}

// In the first part, all 16 bytes of the primary field are non-zero and the buffer ends right
// after the head. The parser must reject it as another protocol without scanning further.
TEST(PingRecord, PrimaryFieldWithoutEndIsReadWithinItsSixteenBytes) {
  // A head whose primary field fills all 16 bytes with no 0 byte, at the very end of its buffer:
  // refused as another protocol, nothing read past the field.
  std::vector<uint8_t> bytes(hx::ping::kHeadSize);
  auto* record = reinterpret_cast<HX_ZeroHandshakeFixedPart*>(bytes.data());
  std::memcpy(record->primary, "_HX_PING_XXXXXXX", sizeof record->primary);
  record->SetVersion(1);
  record->SetBodyLengthField(0);
  // Checksums are recomputed after every edit, so a checksum failure cannot hide the primary-field
  // result being tested.
  HX_CalcZeroHandshakeCksums(record);
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  size_t need = 0;
  int32_t result = 0;
  EXPECT_EQ(hx::ping::ParseFixedPart(exact.data(), exact.size(), false, need, result), -1);
  EXPECT_EQ(result, hx::ping::kResultPrimaryField);

  // The literal fills the field with the name and zeros, giving a terminated primary field; the
  // same head then parses as complete (1).
  std::memcpy(record->primary, "_HX_PING_\0\0\0\0\0\0", sizeof record->primary);
  HX_CalcZeroHandshakeCksums(record);
  EXPECT_EQ(hx::ping::ParseFixedPart(bytes.data(), bytes.size(), false, need, result), 1);
}

}  // namespace
}  // namespace hx::testing
