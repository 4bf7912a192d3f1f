// Registration: the checks of a new account, its request, the name check,
// the network settings form, and the waiting animation's ticks.
#include "client/session/forms/registration_forms.h"
#include "client/session/registration.h"
#include "shared/base/gbk.h"
#include "shared/base/md5.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/packet.h"
#include "test_artifacts.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace zarvelin {
namespace {

// Gives an account that passes the checks, so a refusal comes from what the test changed
// afterwards.
TRegistryInput Valid() {
  TRegistryInput in;
  in.LoginName = "newuser1";
  in.Password = "secret12";
  in.PasswordConfirm = "secret12";
  in.Nickname = "新用户";
  in.Email = "new@example.com";
  in.Sex = TRegistrySex::Male;
  in.Province = "北京";
  in.City = "海淀";
  return in;
}

// BuildRegisterRequest gives either a refusal text or the request. This folds both into one string
// in which empty stands for accepted, so a refusal with an empty text would look like an
// acceptance.
std::string MessageOf(const TRegistryInput &in) {
  auto r = BuildRegisterRequest(in);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string();
}

// Each case starts from a fresh Valid(), so changes do not pile up. The last two cases break
// several rules at once and fix the order: the name is judged before the e-mail, the password
// before the nickname.
TEST(RegistrationChecks, FirstFailureWinsInOrder) {
  struct Case {
    const char *what;
    std::function<void(TRegistryInput &)> change;
    std::string message; // empty: accepted
  };
  // Names of 5 to 20 and passwords of 6 to 16 are accepted, with a case on both sides of each
  // limit. Name length is taken after trimming and in GBK bytes: "  abcd  " counts 4 and fails,
  // and so does 用户, which is 6 bytes in UTF-8 but 4 in GBK. One more letter makes 5 and passes.
  const std::vector<Case> cases = {
      {"name of 4", [](auto &in) { in.LoginName = "abcd"; }, kBadLoginNameText},
      {"name of 21", [](auto &in) { in.LoginName = std::string(21, 'a'); }, kBadLoginNameText},
      {"name of 5", [](auto &in) { in.LoginName = "abcde"; }, ""},
      {"name of 20", [](auto &in) { in.LoginName = std::string(20, 'a'); }, ""},
      {"name of 4 with blanks", [](auto &in) { in.LoginName = "  abcd  "; }, kBadLoginNameText},
      {"name of 4 GBK bytes", [](auto &in) { in.LoginName = "用户"; }, kBadLoginNameText},
      {"name of 5 GBK bytes", [](auto &in) { in.LoginName = "用户a"; }, ""},
      {"password of 5", [](auto &in) { in.Password = in.PasswordConfirm = "12345"; },
       kBadPasswordText},
      {"password of 17", [](auto &in) { in.Password = in.PasswordConfirm = std::string(17, 'p'); },
       kBadPasswordText},
      {"password of 6", [](auto &in) { in.Password = in.PasswordConfirm = "123456"; }, ""},
      {"password of 16", [](auto &in) { in.Password = in.PasswordConfirm = std::string(16, 'p'); },
       ""},
      {"trailing blank",
       [](auto &in) {
         in.Password = "pass12 ";
         in.PasswordConfirm = "pass12";
       },
       ""},
      {"mismatch", [](auto &in) { in.PasswordConfirm = "secret13"; }, kPasswordMismatchText},
      {"blank nickname", [](auto &in) { in.Nickname = "   "; }, kEmptyNicknameText},
      {"e-mail without @", [](auto &in) { in.Email = "a.b"; }, kBadEmailText},
      {"any text with @", [](auto &in) { in.Email = "@"; }, ""},
      {"bad name and bad e-mail",
       [](auto &in) {
         in.LoginName = "abc";
         in.Email = "x";
       },
       kBadLoginNameText},
      {"bad password and no nickname",
       [](auto &in) {
         // PasswordConfirm still holds secret12, so the two also differ; the length message has to
         // win over the mismatch message as well as over the nickname one.
         in.Password = "1";
         in.Nickname = "";
       },
       kBadPasswordText},
  };
  for (const Case &c : cases) {
    TRegistryInput in = Valid();
    c.change(in);
    EXPECT_EQ(MessageOf(in), c.message) << c.what;
  }
}

TEST(RegistrationRequest, FieldsOfTheRecord) {
  TRegistryInput in = Valid();
  // The blanks are in Password alone, yet it still matches its confirmation, and the digest below
  // is that of the trimmed text.
  in.Password = " secret12 ";
  in.Nickname = std::string(39, 'n') + "名"; // 41 bytes in GBK
  auto built = BuildRegisterRequest(in);
  ASSERT_TRUE(std::holds_alternative<TRegisterRequest>(built));
  const TRegisterRequest &r = std::get<TRegisterRequest>(built);
  EXPECT_EQ(r.LoginName, "newuser1");
  EXPECT_EQ(r.PasswordDigest, Md5HexLower("secret12"));
  // The 40th and 41st bytes are the two halves of 名. Keeping the 40th alone would leave half a
  // character, so the whole character goes and 39 bytes remain.
  EXPECT_EQ(r.NickName, std::string(39, 'n')) << "cut on the character boundary";
  EXPECT_EQ(r.Sex, "男");
  const std::vector<std::uint8_t> packet = BuildClientPacket(cmdRegister, r);
  ASSERT_EQ(packet.size(), 182u);
  const auto body = EncodeRecord(r);
  // The digest is written as a length byte and then its text: byte 51 holds 32, the number of hex
  // digits of an MD5, and the digits take bytes 52 to 83.
  EXPECT_EQ(body[51], 32);
  EXPECT_EQ(std::string(body.begin() + 52, body.begin() + 84), Md5HexLower("secret12"));

  for (auto [sex, text] : {std::pair{TRegistrySex::Female, "女"}, {TRegistrySex::Secret, ""}}) {
    in = Valid();
    in.Sex = sex;
    EXPECT_EQ(std::get<TRegisterRequest>(BuildRegisterRequest(in)).Sex, text);
  }
}

// The name check shares the length limits and the refusal text of the registration. " alice " is
// trimmed to 5 characters, the shortest name accepted.
TEST(RegistrationNameCheck, LengthThenPacket) {
  EXPECT_EQ(std::get<std::string>(BuildNameCheck("abcd")), kBadLoginNameText);
  EXPECT_EQ(std::get<std::string>(BuildNameCheck(std::string(21, 'x'))), kBadLoginNameText);
  auto ok = BuildNameCheck(" alice ");
  ASSERT_TRUE(std::holds_alternative<TNameCheck>(ok));
  EXPECT_EQ(std::get<TNameCheck>(ok).LoginName, "alice");
  EXPECT_EQ(BuildClientPacket(cmdCheckName, std::get<TNameCheck>(ok)).size(), 61u);
}

TEST(NetworkSettingsChecks, MessagesAndProxyChoice) {
  TNetworkFormValues base;
  base.Server = "127.0.0.1";
  base.Port = "8000";
  struct Case {
    const char *what;
    std::function<void(TNetworkFormValues &)> change;
    std::string message;
  };
  // The port has to be a number as a whole: 80a is refused, although a lenient parser would read
  // 80 from it.
  const std::vector<Case> cases = {
      {"ok", [](auto &) {}, ""},
      {"blank server", [](auto &v) { v.Server = "  "; }, kEmptyServerText},
      {"port 80a", [](auto &v) { v.Port = "80a"; }, kBadServerPortText},
      {"empty port", [](auto &v) { v.Port = ""; }, kBadServerPortText},
      {"no proxy ignores proxy fields",
       [](auto &v) {
         v.ProxyServer = "";
         v.ProxyPort = "x";
       },
       ""},
      {"socks without server",
       [](auto &v) {
         v.ProxyChoice = 1;
         v.ProxyPort = "1080";
       },
       kEmptyServerText},
      {"http proxy port x",
       [](auto &v) {
         v.ProxyChoice = 2;
         v.ProxyServer = "proxy";
         v.ProxyPort = "x";
       },
       kBadProxyPortText},
  };
  for (const Case &c : cases) {
    TNetworkFormValues v = base;
    c.change(v);
    EXPECT_EQ(CheckNetworkForm(v), c.message) << c.what;
  }
  // Choice 0 is the one without a proxy. 2 and 3 become the choices 1 and 2, while 0, 1 and a
  // number outside that range such as 7 fall back to 0.
  EXPECT_EQ(ProxyChoiceOf(0), 0);
  EXPECT_EQ(ProxyChoiceOf(1), 0);
  EXPECT_EQ(ProxyChoiceOf(2), 1);
  EXPECT_EQ(ProxyChoiceOf(3), 2);
  EXPECT_EQ(ProxyChoiceOf(7), 0);
}

TEST(NetworkSettingsForm, FailedCheckKeepsTheDialogOpen) {
  TNetwork n;
  n.CurrentServer = "host";
  n.CurrentPort = 8000;
  n.ProxyType = 0;
  n.ProxyServer = "keep";
  n.ProxyPort = 3128;
  std::vector<std::string> messages;
  TSetSocketForm form(n, [&](const std::string &m) { messages.push_back(m); });
  EXPECT_EQ(form.ComboBox1->currentIndex(), 0);
  EXPECT_FALSE(form.edit3->isEnabled());
  form.show();
  form.Edit2->setText("80a");
  form.Button1Click();
  EXPECT_EQ(messages, std::vector<std::string>{kBadServerPortText});
  // QDialog's result is 0 both before it is finished and after a rejection, so the visibility
  // check is what proves the dialog still open.
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.result(), 0);
  // For an index set from code QComboBox emits currentIndexChanged but not activated; the proxy
  // box has to become enabled all the same.
  form.ComboBox1->setCurrentIndex(1);
  EXPECT_TRUE(form.edit3->isEnabled());
  form.Edit2->setText("81");
  form.edit4->setText("x");
  form.Button1Click();
  EXPECT_EQ(messages.back(), kBadProxyPortText);
  EXPECT_TRUE(form.isVisible());
  // Without a proxy the x left in edit4 no longer counts and the form is accepted. The proxy
  // server is still returned, so switching the proxy off does not lose it.
  form.ComboBox1->setCurrentIndex(0);
  form.Button1Click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.Values().ProxyServer, "keep");
}

