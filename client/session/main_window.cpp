#include "client/session/main_window.h"

#include "client/session/login_dialog.h"
#include "client/session/session_core.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QVBoxLayout>

namespace zarvelin {

namespace {

QString Q(const std::string &s) {
  return QString::fromStdString(s);
}

struct StateItem {
  const char *caption;
  int tag;
};

constexpr StateItem kStateItems[] = {
    {"上线", kStateTagOnline},
    {"忙碌", kStateTagBusy},
    {"有事不在", kStateTagAwayOnBusiness},
    {"外出就餐", kStateTagOutForMeal},
    {"隐身", kStateTagInvisible},
    {"离线", kStateTagOffline},
};

} // namespace

TfrmMainZarvelin::TfrmMainZarvelin(QWidget *parent) : QMainWindow(parent) {
  setObjectName("frmMainZarvelin");
  setWindowTitle("Zarvelin");
  auto *central = new QWidget(this);
  auto *layout = new QVBoxLayout(central);
  lblNickname = new QLabel(central);
  lblNickname->setObjectName("lblNickname");
  Label7 = new QLabel(central);
  Label7->setObjectName("Label7");
  Label5 = new QLabel("正在登陆", central);
  Label5->setObjectName("Label5");
  Label5->hide();
  layout->addWidget(lblNickname);
  layout->addWidget(Label7);
  layout->addWidget(Label5);
  layout->addStretch();
  setCentralWidget(central);
  resize(200, 500);
}

TfrmMainZarvelin::~TfrmMainZarvelin() {
  if (loginDialog_) {
    delete loginDialog_.data();
  }
}

void TfrmMainZarvelin::AttachSession(TSessionCore *core) {
  core_ = core;
  QMenu *main = menuBar()->addMenu("菜单");
  PMState = main->addMenu("状态");
  for (const StateItem &item : kStateItems) {
    QAction *action = PMState->addAction(item.caption);
    const int tag = item.tag;
    connect(action, &QAction::triggered, this, [this, tag] {
      if (core_ != nullptr) {
        core_->LoginController().ChangeStatelick(tag);
      }
    });
  }
  QAction *changeUser = main->addAction("更改用户登陆(&N)");
  connect(changeUser, &QAction::triggered, this, [this] {
    if (core_ != nullptr) {
      core_->LoginController().ChangeUser();
    }
  });
  QAction *exit = main->addAction("退出(&X)");
  connect(exit, &QAction::triggered, this, [this] {
    if (core_ != nullptr) {
      core_->LoginController().Exit();
    }
  });
}

void TfrmMainZarvelin::ShowMainWindow() {
  show();
}

void TfrmMainZarvelin::HideMainWindow() {
  hide();
}

void TfrmMainZarvelin::ShowLoggingInPanel() {
  Label5->show();
  Label5->raise();
}

void TfrmMainZarvelin::ShowOwnState(const TStateDisplay &display) {
  Label5->hide();
  lblNickname->setText(Q(display.NicknameLabel));
  trayPicture_ = display.TrayPicture;
  trayHint_ = Q(display.TrayHint);
}

void TfrmMainZarvelin::ShowNicknameLabel(const std::string &text) {
  lblNickname->setText(Q(text));
}

void TfrmMainZarvelin::ShowSignature(const std::string &text) {
  Label7->setText(Q(text));
}

void TfrmMainZarvelin::ShowOwnPicture(const std::filesystem::path &) {
  // The own picture comes with the full main window.
}

void TfrmMainZarvelin::SetTrayHint(const std::string &hint) {
  trayHint_ = Q(hint);
}

void TfrmMainZarvelin::ShowMessage(const std::string &text) {
  auto *box = new QMessageBox(QMessageBox::Information, windowTitle(), Q(text), QMessageBox::Ok,
                              isVisible() ? this : nullptr);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TfrmMainZarvelin::RunLoginDialog(LoginDialogDone done) {
  if (core_ == nullptr) {
    done(std::nullopt);
    return;
  }
  if (!loginDialog_) {
    TClientUser &user = core_->ClientUser();
    loginDialog_ = new TfrmLogin(
        core_->LoginUsers(),
        [&user](const std::string &name, const std::string &password, bool invisible) {
          return BuildLoginRequest(name, password, invisible, user);
        },
        core_->SystemSet(), core_->Registration(),
        [this](const std::string &text) { ShowMessage(text); });
  }
  loginDialog_->Open(std::move(done));
}

void TfrmMainZarvelin::PutLoginNameInDialog(const std::string &name) {
  if (loginDialog_) {
    loginDialog_->SetLoginName(name);
  }
}

void TfrmMainZarvelin::QuitApplication() {
  if (quit_) {
    quit_();
  } else {
    QCoreApplication::quit();
  }
}

void TfrmMainZarvelin::closeEvent(QCloseEvent *event) {
  // Closing only hides the window; the exit command ends the program.
  event->ignore();
  hide();
}

} // namespace zarvelin
