/*
 * Fakes a presence service: it records every request, keeps each user's status and extended-status
 * fields, tracks each connection's subscriptions and sequence numbers, and pushes "UpdateStatus"
 * messages to subscribers. Handlers do their work under mutex_ and collect Push entries; Send then
 * delivers them, calling SendToClient outside the lock and applying the drop and hold settings to
 * counted pushes. Methods ending in NL expect mutex_ to be held by the caller. WatchConference
 * connects a conference's participant events to "SendPartsList" messages, which have their own
 * per-sid sequence and their own drop count. User names are lowercased before every lookup.
 */
#include "testing/fake_server/fake_presence.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace hx::testing {

namespace {

constexpr char kService[] = "PRESENCE";

// Lowercasing makes "Alice@X" and "alice@x" share one state, subscription and role entry.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

HX_Container StatusBody(int32_t sequence) {
  HX_Container body;
  body.AddValue("Method", "UpdateStatus");
  body.AddValue("SeqID", sequence);
  return body;
}

// Every "CallId" entry of a request.
std::vector<std::string> CallIds(const HX_Container& body) {
  std::vector<std::string> ids;
  body.Reset();
  while (body.Next()) {
    std::string id;
    if (std::string(body.GetName()) == "CallId" && body.GetValue(id)) ids.push_back(Lower(id));
  }
  return ids;
}

}  // namespace

FakePresence::FakePresence(FakeServer& server, FakeServices& services) : server_(server), services_(services) {
  // Registered here and cleared in the destructor, so the server stops calling into this object
  // once it is gone.
  server_.SetServiceHandler(kService, [this](FakeConnection& connection, const ReceivedMessage& message) {
    OnPresence(connection, message);
  });
}

FakePresence::~FakePresence() { server_.SetServiceHandler(kService, nullptr); }

void FakePresence::OnPresence(FakeConnection& connection, const ReceivedMessage& message) {
  // The sender is empty for a connection that is not logged in; its UpdateStatus is then recorded
  // but not applied.
  const std::string sender = Lower(services_.LoggedInUser(connection.id()));
  std::vector<Push> pushes;
  bool counted = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every request is recorded under its method name before it is handled, including methods with
    // no branch below.
    received_[message.method].push_back(message.body);
    const HX_Container& body = message.body;
    if (message.method == "UpdateStatus" && !sender.empty()) {
      int32_t status = 0;
      size_t size = sizeof(status);
      body.GetValue("UserPresStatus", HX_CNT_INTEGER_VT, &status, size);
      HX_Container ext;
      const bool hasExt = body.GetValue("ExtSt", ext);
      ApplyNL(sender, status, hasExt ? &ext : nullptr, pushes);
    } else if (message.method == "Subscribe") {
      const std::vector<std::string> ids = CallIds(body);
      std::set<std::string>& subscribed = subscriptions_[connection.id()];
      subscribed.insert(ids.begin(), ids.end());
      int32_t cause = 0;
      size_t size = sizeof(cause);
      body.GetValue("Cause", HX_CNT_INTEGER_VT, &cause, size);
      // With Cause 1, the answer lists every user the connection has ever subscribed to. Otherwise
      // it lists only the users named now, and no answer is sent if none are named.
      if (cause == 1) {
        pushes.push_back(ListNL(connection.id(), {subscribed.begin(), subscribed.end()}, true));
      } else if (!ids.empty()) {
        pushes.push_back(ListNL(connection.id(), ids, false));
      }
      counted = false;  // answers are never dropped nor held
    } else if (message.method == "Unsubscribe") {
      for (const std::string& id : CallIds(body)) subscriptions_[connection.id()].erase(id);
    } else if (message.method == "GetAllUserStatus") {
      HX_Container answer;
      answer.AddValue("Method", "GetAllUserStatus");
      // The answer carries the current sequence, and the list that follows increments it. Example:
      // at 3, the answer says 3 and the list says 4; a new connection starts at 0.
      answer.AddValue("SeqID", sequence_[connection.id()]);
      pushes.push_back({connection.id(), answer});
      const std::set<std::string>& subscribed = subscriptions_[connection.id()];
      pushes.push_back(ListNL(connection.id(), {subscribed.begin(), subscribed.end()}, true));
      counted = false;
    }
  }
  // Pushes are delivered after the lock is released; Send takes the lock again for each push.
  Send(std::move(pushes), counted);
}

