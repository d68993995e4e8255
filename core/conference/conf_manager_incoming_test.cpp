// The conference service's incoming messages: the dispatch (order,
// case-sensitive names, unknown methods), the call-control handlers with their
// answers at the fake server, the media, status and bit-rate notices, the
// type-6 join in both orders, and the repaired number checks
// ("Port" bounds, a peer's negative "BandWRcv"). Bodies are handed to
// ParseIncomimgMessage as the transport does; the answers the service composes
// travel to the fake server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "core/conference/conf_service_test_util.h"
#include "core/conference/store/conference_lock.h"
#include "core/streams/receiver_base.h"
#include "core/streams/stream_test_util.h"
#include "core/client/network_rate.h"
#include "core/wire/endpoint_record.h"

namespace hx::testing {
namespace {

// Drives the conference manager's ParseIncomimgMessage with hand-built HX_Container bodies and
// checks three effects: the boolean it returns, the signals it raises, and the state or messages
// it leaves behind. Recorder turns each signal into plain values, and SetUp connects it to the
// manager before any body is parsed. The builders (Body, Invite, CapsBytes, AddBinary) give each
// test a minimal body, so a test adds only the keys it varies. Answers the manager composes are
// read back at the fake server through Request, and stored records are read through
// ConferenceLock. TypeSixJoinTest adds builders for the two messages that together complete a
// type-6 join, in either order.
constexpr char kSid[] = "room@brk";
constexpr char kServer[] = "srv#1";

// Every body starts with its "Method" text key. The dispatch tests show that a body without it, or
// with it stored as a number, is refused, so every other builder goes through this one.
HX_Container Body(const char* method) {
  HX_Container body;
  body.AddValue("Method", method);
  return body;
}

// Serializes an HX_ClientCaps into the bytes a "ClientCaps" binary key carries. The video argument
// sets both the send and the receive flag, so 0 gives a peer that neither sends nor receives
// video. Get hands back a buffer the caller releases with std::free, so the bytes are copied into
// the vector before the free.
std::vector<uint8_t> CapsBytes(int32_t bandwidthRcv, int32_t streamsDirCon = 0, int32_t video = 1) {
  HX_ClientCaps caps;
  caps.m_bandwidthRcv = bandwidthRcv;
  caps.m_streamsDirCon = streamsDirCon;
  caps.m_videoRcv = video;
  caps.m_videoSnd = video;
  uint8_t* buffer = nullptr;
  size_t length = 0;
  EXPECT_TRUE(caps.Get(buffer, length));
  std::vector<uint8_t> bytes(buffer, buffer + length);
  std::free(buffer);
  return bytes;
}

// The container keeps a key added more than once. ConfigurationUpdatedReadsOnlyGoodIpConfigEntries
// relies on this to send a good and a damaged "IPConfig" in one body.
void AddBinary(HX_Container& body, const char* name, const std::vector<uint8_t>& bytes) {
  body.AddValue(name, HX_CNT_BINARY_VT, bytes.data(), bytes.size());
}

// Each handler copies its arguments into plain strings and ints at once, so a test can compare
// whole tuples after the call has returned.
struct Recorder {
  // Each entry is (p, n, s, cause) in the order OnReject receives them. Tests read the cause as
  // element 3.
  SignalLog<std::tuple<std::string, std::string, std::string, int>> rejects;
  SignalLog<std::string> invites;
  SignalLog<std::pair<std::string, int>> created;
  SignalLog<std::pair<std::string, int>> caps;  // peer, BandWRcv
  // Each entry is (sid, name, key, result). TypeSixJoinTest compares the whole tuple, with result
  // 0 for a completed join.
  SignalLog<std::tuple<std::string, std::string, std::string, int>> joins;
  SignalLog<std::string> accepts;
  // The whole holder is copied, so its peer id, filter, stream key and multicast fields can be
  // checked after the signal.
  SignalLog<HX_PeerHolder> receivers;
  SignalLog<::conference::ServerBitrateControl> restrictions;
  SignalLog<std::pair<std::string, int>> statuses;
  SignalLog<std::pair<std::string, int>> filters;

