// Session requests: login, name check, registration, state changes, and
// logging a link's user out.
#include "servers/messaging/request_handlers.h"
#include "servers/messaging/visitor_pushes.h"

#include "shared/base/gbk.h"
#include "shared/base/string_cipher.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/session_records.h"

#include <algorithm>
#include <cstring>

namespace zarvelin::messaging {

namespace {

TWebURLItem WebUrlRecord(const std::string &url) {
  // The client keeps the record whole; the stand-in puts the address in it
  // as a short string.
  TWebURLItem item;
  // The first byte of Data holds the length, so the text may fill at most size() - 1 bytes. The
  // cut is made after the conversion, because the limit applies to GBK bytes.
  std::string gbk(CutGbk(Utf8ToGbk(url), item.Data.size() - 1));
  item.Data[0] = static_cast<std::uint8_t>(gbk.size());
  std::memcpy(item.Data.data() + 1, gbk.data(), gbk.size());
  return item;
}

} // namespace

// Encodes the record once and queues a copy for each watcher. The state text is passed apart from
// the link, so that LogOut can announce the user as offline while the address and the other fields
// still come from the link he used.
void FanOutState(ServerState &state, std::int32_t user, const Link &from,
                 const std::string &stateText, Replies *out) {
  TStateChange change;
  change.UserId = user;
  change.Ip = from.peerIp;
  change.State = stateText;
  change.HasAudio = from.audio;
  change.HasVideo = from.video;
  change.WindowsVersion = from.windowsVersion;
  Bytes bytes = BuildServerCommand(cmdChangeState, change);
  for (const Link *watcher : state.Watchers(user)) {
    out->push_back({watcher->id, bytes, false});
  }
}

void LogOut(ServerState &state, Link &link, Replies *out) {
  // With nobody logged in there is nothing to announce, so a repeated call does nothing.
  if (link.user == 0) {
    return;
  }
  if (link.visitor) {
    return VisitorLinkClosed(state, link, out);
  }
  // The id is kept because SetUser clears it on the link. Online must be asked after that, or this
  // link itself could still count as a login. If the user has another open link, the watchers are
  // told nothing.
  std::int32_t user = link.user;
  state.SetUser(link, 0);
  if (!state.Online(user)) {
    FanOutState(state, user, link, std::string(StateOffline), out);
  }
}

// Settles the result first and leaves the link untouched unless it is Ok. A successful login then
// queues everything for the client in the order it is to arrive, beginning with the reply, and
// tells the user's watchers last.
void HandleLogin(Request &r) {
  auto req = Decode<TLoginRequest>(r.record);
  if (!req) {
    return;
  }
  TLoginReply reply;
  FixtureAccount *account = r.state.FindAccountByName(req->LoginName);
  std::vector<const Link *> elsewhere;
  if (account != nullptr) {
    for (const Link *other : r.state.LinksOf(account->id)) {
      // A link whose peer has gone but whose reader has not noticed yet is
      // no longer a login elsewhere.
      if (other != &r.link && !r.sink.PeerGone(other->id)) {
        elsewhere.push_back(other);
      }
    }
  }
  // This link is not counted against the limit. With maxUsers 2, one other logged-in link lets the
  // login through, and two give ServerFull.
  const std::size_t online = r.state.LoggedInLinks(r.link.id);
  // A minimum of 0 turns the check off. It comes before the password check, so an outdated client
  // is told to update even when its password is wrong.
  if (r.state.Data().minClientVersion > 0 && req->ClientVersion < r.state.Data().minClientVersion) {
    reply.Result = Wire(TLoginResult::UpdateRequired);
    reply.UpdateUrl = r.state.Data().updateUrl;
  } else if (account == nullptr || account->passwordMd5 != req->PasswordDigest) {
    // An unknown name and a wrong password give the same result. The branches after this one, and
    // the code after the early return, rely on account not being null.
    reply.Result = Wire(TLoginResult::WrongPassword);
  } else if (!elsewhere.empty()) {
    reply.Result = Wire(TLoginResult::AlreadyOnline);
  } else if (r.state.Data().maxUsers > 0 &&
             online >= static_cast<std::size_t>(r.state.Data().maxUsers)) {
    reply.Result = Wire(TLoginResult::ServerFull);
  } else {
    reply.Result = Wire(TLoginResult::Ok);
  }
  if (reply.Result != Wire(TLoginResult::Ok)) {
    r.out.push_back({r.link.id, BuildServerCommand(cmdLoginReply, reply), false});
    return;
  }

  // A second login on the same connection as another user logs the first
  // one out.
  if (r.link.user != 0 && r.link.user != account->id) {
    // This must run before SetUser puts the new user on the link, because LogOut takes the user to
    // announce as offline from link.user.
    LogOut(r.state, r.link, &r.out);
  }
  r.state.SetUser(r.link, account->id);
  // An empty state in the request counts as online. The reply and the fan-out below both use the
  // value stored here.
  r.link.state = req->State.empty() ? std::string(StateOnline) : req->State;
  r.link.audio = req->HasAudio;
  r.link.video = req->HasVideo;
  r.link.windowsVersion = req->WindowsVersion;

  const FixtureAccount &a = *account;
  reply.UserId = a.id;
  reply.LoginName = a.name;
  reply.PasswordDigest = a.passwordMd5;
  CopyProfile(a, reply);
  reply.SearchRight = a.searchRight;
  reply.RegisterTime = a.registerTime;
  reply.Birthday = a.birthday;
  reply.Validation = a.validation;
  reply.State = r.link.state;
  reply.AudioAllowed = a.audioAllowed;
  reply.VideoAllowed = a.videoAllowed;
  reply.FtpHost = a.ftpHost;
  reply.FtpPort = a.ftpPort;
  // The fixture's own FTP port is used only when the account names no host; the host is then the
  // loopback address.
  if (a.ftpHost.empty() && r.state.Data().ftpPort > 0) {
    reply.FtpHost = "127.0.0.1";
    reply.FtpPort = r.state.Data().ftpPort;
  }
  // The client deciphers the account under its two key literals.
  reply.FtpUserName =
      a.ftpUser.empty() ? a.ftpUserCipher : EncipherString(a.ftpUser, "Tabreshyomel");
  // ftpUser decides for the password as well: when it is empty, both stored cipher texts go out as
  // they are, and a plain ftpPassword is not looked at.
  reply.FtpPassword =
      a.ftpUser.empty() ? a.ftpPasswordCipher : EncipherString(a.ftpPassword, "Tabreshyxu");
  reply.SideTabUrl1 = a.tab1Url;
  reply.SideTabUrl2 = a.tab2Url;
  reply.AdvertClickUrl = a.advertUrl;
  reply.MenuUrl = a.menuUrl;
  reply.FindPageUrl = a.findUrl;
  reply.AdvertVersion = a.advertVersion;
  reply.CompanyInfo = CompanyRecord(a);
  reply.BaseId = a.baseId;
  r.out.push_back({r.link.id, BuildServerCommand(cmdLoginReply, reply), false});

  // The lists, each from position 0, then the end of the list.
  std::int32_t position = 0;
  for (const FixtureGroup &g : a.groups) {
    TGroupItem item;
    item.Position = position++;
    item.GroupId = g.id;
    item.GroupName = g.name;
    r.out.push_back({r.link.id, BuildServerCommand(cmdGroupItem, item), false});
  }
  // Contacts are numbered apart from the groups, so the count starts again.
  position = 0;
  for (const FixtureContact &entry : a.contacts) {
    const FixtureAccount *c = nullptr;
    for (const FixtureAccount &x : r.state.Data().accounts) {
      if (x.id == entry.id) {
        c = &x;
      }
    }
    if (c == nullptr) {
      // An entry whose account does not exist uses up no position: of three contacts with the
      // second one missing, the others get 0 and 1.
      continue;
    }
    auto theirs = r.state.LinksOf(c->id);
    TUserItem item;
    item.Position = position++;
    item.UserId = c->id;
    CopyProfile(*c, item);
    CopyPresence(*c, theirs, item);
    item.RegisterTime = c->registerTime;
    item.GroupId = entry.group;
    item.Blocked = entry.blocked;
    item.Age = c->age;
    // No open link means the contact is offline, and front() on the empty vector would be
    // undefined.
    item.WindowsVersion = theirs.empty() ? std::string() : theirs.front()->windowsVersion;
    item.Remark = entry.remark;
    item.StrangerKind = entry.relation;
    r.out.push_back({r.link.id, BuildServerCommand(cmdUserItem, item), false});
  }
  for (const std::string &url : a.webUrls) {
    r.out.push_back({r.link.id, BuildServerCommand(cmdWebURLItem, WebUrlRecord(url)), false});
  }
  // The end mark closes the groups, contacts and web addresses; rooms and visitor pushes follow
  // after it.
  r.out.push_back({r.link.id, Command(cmdListEnd, {}), false});
  for (const FixtureRoom &room : a.rooms) {
    TRoomItem item;
    item.RoomId = room.id;
    item.RoomName = room.name;
    item.Favorite = room.favorite;
    r.out.push_back({r.link.id,
                     BuildServerCommand(room.favorite ? cmdRoomFavorite : cmdRoomItem, item),
                     false});
  }
  for (Bytes &push : VisitorPushesAfterLogin(r.state.Data(), a.id)) {
    r.out.push_back({r.link.id, std::move(push), false});
  }
  FanOutState(r.state, a.id, r.link, r.link.state, &r.out);
}

// Uses the same exact name lookup as HandleLogin and HandleRegister. It reserves nothing, so a
// name reported free can be taken before the client registers it.
void HandleCheckName(Request &r) {
  auto req = Decode<TNameCheck>(r.record);
  if (!req) {
    return;
  }
  TNameCheck reply;
  reply.LoginName = req->LoginName;
  reply.Taken = r.state.FindAccountByName(req->LoginName) != nullptr;
  r.out.push_back({r.link.id, BuildServerCommand(cmdCheckNameReply, reply), false});
}

// The first check that fails sets the reason, and a reply goes out in either case. Success adds
// the account to the fixture but does not log the link in.
void HandleRegister(Request &r) {
  auto req = Decode<TRegisterRequest>(r.record);
  if (!req) {
    return;
  }
  TRegisterReply reply;
  reply.LoginName = req->LoginName;
  // The length is counted in bytes: 20 pass, 21 are refused.
  if (req->LoginName.empty() || req->LoginName.size() > 20) {
    reply.Reason = "用户名无效";
  } else if (r.state.FindAccountByName(req->LoginName) != nullptr) {
    reply.Reason = "用户名已经存在";
  } else if (!IsLowerHex32(req->PasswordDigest)) {
    reply.Reason = "密码无效";
  } else {
    // The new id is one above the highest in use, and at least 10001. With 10007 as the highest,
    // the first candidate is 10008.
    std::int32_t id = 10000;
    for (const FixtureAccount &a : r.state.Data().accounts) {
      id = std::max(id, a.id);
    }
    ++id;
    // Never the id of a visitor logged in now: his link would turn into
    // the new user's.
    while (!r.state.LinksOf(id).empty()) {
      // No account has the candidate id yet, so LinksOf looks at visitor links here. If a visitor
      // holds 10008, 10009 is tried next.
      ++id;
    }
    FixtureAccount account;
    account.id = id;
    account.name = req->LoginName;
    account.passwordMd5 = req->PasswordDigest;
    account.nickname = req->NickName;
    account.email = req->Email;
    account.sex = req->Sex;
    account.province = req->Province;
    account.city = req->City;
    account.groups = {{kDefaultGroupId, "我的好友"}};
    // From here on IsVisitorId is false for the id, so the search above has to be finished before
    // the account is added.
    r.state.Data().accounts.push_back(std::move(account));
    reply.Success = true;
  }
  r.out.push_back({r.link.id, BuildServerCommand(cmdRegisterReply, reply), false});
}

void HandleChangeState(Request &r) {
  auto req = Decode<TStateChange>(r.record);
  if (!req || req->UserId != r.link.user) {
    return; // names another user as its sender: refused
  }
  // The link keeps the new values, so StateText and the contact lists of later logins show them
  // too.
  r.link.state = req->State;
  r.link.audio = req->HasAudio;
  r.link.video = req->HasVideo;
  r.link.windowsVersion = req->WindowsVersion;
  // Apart from the user id, the watchers get the record's fields as the client sent them, encoded
  // once for all.
  TStateChange change = *req;
  change.UserId = r.link.user;
  Bytes bytes = BuildServerCommand(cmdChangeState, change);
  for (auto &watcher : r.state.Watchers(r.link.user)) {
    r.out.push_back({watcher->id, bytes, false});
  }
}

} // namespace zarvelin::messaging
