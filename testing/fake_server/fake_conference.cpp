/*
 * A scripted conference service for a fake server. It handles the CONFERENCE and LOG services,
 * keeps every received body by method, and answers or forwards messages to logged-in users much as
 * a server would. Conferences live in one map keyed by sid, guarded by `mutex_`. Invites, accepts,
 * joins, hangups and deletes update their participant sets and deliver notices. For type 6
 * conferences, joins also set up multicast sender and receiver groups through a relay. Tests
 * script answers and options through the setters and read back what was received, logged, left
 * undelivered or found odd. Most handlers copy what they need under the lock and send only after
 * releasing it.
 */
#include "testing/fake_server/fake_conference.h"

#include "testing/fake_server/server_messages.h"

namespace hx::testing {
namespace {

// An absent name gives an empty string; `present` tells an absent value apart from an empty one.
std::string Text(const HX_Container& body, const char* name, bool* present = nullptr) {
  std::string value;
  const bool found = body.GetValue(name, value);
  if (present != nullptr) *present = found;
  return value;
}

// Returns whether the integer was found; callers preset `value` to the default they want when it
// is not.
bool Integer(const HX_Container& body, const char* name, int32_t& value) {
  size_t size = sizeof(value);
  return body.GetValue(name, HX_CNT_INTEGER_VT, &value, size);
}

// A missing blob gives an empty vector; otherwise the bytes are copied out of the container.
std::vector<uint8_t> Binary(const HX_Container& body, const char* name) {
  size_t size = 0;
  const auto* bytes = static_cast<const uint8_t*>(body.GetValueRef(name, HX_CNT_BINARY_VT, size));
  return bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>();
}

HX_Container WithMethod(const char* method) {
  HX_Container body;
  body.AddValue("Method", method);
  return body;
}

// An empty blob adds no field at all, so the receiver sees the field missing rather than empty.
void AddBinary(HX_Container& body, const char* name, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) body.AddValue(name, HX_CNT_BINARY_VT, bytes.data(), bytes.size());
}

}  // namespace

FakeConference::FakeConference(FakeServer& server, FakeServices& services, std::string server_id)
    : server_(server),
      services_(services),
      server_id_(std::move(server_id)),
      alive_(std::make_shared<Alive>()) {
  // The server thread calls a copy of the handler, which may still run after the handler was
  // replaced: each call checks, under the token's lock, that this object still exists.
  std::shared_ptr<Alive> alive = alive_;
  // Each handler holds its own copy of the token, so the token outlives this object for as long as
  // the server keeps a copy of the handler.
  server_.SetServiceHandler("CONFERENCE",
                            [this, alive](FakeConnection& c, const ReceivedMessage& m) {
                              std::lock_guard<std::mutex> lock(alive->mutex);
                              if (alive->yes) OnConference(c, m);
                            });
  server_.SetServiceHandler("LOG", [this, alive](FakeConnection&, const ReceivedMessage& m) {
    std::lock_guard<std::mutex> lock(alive->mutex);
    if (alive->yes) OnLog(m);
  });
}

// Unregistering first stops new calls from being dispatched here. Setting `yes` to false under the
// token's lock makes any handler copy still held by the server thread return without touching this
// object.
FakeConference::~FakeConference() {
  server_.SetServiceHandler("CONFERENCE", nullptr);
  server_.SetServiceHandler("LOG", nullptr);
  // Waits for a call that is running.
  std::lock_guard<std::mutex> lock(alive_->mutex);
  alive_->yes = false;
}

// Answers are used first in, first out: one for each CreateConference.
void FakeConference::ScriptCreateAnswer(const FakeCreateAnswer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  create_script_.push_back(answer);
}

void FakeConference::SetAcceptDirectConnect(int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  accept_direct_ = value;
}

void FakeConference::SetMediaServer(const std::string& server_id, const FakeEndpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  media_server_ = MediaServer{server_id, endpoint};
}

