#include "servers/messaging/messaging_server.h"

#include "servers/messaging/conversation_routing.h"
#include "servers/messaging/file_relay.h"
#include "servers/messaging/media_relay_socket.h"
#include "servers/messaging/server_connection.h"
#include "servers/messaging/session_relay.h"
#include "servers/messaging/visitor_pushes.h"

#include "shared/base/gbk.h"
#include "shared/base/string_cipher.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/frame_reader.h"
#include "shared/protocol/media_session_records.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>

namespace zarvelin::messaging {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxSearchResults = 100;

bool IsLowerHex32(const std::string &s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

template <class R> Bytes Encode(const R &record) {
  auto bytes = EncodeRecord(record);
  return Bytes(bytes.begin(), bytes.end());
}

template <class R> std::optional<R> Decode(const Bytes &record) {
  return TryDecodeRecord<R>(std::span<const std::uint8_t>(record));
}

bool Contains(const std::string &haystack, const std::string &needle) {
  return needle.empty() || haystack.find(needle) != std::string::npos;
}

const FixtureContact *FindEntry(const FixtureAccount &account, std::int32_t contact) {
  for (const FixtureContact &c : account.contacts) {
    if (c.id == contact) {
      return &c;
    }
  }
  return nullptr;
}

FixtureContact *FindEntry(FixtureAccount &account, std::int32_t contact) {
  for (FixtureContact &c : account.contacts) {
    if (c.id == contact) {
      return &c;
    }
  }
  return nullptr;
}

TCompanyInfo CompanyRecord(const FixtureAccount &a) {
  TCompanyInfo c;
  c.UserId = a.id;
  c.CompanyName = a.company.name;
  c.Department = a.company.position;
  c.Telephone = a.company.telephone;
  c.Fax = a.company.fax;
  c.Mobile = a.company.mobile;
  c.Email = a.company.email;
  c.HomePage = a.company.homepage;
  c.Address = a.company.address;
  c.ContactPerson = a.company.contact;
  c.Introduction = a.company.introduction;
  return c;
}

TWebURLItem WebUrlRecord(const std::string &url) {
  // The client keeps the record whole; the stand-in puts the address in it
  // as a short string.
  TWebURLItem item;
  std::string gbk(CutGbk(Utf8ToGbk(url), item.Data.size() - 1));
  item.Data[0] = static_cast<std::uint8_t>(gbk.size());
  std::memcpy(item.Data.data() + 1, gbk.data(), gbk.size());
  return item;
}

} // namespace

MessagingServer::MessagingServer(Fixture fixture) : data_(std::move(fixture)) {}

MessagingServer::~MessagingServer() {
  Stop();
}

bool MessagingServer::OpenListener(std::string *error) {
  listen_ = UniqueFd(ListenTcpOn(host_, port_, &port_, error));
  return listen_.Valid();
}

void MessagingServer::SetHost(std::string host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

bool MessagingServer::Start(std::uint16_t port, std::string *error) {
  std::string ignored;
  if (error == nullptr) {
    error = &ignored;
  }
  std::lock_guard lock(mu_);
  if (started_) {
    *error = "already started";
    return false;
  }
  // UDP takes the TCP port's number; a free TCP port may be a busy UDP
  // one, so a port of our choosing is chosen again then.
  for (int attempt = 0;; ++attempt) {
    port_ = port;
    if (!OpenListener(error)) {
      return false;
    }
    mediaSockets_ = std::make_unique<MediaRelaySockets>(media_);
    if (mediaSockets_->AddSocket(host_, port_, error)) {
      break;
    }
    mediaSockets_.reset();
    listen_.Reset();
    if (port != 0 || attempt == 20) {
      return false;
    }
  }
  visitorListen_ = UniqueFd(ListenTcpOn(host_, visitorPort_, &visitorPort_, error));
  if (!visitorListen_.Valid()) {
    return false;
  }
  auto visitorUdp = mediaSockets_->AddSocket(host_, visitorUdpPort_, error);
  if (!visitorUdp) {
    return false;
  }
  visitorUdpPort_ = mediaSockets_->Port(*visitorUdp);
  // The endpoint written in place of a sender's local one while the relay
  // is forced: a socket of its own whose arrivals the relay drops.
  if (auto discard = mediaSockets_->AddSocket(host_, 0, error)) {
    media_.SetDiscardSocket(*discard);
    discard_ = UdpEndpoint{host_, mediaSockets_->Port(*discard)};
  } else {
    mediaSockets_.reset();
    listen_.Reset();
    return false;
  }
  mediaSockets_->Start();
  started_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void MessagingServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopped_) {
      return;
    }
    stopped_ = true;
  }
  stop_.Signal();
  if (acceptThread_.joinable()) {
    acceptThread_.join();
  }
  if (mediaSockets_) {
    mediaSockets_->Stop();
  }
  DropAll();
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto &[id, t] : threads) {
    t.join();
  }
}

