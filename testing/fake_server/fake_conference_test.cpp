// The fake server's "CONFERENCE" and "LOG" services driven by raw clients
// (raw_test_client.h): several users logged in at once, one per connection, and
// the messages each connection receives read back with the server's own frame
// reader.

#include "testing/fake_server/fake_conference.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_server/message_frame.h"
#include "testing/fake_server/raw_test_client.h"
#include "testing/test_support.h"

namespace hx::testing {
namespace {

using namespace raw;  // NOLINT: the raw client and its worked bytes

constexpr char kServerId[] = "127.0.0.1#vcs";

// Returns the MD5 of `text` as uppercase hex, two characters per digest byte, so a 16-byte digest
// gives 32 characters. LoggedIn sends this value of the password in its "LoginUser" request.
std::string UpperHexMd5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte is written as two uppercase hex digits plus a terminator, which is why `pair`
    // holds three chars.
    std::snprintf(pair, sizeof(pair), "%02X", digest[i]);
    hex += pair;
  }
  return hex;
}

// Reads a text field into a string that starts empty and returns whatever GetValue leaves there.
std::string Text(const HX_Container& body, const char* name) {
  std::string value;
  body.GetValue(name, value);
  return value;
}

int32_t Int(const HX_Container& body, const char* name) {
  // Starts at -1, so -1 comes back unless GetValue writes the field.
  int32_t value = -1;
  size_t size = sizeof(value);
  body.GetValue(name, HX_CNT_INTEGER_VT, &value, size);
  return value;
}

// Returns the field names of `body` in stored order, so tests can pin the exact layout of a
// message. The Reset call rewinds the container's cursor before the walk.
std::vector<std::string> Keys(const HX_Container& body) {
  std::vector<std::string> names;
  body.Reset();
  while (body.Next()) names.emplace_back(body.GetName());
  return names;
}

// One test participant: a raw connection, its login name and the sequence number stamped on each
// frame it sends through Send.
class User {
 public:
  User(uint16_t port, std::string login) : client_(port), login_(std::move(login)) {}

  RawClient& client() { return client_; }
  const std::string& login() const { return login_; }

  bool Send(const std::string& service, const HX_Container& body, const std::string& dst_user = "",
            const std::string& dst_server = "") {
    // The pre-increment makes the first frame carry sequence 1. An empty `dst_user` or
    // `dst_server` leaves that name slot blank.
    return client_.Send(HandBuiltMessage(
        0xC1, ++sequence_, 20000, {"abc", service, "52", "", service, "", dst_user, "", dst_server},
        Serialized(body)));
  }

  // The next message of `service` (others are skipped); its body, empty on
  // time-out.
  bool Next(const std::string& service, HX_Container* body) {
    // At most 20 messages are read. Messages for other services are consumed and lost to any later
    // Next, so a wanted message behind 19 or more others is not found.
    for (int i = 0; i < 20; ++i) {
      const Bytes bytes = client_.ReadMessage();
      // A read shorter than 16 bytes is taken as no message, and the search ends with false.
      if (bytes.size() < 16) return false;
      MessageFrame frame;
      std::vector<std::string> problems;
      if (!DecodeMessage(bytes.data(), bytes.size(), frame, problems)) return false;
      if (frame.names.dst_service != service) continue;
      return body->Deserialize(frame.body.data(), frame.body.size());
    }
    return false;
  }

 private:
  RawClient client_;
  std::string login_;
  // This counts only frames sent through Send; raw writes through client() do not advance it.
  uint32_t sequence_ = 0;
};

