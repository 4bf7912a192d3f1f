#pragma once
// The registration window TfrmRegistry ("用户注册"), its waiting animation
// TDongHuaForm ("正在申请帐号") and the network settings form TSetSocketForm
// ("网络设置"); TQtRegistrationWindows puts them behind the session's
// TRegistrationWindows. What they check and send is decided by the
// widget-free functions of registration.h.
//
// Thread: UI thread.
#include "client/session/client_request.h"
#include "client/session/registration.h"
#include "client/session/session_services.h"
#include "client/session/system_set.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMovie;
class QPushButton;
class QRadioButton;

namespace zarvelin {

// The requests of the registration window.
class TRegistrationRequests {
public:
  virtual ~TRegistrationRequests() = default;
  virtual void CheckName(const TNameCheck &) = 0;
  virtual void Register(const TRegisterRequest &) = 0;
};

// The session's request object behind the registration window.
class TClientRegistrationRequests final : public TRegistrationRequests {
public:
  explicit TClientRegistrationRequests(TClientRequest &requests) : requests_(requests) {}
  void CheckName(const TNameCheck &r) override { requests_.CheckName(r); }
  void Register(const TRegisterRequest &r) override { requests_.Register(r); }

private:
  TClientRequest &requests_;
};

// What the three windows use of the client.
struct TRegistrationEnv {
  std::filesystem::path AppDir;
  TSystemSet *Settings = nullptr;
  TimerService *Timers = nullptr;
  TRegistrationRequests *Requests = nullptr;
  // A message box the user acknowledges.
  std::function<void(const std::string &)> Message;
  // The sliding notice.
  std::function<void(const std::string &title, const std::string &text)> Notice;
  // An http or https address in the browser.
  std::function<void(const std::string &)> OpenWebUrl;
  // A local file with the desktop's viewer.
  std::function<void(const std::filesystem::path &)> OpenLocalFile;
};

class TfrmRegistry : public QWidget {
  Q_OBJECT
public:
  // `registered`: called after a request went out (the windows hide it and
  // show the animation).
  TfrmRegistry(const TRegistrationEnv &env, std::function<void()> registered);

  void btnRegistryClick();
  void btnCheckClick();
  void btnZVItemClick();
  void Label1Click();
  void CBProvClick();
  TRegistryInput Input() const;

  QLineEdit *edtName = nullptr;
  QPushButton *btnCheck = nullptr;
  QLineEdit *edtPwd = nullptr;
  QLineEdit *edtPwdConfirm = nullptr;
  QLineEdit *edtNickname = nullptr;
  QRadioButton *RBMale = nullptr;
  QRadioButton *RBFemale = nullptr;
  QRadioButton *RBOther = nullptr;
  QComboBox *CBProv = nullptr;
  QComboBox *CBCity = nullptr;
  QLineEdit *edtEmail = nullptr;
  QLabel *Label1 = nullptr; // the web-mail sign-up link
  QPushButton *btnZVItem = nullptr;
  QPushButton *btnRegistry = nullptr;
  QPushButton *btnCancel = nullptr;

private:
  void Say(const std::string &text);

  TRegistrationEnv env_;
  std::function<void()> registered_;
  std::string mailSignUpUrl_;
};

class TDongHuaForm : public QWidget {
  Q_OBJECT
public:
  // `gaveUp` runs after the 21st tick has closed the window.
  TDongHuaForm(const TRegistrationEnv &env, std::function<void()> gaveUp);

  TRegistrationTicker &Ticker() { return ticker_; }
  QLabel *Label1 = nullptr;
  QLabel *Animate1 = nullptr;

protected:
  void showEvent(QShowEvent *event) override;

private:
  QMovie *movie_ = nullptr;
  TRegistrationTicker ticker_;
};

class TSetSocketForm : public QDialog {
  Q_OBJECT
public:
  TSetSocketForm(const TNetwork &current, std::function<void(const std::string &)> message,
                 QWidget *parent = nullptr);

  TNetworkFormValues Values() const;
  void Button1Click();
  void ComboBox1Change();

  QLineEdit *Edit1 = nullptr;
  QLineEdit *Edit2 = nullptr;
  QComboBox *ComboBox1 = nullptr;
  QGroupBox *GroupBox1 = nullptr;
  QLineEdit *edit3 = nullptr;
  QLineEdit *edit4 = nullptr;
  QLineEdit *edit5 = nullptr;
  QLineEdit *edit6 = nullptr;
  QPushButton *Button1 = nullptr;
  QPushButton *bsSkinButton1 = nullptr;

private:
  std::function<void(const std::string &)> message_;
};

class TQtRegistrationWindows final : public TRegistrationWindows {
public:
  explicit TQtRegistrationWindows(TRegistrationEnv env);
  ~TQtRegistrationWindows() override;

  // The requests are the session core's, which is built after the windows.
  void SetRequests(TRegistrationRequests *requests) { env_.Requests = requests; }

  void ShowRegistration() override;
  void CloseRegistration() override;
  void CloseRegistrationAnimation() override;
  std::optional<TNetworkFormValues> RunNetworkSettings() override;

  TfrmRegistry *Registry() const { return registry_; }
  TDongHuaForm *Animation() const { return animation_; }

private:
  void ShowAnimation();

  TRegistrationEnv env_;
  QPointer<TfrmRegistry> registry_;
  QPointer<TDongHuaForm> animation_;
};

} // namespace zarvelin