  // A null argument becomes "<null>" instead of reaching the std::string constructor, where a null
  // pointer is undefined. A missing value then shows up as text in a failed comparison.
  static std::string S(const char* text) { return text != nullptr ? text : "<null>"; }
  void OnReject(const char* p, const char* n, const char* s, int cause) {
    rejects.Add({S(p), S(n), S(s), cause});
  }
  // Joined as "sid|caller|name", so one string comparison checks all three, display name included.
  void OnInvite(const std::string& sid, const char* caller, const char* name) {
    invites.Add(sid + "|" + S(caller) + "|" + S(name));
  }
  void OnCreated(const char* sid, int result) { created.Add({S(sid), result}); }
  // Only the peer and m_bandwidthRcv are kept. The tests check that the signal came and, through
  // the rate table, what the limit became.
  void OnCaps(const char* peer, const HX_ClientCaps& c) { caps.Add({S(peer), c.m_bandwidthRcv}); }
  void OnJoin(const char* sid, const char* name, const char* key, int result) {
    joins.Add({S(sid), S(name), S(key), result});
  }
  // The two middle arguments are dropped. The tests compare only the peer taken from "Instance"
  // and the "SymKey" text.
  void OnAccept(const char* peer, const char*, const char*, const char* key) {
    accepts.Add(S(peer) + "|" + S(key));
  }
  void OnReceiver(const HX_PeerHolder& holder) { receivers.Add(holder); }
  void OnRestrict(const ::conference::ServerBitrateControl& r) { restrictions.Add(r); }
  void OnStatus(const char* user, int status) { statuses.Add({S(user), status}); }
  void OnFilter(const char* sid, int filter) { filters.Add({S(sid), filter}); }
};

// The manager's signals are wired to the Recorder member, so the handlers point into the fixture
// itself. The helpers hide the storage lock and the fake server's message list from the tests.
class ConfIncomingTest : public ConfServiceFixture {
 public:
  void SetUp() override {
    ConfServiceFixture::SetUp();
    // The connections are made after the base SetUp, since cm is used only once it has run, and
    // before any test body, so a signal raised by the very first Parse is caught.
    cm->RejectReceivedSignal.Connect(&rec, &Recorder::OnReject);
    cm->InviteReceivedSignal.Connect(&rec, &Recorder::OnInvite);
    cm->conferenceCreated.Connect(&rec, &Recorder::OnCreated);
    cm->ClientCapsReceivedSignal.Connect(&rec, &Recorder::OnCaps);
    cm->conferenceJoinResult.Connect(&rec, &Recorder::OnJoin);
    cm->AcceptReceivedSignal.Connect(&rec, &Recorder::OnAccept);
    cm->ReceiverConnectedSignal.Connect(&rec, &Recorder::OnReceiver);
    cm->RestrictBitrateSignal.Connect(&rec, &Recorder::OnRestrict);
    cm->DeviceStatusSignal.Connect(&rec, &Recorder::OnStatus);
    cm->ListenersFltrSignal.Connect(&rec, &Recorder::OnFilter);
  }
  // Takes the body by value, so builders can pass temporaries and a named body can be parsed
  // twice, as RepeatedInviteToMulti does.
  bool Parse(HX_Container body) { return cm->ParseIncomimgMessage(body); }
  // The cause of the n-th "Reject" the server received.
  int32_t RejectCause(size_t n) {
    ReceivedMessage m;
    // Request fails when the server has fewer than n+1 "Reject" messages. The -1 then fails
    // against any cause the tests expect, since all of those are positive.
    if (!Request("Reject", &m, n)) return -1;
    return IntOf(m.body, "Cause");
  }
  size_t Conferences() {
    // getConferenceByTypeCountNL is called here, and everywhere in these tests, with the storage
    // lock held; the guard holds it for the duration of the count.
    HXAutoLock guard(cm->StorageLock());
    HX_Conference* first = nullptr;
    // kAnyConference counts records of every type, so this counts the whole store.
    return cm->getConferenceByTypeCountNL(first, HX_ConfStorage::kAnyConference, 0);
  }
  // Builds an "Invite" in which each of CallId, Name and Conference is left out when its argument
  // is null. With the defaults the invitation is for kAlice, the service's own user (kCarol as
  // CallId is refused with cause 3), from kBob, for "call@brk".
  HX_Container Invite(const char* callId = kAlice, const char* caller = kBob,
                      const char* sid = "call@brk") {
    HX_Container body = Body("Invite");
    if (callId != nullptr) body.AddValue("CallId", callId);
    if (caller != nullptr) body.AddValue("Name", caller);
    if (sid != nullptr) body.AddValue("Conference", sid);
    return body;
  }