// Records copies of the requests and answers none, so a registration stays waiting until the clock
// or the test ends it.
class FakeRegistrationRequests : public TRegistrationRequests {
public:
  void CheckName(const TNameCheck &r) override { checks.push_back(r); }
  void Register(const TRegisterRequest &r) override { registers.push_back(r); }
  std::vector<TNameCheck> checks;
  std::vector<TRegisterRequest> registers;
};

// Drives the real windows with a clock moved by hand and callbacks that record. env points at
// clock and requests, so these are declared before windows and are destroyed after it.
class RegistrationWindowsTest : public ::testing::Test {
protected:
  RegistrationWindowsTest() {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the path, so the destructor removes it after each.
    dir = std::filesystem::temp_directory_path() / ("zv_reg_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "data");
    env.AppDir = dir;
    env.Timers = &clock;
    env.Requests = &requests;
    env.Message = [this](const std::string &m) { messages.push_back(m); };
    env.Notice = [this](const std::string &t, const std::string &x) {
      notices.push_back(t + "/" + x);
    };
    env.OpenLocalFile = [this](const std::filesystem::path &p) { opened.push_back(p); };
    windows = std::make_unique<TQtRegistrationWindows>(env);
  }
  ~RegistrationWindowsTest() override {
    windows.reset();
    std::filesystem::remove_all(dir);
  }

  // Needs ShowRegistration first, since Registry() must not be null here. The sex stays at the
  // window's default.
  void Fill() {
    TfrmRegistry &f = *windows->Registry();
    f.edtName->setText("newuser1");
    f.edtPwd->setText("secret12");
    f.edtPwdConfirm->setText("secret12");
    f.edtNickname->setText("新用户");
    f.edtEmail->setText("n@x");
  }

  std::filesystem::path dir;
  ManualClock clock;
  FakeRegistrationRequests requests;
  std::vector<std::string> messages;
  std::vector<std::string> notices;
  std::vector<std::filesystem::path> opened;
  TRegistrationEnv env;
  std::unique_ptr<TQtRegistrationWindows> windows;
};

TEST_F(RegistrationWindowsTest, FailedCheckSendsNothing) {
  windows->ShowRegistration();
  TfrmRegistry &f = *windows->Registry();
  EXPECT_EQ(f.windowTitle(), "用户注册");
  EXPECT_EQ(f.edtPwd->echoMode(), QLineEdit::Password);
  EXPECT_EQ(f.edtPwdConfirm->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(f.RBFemale->isChecked());
  EXPECT_FALSE(f.Label1->isVisibleTo(&f)) << "no sign-up address set";
  Fill();
  f.edtEmail->setText("a.b");
  EXPECT_TRUE(testing::SaveWindowPicture(f, "registration_window"));
  f.btnRegistryClick();
  EXPECT_EQ(messages, std::vector<std::string>{kBadEmailText});
  EXPECT_TRUE(requests.registers.empty());
  EXPECT_TRUE(f.isVisible());
  // The name check looks at the name alone: the e-mail is still a.b, and alice goes through below.
  f.edtName->setText("abcd");
  f.btnCheckClick();
  EXPECT_EQ(messages.back(), kBadLoginNameText);
  EXPECT_TRUE(requests.checks.empty());
  f.edtName->setText("alice");
  f.btnCheckClick();
  ASSERT_EQ(requests.checks.size(), 1u);
  f.btnZVItemClick();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], dir / "用户协议.txt");
}

