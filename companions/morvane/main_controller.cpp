/*
 * Keeps the state behind the main window and turns user commands into jobs for the data module.
 * Each job gets copies of the inputs it needs and fills a shared result block; its completion
 * function then moves those results into the controller's fields and calls Changed().
 * LoginAndLoadUsers() comes first, because reloading reuses the name and hash it stores in the
 * session, and message queries need a user selected from the list it builds. The paging methods
 * move the page number and then share QueryMessages(). Export writes the messages already held,
 * without asking the server again.
 */
#include "companions/morvane/main_controller.h"

#include "companions/morvane/morvane_startup.h"
#include "companions/morvane/morvane_texts.h"
#include "shared/appserver/app_server_endpoint.h"
#include "shared/appserver/app_server_transport.h"

#include <QDebug>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarvelin::morvane {

namespace {

// SetPageLengthIndex() picks from this table with a fixed bound of 3, so table and bound must
// change together.
constexpr std::int32_t kPageLengths[] = {20, 40, 80};

// Creates `file` (emptied) and writes `bytes`; throws with the reason.
void WriteWholeFile(const std::filesystem::path &file, const std::string &bytes) {
  // O_TRUNC empties an existing file at open, before the first byte is written.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than asked. With 10000 bytes and a first return of 4096, done
    // becomes 4096 and the next call asks for the remaining 5904.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // errno is saved first because close() may overwrite it before the message is built.
      const int e = errno;
      ::close(fd);
      throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so a bad close counts as a write error
  // too.
  if (::close(fd) != 0) {
    throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
  }
}

} // namespace

// Members are initialised in declaration order; pageNumber_ and pageCount_ stand before pageLabel_
// in the class, so both are already 1 when the label is made from them.
TMainController::TMainController(TDataModule2 &data, IMorvanePrompter &prompter,
                                 const SecretStore &secrets)
    : data_(data), prompter_(prompter), secrets_(secrets),
      pageLabel_(PageLabel(pageNumber_, pageCount_)) {}

void TMainController::Changed() {
  if (OnChanged) {
    OnChanged();
  }
}

void TMainController::End(int code) {
  // Set before the callback, so a handler that asks Ended() already gets true.
  ended_ = true;
  if (OnEnd) {
    OnEnd(code);
  }
}

void TMainController::ShowCallError(const TJobResult &result) {
  prompter_.ShowError(kApplicationTitle, result.Error);
}

void TMainController::LoginAndLoadUsers() {
  appserver::TAppServerEndpoint endpoint;
  bool endpointOk = true;
  try {
    endpoint = appserver::ReadAppServerEndpoint(data_.AppDir());
  } catch (const std::exception &e) {
    qDebug() << "morvane: no application server address:" << e.what();
    // The failure is only noted here. The worker then returns before connecting, and the
    // completion function reports it as a failed connection.
    endpointOk = false;
  }
  // The keys are taken (and reset) whatever the connection does, so a
  // hand-off is used once at most.
  const THandOff handOff = TakeHandOff(data_.AppDir());
  const std::optional<std::string> hash = UnprotectHandOff(handOff.TempPass, secrets_);
  session_.LoginParam = handOff.Name;
  session_.PasswordHash = hash.value_or(std::string());

  struct Outcome {
    bool connected = false;
    std::vector<appserver::TLoginRow> login;
    std::vector<appserver::TLoginRow> others;
  };
  // Both functions below hold this pointer, so the block lives until the later of them is gone.
  auto outcome = std::make_shared<Outcome>();
  const bool loginWanted = hash.has_value();
  const std::string name = session_.LoginParam;
  const std::string pass = session_.PasswordHash;
  // The worker function captures only local copies and not the controller, so it never touches the
  // controller's fields.
  data_.Run(
      [=](TWorkerContext &ctx) {
        if (!endpointOk) {
          return;
        }
        ctx.SetEndpoint(endpoint.Host, endpoint.Port);
        try {
          ctx.Connection().Connect();
        } catch (const std::exception &e) {
          qDebug() << "morvane: cannot reach the application server:" << e.what();
          return;
        }
        outcome->connected = true;
        if (!loginWanted) {
          return;
        }
        outcome->login = ctx.Api().LoginDataSet(name, pass);
        if (!outcome->login.empty()) {
          const std::int32_t id = outcome->login.front().UserID;
          outcome->others = ctx.Api().UserInfoDataSet(id, id);
        }
      },
      [this, outcome, loginWanted](const TJobResult &result) {
        // The order of these tests decides the outcome. No connection shows a message and ends
        // with code 1; a missing hash ends with code 1 silently; a failed call is shown, but
        // start-up goes on with whatever rows arrived, possibly an empty list.
        if (!outcome->connected) {
          prompter_.ShowMessage("连接服务器失败！");
          End(1);
          return;
        }
        if (!loginWanted) {
          End(1);
          return;
        }
        if (!result.Ok()) {
          ShowCallError(result);
        }
        if (!outcome->login.empty()) {
          session_.BaseID = outcome->login.front().BaseID;
          session_.UserID = outcome->login.front().UserID;
          session_.LoginName = outcome->login.front().LoginName;
        }
        BuildUsers(outcome->login, outcome->others);
        Changed();
        if (OnUsersLoaded) {
          OnUsersLoaded();
        }
      },
      life_);
}