class FakeConferenceTest : public ::testing::Test {
 protected:
  // The server must be started before the services and conference are built on it, and the
  // conference needs the services. The configuration push after login is switched off here.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    services_ = std::make_unique<FakeServices>(server_, "fake#vcs");
    services_->SetSendConfigurationAfterLogin(false);
    conference_ = std::make_unique<FakeConference>(server_, *services_);
  }

  // A raw client past the handshake and logged in as `login`.
  std::unique_ptr<User> LoggedIn(const std::string& login) {
    // The account is registered before the connection opens, so the login attempt finds it. Every
    // user has the password "secret".
    FakeAccount account;
    account.login = login;
    account.password = "secret";
    services_->AddAccount(account);
    auto user = std::make_unique<User>(server_.port(), login);
    // The raw handshake reply must match byte for byte before any framed message is sent on this
    // connection.
    EXPECT_TRUE(user->client().Send(kRequestAbc));
    EXPECT_EQ(user->client().Read(kReplyAbc.size()), kReplyAbc);
    HX_Container login_body = WithMethod("LoginUser");
    login_body.AddValue("Login", login.c_str());
    login_body.AddValue("Password", UpperHexMd5("secret").c_str());
    EXPECT_TRUE(user->Send("AUTH", login_body));
    HX_Container answer;
    EXPECT_TRUE(user->Next("AUTH", &answer));
    // The test expects a login answer with Result 0 for a known account and the right hashed
    // password.
    EXPECT_EQ(Int(answer, "Result"), 0);
    return user;
  }

  // Declared first, so it is destroyed last, after the services and conference that were built
  // from it.
  FakeServer server_;
  std::unique_ptr<FakeServices> services_;
  std::unique_ptr<FakeConference> conference_;
};

TEST_F(FakeConferenceTest, CallFromCreationToHangupBetweenTwoConnections) {
  auto alice = LoggedIn("alice@x");
  auto bob = LoggedIn("bob@x");
  const uint8_t alice_caps[] = {1, 2, 3};
  const uint8_t bob_caps[] = {9, 8};

  HX_Container create = WithMethod("CreateConference");
  create.AddValue("Type", int32_t{0});
  ASSERT_TRUE(alice->Send("CONFERENCE", create));
  HX_Container created;
  ASSERT_TRUE(alice->Next("CONFERENCE", &created));
  EXPECT_EQ(Text(created, "Method"), "ConferenceCreated");
  EXPECT_EQ(Int(created, "Result"), 1);
  const std::string sid = Text(created, "Name");
  // The first conference made on a fresh server gets the number 1.
  EXPECT_EQ(sid, std::string("c1@") + kServerId);

  HX_Container invite = WithMethod("Invite");
  invite.AddValue("Conference", sid.c_str());
  invite.AddValue("Name", "alice@x");
  invite.AddValue("CallId", "bob@x");
  invite.AddValue("DirectConnect", int32_t{4});
  invite.AddValue("ClientCaps", HX_CNT_BINARY_VT, alice_caps, sizeof(alice_caps));
  // The destination server is set here only. The journal check at the end of the test expects to
  // find it on the Invite frame.
  ASSERT_TRUE(alice->Send("CONFERENCE", invite, "", "127.0.0.1#vcs"));
  HX_Container received;
  ASSERT_TRUE(bob->Next("CONFERENCE", &received));
  // The forwarded invite has a fixed field order and gains DisplayName and Password, which alice
  // never sent.
  EXPECT_EQ(Keys(received),
            (std::vector<std::string>{"Method", "CallId", "Name", "Conference", "DisplayName",
                                      "Password", "DirectConnect", "ClientCaps"}));
  EXPECT_EQ(Text(received, "Name"), "alice@x");
  EXPECT_EQ(Int(received, "DirectConnect"), 4);

  HX_Container accept = WithMethod("Accept");
  accept.AddValue("Conference", sid.c_str());
  accept.AddValue("Name", "alice@x");
  accept.AddValue("ClientCaps", HX_CNT_BINARY_VT, bob_caps, sizeof(bob_caps));
  accept.AddValue("SymKey", "KEY");
  ASSERT_TRUE(bob->Send("CONFERENCE", accept));
  HX_Container to_alice;
  HX_Container to_bob;
  // One Accept yields one message to each side. Each message names the other side in Instance and
  // carries the other side's caps: alice gets bob's 2 bytes and bob gets alice's 3.
  ASSERT_TRUE(alice->Next("CONFERENCE", &to_alice));
  ASSERT_TRUE(bob->Next("CONFERENCE", &to_bob));
  EXPECT_EQ(Text(to_alice, "Instance"), "bob@x");
  EXPECT_EQ(Text(to_bob, "Instance"), "alice@x");
  size_t size = 0;
  EXPECT_NE(to_alice.GetValueRef("ClientCaps", HX_CNT_BINARY_VT, size), nullptr);
  EXPECT_EQ(size, sizeof(bob_caps));
  EXPECT_NE(to_bob.GetValueRef("ClientCaps", HX_CNT_BINARY_VT, size), nullptr);
  EXPECT_EQ(size, sizeof(alice_caps));
  EXPECT_EQ(Text(to_alice, "SymKey"), "KEY");
  // alice sent DirectConnect 4 in her invite, yet the accept answer to her carries 0.
  EXPECT_EQ(Int(to_alice, "DirectConnect"), 0);

  HX_Container hangup = WithMethod("Hangup");
  hangup.AddValue("Conference", sid.c_str());
  ASSERT_TRUE(bob->Send("CONFERENCE", hangup));
  // In this type-0 conference, bob's hang-up ends it for both, so each connection reads
  // ConferenceDeleted for the same sid.
  for (User* user : {alice.get(), bob.get()}) {
    HX_Container deleted;
    ASSERT_TRUE(user->Next("CONFERENCE", &deleted));
    EXPECT_EQ(Text(deleted, "Method"), "ConferenceDeleted");
    EXPECT_EQ(Text(deleted, "Name"), sid);
  }
  EXPECT_FALSE(conference_->Conference(sid).has_value());
  // Every message is in the journal with its destination server.
  ReceivedMessage journal;
  // The journal is searched for the first Invite, which shows that forwarding keeps the
  // destination server of the frame as sent.
  ASSERT_TRUE(server_.WaitForMessage([](const ReceivedMessage& m) { return m.method == "Invite"; },
                                     kWaitMs, &journal));
  EXPECT_EQ(journal.frame.names.dst_server, "127.0.0.1#vcs");
  EXPECT_TRUE(conference_->Problems().empty());
  EXPECT_TRUE(server_.Violations().empty());
}