void FakeConference::SetMulticastRelay(McastRelay& relay, const std::string& localAddress,
                                       uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  mcast_relay_ = &relay;
  mcast_local_address_ = localAddress;
  mcast_port_ = port;
}

void FakeConference::SetSenderConnectedFirst(bool first) {
  std::lock_guard<std::mutex> lock(mutex_);
  sender_connected_first_ = first;
}

std::optional<FakeMcastGroup> FakeConference::SenderGroup(const std::string& sid,
                                                          const std::string& user) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lookup key is the pair (sid, user).
  const auto found = sender_groups_.find({sid, user});
  if (found == sender_groups_.end()) return std::nullopt;
  return found->second;
}

std::optional<FakeMcastGroup> FakeConference::ReceiverGroup(const std::string& sid,
                                                            const std::string& receiver,
                                                            const std::string& sender) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = receiver_groups_.find({sid, receiver, sender});
  if (found == receiver_groups_.end()) return std::nullopt;
  return found->second;
}

// Must run with `mutex_` held. Group n takes the prefix plus n as its address, the multicast port
// set for the relay, and a key equal to the base plus n; n = 3 gives the base plus 3.
FakeMcastGroup FakeConference::NextGroupNL(const std::string& prefix) {
  // One counter for both kinds: every group and key of the server differs.
  const int n = next_group_++;
  FakeMcastGroup group;
  group.address = prefix + std::to_string(n);
  group.port = mcast_port_;
  group.key = 0x4D430000u + static_cast<uint32_t>(n);
  return group;
}

// Reuses or creates the joiner's sender group, then makes a receiver group in each direction
// between the joiner and every other sender of the same sid. It fills the SenderConnected notice
// and one ReceiverConnected notice for each receiver. It returns false when no relay is set or a
// group cannot be made.
bool FakeConference::JoinMulticast(
    const std::string& sid, const std::string& joiner, HX_Container* sender_notice,
    std::vector<std::pair<std::string, HX_Container>>* receiver_notices) {
  std::vector<std::pair<std::string, FakeMcastGroup>> to_notify;  // (receiver, group of joiner)
  std::vector<std::pair<std::string, FakeMcastGroup>> for_joiner;  // (sender, group)
  FakeMcastGroup own;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mcast_relay_ == nullptr) return false;
    // The groups end in one byte: a run of the fake never needs more than 254.
    const auto fresh = [&](const std::string& prefix, FakeMcastGroup* group) {
      // The check comes before a number is taken, so the highest number ever handed out is 254.
      if (next_group_ > 254) return false;
      *group = NextGroupNL(prefix);
      return true;
    };
    const auto mine = sender_groups_.find({sid, joiner});
    // A participant that joins again keeps its sender group and key.
    if (mine != sender_groups_.end()) {
      own = mine->second;
    } else {
      if (!fresh("239.255.80.", &own) ||
          !mcast_relay_->joinSenderGroup(own.address, own.port, mcast_local_address_)) {
        problems_.push_back("CONFERENCE: no sender group for " + joiner);
        return false;
      }
      // Recorded only after the relay accepted the group.
      sender_groups_[{sid, joiner}] = own;
    }
    // Each pair of participants: a receiver group for each direction, made once.
    const auto route = [&](const std::string& receiver, const std::string& sender,
                           const FakeMcastGroup& from, FakeMcastGroup* group) {
      // The key is (sid, receiver, sender), so each direction of each pair is made once and reused
      // on later joins.
      const auto key = std::make_tuple(sid, receiver, sender);
      const auto known = receiver_groups_.find(key);
      if (known != receiver_groups_.end()) {
        *group = known->second;
        return true;
      }
      if (!fresh("239.255.81.", group) ||
          !mcast_relay_->addReceiverGroup(group->address, group->port, group->key,
                                          mcast_local_address_, {from.address, from.port})) {
        problems_.push_back("CONFERENCE: no receiver group for " + receiver + " of " + sender);
        return false;
      }
      receiver_groups_[key] = *group;
      return true;
    };
    // Only participants of this sid that already have a sender group are paired, which means only
    // those who joined by multicast; the joiner itself is skipped.
    for (const auto& [room_user, group] : sender_groups_) {
      const auto& [room, other] = room_user;
      if (room != sid || other == joiner) continue;
      FakeMcastGroup to_other;
      FakeMcastGroup to_joiner;
      // If this fails partway, groups made so far stay recorded and are reused by a later join.
      if (!route(other, joiner, own, &to_other) || !route(joiner, other, group, &to_joiner)) {
        return false;
      }
      // `to_notify` pairs the other participant with the group that carries the joiner's stream to
      // it. `for_joiner` pairs the other sender with the group through which the joiner receives
      // that sender's stream.
      to_notify.emplace_back(other, to_other);
      for_joiner.emplace_back(other, to_joiner);
    }
  }
  *sender_notice = WithMethod("SenderConnected");
  sender_notice->AddValue("Result", int32_t{2});
  sender_notice->AddValue("Conference", sid.c_str());
  sender_notice->AddValue("UserName", joiner.c_str());
  sender_notice->AddValue("Port", static_cast<int32_t>(own.port));
  sender_notice->AddValue("McastIp", own.address.c_str());
  sender_notice->AddValue("Key", static_cast<int32_t>(own.key));
  // The joiner's own receive notices are queued before the ones for the others.
  for (const auto& [sender, group] : for_joiner) {
    receiver_notices->emplace_back(joiner, ReceiverConnected(sid, sender, group));
  }
  for (const auto& [receiver, group] : to_notify) {
    receiver_notices->emplace_back(receiver, ReceiverConnected(sid, joiner, group));
  }
  return true;
}