  Recorder rec;
};

// Each row's body holds nothing but "Method". A true answer from a named handler shows that the
// name was dispatched. The last six rows differ from "Invite" only in case, a trailing space or a
// longer name, or name nothing at all, and each falls through to false.
TEST_F(ConfIncomingTest, DispatchByWholeCaseSensitiveNames) {
  struct Case {
    const char* method;
    bool answer;
  };
  // Bodies without keys: the handlers that answer by their result refuse, the
  // others are true.
  const std::vector<Case> cases = {
      {"ConferenceCreated", true},  // result 0: reported, true
      {"ConferenceDeleted", true},
      {"UserRegistrationInfo", true},
      {"ConfigurationUpdated", true},
      {"Invite", true},         // not addressed to this user: answered with cause 3
      {"InviteToMulti", true},  // no conference: ignored
      {"InviteReply", false},   // no active conference
      {"Accept", true},
      {"Reject", true},
      {"Join", true},
      {"ReceiverConnected", true},
      {"SenderConnected", true},
      {"ReqInvite", false},
      {"ListenersFltr", true},
      {"SendCommand", true},
      {"RoleEvent", true},
      {"DeviceStatus", true},
      {"FECC", true},
      {"ManageLayout", true},
      {"ChangeDevice", true},
      {"SetDeviceState", true},
      {"QueryDevices", true},
      {"DevicesList", true},
      {"DeviceChanged", true},
      {"DeviceState", true},
      {"invite", false},
      {"Invite ", false},
      {"INVITE", false},
      {"Joined", false},
      {"", false},
      {"NoSuchMethod", false},
  };
  for (const Case& c : cases) {
    // The trace names the method of a failing row, since the loop would otherwise report only the
    // boolean.
    SCOPED_TRACE(c.method);
    EXPECT_EQ(Parse(Body(c.method)), c.answer);
  }
  // An empty body, a body without "Method" and a numeric "Method" are all refused, because
  // dispatch needs a text method.
  HX_Container empty;
  EXPECT_FALSE(cm->ParseIncomimgMessage(empty));
  HX_Container noMethod;
  noMethod.AddValue("Name", "x");
  EXPECT_FALSE(cm->ParseIncomimgMessage(noMethod));
  HX_Container numberMethod;
  numberMethod.AddValue("Method", int32_t{5});
  EXPECT_FALSE(cm->ParseIncomimgMessage(numberMethod));
  // Even the handlers that answered true leave the store empty when the keys they need are
  // missing.
  EXPECT_EQ(Conferences(), 0u);
}

// The whole way: the fake server sends the invitation over the client's connection.
TEST_F(ConfIncomingTest, InvitationThroughTheServerReachesTheService) {
  // Unlike the other tests, this body travels from the fake server over the client's real
  // connection. Delivery is asynchronous, so the test waits for the signal before looking at the
  // store.
  HX_Container body = Invite();
  body.AddValue("DisplayName", "Bob B");
  ASSERT_TRUE(m_conference->SendToUser(kAlice, body));
  ASSERT_TRUE(rec.invites.WaitSize(1));
  // "DisplayName" fills the third slot of the signal; the second is the caller from "Name".
  EXPECT_EQ(rec.invites.Values()[0], "call@brk|" + std::string(kBob) + "|Bob B");
  EXPECT_EQ(Conferences(), 1u);
}

// Each refusal also sends a "Reject" to the server, read back in order by RejectCause(n). Only the
// invitation without a conference returns false; the other refusals count as handled.
TEST_F(ConfIncomingTest, InviteRefusalsAnswerWithTheirCauses) {
  // Not addressed to this user: cause 3, true.
  EXPECT_TRUE(Parse(Invite(kCarol)));
  EXPECT_EQ(RejectCause(0), 3);
  // No conference: cause 4, false.
  EXPECT_FALSE(Parse(Invite(kAlice, kBob, nullptr)));
  EXPECT_EQ(RejectCause(1), 4);
  // From the user himself: cause 5.
  EXPECT_TRUE(Parse(Invite(kAlice, kAlice)));
  EXPECT_EQ(RejectCause(2), 5);
  EXPECT_EQ(Conferences(), 0u);
  // A call exists: cause 2, nothing created.
  EXPECT_TRUE(Parse(Invite()));
  EXPECT_EQ(Conferences(), 1u);
  EXPECT_TRUE(Parse(Invite(kAlice, kCarol, "other@brk")));
  EXPECT_EQ(RejectCause(3), 2);
  EXPECT_EQ(Conferences(), 1u);
  ExpectServerSatisfied();
}

TEST_F(ConfIncomingTest, InviteCreatesTheCallAndTakesThePeersCaps) {
  HX_Container body = Invite();
  body.AddValue("DisplayName", "Bob B");
  body.AddValue("DirectConnect", int32_t{1});  // not a value an invitation may carry
  // Receive limit 900, streamsDirCon 0x2 and video off both ways. The checks below trace the limit
  // into the rate table and the missing video into isAudioOnly.
  AddBinary(body, "ClientCaps", CapsBytes(900, 0x2, 0));
  EXPECT_TRUE(Parse(body));
  ConferenceLock lock;
  ASSERT_TRUE(cm->getConferenceLock(lock, std::string("call@brk")));
  // An invited call starts in state 1, the state TypeSixJoinTest shows for a record added in
  // kStateRequested.
  EXPECT_EQ(lock->getState(), 1);
  EXPECT_TRUE(lock->isVerified());
  // The call id is the inviter from "Name", not the "CallId" of the body, which names the invited
  // user.
  EXPECT_EQ(lock->getCallId(), kBob);
  EXPECT_TRUE(lock->getStreamEncrypt());
  EXPECT_TRUE(lock->isAudioOnly());  // the peer neither sends nor receives video
  ASSERT_NE(lock->getPeer(kBob), nullptr);
  EXPECT_EQ(lock->getPeer(kBob)->getPeerState(), 1);
  // DCType 0 even though the body said "DirectConnect" 1, so the invitation's value is not stored.
  EXPECT_EQ(lock->getPeer(kBob)->getDCType(), 0);
  EXPECT_EQ(lock->getPeer(kBob)->getDisplayName(), "Bob B");
  lock.Unlock();
  EXPECT_EQ(rec.invites.Values(),
            std::vector<std::string>{"call@brk|" + std::string(kBob) + "|Bob B"});
  // conferenceCreated is raised with result 1 for a call created by an incoming invitation.
  EXPECT_EQ(rec.created.Values().at(0), std::make_pair(std::string("call@brk"), 1));
  ASSERT_EQ(rec.caps.Size(), 1u);
  // The peer's receive limit from ClientCaps becomes the private-call rate's receive limit: 900
  // in, 900 out.
  EXPECT_EQ(hx::network::rate[hx::network::kPrivateCallRate].receive.load(), 900u);
}

// A peer's receive limit of 0 or less stands for "none named": the private
// call's receive limit becomes 4096, never a negative number.
TEST_F(ConfIncomingTest, NegativeOrZeroBandWRcvGivesTheDefaultLimit) {
  // INT32_MIN is the lowest value the field can hold. All three values must give the same 4096.
  for (int32_t value : {-5, 0, INT32_MIN}) {
    SCOPED_TRACE(value);
    // Set to 1 first, so a 4096 can only come from this iteration's invitation and not from the
    // one before.
    hx::network::rate[hx::network::kPrivateCallRate].receive.store(1);
    // A distinct SID per value, such as "call-5@brk", because an existing call would get the next
    // invitation refused with cause 2.
    HX_Container body = Invite(kAlice, kBob, ("call" + std::to_string(value) + "@brk").c_str());
    AddBinary(body, "ClientCaps", CapsBytes(value));
    EXPECT_TRUE(Parse(body));
    EXPECT_EQ(hx::network::rate[hx::network::kPrivateCallRate].receive.load(), 4096u);
    // The call is deleted and the test waits for the store to empty, since the next invitation
    // must find no call and deletion does not complete within the call.
    cm->DeleteConference(("call" + std::to_string(value) + "@brk").c_str(), false);
    ASSERT_TRUE(WaitFor([&] { return Conferences() == 0; }, 2000));
  }
}

// An "InviteToMulti" of type 0 is refused with cause 11 without creating anything.
TEST_F(ConfIncomingTest, InviteToMultiOfANonGroupTypeIsRefusedWithCauseEleven) {
  HX_Container body = Body("InviteToMulti");
  body.AddValue("UserName", kBob);
  body.AddValue("Conference", "g@brk");
  body.AddValue("Type", int32_t{0});
  EXPECT_TRUE(Parse(body));
  ASSERT_EQ(rec.rejects.Size(), 1u);
  // The cause is reported twice: locally through RejectReceivedSignal, and in the "Reject" sent to
  // the server.
  EXPECT_EQ(std::get<3>(rec.rejects.Values()[0]), 11);
  EXPECT_EQ(RejectCause(0), 11);
  EXPECT_EQ(Conferences(), 0u);
}

TEST_F(ConfIncomingTest, RepeatedInviteToMultiChangesNothing) {
  HX_Container body = Body("InviteToMulti");
  body.AddValue("UserName", kBob);
  body.AddValue("Conference", "g@brk");
  body.AddValue("Type", int32_t{5});
  body.AddValue("topic", "weekly");
  EXPECT_TRUE(Parse(body));
  EXPECT_EQ(Conferences(), 1u);
  // Counted after the first message, so the second can be shown to add no creation signal.
  const size_t created = rec.created.Size();
  EXPECT_TRUE(Parse(body));
  EXPECT_EQ(Conferences(), 1u);
  EXPECT_EQ(rec.created.Size(), created);
  ConferenceLock lock;
  ASSERT_TRUE(cm->getConferenceLock(lock, std::string("g@brk")));
  // After the repeat the peer is still in state 1 and the flag bits still test as set, so the
  // second message did not reset the record.
  EXPECT_EQ(lock->getPeer(kBob)->getPeerState(), 1);
  EXPECT_TRUE(lock->isFlag(0x10080000));
}

TEST_F(ConfIncomingTest, AcceptMapsTheDirectConnectValue) {
  struct Case {
    int32_t sent;
    int32_t stored;
  };
  // Each row is (value sent, DC type stored). 1 and 2 swap, 4 and 0 both store 0, and 6 is kept as
  // sent.
  for (const Case& c : {Case{1, 2}, Case{2, 1}, Case{4, 0}, Case{0, 0}, Case{6, 6}}) {
    SCOPED_TRACE(c.sent);
    const std::string sid = "a" + std::to_string(c.sent) + "@brk";
    // Each row gets its own SID and record, which is removed at the end of the row, so no row sees
    // another's call.
    const int32_t id = AddConference(sid, kServer, 0, ::conference::kStateRequested);
    {
      ConferenceLock lock;
      ASSERT_TRUE(cm->getConferenceLock(lock, id));
      lock->addPeer(kBob, 4);
    }
    HX_Container body = Body("Accept");
    body.AddValue("Conference", sid.c_str());
    body.AddValue("Instance", kBob);
    body.AddValue("SymKey", "K1");
    body.AddValue("DirectConnect", c.sent);
    EXPECT_TRUE(Parse(body));
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, id));
    // The accept moves the requested record to state 2.
    EXPECT_EQ(lock->getState(), 2);
    EXPECT_EQ(lock->getPeer(kBob)->getDCType(), c.stored);
    EXPECT_EQ(lock->getCMRFlags(), -1);
    // close is passed the lock it is called through, and the lock is released before
    // storageConferenceDelete removes the record by id.
    lock->close(lock);
    lock.Unlock();
    cm->storageConferenceDelete(id, 1);
  }
  // Only the first accept's signal is compared: the peer from "Instance" and the "SymKey" text.
  EXPECT_EQ(rec.accepts.Values().at(0), std::string(kBob) + "|K1");
}