TEST_F(RegistrationWindowsTest, TakesInputAboveTheModalLoginDialog) {
  // The login dialog blocks every window under it; the registration window
  // it opens must be above it, or nothing can be typed there.
  QDialog login;
  login.setWindowModality(Qt::ApplicationModal);
  login.show();
  ASSERT_EQ(QApplication::activeModalWidget(), &login);
  windows->ShowRegistration();
  EXPECT_EQ(QApplication::activeModalWidget(), windows->Registry());
  windows->CloseRegistration();
  // deleteLater waits for an event loop, which this test does not run, so pending deletions are
  // carried out by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(QApplication::activeModalWidget(), &login);
}

// Screen readers announce a box by its accessible name, which has to equal the visible caption,
// colon included.
TEST_F(RegistrationWindowsTest, BoxesAreNamedByTheirCaptions) {
  windows->ShowRegistration();
  TfrmRegistry &f = *windows->Registry();
  const std::vector<std::pair<QWidget *, QString>> boxes = {
      {f.edtName, "用户名："},       {f.edtPwd, "密码："},       {f.edtPwdConfirm, "确认密码："},
      {f.edtNickname, "用户昵称："}, {f.edtEmail, "电子邮箱："}, {f.CBProv, "所在省市："}};
  for (const auto &[box, caption] : boxes) {
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name).toStdString(), caption.toStdString())
        << box->objectName().toStdString();
  }
}