// Row 0 is the logged-in user, and the other rows follow without that user. session_.UserID must
// be set before the call, since the filter compares against it: with user 7 logged in and others
// 7, 9, 12, the list becomes 7, 9, 12. An empty login result leaves an empty list.
void TMainController::BuildUsers(const std::vector<appserver::TLoginRow> &login,
                                 const std::vector<appserver::TLoginRow> &others) {
  users_.clear();
  // Raised even when the list ends up empty, so the window also clears its rows.
  ++usersVersion_;
  selectedUser_ = -1;
  if (login.empty()) {
    return;
  }
  users_.push_back(UserItemOf(login.front()));
  for (const appserver::TLoginRow &r : others) {
    if (r.UserID != session_.UserID) {
      users_.push_back(UserItemOf(r));
    }
  }
}

void TMainController::ReloadUsers() {
  struct Outcome {
    std::vector<appserver::TLoginRow> login;
    std::vector<appserver::TLoginRow> others;
  };
  auto outcome = std::make_shared<Outcome>();
  const std::string name = session_.LoginParam;
  const std::string pass = session_.PasswordHash;
  data_.Run(
      [=](TWorkerContext &ctx) {
        outcome->login = ctx.Api().LoginDataSet(name, pass);
        if (!outcome->login.empty()) {
          const std::int32_t id = outcome->login.front().UserID;
          outcome->others = ctx.Api().UserInfoDataSet(id, id);
        }
      },
      [this, outcome](const TJobResult &result) {
        // Unlike at start-up, a failed reload leaves the present list and selection as they were.
        if (!result.Ok()) {
          ShowCallError(result);
          return;
        }
        if (!outcome->login.empty()) {
          session_.UserID = outcome->login.front().UserID; // the base id stays
        }
        BuildUsers(outcome->login, outcome->others);
        Changed();
      },
      life_);
}

void TMainController::SelectUser(int index) {
  // Any index outside the list, including the -1 sent for no current row, becomes -1. Changed() is
  // not called, as the window's own list is where this choice comes from.
  selectedUser_ = (index >= 0 && index < static_cast<int>(users_.size())) ? index : -1;
}

bool TMainController::SelectUserByLogin(const std::string &login) {
  for (std::size_t i = 0; i < users_.size(); ++i) {
    if (users_[i].Caption == login) {
      selectedUser_ = static_cast<int>(i);
      Changed();
      return true;
    }
  }
  return false;
}

bool TMainController::UserSelected() const {
  return selectedUser_ >= 0 && selectedUser_ < static_cast<int>(users_.size());
}

void TMainController::SetPageLengthIndex(int index) {
  if (index >= 0 && index < 3) {
    pageLength_ = kPageLengths[index];
  }
}

void TMainController::Query() {
  if (!UserSelected()) {
    return;
  }
  pageNumber_ = 1;
  QueryMessages();
}

