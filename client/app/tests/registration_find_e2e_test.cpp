// Whole clients and the stand-in messaging server: an account registered
// from the login dialog (the name check, the waiting animation against a
// silent and a late server, the new account's first login), and the find
// window of a logged-in user (who is online, adding an account by its login
// name, with and without the account's consent asked).
#include "client/app/tests/chat_clients_rig.h"

#include "client/session/forms/add_friend_form.h"
#include "client/session/forms/find_form.h"
#include "client/session/forms/login_dialog.h"
#include "client/session/forms/registration_forms.h"
#include "shared/base/md5.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

constexpr const char *kNewName = "newuser1";
constexpr const char *kNewPassword = "secret12";
constexpr const char *kNewNickname = "新用户";

// The texts of the message boxes open now, in any client of the process.
std::vector<std::string> OpenMessages() {
  std::vector<std::string> out;
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (auto *box = qobject_cast<QMessageBox *>(w); box != nullptr && box->isVisible()) {
      out.push_back(box->text().toStdString());
    }
  }
  return out;
}

bool MessageShown(const std::string &text) {
  const auto shown = OpenMessages();
  return std::find(shown.begin(), shown.end(), text) != shown.end();
}

void CloseMessages() {
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (auto *box = qobject_cast<QMessageBox *>(w); box != nullptr && box->isVisible()) {
      box->close();
    }
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The sliding notices of a client as "title/text".
std::vector<std::string> Notices(ChatTestClient &c) {
  std::vector<std::string> out;
  for (TMsgForm *form : c.client->Notices().MsgForms().Snapshot()) {
    out.push_back(form->TitleText().toStdString() + "/" + form->BodyText().toStdString());
  }
  return out;
}

// Holds the server's answer to a registration until the test releases it:
// the request has reached the server, its answer has not left.
class HeldAnswer {
public:
  explicit HeldAnswer(messaging::MessagingServer &server) : server_(server) {
    server_.ScriptReply(
        cmdRegister,
        [this](const messaging::ReceivedPacket &) -> std::optional<messaging::ScriptedReply> {
          std::unique_lock lock(mu_);
          arrived_ = true;
          cv_.notify_all();
          // The guard only keeps a broken test from hanging.
          cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
          return std::nullopt; // the server's own answer
        });
  }
  ~HeldAnswer() {
    Release();
    server_.ScriptReply(cmdRegister, {});
  }
  bool Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

private:
  messaging::MessagingServer &server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

class RegistrationE2E : public ::testing::Test {
protected:
  // A fresh server and a client at its login dialog.
  void Begin() {
    std::string error;
    auto loaded = messaging::LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
    ASSERT_TRUE(loaded) << error;
    group = std::make_unique<ChatClientGroup>(std::move(*loaded));
    ASSERT_TRUE(group->Start({}));
    // A client of the account still to be made, at its login dialog.
    client = group->Add({0, kNewName, kNewPassword, kNewNickname}, false);
    ASSERT_NE(client, nullptr);
    client->client->Start();
    dialog = client->window->LoginDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    windows = dynamic_cast<TQtRegistrationWindows *>(&client->Core().Registration());
    ASSERT_NE(windows, nullptr);
  }
  void End() {
    CloseMessages();
    group.reset();
  }
  void TearDown() override { End(); }

  // "注册" on the login dialog opens the registration window.
  TfrmRegistry &OpenRegistration() {
    dialog->btnUserRegist->click();
    EXPECT_NE(windows->Registry(), nullptr);
    EXPECT_TRUE(windows->Registry()->isVisible());
    return *windows->Registry();
  }
  static void Fill(TfrmRegistry &f) {
    f.edtName->setText(kNewName);
    f.edtPwd->setText(kNewPassword);
    f.edtPwdConfirm->setText(kNewPassword);
    f.edtNickname->setText(kNewNickname);
    f.edtEmail->setText("new@example.org");
  }
  bool Closed() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return windows->Registry() == nullptr && windows->Animation() == nullptr;
  }

  std::unique_ptr<ChatClientGroup> group;
  ChatTestClient *client = nullptr;
  TfrmLogin *dialog = nullptr;
  TQtRegistrationWindows *windows = nullptr;
};

TEST_F(RegistrationE2E, NewAccountFromTheLoginDialogThenItsFirstLogin) {
  Begin();
  ASSERT_FALSE(HasFatalFailure());
  TfrmRegistry &f = OpenRegistration();
  // A name that is taken, checked first.
  f.edtName->setText("alice");
  f.btnCheck->click();
  ASSERT_TRUE(PumpUntil([] { return MessageShown("对不起， alice 已经存在，请重新输入。"); }))
      << ::testing::PrintToString(OpenMessages());
  CloseMessages();

  Fill(f);
  f.btnRegistry->click();
  EXPECT_FALSE(f.isVisible()) << "the animation replaces the window";
  ASSERT_NE(windows->Animation(), nullptr);
  EXPECT_TRUE(windows->Animation()->isVisible());
  ASSERT_TRUE(PumpUntil([] { return MessageShown("恭喜你！\r\n注册用户newuser1成功！"); }))
      << ::testing::PrintToString(OpenMessages());
  EXPECT_TRUE(PumpUntil([&] { return Closed(); })) << "both windows close";
  EXPECT_TRUE(Notices(*client).empty());
  EXPECT_EQ(dialog->CBLoginName->currentText().toStdString(), kNewName);

  const auto account = group->server.AccountByName(kNewName);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->passwordMd5, Md5HexLower(kNewPassword));
  EXPECT_EQ(account->nickname, kNewNickname);
  EXPECT_EQ(account->email, "new@example.org");

  // The name the dialog holds logs in with the new password.
  CloseMessages();
  dialog->edtPassword->setText(kNewPassword);
  dialog->btnOK->click();
  ASSERT_TRUE(PumpUntil([&] {
    return client->globals.IsOnline && client->window->lblNickname->text() == "新用户(联机)";
  })) << client->window->lblNickname->text().toStdString();
  EXPECT_TRUE(group->server.IsOnline(account->id));
  EXPECT_EQ(client->User().UserID, account->id);
  EXPECT_TRUE(client->window->isVisible());
}