TEST_F(RegistrationWindowsTest, SilentServerGivesUpOnThe21stTick) {
  // The second round shows that the tick count starts again at zero: had it gone on from the first
  // round, the notice would come before 20 ticks were over.
  for (int attempt = 0; attempt < 2; ++attempt) {
    windows->ShowRegistration();
    Fill();
    windows->Registry()->btnRegistryClick();
    ASSERT_EQ(requests.registers.size(), static_cast<std::size_t>(attempt + 1));
    EXPECT_FALSE(windows->Registry()->isVisible());
    ASSERT_NE(windows->Animation(), nullptr);
    EXPECT_TRUE(windows->Animation()->isVisible());
    clock.Advance(20 * kRegistrationTickMs);
    EXPECT_TRUE(notices.size() == static_cast<std::size_t>(attempt)) << "20 ticks: nothing yet";
    EXPECT_EQ(windows->Animation()->Label1->text(), kRegisteringTickText);
    clock.Advance(kRegistrationTickMs);
    ASSERT_EQ(notices.size(), static_cast<std::size_t>(attempt + 1));
    EXPECT_EQ(notices.back(),
              std::string(kRegistrationFailedTitle) + "/" + kRegistrationTimeoutText);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(windows->Animation(), nullptr);
    // Unlike the animation, the registration window outlives the failed attempt, so the user can
    // try again without typing everything anew.
    ASSERT_NE(windows->Registry(), nullptr);
    EXPECT_TRUE(windows->Registry()->isVisible());
    EXPECT_EQ(windows->Registry()->edtName->text(), "newuser1") << "fields as left";
  }
}

TEST_F(RegistrationWindowsTest, AnswerClosesTheAnimationWithoutNotice) {
  windows->ShowRegistration();
  Fill();
  windows->Registry()->btnRegistryClick();
  clock.Advance(5 * kRegistrationTickMs);
  windows->CloseRegistrationAnimation();
  windows->CloseRegistration();
  // 5 ticks have passed and 30 more make 35, well beyond the 21st that gives up. No notice may
  // come, so closing the animation has to end the wait.
  clock.Advance(30 * kRegistrationTickMs);
  EXPECT_TRUE(notices.empty());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(windows->Animation(), nullptr);
  EXPECT_EQ(windows->Registry(), nullptr);
}

} // namespace
} // namespace zarvelin