TEST_F(ConfIncomingTest, AcceptNamingAnUnknownInstanceInAGroupDeletesTheConference) {
  const int32_t id = AddConference(kSid, kServer, 5, ::conference::kStateRequested);
  {
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, id));
    lock->addPeer(kBob, 4);
  }
  HX_Container body = Body("Accept");
  body.AddValue("Conference", kSid);
  body.AddValue("Instance", kCarol);
  EXPECT_TRUE(Parse(body));
  ConferenceLock lock;
  // The record is either already gone or marked state 3, depending on whether deletion has
  // completed when the lock is taken; both count.
  EXPECT_TRUE(!cm->getConferenceLock(lock, id) || lock->getState() == 3);
  // No accept signal is raised for an instance that is not a peer.
  EXPECT_EQ(rec.accepts.Size(), 0u);
}

TEST_F(ConfIncomingTest, JoinWithoutConferenceAndResultSixOnlyLogs) {
  AddConference(kSid, kServer, 5, ::conference::kStateRequested);
  HX_Container body = Body("Join");
  body.AddValue("Result", int32_t{6});
  // The conference is named under "CallId", not "Conference", so the handler finds none: the
  // record stays and no join result is raised.
  body.AddValue("CallId", kSid);
  EXPECT_TRUE(Parse(body));
  EXPECT_EQ(Conferences(), 1u);
  EXPECT_EQ(rec.joins.Size(), 0u);
}

