/*
 * Shows the user's name, signature and state in a small window and a tray icon, and passes menu
 * clicks to the session's login controller. The window is built without a session; AttachSession
 * adds the menu and tray, and RunLoginDialog needs it to have run. State comes back through
 * ShowOwnState and SetTrayHint, which store the picture number and hint that UpdateTray draws
 * from.
 */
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
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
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

// The menu follows this order; the tag is what a click hands to ChangeStatelick.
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
  // Hidden until ShowLoggingInPanel; ShowOwnState hides it again.
  Label5->hide();
  layout->addWidget(lblNickname);
  layout->addWidget(Label7);
  layout->addWidget(Label5);
  layout->addStretch();
  setCentralWidget(central);
  resize(200, 500);
}

TfrmMainZarvelin::~TfrmMainZarvelin() {
  // An open login dialog goes without answering: nobody is left to log in.
  if (loginDialog_) {
    loginDialog_->Abandon();
    delete loginDialog_.data();
  }
  // The session ends while this window can still be told about it.
  if (core_ != nullptr) {
    core_->Shutdown();
  }
  // Released after Shutdown, since this may be the last owner of something the session still uses
  // while it ends.
  keep_.reset();
  core_ = nullptr;
}

// Meant to run once: nothing here removes an earlier menu or tray icon, so a second call would add
// another set.
void TfrmMainZarvelin::AttachSession(TSessionCore *core, std::shared_ptr<void> keep) {
  core_ = core;
  keep_ = std::move(keep);
  QMenu *main = menuBar()->addMenu("菜单");
  PMState = main->addMenu("状态");
  for (const StateItem &item : kStateItems) {
    QAction *action = PMState->addAction(item.caption);
    const int tag = item.tag;
    connect(action, &QAction::triggered, this, [this, tag] {
      // Tested at click time, not when connecting, because the destructor sets core_ back to null.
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

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(this);
    auto *menu = new QMenu(this);
    QAction *open = menu->addAction("打开 Zarvelin");
    connect(open, &QAction::triggered, this, [this] {
      show();
      raise();
      activateWindow();
    });
    // The same submenu hangs in the menu bar and in the tray, so each state action is connected
    // once for both.
    menu->addMenu(PMState);
    QAction *quit = menu->addAction("退出");
    // Goes through the menu's exit action, which keeps a single path to Exit.
    connect(quit, &QAction::triggered, exit, &QAction::trigger);
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      // Other reasons, such as the right click that opens the context menu, leave the window as it
      // is.
      if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) {
        show();
        raise();
      }
    });
    // Gives the icon its picture before it is shown, using any state stored earlier.
    UpdateTray();
    tray_->show();
  }
}

void TfrmMainZarvelin::UpdateTray() {
  // No tray on this system, or no session attached yet: the callers have already stored their
  // values, and AttachSession draws them if it creates the icon.
  if (tray_ == nullptr) {
    return;
  }
  // A dot in the colour of the state: 1 online, 2 busy, 4 offline or
  // invisible, 0 away.
  QColor colour = trayPicture_ == 1   ? QColor(40, 170, 60)
                  : trayPicture_ == 2 ? QColor(220, 60, 50)
                  : trayPicture_ == 4 ? QColor(150, 150, 150)
                                      : QColor(240, 180, 30);
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(colour);
  painter.setPen(Qt::NoPen);
  // A 12-pixel circle starting at 2 ends at 14, which leaves a 2-pixel transparent margin on each
  // side of the 16-pixel picture.
  painter.drawEllipse(2, 2, 12, 12);
  // Painting has to end before the pixmap is copied into the icon.
  painter.end();
  tray_->setIcon(QIcon(pixmap));
  tray_->setToolTip(trayHint_);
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
  UpdateTray();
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
  UpdateTray();
}

void TfrmMainZarvelin::ShowMessage(const std::string &text) {
  // A hidden window is not used as parent, so the box then stands as a window of its own.
  auto *box = new QMessageBox(QMessageBox::Information, windowTitle(), Q(text), QMessageBox::Ok,
                              isVisible() ? this : nullptr);
  // open() returns at once, so the box must outlive this call; it deletes itself when closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TfrmMainZarvelin::RunLoginDialog(LoginDialogDone done) {
  if (core_ == nullptr) {
    // Without a session the caller still gets its answer, an empty one, before this returns.
    done(std::nullopt);
    return;
  }
  // The dialog is built on first use and kept; later calls reopen it with a new callback.
  if (!loginDialog_) {
    // The request builder holds this reference, so the dialog must go before the session does; the
    // destructor deletes it before calling Shutdown.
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
  // Before the first RunLoginDialog there is no dialog, and the name is dropped.
  if (loginDialog_) {
    loginDialog_->SetLoginName(name);
  }
}

void TfrmMainZarvelin::QuitApplication() {
  // A quit_ function, when set, replaces Qt's own quit entirely.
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
