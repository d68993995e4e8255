#pragma once
// The fake server's conference service "CONFERENCE" and statistics sink "LOG",
// installed as service handlers of one FakeServer beside FakeServices (which
// logs the users in: one user per connection, several at once). Written from
// the protocol, apart from the client's conference service.
//
// Conferences are kept by SID: "cN@" followed by the server id the handshake
// reply names
// ("127.0.0.1#vcs" by default), with owner, type, password, topic and
// participants. By default:
//   "CreateConference"  -> "ConferenceCreated" "Result" 1, "Name" the new SID
//   (a test may script
//                          another result, a delay or silence);
//   "Invite"            -> to the invited user's connection: "Invite" for a
//   call, "InviteToMulti"
//                          for a group (the request carries "Type");
//   "Accept"            -> "Accept" to both parties, each naming the other in
//   "Instance"; "Reject"            -> to the other party with "Name" and
//   "Cause"; "Join"              -> "Join" with "Result" 6 (a known group
//   conference) and the owner as
//                          "UserName"; an unknown SID answers "Result" 2;
//                          in a type-6 room with a multicast relay set, the joiner's
//                          "SenderConnected" goes after that answer (or before it, see
//                          SetSenderConnectedFirst), then "ReceiverConnected" to the joiner
//                          for each participant already sending and to each of them for the
//                          joiner;
//   "ReqInvite"         -> to the conference owner (the user named "CallId");
//   "Hangup", "DeleteConference" -> "ConferenceDeleted" to every party; a member other than
//                          the owner that hangs up a type-5 room leaves it instead: the
//                          leaver gets "ConferenceDeleted", the others "ReceiverConnected"
//                          result 3 naming the leaver;
//   "ConfigurationUpdated" -> to its destination user;
//   "RoleEvent" query (Type 0) -> to the conference owner, naming the asking user (an answer is
//                          only recorded).
// "SearchAddressBook" with "AddressBook" 7 and every join of a group conference go to the
// participants listener (FakePresence sends the participant lists). Everything else is recorded. "ConnectFailure"'s "EpConfig" is read with the
// server's own endpoint reader (ConnectFailureEndpoints). A message for a user
// without a connection is recorded as undelivered. Every message stays in the
// server's journal with its destination server (frame.names.dst_server).
//
// Thread safety: handlers run on the server thread; the test's operations take
// the object's lock.

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/container.h"
#include "testing/fake_server/endpoint_blob.h"
#include "testing/fake_server/fake_server.h"
#include "testing/fake_server/fake_services.h"
#include "testing/media_relay/mcast_relay.h"

namespace hx::testing {

// What changed in a group conference's participants: told with the participants after the change.
enum class FakeParticipantsEvent { kJoined, kLeft, kListAsked };
using FakeParticipantsListener =
    std::function<void(const std::string& sid, const std::string& user, FakeParticipantsEvent event,
                       const std::set<std::string>& participants)>;

struct FakeConferenceRecord {
  std::string sid;
  std::string owner;
  int32_t type = 0;
  int32_t sub_type = 0;
  std::string name;
  std::string password;
  std::string topic;
  std::set<std::string> participants;
  std::vector<uint8_t> owner_caps;  // the "ClientCaps" of the owner's last request
};

// A multicast group of a type-6 room as the notices name it: address, port and the key the
// relay writes into (or expects in) each datagram's head.
struct FakeMcastGroup {
  std::string address;
  uint16_t port = 0;
  uint32_t key = 0;
};

// A scripted answer to "CreateConference".
struct FakeCreateAnswer {
  std::optional<int32_t> result;  // nullopt: silence
  std::chrono::milliseconds delay{0};
};

class FakeConference {
 public:
  // `server_id` is the id the handshake reply names.
  FakeConference(FakeServer& server, FakeServices& services,
                 std::string server_id = "127.0.0.1#vcs");
  ~FakeConference();
  FakeConference(const FakeConference&) = delete;
  FakeConference& operator=(const FakeConference&) = delete;

  // The next "CreateConference" requests are answered in turn as scripted.
  void ScriptCreateAnswer(const FakeCreateAnswer& answer);
  // The "DirectConnect" the "Accept" messages carry (0 by default).
  void SetAcceptDirectConnect(int32_t value);
  // Group rooms (any type but 0) created from now on live on the media server `server_id`: their
  // SID ends in it, and a join of one is preceded by that server's "UpdateConfiguration"
  // (NET_CONFIG) naming `endpoint`, as a server announces the endpoints of another server, so
  // that the room's streams go there (to a fake TCP media relay).
  void SetMediaServer(const std::string& server_id, const FakeEndpoint& endpoint);
  // The media of type-6 rooms go through `relay` (which must outlive this object), whose
  // interface address is `localAddress`. Each participant that joins gets a sender group of its
  // own (239.255.80.N) and, for each other participant, a receiver group (239.255.81.N), all at
  // `port`; the relay joins the sender groups and re-sends each to the receiver groups made for
  // it, with the receiver's key.
  void SetMulticastRelay(McastRelay& relay, const std::string& localAddress, uint16_t port);
  // Whether a type-6 join's "SenderConnected" goes before its "Join" answer (after it by
  // default); both orders happen on a real server.
  void SetSenderConnectedFirst(bool first);
  // The group the send stream of `user` in the type-6 room `sid` goes to, once it has joined.
  std::optional<FakeMcastGroup> SenderGroup(const std::string& sid, const std::string& user) const;
  // The group on which `receiver` gets the stream of `sender` in the type-6 room `sid`.
  std::optional<FakeMcastGroup> ReceiverGroup(const std::string& sid, const std::string& receiver,
                                              const std::string& sender) const;
  // A conference the server already knows (for "Join").
  void AddConference(const FakeConferenceRecord& record);
  // Sends "InviteToMulti" for the known group conference `sid` to `user`, from its owner, as
  // the server does for a room it holds; false for another conference or without a connection.
  bool InviteToGroup(const std::string& sid, const std::string& user);
  // Told of every join of a group conference, every leave, and every "SearchAddressBook" for a
  // conference's participants ("AddressBook" 7); called on the thread of the change, without the
  // object's lock. Set before clients send.
  void SetParticipantsListener(FakeParticipantsListener listener);
  // A participant joins or leaves a group conference without a message of its own.
  bool AddParticipant(const std::string& sid, const std::string& user);
  bool RemoveParticipant(const std::string& sid, const std::string& user);