TEST_F(ConfIncomingTest, ConferenceCreatedRefusalsAndAnUnexpectedConfirmation) {
  // 412 reports 4239 and deletes the waiting record.
  m_conference->ScriptCreateAnswer({std::nullopt, std::chrono::milliseconds(0)});
  ASSERT_TRUE(cm->CreateConference("room", nullptr, 16, 60, 5, 0, 0, false));
  EXPECT_EQ(Conferences(), 1u);
  HX_Container refused = Body("ConferenceCreated");
  refused.AddValue("Result", int32_t{412});
  refused.AddValue("Name", "x@brk");
  EXPECT_TRUE(Parse(refused));
  // Result 412 is reported as 4239 together with the SID from "Name", and the waiting record is
  // removed.
  EXPECT_EQ(rec.created.Values().back(), std::make_pair(std::string("x@brk"), 4239));
  EXPECT_EQ(Conferences(), 0u);
  // Result 1 with no waiting record: "DeleteConference" for it and false.
  HX_Container confirmed = Body("ConferenceCreated");
  confirmed.AddValue("Result", int32_t{1});
  confirmed.AddValue("Name", "y@brk");
  // With no waiting record, the confirmation is answered by asking the server to delete that SID,
  // and the parse returns false.
  EXPECT_FALSE(Parse(confirmed));
  ReceivedMessage m;
  ASSERT_TRUE(Request("DeleteConference", &m));
  EXPECT_EQ(TextOf(m.body, "Name"), "y@brk");
  // The table shows AdaptConferenceError's mapping: 0 and 3 pass through, 2 and 405 give 4227, 412
  // gives 4239, and other values such as 7 and -1 give 4225.
  for (const auto& [in, out] : std::vector<std::pair<int, int>>{
           {0, 0}, {2, 4227}, {3, 3}, {405, 4227}, {412, 4239}, {7, 4225}, {-1, 4225}}) {
    EXPECT_EQ(HX_ConfManager::AdaptConferenceError(in), out);
  }
}

TEST_F(ConfIncomingTest, ConfigurationUpdatedReadsOnlyGoodIpConfigEntries) {
  HX_Endpoint good(nullptr, hx::tcpConnect);
  good.SetHost("10.0.0.7");
  good.SetPort(44307);
  size_t size = 0;
  // Called first with a null buffer to learn the size, then into a buffer of that size.
  good.Serialize(nullptr, size);
  std::vector<uint8_t> stored(size);
  ASSERT_TRUE(good.Serialize(stored.data(), size));
  std::vector<uint8_t> damaged = stored;
  damaged[0] ^= 0x5A;  // the checksum no longer matches

  HX_Container body = Body("ConfigurationUpdated");
  body.AddValue("Name", kBob);
  AddBinary(body, "IPConfig", stored);
  AddBinary(body, "IPConfig", damaged);
  AddBinary(body, "ipconfig", stored);  // another letter case: another key
  AddBinary(body, "IPv6Config", stored);
  body.AddValue("IPConfig", "10.0.0.8");  // a text, not a binary
  EXPECT_TRUE(Parse(body));
  // peerEndpointUpdates lists every update made so far, so the second Parse below adds a second
  // entry instead of replacing the first.
  auto updates = cm->peerEndpointUpdates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].peer, kBob);
  // One host comes from the good "IPConfig" and one from "IPv6Config", which carries the same
  // bytes. The damaged copy, the lowercase key and the text value add nothing.
  EXPECT_EQ(updates[0].hosts, (std::vector<std::string>{"10.0.0.7:44307", "10.0.0.7:44307"}));
  EXPECT_EQ(updates[0].families, (std::vector<int>{2, 30}));
  EXPECT_FALSE(updates[0].noDirect);

  // Direct connections forbidden: an empty list with the flag set.
  m_client->fsm->SetForceDisableDirectConnection(true);
  EXPECT_TRUE(Parse(body));
  updates = cm->peerEndpointUpdates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(updates[1].hosts.empty());
  EXPECT_TRUE(updates[1].noDirect);
}

