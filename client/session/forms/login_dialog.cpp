/*
 * Shows the login dialog and turns what the user does there into one answer: a login request, or
 * nothing. Open keeps the callback, loads the remembered names and shows the window without
 * waiting. Each button handler that uses the entered data first copies the boxes into the model,
 * lets the model work, then copies back what changed. The pending callback is also the record of
 * whether an answer is still owed: Finish, the close event and the destructor each empty it before
 * calling it, so one Open gets at most one answer.
 */
#include "client/session/forms/login_dialog.h"
#include "shared/base/qt_text.h"

#include "client/translation/multilanguage.h"

#include "client/session/session_services.h"
#include "client/session/system_set.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace zarvelin {

// The dialog has no parent and keeps references to the settings and the registration windows, so
// both must outlive it.
TfrmLogin::TfrmLogin(TLoginUsers &users, TLoginDialogModel::RequestBuilder build,
                     TSystemSet &settings, TRegistrationWindows &registration,
                     std::function<void(const std::string &)> message)
    : QDialog(nullptr), model_(users, std::move(build)), settings_(settings),
      registration_(registration), message_(std::move(message)) {
  setObjectName("frmLogin");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::ApplicationModal);
  setWindowTitle(Q(BrandCaption(settings_) + "登陆"));

  Image1 = new QLabel(this);
  const auto banner = settings_.FilePath().parent_path() / "Pic" / "login.bmp";
  QPixmap pixmap(QString::fromStdString(banner.string()));
  // Without a readable banner file the label stays empty and the dialog works as usual.
  if (!pixmap.isNull()) {
    Image1->setPixmap(pixmap);
  }
  Label1 = new QLabel("用户:", this);
  CBLoginName = new QComboBox(this);
  CBLoginName->setObjectName("CBLoginName");
  CBLoginName->setEditable(true);
  Label2 = new QLabel("密码:", this);
  edtPassword = new QLineEdit(this);
  edtPassword->setObjectName("edtPassword");
  edtPassword->setEchoMode(QLineEdit::Password);
  CBSaveAccount = new QCheckBox("保存用户名和密码", this);
  CBState = new QCheckBox("隐身登陆", this);
  btnDeleteUser = new QPushButton("删除用户", this);
  btnUserRegist = new QPushButton("用户注册", this);
  btnNetSet = new QPushButton("网络设置", this);
  btnOK = new QPushButton("确定", this);
  // Enter in the password box then acts as a click on OK.
  btnOK->setDefault(true);
  btnCancel = new QPushButton("取消", this);
  // The captions name their boxes for a screen reader.
  Label1->setBuddy(CBLoginName);
  Label2->setBuddy(edtPassword);

  auto *grid = new QGridLayout;
  grid->addWidget(Label1, 0, 0);
  grid->addWidget(CBLoginName, 0, 1);
  grid->addWidget(btnDeleteUser, 0, 2);
  grid->addWidget(Label2, 1, 0);
  grid->addWidget(edtPassword, 1, 1);
  grid->addWidget(btnUserRegist, 1, 2);
  grid->addWidget(CBSaveAccount, 2, 1);
  grid->addWidget(CBState, 2, 2);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(btnNetSet);
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto *top = new QVBoxLayout(this);
  top->addWidget(Image1);
  top->addLayout(grid);
  top->addLayout(buttons);

  // The texts of the current language (the caption names the product from
  // the settings and stays as it is unless the language file gives one).
  auto *translator = new TMultilanguage(this);
  translator->AddComponent("Label1", ComponentFamily::Label, Label1);
  translator->AddComponent("Label2", ComponentFamily::Label, Label2);
  translator->AddComponent("CBSaveAccount", ComponentFamily::CheckBox, CBSaveAccount);
  translator->AddComponent("CBState", ComponentFamily::CheckBox, CBState);
  translator->AddComponent("btnDeleteUser", ComponentFamily::Button, btnDeleteUser);
  translator->AddComponent("btnUserRegist", ComponentFamily::Button, btnUserRegist);
  translator->AddComponent("btnNetSet", ComponentFamily::Button, btnNetSet);
  translator->AddComponent("btnOK", ComponentFamily::Button, btnOK);
  translator->AddComponent("btnCancel", ComponentFamily::Button, btnCancel);
  // The language can be chosen before the first login, as in the main
  // window: the menu sits on the dialog's own menu bar.
  translator->SetShowLanguageMenu(true);
  translator->SetActive(true);

  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  connect(btnDeleteUser, &QPushButton::clicked, this, [this] { btnDeleteUserClick(); });
  connect(btnUserRegist, &QPushButton::clicked, this, [this] { btnUserRegistClick(); });
  connect(btnNetSet, &QPushButton::clicked, this, [this] { btnNetSetClick(); });
  // Qt emits activated for a choice by the user, not for changes made from code, so SetLoginName
  // leaves the password and the check boxes alone.
  connect(CBLoginName, &QComboBox::activated, this, [this](int) { CBLoginNameClick(); });
}