void FakePresence::SetUserStatus(const std::string& user, int32_t status, const HX_Container* ext) {
  std::vector<Push> pushes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ApplyNL(Lower(user), status, ext, pushes);
  }
  Send(std::move(pushes), true);
}

// Stores the status and merges extended fields: each field other than "Cause" and "DelExtSt" is
// copied into its own container under its name. Names listed in "DelExtSt" are erased after the
// walk, so a deletion wins over a field of the same name set in the same message. One push then
// goes to each connection subscribed to `user`, and that connection's sequence is incremented.
void FakePresence::ApplyNL(const std::string& user, int32_t status, const HX_Container* ext, std::vector<Push>& out) {
  UserState& state = users_[user];
  state.status = status;
  if (ext != nullptr) {
    std::vector<std::string> erased;
    ext->Reset();
    while (ext->Next()) {
      const std::string name = ext->GetName();
      std::string value;
      if (name == "DelExtSt") {
        if (ext->GetValue(value)) erased.push_back(value);
      } else if (name != "Cause") {
        HX_Container one;
        ext->AttachCurrentTo(one);
        state.ext[name] = one;
      }
    }
    for (const std::string& name : erased) state.ext.erase(name);
  }
  for (auto& [connection, subscribed] : subscriptions_) {
    if (subscribed.count(user) == 0) continue;
    HX_Container body = StatusBody(++sequence_[connection]);
    body.AddValue("CallId", user.c_str());
    body.AddValue("UserPresStatus", status);
    // The push carries the extended status as received, not the merged state.
    if (ext != nullptr && !ext->IsEmpty()) body.AddValue("ExtSt", *ext);
    out.push_back({connection, body});
  }
}

// Each list increments its connection's sequence. A complete list is marked with Cause 1.
FakePresence::Push FakePresence::ListNL(int connection, const std::vector<std::string>& users, bool complete) {
  HX_Container body = StatusBody(++sequence_[connection]);
  if (complete) body.AddValue("Cause", 1);
  for (const std::string& user : users) AddUserNL(body, user);
  return {connection, body};
}

void FakePresence::AddUserNL(HX_Container& body, const std::string& user) const {
  body.AddValue("CallId", user.c_str());
  const auto found = users_.find(user);
  // A user never seen reports status 0.
  body.AddValue("UserPresStatus", found != users_.end() ? found->second.status : 0);
  // ExtSt is added only when fields are stored; it then holds Cause 1 followed by each stored
  // field.
  if (found == users_.end() || found->second.ext.empty()) return;
  HX_Container ext;
  ext.AddValue("Cause", 1);
  for (const auto& [name, one] : found->second.ext) one.AttachToCnt(ext);
  body.AddValue("ExtSt", ext);
}

// Only counted pushes are affected by the settings. The drop count is checked first, then the
// hold. A held push is released right after the next counted push that is sent, so the order is
// swapped: with a hold set, pushes A then B arrive as B then A. Uncounted pushes never release the
// held one.
void FakePresence::Send(std::vector<Push> pushes, bool counted) {
  for (Push& push : pushes) {
    std::vector<Push> now;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (counted && drop_ > 0) {
        --drop_;
        continue;
      }
      if (counted && hold_) {
        hold_ = false;
        held_ = std::move(push);
        continue;
      }
      now.push_back(std::move(push));
      if (counted && held_) {
        now.push_back(std::move(*held_));
        held_.reset();
      }
    }
    // Sending happens outside the lock, one push at a time.
    for (const Push& out : now) services_.SendToClient(out.connection, kService, out.body);
  }
}

