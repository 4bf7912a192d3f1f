#pragma once
// TfrmMainZarvelin: the client's main window as far as login and presence
// need it. A small stand-in until the main window with its trees, menus and
// tray arrives: a state label with the nickname and state, the signature,
// the "正在登陆" panel, the own-state menu and the exit and change-user
// items, and a tray icon with the state hint where the desktop has a tray.
// It hosts the login dialog.
//
// Closing the window only hides it; only the exit command ends the program.
//
// Thread: UI thread.
#include "client/session/login_dialog.h"
#include "client/session/session_services.h"

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>

class QLabel;
class QMenu;
class QSystemTrayIcon;

namespace zarvelin {

class TSessionCore;

class TfrmMainZarvelin : public QMainWindow, public TMainWindowView {
  Q_OBJECT
public:
  explicit TfrmMainZarvelin(QWidget *parent = nullptr);
  ~TfrmMainZarvelin() override;

  // The session this window shows; set once, right after the core is built
  // with this window as its main window view. `keep` (the core and what it
  // uses) lives as long as the window; the session is shut down before it
  // goes.
  void AttachSession(TSessionCore *core, std::shared_ptr<void> keep = {});

  // TMainWindowView
  void ShowMainWindow() override;
  void HideMainWindow() override;
  void ShowLoggingInPanel() override;
  void ShowOwnState(const TStateDisplay &display) override;
  void ShowNicknameLabel(const std::string &text) override;
  void ShowSignature(const std::string &text) override;
  void ShowOwnPicture(const std::filesystem::path &file) override;
  void SetTrayHint(const std::string &hint) override;
  void ShowMessage(const std::string &text) override;
  void RunLoginDialog(LoginDialogDone done) override;
  void PutLoginNameInDialog(const std::string &name) override;
  void QuitApplication() override;

  // Runs instead of QCoreApplication::quit when set (tests).
  void SetQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }

  QLabel *lblNickname = nullptr; // nickname and state
  QLabel *Label7 = nullptr;      // signature
  QLabel *Label5 = nullptr;      // "正在登陆"
  QMenu *PMState = nullptr;      // the own-state menu
  QString TrayHint() const { return trayHint_; }
  int TrayPicture() const { return trayPicture_; }
  TfrmLogin *LoginDialog() const { return loginDialog_; }

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  TSessionCore *core_ = nullptr;
  std::shared_ptr<void> keep_;
  void UpdateTray();

  QPointer<TfrmLogin> loginDialog_;
  QSystemTrayIcon *tray_ = nullptr; // only where the desktop has a tray
  QString trayHint_;
  int trayPicture_ = 0;
  std::function<void()> quit_;
};

} // namespace zarvelin
