/*
 * Serves login, staff, message, visitor and answer data to clients over loopback, with one accept
 * thread and one thread per connection. Each connection thread cuts its stream into frames,
 * decodes a request, has it handled and sends the answer back. A client must connect to get a
 * challenge, then log in with a proof made for it, before other requests are served. One mutex
 * guards the data, the log, the forced errors, the planned drops and the connection list; the
 * login and the result pages belong to a single connection. Paged queries take two steps: a call
 * builds the page, and an open fetches it.
 */
#include "servers/application/application_server.h"

#include "shared/appserver/app_server_frame.h"
#include "shared/appserver/app_server_login.h"
#include "shared/base/hex_text.h"

#include <QDebug>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>

namespace zarvelin::appserver {

// Owns the socket for as long as its thread may use it. Serving ends with a shutdown, not a close,
// so the descriptor number cannot be reused before the thread is joined and this object destroyed.
struct ApplicationServer::Connection {
  UniqueFd fd;
  std::thread thread;
  // Set by the connection's thread as its last act and read by others, hence atomic. Once it is
  // true, a join waits only for the thread to return.
  std::atomic<bool> done{false};
};

namespace {

// Compares without regard to letter case, byte by byte. The casts matter: tolower is undefined for
// negative values, which a plain char can hold for the bytes of non-ASCII names.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

ErrorAnswer Error(std::string text) {
  return ErrorAnswer{std::move(text)};
}

// An unknown time travels as a null, not as an empty date-time.
Value TimeOrNull(const std::string &t) {
  return t.empty() ? Value::Null() : Value::DateTime(t);
}

struct ParamSpec {
  const char *name;
  ValueType type;
};

// The parameters each provider takes.
const std::map<std::string, std::vector<ParamSpec>> &ProviderParams() {
  // Consulted before any provider is run. A new provider needs both an entry here and a branch in
  // Open, and the names must match what the branch reads.
  static const std::map<std::string, std::vector<ParamSpec>> specs = {
      {"LoginDataSetProvider",
       {{"parLoginName", ValueType::String}, {"parLoginPass", ValueType::String}}},
      {"UserInfoDataSetProvider",
       {{"TempManageID", ValueType::Integer}, {"BaseManageID", ValueType::Integer}}},
      {"MessageDataSetProvider", {}},
      {"WebUserDataSetProvider", {}},
      {"WebTimerDataSetProvider", {{"TempWebUserID", ValueType::Integer}}},
      {"answerDataSetProvider", {{"TempUserID", ValueType::Integer}}},
      {"BaseUserListDataSetProvider", {{"TempManageID", ValueType::Integer}}},
      {"FriendUserDataSetProvider", {{"TempkkkID", ValueType::Integer}}},
  };
  return specs;
}

// The argument types of each method, in order.
const std::map<std::string, std::vector<ValueType>> &MethodArgs() {
  using T = ValueType;
  // Call checks the count and types against this table first, so its code can index the arguments
  // without further tests. Positions here are the positions used there.
  static const std::map<std::string, std::vector<ValueType>> specs = {
      {"OpenMessageAdo", {T::Integer, T::Integer, T::String, T::String, T::Integer, T::String}},
      {"GetWebUser", {T::Integer, T::Integer, T::Integer}},
      {"AppendAnswer", {T::Integer, T::String, T::String}},
      {"EditAnswer", {T::Integer, T::Integer, T::String, T::String}},
      {"DeleteAnswer", {T::Integer}},
      {"AddWebBaseUserList", {T::Integer, T::String, T::Integer}},
      {"DeleteWebBaseUserList", {T::Integer, T::String, T::Integer}},
  };
  return specs;
}

// Rows [first, first + length) of `all`, for 1-based page numbers.
template <typename T>
std::vector<T> Page(const std::vector<T> &all, std::int32_t length, std::int32_t number) {
  // A page size or number of zero or less gives an empty page, not an error.
  if (length <= 0 || number <= 0) {
    return {};
  }
  // Computed in 64 bits, as the product of two large 32-bit arguments would overflow. With 25
  // rows, length 10 and number 3, first is 20 and the page holds the last 5 rows.
  const std::int64_t first = static_cast<std::int64_t>(number - 1) * length;
  if (first >= static_cast<std::int64_t>(all.size())) {
    return {};
  }
  const auto begin = all.begin() + first;
  const auto end = all.begin() + std::min<std::int64_t>(all.size(), first + length);
  return std::vector<T>(begin, end);
}

// Which id column a login-shaped answer leaves out; the column list and the rows must be built
// with the same value.
enum class LoginFields { All, NoUserId, NoBaseId };

// Gives the columns without rows. Their order must stay that of loginRow in Open, with BaseID
// ahead of UserID, because values are matched to columns by position.
OpenAnswer LoginAnswer(LoginFields which) {
  OpenAnswer a;
  for (const char *name :
       {"LoginName", "NickName", "UserProv", "UserCity", "UserEmail", "UserSex", "birthday"}) {
    a.fields.push_back({name, ValueType::String});
  }
  if (which != LoginFields::NoBaseId) {
    a.fields.push_back({"BaseID", ValueType::Integer});
  }
  if (which != LoginFields::NoUserId) {
    a.fields.push_back({"UserID", ValueType::Integer});
  }
  return a;
}

} // namespace

ApplicationServer::ApplicationServer(AppFixture fixture) : data_(std::move(fixture)) {}

ApplicationServer::~ApplicationServer() {
  Stop();
}

bool ApplicationServer::Start(std::uint16_t port, std::string *error) {
  // The socket must be listening before the accept thread starts, since that thread uses it at
  // once. On failure no thread exists and the reason is in the error string.
  listenFd_ = messaging::ListenLoopback(port, &port_, error);
  if (!listenFd_.Valid()) {
    return false;
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// Ends the accept thread first, so that no connection can be added after the list is taken. A
// repeated call finds nothing left to join, which lets the destructor call it after an explicit
// stop.
void ApplicationServer::Stop() {
  stop_.Signal();
  if (acceptThread_.joinable()) {
    acceptThread_.join();
  }
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    // The list is moved out so that the joins below run without the mutex. A connection thread may
    // be waiting for that mutex in Handle, and joining it with the lock held would never end.
    connections.swap(connections_);
  }
  // Signalling stop reaches reads, but the sends have no deadline and do not watch it. Shutting
  // the socket down makes a send blocked on a slow client fail, so that the join can finish.
  for (auto &c : connections) {
    ::shutdown(c->fd.Get(), SHUT_RDWR);
    if (c->thread.joinable()) {
      c->thread.join();
    }
  }
  listenFd_.Reset();
}

// Joins the threads of ended connections and frees their sockets. It runs when a new client
// arrives, so finished ones may linger until then.
void ApplicationServer::ReapFinished() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    // Running connections go to the front in their old order and the finished ones to the back,
    // where they can be moved out and erased in one piece.
    auto split = std::stable_partition(connections_.begin(), connections_.end(),
                                       [](const auto &c) { return !c->done.load(); });
    std::move(split, connections_.end(), std::back_inserter(finished));
    connections_.erase(split, connections_.end());
  }
  for (auto &c : finished) {
    c->thread.join();
  }
}