TEST_F(ConfIncomingTest, RegistrationInfoRenamesThePeerOfAnOwnVerifiedCall) {
  const int32_t id = AddConference(kSid, kServer, 0, ::conference::kStateRequested);
  {
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, id));
    // The peer is stored as "bob". The first message names the same user and changes nothing; the
    // second renames the peer.
    lock->addPeer("bob", 4);
  }
  HX_Container same = Body("UserRegistrationInfo");
  same.AddValue("CallId", "bob");
  same.AddValue("UserName", "bob");
  EXPECT_TRUE(Parse(same));
  HX_Container renamed = Body("UserRegistrationInfo");
  renamed.AddValue("CallId", "bob");
  renamed.AddValue("UserName", kBob);
  renamed.AddValue("DisplayName", "Bob B");
  EXPECT_TRUE(Parse(renamed));
  ConferenceLock lock;
  ASSERT_TRUE(cm->getConferenceLock(lock, id));
  // After the rename the old name no longer finds a peer, and the new name from "UserName" does.
  EXPECT_EQ(lock->getPeer("bob"), nullptr);
  EXPECT_NE(lock->getPeer(kBob), nullptr);
}

// Builds the two messages of a type-6 join: the server's "Join" reply and the "SenderConnected"
// notice. The tests show that the join result is raised and the state moves from 1 to 2 only once
// both are in, whichever comes first.
class TypeSixJoinTest : public ConfIncomingTest {
 public:
  int32_t Requested() {
    const int32_t id = AddConference(kSid, kServer, 6, ::conference::kStateRequested, kBob);
    return id;
  }
  HX_Container JoinReply() {
    HX_Container body = Body("Join");
    body.AddValue("Result", int32_t{6});
    body.AddValue("Conference", kSid);
    body.AddValue("Name", "room");
    body.AddValue("UserName", kBob);
    body.AddValue("Type", int32_t{6});
    body.AddValue("SymKey", "JK");
    return body;
  }
  HX_Container SenderConnected(int32_t port = 5004) {
    HX_Container body = Body("SenderConnected");
    body.AddValue("Result", int32_t{2});
    body.AddValue("Conference", kSid);
    body.AddValue("UserName", kAlice);
    body.AddValue("Port", port);
    body.AddValue("McastIp", "239.1.2.3");
    body.AddValue("Key", int32_t{77});
    return body;
  }
  // Gives -1 when the record is not found, so a deleted conference never matches a real state.
  int State(int32_t id) {
    ConferenceLock lock;
    return cm->getConferenceLock(lock, id) ? lock->getState() : -1;
  }
};

TEST_F(TypeSixJoinTest, JoinsWhenSenderConnectedComesBeforeTheReply) {
  const int32_t id = Requested();
  EXPECT_TRUE(Parse(SenderConnected()));
  // The notice alone does not finish the join; it is held until the reply arrives.
  EXPECT_EQ(State(id), 1);
  EXPECT_TRUE(Parse(JoinReply()));
  EXPECT_EQ(State(id), 2);
  ASSERT_EQ(rec.joins.Size(), 1u);
  EXPECT_EQ(rec.joins.Values()[0],
            std::make_tuple(std::string(kSid), std::string("room"), std::string("JK"), 0));
}

TEST_F(TypeSixJoinTest, JoinsWhenSenderConnectedComesAfterTheReply) {
  const int32_t id = Requested();
  EXPECT_TRUE(Parse(JoinReply()));
  // The reply alone also leaves state 1 and raises no join result.
  EXPECT_EQ(State(id), 1);
  EXPECT_EQ(rec.joins.Size(), 0u);
  EXPECT_TRUE(Parse(SenderConnected()));
  EXPECT_EQ(State(id), 2);
  ASSERT_EQ(rec.joins.Size(), 1u);
  EXPECT_EQ(std::get<2>(rec.joins.Values()[0]), "JK");
}