void MessagingServer::AcceptLoop() {
  for (;;) {
    int listenFd;
    {
      std::lock_guard lock(mu_);
      // Join the threads of connections that have ended.
      for (std::uint64_t id : ended_) {
        auto it = threads_.find(id);
        if (it != threads_.end()) {
          it->second.join();
          threads_.erase(it);
        }
      }
      ended_.clear();
      if (refuse_ && listen_.Valid()) {
        // Closed here, where nothing polls it, so a connect is refused the
        // moment RefuseConnections returns.
        listen_.Reset();
        changed_.notify_all();
      }
      listenFd = listen_.Get();
    }
    // The visitors' listener comes first so that the client's may be
    // left out of the poll while refused.
    pollfd p[4] = {{stop_.Fd(), POLLIN, 0},
                   {control_.Fd(), POLLIN, 0},
                   {visitorListen_.Get(), POLLIN, 0},
                   {listenFd, POLLIN, 0}};
    if (::poll(p, listenFd >= 0 ? 4 : 3, -1) < 0) {
      continue;
    }
    if (p[0].revents != 0) {
      return;
    }
    if (p[1].revents != 0) {
      control_.Clear();
      continue;
    }
    const bool visitor = p[2].revents != 0;
    int fd = ::accept4(visitor ? visitorListen_.Get() : listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>();
    conn->visitor = visitor;
    conn->fd = UniqueFd(fd);
    conn->peerIp = PeerAddress(fd);
    std::lock_guard lock(mu_);
    if (stopped_) {
      return;
    }
    conn->id = ++accepted_;
    connections_[conn->id] = conn;
    threads_[conn->id] = std::thread([this, conn] { Serve(conn); });
    changed_.notify_all();
  }
}

bool MessagingServer::RefuseConnections(bool refuse) {
  std::unique_lock lock(mu_);
  if (!started_ || stopped_) {
    return false;
  }
  if (refuse) {
    refuse_ = true;
    control_.Signal();
    return changed_.wait_for(lock, kDefaultWait, [&] { return !listen_.Valid(); });
  }
  if (!refuse_) {
    return true;
  }
  std::string error;
  if (!OpenListener(&error)) {
    return false;
  }
  refuse_ = false;
  control_.Signal();
  return true;
}

void MessagingServer::Serve(std::shared_ptr<Connection> conn) {
  FrameReader reader(conn->visitor ? Direction::VisitorToServer : Direction::ClientToServer);
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    long n = ReadSome(conn->fd.Get(), buffer.data(), buffer.size(), stop_);
    if (n <= 0) {
      break;
    }
    FrameError error =
        reader.Feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                    [&](const FrameReader::Frame &frame) {
                      if (conn->closing.load()) {
                        return;
                      }
                      ReceivedPacket packet;
                      packet.connection = conn->id;
                      packet.code = frame.code;
                      packet.record.assign(frame.body.begin(), frame.body.end());
                      ReplyScript script;
                      bool suppressed = false;
                      {
                        std::lock_guard lock(mu_);
                        packet.user = conn->user;
                        auto it = scripts_.find(frame.code);
                        if (it != scripts_.end()) {
                          script = it->second;
                        }
                        suppressed = frame.code == cmdLogin && suppressLogin_;
                      }
                      std::optional<ScriptedReply> scripted;
                      if (suppressed) {
                        scripted = ScriptedReply{};
                      } else if (script) {
                        scripted = script(packet);
                      }
                      Replies out;
                      std::vector<TWebChatMessage> handOff;
                      VisitorInbox inbox;
                      {
                        std::lock_guard lock(mu_);
                        if (scripted) {
                          if (!scripted->bytes.empty() || scripted->closeAfter) {
                            out.push_back({conn, std::move(scripted->bytes), scripted->closeAfter});
                          }
                        } else {
                          Handle(conn, packet, &out);
                          IntroduceToVisitors(*conn, &out);
                        }
                        handOff.swap(visitorHandOff_);
                        if (!handOff.empty()) {
                          inbox = visitorInbox_;
                        }
                        if (keepLog_) {
                          log_.push_back(std::move(packet));
                        }
                        changed_.notify_all();
                      }
                      SendAll(out);
                      if (inbox) {
                        for (const TWebChatMessage &m : handOff) {
                          inbox(m);
                        }
                      }
                    });
    if (error != FrameError::None) {
      // A bad marker, an unknown code or a length out of bounds: the framing
      // is lost, so the connection is closed.
      break;
    }
  }
  CloseConnection(*conn);
  Replies out;
  {
    std::lock_guard lock(mu_);
    LogOut(*conn, &out);
    connections_.erase(conn->id);
    ended_.push_back(conn->id);
    changed_.notify_all();
  }
  SendAll(out);
}

void MessagingServer::CloseConnection(Connection &conn) {
  std::lock_guard lock(conn.writeMu);
  conn.closing.store(true);
  ::shutdown(conn.fd.Get(), SHUT_RDWR);
}

void MessagingServer::Send(const Outgoing &out) {
  {
    std::lock_guard lock(out.to->writeMu);
    if (out.to->closing.load()) {
      return;
    }
    if (oneBytePerWrite_.load()) {
      for (std::uint8_t b : out.bytes) {
        if (!zarvelin::SendAll(out.to->fd.Get(), &b, 1, kNoIoDeadline).ok()) {
          break;
        }
      }
    } else if (!out.bytes.empty()) {
      zarvelin::SendAll(out.to->fd.Get(), out.bytes.data(), out.bytes.size(), kNoIoDeadline);
    }
  }
  if (out.closeAfter) {
    CloseConnection(*out.to);
  }
}

void MessagingServer::SendAll(const Replies &replies) {
  for (const Outgoing &out : replies) {
    Send(out);
  }
}

Bytes MessagingServer::Command(std::uint8_t code, std::span<const std::uint8_t> body) const {
  return BuildServerCommand(code, body);
}

// ---- Test hooks ----

bool MessagingServer::Push(std::int32_t user, std::uint8_t code,
                           std::span<const std::uint8_t> body) {
  return PushRaw(user, Command(code, body));
}

bool MessagingServer::PushRaw(std::int32_t user, std::span<const std::uint8_t> bytes,
                              bool closeAfter) {
  Replies out;
  {
    std::lock_guard lock(mu_);
    SendToUserLocked(user, Bytes(bytes.begin(), bytes.end()), &out, closeAfter);
  }
  SendAll(out);
  return !out.empty();
}

UdpEndpoint MessagingServer::DiscardEndpoint() const {
  std::lock_guard lock(mu_);
  return discard_;
}