void ApplicationServer::AcceptLoop() {
  for (;;) {
    UniqueFd fd = messaging::AcceptOrStop(listenFd_.Get(), stop_);
    if (!fd.Valid()) {
      if (stop_.Signalled()) {
        return;
      }
      continue;
    }
    // Both this and the count take the mutex themselves, so they must come before the lock below.
    ReapFinished();
    if (ConnectionCount() >= kMaxAppConnections) {
      // Every connection holds a thread: a flood of them must not take
      // the process down. The caller sees the connection end.
      qDebug() << "appserver: connection refused, already serving" << kMaxAppConnections;
      continue; // fd closes here
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = std::move(fd);
    // The thread keeps this pointer. It stays good when the vector grows, because only the owning
    // pointers move, not the connection.
    Connection *c = connection.get();
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(connection));
    // Started under the lock, so whoever looks through the list under the same mutex finds each
    // entry with its thread in place.
    c->thread = std::thread([this, c] {
      Serve(*c);
      c->done = true;
    });
  }
}

void ApplicationServer::Serve(Connection &connection) {
  const int fd = connection.fd.Get();
  // Lives on this thread's stack: login, challenge and pages vanish with the connection and are
  // not shared with another one.
  AppConnectionState state;
  AppServerFrameReader reader(kMaxAppRequestBytes);
  std::vector<std::uint8_t> buffer(65536);
  bool open = true;
  while (open) {
    const long n = messaging::ReadSome(fd, buffer.data(), buffer.size(), stop_);
    // End of stream, a read error and a stop all end the connection the same way.
    if (n <= 0) {
      break;
    }
    const FrameError frameError = reader.Feed(
        std::span(buffer.data(), static_cast<std::size_t>(n)), [&](std::string_view body) {
          // One read can hold several frames. Once the connection is given up, the rest of them
          // must be neither carried out nor answered.
          if (!open) {
            return;
          }
          std::string name;
          Answer answer;
          try {
            const Request request = DecodeRequest(body);
            // Only opens and calls get a name, so a connect can never be picked for a drop.
            if (const auto *o = std::get_if<OpenRequest>(&request)) {
              name = o->provider;
            } else if (const auto *c = std::get_if<CallRequest>(&request)) {
              name = c->method;
            }
            answer = Handle(state, request);
          } catch (const MessageError &e) {
            // A body that cannot be decoded spoils only itself: its frame was complete, so the
            // stream goes on with the next one.
            answer = Error(e.what());
          }
          std::string frame;
          try {
            frame = EncodeFrame(EncodeAnswer(answer));
          } catch (const std::exception &e) {
            // Encoding can fail on an answer that was handled without trouble. The client then
            // gets a short error in its place, while changes already made to the data stay.
            frame = EncodeFrame(EncodeAnswer(Error(std::string("answer too large: ") + e.what())));
          }
          // Tested after handling, so a dropped request has still taken effect and is in the log.
          // The client gets the first half of the frame, 50 bytes of 100, and then the end of the
          // connection.
          if (!name.empty() && TakeDrop(name)) {
            SendAll(fd, frame.data(), frame.size() / 2, kNoIoDeadline);
            open = false;
            return;
          }
          if (!SendAll(fd, frame.data(), frame.size(), kNoIoDeadline).ok()) {
            open = false;
          }
        });
    // Skipped when the connection was already given up: an error sent after half a frame would be
    // read as the rest of it.
    if (frameError != FrameError::None && open) {
      // The stream cannot be followed past a bad length: say why, then close.
      const std::string text = frameError == FrameError::BodyTooLarge
                                   ? "frame length over " + std::to_string(kMaxAppRequestBytes) +
                                         " bytes: request refused"
                                   : std::string(FrameErrorText(frameError));
      const std::string frame = EncodeFrame(EncodeAnswer(Error(text)));
      SendAll(fd, frame.data(), frame.size(), kNoIoDeadline);
      open = false;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
}

bool ApplicationServer::TakeDrop(const std::string &name) {
  std::lock_guard lock(mutex_);
  auto it = drops_.find(name);
  if (it == drops_.end()) {
    return false;
  }
  // Each planned drop spoils one answer and is then used up.
  drops_.erase(it);
  return true;
}

Answer ApplicationServer::Handle(AppConnectionState &state, const Request &request) {
  // Held for the whole request, so checks and changes form one step for other connections. The
  // answer is returned by value, and encoding and sending happen after the release, so a slow
  // client holds up nobody else.
  std::lock_guard lock(mutex_);
  try {
    return HandleLocked(state, request);
  } catch (const std::exception &e) {
    // Whatever is thrown while handling becomes an error answer and does not end the thread, which
    // would take the process down.
    return Error(e.what());
  }
}

Answer ApplicationServer::HandleLocked(AppConnectionState &state, const Request &request) {
  if (const auto *c = std::get_if<ConnectRequest>(&request)) {
    if (c->server != kAppServerName) {
      return Error("unknown server \"" + c->server + "\"");
    }
    if (!SameText(c->guid, kAppServerGuid)) {
      return Error("unknown interface GUID " + c->guid);
    }
    // Drawn before the state is touched: a refused connect leaves an earlier login as it was.
    std::optional<std::string> challenge = NewLoginChallenge();
    if (!challenge) {
      return Error("no random bytes for a login challenge");
    }
    state.connected = true;
    state.challenge = *challenge;
    state.user = 0; // a connect starts over: log in again
    return OkAnswer{*challenge};
  }
  // Logged ahead of the checks below, so refused requests show up too. Connects have returned by
  // now and are not logged. For an open, names and values run in parallel; for a call, values and
  // by-reference flags do.
  LoggedRequest logged;
  std::string name;
  if (const auto *o = std::get_if<OpenRequest>(&request)) {
    logged.op = "open";
    name = o->provider;
    for (const Param &p : o->params) {
      logged.paramNames.push_back(p.name);
      logged.values.push_back(p.value);
    }
  } else {
    const auto &c = std::get<CallRequest>(request);
    logged.op = "call";
    name = c.method;
    for (const Arg &a : c.args) {
      logged.values.push_back(a.value);
      logged.byRef.push_back(a.byRef);
    }
  }
  logged.name = name;
  log_.push_back(std::move(logged));
  // The oldest entries go first, which bounds the memory of a long run.
  while (log_.size() > kMaxAppLogEntries) {
    log_.pop_front();
  }

  if (!state.connected) {
    return Error("connect first: " + name + " refused");
  }
  // Placed between the two checks on purpose: a forced error hits the login itself as well, but a
  // client that has not connected is told that first.
  if (auto it = forced_.find(name); it != forced_.end()) {
    return Error(it->second);
  }
  // User 0 stands for nobody logged in; only the login provider may be opened in that state.
  if (state.user == 0 && name != "LoginDataSetProvider") {
    return Error("login first: " + name + " refused");
  }
  if (const auto *o = std::get_if<OpenRequest>(&request)) {
    return Open(state, *o);
  }
  return Call(state, std::get<CallRequest>(request));
}

Answer ApplicationServer::Open(AppConnectionState &state, const OpenRequest &request) {
  const auto spec = ProviderParams().find(request.provider);
  if (spec == ProviderParams().end()) {
    return Error("unknown provider \"" + request.provider + "\"");
  }
  // When this part is done, params holds exactly the provider's parameters with the right types.
  // The lookups below rely on that, as at() throws for a missing name.
  std::map<std::string, Value> params;
  for (const Param &p : request.params) {
    const auto known = std::find_if(spec->second.begin(), spec->second.end(),
                                    [&p](const ParamSpec &s) { return p.name == s.name; });
    if (known == spec->second.end()) {
      return Error("unknown parameter \"" + p.name + "\" of " + request.provider);
    }
    if (p.value.type != known->type) {
      return Error("parameter " + p.name + " of " + request.provider + " must be " +
                   ValueTypeName(known->type));
    }
    // A parameter given twice keeps its last value.
    params[p.name] = p.value;
  }
  for (const ParamSpec &s : spec->second) {
    if (!params.contains(s.name)) {
      return Error("missing parameter \"" + std::string(s.name) + "\" of " + request.provider);
    }
  }
  const auto intParam = [&params](const char *n) { return params.at(n).integer; };

  const auto userById = [this](std::int32_t id) -> const AppUser * {
    for (const AppUser &u : data_.users) {
      if (u.id == id) {
        return &u;
      }
    }
    return nullptr;
  };
  // The base a user belongs to: the one whose staff he is, else the one he
  // manages.
  const auto baseOf = [this](std::int32_t id) -> std::int32_t {
    // Staff membership is looked up first: someone on the staff of base 3 who manages base 5 gets
    // 3. A user in no base gets 0.
    for (const AppBase &b : data_.bases) {
      if (std::find(b.staff.begin(), b.staff.end(), id) != b.staff.end()) {
        return b.id;
      }
    }
    for (const AppBase &b : data_.bases) {
      if (b.manager == id) {
        return b.id;
      }
    }
    return 0;
  };
  const auto managedBase = [this](std::int32_t id) -> const AppBase * {
    for (const AppBase &b : data_.bases) {
      if (b.manager == id) {
        return &b;
      }
    }
    return nullptr;
  };
  const auto loginRow = [&](const AppUser &u, LoginFields which) {
    std::vector<Value> row = {Value::String(u.name),     Value::String(u.nickname),
                              Value::String(u.province), Value::String(u.city),
                              Value::String(u.email),    Value::String(u.sex),
                              Value::String(u.birthday)};
    if (which != LoginFields::NoBaseId) {
      row.push_back(Value::Integer(baseOf(u.id)));
    }
    if (which != LoginFields::NoUserId) {
      row.push_back(Value::Integer(u.id));
    }
    return row;
  };
  // Rows for a manager and his staff. A user who manages no base gets just his own row, and an
  // unknown id gets none.
  const auto staffAnswer = [&](std::int32_t manager, LoginFields which) {
    OpenAnswer a = LoginAnswer(which);
    const AppBase *base = managedBase(manager);
    if (base == nullptr) {
      if (const AppUser *u = userById(manager)) {
        a.rows.push_back(loginRow(*u, which));
      }
      return a;
    }
    // A copy, so adding the manager does not change the stored staff. Manager 1 with staff 2, 3
    // gives 1, 2, 3; with staff 2, 1 he is there already and the order stays.
    std::vector<std::int32_t> ids = base->staff;
    if (std::find(ids.begin(), ids.end(), manager) == ids.end()) {
      ids.insert(ids.begin(), manager);
    }
    for (std::int32_t id : ids) {
      // Staff ids that match no user are left out without an error.
      if (const AppUser *u = userById(id)) {
        a.rows.push_back(loginRow(*u, which));
      }
    }
    return a;
  };

  const std::string &p = request.provider;
  if (p == "LoginDataSetProvider") {
    const std::string &proof = params.at("parLoginPass").text;
    if (!proof.starts_with(kLoginProofPrefix)) {
      // The hash is the credential: one sent in the clear is refused.
      return Error(std::string("parLoginPass must be \"") + kLoginProofPrefix +
                   "\" and the proof for this connection's challenge");
    }
    // Whatever the outcome, the connection is logged in as this login's
    // user or not at all.
    state.user = 0;
    // A failed login is this answer with no rows, not an error; the client tells success by the
    // single row.
    OpenAnswer a = LoginAnswer(LoginFields::All);
    for (const AppUser &u : data_.users) {
      // A user without a password hash never logs in.
      if (!u.passwordMd5.empty() && SameText(u.name, params.at("parLoginName").text) &&
          LoginProofMatches(proof, u.passwordMd5, state.challenge)) {
        a.rows.push_back(loginRow(u, LoginFields::All));
        state.user = u.id;
        break;
      }
    }
    return a;
  }
  const auto notAllowed = [&p] {
    return Error("not allowed: " + p + " names another user's data");
  };
  // These parameters hold user ids. A visitor's id is not among them: its owner must be looked up
  // first, which the branch for visitor chats does.
  for (const char *id : {"TempManageID", "BaseManageID", "TempUserID", "TempkkkID"}) {
    if (params.contains(id) && !MayName(state, params.at(id).integer)) {
      return notAllowed();
    }
  }
  if (p == "UserInfoDataSetProvider") {
    return staffAnswer(intParam("TempManageID"), LoginFields::All);
  }
  if (p == "BaseUserListDataSetProvider") {
    return staffAnswer(intParam("TempManageID"), LoginFields::NoUserId);
  }
  if (p == "FriendUserDataSetProvider") {
    OpenAnswer a = LoginAnswer(LoginFields::NoBaseId);
    if (const AppUser *u = userById(intParam("TempkkkID"))) {
      // Friends are shown although they need not be the user's staff; the right checked above is
      // the one to the list's owner. Ids without a user are skipped.
      for (std::int32_t id : u->friends) {
        if (const AppUser *f = userById(id)) {
          a.rows.push_back(loginRow(*f, LoginFields::NoBaseId));
        }
      }
    }
    return a;
  }
  if (p == "MessageDataSetProvider") {
    // The page stored by the last OpenMessageAdo on this connection, a snapshot that later data
    // changes do not touch. Before such a call there are no columns yet, so they are filled in and
    // the client sees an ordinary empty result.
    OpenAnswer a = state.messagePage;
    if (a.fields.empty()) {
      a.fields = {{"MessageSendTime", ValueType::DateTime},
                  {"MessageSend", ValueType::String},
                  {"MessageReceiver", ValueType::String},
                  {"MessageContent", ValueType::String},
                  {"MessageLength", ValueType::Integer}};
    }
    return a;
  }
  if (p == "WebUserDataSetProvider") {
    // Works the same way, with the page that GetWebUser stored.
    OpenAnswer a = state.webUserPage;
    if (a.fields.empty()) {
      a.fields = {{"WebID", ValueType::Integer},
                  {"LastTimer", ValueType::DateTime},
                  {"LoginCount", ValueType::Integer},
                  {"IP", ValueType::String},
                  {"WebAddress", ValueType::String}};
    }
    return a;
  }
  if (p == "WebTimerDataSetProvider") {
    OpenAnswer a;
    a.fields = {{"WebUserID", ValueType::Integer},
                {"LoginName", ValueType::String},
                {"BeginUserID", ValueType::DateTime},
                {"endUserID", ValueType::DateTime}};
    const std::int32_t visitor = intParam("TempWebUserID");
    for (const AppVisitor &v : data_.visitors) {
      if (v.id != visitor) {
        continue;
      }
      // Checked per visitor, since the request names only the visitor. An id that matches none
      // gives an empty result.
      if (!MayName(state, v.user)) {
        return notAllowed();
      }
      for (const AppVisitorChat &c : v.chats) {
        a.rows.push_back(
            {Value::Integer(v.id), Value::String(c.login), TimeOrNull(c.begin), TimeOrNull(c.end)});
      }
    }
    return a;
  }
  // answerDataSetProvider
  OpenAnswer a;
  a.fields = {{"ID", ValueType::Integer},
              {"UserID", ValueType::Integer},
              {"Issue", ValueType::String},
              {"Answer", ValueType::String},
              {"ClickCount", ValueType::Integer}};
  // Reached for the one provider left. One listed in ProviderParams without a branch of its own
  // would land here and fail in this lookup for want of the parameter.
  const std::int32_t user = intParam("TempUserID");
  for (const AppAnswer &an : data_.answers) {
    // Rows are chosen by the owner, while the UserID column carries rowUser, which a fixture can
    // make different.
    if (an.user == user) {
      a.rows.push_back({Value::Integer(an.id), Value::Integer(an.rowUser),
                        Value::String(an.issueHex), Value::String(an.answerHex),
                        Value::Integer(an.clicks)});
    }
  }
  return a;
}

Answer ApplicationServer::Call(AppConnectionState &state, const CallRequest &request) {
  const auto spec = MethodArgs().find(request.method);
  if (spec == MethodArgs().end()) {
    return Error("unknown method \"" + request.method + "\"");
  }
  const std::vector<ValueType> &types = spec->second;
  if (request.args.size() != types.size()) {
    return Error(request.method + " takes " + std::to_string(types.size()) + " arguments, not " +
                 std::to_string(request.args.size()));
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (request.args[i].value.type != types[i]) {
      return Error(request.method + ": argument " + std::to_string(i + 1) + " must be " +
                   ValueTypeName(types[i]) + ", not " + ValueTypeName(request.args[i].value.type));
    }
  }
  const auto I = [&request](std::size_t i) { return request.args[i].value.integer; };
  const auto S = [&request](std::size_t i) -> const std::string & {
    return request.args[i].value.text;
  };
  CallAnswer answer;
  // By-reference arguments go back in their original order with the values they came with; no
  // method below changes them.
  for (const Arg &a : request.args) {
    if (a.byRef) {
      answer.byRef.push_back(a.value);
    }
  }
  const auto userByName = [this](const std::string &name) -> const AppUser * {
    for (const AppUser &u : data_.users) {
      if (SameText(u.name, name)) {
        return &u;
      }
    }
    return nullptr;
  };
  const std::string &m = request.method;

  // What the call names must be the logged-in user's or his staff's.
  const auto answerOwner = [this](std::int32_t id) -> std::optional<std::int32_t> {
    for (const AppAnswer &a : data_.answers) {
      if (a.id == id) {
        return a.user;
      }
    }
    return std::nullopt;
  };
  bool allowed = true;
  if (m == "OpenMessageAdo") {
    allowed = MayNameLogin(state, S(2));
  } else if (m == "GetWebUser" || m == "AppendAnswer") {
    allowed = MayName(state, I(0));
  } else if (m == "EditAnswer" || m == "DeleteAnswer") {
    // An answer id that does not exist passes here, so that the method itself can reply with
    // result 0. The test for DeleteAnswer must precede I(1), because that method has one argument
    // and I(1) would read past the end. An edit also needs a user id the caller may name.
    const std::optional<std::int32_t> owner = answerOwner(I(0));
    allowed = (!owner || MayName(state, *owner)) && (m == "DeleteAnswer" || MayName(state, I(1)));
  } else {
    // AddWebBaseUserList, DeleteWebBaseUserList: the base must be one the
    // user belongs to (only its manager changes it: result 1 otherwise);
    // the login name is whom to add, anyone, or to remove.
    const auto base = std::find_if(data_.bases.begin(), data_.bases.end(),
                                   [&](const AppBase &b) { return b.id == I(0); });
    // An unknown base passes as well and ends as result 1 further down.
    const bool his =
        base == data_.bases.end() || base->manager == state.user ||
        std::find(base->staff.begin(), base->staff.end(), state.user) != base->staff.end();
    allowed = his && MayName(state, I(2));
  }
  if (!allowed) {
    return Error("not allowed: " + m + " names another user's data");
  }

  if (m == "OpenMessageAdo") {
    const std::optional<std::string> keyword = HexToBytes(S(3));
    if (!keyword) {
      return Error("OpenMessageAdo: the keyword is not hex text");
    }
    std::vector<const AppMessage *> found;
    for (const AppMessage &msg : data_.messages) {
      // Logins match in any letter case, but the visitor's name must match exactly; when it is
      // empty, messages with anyone count.
      const bool mine = SameText(msg.sender, S(2)) || SameText(msg.receiver, S(2));
      const bool visitor = S(5).empty() || msg.sender == S(5) || msg.receiver == S(5);
      if (!mine || !visitor) {
        continue;
      }
      // The search runs on bytes because hex text would match across byte borders: 4E occurs in
      // the digits C4E3, yet not in the bytes C4 and E3. An empty keyword turns the filter off.
      if (!keyword->empty()) {
        const std::optional<std::string> content = HexToBytes(msg.contentHex);
        if (!content || content->find(*keyword) == std::string::npos) {
          continue;
        }
      }
      found.push_back(&msg);
    }
    // Newest first. ISO-8601 times of one format sort as text, and empty ones come last. Messages
    // of equal time keep their stored order, so pages do not shift between calls.
    std::stable_sort(found.begin(), found.end(),
                     [](const AppMessage *a, const AppMessage *b) { return a->time > b->time; });
    OpenAnswer page;
    page.fields = {{"MessageSendTime", ValueType::DateTime},
                   {"MessageSend", ValueType::String},
                   {"MessageReceiver", ValueType::String},
                   {"MessageContent", ValueType::String},
                   {"MessageLength", ValueType::Integer}};
    for (const AppMessage *msg : Page(found, I(0), I(1))) {
      page.rows.push_back({TimeOrNull(msg->time), Value::String(msg->sender),
                           Value::String(msg->receiver), Value::String(msg->contentHex),
                           Value::Integer(msg->length)});
    }
    state.messagePage = std::move(page);
    // The number of all matches, not of the rows on the page: 25 matches with a page length of 10
    // return 25, from which the client can work out the pages.
    answer.result = static_cast<std::int32_t>(found.size());
    return answer;
  }
  if (m == "GetWebUser") {
    std::vector<const AppVisitor *> found;
    for (const AppVisitor &v : data_.visitors) {
      if (v.user == I(0)) {
        found.push_back(&v);
      }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const AppVisitor *a, const AppVisitor *b) { return a->last > b->last; });
    OpenAnswer page;
    page.fields = {{"WebID", ValueType::Integer},
                   {"LastTimer", ValueType::DateTime},
                   {"LoginCount", ValueType::Integer},
                   {"IP", ValueType::String},
                   {"WebAddress", ValueType::String}};
    // Here the page number comes before the length, the reverse of OpenMessageAdo, so the
    // arguments are swapped to fit Page.
    for (const AppVisitor *v : Page(found, I(2), I(1))) {
      page.rows.push_back({Value::Integer(v->id), TimeOrNull(v->last), Value::Integer(v->logins),
                           Value::String(v->ip), Value::String(v->page)});
    }
    state.webUserPage = std::move(page);
    answer.result = static_cast<std::int32_t>(found.size());
    return answer;
  }
  if (m == "AppendAnswer") {
    const auto issue = NormalizeAnswerHex(S(1));
    const auto text = NormalizeAnswerHex(S(2));
    const bool known = std::any_of(data_.users.begin(), data_.users.end(),
                                   [&](const AppUser &u) { return u.id == I(0); });
    // Bad hex or an unknown user gives result 0, which no successful append returns for a fixture
    // with positive ids.
    if (!issue || !text || !known) {
      answer.result = 0;
      return answer;
    }
    // The new id is one above the highest in use: 3 and 7 give 8, and an empty list gives 1. After
    // the highest answer is deleted, its id is handed out again.
    std::int32_t id = 0;
    for (const AppAnswer &a : data_.answers) {
      id = std::max(id, a.id);
    }
    data_.answers.push_back({id + 1, I(0), I(0), *issue, *text, 0});
    answer.result = id + 1;
    return answer;
  }
  if (m == "EditAnswer") {
    const auto issue = NormalizeAnswerHex(S(2));
    const auto text = NormalizeAnswerHex(S(3));
    auto it = std::find_if(data_.answers.begin(), data_.answers.end(),
                           [&](const AppAnswer &a) { return a.id == I(0); });
    // Both texts are checked before either is stored, so a refused edit leaves the answer whole.
    if (!issue || !text || it == data_.answers.end()) {
      answer.result = 0;
      return answer;
    }
    it->issueHex = *issue;
    it->answerHex = *text;
    answer.result = 1;
    return answer;
  }
  if (m == "DeleteAnswer") {
    // Removes every answer with this id, should a fixture hold several; the result is still 1.
    const auto erased =
        std::erase_if(data_.answers, [&](const AppAnswer &a) { return a.id == I(0); });
    answer.result = erased > 0 ? 1 : 0;
    return answer;
  }
  // AddWebBaseUserList, DeleteWebBaseUserList
  const bool add = m == "AddWebBaseUserList";
  auto base = std::find_if(data_.bases.begin(), data_.bases.end(),
                           [&](const AppBase &b) { return b.id == I(0); });
  // Being allowed to name the base is not enough to change it: a staff member gets past the check
  // above and is stopped here unless the id he gives is the manager's.
  if (base == data_.bases.end() || base->manager != I(2)) {
    answer.result = 1; // not the user's base
    return answer;
  }
  const AppUser *user = userByName(S(1));
  if (user == nullptr) {
    answer.result = 2; // unknown login
    return answer;
  }
  auto member = std::find(base->staff.begin(), base->staff.end(), user->id);
  // True in both cases where there is nothing to do: adding someone who is present (true, true)
  // and removing someone who is absent (false, false).
  if (add == (member != base->staff.end())) {
    answer.result = 3; // already staff, or not staff
    return answer;
  }
  if (add) {
    // Takes effect for other connections at their next request, since rights are worked out from
    // the staff lists each time: the manager may now name this user's data.
    base->staff.push_back(user->id);
  } else {
    base->staff.erase(member);
  }
  answer.result = 0;
  return answer;
}

bool ApplicationServer::MayName(const AppConnectionState &state, std::int32_t id) const {
  if (state.user == 0) {
    return false;
  }
  if (id == state.user) {
    return true;
  }
  // Rights reach one level down and not up. If 1 manages 2, and 2 manages 3, then 1 may name 2 but
  // not 3, and 2 may not name 1.
  return std::any_of(data_.bases.begin(), data_.bases.end(), [&](const AppBase &b) {
    return b.manager == state.user &&
           std::find(b.staff.begin(), b.staff.end(), id) != b.staff.end();
  });
}

bool ApplicationServer::MayNameLogin(const AppConnectionState &state,
                                     const std::string &login) const {
  // An unknown login is refused like a foreign one, so the reply does not tell the two apart.
  return std::any_of(data_.users.begin(), data_.users.end(), [&](const AppUser &u) {
    return SameText(u.name, login) && MayName(state, u.id);
  });
}

std::vector<LoggedRequest> ApplicationServer::Log() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can go through it while requests keep arriving.
  return {log_.begin(), log_.end()};
}

void ApplicationServer::ClearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void ApplicationServer::ForceError(const std::string &name, const std::string &text) {
  std::lock_guard lock(mutex_);
  // Stays in force for each later request of that provider or method until cleared; a second call
  // for the same name replaces the text.
  forced_[name] = text;
}

void ApplicationServer::ClearForcedErrors() {
  std::lock_guard lock(mutex_);
  forced_.clear();
}

void ApplicationServer::DropMidAnswer(const std::string &name) {
  std::lock_guard lock(mutex_);
  drops_.insert(name);
}

AppFixture ApplicationServer::Data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::size_t ApplicationServer::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  // Counts running connections only. Ended ones that still wait to be joined take no place under
  // the limit.
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                [](const auto &c) { return !c->done.load(); }));
}

} // namespace zarvelin::appserver
