/*
 * Builds the account registration window, the waiting window that follows it and a small network
 * settings dialog, and lets the session open and close them through TQtRegistrationWindows. A
 * click on the register button gathers the widgets into a TRegistryInput, has BuildRegisterRequest
 * check it and hands the result to env_.Requests; the registered callback then hides the window
 * and starts the animation. The animation's ticker is either stopped by CloseRegistrationAnimation
 * or runs out, closes its window and brings the registration window back. Both windows delete
 * themselves on close, so their owner holds them through QPointer and tests that before use.
 */
#include "client/session/forms/registration_forms.h"
#include "shared/base/qt_text.h"

#include "client/session/forms/click_label.h"
#include "client/session/forms/combo_fillers.h"
#include "client/session/forms/form_grid.h"
#include "client/translation/multilanguage.h"
#include "shared/base/ini_file.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMovie>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

namespace zarvelin {

namespace {

// Fallback for when no message callback is set. open() returns at once instead of waiting for the
// user, so the box lives on the heap and frees itself when closed; a local object would vanish
// before it could be read. A null parent is allowed and gives an empty title.
void DefaultMessage(QWidget *parent, const std::string &text) {
  auto *box = new QMessageBox(QMessageBox::Information, parent ? parent->windowTitle() : QString(),
                              Q(text), QMessageBox::Ok, parent);
  // Keeps Qt from treating a message that happens to contain tags as rich text.
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

} // namespace

// ---- TfrmRegistry ----

TfrmRegistry::TfrmRegistry(const TRegistrationEnv &env, std::function<void()> registered)
    : QWidget(nullptr, Qt::Window), env_(env), registered_(std::move(registered)) {
  setObjectName("frmRegistry");
  // Closing destroys the window with the entries typed into it, while hide() keeps both.
  // ShowRegistration relies on this: it hides the window during the wait, so a timeout can show it
  // again with its fields still filled.
  setAttribute(Qt::WA_DeleteOnClose);
  // Opened from the login dialog, which blocks every other window while it
  // waits: only a window that is modal itself takes input above it.
  setWindowModality(Qt::ApplicationModal);
  setWindowTitle("用户注册");

  auto *basic = new QGroupBox("基本信息", this);
  basic->setObjectName("GroupBox1");
  edtName = new QLineEdit(basic);
  edtName->setObjectName("edtName");
  edtName->setToolTip("由5到20个英文字母或数字组成，注册后不能修改");
  btnCheck = new QPushButton("检测用户名", basic);
  edtPwd = new QLineEdit(basic);
  edtPwd->setObjectName("edtPwd");
  edtPwd->setEchoMode(QLineEdit::Password);
  edtPwd->setToolTip("由6到16个字母（区分大小写）或数字组成");
  edtPwdConfirm = new QLineEdit(basic);
  edtPwdConfirm->setObjectName("edtPwdConfirm");
  edtPwdConfirm->setEchoMode(QLineEdit::Password);
  edtPwdConfirm->setToolTip("请再输入一遍您上面填写的密码");
  edtNickname = new QLineEdit(basic);
  edtNickname->setObjectName("edtNickname");
  RBMale = new QRadioButton("男", basic);
  RBFemale = new QRadioButton("女", basic);
  RBOther = new QRadioButton("保密", basic);
  // One button is checked from the start, so the group has a choice even if the user touches none
  // of them; Input() would otherwise report Secret.
  RBFemale->setChecked(true);
  auto *basicGrid = new QGridLayout(basic);
  QLabel *label2 = AddCaptionedField(*basicGrid, "用户名：", edtName, 0, 0, 3);
  basicGrid->addWidget(btnCheck, 0, 4);
  QLabel *label3 = AddCaptionedField(*basicGrid, "密码：", edtPwd, 1, 0, 3);
  QLabel *label4 = AddCaptionedField(*basicGrid, "确认密码：", edtPwdConfirm, 2, 0, 3);
  QLabel *label5 = AddCaptionedField(*basicGrid, "用户昵称：", edtNickname, 3, 0, 3);
  QLabel *label6 = AddCaptionedField(*basicGrid, "性别：", RBMale, 4);
  basicGrid->addWidget(RBFemale, 4, 2);
  basicGrid->addWidget(RBOther, 4, 3);

  auto *contact = new QGroupBox("联系方式", this);
  contact->setObjectName("GroupBox2");
  CBProv = new QComboBox(contact);
  CBProv->setObjectName("CBProv");
  CBCity = new QComboBox(contact);
  CBCity->setObjectName("CBCity");
  edtEmail = new QLineEdit(contact);
  edtEmail->setObjectName("edtEmail");
  auto *mailLink = new TClickLabel("申请免费的网易邮箱", contact);
  mailLink->OnClick = [this] { Label1Click(); };
  Label1 = mailLink;
  Label1->setObjectName("Label1");
  Label1->setStyleSheet("color: blue; text-decoration: underline;");
  Label1->setCursor(Qt::PointingHandCursor);
  auto *contactGrid = new QGridLayout(contact);
  QLabel *label7 = AddCaptionedField(*contactGrid, "所在省市：", CBProv, 0);
  QLabel *label8 = AddCaptionedField(*contactGrid, "所在市区：", CBCity, 1);
  QLabel *label9 = AddCaptionedField(*contactGrid, "电子邮箱：", edtEmail, 2);
  contactGrid->addWidget(Label1, 2, 2);

  btnZVItem = new QPushButton("使用条款", this);
  btnRegistry = new QPushButton("同意使用条款  注册", this);
  btnRegistry->setDefault(true);
  btnCancel = new QPushButton("取消", this);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(btnZVItem);
  buttons->addStretch();
  buttons->addWidget(btnRegistry);
  buttons->addWidget(btnCancel);
  auto *top = new QVBoxLayout(this);
  top->addWidget(basic);
  top->addWidget(contact);
  top->addLayout(buttons);

  // Without settings the address stays empty, and a blank address hides the link below. It has to
  // be read before the visibility is set.
  if (env_.Settings != nullptr) {
    mailSignUpUrl_ = IniFile(env_.Settings->FilePath()).ReadString("Register", "MailSignUpUrl", "");
  }
  Label1->setVisible(!TrimFormText(mailSignUpUrl_).empty());
  FillProvinces(CBProv, env_.AppDir);
  // Fills the cities for the province that is current after loading. The activated signal
  // connected further down reports choices of the user and not changes made by code, so the first
  // fill has to be asked for here.
  CBProvClick();

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("GroupBox1", ComponentFamily::GroupBox, basic);
  translator->AddComponent("Label2", ComponentFamily::Label, label2);
  translator->AddComponent("btnCheck", ComponentFamily::Button, btnCheck);
  translator->AddComponent("Label3", ComponentFamily::Label, label3);
  translator->AddComponent("Label4", ComponentFamily::Label, label4);
  translator->AddComponent("Label5", ComponentFamily::Label, label5);
  translator->AddComponent("Label6", ComponentFamily::Label, label6);
  translator->AddComponent("RBMale", ComponentFamily::RadioButton, RBMale);
  translator->AddComponent("RBFemale", ComponentFamily::RadioButton, RBFemale);
  translator->AddComponent("RBOther", ComponentFamily::RadioButton, RBOther);
  translator->AddComponent("GroupBox2", ComponentFamily::GroupBox, contact);
  translator->AddComponent("Label7", ComponentFamily::Label, label7);
  translator->AddComponent("Label8", ComponentFamily::Label, label8);
  translator->AddComponent("Label9", ComponentFamily::Label, label9);
  translator->AddComponent("Label1", ComponentFamily::Label, Label1);
  translator->AddComponent("btnZVItem", ComponentFamily::Button, btnZVItem);
  translator->AddComponent("btnRegistry", ComponentFamily::Button, btnRegistry);
  translator->AddComponent("btnCancel", ComponentFamily::Button, btnCancel);
  translator->SetActive(true);

  connect(btnRegistry, &QPushButton::clicked, this, [this] { btnRegistryClick(); });
  connect(btnCheck, &QPushButton::clicked, this, [this] { btnCheckClick(); });
  connect(btnZVItem, &QPushButton::clicked, this, [this] { btnZVItemClick(); });
  connect(btnCancel, &QPushButton::clicked, this, &QWidget::close);
  connect(CBProv, &QComboBox::activated, this, [this](int) { CBProvClick(); });
}

void TfrmRegistry::Say(const std::string &text) {
  if (env_.Message) {
    env_.Message(text);
  } else {
    DefaultMessage(this, text);
  }
}

// Takes the fields as typed, without trimming or checking; BuildRegisterRequest judges them. Sex
// falls to Secret when neither RBMale nor RBFemale is checked, which is the case when RBOther is.
TRegistryInput TfrmRegistry::Input() const {
  TRegistryInput in;
  in.LoginName = S(edtName->text());
  in.Password = S(edtPwd->text());
  in.PasswordConfirm = S(edtPwdConfirm->text());
  in.Nickname = S(edtNickname->text());
  in.Email = S(edtEmail->text());
  in.Sex = RBMale->isChecked()     ? TRegistrySex::Male
           : RBFemale->isChecked() ? TRegistrySex::Female
                                   : TRegistrySex::Secret;
  in.Province = S(CBProv->currentText());
  in.City = S(CBCity->currentText());
  return in;
}

// The builder returns a variant: a string is the message for the user and ends the attempt with
// the window still open, otherwise it holds the finished request. The string must be tested first,
// because std::get on the wrong alternative throws.
void TfrmRegistry::btnRegistryClick() {
  auto built = BuildRegisterRequest(Input());
  if (auto *message = std::get_if<std::string>(&built)) {
    Say(*message);
    return;
  }
  if (env_.Requests != nullptr) {
    env_.Requests->Register(std::get<TRegisterRequest>(built));
  }
  // Comes last, since the callback hides this window and opens the waiting animation.
  if (registered_) {
    registered_();
  }
}

// Checks the name alone, so it works before the other fields are filled. The string-or-request
// rule is the one of btnRegistryClick, but the window stays open and no waiting animation starts.
void TfrmRegistry::btnCheckClick() {
  auto built = BuildNameCheck(S(edtName->text()));
  if (auto *message = std::get_if<std::string>(&built)) {
    Say(*message);
    return;
  }
  if (env_.Requests != nullptr) {
    env_.Requests->CheckName(std::get<TNameCheck>(built));
  }
}

// Opens the terms text from the program folder, through the owner's callback when there is one and
// with the desktop's default viewer otherwise.
void TfrmRegistry::btnZVItemClick() {
  const std::filesystem::path terms = env_.AppDir / "用户协议.txt";
  if (env_.OpenLocalFile) {
    env_.OpenLocalFile(terms);
  } else {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(terms.string())));
  }
}