// The server keeps the answer back: the animation counts; without an
// answer it gives up on its 21st tick and the registration window is back,
// an answer after 5 ticks closes both windows without a notice.
TEST_F(RegistrationE2E, AnimationGivesUpOnlyOnASilentServer) {
  struct Case {
    const char *name;
    bool answers; // after 5 ticks; else never
  };
  for (const Case &c : {Case{"silent", false}, Case{"late", true}}) {
    SCOPED_TRACE(c.name);
    Begin();
    ASSERT_FALSE(HasFatalFailure());
    std::optional<HeldAnswer> held;
    if (c.answers) {
      held.emplace(group->server);
    } else {
      group->server.ScriptReply(cmdRegister, [](const messaging::ReceivedPacket &) {
        return std::optional<messaging::ScriptedReply>(messaging::ScriptedReply{});
      });
    }
    TfrmRegistry &f = OpenRegistration();
    Fill(f);
    f.btnRegistry->click();
    // The link connects and sends on the UI thread's turns.
    ASSERT_TRUE(PumpUntil([&] {
      if (held) {
        return held->Arrived();
      }
      for (const auto &p : group->server.Packets()) {
        if (p.code == cmdRegister) {
          return true;
        }
      }
      return false;
    }));
    ASSERT_NE(windows->Animation(), nullptr);
    const int ticks = c.answers ? 5 : 20;
    for (int i = 0; i < ticks; ++i) {
      client->clock.Advance(kRegistrationTickMs);
      QApplication::processEvents();
    }
    ASSERT_NE(windows->Animation(), nullptr);
    EXPECT_TRUE(windows->Animation()->isVisible());
    EXPECT_EQ(windows->Animation()->Ticker().TickCount(), ticks);
    EXPECT_TRUE(Notices(*client).empty());
    EXPECT_FALSE(windows->Registry()->isVisible());

    if (c.answers) {
      held->Release();
      ASSERT_TRUE(PumpUntil([&] { return Closed(); }));
      EXPECT_TRUE(MessageShown("恭喜你！\r\n注册用户newuser1成功！"));
      client->clock.Advance(30 * kRegistrationTickMs);
      EXPECT_TRUE(Notices(*client).empty()) << "no timeout after the answer";
    } else {
      client->clock.Advance(kRegistrationTickMs);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_EQ(Notices(*client), std::vector<std::string>{"注册失败/注册超时！"});
      EXPECT_EQ(windows->Animation(), nullptr);
      ASSERT_NE(windows->Registry(), nullptr);
      EXPECT_TRUE(windows->Registry()->isVisible());
      EXPECT_EQ(windows->Registry()->edtName->text().toStdString(), kNewName);
      EXPECT_EQ(windows->Registry()->edtNickname->text().toStdString(), kNewNickname);
      EXPECT_FALSE(group->server.AccountByName(kNewName).has_value());
    }
    held.reset(); // before its server goes
    End();
  }
}

