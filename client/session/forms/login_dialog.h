#pragma once
// TfrmLogin: the login dialog. A thin form over TLoginDialogModel: it shows
// the model's fields in its boxes and hands each click to it.
//
// It is a top-level window of its own (a taskbar entry), application-modal,
// shown without a nested event loop: Done is called once, with the login
// request on OK and with nothing on cancel or close. The dialog frees itself
// when it closes.
//
// Thread: UI thread.
#include "client/session/login_dialog_model.h"

#include <QDialog>
#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zarvelin {

class TSystemSet;
class TRegistrationWindows;

class TfrmLogin : public QDialog {
  Q_OBJECT
public:
  using Done = std::function<void(std::optional<TLoginRequest>)>;

  TfrmLogin(TLoginUsers &users, TLoginDialogModel::RequestBuilder build, TSystemSet &settings,
            TRegistrationWindows &registration, std::function<void(const std::string &)> message);
  ~TfrmLogin() override;

  // Loads the names and shows the dialog; `done` runs once when it closes.
  void Open(Done done);
  // Forgets the callback of Open: closing or freeing the dialog afterwards
  // reports nothing.
  void Abandon() { done_ = nullptr; }
  // Puts a login name into the name box (after a registration).
  void SetLoginName(const std::string &name);

  TLoginDialogModel &Model() { return model_; }

  // The form's controls, named as in the dialog's design.
  QLabel *Image1 = nullptr;
  QLabel *Label1 = nullptr;
  QComboBox *CBLoginName = nullptr;
  QLabel *Label2 = nullptr;
  QLineEdit *edtPassword = nullptr;
  QCheckBox *CBSaveAccount = nullptr;
  QCheckBox *CBState = nullptr;
  QPushButton *btnDeleteUser = nullptr;
  QPushButton *btnUserRegist = nullptr;
  QPushButton *btnNetSet = nullptr;
  QPushButton *btnOK = nullptr;
  QPushButton *btnCancel = nullptr;

  void btnOKClick();
  void btnCancelClick();
  void btnDeleteUserClick();
  void btnUserRegistClick();
  void btnNetSetClick();
  void CBLoginNameClick();

  void reject() override;

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  void ToModel();
  void FromModel();
  void Finish(std::optional<TLoginRequest> request);

  TLoginDialogModel model_;
  TSystemSet &settings_;
  TRegistrationWindows &registration_;
  std::function<void(const std::string &)> message_;
  Done done_;
  bool updating_ = false;
};

} // namespace zarvelin