void FakePresence::WatchConference(FakeConference* conference) {
  if (conference == nullptr) return;
  conference->SetParticipantsListener([this](const std::string& sid, const std::string& user,
                                             FakeParticipantsEvent event,
                                             const std::set<std::string>& participants) {
    OnParticipants(sid, user, event, participants);
  });
}

void FakePresence::OnParticipants(const std::string& sid, const std::string& user, FakeParticipantsEvent event,
                                  const std::set<std::string>& participants) {
  int32_t sequence = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sequence is per sid, and every list caused by one event shares it.
    sequence = ++part_sequence_[sid];
  }
  // Asking for the list sends the full list (type 1) to the asker alone.
  if (event == FakeParticipantsEvent::kListAsked) {
    SendPartList(user, sid, 1, sequence, participants);
    return;
  }
  // If the acting user appears in `participants`, they get the full list. Every other user gets
  // type 2 on a join and type 3 on any other event, listing the acting user only. Example: carol
  // joins {alice, carol}, so carol gets type 1 listing both and alice gets type 2 listing carol.
  for (const std::string& other : participants) {
    if (other == user) {
      SendPartList(user, sid, 1, sequence, participants);
    } else {
      SendPartList(other, sid, event == FakeParticipantsEvent::kJoined ? 2 : 3, sequence, {user});
    }
  }
}

void FakePresence::SendPartList(const std::string& user, const std::string& sid, int32_t type, int32_t sequence,
                                const std::set<std::string>& listed) {
  std::map<std::string, int32_t> roles;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The drop count is spent per message, not per event, so dropping 1 skips only the first list
    // sent for an event.
    if (drop_lists_ > 0) {
      --drop_lists_;
      return;
    }
    // The roles are copied under the lock so the body can be built without holding it.
    roles = roles_;
  }
  HX_Container body;
  body.AddValue("Method", "SendPartsList");
  body.AddValue("Conference", sid.c_str());
  body.AddValue("Type", type);
  body.AddValue("SeqID", sequence);
  for (const std::string& id : listed) {
    body.AddValue("UserName", id.c_str());
    body.AddValue("DisplayName", id.c_str());
    const auto role = roles.find(Lower(id));
    // Users with no role set get role 1.
    body.AddValue("Role", role != roles.end() ? role->second : 1);
    body.AddValue("DeviceStatus", 0x10001);
    body.AddValue("IsOperator", false);
    body.AddValue("VideoType", 0);
  }
  const int connection = services_.ConnectionOfUser(user);
  // The message is sent only if `user` has a connection (a non-zero id); otherwise it is quietly
  // skipped.
  if (connection != 0) services_.SendToClient(connection, kService, body);
}

void FakePresence::DropNextPartLists(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new count replaces any that is left, rather than adding to it.
  drop_lists_ = count;
}

void FakePresence::SetParticipantRole(const std::string& user, int32_t role) {
  std::lock_guard<std::mutex> lock(mutex_);
  roles_[Lower(user)] = role;
}

void FakePresence::DropNextPushes(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_ = count;
}

void FakePresence::HoldNextPush() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
}

int32_t FakePresence::StatusOf(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = users_.find(Lower(user));
  return found != users_.end() ? found->second.status : 0;
}

HX_Container FakePresence::ExtStatusOf(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mutex_);
  HX_Container ext;
  const auto found = users_.find(Lower(user));
  if (found == users_.end()) return ext;
  // Returns the stored fields without the "Cause" entry that AddUserNL adds; an unknown user gives
  // an empty container.
  for (const auto& [name, one] : found->second.ext) one.AttachToCnt(ext);
  return ext;
}

std::vector<HX_Container> FakePresence::Received(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = received_.find(method);
  return found != received_.end() ? found->second : std::vector<HX_Container>();
}

std::set<std::string> FakePresence::SubscriptionsOf(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = subscriptions_.find(connection);
  return found != subscriptions_.end() ? found->second : std::set<std::string>();
}

}  // namespace hx::testing