// ---- The find window ----

struct ExtraAccount {
  std::int32_t id;
  const char *name;
  const char *nickname;
  std::uint8_t validation;
};
constexpr ExtraAccount kErin{10005, "erin", "艾琳", 1};
constexpr ExtraAccount kFrank{10006, "frank", "弗兰克", 2};

DemoLogin LoginOf(const ExtraAccount &a) {
  return {a.id, a.name, std::string(a.name) + "123", a.nickname};
}

class FindE2E : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    auto loaded = messaging::LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
    ASSERT_TRUE(loaded) << error;
    // Two accounts that are nobody's contact: one anyone may add, one who
    // wants to be asked.
    for (const ExtraAccount &e : {kErin, kFrank}) {
      messaging::FixtureAccount a;
      a.id = e.id;
      a.name = e.name;
      a.passwordMd5 = Md5HexLower(std::string(e.name) + "123");
      a.nickname = e.nickname;
      a.sex = "女";
      a.age = 33;
      a.validation = e.validation;
      a.groups = {{kDefaultGroupId, "我的好友"}};
      loaded->accounts.push_back(std::move(a));
    }
    group = std::make_unique<ChatClientGroup>(std::move(*loaded));
    // Alice's main window has its own dialogs, so that its menu opens the
    // client's find window.
    group->Configure = [](std::int32_t id, TZarvelinClientConfig &c) {
      if (id == kAlice) {
        c.FormDialogs = nullptr;
      }
    };
    ASSERT_TRUE(group->Start({kAlice, kBob}));
    alice = &group->Client(kAlice);
  }
  void TearDown() override {
    CloseMessages();
    group.reset();
  }

  // "添加联系人" of the contacts menu: the find window on its search page.
  TfrmFind &OpenFind() {
    QAction *action = alice->window->findChild<QAction *>("A2");
    EXPECT_NE(action, nullptr);
    if (action != nullptr) {
      action->trigger();
    }
    auto &find = dynamic_cast<TQtFindWindow &>(alice->Core().FindWindow());
    EXPECT_NE(find.Form(), nullptr);
    EXPECT_TRUE(find.Form()->isVisible());
    return *find.Form();
  }

  static std::vector<std::string> Row(const QTreeWidgetItem *item) {
    std::vector<std::string> out;
    for (int i = 0; i < item->columnCount(); ++i) {
      out.push_back(item->text(i).toStdString());
    }
    return out;
  }

  std::unique_ptr<ChatClientGroup> group;
  ChatTestClient *alice = nullptr;
};