// Uses the caps the sender last sent with Invite, Accept or Join. Without them, no ClientCaps
// field is added.
HX_Container FakeConference::ReceiverConnected(const std::string& sid, const std::string& sender,
                                               const FakeMcastGroup& group) {
  std::vector<uint8_t> caps;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = caps_.find(sender);
    if (found != caps_.end()) caps = found->second;
  }
  HX_Container notice = WithMethod("ReceiverConnected");
  notice.AddValue("Type", int32_t{6});
  notice.AddValue("UserName", sender.c_str());
  notice.AddValue("Conference", sid.c_str());
  notice.AddValue("Result", int32_t{2});
  // Audio and video, the device on: what a participant that just joined sends.
  notice.AddValue("MediaFiltr", int32_t{0x300});
  notice.AddValue("DeviceStatus", int32_t{0x10001});
  AddBinary(notice, "ClientCaps", caps);
  notice.AddValue("Name", sender.c_str());
  notice.AddValue("Port", static_cast<int32_t>(group.port));
  notice.AddValue("McastIp", group.address.c_str());
  notice.AddValue("Key", static_cast<int32_t>(group.key));
  return notice;
}

// Sent on the NET_CONFIG service, with the media server's single endpoint encoded into EpConfig.
void FakeConference::AnnounceMediaServer(FakeConnection& connection, const MediaServer& server) {
  HX_Container update = WithMethod("UpdateConfiguration");
  update.AddValue("Name", server.server_id.c_str());
  const std::vector<uint8_t> blob = EncodeEndpointList({server.endpoint});
  AddBinary(update, "EpConfig", blob);
  connection.Send(ServiceMessage("NET_CONFIG", "NET_CONFIG", update));
}

void FakeConference::AddConference(const FakeConferenceRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  conferences_[record.sid] = record;
}

