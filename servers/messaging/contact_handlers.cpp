// Contact requests: profile and password changes, contact and group
// operations, the add-friend exchange and searches.
#include "servers/messaging/request_handlers.h"

#include "shared/protocol/command_codes.h"
#include "shared/protocol/session_records.h"

#include <algorithm>

namespace zarvelin::messaging {

namespace {

// Counts matches sent, not accounts looked at. The closing cmdFindEnd record goes out even when
// the search stops here.
constexpr std::size_t kMaxSearchResults = 100;

// An empty needle matches everything, so a search field left blank does not filter.
bool Contains(const std::string &haystack, const std::string &needle) {
  return needle.empty() || haystack.find(needle) != std::string::npos;
}

// The requester's side of an add-friend record (108), from his account.
void CopyRequester(const FixtureAccount &requester, TAddFriendRequest &record) {
  // These fields come from the stored account and overwrite whatever the client put in its record,
  // so the other user sees the requester as the server knows him.
  record.RequesterLoginName = requester.name;
  record.RequesterNickName = requester.nickname;
  record.RequesterProvince = requester.province;
  record.RequesterCity = requester.city;
  record.Validation = requester.validation;
}

} // namespace

// Answers each record that decodes, also a refused one: the reply is the request itself with the
// link's user id and Accepted telling the outcome. A record that does not decode gets no answer.
void HandleModifyUserInfo(Request &r) {
  auto req = Decode<TUserProfile>(r.record);
  if (!req) {
    return;
  }
  TUserProfile reply = *req;
  reply.UserId = r.link.user;
  reply.Accepted = false;
  FixtureAccount *a = r.state.FindAccount(r.link.user);
  // A link may change only the profile of the user logged in on it. For another id nothing is
  // stored and Accepted stays false.
  if (a != nullptr && req->UserId == r.link.user) {
    a->nickname = req->NickName;
    a->picture = req->Picture;
    a->sex = req->Sex;
    a->signature = req->Signature;
    a->province = req->Province;
    a->city = req->City;
    a->email = req->Email;
    a->telephone = req->Telephone;
    a->mobile = req->Mobile;
    a->birthday = req->Birthday;
    a->validation = req->Validation;
    reply.Accepted = true;
    // The contacts refresh the profile texts (kind 20).
    TUserInfo info;
    info.Kind = Wire(TFriendInfoKind::Profile);
    info.UserId = a->id;
    CopyProfile(*a, info);
    info.State = r.link.state;
    // Built once after the account has its new values; each watcher then gets the same bytes.
    Bytes bytes = BuildServerCommand(cmdFriendNotice, info);
    for (auto &watcher : r.state.Watchers(a->id)) {
      r.out.push_back({watcher->id, bytes, false});
    }
  }
  // Put at the front, because the notices to the watchers are already queued and the sender's
  // confirmation has to leave before them.
  r.out.insert(r.out.begin(), {r.link.id, BuildServerCommand(cmdUserInfoChanged, reply), false});
}

// Follows the same pattern as the profile change: the reply echoes the request, and Changed
// becomes true only when the digest was stored. A digest that fails IsLowerHex32 leaves the old
// one in place.
void HandleModifyPassword(Request &r) {
  auto req = Decode<TPasswordChange>(r.record);
  if (!req) {
    return;
  }
  TPasswordChange reply = *req;
  reply.UserId = r.link.user;
  reply.Changed = false;
  FixtureAccount *a = r.state.FindAccount(r.link.user);
  if (a != nullptr && req->UserId == r.link.user && IsLowerHex32(req->PasswordDigest)) {
    a->passwordMd5 = req->PasswordDigest;
    reply.Changed = true;
  }
  r.out.push_back({r.link.id, BuildServerCommand(cmdPasswordChanged, reply), false});
}

// Changes the sender's contact list and answers with the other user's data. A record naming
// another user as sender, an unknown target or the sender himself as target is dropped without an
// answer.
void HandleFriendOperation(Request &r) {
  auto req = Decode<TFriendOperation>(r.record);
  if (!req || req->UserId != r.link.user) {
    return;
  }
  FixtureAccount *self = r.state.FindAccount(r.link.user);
  // Kind 2 (the find window's add by name) names the target by login name.
  const bool byName = req->Kind == Wire(TFriendOpKind::AddByLoginName);
  const FixtureAccount *other =
      byName ? r.state.FindAccountByName(req->Name) : r.state.FindAccount(req->OtherUserId);
  if (self == nullptr || other == nullptr || other->id == self->id) {
    return;
  }
  auto theirs = r.state.LinksOf(other->id);
  // Looks the contact entry up anew on each call, so the reply shows the list as it is at that
  // moment. Call it after a change to report new values, and before a removal to report the old
  // ones.
  auto info = [&](TFriendInfoKind kind) {
    TUserInfo u;
    u.Kind = Wire(kind);
    u.UserId = other->id;
    CopyProfile(*other, u);
    CopyPresence(*other, theirs, u);
    u.RegisterTime = other->registerTime;
    if (const FixtureContact *entry = FindEntry(*self, other->id)) {
      u.GroupId = entry->group;
      u.BlockedOrValidation = entry->blocked;
      u.Remark = entry->remark;
      u.StrangerKind = entry->relation;
    }
    return u;
  };
  // Points into the sender's contact list, or is null when the other user is not in it. Adding or
  // erasing contacts can invalidate it, so do not use it after either.
  FixtureContact *entry = FindEntry(*self, other->id);
  TFriendOpKind kind = static_cast<TFriendOpKind>(req->Kind);
  if (byName) {
    if (other->validation != Wire(TValidationChoice::Anyone)) {
      // One who wants to be asked arrives among the strangers.
      TUserInfo stranger = info(TFriendInfoKind::AddedAsStranger);
      stranger.GroupId = kStrangerGroupId;
      // This field has two meanings: the blocked flag for a contact, and the validation choice for
      // a stranger. No contact is stored on this path.
      stranger.BlockedOrValidation = other->validation;
      r.out.push_back({r.link.id, BuildServerCommand(cmdFriendReply, stranger), false});
      return;
    }
    // Anyone may add this user, so the add by name continues as a plain add. Left as it was, the
    // kind would reach the default case and be ignored.
    kind = TFriendOpKind::Add;
  }
  switch (kind) {
  case TFriendOpKind::Add: {
    if (entry == nullptr) {
      self->contacts.push_back({other->id, req->GroupId, "", 0, 0});
    } else {
      // Adding someone who is already a contact only moves him to the named group; his remark,
      // blocked flag and relation stay.
      entry->group = req->GroupId;
    }
    r.out.push_back(
        {r.link.id, BuildServerCommand(cmdFriendReply, info(TFriendInfoKind::Added)), false});
    // Tell the other user that he was added (108 kind 3).
    TAddFriendRequest added;
    added.Kind = Wire(TAddFriendKind::Added);
    added.RequesterId = self->id;
    added.TargetId = other->id;
    CopyRequester(*self, added);
    added.GroupId = req->GroupId;
    // One copy goes to each link of the added user; without a link the loop sends nothing.
    for (auto &c : theirs) {
      r.out.push_back({c->id, BuildServerCommand(cmdAddFriend, added), false});
    }
    return;
  }
  case TFriendOpKind::Delete:
    if (entry != nullptr) {
      // Has to be built before the erase, while the entry still supplies the group and remark for
      // the reply.
      TUserInfo removed = info(TFriendInfoKind::Removed);
      std::erase_if(self->contacts, [&](const FixtureContact &c) { return c.id == other->id; });
      r.out.push_back({r.link.id, BuildServerCommand(cmdFriendReply, removed), false});
    }
    return;
  case TFriendOpKind::SetRemarkAndBlock:
    if (entry != nullptr) {
      entry->remark = req->Remark;
      entry->blocked = req->Block ? 1 : 0;
      r.out.push_back(
          {r.link.id, BuildServerCommand(cmdFriendReply, info(TFriendInfoKind::Details)), false});
    }
    return;
  // Only reads. A contact is reported with his entry, anyone else as a stranger with the
  // validation choice that applies to adding him.
  case TFriendOpKind::AskAboutUser: {
    TUserInfo u =
        info(entry != nullptr ? TFriendInfoKind::Added : TFriendInfoKind::AddedAsStranger);
    if (entry == nullptr) {
      u.GroupId = kStrangerGroupId;
      u.BlockedOrValidation = other->validation;
    }
    r.out.push_back({r.link.id, BuildServerCommand(cmdFriendReply, u), false});
    return;
  }
  case TFriendOpKind::Move:
    if (entry != nullptr) {
      entry->group = req->GroupId;
      // An empty remark here means "keep the old one", while SetRemarkAndBlock stores an empty
      // remark and so clears it.
      if (!req->Remark.empty()) {
        entry->remark = req->Remark;
      }
      r.out.push_back({r.link.id,
                       BuildServerCommand(cmdFriendReply, info(TFriendInfoKind::GroupChanged)),
                       false});
    }
    return;
  default:
    return;
  }
}

void HandleGroupOperation(Request &r) {
  auto req = Decode<TGroupItem>(r.record);
  FixtureAccount *self = r.state.FindAccount(r.link.user);
  // In a request Position has to hold the sender's user id; otherwise the record is dropped.
  if (!req || self == nullptr || req->Position != r.link.user) {
    return;
  }
  TGroupItem echo = *req;
  auto group = std::find_if(self->groups.begin(), self->groups.end(),
                            [&](const FixtureGroup &g) { return g.id == req->GroupId; });
  switch (static_cast<TGroupOperation>(req->Operation)) {
  case TGroupOperation::Add: { // the server gives the id
    // Starts one below the first own id, so the first group gets kFirstOwnGroupId itself. After
    // that the highest id counts: with 5 and 7 above that start, the new group gets 8, and the gap
    // at 6 stays.
    std::int32_t id = kFirstOwnGroupId - 1;
    for (const FixtureGroup &g : self->groups) {
      id = std::max(id, g.id);
    }
    echo.GroupId = id + 1;
    self->groups.push_back({echo.GroupId, req->GroupName});
    break;
  }
  case TGroupOperation::Rename:
    if (group == self->groups.end()) {
      return;
    }
    group->name = req->GroupName;
    break;
  case TGroupOperation::Delete: // its contacts go back to the default group
    if (group == self->groups.end()) {
      return;
    }
    self->groups.erase(group);
    // Without this the contacts would keep the id of a group that is gone, and a later Add that
    // gives the same id again would pick them up.
    for (FixtureContact &c : self->contacts) {
      if (c.group == req->GroupId) {
        c.group = kDefaultGroupId;
      }
    }
    break;
  default:
    return;
  }
  // Reached only after a successful change, so the echo is the confirmation. For Add it also
  // carries the new id to the client.
  r.out.push_back({r.link.id, BuildServerCommand(cmdGroupOperation, echo), false});
}

// Carries both halves of the exchange: a Request goes on to the target, and his Answer goes back
// to the requester. Other kinds do nothing.
void HandleAddFriend(Request &r) {
  auto req = Decode<TAddFriendRequest>(r.record);
  if (!req) {
    return;
  }
  if (req->Kind == Wire(TAddFriendKind::Request)) {
    // A request with a validation text: the requester is the sender.
    FixtureAccount *self = r.state.FindAccount(r.link.user);
    if (req->RequesterId != r.link.user || self == nullptr ||
        r.state.FindAccount(req->TargetId) == nullptr) {
      return;
    }
    TAddFriendRequest ask = *req;
    // The record changes its kind on the way: what the requester sends as Request reaches the
    // target as AsksConsent.
    ask.Kind = Wire(TAddFriendKind::AsksConsent);
    CopyRequester(*self, ask);
    for (auto &c : r.state.LinksOf(req->TargetId)) {
      r.out.push_back({c->id, BuildServerCommand(cmdAddFriend, ask), false});
    }
    return;
  }
  if (req->Kind == Wire(TAddFriendKind::Answer)) {
    // The answer: the target of the original request is the sender.
    FixtureAccount *self = r.state.FindAccount(r.link.user);
    FixtureAccount *requester = r.state.FindAccount(req->RequesterId);
    // The answer keeps the roles of the request, so the one who answers must be its TargetId, not
    // its RequesterId.
    if (req->TargetId != r.link.user || self == nullptr || requester == nullptr) {
      return;
    }
    // Acceptance makes both users contacts of each other. GroupId applies to the requester's list,
    // with 0 meaning the default group. Entries that already exist are left alone.
    if (req->Answer == kAddFriendAccepted) {
      if (FindEntry(*requester, self->id) == nullptr) {
        requester->contacts.push_back(
            {self->id, req->GroupId != 0 ? req->GroupId : kDefaultGroupId, "", 0, 0});
      }
      if (FindEntry(*self, requester->id) == nullptr) {
        self->contacts.push_back({requester->id, kDefaultGroupId, "", 0, 0});
      }
    }
    // Sent for a refusal too, so that the requester learns the outcome either way.
    for (auto &c : r.state.LinksOf(requester->id)) {
      r.out.push_back({c->id, BuildServerCommand(cmdAddFriend, *req), false});
    }
  }
}

void HandleFindUsers(Request &r) {
  auto req = Decode<TFindRequest>(r.record);
  if (!req) {
    return;
  }
  std::size_t found = 0;
  for (const FixtureAccount &a : r.state.Data().accounts) {
    if (found == kMaxSearchResults) {
      break;
    }
    auto theirs = r.state.LinksOf(a.id);
    // With several links, the state of the first one stands for the user.
    std::string state = theirs.empty() ? std::string(StateOffline) : theirs.front()->state;
    // All conditions must hold, and the searcher never finds himself. LoginName has to match
    // exactly, while Name may be any part of the login name or the nickname. A MaxAge of 0
    // switches off the whole age test: 20 to 0 finds all ages, 20 to 30 includes both ends.
    bool match = a.id != r.link.user && (req->LoginName.empty() || a.name == req->LoginName) &&
                 (Contains(a.name, req->Name) || Contains(a.nickname, req->Name)) &&
                 (req->Sex.empty() || a.sex == req->Sex) &&
                 (req->Province.empty() || a.province == req->Province) &&
                 (req->City.empty() || a.city == req->City) &&
                 (req->Email.empty() || a.email == req->Email) &&
                 (!req->OnlineOnly || IsOnlineState(state)) &&
                 (req->MaxAge == 0 || (a.age >= req->MinAge && a.age <= req->MaxAge)) &&
                 (!req->WithCamera || a.hasCamera);
    if (!match) {
      continue;
    }
    TFindResult u;
    u.UserId = a.id;
    u.LoginName = a.name;
    u.NickName = a.nickname;
    u.Sex = a.sex;
    u.Province = a.province;
    u.City = a.city;
    u.Age = a.age;
    u.State = state;
    u.HasVideo = a.hasCamera;
    u.AddWithoutValidation = a.validation == Wire(TValidationChoice::Anyone);
    r.out.push_back({r.link.id, BuildServerCommand(cmdFindResult, u), false});
    ++found;
  }
  // Tells the client that no more results follow; it is sent even when nothing matched.
  r.out.push_back({r.link.id, Command(cmdFindEnd, {}), false});
}

} // namespace zarvelin::messaging