// A "Port" outside 1-65535 is refused like a bad address: 70000 used to become
// 4464.
TEST_F(TypeSixJoinTest, SenderConnectedWithAPortOutOfRangeIsIgnored) {
  const int32_t id = Requested();
  // Each out-of-range port is still answered true; it is refused without being stored.
  for (int32_t port : {70000, 0, -1, 65536}) EXPECT_TRUE(Parse(SenderConnected(port)));
  HX_Container notMulticast = Body("SenderConnected");
  notMulticast.AddValue("Result", int32_t{2});
  notMulticast.AddValue("Conference", kSid);
  notMulticast.AddValue("UserName", kAlice);
  notMulticast.AddValue("Port", int32_t{5004});
  // A unicast address is dropped in the same way as a bad port.
  notMulticast.AddValue("McastIp", "10.1.1.1");
  EXPECT_TRUE(Parse(notMulticast));
  EXPECT_TRUE(Parse(JoinReply()));
  // No usable notice was stored, so the join still waits.
  EXPECT_EQ(State(id), 1);
  EXPECT_EQ(rec.joins.Size(), 0u);
}

// A sender notice for a conference of another type is kept and never used; it goes with the
// conference.
TEST_F(TypeSixJoinTest, SenderNoticeOfAnotherTypeWaitsUntilTheConferenceGoes) {
  const int32_t id = AddConference(kSid, kServer, 5, ::conference::kStateJoined, kBob);
  EXPECT_TRUE(Parse(SenderConnected()));
  // The notice is kept as a waiting parameter even for a type-5 conference that is already joined,
  // and its state stays 2.
  ASSERT_NE(cm->getWaitConfParam(kSid, 0), nullptr);
  EXPECT_EQ(State(id), 2);
  // Deleting the conference removes the kept parameter with it.
  ASSERT_TRUE(cm->storageConferenceDelete(id, 1));
  EXPECT_EQ(cm->getWaitConfParam(kSid, 0), nullptr);
}

TEST_F(TypeSixJoinTest, GroupOfTypeFiveJoinsOnTheReplyAlone) {
  const int32_t id = AddConference(kSid, kServer, 5, ::conference::kStateRequested, kBob);
  HX_Container five = Body("Join");
  five.AddValue("Result", int32_t{6});
  five.AddValue("Conference", kSid);
  five.AddValue("UserName", kBob);
  five.AddValue("Type", int32_t{5});
  EXPECT_TRUE(Parse(five));
  // A type-5 reply moves the record to 2 with no sender notice at all.
  EXPECT_EQ(State(id), 2);
}

// A port outside 1-65535 leaves the notice without a group: the room receives nothing and the
// notice is not raised. With a port in range the room starts its stream of the peer (the one in
// the pool, on a recording handler) and the notice carries the group.
TEST_F(TypeSixJoinTest, ReceiverConnectedCarriesTheGroupOnlyWithAPortInRange) {
  const int32_t id = Requested();
  std::shared_ptr<HX_ReceiverBase> receiver;
  {
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, id));
    // The receiver is put into the conference's pool under kBob, where the handler finds it. The
    // test keeps its own reference to drive the rig.
    receiver = lock->InsertReceiver(kBob, std::make_shared<HX_ReceiverBase>(kBob, kAlice));
  }
  // The rig records calls on the receiver's handler as text events, so the start of the stream can
  // be counted with its key.
  StreamRig<RecordingReceiveHandler> rig(receiver.get());
  struct Case {
    int32_t port;
    bool group;
  };
  for (const Case& c : {Case{70000, false}, Case{0, false}, Case{5006, true}}) {
    SCOPED_TRACE(c.port);
    // Cleared per row, so each row counts only the signal its own message raised.
    rec.receivers.Clear();
    HX_Container body = Body("ReceiverConnected");
    body.AddValue("Type", int32_t{6});
    body.AddValue("UserName", kBob);
    body.AddValue("Conference", kSid);
    body.AddValue("Result", int32_t{2});
    body.AddValue("MediaFiltr", int32_t{0x300});
    body.AddValue("Port", c.port);
    body.AddValue("McastIp", "239.9.9.9");
    body.AddValue("Key", int32_t{5});
    body.AddValue("SymKey", "SK");
    EXPECT_TRUE(Parse(body));
    // The event carries the "SymKey" value. Only the in-range row starts a connection.
    EXPECT_EQ(rig.events.count("startConnection SK"), c.group ? 1u : 0u);
    ASSERT_EQ(rec.receivers.Size(), c.group ? 1u : 0u);
    if (!c.group) continue;
    const HX_PeerHolder holder = rec.receivers.Values()[0];
    EXPECT_EQ(holder.peerId, kBob);
    // The holder takes "MediaFiltr", "SymKey", "McastIp", "Port" and "Key" as its filter, stream
    // key, multicast address, port and key.
    EXPECT_EQ(holder.mediaFilter, 0x300u);
    EXPECT_EQ(holder.streamKey, "SK");
    EXPECT_EQ(holder.multicastAddress, "239.9.9.9");
    EXPECT_EQ(holder.multicastPort, 5006);
    EXPECT_EQ(holder.multicastKey, 5u);
  }
  // Result 5: only the caps signal; the stream is left alone.
  rec.receivers.Clear();
  HX_Container other = Body("ReceiverConnected");
  other.AddValue("UserName", kBob);
  other.AddValue("Conference", kSid);
  other.AddValue("Result", int32_t{5});
  AddBinary(other, "ClientCaps", CapsBytes(300));
  const size_t caps = rec.caps.Size();
  EXPECT_TRUE(Parse(other));
  EXPECT_EQ(rec.receivers.Size(), 0u);
  // Still exactly one start, the one from the earlier in-range row.
  EXPECT_EQ(rig.events.count("startConnection SK"), 1u);
  EXPECT_EQ(rec.caps.Size(), caps + 1);
  rig.Finish();
}