// Trims again because mailSignUpUrl_ holds the setting as it was read. Unlike the terms file, the
// link has no desktop fallback: without OpenWebUrl the click does nothing.
void TfrmRegistry::Label1Click() {
  const std::string url = TrimFormText(mailSignUpUrl_);
  if (!url.empty() && env_.OpenWebUrl) {
    env_.OpenWebUrl(url);
  }
}

void TfrmRegistry::CBProvClick() {
  FillCities(S(CBProv->currentText()), CBCity, env_.AppDir);
}

// ---- TDongHuaForm ----

TDongHuaForm::TDongHuaForm(const TRegistrationEnv &env, std::function<void()> gaveUp)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint),
      ticker_(
          *env.Timers, [this](const std::string &text) { Label1->setText(Q(text)); },
          [this, gaveUp = std::move(gaveUp)] {
            // The form still exists for the call below although close() comes first, because
            // delete-on-close is carried out later by the event loop. This matters: the lambda and
            // gaveUp are stored in ticker_, a member of the form being closed.
            close();
            if (gaveUp) {
              gaveUp();
            }
          }) {
  setObjectName("DongHuaForm");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("正在申请帐号");
  Animate1 = new QLabel(this);
  Animate1->setAlignment(Qt::AlignCenter);
  movie_ =
      new QMovie(QString::fromStdString((env.AppDir / "Pic" / "login.gif").string()), {}, this);
  // A missing or unreadable picture leaves the animation label empty, and the window goes on with
  // its text alone. showEvent makes the same test before starting the movie.
  if (movie_->isValid()) {
    Animate1->setMovie(movie_);
  }
  // The ticker's text callback writes to this label, so the ticker must not start before the label
  // exists. showEvent starts it, after construction has finished.
  Label1 = new QLabel(kRegisteringText, this);
  auto *top = new QVBoxLayout(this);
  top->addWidget(Animate1);
  top->addWidget(Label1);

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("Label1", ComponentFamily::Label, Label1);
  translator->SetActive(true);
}