TEST_F(FakeConferenceTest, GroupInvitationJoinRequestRejectAndLog) {
  auto alice = LoggedIn("alice@x");
  auto bob = LoggedIn("bob@x");
  auto carol = LoggedIn("carol@x");

  HX_Container create = WithMethod("CreateConference");
  create.AddValue("Type", int32_t{5});
  create.AddValue("Name", "room");
  ASSERT_TRUE(alice->Send("CONFERENCE", create));
  HX_Container created;
  ASSERT_TRUE(alice->Next("CONFERENCE", &created));
  const std::string sid = Text(created, "Name");

  HX_Container invite = WithMethod("Invite");
  invite.AddValue("id", "5");
  invite.AddValue("Conference", sid.c_str());
  invite.AddValue("Type", int32_t{5});
  invite.AddValue("CallId", "carol@x");
  invite.AddValue("Name", "alice@x");
  invite.AddValue("topic", "weekly");
  ASSERT_TRUE(alice->Send("CONFERENCE", invite));
  HX_Container multi;
  ASSERT_TRUE(carol->Next("CONFERENCE", &multi));
  // A group invite reaches carol in a different shape: UserName in place of Name, added Type,
  // SubType, Scope and Password fields, and the caller's "id" moved to the end.
  EXPECT_EQ(Keys(multi), (std::vector<std::string>{"Method", "UserName", "Conference", "Type",
                                                   "SubType", "Scope", "topic", "Password", "id"}));
  EXPECT_EQ(Text(multi, "UserName"), "alice@x");

  HX_Container join = WithMethod("Join");
  join.AddValue("Name", sid.c_str());
  ASSERT_TRUE(carol->Send("CONFERENCE", join));
  HX_Container joined;
  ASSERT_TRUE(carol->Next("CONFERENCE", &joined));
  // Joining the group room answers Result 6 and names the room owner in UserName.
  EXPECT_EQ(Int(joined, "Result"), 6);
  EXPECT_EQ(Text(joined, "Conference"), sid);
  EXPECT_EQ(Text(joined, "UserName"), "alice@x");

  HX_Container request = WithMethod("ReqInvite");
  request.AddValue("Type", int32_t{5});
  request.AddValue("CallId", "alice@x");
  request.AddValue("id", "17");
  // bob's ReqInvite reaches alice with CallId rewritten to the sender, bob@x, and with "id" passed
  // through unchanged.
  ASSERT_TRUE(bob->Send("CONFERENCE", request));
  HX_Container asked;
  ASSERT_TRUE(alice->Next("CONFERENCE", &asked));
  EXPECT_EQ(Text(asked, "Method"), "ReqInvite");
  EXPECT_EQ(Text(asked, "CallId"), "bob@x");
  EXPECT_EQ(Text(asked, "id"), "17");

  HX_Container reject = WithMethod("Reject");
  reject.AddValue("Conference", sid.c_str());
  reject.AddValue("Name", "alice@x");
  reject.AddValue("Cause", int32_t{2});
  // The reject reaches alice with Name rewritten to the rejecting user and with Cause kept as
  // sent.
  ASSERT_TRUE(bob->Send("CONFERENCE", reject));
  HX_Container refused;
  ASSERT_TRUE(alice->Next("CONFERENCE", &refused));
  EXPECT_EQ(Text(refused, "Name"), "bob@x");
  EXPECT_EQ(Int(refused, "Cause"), 2);

  HX_Container config = WithMethod("ConfigurationUpdated");
  config.AddValue("Name", "alice@x");
  // This message is addressed by destination user alone, and it reaches bob with its method
  // unchanged.
  ASSERT_TRUE(alice->Send("CONFERENCE", config, "bob@x"));
  HX_Container forwarded;
  ASSERT_TRUE(bob->Next("CONFERENCE", &forwarded));
  EXPECT_EQ(Text(forwarded, "Method"), "ConfigurationUpdated");

  HX_Container stat = WithMethod("LogPartStat");
  stat.AddValue("Conference", sid.c_str());
  // "LOG" is a separate service from "CONFERENCE"; the conference records what it gets there in
  // Logged().
  ASSERT_TRUE(alice->Send("LOG", stat));
  ASSERT_TRUE(server_.WaitForMessage(
      [](const ReceivedMessage& m) { return m.method == "LogPartStat"; }, kWaitMs));
  // The journal keeps a message before its handler runs: wait for the handler.
  EXPECT_TRUE(WaitFor([&] { return conference_->Logged().size() == 1; }, kWaitMs));

  // A message for a user without a connection is recorded, not lost silently.
  HX_Container stray = WithMethod("Invite");
  stray.AddValue("Conference", sid.c_str());
  stray.AddValue("CallId", "nobody@x");
  ASSERT_TRUE(alice->Send("CONFERENCE", stray));
  ASSERT_TRUE(WaitFor([&] { return !conference_->Undelivered().empty(); }, kWaitMs));
  // Undelivered entries have the form "<user>: <method>".
  EXPECT_EQ(conference_->Undelivered()[0], "nobody@x: Invite");
}