TfrmLogin::~TfrmLogin() {
  // Closed without a choice (the program is ending): nobody logs in.
  if (done_) {
    Done done = std::move(done_);
    // A moved-from std::function has no guaranteed state, so it is emptied explicitly.
    done_ = nullptr;
    done(std::nullopt);
  }
}

// Nothing updates the model while the user types, so a handler must call this before it asks the
// model anything.
void TfrmLogin::ToModel() {
  model_.LoginName = S(CBLoginName->currentText());
  model_.Password = S(edtPassword->text());
  model_.SaveAccount = CBSaveAccount->isChecked();
  model_.Invisible = CBState->isChecked();
}

void TfrmLogin::FromModel() {
  updating_ = true;
  CBLoginName->clear();
  for (const auto &name : model_.Names) {
    CBLoginName->addItem(Q(name));
  }
  // This must follow the loop: the first name added to an empty combo box becomes its current text
  // and would replace the model's login name.
  CBLoginName->setEditText(Q(model_.LoginName));
  edtPassword->setText(Q(model_.Password));
  CBSaveAccount->setChecked(model_.SaveAccount);
  CBState->setChecked(model_.Invisible);
  if (model_.ActiveControl == TLoginDialogModel::Focus::Password) {
    edtPassword->setFocus();
  } else {
    CBLoginName->setFocus();
  }
  updating_ = false;
}

void TfrmLogin::Open(Done done) {
  done_ = std::move(done);
  model_.LoadNames();
  FromModel();
  show();
  raise();
  activateWindow();
}

void TfrmLogin::SetLoginName(const std::string &name) {
  CBLoginName->setEditText(Q(name));
}

void TfrmLogin::CBLoginNameClick() {
  if (updating_) {
    return;
  }
  // The model needs the chosen name before it can look up what is remembered for it. Only the
  // other three fields are copied back; the list itself is not rebuilt during the user's choice.
  ToModel();
  model_.FillRemembered();
  edtPassword->setText(Q(model_.Password));
  CBSaveAccount->setChecked(model_.SaveAccount);
  CBState->setChecked(model_.Invisible);
}

void TfrmLogin::btnOKClick() {
  ToModel();
  std::string message;
  std::optional<TLoginRequest> request = model_.Accept(&message);
  if (!request) {
    if (message_) {
      message_(message);
    }
    // The callback stays in place and the dialog stays open, so the user can correct the entry and
    // press OK again.
    return;
  }
  Finish(std::move(request));
}

void TfrmLogin::btnCancelClick() {
  Finish(std::nullopt);
}

void TfrmLogin::btnDeleteUserClick() {
  ToModel();
  model_.DeleteUser();
  // The whole form is refilled here, because the list of names may have changed along with the
  // fields.
  FromModel();
}

void TfrmLogin::btnUserRegistClick() {
  registration_.ShowRegistration();
}

void TfrmLogin::btnNetSetClick() {
  std::optional<TNetworkFormValues> values = registration_.RunNetworkSettings();
  // No values means there is nothing to apply, and the settings stay as they are.
  if (!values) {
    return;
  }
  std::string error;
  if (!ApplyNetworkSettings(settings_, *values, &error) && message_) {
    message_(error);
  }
}

void TfrmLogin::Finish(std::optional<TLoginRequest> request) {
  // The callback is taken out before close(), which runs closeEvent at once. On OK, closeEvent
  // therefore finds done_ empty and stays silent, and the request goes out below; with done_ still
  // set, the caller would get an empty answer first.
  Done done = std::move(done_);
  done_ = nullptr;
  hide();
  close();
  if (done) {
    done(std::move(request));
  }
}

void TfrmLogin::reject() {
  // Escape and the frame's close button: the same as cancel.
  Finish(std::nullopt);
}

void TfrmLogin::closeEvent(QCloseEvent *event) {
  // Accept the close without QDialog's reject(): Finish has already said
  // what the outcome is, or says it now.
  QWidget::closeEvent(event); // NOLINT(bugprone-parent-virtual-call)
  // Still set only when the close did not come through Finish, for example from the window frame's
  // button; that counts as a cancel.
  if (done_) {
    Done done = std::move(done_);
    done_ = nullptr;
    done(std::nullopt);
  }
}

} // namespace zarvelin