TEST_F(ConfIncomingTest, SendCommandRecords) {
  HX_Container svc = Body("SendCommand");
  svc.AddValue("RestrictBtr", int32_t{0});
  // The high 32 bits hold 300 and the low 32 bits 100: (300 << 32) | 100 = 1288490188900. With
  // "RestrictBtr" 0 the high half fills the base, maximum base, video and ds limits, and the low
  // half the conference limit.
  svc.AddValue("RestrictBtrSVC", static_cast<int64_t>((uint64_t{300} << 32) | 100));
  EXPECT_TRUE(Parse(svc));
  HX_Container fps = Body("SendCommand");
  fps.AddValue("RestrictFramerate", int32_t{15});
  EXPECT_TRUE(Parse(fps));
  HX_Container nothing = Body("SendCommand");
  // "RestrictBtrMin" 0 alone raises nothing, which is why three messages give two recorded
  // restrictions.
  nothing.AddValue("RestrictBtrMin", int32_t{0});
  EXPECT_TRUE(Parse(nothing));
  ASSERT_EQ(rec.restrictions.Size(), 2u);
  ::conference::ServerBitrateControl expected;
  expected.baseLimit = expected.baseMaxLimit = expected.videoLimit = expected.dsLimit = 300;
  expected.confLimit = 100;
  EXPECT_EQ(rec.restrictions.Values()[0], expected);
  ::conference::ServerBitrateControl frames;
  // Fields not set keep ServerBitrateControl's defaults, in both expectations.
  frames.fpsLimit = 15;
  EXPECT_EQ(rec.restrictions.Values()[1], frames);
}

TEST_F(ConfIncomingTest, DeviceStatusAndListenersFilter) {
  const int32_t id = AddConference(kSid, kServer, 5, ::conference::kStateJoined);
  {
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, id));
    lock->addPeer(kBob, 6);
  }
  HX_Container status = Body("DeviceStatus");
  status.AddValue("UserName", kBob);
  status.AddValue("DeviceStatus", int32_t{0x100010});
  // The status value is stored for the peer as sent and raised with the user's name.
  EXPECT_TRUE(Parse(status));
  HX_Container filter = Body("ListenersFltr");
  filter.AddValue("Conference", kSid);
  filter.AddValue("MediaFiltr", int32_t{0x100});
  // The filter is stored on the conference named by "Conference" and raised with its SID.
  EXPECT_TRUE(Parse(filter));
  ConferenceLock lock;
  ASSERT_TRUE(cm->getConferenceLock(lock, id));
  EXPECT_EQ(lock->getDeviceStatus(kBob), 0x100010);
  EXPECT_EQ(lock->getListenersFilter(), 0x100u);
  lock.Unlock();
  EXPECT_EQ(rec.statuses.Values().at(0), std::make_pair(std::string(kBob), 0x100010));
  EXPECT_EQ(rec.filters.Values().at(0), std::make_pair(std::string(kSid), 0x100));
}

// Keys of another type read as absent; garbage capabilities give a default
// record; nothing is lost.
TEST_F(ConfIncomingTest, BadInputChangesNothingItShouldNot) {
  const int32_t id = AddConference(kSid, kServer, 5, ::conference::kStateJoined);
  std::vector<HX_Container> bodies;
  HX_Container a = Body("ConferenceDeleted");
  a.AddValue("Name", int32_t{5});
  bodies.push_back(a);
  HX_Container b = Body("Reject");
  b.AddValue("Conference", int32_t{1});
  b.AddValue("Name", kBob);
  bodies.push_back(b);
  HX_Container d = Body("ReceiverConnected");
  d.AddValue("UserName", kBob);
  d.AddValue("Conference", kSid);
  // Nine bytes that do not form a caps record.
  d.AddValue("ClientCaps", HX_CNT_BINARY_VT, "\xFF\x00garbage", 9);
  bodies.push_back(d);
  HX_Container e = Body("Join");
  // A 64-bit number where the conference text is expected.
  e.AddValue("Conference", int64_t{7});
  bodies.push_back(e);
  HX_Container f = Body("InviteToMulti");
  f.AddValue("Type", "five");
  f.AddValue("Conference", kSid);
  bodies.push_back(f);
  // Return values are not checked here; only the effect on the joined record counts.
  for (HX_Container& body : bodies) cm->ParseIncomimgMessage(body);
  ConferenceLock lock;
  ASSERT_TRUE(cm->getConferenceLock(lock, id));
  // State 2 survives every malformed message above.
  EXPECT_EQ(lock->getState(), 2);
}

}  // namespace
}  // namespace hx::testing