// With a media server set, group rooms live there and a join's answer comes after that server's
// endpoints (read in order: a "Join" answer first would be passed over and missed); a private
// room stays on the server's own id.
// A member that hangs up a type-5 room leaves it: only the leaver's conference ends, and everyone
// left is told that the leaver's stream is gone. The owner's hang-up ends the room for all.
TEST_F(FakeConferenceTest, MemberLeavesARoomTheOwnerEndsIt) {
  auto alice = LoggedIn("alice@x");
  auto bob = LoggedIn("bob@x");
  auto carol = LoggedIn("carol@x");
  HX_Container create = WithMethod("CreateConference");
  create.AddValue("Type", int32_t{5});
  ASSERT_TRUE(alice->Send("CONFERENCE", create));
  HX_Container created;
  ASSERT_TRUE(alice->Next("CONFERENCE", &created));
  const std::string sid = Text(created, "Name");
  // Both members join before anyone hangs up, and each join answer must be Result 6.
  for (User* user : {bob.get(), carol.get()}) {
    HX_Container join = WithMethod("Join");
    join.AddValue("Name", sid.c_str());
    ASSERT_TRUE(user->Send("CONFERENCE", join));
    HX_Container joined;
    ASSERT_TRUE(user->Next("CONFERENCE", &joined));
    ASSERT_EQ(Int(joined, "Result"), 6);
  }

  HX_Container hangup = WithMethod("Hangup");
  hangup.AddValue("Conference", sid.c_str());
  ASSERT_TRUE(bob->Send("CONFERENCE", hangup));
  HX_Container left;
  // Only the leaver reads ConferenceDeleted.
  ASSERT_TRUE(bob->Next("CONFERENCE", &left));
  EXPECT_EQ(Text(left, "Method"), "ConferenceDeleted");
  EXPECT_EQ(Text(left, "Name"), sid);
  for (User* user : {alice.get(), carol.get()}) {
    HX_Container gone;
    ASSERT_TRUE(user->Next("CONFERENCE", &gone)) << user->login();
    EXPECT_EQ(Text(gone, "Method"), "ReceiverConnected");
    EXPECT_EQ(Int(gone, "Type"), 5);
    // The others read a ReceiverConnected with Result 3 that names bob, not a deletion.
    EXPECT_EQ(Int(gone, "Result"), 3);
    EXPECT_EQ(Text(gone, "UserName"), "bob@x");
    EXPECT_EQ(Text(gone, "Conference"), sid);
  }
  const std::optional<FakeConferenceRecord> room = conference_->Conference(sid);
  ASSERT_TRUE(room.has_value());
  // After bob leaves, the room still exists, and bob has been removed from its participant set.
  EXPECT_EQ(room->participants, (std::set<std::string>{"alice@x", "carol@x"}));

  // The owner sends the same Hangup body, and both remaining members now read ConferenceDeleted.
  ASSERT_TRUE(alice->Send("CONFERENCE", hangup));
  for (User* user : {alice.get(), carol.get()}) {
    HX_Container deleted;
    ASSERT_TRUE(user->Next("CONFERENCE", &deleted)) << user->login();
    EXPECT_EQ(Text(deleted, "Method"), "ConferenceDeleted");
  }
  EXPECT_FALSE(conference_->Conference(sid).has_value());
  EXPECT_TRUE(conference_->Undelivered().empty());
}