void TMainController::QueryMessages() {
  if (!UserSelected()) {
    return;
  }
  // The limit is compared with GbkSize(), not with the length of the stored UTF-8 string.
  if (GbkSize(keyword_) > kMaxTextBytes) {
    prompter_.ShowMessage("关键字不能超过5120字节！");
    return;
  }
  struct Outcome {
    std::int32_t total = 0;
    std::vector<appserver::TMessageRow> rows;
  };
  auto outcome = std::make_shared<Outcome>();
  // The inputs are copied now, so typing or selecting while the job runs does not alter this
  // query.
  const std::int32_t length = pageLength_;
  const std::int32_t page = pageNumber_;
  const std::string login = users_[static_cast<std::size_t>(selectedUser_)].Caption;
  const std::string keywordHex = GbkHex(keyword_);
  const std::string visitor = visitor_;
  data_.Run(
      [=](TWorkerContext &ctx) {
        // Captured copies are const inside this lambda. These locals give the call modifiable
        // arguments, and anything written to them is dropped.
        std::int32_t len = length;
        std::int32_t num = page;
        std::string kw = keywordHex;
        std::string vis = visitor;
        // The total must be fetched first: MessageDataSet() takes no arguments and depends on the
        // query opened here.
        outcome->total = ctx.Api().OpenMessageAdo(len, num, login, kw, 1, vis);
        outcome->rows = ctx.Api().MessageDataSet();
      },
      [this, outcome](const TJobResult &result) {
        // On failure the earlier messages, page count and label stay.
        if (!result.Ok()) {
          ShowCallError(result);
          return;
        }
        // The namespace is spelled out because the member function PageCount() hides the free
        // function of the same name.
        pageCount_ = morvane::PageCount(outcome->total, pageLength_);
        pageLabel_ = PageLabel(pageNumber_, pageCount_);
        messagesOpen_ = true;
        messages_.clear();
        ++messagesVersion_;
        for (const appserver::TMessageRow &r : outcome->rows) {
          messages_.push_back({ShownTime(r.MessageSendTime), r.MessageSend, r.MessageReceiver,
                               DecodeHexText(r.MessageContent, r.MessageLength)});
        }
        Changed();
      },
      life_);
}

void TMainController::FirstPage() {
  if (UserSelected() && pageNumber_ != 1) {
    pageNumber_ = 1;
    QueryMessages();
  }
}

void TMainController::PriorPage() {
  if (UserSelected() && pageNumber_ > 1) {
    --pageNumber_;
    QueryMessages();
  }
}

void TMainController::NextPage() {
  // pageCount_ comes from the last successful query, so before one it is 1 and this does nothing
  // on page 1.
  if (UserSelected() && pageNumber_ < pageCount_) {
    ++pageNumber_;
    QueryMessages();
  }
}

void TMainController::LastPage() {
  if (UserSelected() && pageNumber_ != pageCount_) {
    pageNumber_ = pageCount_;
    QueryMessages();
  }
}

void TMainController::SelectMessage(int index) {
  // An index outside the list leaves the details as they are.
  if (index < 0 || index >= static_cast<int>(messages_.size())) {
    return;
  }
  const TMessageItem &m = messages_[static_cast<std::size_t>(index)];
  sendTime_ = "时间：" + m.Time;
  sendPeople_ = "发信人：" + m.Sender;
  recPeople_ = "收件人：" + m.Receiver;
  memo_ = m.Content;
  Changed();
}

void TMainController::Export() {
  const auto file = prompter_.SaveFileName("txt", "All *.txt|*.txt");
  if (!file) {
    return;
  }
  std::string bytes;
  // Before the first successful query the bytes stay empty, and the chosen file is still created,
  // with nothing in it.
  if (messagesOpen_) {
    std::vector<TExportedMessage> rows;
    for (const TMessageItem &m : messages_) {
      rows.push_back({m.Time, m.Sender, m.Receiver, m.Content});
    }
    bytes = ExportText(rows);
  }
  data_.Run([path = *file, bytes](TWorkerContext &) { WriteWholeFile(path, bytes); },
            [this](const TJobResult &result) {
              if (!result.Ok()) {
                ShowCallError(result);
              }
            },
            life_);
}

} // namespace zarvelin::morvane