// Only conferences with a nonzero type qualify. The user is added to the participants before the
// invite goes out, and stays added when delivery fails and false is returned.
bool FakeConference::InviteToGroup(const std::string& sid, const std::string& user) {
  FakeConferenceRecord record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = conferences_.find(sid);
    if (found == conferences_.end() || found->second.type == 0) return false;
    found->second.participants.insert(user);
    record = found->second;
  }
  HX_Container invite = WithMethod("InviteToMulti");
  invite.AddValue("UserName", record.owner.c_str());
  invite.AddValue("Conference", sid.c_str());
  invite.AddValue("Type", record.type);
  invite.AddValue("SubType", record.sub_type);
  invite.AddValue("Scope", int32_t{0});
  invite.AddValue("topic", record.topic.c_str());
  invite.AddValue("Password", record.password.c_str());
  AddBinary(invite, "ClientCaps", record.owner_caps);
  return SendToUser(user, invite);
}

void FakeConference::SetParticipantsListener(FakeParticipantsListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  participants_listener_ = std::move(listener);
}

// Only types 5 and 6 qualify. kListAsked leaves the set unchanged but still reports it. The
// listener is copied and called after the lock is released, so a listener that calls back into
// this object does not block on `mutex_`.
bool FakeConference::ChangeParticipant(const std::string& sid, const std::string& user,
                                       FakeParticipantsEvent event) {
  FakeParticipantsListener listener;
  std::set<std::string> participants;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = conferences_.find(sid);
    if (found == conferences_.end() || (found->second.type != 5 && found->second.type != 6)) return false;
    if (event == FakeParticipantsEvent::kJoined) found->second.participants.insert(user);
    if (event == FakeParticipantsEvent::kLeft) found->second.participants.erase(user);
    participants = found->second.participants;
    listener = participants_listener_;
  }
  if (listener) listener(sid, user, event, participants);
  return true;
}

bool FakeConference::AddParticipant(const std::string& sid, const std::string& user) {
  return ChangeParticipant(sid, user, FakeParticipantsEvent::kJoined);
}

bool FakeConference::RemoveParticipant(const std::string& sid, const std::string& user) {
  return ChangeParticipant(sid, user, FakeParticipantsEvent::kLeft);
}

std::optional<FakeConferenceRecord> FakeConference::Conference(const std::string& sid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = conferences_.find(sid);
  if (found == conferences_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeConference::Sids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> sids;
  for (const auto& [sid, record] : conferences_) sids.push_back(sid);
  return sids;
}

// Returns a copy of the bodies received for `method`, in arrival order; a method never seen gives
// an empty list.
std::vector<HX_Container> FakeConference::Received(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = received_.find(method);
  return found != received_.end() ? found->second : std::vector<HX_Container>();
}

std::vector<HX_Container> FakeConference::Logged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logged_;
}

std::vector<std::string> FakeConference::Undelivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return undelivered_;
}

std::vector<std::string> FakeConference::Problems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problems_;
}

std::vector<std::vector<FakeEndpoint>> FakeConference::ConnectFailureEndpoints() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_endpoints_;
}

void FakeConference::Problem(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  problems_.push_back(text);
}

// A connection id of 0 means the user has no connection.
bool FakeConference::SendToUser(const std::string& user, const HX_Container& body) {
  const int connection = services_.ConnectionOfUser(user);
  if (connection == 0) return false;
  return services_.SendToClient(connection, "CONFERENCE", body);
}