TEST_F(FakeConferenceTest, GroupRoomsLiveOnTheMediaServerAnnouncedBeforeTheJoin) {
  FakeEndpoint relay;
  relay.host = "10.1.1.1";
  relay.port = 5000;
  // The media server is set before any room is created. Rooms created earlier are not moved.
  conference_->SetMediaServer("media#vcs", relay);
  auto alice = LoggedIn("alice@x");
  const auto create = [&](int32_t type) {
    HX_Container body = WithMethod("CreateConference");
    body.AddValue("Type", type);
    EXPECT_TRUE(alice->Send("CONFERENCE", body));
    HX_Container created;
    EXPECT_TRUE(alice->Next("CONFERENCE", &created));
    return Text(created, "Name");
  };
  // One counter numbers rooms on both hosts: the type-0 room takes c1 on the server's own id, so
  // the type-5 room takes c2 on the media server's id.
  EXPECT_EQ(create(0), "c1@127.0.0.1#vcs");
  const std::string sid = create(5);
  EXPECT_EQ(sid, "c2@media#vcs");

  HX_Container join = WithMethod("Join");
  join.AddValue("Name", sid.c_str());
  ASSERT_TRUE(alice->Send("CONFERENCE", join));
  HX_Container announced;
  ASSERT_TRUE(alice->Next("NET_CONFIG", &announced));
  EXPECT_EQ(Text(announced, "Method"), "UpdateConfiguration");
  EXPECT_EQ(Text(announced, "Name"), "media#vcs");
  size_t size = 0;
  const auto* blob =
      static_cast<const uint8_t*>(announced.GetValueRef("EpConfig", HX_CNT_BINARY_VT, size));
  ASSERT_NE(blob, nullptr);
  // The EpConfig blob decodes to exactly one endpoint, the relay set above.
  const auto endpoints = DecodeEndpointList(blob, size);
  ASSERT_TRUE(endpoints.has_value());
  ASSERT_EQ(endpoints->size(), 1u);
  EXPECT_EQ((*endpoints)[0].host, "10.1.1.1");
  EXPECT_EQ((*endpoints)[0].port, 5000);
  HX_Container joined;
  ASSERT_TRUE(alice->Next("CONFERENCE", &joined));
  EXPECT_EQ(Int(joined, "Result"), 6);
}