void MessagingServer::ScriptReply(std::uint8_t requestCode, ReplyScript script) {
  std::lock_guard lock(mu_);
  if (script) {
    scripts_[requestCode] = std::move(script);
  } else {
    scripts_.erase(requestCode);
  }
}

void MessagingServer::SuppressLoginReply(bool suppress) {
  std::lock_guard lock(mu_);
  suppressLogin_ = suppress;
}

void MessagingServer::SetOneBytePerWrite(bool on) {
  oneBytePerWrite_.store(on);
}

bool MessagingServer::DropUser(std::int32_t user) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    conns = ConnectionsOf(user);
  }
  for (auto &conn : conns) {
    CloseConnection(*conn);
  }
  return !conns.empty();
}

void MessagingServer::DropAll() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto &[id, conn] : connections_) {
      conns.push_back(conn);
    }
  }
  for (auto &conn : conns) {
    CloseConnection(*conn);
  }
}

// ---- Observing ----

std::vector<ReceivedPacket> MessagingServer::Packets() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::optional<ReceivedPacket>
MessagingServer::WaitForPacket(const std::function<bool(const ReceivedPacket &)> &match,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<ReceivedPacket> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const ReceivedPacket &p : log_) {
      if (match(p)) {
        found = p;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<ReceivedPacket>
MessagingServer::WaitForCode(std::uint8_t code, std::chrono::milliseconds timeout) const {
  return WaitForPacket([code](const ReceivedPacket &p) { return p.code == code; }, timeout);
}

bool MessagingServer::WaitForOnline(std::int32_t user, bool online,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return OnlineLocked(user) == online; });
}

bool MessagingServer::WaitForConnections(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return connections_.size() == count; });
}

std::size_t MessagingServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::uint64_t MessagingServer::ConnectionsAccepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool MessagingServer::IsOnline(std::int32_t user) const {
  std::lock_guard lock(mu_);
  return OnlineLocked(user);
}

std::string MessagingServer::StateText(std::int32_t user) const {
  std::lock_guard lock(mu_);
  return StateLocked(user);
}

std::optional<FixtureAccount> MessagingServer::Account(std::int32_t user) const {
  std::lock_guard lock(mu_);
  for (const FixtureAccount &a : data_.accounts) {
    if (a.id == user) {
      return a;
    }
  }
  return std::nullopt;
}

std::optional<FixtureAccount> MessagingServer::AccountByName(const std::string &name) const {
  std::lock_guard lock(mu_);
  for (const FixtureAccount &a : data_.accounts) {
    if (a.name == name) {
      return a;
    }
  }
  return std::nullopt;
}

std::optional<FixtureVisitor> MessagingServer::Visitor(std::int32_t id) const {
  std::lock_guard lock(mu_);
  for (const FixtureVisitor &v : data_.visitors) {
    if (v.id == id) {
      return v;
    }
  }
  return std::nullopt;
}

std::vector<SessionReport> MessagingServer::SessionReports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

// ---- Helpers (under mu_) ----

FixtureAccount *MessagingServer::FindAccount(std::int32_t id) {
  for (FixtureAccount &a : data_.accounts) {
    if (a.id == id) {
      return &a;
    }
  }
  return nullptr;
}

FixtureAccount *MessagingServer::FindAccountByName(const std::string &name) {
  for (FixtureAccount &a : data_.accounts) {
    if (a.name == name) {
      return &a;
    }
  }
  return nullptr;
}