// A failed delivery is recorded as "user: Method".
void FakeConference::Deliver(const std::string& user, const HX_Container& body) {
  if (SendToUser(user, body)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  undelivered_.push_back(user + ": " + Text(body, "Method"));
}

void FakeConference::OnLog(const ReceivedMessage& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  logged_.push_back(message.body);
}

// Every CONFERENCE message is recorded before the sender check, including messages from clients
// that are not logged in.
void FakeConference::OnConference(FakeConnection& connection, const ReceivedMessage& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_[message.method].push_back(message.body);
  }
  const std::string sender = services_.LoggedInUser(connection.id());
  const std::string& method = message.method;
  if (sender.empty()) {
    Problem("CONFERENCE: '" + method + "' from a client that is not logged in");
    return;
  }
  if (method == "CreateConference") {
    OnCreate(connection, message);
  } else if (method == "Invite") {
    OnInvite(sender, message);
  } else if (method == "Accept") {
    OnAccept(sender, message);
  } else if (method == "Reject") {
    OnReject(sender, message);
  } else if (method == "Join") {
    OnJoin(connection, sender, message);
  } else if (method == "ReqInvite") {
    // The request goes to the user named in CallId, with the asker's name in UserName, CallId and
    // DisplayName; `id` is copied only when it is non-empty.
    HX_Container forward = WithMethod("ReqInvite");
    forward.AddValue("UserName", sender.c_str());
    forward.AddValue("CallId", sender.c_str());
    forward.AddValue("DisplayName", sender.c_str());
    const std::string id = Text(message.body, "id");
    if (!id.empty()) forward.AddValue("id", id.c_str());
    Deliver(Text(message.body, "CallId"), forward);
  } else if (method == "Hangup") {
    OnHangup(sender, Text(message.body, "Conference"));
  } else if (method == "DeleteConference") {
    OnDelete(Text(message.body, "Name"));
  } else if (method == "ConfigurationUpdated") {
    // Passed on unchanged to the destination user named in the frame.
    Deliver(message.frame.names.dst_user, message.body);
  } else if (method == "RoleEvent") {
    OnRoleEvent(sender, message);
  } else if (method == "SearchAddressBook") {
    int32_t book = 0;
    Integer(message.body, "AddressBook", book);
    // Only address book 7 counts: the sender then gets the participant list through the listener,
    // as kListAsked.
    if (book == 7) ChangeParticipant(Text(message.body, "Conference"), sender, FakeParticipantsEvent::kListAsked);
  } else if (method == "ConnectFailure") {
    const std::vector<uint8_t> blob = Binary(message.body, "EpConfig");
    // Each readable EpConfig list is kept in arrival order; an unreadable one is recorded as a
    // problem instead.
    auto endpoints = DecodeEndpointList(blob.data(), blob.size());
    if (!endpoints) {
      Problem("CONFERENCE: unreadable EpConfig");
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    failure_endpoints_.push_back(std::move(*endpoints));
  }
}

void FakeConference::OnRoleEvent(const std::string& sender, const ReceivedMessage& message) {
  // Type defaults to 3, so a RoleEvent without a Type is ignored; only type 0 goes on to the
  // owner.
  int32_t type = 3;
  Integer(message.body, "Type", type);
  if (type != 0) return;
  const std::string sid = Text(message.body, "Conference");
  std::string owner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = conferences_.find(sid);
    if (found == conferences_.end()) {
      problems_.push_back("CONFERENCE: RoleEvent for unknown conference '" + sid + "'");
      return;
    }
    owner = found->second.owner;
  }
  // The owner learns who asks, the role and the preview as the asker sent them.
  HX_Container query = WithMethod("RoleEvent");
  query.AddValue("Conference", sid.c_str());
  query.AddValue("Type", int32_t{0});
  query.AddValue("UserName", sender.c_str());
  // Only the keys present in the request are copied.
  for (const char* key : {"Role", "PreviewWidthParam", "PreviewHeightParam"}) {
    int32_t value = 0;
    if (Integer(message.body, key, value)) query.AddValue(key, value);
  }
  const std::vector<uint8_t> preview = Binary(message.body, "PreviewBodyParam");
  if (!preview.empty()) AddBinary(query, "PreviewBodyParam", preview);
  Deliver(owner, query);
}

bool FakeConference::SendTryAcceptDirect(const std::string& user, const std::string& sid) {
  const int connection = services_.ConnectionOfUser(user);
  if (connection == 0) return false;
  HX_Container body = WithMethod("TryAcceptDirect");
  body.AddValue("Name", sid.c_str());
  // Goes out on the CLIENT service, not CONFERENCE.
  return services_.SendToClient(connection, "CLIENT", body);
}