TEST_F(FakeConferenceTest, ScriptedCreateAnswers) {
  auto alice = LoggedIn("alice@x");
  // Scripted answers are used one per CreateConference, in order: the first yields Result 412, the
  // second (nullopt) yields no answer at all, and later creates get the default answer.
  conference_->ScriptCreateAnswer({412, std::chrono::milliseconds(0)});
  conference_->ScriptCreateAnswer({std::nullopt, std::chrono::milliseconds(0)});
  HX_Container create = WithMethod("CreateConference");
  create.AddValue("Type", int32_t{5});
  ASSERT_TRUE(alice->Send("CONFERENCE", create));
  HX_Container answer;
  ASSERT_TRUE(alice->Next("CONFERENCE", &answer));
  EXPECT_EQ(Int(answer, "Result"), 412);
  // A scripted failure records no conference.
  EXPECT_TRUE(conference_->Sids().empty());
  // Silence, then the default again.
  ASSERT_TRUE(alice->Send("CONFERENCE", create));
  // The silent create produces nothing to read, so the Next below reads the answer to this second
  // send.
  ASSERT_TRUE(alice->Send("CONFERENCE", create));
  ASSERT_TRUE(alice->Next("CONFERENCE", &answer));
  EXPECT_EQ(Int(answer, "Result"), 1);
  // The room numbers still advance for the two scripted creates: c1 and c2 are used, so the
  // default answer names c3.
  EXPECT_EQ(Text(answer, "Name"), std::string("c3@") + kServerId);
}

// The multicast relay's groups on 127.0.0.1: ports free at start keep concurrent runs apart (a
// group is shared by every process on the host).
uint16_t FreeUdpPort() {
  // Binding to port 0 on the loopback lets the kernel pick an unused port. The port number is read
  // back, and then the socket is closed.
  const int handle = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
  close(handle);
  return ntohs(address.sin_port);
}

// A 14-byte multicast head with payload length, checksum and `key`, then one payload byte.
std::vector<uint8_t> McastDatagram(uint8_t payload, uint32_t key) {
  // The frame is a 14-byte head followed by one payload byte, 15 bytes in all.
  std::vector<uint8_t> d(14, 0);
  d[0] = 1;
  d[7] = McastRelay::Checksum(&payload, 1);
  d[8] = 14;
  // The key is stored little-endian in bytes 10 to 13, so key 0x11223344 is written as 44 33 22
  // 11. The test reads it back the same way.
  for (int i = 0; i < 4; ++i) d[10 + i] = static_cast<uint8_t>(key >> (8 * i));
  d.push_back(payload);
  return d;
}