// A search first (看谁在线 waits for results), then 看谁在线: within 30 s of
// the search it sends nothing and keeps the list, after that it lists who
// is online.
TEST_F(FindE2E, SeeWhoIsOnlineListsBobOnline) {
  TfrmFind &form = OpenFind();
  EXPECT_EQ(form.PageControl1->currentIndex(), 1);
  EXPECT_FALSE(form.btnSeeOnline->isEnabled()) << "no results yet";
  form.edtName2->setText("卡罗尔");
  form.CBOnline->setChecked(false);
  form.btnSearch->click();
  EXPECT_EQ(form.PageControl1->currentIndex(), 2);
  ASSERT_TRUE(PumpUntil([&] { return form.ListView1->topLevelItemCount() > 0; }));
  ASSERT_EQ(form.ListView1->topLevelItemCount(), 1);
  EXPECT_EQ(Row(form.ListView1->topLevelItem(0)),
            (std::vector<std::string>{"carol", "卡罗尔", "女", "28", "-", "离线"}));
  EXPECT_TRUE(form.btnSeeOnline->isEnabled());

  auto searches = [&] {
    std::vector<TFindRequest> sent;
    for (const auto &p : group->server.Packets()) {
      if (p.code == cmdFindUsers && p.user == kAlice) {
        if (auto r = TryDecodeRecord<TFindRequest>(p.record)) {
          sent.push_back(*r);
        }
      }
    }
    return sent;
  };
  alice->clock.Advance(10'000);
  form.btnSeeOnline->click();
  alice->clock.Advance(21'000);
  form.btnSeeOnline->click();
  ASSERT_TRUE(PumpUntil([&] {
    return form.ListView1->topLevelItemCount() > 0 &&
           form.ListView1->topLevelItem(0)->text(0) != "carol";
  }));
  // Carol and dave are offline and alice is not her own result.
  ASSERT_EQ(form.ListView1->topLevelItemCount(), 1);
  EXPECT_EQ(Row(form.ListView1->topLevelItem(0)),
            (std::vector<std::string>{"bob", "鲍勃", "男", "30", "上海-上海", "在线"}));
  EXPECT_FALSE(form.btnPrior->isEnabled());
  EXPECT_FALSE(form.btnNext->isEnabled());

  // The one at 10 s sent nothing; the one at 31 s online only, ages 0 to
  // 200, nothing else.
  const std::vector<TFindRequest> sent = searches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Name, "卡罗尔");
  EXPECT_FALSE(sent[0].OnlineOnly);
  EXPECT_TRUE(sent[1].OnlineOnly);
  EXPECT_EQ(sent[1].Name, "");
  EXPECT_EQ(sent[1].MinAge, 0);
  EXPECT_EQ(sent[1].MaxAge, 200);
}

// "添加" by login name of an account that is no contact: one anyone may
// add joins the chosen group and his client shows who added him; one who
// wants to be asked arrives among the strangers.
TEST_F(FindE2E, AddByLoginNameOfAnAccountThatIsNoContact) {
  struct Case {
    ExtraAccount account;
    const char *chosenGroup;
    std::int32_t chosenId;
    std::int32_t expectedGroup;
    bool toldHim;
  };
  for (const Case &c : {Case{kErin, "同学", 11, 11, true},
                        Case{kFrank, "我的好友", kDefaultGroupId, kStrangerGroupId, false}}) {
    SCOPED_TRACE(c.account.name);
    ChatTestClient *him = group->Add(LoginOf(c.account));
    ASSERT_NE(him, nullptr);
    ASSERT_FALSE(alice->IsContact(c.account.id));

    TfrmFind &form = OpenFind();
    form.PageControl1->setCurrentIndex(0);
    form.edtName->setText(c.account.name);
    const int choice = form.CBGroup->findText(c.chosenGroup);
    ASSERT_GE(choice, 0);
    form.CBGroup->setCurrentIndex(choice);
    form.btnAdd->click();

    ASSERT_TRUE(PumpUntil([&] {
      return alice->window->Controller().Tree().FindContactEntry(c.account.id) != nullptr;
    })) << "he joins alice's tree";
    const auto contact = FindContact(alice->User().UserList, c.account.id);
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->GroupId, c.expectedGroup);
    EXPECT_EQ(contact->NickName, c.account.nickname);

    // The request went by login name: kind 2, no target id, the chosen
    // group.
    const auto op = group->server.WaitForPacket([&](const messaging::ReceivedPacket &p) {
      auto r =
          p.code == cmdFriendOperation ? TryDecodeRecord<TFriendOperation>(p.record) : std::nullopt;
      return r && r->Name == c.account.name;
    });
    ASSERT_TRUE(op);
    const auto record = TryDecodeRecord<TFriendOperation>(op->record);
    EXPECT_EQ(record->Kind, Wire(TFriendOpKind::AddByLoginName));
    EXPECT_EQ(record->UserId, kAlice);
    EXPECT_EQ(record->OtherUserId, 0);
    EXPECT_EQ(record->GroupId, c.chosenId);

    if (c.toldHim) {
      ASSERT_TRUE(PumpUntil([&] { return him->globals.AddFriendForms.Count() == 1; }));
      auto *shown =
          dynamic_cast<TAddFriendShowInfoForm *>(him->globals.AddFriendForms.Snapshot().front());
      ASSERT_NE(shown, nullptr);
      EXPECT_EQ(shown->RequesterId(), kAlice);
      EXPECT_EQ(shown->Label3->text().toStdString(), "alice");
      EXPECT_TRUE(shown->isVisible());
    }
  }
}

} // namespace