// Without a scripted answer the result is 1. A sid number is used up even when no record is kept.
// A nonzero Type with a media server set puts the sid under that server's id, for example "c4@"
// plus its id. A record is kept only for result 1, and an answer without a result sends no reply.
void FakeConference::OnCreate(FakeConnection& connection, const ReceivedMessage& message) {
  FakeCreateAnswer answer;
  answer.result = 1;
  std::string sid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!create_script_.empty()) {
      answer = create_script_.front();
      create_script_.erase(create_script_.begin());
    }
    int32_t type = 0;
    Integer(message.body, "Type", type);
    const bool onMediaServer = type != 0 && media_server_;
    sid = "c" + std::to_string(next_sid_++) + "@" +
          (onMediaServer ? media_server_->server_id : server_id_);
    if (answer.result && *answer.result == 1) {
      FakeConferenceRecord record;
      record.sid = sid;
      record.owner = services_.LoggedInUser(connection.id());
      record.type = type;
      Integer(message.body, "SubType", record.sub_type);
      record.name = Text(message.body, "Name");
      record.password = Text(message.body, "Password");
      record.participants.insert(record.owner);
      record.owner_caps = Binary(message.body, "ClientCaps");
      conferences_[sid] = record;
    }
  }
  if (!answer.result) return;
  HX_Container reply = WithMethod("ConferenceCreated");
  reply.AddValue("Result", *answer.result);
  reply.AddValue("Name", sid.c_str());
  // The scripted delay pauses the connection before the reply is sent.
  if (answer.delay.count() > 0) connection.Pause(answer.delay);
  connection.Send(ServiceMessage("CONFERENCE", "CONFERENCE", reply));
}

// The sender's caps are stored even for an unknown conference. The invited user joins the
// participants before delivery. Without a Type field the invite is a direct call carrying the
// caller's DirectConnect value (0 when absent); with a Type it becomes InviteToMulti.
void FakeConference::OnInvite(const std::string& sender, const ReceivedMessage& message) {
  const HX_Container& body = message.body;
  const std::string sid = Text(body, "Conference");
  const std::string invited = Text(body, "CallId");
  const std::vector<uint8_t> caps = Binary(body, "ClientCaps");
  int32_t type = 0;
  const bool group = Integer(body, "Type", type);
  FakeConferenceRecord record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    caps_[sender] = caps;
    const auto found = conferences_.find(sid);
    if (found == conferences_.end()) {
      problems_.push_back("CONFERENCE: Invite for unknown conference '" + sid + "'");
      return;
    }
    found->second.participants.insert(invited);
    // Only the owner's Invite replaces the owner caps that InviteToGroup and Accept hand on.
    if (found->second.owner == sender) found->second.owner_caps = caps;
    record = found->second;
  }
  if (!group) {
    HX_Container invite = WithMethod("Invite");
    invite.AddValue("CallId", invited.c_str());
    invite.AddValue("Name", sender.c_str());
    invite.AddValue("Conference", sid.c_str());
    invite.AddValue("DisplayName", sender.c_str());
    invite.AddValue("Password", record.password.c_str());
    int32_t direct = 0;
    Integer(body, "DirectConnect", direct);
    invite.AddValue("DirectConnect", direct);
    AddBinary(invite, "ClientCaps", caps);
    Deliver(invited, invite);
    return;
  }
  HX_Container invite = WithMethod("InviteToMulti");
  invite.AddValue("UserName", sender.c_str());
  invite.AddValue("Conference", sid.c_str());
  invite.AddValue("Type", type);
  invite.AddValue("SubType", record.sub_type);
  int32_t scope = 0;
  invite.AddValue("Scope", scope);
  invite.AddValue("topic", Text(body, "topic").c_str());
  invite.AddValue("Password", Text(body, "Password").c_str());
  bool has_id = false;
  const std::string id = Text(body, "id", &has_id);
  if (has_id) invite.AddValue("id", id.c_str());
  AddBinary(invite, "ClientCaps", caps);
  Deliver(invited, invite);
}