// Ties the count to the showing of the window, so time between construction and show() does not
// use up any of the wait.
void TDongHuaForm::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  if (movie_->isValid()) {
    movie_->start();
  }
  ticker_.Start();
}

// ---- TSetSocketForm ----

TSetSocketForm::TSetSocketForm(const TNetwork &current,
                               std::function<void(const std::string &)> message, QWidget *parent)
    : QDialog(parent), message_(std::move(message)) {
  setObjectName("SetSocketForm");
  setWindowTitle("网络设置");
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit2 = new QLineEdit(this);
  Edit2->setObjectName("Edit2");
  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName("ComboBox1");
  // Values() returns the position in this list and the stored type is mapped to one by
  // ProxyChoiceOf, so the order of the entries must stay: 0 no proxy, 1 Sock5, 2 Http.
  ComboBox1->addItems({"不使用代理", "Sock5 代理", "Http 代理"});
  GroupBox1 = new QGroupBox("代理设置", this);
  GroupBox1->setObjectName("GroupBox1");
  edit3 = new QLineEdit(GroupBox1);
  edit4 = new QLineEdit(GroupBox1);
  edit5 = new QLineEdit(GroupBox1);
  edit6 = new QLineEdit(GroupBox1);
  edit6->setEchoMode(QLineEdit::Password);
  auto *proxyGrid = new QGridLayout(GroupBox1);
  QLabel *label4 = AddCaptionedField(*proxyGrid, "服务器：", edit3, 0);
  QLabel *label5 = AddCaptionedField(*proxyGrid, "端口：", edit4, 0, 2);
  QLabel *label6 = AddCaptionedField(*proxyGrid, "用户名：", edit5, 1);
  QLabel *label7 = AddCaptionedField(*proxyGrid, "密码：", edit6, 1, 2);
  Button1 = new QPushButton("确定", this);
  Button1->setDefault(true);
  bsSkinButton1 = new QPushButton("取消", this);
  auto *grid = new QGridLayout;
  QLabel *label1 = AddCaptionedField(*grid, "服务器：", Edit1, 0);
  QLabel *label2 = AddCaptionedField(*grid, "端口：", Edit2, 0, 2);
  QLabel *label3 = AddCaptionedField(*grid, "代理服务器设置：", ComboBox1, 1, 0, 3);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(Button1);
  buttons->addWidget(bsSkinButton1);
  auto *top = new QVBoxLayout(this);
  top->addLayout(grid);
  top->addWidget(GroupBox1);
  top->addLayout(buttons);

  // On show: the stored values.
  Edit1->setText(Q(current.CurrentServer));
  Edit2->setText(QString::number(current.CurrentPort));
  edit3->setText(Q(current.ProxyServer));
  edit4->setText(QString::number(current.ProxyPort));
  edit5->setText(Q(current.UserName));
  edit6->setText(Q(current.Password));
  ComboBox1->setCurrentIndex(ProxyChoiceOf(current.ProxyType));
  // Called by hand because the change signal is connected further down, and would not fire anyway
  // when the stored choice is the entry already selected.
  ComboBox1Change();

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("Label1", ComponentFamily::Label, label1);
  translator->AddComponent("Label2", ComponentFamily::Label, label2);
  translator->AddComponent("Label3", ComponentFamily::Label, label3);
  translator->AddComponent("ComboBox1", ComponentFamily::ComboBox, ComboBox1);
  translator->AddComponent("GroupBox1", ComponentFamily::GroupBox, GroupBox1);
  translator->AddComponent("Label4", ComponentFamily::Label, label4);
  translator->AddComponent("Label5", ComponentFamily::Label, label5);
  translator->AddComponent("Label6", ComponentFamily::Label, label6);
  translator->AddComponent("Label7", ComponentFamily::Label, label7);
  translator->AddComponent("Button1", ComponentFamily::Button, Button1);
  translator->AddComponent("bsSkinButton1", ComponentFamily::Button, bsSkinButton1);
  translator->SetActive(true);

  connect(ComboBox1, &QComboBox::currentIndexChanged, this, [this](int) { ComboBox1Change(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(bsSkinButton1, &QPushButton::clicked, this, &QDialog::reject);
}

// Entry 0 means no proxy and greys out the four proxy boxes; 1 or 2 enables them. Their text is
// kept while they are disabled, and Values() still returns it.
void TSetSocketForm::ComboBox1Change() {
  const bool proxy = ComboBox1->currentIndex() != 0;
  for (QLineEdit *e : {edit3, edit4, edit5, edit6}) {
    e->setEnabled(proxy);
  }
}

// Trims the two server names but hands the ports over as typed text, for CheckNetworkForm to
// judge. User name and password are left untouched, since a blank may belong to them.
TNetworkFormValues TSetSocketForm::Values() const {
  TNetworkFormValues v;
  v.ProxyChoice = ComboBox1->currentIndex();
  v.Server = TrimFormText(S(Edit1->text()));
  v.Port = S(Edit2->text());
  v.ProxyServer = TrimFormText(S(edit3->text()));
  v.ProxyPort = S(edit4->text());
  v.ProxyUserName = S(edit5->text());
  v.ProxyPassword = S(edit6->text());
  return v;
}

// An empty string from the check means the values are acceptable. Otherwise the dialog stays open
// with its entries intact, so this button yields Accepted just for values that passed the check.
void TSetSocketForm::Button1Click() {
  const std::string message = CheckNetworkForm(Values());
  if (message.empty()) {
    accept();
    return;
  }
  if (message_) {
    message_(message);
  } else {
    DefaultMessage(this, message);
  }
}

// ---- TQtRegistrationWindows ----

TQtRegistrationWindows::TQtRegistrationWindows(TRegistrationEnv env) : env_(std::move(env)) {}

// The windows have no parent, so no other widget would free them. A QPointer whose window is
// already gone yields null, and deleting null does nothing.
TQtRegistrationWindows::~TQtRegistrationWindows() {
  delete animation_.data();
  delete registry_.data();
}

// Reuses the window while it exists, including what was typed into it; after a close the QPointer
// is null and a new one is built. The callback hides the window rather than closing it, so that a
// timeout can bring it back.
void TQtRegistrationWindows::ShowRegistration() {
  if (!registry_) {
    registry_ = new TfrmRegistry(env_, [this] {
      if (registry_) {
        registry_->hide();
      }
      ShowAnimation();
    });
  }
  registry_->show();
  registry_->raise();
}

// On a timeout the callback shows the hidden registration window again, if it still exists, and
// then raises the failure notice. The user can correct the entries and send them once more.
void TQtRegistrationWindows::ShowAnimation() {
  if (!animation_) {
    animation_ = new TDongHuaForm(env_, [this] {
      if (registry_) {
        registry_->show();
        registry_->raise();
      }
      if (env_.Notice) {
        env_.Notice(kRegistrationFailedTitle, kRegistrationTimeoutText);
      }
    });
  }
  // show() on a visible window sends no show event, so the restart has to be explicit here; a new
  // or hidden window gets its start from showEvent.
  if (animation_->isVisible()) {
    // A second request while one waits starts the count again.
    animation_->Ticker().Start();
  }
  animation_->show();
  animation_->raise();
}

void TQtRegistrationWindows::CloseRegistration() {
  if (registry_) {
    registry_->close();
  }
}

// Stops the count before closing, so that a late tick cannot run the timeout path and report a
// failure after the session has ended the wait.
void TQtRegistrationWindows::CloseRegistrationAnimation() {
  if (animation_) {
    animation_->Ticker().Stop();
    animation_->close();
  }
}

// Runs the dialog modally and returns the values without storing them; that is left to the caller.
// The dialog is a local object, so the values are copied out before it goes. Absent settings or a
// cancelled dialog give nullopt.
std::optional<TNetworkFormValues> TQtRegistrationWindows::RunNetworkSettings() {
  if (env_.Settings == nullptr) {
    return std::nullopt;
  }
  TSetSocketForm form(env_.Settings->Network, env_.Message);
  if (form.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  return form.Values();
}

} // namespace zarvelin