// Sends one datagram to `group` out of the loopback, as a participant's send stream does.
void SendToGroup(const FakeMcastGroup& group, const std::vector<uint8_t>& datagram) {
  const int handle = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr loop{};
  loop.s_addr = htonl(INADDR_LOOPBACK);
  // This makes the datagram leave through the loopback, where the relay and the listeners joined
  // the groups.
  setsockopt(handle, IPPROTO_IP, IP_MULTICAST_IF, &loop, sizeof loop);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(group.port);
  inet_pton(AF_INET, group.address.c_str(), &to.sin_addr);
  sendto(handle, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(handle);
}

// The next datagram on `group` (joined on the loopback) within `ms`; empty when none came.
class GroupListener {
 public:
  explicit GroupListener(const FakeMcastGroup& group) {
    handle_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    // Both listeners in the test bind the same port on different group addresses, which needs
    // SO_REUSEADDR.
    setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(group.port);
    inet_pton(AF_INET, group.address.c_str(), &address.sin_addr);
    ip_mreq request{};
    request.imr_multiaddr = address.sin_addr;
    request.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    // ok_ is true only if both the bind and the group membership succeed.
    ok_ = bind(handle_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          setsockopt(handle_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
  }
  ~GroupListener() { close(handle_); }
  bool ok() const { return ok_; }
  std::vector<uint8_t> Next(int ms) {
    pollfd item{handle_, POLLIN, 0};
    // A time-out or a poll error returns an empty vector, which callers read as "no datagram".
    if (poll(&item, 1, ms) != 1) return {};
    std::vector<uint8_t> datagram(2048);
    const ssize_t n = recv(handle_, datagram.data(), datagram.size(), 0);
    // The buffer is cut to the received length; a failed recv gives an empty result.
    datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return datagram;
  }

 private:
  int handle_ = -1;
  bool ok_ = false;
};

// A type-6 room on the fake multicast relay: each join gets its "SenderConnected" (after the
// join's answer, or before it when asked), and once both are in each gets a "ReceiverConnected"
// for the other, in the wire form the client's conference service reads. The relay re-sends what
// a sender's group gets to the receiver group made for the other participant alone, with that
// receiver's key.
TEST_F(FakeConferenceTest, MulticastRoomNoticesAndRelayRoutes) {
  McastRelay relay;
  const uint16_t port = FreeUdpPort();
  // The relay gets a port that was free at start, on the loopback.
  conference_->SetMulticastRelay(relay, "127.0.0.1", port);
  const std::string sid = std::string("m1@") + kServerId;
  FakeConferenceRecord room;
  room.sid = sid;
  room.owner = "host@x";
  room.type = 6;
  room.name = "hall";
  room.participants.insert(room.owner);
  // The room is added directly, with its owner counted as a participant, so no CreateConference is
  // needed.
  conference_->AddConference(room);
  auto alice = LoggedIn("alice@x");
  auto bob = LoggedIn("bob@x");

  ASSERT_TRUE(conference_->InviteToGroup(sid, "alice@x"));
  HX_Container invite;
  ASSERT_TRUE(alice->Next("CONFERENCE", &invite));
  EXPECT_EQ(Text(invite, "Method"), "InviteToMulti");
  EXPECT_EQ(Text(invite, "UserName"), "host@x");
  EXPECT_EQ(Int(invite, "Type"), 6);
  // Inviting to an unknown sid returns false.
  EXPECT_FALSE(conference_->InviteToGroup("m9@x", "alice@x"));

  const uint8_t bob_caps[] = {4, 5, 6};
  const auto join = [&](User& user, const uint8_t* caps, size_t size) {
    HX_Container body = WithMethod("Join");
    body.AddValue("Type", int32_t{6});
    body.AddValue("Name", sid.c_str());
    if (caps != nullptr) body.AddValue("ClientCaps", HX_CNT_BINARY_VT, caps, size);
    return user.Send("CONFERENCE", body);
  };
  // alice alone: the join's answer, then her sender group; nobody to receive yet.
  ASSERT_TRUE(join(*alice, nullptr, 0));
  HX_Container first;
  HX_Container second;
  ASSERT_TRUE(alice->Next("CONFERENCE", &first));
  ASSERT_TRUE(alice->Next("CONFERENCE", &second));
  EXPECT_EQ(Text(first, "Method"), "Join");
  EXPECT_EQ(Int(first, "Result"), 6);
  EXPECT_EQ(Int(first, "Type"), 6);
  EXPECT_EQ(Keys(second), (std::vector<std::string>{"Method", "Result", "Conference", "UserName",
                                                    "Port", "McastIp", "Key"}));
  EXPECT_EQ(Text(second, "Method"), "SenderConnected");
  EXPECT_EQ(Int(second, "Result"), 2);
  EXPECT_EQ(Text(second, "Conference"), sid);
  EXPECT_EQ(Text(second, "UserName"), "alice@x");
  const std::optional<FakeMcastGroup> alice_sends = conference_->SenderGroup(sid, "alice@x");
  ASSERT_TRUE(alice_sends.has_value());
  EXPECT_EQ(Text(second, "McastIp"), alice_sends->address);
  // The sender group address is checked to lie in the 239. range.
  EXPECT_EQ(Text(second, "McastIp").rfind("239.", 0), 0u) << "a group address";
  EXPECT_EQ(Int(second, "Port"), port);
  // The key is read back as a signed integer, so it is cast before being compared with the
  // unsigned group key.
  EXPECT_EQ(static_cast<uint32_t>(Int(second, "Key")), alice_sends->key);

  // bob with the sender notice first; then each learns of the other's stream.
  conference_->SetSenderConnectedFirst(true);
  ASSERT_TRUE(join(*bob, bob_caps, sizeof(bob_caps)));
  HX_Container bob_first;
  HX_Container bob_second;
  HX_Container bob_receives;
  ASSERT_TRUE(bob->Next("CONFERENCE", &bob_first));
  ASSERT_TRUE(bob->Next("CONFERENCE", &bob_second));
  ASSERT_TRUE(bob->Next("CONFERENCE", &bob_receives));
  EXPECT_EQ(Text(bob_first, "Method"), "SenderConnected");
  EXPECT_EQ(Text(bob_first, "UserName"), "bob@x");
  EXPECT_EQ(Text(bob_second, "Method"), "Join");
  const std::vector<std::string> receiver_keys = {
      "Method", "Type",        "UserName", "Conference", "Result", "MediaFiltr",
      "DeviceStatus", "ClientCaps", "Name", "Port", "McastIp", "Key"};
  HX_Container alice_receives;
  // alice, already in the room, reads one ReceiverConnected telling her of bob's stream.
  ASSERT_TRUE(alice->Next("CONFERENCE", &alice_receives));
  struct Case {
    const char* receiver;
    const char* sender;
    HX_Container* notice;
  };
  for (const Case& c : {Case{"bob@x", "alice@x", &bob_receives},
                        Case{"alice@x", "bob@x", &alice_receives}}) {
    SCOPED_TRACE(c.receiver);
    const HX_Container& notice = *c.notice;
    const std::optional<FakeMcastGroup> group =
        conference_->ReceiverGroup(sid, c.receiver, c.sender);
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(Text(notice, "Method"), "ReceiverConnected");
    EXPECT_EQ(Int(notice, "Type"), 6);
    EXPECT_EQ(Text(notice, "UserName"), c.sender);
    EXPECT_EQ(Text(notice, "Conference"), sid);
    EXPECT_EQ(Int(notice, "Result"), 2);
    EXPECT_EQ(Text(notice, "McastIp"), group->address);
    EXPECT_EQ(Int(notice, "Port"), port);
    EXPECT_EQ(static_cast<uint32_t>(Int(notice, "Key")), group->key);
    // Each receiver group uses an address distinct from the sender's own group.
    EXPECT_NE(group->address, conference_->SenderGroup(sid, c.sender)->address);
  }
  // The caps of bob's join travel with his stream; alice sent none.
  EXPECT_EQ(Keys(alice_receives), receiver_keys);
  size_t caps_size = 0;
  EXPECT_NE(alice_receives.GetValueRef("ClientCaps", HX_CNT_BINARY_VT, caps_size), nullptr);
  EXPECT_EQ(caps_size, sizeof(bob_caps));

  // What alice's group gets reaches bob's group of alice alone, with bob's key.
  const FakeMcastGroup bob_of_alice = *conference_->ReceiverGroup(sid, "bob@x", "alice@x");
  const FakeMcastGroup alice_of_bob = *conference_->ReceiverGroup(sid, "alice@x", "bob@x");
  GroupListener to_bob(bob_of_alice);
  GroupListener to_alice(alice_of_bob);
  ASSERT_TRUE(to_bob.ok());
  ASSERT_TRUE(to_alice.ok());
  // A datagram stamped with alice's sender key goes into her sender group. The relay should pass
  // it to bob's receiver group only.
  SendToGroup(*alice_sends, McastDatagram(0x41, alice_sends->key));
  const std::vector<uint8_t> got = to_bob.Next(5000);
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(got[14], 0x41);
  // The key bytes are read little-endian, matching McastDatagram, and the relay has rewritten them
  // to bob's receiver key.
  const uint32_t key = got[10] | (got[11] << 8) | (got[12] << 16) |
                       (static_cast<uint32_t>(got[13]) << 24);
  EXPECT_EQ(key, bob_of_alice.key);
  EXPECT_TRUE(to_alice.Next(200).empty()) << "alice's own stream came back to her";
  // The relay counts one datagram from alice's sender group and none from bob's.
  EXPECT_EQ(relay.receivedFrom({alice_sends->address, alice_sends->port}), 1u);
  const FakeMcastGroup bob_sends = *conference_->SenderGroup(sid, "bob@x");
  EXPECT_EQ(relay.receivedFrom({bob_sends.address, bob_sends.port}), 0u);

  // A second join of bob makes no new groups and no second relay route.
  ASSERT_TRUE(join(*bob, bob_caps, sizeof(bob_caps)));
  HX_Container again;
  // A repeated join yields only a SenderConnected that names bob's existing group.
  ASSERT_TRUE(bob->Next("CONFERENCE", &again));
  EXPECT_EQ(Text(again, "Method"), "SenderConnected");
  EXPECT_EQ(Text(again, "McastIp"), bob_sends.address);
  SendToGroup(*alice_sends, McastDatagram(0x42, alice_sends->key));
  // Exactly one copy arrives. A second copy within 200 ms would mean the route was added twice.
  ASSERT_EQ(to_bob.Next(5000).size(), 15u);
  EXPECT_TRUE(to_bob.Next(200).empty()) << "a route made twice";
  EXPECT_TRUE(conference_->Problems().empty());
}

}  // namespace
}  // namespace hx::testing