void FakeConference::OnAccept(const std::string& sender, const ReceivedMessage& message) {
  const HX_Container& body = message.body;
  const std::string sid = Text(body, "Conference");
  FakeConferenceRecord record;
  int32_t direct;
  std::vector<uint8_t> callee_caps = Binary(body, "ClientCaps");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = conferences_.find(sid);
    if (found == conferences_.end()) {
      problems_.push_back("CONFERENCE: Accept for unknown conference '" + sid + "'");
      return;
    }
    caps_[sender] = callee_caps;
    record = found->second;
    // The DirectConnect value comes from SetAcceptDirectConnect, not from the message.
    direct = accept_direct_;
  }
  const std::string key = Text(body, "SymKey");
  auto accept = [&](const std::string& other, const std::vector<uint8_t>& caps) {
    HX_Container a = WithMethod("Accept");
    a.AddValue("Instance", other.c_str());
    a.AddValue("Conference", sid.c_str());
    a.AddValue("DisplayName", other.c_str());
    AddBinary(a, "ClientCaps", caps);
    a.AddValue("SymKey", key.c_str());
    a.AddValue("DirectConnect", direct);
    a.AddValue("CMRFlags", int32_t{0});
    return a;
  };
  // The caller learns of the callee, the callee of the caller.
  Deliver(record.owner, accept(sender, callee_caps));
  // Both Accept notices carry the same SymKey and DirectConnect value.
  Deliver(sender, accept(record.owner, record.owner_caps));
}

void FakeConference::OnReject(const std::string& sender, const ReceivedMessage& message) {
  const HX_Container& body = message.body;
  const std::string sid = Text(body, "Conference");
  std::string other = Text(body, "Name");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = conferences_.find(sid);
    // The rejection goes to the owner unless the rejecter is the owner; then it goes to the user
    // named in Name.
    if (found != conferences_.end() && found->second.owner != sender) other = found->second.owner;
  }
  HX_Container reject = WithMethod("Reject");
  reject.AddValue("Conference", sid.c_str());
  reject.AddValue("Name", sender.c_str());
  int32_t cause = 0;
  Integer(body, "Cause", cause);
  reject.AddValue("Cause", cause);
  Deliver(other, reject);
}