FixtureVisitor *MessagingServer::FindVisitor(std::int32_t id) {
  for (FixtureVisitor &v : data_.visitors) {
    if (v.id == id) {
      return &v;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<MessagingServer::Connection>>
MessagingServer::ConnectionsOf(std::int32_t user) const {
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto &[id, conn] : connections_) {
    if (user != 0 && conn->user == user && !conn->closing.load()) {
      out.push_back(conn);
    }
  }
  return out;
}

bool MessagingServer::SendToUserLocked(std::int32_t user, const Bytes &bytes, Replies *out,
                                       bool closeAfter) const {
  auto conns = ConnectionsOf(user);
  for (auto &c : conns) {
    out->push_back({c, bytes, closeAfter});
  }
  return !conns.empty();
}

bool MessagingServer::OnlineLocked(std::int32_t user) const {
  return !ConnectionsOf(user).empty();
}

std::string MessagingServer::StateLocked(std::int32_t user) const {
  auto conns = ConnectionsOf(user);
  return conns.empty() ? std::string(StateOffline) : conns.front()->state;
}

std::vector<std::shared_ptr<MessagingServer::Connection>>
MessagingServer::Watchers(std::int32_t user) const {
  std::vector<std::shared_ptr<Connection>> out;
  const FixtureAccount *self = nullptr;
  for (const FixtureAccount &a : data_.accounts) {
    if (a.id == user) {
      self = &a;
    }
  }
  for (const auto &[id, conn] : connections_) {
    if (conn->user == 0 || conn->user == user || conn->closing.load()) {
      continue;
    }
    bool watches = self != nullptr && FindEntry(*self, conn->user) != nullptr;
    for (const FixtureAccount &a : data_.accounts) {
      if (a.id == conn->user && FindEntry(a, user) != nullptr) {
        watches = true;
      }
    }
    if (watches) {
      out.push_back(conn);
    }
  }
  return out;
}

void MessagingServer::FanOutState(std::int32_t user, const Connection &from,
                                  const std::string &state, Replies *out) {
  TStateChange change;
  change.UserId = user;
  change.Ip = from.peerIp;
  change.State = state;
  change.HasAudio = from.audio;
  change.HasVideo = from.video;
  change.WindowsVersion = from.windowsVersion;
  Bytes bytes = BuildServerCommand(cmdChangeState, change);
  for (auto &watcher : Watchers(user)) {
    out->push_back({watcher, bytes, false});
  }
}

void MessagingServer::LogOut(Connection &conn, Replies *out) {
  if (conn.user == 0) {
    return;
  }
  if (conn.visitor) {
    return VisitorLinkClosed(conn, out);
  }
  std::int32_t user = conn.user;
  conn.user = 0;
  if (!OnlineLocked(user)) {
    FanOutState(user, conn, std::string(StateOffline), out);
  }
}

// ---- Requests ----

void MessagingServer::Handle(const std::shared_ptr<Connection> &conn, const ReceivedPacket &packet,
                             Replies *out) {
  if (conn->visitor && HandleVisitorPacket(conn, packet, out)) {
    return;
  }
  switch (packet.code) {
  case cmdLogin:
    return HandleLogin(conn, packet, out);
  case cmdCheckName:
    return HandleCheckName(conn, packet, out);
  case cmdRegister:
    return HandleRegister(conn, packet, out);
  default:
    break;
  }
  if (conn->user == 0) {
    return; // everything else needs a login
  }
  switch (packet.code) {
  case cmdChangeState:
    return HandleChangeState(conn, packet, out);
  case cmdModifyUserInfo:
    return HandleModifyUserInfo(conn, packet, out);
  case cmdModifyPassword:
    return HandleModifyPassword(conn, packet, out);
  case cmdFriendOperation:
    return HandleFriendOperation(conn, packet, out);
  case cmdGroupOperation:
    return HandleGroupOperation(conn, packet, out);
  case cmdAddFriend:
    return HandleAddFriend(conn, packet, out);
  case cmdFindUsers:
    return HandleFindUsers(conn, packet, out);
  case cmdAskWebUser:
  case cmdWebUserInfo:
    return HandleVisitorLookup(conn, packet, out);
  case cmdWebUserNote:
    return HandleVisitorNote(conn, packet, out);
  case cmdCompanyInfo:
    return HandleCompanyInfo(conn, packet, out);
  case cmdSessionReport:
  case cmdSessionReportRelayed:
    reports_.push_back({conn->user, packet.code, packet.record});
    return;
  case cmdChatNotice:
  case cmdChatMessage:
  case cmdGroupChat:
    return HandleConversation(conn, packet, out);
  case cmdWebChatMessage:
    return HandleWebChatMessage(conn, packet, out);
  case cmdFileOffer:
  case cmdFileReply:
  case cmdFileCancel:
  case cmdFileInterrupt:
  case cmdFileFinished:
    return HandleFileRecord(conn, packet, out);
  default:
    if (IsRelayedMediaSessionCode(packet.code)) {
      return HandleSessionRecord(conn, packet, out);
    }
    // Keepalive and the commands the stand-in only logs.
    return;
  }
}

void MessagingServer::HandleLogin(const std::shared_ptr<Connection> &conn,
                                  const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TLoginRequest>(packet.record);
  if (!req) {
    return;
  }
  TLoginReply reply;
  FixtureAccount *account = FindAccountByName(req->LoginName);
  std::vector<std::shared_ptr<Connection>> elsewhere;
  if (account != nullptr) {
    for (auto &other : ConnectionsOf(account->id)) {
      // A link whose peer has gone but whose thread has not noticed yet is
      // no longer a login elsewhere.
      if (other != conn && !PeerClosed(other->fd.Get())) {
        elsewhere.push_back(other);
      }
    }
  }
  std::size_t online = 0;
  for (const auto &[id, c] : connections_) {
    if (c->user != 0 && c != conn && !c->closing.load()) {
      ++online;
    }
  }
  if (data_.minClientVersion > 0 && req->ClientVersion < data_.minClientVersion) {
    reply.Result = Wire(TLoginResult::UpdateRequired);
    reply.UpdateUrl = data_.updateUrl;
  } else if (account == nullptr || account->passwordMd5 != req->PasswordDigest) {
    reply.Result = Wire(TLoginResult::WrongPassword);
  } else if (!elsewhere.empty()) {
    reply.Result = Wire(TLoginResult::AlreadyOnline);
  } else if (data_.maxUsers > 0 && online >= static_cast<std::size_t>(data_.maxUsers)) {
    reply.Result = Wire(TLoginResult::ServerFull);
  } else {
    reply.Result = Wire(TLoginResult::Ok);
  }
  if (reply.Result != Wire(TLoginResult::Ok)) {
    out->push_back({conn, BuildServerCommand(cmdLoginReply, reply), false});
    return;
  }

  // A second login on the same connection as another user logs the first
  // one out.
  if (conn->user != 0 && conn->user != account->id) {
    LogOut(*conn, out);
  }
  conn->user = account->id;
  conn->state = req->State.empty() ? std::string(StateOnline) : req->State;
  conn->audio = req->HasAudio;
  conn->video = req->HasVideo;
  conn->windowsVersion = req->WindowsVersion;

  const FixtureAccount &a = *account;
  reply.UserId = a.id;
  reply.LoginName = a.name;
  reply.PasswordDigest = a.passwordMd5;
  reply.NickName = a.nickname;
  reply.Picture = a.picture;
  reply.Level = a.level;
  reply.Sex = a.sex;
  reply.Signature = a.signature;
  reply.Province = a.province;
  reply.City = a.city;
  reply.SearchRight = a.searchRight;
  reply.RegisterTime = a.registerTime;
  reply.Email = a.email;
  reply.Birthday = a.birthday;
  reply.Telephone = a.telephone;
  reply.Mobile = a.mobile;
  reply.Validation = a.validation;
  reply.State = conn->state;
  reply.AudioAllowed = a.audioAllowed;
  reply.VideoAllowed = a.videoAllowed;
  reply.FtpHost = a.ftpHost;
  reply.FtpPort = a.ftpPort;
  if (a.ftpHost.empty() && data_.ftpPort > 0) {
    reply.FtpHost = "127.0.0.1";
    reply.FtpPort = data_.ftpPort;
  }
  // The client deciphers the account under its two key literals.
  reply.FtpUserName =
      a.ftpUser.empty() ? a.ftpUserCipher : EncipherString(a.ftpUser, "Tabreshyomel");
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
  out->push_back({conn, BuildServerCommand(cmdLoginReply, reply), false});

  // The lists, each from position 0, then the end of the list.
  std::int32_t position = 0;
  for (const FixtureGroup &g : a.groups) {
    TGroupItem item;
    item.Position = position++;
    item.GroupId = g.id;
    item.GroupName = g.name;
    out->push_back({conn, BuildServerCommand(cmdGroupItem, item), false});
  }
  position = 0;
  for (const FixtureContact &entry : a.contacts) {
    const FixtureAccount *c = nullptr;
    for (const FixtureAccount &x : data_.accounts) {
      if (x.id == entry.id) {
        c = &x;
      }
    }
    if (c == nullptr) {
      continue;
    }
    auto theirs = ConnectionsOf(c->id);
    TUserItem item;
    item.Position = position++;
    item.UserId = c->id;
    item.Ip = theirs.empty() ? std::string() : theirs.front()->peerIp;
    item.NickName = c->nickname;
    item.Picture = c->picture;
    item.Level = c->level;
    item.Sex = c->sex;
    item.Signature = c->signature;
    item.Province = c->province;
    item.City = c->city;
    item.Email = c->email;
    item.Telephone = c->telephone;
    item.Mobile = c->mobile;
    item.RegisterTime = c->registerTime;
    item.State = theirs.empty() ? std::string(StateOffline) : theirs.front()->state;
    item.HasAudio = !theirs.empty() && theirs.front()->audio;
    item.HasVideo = theirs.empty() ? c->hasCamera : theirs.front()->video;
    item.GroupId = entry.group;
    item.Blocked = entry.blocked;
    item.Age = c->age;
    item.WindowsVersion = theirs.empty() ? std::string() : theirs.front()->windowsVersion;
    item.Remark = entry.remark;
    item.StrangerKind = entry.relation;
    out->push_back({conn, BuildServerCommand(cmdUserItem, item), false});
  }
  for (const std::string &url : a.webUrls) {
    out->push_back({conn, BuildServerCommand(cmdWebURLItem, WebUrlRecord(url)), false});
  }
  out->push_back({conn, Command(cmdListEnd, {}), false});
  for (const FixtureRoom &room : a.rooms) {
    TRoomItem item;
    item.RoomId = room.id;
    item.RoomName = room.name;
    item.Favorite = room.favorite;
    out->push_back(
        {conn, BuildServerCommand(room.favorite ? cmdRoomFavorite : cmdRoomItem, item), false});
  }
  for (Bytes &push : VisitorPushesAfterLogin(data_, a.id)) {
    out->push_back({conn, std::move(push), false});
  }
  FanOutState(a.id, *conn, conn->state, out);
}

void MessagingServer::HandleCheckName(const std::shared_ptr<Connection> &conn,
                                      const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TNameCheck>(packet.record);
  if (!req) {
    return;
  }
  TNameCheck reply;
  reply.LoginName = req->LoginName;
  reply.Taken = FindAccountByName(req->LoginName) != nullptr;
  out->push_back({conn, BuildServerCommand(cmdCheckNameReply, reply), false});
}

void MessagingServer::HandleRegister(const std::shared_ptr<Connection> &conn,
                                     const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TRegisterRequest>(packet.record);
  if (!req) {
    return;
  }
  TRegisterReply reply;
  reply.LoginName = req->LoginName;
  if (req->LoginName.empty() || req->LoginName.size() > 20) {
    reply.Reason = "用户名无效";
  } else if (FindAccountByName(req->LoginName) != nullptr) {
    reply.Reason = "用户名已经存在";
  } else if (!IsLowerHex32(req->PasswordDigest)) {
    reply.Reason = "密码无效";
  } else {
    std::int32_t id = 10000;
    for (const FixtureAccount &a : data_.accounts) {
      id = std::max(id, a.id);
    }
    FixtureAccount account;
    account.id = id + 1;
    account.name = req->LoginName;
    account.passwordMd5 = req->PasswordDigest;
    account.nickname = req->NickName;
    account.email = req->Email;
    account.sex = req->Sex;
    account.province = req->Province;
    account.city = req->City;
    account.groups = {{kDefaultGroupId, "我的好友"}};
    data_.accounts.push_back(std::move(account));
    reply.Success = true;
  }
  out->push_back({conn, BuildServerCommand(cmdRegisterReply, reply), false});
}

void MessagingServer::HandleChangeState(const std::shared_ptr<Connection> &conn,
                                        const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TStateChange>(packet.record);
  if (!req || req->UserId != conn->user) {
    return; // names another user as its sender: refused
  }
  conn->state = req->State;
  conn->audio = req->HasAudio;
  conn->video = req->HasVideo;
  conn->windowsVersion = req->WindowsVersion;
  TStateChange change = *req;
  change.UserId = conn->user;
  Bytes bytes = BuildServerCommand(cmdChangeState, change);
  for (auto &watcher : Watchers(conn->user)) {
    out->push_back({watcher, bytes, false});
  }
}

void MessagingServer::HandleModifyUserInfo(const std::shared_ptr<Connection> &conn,
                                           const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TUserProfile>(packet.record);
  if (!req) {
    return;
  }
  TUserProfile reply = *req;
  reply.UserId = conn->user;
  reply.Accepted = false;
  FixtureAccount *a = FindAccount(conn->user);
  if (a != nullptr && req->UserId == conn->user) {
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
    info.NickName = a->nickname;
    info.Picture = a->picture;
    info.Level = a->level;
    info.Sex = a->sex;
    info.Signature = a->signature;
    info.Province = a->province;
    info.City = a->city;
    info.Email = a->email;
    info.Telephone = a->telephone;
    info.Mobile = a->mobile;
    info.State = conn->state;
    Bytes bytes = BuildServerCommand(cmdFriendNotice, info);
    for (auto &watcher : Watchers(a->id)) {
      out->push_back({watcher, bytes, false});
    }
  }
  out->insert(out->begin(), {conn, BuildServerCommand(cmdUserInfoChanged, reply), false});
}

void MessagingServer::HandleModifyPassword(const std::shared_ptr<Connection> &conn,
                                           const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TPasswordChange>(packet.record);
  if (!req) {
    return;
  }
  TPasswordChange reply = *req;
  reply.UserId = conn->user;
  reply.Changed = false;
  FixtureAccount *a = FindAccount(conn->user);
  if (a != nullptr && req->UserId == conn->user && IsLowerHex32(req->PasswordDigest)) {
    a->passwordMd5 = req->PasswordDigest;
    reply.Changed = true;
  }
  out->push_back({conn, BuildServerCommand(cmdPasswordChanged, reply), false});
}

void MessagingServer::HandleFriendOperation(const std::shared_ptr<Connection> &conn,
                                            const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TFriendOperation>(packet.record);
  if (!req || req->UserId != conn->user) {
    return;
  }
  FixtureAccount *self = FindAccount(conn->user);
  // Kind 2 (the find window's add by name) names the target by login name.
  const bool byName = req->Kind == Wire(TFriendOpKind::AddByLoginName);
  const FixtureAccount *other =
      byName ? FindAccountByName(req->Name) : FindAccount(req->OtherUserId);
  if (self == nullptr || other == nullptr || other->id == self->id) {
    return;
  }
  auto theirs = ConnectionsOf(other->id);
  auto info = [&](TFriendInfoKind kind) {
    TUserInfo r;
    r.Kind = Wire(kind);
    r.UserId = other->id;
    r.NickName = other->nickname;
    r.Ip = theirs.empty() ? std::string() : theirs.front()->peerIp;
    r.Picture = other->picture;
    r.Level = other->level;
    r.Sex = other->sex;
    r.Signature = other->signature;
    r.Province = other->province;
    r.City = other->city;
    r.Email = other->email;
    r.Telephone = other->telephone;
    r.Mobile = other->mobile;
    r.RegisterTime = other->registerTime;
    r.State = theirs.empty() ? std::string(StateOffline) : theirs.front()->state;
    r.HasAudio = !theirs.empty() && theirs.front()->audio;
    r.HasVideo = theirs.empty() ? other->hasCamera : theirs.front()->video;
    if (const FixtureContact *entry = FindEntry(*self, other->id)) {
      r.GroupId = entry->group;
      r.BlockedOrValidation = entry->blocked;
      r.Remark = entry->remark;
      r.StrangerKind = entry->relation;
    }
    return r;
  };
  FixtureContact *entry = FindEntry(*self, other->id);
  TFriendOpKind kind = static_cast<TFriendOpKind>(req->Kind);
  if (byName) {
    if (other->validation != Wire(TValidationChoice::Anyone)) {
      // One who wants to be asked arrives among the strangers.
      TUserInfo stranger = info(TFriendInfoKind::AddedAsStranger);
      stranger.GroupId = kStrangerGroupId;
      stranger.BlockedOrValidation = other->validation;
      out->push_back({conn, BuildServerCommand(cmdFriendReply, stranger), false});
      return;
    }
    kind = TFriendOpKind::Add;
  }
  switch (kind) {
  case TFriendOpKind::Add: {
    if (entry == nullptr) {
      self->contacts.push_back({other->id, req->GroupId, "", 0, 0});
    } else {
      entry->group = req->GroupId;
    }
    out->push_back({conn, BuildServerCommand(cmdFriendReply, info(TFriendInfoKind::Added)), false});
    // Tell the other user that he was added (108 kind 3).
    TAddFriendRequest added;
    added.Kind = Wire(TAddFriendKind::Added);
    added.RequesterId = self->id;
    added.TargetId = other->id;
    added.RequesterLoginName = self->name;
    added.RequesterNickName = self->nickname;
    added.RequesterProvince = self->province;
    added.RequesterCity = self->city;
    added.Validation = self->validation;
    added.GroupId = req->GroupId;
    for (auto &c : theirs) {
      out->push_back({c, BuildServerCommand(cmdAddFriend, added), false});
    }
    return;
  }
  case TFriendOpKind::Delete:
    if (entry != nullptr) {
      TUserInfo removed = info(TFriendInfoKind::Removed);
      std::erase_if(self->contacts, [&](const FixtureContact &c) { return c.id == other->id; });
      out->push_back({conn, BuildServerCommand(cmdFriendReply, removed), false});
    }
    return;
  case TFriendOpKind::SetRemarkAndBlock:
    if (entry != nullptr) {
      entry->remark = req->Remark;
      entry->blocked = req->Block ? 1 : 0;
      out->push_back(
          {conn, BuildServerCommand(cmdFriendReply, info(TFriendInfoKind::Details)), false});
    }
    return;
  case TFriendOpKind::AskAboutUser: {
    TUserInfo r =
        info(entry != nullptr ? TFriendInfoKind::Added : TFriendInfoKind::AddedAsStranger);
    if (entry == nullptr) {
      r.GroupId = kStrangerGroupId;
      r.BlockedOrValidation = other->validation;
    }
    out->push_back({conn, BuildServerCommand(cmdFriendReply, r), false});
    return;
  }
  case TFriendOpKind::Move:
    if (entry != nullptr) {
      entry->group = req->GroupId;
      if (!req->Remark.empty()) {
        entry->remark = req->Remark;
      }
      out->push_back(
          {conn, BuildServerCommand(cmdFriendReply, info(TFriendInfoKind::GroupChanged)), false});
    }
    return;
  default:
    return;
  }
}

void MessagingServer::HandleGroupOperation(const std::shared_ptr<Connection> &conn,
                                           const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TGroupItem>(packet.record);
  FixtureAccount *self = FindAccount(conn->user);
  if (!req || self == nullptr || req->Position != conn->user) {
    return;
  }
  TGroupItem echo = *req;
  auto group = std::find_if(self->groups.begin(), self->groups.end(),
                            [&](const FixtureGroup &g) { return g.id == req->GroupId; });
  switch (static_cast<TGroupOperation>(req->Operation)) {
  case TGroupOperation::Add: { // the server gives the id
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
    for (FixtureContact &c : self->contacts) {
      if (c.group == req->GroupId) {
        c.group = kDefaultGroupId;
      }
    }
    break;
  default:
    return;
  }
  out->push_back({conn, BuildServerCommand(cmdGroupOperation, echo), false});
}

void MessagingServer::HandleAddFriend(const std::shared_ptr<Connection> &conn,
                                      const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TAddFriendRequest>(packet.record);
  if (!req) {
    return;
  }
  if (req->Kind == Wire(TAddFriendKind::Request)) {
    // A request with a validation text: the requester is the sender.
    FixtureAccount *self = FindAccount(conn->user);
    if (req->RequesterId != conn->user || self == nullptr ||
        FindAccount(req->TargetId) == nullptr) {
      return;
    }
    TAddFriendRequest ask = *req;
    ask.Kind = Wire(TAddFriendKind::AsksConsent);
    ask.RequesterLoginName = self->name;
    ask.RequesterNickName = self->nickname;
    ask.RequesterProvince = self->province;
    ask.RequesterCity = self->city;
    ask.Validation = self->validation;
    for (auto &c : ConnectionsOf(req->TargetId)) {
      out->push_back({c, BuildServerCommand(cmdAddFriend, ask), false});
    }
    return;
  }
  if (req->Kind == Wire(TAddFriendKind::Answer)) {
    // The answer: the target of the original request is the sender.
    FixtureAccount *self = FindAccount(conn->user);
    FixtureAccount *requester = FindAccount(req->RequesterId);
    if (req->TargetId != conn->user || self == nullptr || requester == nullptr) {
      return;
    }
    if (req->Answer == kAddFriendAccepted) {
      if (FindEntry(*requester, self->id) == nullptr) {
        requester->contacts.push_back(
            {self->id, req->GroupId != 0 ? req->GroupId : kDefaultGroupId, "", 0, 0});
      }
      if (FindEntry(*self, requester->id) == nullptr) {
        self->contacts.push_back({requester->id, kDefaultGroupId, "", 0, 0});
      }
    }
    for (auto &c : ConnectionsOf(requester->id)) {
      out->push_back({c, BuildServerCommand(cmdAddFriend, *req), false});
    }
  }
}

void MessagingServer::HandleFindUsers(const std::shared_ptr<Connection> &conn,
                                      const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TFindRequest>(packet.record);
  if (!req) {
    return;
  }
  std::size_t found = 0;
  for (const FixtureAccount &a : data_.accounts) {
    if (found == kMaxSearchResults) {
      break;
    }
    auto theirs = ConnectionsOf(a.id);
    std::string state = theirs.empty() ? std::string(StateOffline) : theirs.front()->state;
    bool match = a.id != conn->user && (req->LoginName.empty() || a.name == req->LoginName) &&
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
    TFindResult r;
    r.UserId = a.id;
    r.LoginName = a.name;
    r.NickName = a.nickname;
    r.Sex = a.sex;
    r.Province = a.province;
    r.City = a.city;
    r.Age = a.age;
    r.State = state;
    r.HasVideo = a.hasCamera;
    r.AddWithoutValidation = a.validation == Wire(TValidationChoice::Anyone);
    out->push_back({conn, BuildServerCommand(cmdFindResult, r), false});
    ++found;
  }
  out->push_back({conn, Command(cmdFindEnd, {}), false});
}

void MessagingServer::HandleVisitorLookup(const std::shared_ptr<Connection> &conn,
                                          const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TIdBody>(packet.record);
  const FixtureVisitor *v = req ? FindVisitor(req->Id) : nullptr;
  if (v == nullptr) {
    return;
  }
  out->push_back(
      {conn, BuildServerCommand(v->online ? cmdWebUserOnline : cmdWebUserInfo, VisitorRecord(*v)),
       false});
}

void MessagingServer::HandleVisitorNote(const std::shared_ptr<Connection> &,
                                        const ReceivedPacket &packet, Replies *) {
  auto req = Decode<TWebUserRecord>(packet.record);
  FixtureVisitor *v = req ? FindVisitor(req->VisitorId) : nullptr;
  if (v == nullptr) {
    return;
  }
  v->email = req->Email;
  v->name = req->Name;
  v->mobile = req->Mobile;
  v->sex = req->Sex;
  v->officePhone = req->OfficePhone;
  v->homePhone = req->HomePhone;
  v->notes = req->Notes;
}

void MessagingServer::HandleCompanyInfo(const std::shared_ptr<Connection> &conn,
                                        const ReceivedPacket &packet, Replies *out) {
  auto req = Decode<TCompanyInfo>(packet.record);
  FixtureAccount *a = FindAccount(conn->user);
  if (!req || a == nullptr || req->UserId != conn->user) {
    return;
  }
  a->company = {req->CompanyName,   req->Department,  req->Telephone, req->Fax,
                req->Mobile,        req->Email,       req->HomePage,  req->Address,
                req->ContactPerson, req->Introduction};
  TCompanyInfoReply reply;
  reply.Result = 0; // the company information is valid
  reply.CompanyInfo = CompanyRecord(*a);
  out->push_back({conn, BuildServerCommand(cmdCompanyInfoReply, reply), false});
}

void MessagingServer::HandleConversation(const std::shared_ptr<Connection> &conn,
                                         const ReceivedPacket &packet, Replies *out) {
  auto route = RouteConversationRecord(packet.code, packet.record);
  if (!route || route->sender != conn->user) {
    return; // a broken member set, or another user named as the sender
  }
  const Bytes command = Command(packet.code, packet.record);
  for (std::int32_t member : route->receivers) {
    auto theirs = ConnectionsOf(member);
    for (auto &c : theirs) {
      out->push_back({c, command, false});
    }
    // A message that reached nobody goes back to its sender naming the
    // member it missed; notices and membership changes are simply lost.
    if (theirs.empty() && packet.code == cmdChatMessage) {
      out->push_back(
          {conn, Command(cmdChatMessage, UndeliveredChatMessage(packet.record, member)), false});
    }
  }
}

void MessagingServer::HandleFileRecord(const std::shared_ptr<Connection> &conn,
                                       const ReceivedPacket &packet, Replies *out) {
  // As for the session records: the server's discard socket in place of
  // the sender's local endpoint while the relay is forced.
  const bool force = media_.RelayForced();
  auto route = RouteFileRecord(packet.code, packet.record, conn->user,
                               force ? discard_.ip : std::string(), force ? discard_.port : 0);
  if (!route) {
    return;
  }
  // Nobody online by that id: the record is lost, as the client expects.
  const Bytes command = Command(packet.code, route->body);
  for (auto &c : ConnectionsOf(route->receiver)) {
    out->push_back({c, command, false});
  }
}

void MessagingServer::HandleWebChatMessage(const std::shared_ptr<Connection> &conn,
                                           const ReceivedPacket &packet, Replies *out) {
  auto message = DecodeWebChatMessage(packet.record);
  if (!message.ok() || message.Record.SenderId != conn->user) {
    return;
  }
  const FixtureVisitor *v = FindVisitor(message.Record.ReceiverId);
  if (v == nullptr || !v->online) {
    out->push_back(
        {conn, Command(cmdWebChatMessage, UndeliveredWebChatMessage(packet.record)), false});
    return;
  }
  // A visitor whose control is logged in gets it on the link.
  for (auto &link : ConnectionsOf(v->id)) {
    out->push_back({link, Command(cmdWebChatMessage, packet.record), false});
  }
  visitorMessages_.push_back(message.Record);
  visitorHandOff_.push_back(message.Record);
}

void MessagingServer::HandleSessionRecord(const std::shared_ptr<Connection> &conn,
                                          const ReceivedPacket &packet, Replies *out) {
  std::optional<UdpEndpoint> discard;
  if (media_.RelayForced()) {
    discard = discard_;
  }
  auto route = RouteSessionRecord(packet.code, packet.record, conn->user, discard);
  if (!route) {
    return; // another user named as the sender
  }
  // An offline receiver: the record is lost, as the sender expects.
  SendToUserLocked(route->receiver, Command(packet.code, route->body), out);
}

// ---- The web visitor's side ----

bool MessagingServer::SetVisitorOnline(std::int32_t visitor, bool online) {
  std::lock_guard lock(mu_);
  FixtureVisitor *v = FindVisitor(visitor);
  if (v == nullptr) {
    return false;
  }
  v->online = online;
  return true;
}

void MessagingServer::SetVisitorInbox(VisitorInbox inbox) {
  std::lock_guard lock(mu_);
  visitorInbox_ = std::move(inbox);
}

std::vector<TWebChatMessage> MessagingServer::VisitorMessages() const {
  std::lock_guard lock(mu_);
  return visitorMessages_;
}

std::optional<TWebChatMessage>
MessagingServer::WaitForVisitorMessage(std::int32_t visitor,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<TWebChatMessage> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const TWebChatMessage &m : visitorMessages_) {
      if (m.ReceiverId == visitor) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool MessagingServer::VisitorSays(const TWebChatMessage &message, std::uint8_t code) {
  if (code != cmdWebChatMessage && code != cmdWebChatMessageAlt) {
    return false;
  }
  return Push(message.ReceiverId, code, EncodeRecord(message));
}

void MessagingServer::KeepPacketLog(bool keep) {
  std::lock_guard lock(mu_);
  keepLog_ = keep;
}

TWebChatMessage VisitorChatMessage(std::int32_t visitor, std::int32_t user,
                                   std::string_view textUtf8) {
  TWebChatMessage m;
  m.SenderId = visitor;
  m.ReceiverId = user;
  m.FontName = "宋体";
  m.FontSize = 9;
  SetWebChatText(m, textUtf8);
  return m;
}

// ---- Broken commands for tests ----

Bytes BadLengthCommand(std::uint8_t code) {
  auto put = [](Bytes &b, std::size_t at, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) {
      b[at + i] = static_cast<std::uint8_t>(u >> (8 * i));
    }
  };
  if (code == cmdSystemNotice) {
    Bytes b(1 + kSystemNoticeHeaderSize);
    b[0] = code;
    put(b, 1 + kSystemNoticeLengthOffset, static_cast<std::int32_t>(kSystemNoticeMaxText + 1));
    return b;
  }
  Bytes b(1 + kChatMessageFixedSize);
  b[0] = cmdChatMessage;
  put(b, 1 + kChatMessageLengthOffset, static_cast<std::int32_t>(kChatMessageMaxText + 1));
  return b;
}

Bytes CutCommand(std::uint8_t code, std::size_t bodySize, std::size_t keep) {
  Bytes b(1 + bodySize);
  b[0] = code;
  b.resize(std::min(b.size(), keep));
  return b;
}

} // namespace zarvelin::messaging