  // Sends `body` as a "CONFERENCE" message to the connection of `user`; false
  // without one.
  bool SendToUser(const std::string& user, const HX_Container& body);
  // Sends "TryAcceptDirect" for `sid` to the "CLIENT" service of `user` (the inviter's report
  // of a direct connection); false without a connection.
  bool SendTryAcceptDirect(const std::string& user, const std::string& sid);

  std::optional<FakeConferenceRecord> Conference(const std::string& sid) const;
  std::vector<std::string> Sids() const;
  std::vector<HX_Container> Received(const std::string& method) const;
  std::vector<HX_Container> Logged() const;  // bodies sent to "LOG"
  std::vector<std::string> Undelivered() const;
  std::vector<std::string> Problems() const;
  // The endpoints of every "ConnectFailure" received, read from "EpConfig".
  std::vector<std::vector<FakeEndpoint>> ConnectFailureEndpoints() const;

 private:
  void OnConference(FakeConnection& connection, const ReceivedMessage& message);
  void OnLog(const ReceivedMessage& message);
  void OnCreate(FakeConnection& connection, const ReceivedMessage& message);
  void OnInvite(const std::string& sender, const ReceivedMessage& message);
  void OnAccept(const std::string& sender, const ReceivedMessage& message);
  void OnReject(const std::string& sender, const ReceivedMessage& message);
  void OnJoin(FakeConnection& connection, const std::string& sender,
              const ReceivedMessage& message);
  struct MediaServer {
    std::string server_id;
    FakeEndpoint endpoint;
  };
  static void AnnounceMediaServer(FakeConnection& connection, const MediaServer& server);
  // The multicast notices of a join of the type-6 room `sid`: the joiner's groups are made and
  // the relay driven; the joiner's "SenderConnected" (into `sender_notice`) and the
  // "ReceiverConnected" notices to send after the join's answer, by destination user. False
  // without a relay or when the relay refused a group.
  bool JoinMulticast(const std::string& sid, const std::string& joiner, HX_Container* sender_notice,
                     std::vector<std::pair<std::string, HX_Container>>* receiver_notices);
  // A fresh group under `prefix` (with the relay's port and a key of its own); under the lock.
  FakeMcastGroup NextGroupNL(const std::string& prefix);
  HX_Container ReceiverConnected(const std::string& sid, const std::string& sender,
                                 const FakeMcastGroup& group);
  // A member other than the owner that hangs up a type-5 room leaves it: "ConferenceDeleted" to
  // the leaver alone and "ReceiverConnected" result 3 (its stream is gone) to everyone left.
  // Any other hang-up deletes the conference.
  void OnHangup(const std::string& sender, const std::string& sid);
  void OnDelete(const std::string& sid);
  // Applies a join or leave to a group conference and tells the listener; false for another
  // conference.
  bool ChangeParticipant(const std::string& sid, const std::string& user, FakeParticipantsEvent event);
  void OnRoleEvent(const std::string& sender, const ReceivedMessage& message);
  // Sends to the user's connection or records it as undelivered.
  void Deliver(const std::string& user, const HX_Container& body);
  void Problem(const std::string& text);

  // Whether the object still takes the server's calls.
  struct Alive {
    std::mutex mutex;
    bool yes = true;
  };

  FakeServer& server_;
  FakeServices& services_;
  const std::string server_id_;
  const std::shared_ptr<Alive> alive_;

  mutable std::mutex mutex_;
  std::map<std::string, FakeConferenceRecord> conferences_;
  int next_sid_ = 1;
  std::vector<FakeCreateAnswer> create_script_;
  int32_t accept_direct_ = 0;
  std::optional<MediaServer> media_server_;
  McastRelay* mcast_relay_ = nullptr;
  std::string mcast_local_address_;
  uint16_t mcast_port_ = 0;
  bool sender_connected_first_ = false;
  int next_group_ = 1;
  // By (SID, user), and by (SID, receiver, sender).
  std::map<std::pair<std::string, std::string>, FakeMcastGroup> sender_groups_;
  std::map<std::tuple<std::string, std::string, std::string>, FakeMcastGroup> receiver_groups_;
  std::map<std::string, std::vector<HX_Container>> received_;
  std::vector<HX_Container> logged_;
  std::vector<std::string> undelivered_;
  std::vector<std::string> problems_;
  std::vector<std::vector<FakeEndpoint>> failure_endpoints_;
  // The "ClientCaps" of each user's last "Invite" or "Accept", by user.
  std::map<std::string, std::vector<uint8_t>> caps_;
  FakeParticipantsListener participants_listener_;
};

}  // namespace hx::testing