// Only conferences of type 5 or 6 are known, and they are answered with Result 6; anything else
// gets Result 2 and no details. The media server is announced only when the sid ends in "@" plus
// the media server's id and is longer than that suffix.
void FakeConference::OnJoin(FakeConnection& connection, const std::string& sender,
                            const ReceivedMessage& message) {
  const std::string sid = Text(message.body, "Name");
  HX_Container reply = WithMethod("Join");
  FakeConferenceRecord record;
  bool known = false;
  std::optional<MediaServer> media;
  bool sender_connected_first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    caps_[sender] = Binary(message.body, "ClientCaps");
    sender_connected_first = sender_connected_first_;
    const auto found = conferences_.find(sid);
    if (found != conferences_.end() && (found->second.type == 5 || found->second.type == 6)) {
      found->second.participants.insert(sender);
      record = found->second;
      known = true;
      const std::string suffix = media_server_ ? "@" + media_server_->server_id : std::string();
      if (!suffix.empty() && sid.size() > suffix.size() &&
          sid.compare(sid.size() - suffix.size(), suffix.size(), suffix) == 0) {
        media = media_server_;
      }
    }
  }
  reply.AddValue("Result", int32_t{known ? 6 : 2});
  reply.AddValue("Conference", sid.c_str());
  HX_Container sender_notice;
  std::vector<std::pair<std::string, HX_Container>> receiver_notices;
  // Multicast happens only for a known type 6 conference whose JoinMulticast succeeded.
  const bool multicast = known && record.type == 6 &&
                         JoinMulticast(sid, sender, &sender_notice, &receiver_notices);
  const auto send_sender_notice = [&] {
    connection.Send(ServiceMessage("CONFERENCE", "CONFERENCE", sender_notice));
  };
  // SetSenderConnectedFirst picks whether SenderConnected goes before the Join reply or after it.
  if (multicast && sender_connected_first) send_sender_notice();
  if (known) {
    // Sent first: the joining client looks for the conference's media server as soon as it
    // reads the answer.
    if (media) AnnounceMediaServer(connection, *media);
    reply.AddValue("Name", record.name.c_str());
    reply.AddValue("UserName", record.owner.c_str());
    reply.AddValue("CallId", sid.c_str());
    reply.AddValue("topic", record.topic.c_str());
    reply.AddValue("Type", record.type);
    reply.AddValue("SubType", record.sub_type);
    reply.AddValue("MaxCast", int32_t{16});
    reply.AddValue("MaxPartisipants", int32_t{16});
    reply.AddValue("SVCMode", int32_t{0});
    reply.AddValue("LStatus", int32_t{0});
    reply.AddValue("Scope", int32_t{1});
  }
  connection.Send(ServiceMessage("CONFERENCE", "CONFERENCE", reply));
  if (multicast && !sender_connected_first) send_sender_notice();
  // The streams to receive come once the joiner is in: its own join completes first.
  for (const auto& [user, notice] : receiver_notices) {
    // Notices for the joiner go out on this connection; the others go through Deliver and may end
    // up undelivered.
    if (user == sender) {
      connection.Send(ServiceMessage("CONFERENCE", "CONFERENCE", notice));
    } else {
      Deliver(user, notice);
    }
  }
  // The listener hears of the join only after every message has been sent.
  if (known) ChangeParticipant(sid, sender, FakeParticipantsEvent::kJoined);
}

void FakeConference::OnHangup(const std::string& sender, const std::string& sid) {
  std::set<std::string> others;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = conferences_.find(sid);
    // Only a non-owner participant of a type 5 room leaves on its own; in every other case
    // `others` stays empty.
    const bool leaves = found != conferences_.end() && found->second.type == 5 &&
                        found->second.owner != sender &&
                        found->second.participants.count(sender) != 0;
    if (leaves) {
      others = found->second.participants;
      others.erase(sender);
    }
  }
  // A call, or a room its owner hangs up: the conference ends for everybody.
  if (others.empty()) {
    // This also covers an unknown sid, for which OnDelete does nothing.
    OnDelete(sid);
    return;
  }
  ChangeParticipant(sid, sender, FakeParticipantsEvent::kLeft);
  HX_Container left = WithMethod("ConferenceDeleted");
  left.AddValue("Name", sid.c_str());
  left.AddValue("Result", int32_t{0});
  // The leaver alone is told the conference is deleted; for everyone else it goes on.
  Deliver(sender, left);
  // The others' receive streams of the leaver have nothing left to receive.
  HX_Container gone = WithMethod("ReceiverConnected");
  gone.AddValue("Type", int32_t{5});
  gone.AddValue("UserName", sender.c_str());
  gone.AddValue("Conference", sid.c_str());
  gone.AddValue("Result", int32_t{3});
  gone.AddValue("MediaFiltr", int32_t{0});
  gone.AddValue("Name", sender.c_str());
  for (const std::string& user : others) Deliver(user, gone);
}

// Every participant gets ConferenceDeleted, including the one who hung up. The record is erased
// before the sends, so a repeated delete finds nothing.
void FakeConference::OnDelete(const std::string& sid) {
  std::set<std::string> parties;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = conferences_.find(sid);
    if (found == conferences_.end()) return;
    parties = found->second.participants;
    conferences_.erase(found);
  }
  HX_Container deleted = WithMethod("ConferenceDeleted");
  deleted.AddValue("Name", sid.c_str());
  deleted.AddValue("Result", int32_t{0});
  for (const std::string& user : parties) Deliver(user, deleted);
}

}  // namespace hx::testing
