/*
 * Builds the twelve-page settings window and the small avatar picker, and moves values between the
 * widgets, TSettingsController and the sequencer. The constructor wires the controller, builds the
 * bar and the pages, then loads the stored values into them with Fill. Ok collects the widgets
 * with Values, lets the controller turn them into an apply step and passes that to the sequencer,
 * while skin, colour and send key go to the controller as soon as they are clicked. The picker
 * reports its choice through a callback that ends in PicturePicked. TSettingsWindows owns both the
 * window and the sequencer, which outlives it.
 */
#include "client/session/forms/settings_form.h"
#include "shared/base/qt_text.h"

#include "client/session/client_globals.h"
#include "client/session/forms/combo_fillers.h"
#include "client/session/hot_key_sequence.h"
#include "client/session/login_dialog_model.h"
#include "client/session/own_picture.h"
#include "client/session/session_core.h"
#include "client/session/session_model.h"
#include "client/session/skin_tint.h"
#include "client/translation/multilanguage.h"
#include "shared/base/clock.h"
#include "shared/base/lang_strings.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDateEdit>
#include <QDebug>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolBox>
#include <QVBoxLayout>

namespace zarvelin {

namespace {

// Side in pixels of the square avatar preview. The fixed size of the label and the scaling in
// ShowPreview share it, so the picture and its frame change together.
constexpr int kPreviewSide = 100;

// Row i describes page i. BuildPage takes the object name and caption from the table and
// SelectPage the banner text, so its order must match the kPage constants and the page numbers in
// BarSections.
struct PageInfo {
  const char *Caption;
  const char *Name;
};
// Captions and design names of the twelve pages.
constexpr PageInfo kPages[] = {
    {"用户资料设置", "TabSheet1"}, {"密码设置", "TabSheet2"},       {"常规设置", "TabSheet3"},
    {"网络设置", "TabSheet4"},     {"声音设置", "TabSheet5"},       {"验证设置", "TabSheet6"},
    {"文件传输设置", "TabSheet7"}, {"回复和状态设置", "TabSheet8"}, {"商友管理", "TabSheet9"},
    {"热键设置", "TabSheet10"},    {"界面设置", "TabSheet11"},      {"公司信息设置", "TabSheet12"},
};

// One button of the side bar. Page is an index into kPages: 验证设置 carries 5 and so opens the sixth
// page, TabSheet6.
struct BarEntry {
  const char *Text;
  int Page;
};
// One foldable section of the bar. Its own Page is the one that opens when the section is
// unfolded, before any of its buttons is pressed.
struct BarSection {
  const char *Caption;
  const char *Name;
  int Page;
  std::vector<BarEntry> Entries;
};
// The layout of the bar, built once on first use. The position of a section is also its index in
// the tool box: the currentChanged handler in BuildBar looks the section up by that index, so
// unfolding section 1 opens kPageGeneral. Together the buttons reach each of the twelve pages
// once, and a new page needs an entry here to be reachable by button.
const std::vector<BarSection> &BarSections() {
  static const std::vector<BarSection> sections = {
      {"个人设置",
       "bsSkinButtonsBar1Section0",
       kPageProfile,
       {{"用户资料设置", 0},
        {"密码设置", 1},
        {"验证设置", 5},
        {"回复和状态设置", 7},
        {"商友管理", 8},
        {"公司信息设置", 11}}},
      {"系统设置",
       "bsSkinButtonsBar1Section1",
       kPageGeneral,
       {{"常规设置", 2}, {"网络设置", 3}, {"声音设置", 4}, {"文件传输设置", 6}, {"热键设置", 9}}},
      {"界面设置", "bsSkinButtonsBar1Section2", kPageSkin, {{"皮肤设置", 10}}},
  };
  return sections;
}

QLineEdit *Edit(QWidget *parent, const char *name) {
  auto *e = new QLineEdit(parent);
  e->setObjectName(name);
  return e;
}

} // namespace

// ---- dialogs ----

std::optional<std::filesystem::path> TSettingsDialogs::OpenFile(QWidget *parent,
                                                                const QString &caption,
                                                                const QString &folder,
                                                                const QString &filter) {
  // Blocks in a nested event loop until the user answers. Qt reports a cancelled dialog as an
  // empty string, which callers see as nullopt and take as no change.
  const QString file = QFileDialog::getOpenFileName(parent, caption, folder, filter);
  if (file.isEmpty()) {
    return std::nullopt;
  }
  return std::filesystem::path(file.toStdString());
}

std::optional<std::filesystem::path> TSettingsDialogs::ChooseFolder(QWidget *parent,
                                                                    const QString &folder) {
  const QString dir = QFileDialog::getExistingDirectory(parent, QString(), folder);
  if (dir.isEmpty()) {
    return std::nullopt;
  }
  return std::filesystem::path(dir.toStdString());
}

// A cancelled colour dialog returns an invalid QColor; turning it into nullopt spares the caller a
// second test.
std::optional<QColor> TSettingsDialogs::ChooseColor(QWidget *parent, const QColor &initial) {
  const QColor c = QColorDialog::getColor(initial, parent);
  if (!c.isValid()) {
    return std::nullopt;
  }
  return c;
}

// ---- TfrmSystem ----

TfrmSystem::TfrmSystem(TSettingsFormContext context) : QWidget(nullptr), c_(std::move(context)) {
  setObjectName("frmSystem");
  setWindowTitle("设置");
  // OK and Cancel both end in close(), which frees the window. The next TSettingsWindows::Open
  // after that builds a new one from the stored settings, so abandoned edits do not come back.
  setAttribute(Qt::WA_DeleteOnClose);
  TSessionCore &core = *c_.Core;
  connectionTest_ = std::make_unique<TConnectionTest>(core.Ui());

  TSettingsController::Context cc;
  cc.User = &core.ClientUser();
  cc.Settings = &core.SystemSet();
  // The reply lists are read and written on the client's database worker.
  cc.Worker = c_.Db != nullptr ? &core.DatabaseJobs() : nullptr;
  // Redraws both lists whichever of them changed, because the busy state asked for in ShowReplies
  // covers the two together. The callback touches page widgets, so it must not run before the
  // pages are built; LoadReplies is called after that.
  cc.RepliesChanged = [this] {
    ShowReplies(1);
    ShowReplies(2);
  };
  cc.AppDir = core.AppDir();
  cc.AutostartDir = c_.AutostartDir;
  cc.ProgramPath = c_.ProgramPath;
  cc.Requests = c_.Requests;
  cc.ShowMessage = [this](const std::string &text) { Message(text); };
  cc.SelectPage = [this](int page, TSettingsFocus focus) { SelectPage(page, focus); };
  cc.SendKeyChanged = c_.SendKeyChanged;
  cc.ThemeColor = &core.Globals().ThemeColor;
  // The owner's callback runs first, then the banner takes its colour from ThemeColor, the same
  // variable the controller was given a pointer to above.
  cc.SkinChanged = [this] {
    if (c_.SkinChanged) {
      c_.SkinChanged();
    }
    TintBanner();
  };
  controller_ = std::make_unique<TSettingsController>(std::move(cc));

  auto *outer = new QVBoxLayout(this);
  lblBanner = new QLabel(this);
  lblBanner->setObjectName("lblBanner");
  lblBanner->setMinimumHeight(28);
  lblBanner->setAutoFillBackground(true);
  outer->addWidget(lblBanner);
  auto *middle = new QHBoxLayout;
  // The bar is built before PageControl1 exists. This works because BuildBar connects
  // currentChanged after adding its sections, and no button can be clicked yet; a SelectPage call
  // at this point would use a page stack that is not there.
  BuildBar();
  middle->addWidget(bsSkinButtonsBar1);
  PageControl1 = new QStackedWidget(this);
  PageControl1->setObjectName("PageControl1");
  // The pages have to be added in index order, as SelectPage uses one number both as the stack
  // index and as the row in kPages.
  for (int i = 0; i < 12; ++i) {
    PageControl1->addWidget(BuildPage(i));
  }
  middle->addWidget(PageControl1, 1);
  outer->addLayout(middle, 1);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnOk = new QPushButton("确定", this);
  btnOk->setObjectName("btnOk");
  btnCancel = new QPushButton("取消", this);
  btnCancel->setObjectName("btnCancel");
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);
  outer->addLayout(buttons);
  connect(btnOk, &QPushButton::clicked, this, [this] { Ok(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { Cancel(); });

  // Creation, in order: the brand captions, the province and city lists,
  // the settings, the sound controls, the profile, both reply lists and the
  // privacy lists.
  const std::string brand = BrandCaption(core.SystemSet());
  CBRunSelf->setText(Q("启动电脑时，自动运行" + brand));
  CBLoginSelf->setText(Q("自动登录" + brand));
  // The provinces must be in the box before Fill, which looks the stored one up among them.
  FillProvinces(CBProv, core.AppDir());
  Fill(controller_->Load());
  // With a worker the rows can arrive later, through RepliesChanged. The two calls below draw what
  // is there now, including the locked buttons while the controller is busy.
  controller_->LoadReplies();
  ShowReplies(1);
  ShowReplies(2);
  LoadPrivacyLists();
  RegisterTranslation();
  SelectPage(kPageProfile);
  resize(620, 460);
}

// The picker has no parent widget and keeps a pointer to the object behind Dialogs(), which may be
// this form's own. Deleting it here, before the members are destroyed, keeps that pointer from
// outliving its target.
TfrmSystem::~TfrmSystem() {
  if (picker_) {
    delete picker_.data();
  }
}

// An injected object wins; otherwise the form makes its own on first use and keeps it. The
// reference is also handed to the picker, so the object has to stay in place while a picker is
// open.
TSettingsDialogs &TfrmSystem::Dialogs() {
  if (c_.Dialogs) {
    return *c_.Dialogs;
  }
  if (!ownDialogs_) {
    ownDialogs_ = std::make_unique<TSettingsDialogs>();
  }
  return *ownDialogs_;
}

// Messages of the controller and of the connection test meet here. Without a callback they are
// dropped; the form has no message box of its own to fall back on.
void TfrmSystem::Message(const std::string &text) {
  if (c_.ShowMessage) {
    c_.ShowMessage(text);
  }
}

void TfrmSystem::BuildBar() {
  bsSkinButtonsBar1 = new QToolBox(this);
  bsSkinButtonsBar1->setObjectName("bsSkinButtonsBar1");
  bsSkinButtonsBar1->setFixedWidth(130);
  for (const BarSection &section : BarSections()) {
    auto *page = new QWidget(bsSkinButtonsBar1);
    page->setObjectName(section.Name);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(2, 2, 2, 2);
    int n = 0;
    for (const BarEntry &entry : section.Entries) {
      auto *b = new QPushButton(QString::fromUtf8(entry.Text), page);
      // Numbers the buttons from 0 within their section, so the third button of the first section
      // becomes bsSkinButtonsBar1Section0Item2.
      b->setObjectName(QString("%1Item%2").arg(section.Name).arg(n++));
      b->setFlat(true);
      layout->addWidget(b);
      const int target = entry.Page;
      // The banner takes the button's text after SelectPage, which has just written the page
      // caption there. The two can differ: the button for page 10 reads 皮肤设置 while the page
      // caption is 界面设置.
      connect(b, &QPushButton::clicked, this, [this, b, target] {
        SelectPage(target);
        lblBanner->setText(b->text());
      });
    }
    layout->addStretch(1);
    bsSkinButtonsBar1->addItem(page, QString::fromUtf8(section.Caption));
  }
  // Connected after the sections are added, because adding the first one makes it current and
  // already emits this signal. The bounds test also covers -1, which the tool box reports when it
  // has no current section.
  connect(bsSkinButtonsBar1, &QToolBox::currentChanged, this, [this](int index) {
    if (!filling_ && index >= 0 && index < static_cast<int>(BarSections().size())) {
      SelectPage(BarSections()[static_cast<std::size_t>(index)].Page);
    }
  });
}

// Creates one page and stores its widgets in the members that Fill, Values and the Show methods
// use later. The constructor builds the whole set up front, so those methods may touch widgets on
// pages the user has never opened. Stored values are not read here; the page gets its captions,
// limits and signal handlers. The index must be a valid row of kPages, since it is used unchecked.
QWidget *TfrmSystem::BuildPage(int index) {
  auto *page = new QWidget(PageControl1);
  page->setObjectName(kPages[index].Name);
  page->setWindowTitle(QString::fromUtf8(kPages[index].Caption));
  auto *form = new QFormLayout(page);
  TSessionCore &core = *c_.Core;
  switch (index) {
  case kPageProfile: {
    lblUserName = new QLabel(page);
    lblUserName->setObjectName("lblUserName");
    lblUserName->setTextFormat(Qt::PlainText);
    form->addRow("用户名：", lblUserName);
    edtNickname = Edit(page, "edtNickname");
    edtNickname->setMaxLength(40);
    form->addRow("昵称：", edtNickname);
    auto *sex = new QHBoxLayout;
    RBMale = new QRadioButton("男", page);
    RBMale->setObjectName("RBMale");
    RBFemale = new QRadioButton("女", page);
    RBFemale->setObjectName("RBFemale");
    RBOther = new QRadioButton("保密", page);
    RBOther->setObjectName("RBOther");
    for (QRadioButton *r : {RBMale, RBFemale, RBOther}) {
      sex->addWidget(r);
    }
    form->addRow("性别：", sex);
    DTPBirthday = new QDateEdit(page);
    DTPBirthday->setObjectName("DTPBirthday");
    DTPBirthday->setDisplayFormat("yyyy-MM-dd");
    DTPBirthday->setCalendarPopup(true);
    form->addRow("生日：", DTPBirthday);
    CBProv = new QComboBox(page);
    CBProv->setObjectName("CBProv");
    CBCity = new QComboBox(page);
    CBCity->setObjectName("CBCity");
    form->addRow("省份：", CBProv);
    form->addRow("城市：", CBCity);
    // Refills the cities whenever the province text changes, whether the user picked it or Fill
    // set it. The handler keeps a reference to the core, so the core must outlive the form.
    connect(CBProv, &QComboBox::currentTextChanged, this,
            [this, &core](const QString &prov) { FillCities(S(prov), CBCity, core.AppDir()); });
    edtTelephone = Edit(page, "edtTelephone");
    // Lets digits, hyphens and spaces through, so 010-1234 can be typed and a plus sign cannot.
    // The mobile number below accepts digits and spaces, without the hyphen. An empty box passes
    // both patterns.
    edtTelephone->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9\\- ]*"), edtTelephone));
    edtMobile = Edit(page, "edtMobile");
    edtMobile->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9 ]*"), edtMobile));
    edtEmail = Edit(page, "edtEmail");
    form->addRow("电话：", edtTelephone);
    form->addRow("手机：", edtMobile);
    form->addRow("电子邮件：", edtEmail);
    memSign = new QPlainTextEdit(page);
    memSign->setObjectName("memSign");
    memSign->setMaximumHeight(50);
    form->addRow("个性签名：", memSign);
    auto *photo = new QHBoxLayout;
    imgMyPhoto = new QLabel(page);
    imgMyPhoto->setObjectName("imgMyPhoto");
    imgMyPhoto->setFixedSize(kPreviewSide, kPreviewSide);
    btnModify = new QPushButton("更改头像", page);
    btnModify->setObjectName("btnModify");
    photo->addWidget(imgMyPhoto);
    photo->addWidget(btnModify);
    photo->addStretch(1);
    form->addRow(photo);
    connect(btnModify, &QPushButton::clicked, this, [this] { OpenPicker(); });
    break;
  }
  case kPagePassword: {
    CheckBox1 = new QCheckBox("修改密码", page);
    CheckBox1->setObjectName("CheckBox1");
    form->addRow(CheckBox1);
    edtOldPwd = Edit(page, "edtOldPwd");
    edtNewPwd = Edit(page, "edtNewPwd");
    edtNewPwdAffirm = Edit(page, "edtNewPwdAffirm");
    for (QLineEdit *e : {edtOldPwd, edtNewPwd, edtNewPwdAffirm}) {
      e->setEchoMode(QLineEdit::Password);
    }
    form->addRow("旧密码：", edtOldPwd);
    form->addRow("新密码：", edtNewPwd);
    form->addRow("确认新密码：", edtNewPwdAffirm);
    // The check box governs the two boxes for the new password; the old password can be typed at
    // any time. toggled does not fire for the initial unchecked state, hence the explicit
    // disabling below.
    connect(CheckBox1, &QCheckBox::toggled, this, [this](bool on) {
      edtNewPwd->setEnabled(on);
      edtNewPwdAffirm->setEnabled(on);
    });
    edtNewPwd->setEnabled(false);
    edtNewPwdAffirm->setEnabled(false);
    break;
  }
  case kPageGeneral: {
    CBRunSelf = new QCheckBox(page);
    CBRunSelf->setObjectName("CBRunSelf");
    CBLoginSelf = new QCheckBox(page);
    CBLoginSelf->setObjectName("CBLoginSelf");
    CBFront = new QCheckBox("主窗口总在最前", page);
    CBFront->setObjectName("CBFront");
    bsSkinCheckRadioBox2 = new QCheckBox("好友上下线予以提示", page);
    bsSkinCheckRadioBox2->setObjectName("bsSkinCheckRadioBox2");
    bsSkinCheckRadioBox3 = new QRadioButton("闪烁消息图标", page);
    bsSkinCheckRadioBox3->setObjectName("bsSkinCheckRadioBox3");
    bsSkinCheckRadioBox4 = new QRadioButton("自动打开即时消息", page);
    bsSkinCheckRadioBox4->setObjectName("bsSkinCheckRadioBox4");
    CBShowTrade = new QCheckBox("登录时显示商贸资讯", page);
    CBShowTrade->setObjectName("CBShowTrade");
    // Hidden, yet still filled by Fill and read by Values, so the stored setting passes through
    // the window unchanged. CBSaveSelf below works the same way; neither is added to the layout.
    CBShowTrade->hide();
    CBSaveSelf = new QCheckBox("自动保存聊天记录", page);
    CBSaveSelf->setObjectName("CBSaveSelf");
    CBSaveSelf->hide();
    for (QWidget *w :
         std::initializer_list<QWidget *>{CBRunSelf, CBLoginSelf, CBFront, bsSkinCheckRadioBox2,
                                          bsSkinCheckRadioBox3, bsSkinCheckRadioBox4}) {
      form->addRow(w);
    }
    break;
  }
  case kPageNetwork: {
    edtCurrentServer = Edit(page, "edtCurrentServer");
    edtCurrentPort = Edit(page, "edtCurrentPort");
    CBProxyType = new QComboBox(page);
    CBProxyType->setObjectName("CBProxyType");
    // Fill and Values exchange the position in this list as ProxyIndex, so the order must stay: 0
    // no proxy, 1 Sock5, 2 HTTP.
    CBProxyType->addItems({"不使用代理", "Sock5 代理", "HTTP 代理"});
    edtProxyServer = Edit(page, "edtProxyServer");
    edtProxyPort = Edit(page, "edtProxyPort");
    edtUserName3 = Edit(page, "edtUserName3");
    edtPassword = Edit(page, "edtPassword");
    edtPassword->setEchoMode(QLineEdit::Password);
    btnTestConnect = new QPushButton("测试连接", page);
    btnTestConnect->setObjectName("btnTestConnect");
    form->addRow("服务器：", edtCurrentServer);
    form->addRow("端口：", edtCurrentPort);
    form->addRow("代理类型：", CBProxyType);
    form->addRow("代理服务器：", edtProxyServer);
    form->addRow("代理端口：", edtProxyPort);
    form->addRow("用户名：", edtUserName3);
    form->addRow("密码：", edtPassword);
    form->addRow(btnTestConnect);
    connect(btnTestConnect, &QPushButton::clicked, this, [this] { TestConnection(); });
    break;
  }
  case kPageSound: {
    RBSoundOpen = new QRadioButton("开启声音", page);
    RBSoundOpen->setObjectName("RBSoundOpen");
    RBSoundClose = new QRadioButton("关闭声音", page);
    RBSoundClose->setObjectName("RBSoundClose");
    CBSoundType = new QComboBox(page);
    CBSoundType->setObjectName("CBSoundType");
    CBSoundType->addItems({"消息提示", "上线通知", "系统消息"});
    edtSoundFile = Edit(page, "edtSoundFile");
    btnPlay = new QPushButton("播放", page);
    btnPlay->setObjectName("btnPlay");
    btnBrowse = new QPushButton("浏览", page);
    btnBrowse->setObjectName("btnBrowse");
    form->addRow(RBSoundOpen);
    form->addRow(RBSoundClose);
    form->addRow(CBSoundType);
    auto *row = new QHBoxLayout;
    row->addWidget(edtSoundFile, 1);
    row->addWidget(btnPlay);
    row->addWidget(btnBrowse);
    form->addRow(row);
    // The two radio buttons share the page as parent, which makes them exclusive without a group.
    // Checking RBSoundClose unchecks RBSoundOpen, and this handler then greys out the four
    // widgets.
    connect(RBSoundOpen, &QRadioButton::toggled, this, [this](bool on) {
      for (QWidget *w :
           std::initializer_list<QWidget *>{CBSoundType, edtSoundFile, btnPlay, btnBrowse}) {
        w->setEnabled(on);
      }
    });
    // One file box serves three sounds. soundType_ remembers which string the box shows at the
    // moment: 1 for upSound_, 2 for systemSound_, anything else for msgSound_. The entries added
    // above must keep that order.
    connect(CBSoundType, &QComboBox::currentIndexChanged, this, [this](int i) {
      soundType_ = i;
      const std::string &file = i == 1 ? upSound_ : (i == 2 ? systemSound_ : msgSound_);
      edtSoundFile->setText(Q(file));
    });
    // textEdited reports typing but not setText, so switching the sound type does not write the
    // path of one sound into another.
    connect(edtSoundFile, &QLineEdit::textEdited, this, [this](const QString &t) {
      (soundType_ == 1 ? upSound_ : (soundType_ == 2 ? systemSound_ : msgSound_)) = S(t);
    });
    // Starts in the sound folder of the program. The chosen path has to be stored by hand, since
    // setText does not trigger the textEdited handler; a cancelled dialog changes nothing.
    connect(btnBrowse, &QPushButton::clicked, this, [this] {
      const auto dir = c_.Core->AppDir() / "sound";
      if (auto file = Dialogs().OpenFile(this, QString(), Q(dir.string()), "Wav文件 (*.wav)")) {
        (soundType_ == 1 ? upSound_ : (soundType_ == 2 ? systemSound_ : msgSound_)) =
            file->string();
        edtSoundFile->setText(Q(file->string()));
      }
    });
    connect(btnPlay, &QPushButton::clicked, this, [this] {
      if (c_.PlaySound) {
        c_.PlaySound(S(edtSoundFile->text()));
      }
    });
    break;
  }
  case kPageValidate: {
    RBEverybody = new QRadioButton("允许任何人加我为联系人", page);
    RBEverybody->setObjectName("RBEverybody");
    RBValidate = new QRadioButton("必须通过身份验证才能加我为联系人", page);
    RBValidate->setObjectName("RBValidate");
    form->addRow(RBEverybody);
    form->addRow(RBValidate);
    break;
  }
  case kPageFileTransfer: {
    edtFileSavePath = Edit(page, "edtFileSavePath");
    btnModify2 = new QPushButton("更改", page);
    btnModify2->setObjectName("btnModify2");
    auto *row = new QHBoxLayout;
    row->addWidget(edtFileSavePath, 1);
    row->addWidget(btnModify2);
    form->addRow("接收文件夹：", row);
    CBVirusSoft = new QCheckBox("使用如下程序扫描接收文件中的病毒：", page);
    CBVirusSoft->setObjectName("CBVirusSoft");
    form->addRow(CBVirusSoft);
    edtVirusSoft = Edit(page, "edtVirusSoft");
    btnBrowse2 = new QPushButton("浏览", page);
    btnBrowse2->setObjectName("btnBrowse2");
    auto *row2 = new QHBoxLayout;
    row2->addWidget(edtVirusSoft, 1);
    row2->addWidget(btnBrowse2);
    form->addRow(row2);
    connect(CBVirusSoft, &QCheckBox::toggled, this, [this](bool on) {
      edtVirusSoft->setEnabled(on);
      btnBrowse2->setEnabled(on);
    });
    connect(btnModify2, &QPushButton::clicked, this, [this] {
      if (auto dir = Dialogs().ChooseFolder(this, edtFileSavePath->text())) {
        edtFileSavePath->setText(Q(dir->string()));
      }
    });
    connect(btnBrowse2, &QPushButton::clicked, this, [this] {
      if (auto file =
              Dialogs().OpenFile(this, QString(), QString(), "All exe文件(*.EXE) (*.exe *)")) {
        edtVirusSoft->setText(Q(file->string()));
      }
    });
    break;
  }
  case kPageReplies: {
    auto *leave = new QHBoxLayout;
    CBLeaveSelf = new QCheckBox("在        分钟内处于非活动状态，显示为离开", page);
    CBLeaveSelf->setObjectName("CBLeaveSelf");
    SETime = new QSpinBox(page);
    SETime->setObjectName("SETime");
    // The range also limits what Fill puts in: the spin box would show a stored 0 as 1 and a
    // stored 1500 as 999.
    SETime->setRange(1, 999);
    leave->addWidget(CBLeaveSelf);
    leave->addWidget(SETime);
    form->addRow(leave);
    // Builds one block of reply widgets, with kind 1 for the quick replies and 2 for the automatic
    // reply. The widget parameters are references to the form's member pointers, so the call sets
    // those members, and ShowReplies depends on them. The handlers take kind by value because they
    // run long after this lambda is gone.
    auto makeList = [this, page, form](QComboBox *&box, QPlainTextEdit *&memo, QPushButton *&add,
                                       QPushButton *&del, const char *boxName, const char *memoName,
                                       const char *addName, const char *delName, int kind) {
      box = new QComboBox(page);
      box->setObjectName(boxName);
      memo = new QPlainTextEdit(page);
      memo->setObjectName(memoName);
      memo->setMaximumHeight(60);
      add = new QPushButton("添加", page);
      add->setObjectName(addName);
      del = new QPushButton("删除", page);
      del->setObjectName(delName);
      auto *row = new QHBoxLayout;
      row->addWidget(box, 1);
      row->addWidget(add);
      row->addWidget(del);
      form->addRow(row);
      form->addRow(memo);
      // activated fires on a choice of the user and not on changes made by code, so the clear()
      // and setCurrentIndex() calls in ShowReplies do not lead back here.
      connect(box, &QComboBox::activated, this, [this, kind](int index) {
        controller_->SelectReply(kind, index);
        ShowReplies(kind);
      });
      QPlainTextEdit *m = memo;
      // Adds the text now in the memo, then redraws both blocks: the controller may be busy after
      // the call, and that state locks the buttons of the two lists alike. The delete handler
      // below follows the same rule.
      connect(add, &QPushButton::clicked, this, [this, kind, m] {
        controller_->AddReply(kind, S(m->toPlainText()));
        ShowReplies(1);
        ShowReplies(2);
      });
      connect(del, &QPushButton::clicked, this, [this, kind] {
        controller_->DeleteReply(kind);
        ShowReplies(1);
        ShowReplies(2);
      });
    };
    form->addRow(new QLabel("快捷回复设置", page));
    makeList(CBShortcut, memShortcut, btnCutAdd, btnCutDel, "CBShortcut", "memShortcut",
             "btnCutAdd", "btnCutDel", 1);
    CBReplySelf = new QCheckBox("离开时自动回复设置(200字以内)", page);
    CBReplySelf->setObjectName("CBReplySelf");
    form->addRow(CBReplySelf);
    makeList(CBReply, memReply, btnReAdd, btnReDel, "CBReply", "memReply", "btnReAdd", "btnReDel",
             2);
    break;
  }
  case kPagePrivacy: {
    auto *grid = new QGridLayout;
    LBAllow = new QListWidget(page);
    LBAllow->setObjectName("LBAllow");
    LBStop = new QListWidget(page);
    LBStop->setObjectName("LBStop");
    btnStop = new QPushButton("阻止>>>", page);
    btnStop->setObjectName("btnStop");
    btnAllow = new QPushButton("<<<允许", page);
    btnAllow->setObjectName("btnAllow");
    grid->addWidget(new QLabel("允许的联系人", page), 0, 0);
    grid->addWidget(new QLabel("被阻止的联系人", page), 0, 2);
    grid->addWidget(LBAllow, 1, 0, 2, 1);
    grid->addWidget(btnStop, 1, 1);
    grid->addWidget(btnAllow, 2, 1);
    grid->addWidget(LBStop, 1, 2, 2, 1);
    form->addRow(grid);
    auto *note = new QLabel("说明：被阻止的联系人将不能看到我的联机状态,且不能发送信息给我", page);
    note->setObjectName("lblPrivacyNote");
    note->setWordWrap(true);
    form->addRow(note);
    // The row counts within the controller's Allowed() list, and for the other button within
    // Blocked(); it is not a user id. With nothing selected currentRow() is -1, which is passed on
    // as it is.
    connect(btnStop, &QPushButton::clicked, this,
            [this] { controller_->BlockSelected(LBAllow->currentRow()); });
    connect(btnAllow, &QPushButton::clicked, this,
            [this] { controller_->AllowSelected(LBStop->currentRow()); });
    break;
  }
  case kPageHotKey: {
    RadioButton1 = new QRadioButton("默认热键    Ctrl+Alt+D", page);
    RadioButton1->setObjectName("RadioButton1");
    RBCustomHotKey = new QRadioButton("自己定义热键", page);
    RBCustomHotKey->setObjectName("RBCustomHotKey");
    HotKey1 = new QKeySequenceEdit(page);
    HotKey1->setObjectName("HotKey1");
    // The five radio buttons on this page have the same parent and would form a single exclusive
    // set. The two groups split them, so that choosing a send key does not clear the choice of hot
    // key.
    auto *hotKeys = new QButtonGroup(page);
    hotKeys->addButton(RadioButton1);
    hotKeys->addButton(RBCustomHotKey);
    form->addRow(RadioButton1);
    auto *row = new QHBoxLayout;
    row->addWidget(RBCustomHotKey);
    row->addWidget(HotKey1, 1);
    form->addRow(row);
    RadioButton2 = new QRadioButton("按 Ctrl + Enter 键发送消息", page);
    RadioButton2->setObjectName("RadioButton2");
    RadioButton3 = new QRadioButton("按Enter 键发送消息", page);
    RadioButton3->setObjectName("RadioButton3");
    bsSkinCheckRadioBox1 = new QRadioButton("按ALT+S 键发送消息", page);
    bsSkinCheckRadioBox1->setObjectName("bsSkinCheckRadioBox1");
    // Not offered to the user, but it stays in the group so that ShowHotKeyPage has a button to
    // check for a stored Alt+S mode.
    bsSkinCheckRadioBox1->hide();
    auto *sendKeys = new QButtonGroup(page);
    sendKeys->addButton(RadioButton2, kSendByCtrlEnter);
    sendKeys->addButton(RadioButton3, kSendByEnter);
    sendKeys->addButton(bsSkinCheckRadioBox1, kSendByAltS);
    form->addRow(RadioButton2);
    form->addRow(RadioButton3);
    connect(RBCustomHotKey, &QRadioButton::toggled, HotKey1, &QWidget::setEnabled);
    // Choosing the default also puts its keys into the edit box, so that the box agrees with what
    // Values() returns for this button. The box is locked because the default cannot be edited.
    connect(RadioButton1, &QRadioButton::clicked, this, [this] {
      HotKey1->setKeySequence(ShortcutToSequence(kDefaultMainHotKey));
      HotKey1->setEnabled(false);
    });
    // Goes to the controller at once instead of waiting for OK. The buttons were added with the
    // kSendBy constants as their ids, so the id can be passed on without translation.
    connect(sendKeys, &QButtonGroup::idClicked, this, [this](int id) {
      if (!filling_) {
        controller_->SetSendKey(id);
      }
    });
    break;
  }
  case kPageSkin: {
    bsSkinListBox1 = new QListWidget(page);
    bsSkinListBox1->setObjectName("bsSkinListBox1");
    for (const TSkinRow &row : SkinRows()) {
      bsSkinListBox1->addItem(QString::fromUtf8(row.Caption));
    }
    bsSkinListBox1->addItem(QString()); // the empty last row
    form->addRow(bsSkinListBox1);
    Button1 = new QPushButton("自定义颜色", page);
    Button1->setObjectName("Button1");
    Button2 = new QPushButton("默认颜色", page);
    Button2->setObjectName("Button2");
    auto *row = new QHBoxLayout;
    row->addWidget(Button1);
    row->addWidget(Button2);
    form->addRow(row);
    // The list was filled from SkinRows() in order, so the row number is an index into that table.
    // The empty row added last has the number just past its end, which the controller therefore
    // receives too.
    connect(bsSkinListBox1, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { controller_->ChooseSkin(bsSkinListBox1->row(item)); });
    connect(Button1, &QPushButton::clicked, this, [this] {
      if (auto color = Dialogs().ChooseColor(this, c_.Core->Globals().ThemeColor)) {
        controller_->ChooseColor(*color);
      }
    });
    connect(Button2, &QPushButton::clicked, this,
            [this] { controller_->ChooseColor(ColorFromColorRef(kDefaultButtonColorRef)); });
    break;
  }
  case kPageCompany: {
    // edit is a reference to a member pointer, so the loop below assigns the form's members while
    // it creates the boxes, even though the table itself is const. length caps the number of
    // characters a box holds.
    struct Field {
      QLineEdit *&edit;
      const char *name;
      const char *caption;
      int length;
    };
    const Field fields[] = {
        {edtCompanyName, "edtCompanyName", "公司名称：", 50},
        {edtDepartment, "edtDepartment", "部门职位：", 15},
        {edtCompanyPhone, "edtCompanyPhone", "电话：", 30},
        {edtFax, "edtFax", "传真：", 30},
        {edtCompanyMobile, "edtCompanyMobile", "手机：", 30},
        {edtCompanyEmail, "edtCompanyEmail", "电子邮件：", 100},
        {edtHomePage, "edtHomePage", "主页：", 100},
        {edtAddress, "edtAddress", "地址：", 50},
        {edtContact, "edtContact", "联系人：", 15},
    };
    for (const Field &f : fields) {
      f.edit = Edit(page, f.name);
      f.edit->setMaxLength(f.length);
      form->addRow(QString::fromUtf8(f.caption), f.edit);
    }
    memIntroduction = new QPlainTextEdit(page);
    memIntroduction->setObjectName("memIntroduction");
    form->addRow("公司简介：", memIntroduction);
    break;
  }
  default:
    break;
  }
  return page;
}

// Has to run after the pages are built, because findChildren sees just the widgets that exist. The
// object names are what the translator is given as keys, so a check box or radio button added to a
// page needs a name. The province and city boxes are left out: their text is compared with stored
// values and used to look up the cities.
void TfrmSystem::RegisterTranslation() {
  translator_ = new TMultilanguage(this);
  translator_->AddComponent("bsSkinButtonsBar1", ComponentFamily::ButtonsBar, bsSkinButtonsBar1);
  for (QCheckBox *b : findChildren<QCheckBox *>()) {
    if (b != CBRunSelf && b != CBLoginSelf) { // they carry the brand caption
      translator_->AddComponent(S(b->objectName()), ComponentFamily::CheckBox, b);
    }
  }
  for (QRadioButton *b : findChildren<QRadioButton *>()) {
    translator_->AddComponent(S(b->objectName()), ComponentFamily::RadioButton, b);
  }
  for (QPushButton *b :
       {btnModify, btnTestConnect, btnPlay, btnBrowse, btnModify2, btnBrowse2, btnCutAdd, btnCutDel,
        btnReAdd, btnReDel, btnStop, btnAllow, Button1, Button2, btnOk, btnCancel}) {
    translator_->AddComponent(S(b->objectName()), ComponentFamily::Button, b);
  }
  for (QComboBox *b : {CBProxyType, CBSoundType}) {
    translator_->AddComponent(S(b->objectName()), ComponentFamily::ComboBox, b);
  }
  translator_->SetActive(true);
}

// Writes the loaded values into the widgets; the pages must exist and the provinces be listed
// before this. The signals stay connected meanwhile, and filling_ tells the handlers that test it
// that the change does not come from the user. The company fields and the hot keys are not set
// here but by FillCompany and ShowHotKeyPage.
void TfrmSystem::Fill(const TSettingsValues &v) {
  filling_ = true;
  lblUserName->setText(Q(v.LoginName));
  edtNickname->setText(Q(v.Nickname));
  (v.Sex == 0 ? RBMale : (v.Sex == 1 ? RBFemale : RBOther))->setChecked(true);
  if (v.Birthday) {
    DTPBirthday->setDate(*v.Birthday);
  }
  // A stored province missing from the list is not dropped: the box becomes editable and shows the
  // text, so Values() returns it unchanged. An empty province leaves the current entry as it is.
  if (const int i = CBProv->findText(Q(v.Province)); i >= 0) {
    CBProv->setCurrentIndex(i);
  } else if (!v.Province.empty()) {
    CBProv->setEditable(true);
    CBProv->setEditText(Q(v.Province));
  }
  // Called directly because the change handler stays silent when the stored province was already
  // the current one. It has to run before the lookup of the city, which follows the same rule as
  // the province.
  FillCities(S(CBProv->currentText()), CBCity, c_.Core->AppDir());
  if (const int i = CBCity->findText(Q(v.City)); i >= 0) {
    CBCity->setCurrentIndex(i);
  } else if (!v.City.empty()) {
    CBCity->setEditable(true);
    CBCity->setEditText(Q(v.City));
  }
  edtTelephone->setText(Q(v.Telephone));
  edtMobile->setText(Q(v.Mobile));
  edtEmail->setText(Q(v.Email));
  memSign->setPlainText(Q(v.Signature));
  CBRunSelf->setChecked(v.RunSelf);
  CBLoginSelf->setChecked(v.LoginSelf);
  CBFront->setChecked(v.Front);
  bsSkinCheckRadioBox2->setChecked(v.TiShi);
  (v.ZiDongMessage ? bsSkinCheckRadioBox4 : bsSkinCheckRadioBox3)->setChecked(true);
  CBShowTrade->setChecked(v.ShowTrade);
  CBSaveSelf->setChecked(v.SaveRecord);
  edtCurrentServer->setText(Q(v.Server));
  edtCurrentPort->setText(Q(v.Port));
  CBProxyType->setCurrentIndex(v.ProxyIndex);
  edtProxyServer->setText(Q(v.ProxyServer));
  edtProxyPort->setText(Q(v.ProxyPort));
  edtUserName3->setText(Q(v.ProxyUser));
  edtPassword->setText(Q(v.ProxyPassword));
  // Kept in members because the file box can show just one of the three at a time. Values() reads
  // these strings and not the box.
  msgSound_ = v.MsgSound;
  upSound_ = v.UpSound;
  systemSound_ = v.SystemSound;
  (v.SoundOpen ? RBSoundOpen : RBSoundClose)->setChecked(true);
  // toggled does not fire when a button already has the wanted state. RBSoundOpen starts
  // unchecked, so with the sound off its handler does not run, and these widgets would stay
  // enabled without this loop.
  for (QWidget *w :
       std::initializer_list<QWidget *>{CBSoundType, edtSoundFile, btnPlay, btnBrowse}) {
    w->setEnabled(v.SoundOpen);
  }
  // The box already stands on entry 0 once its entries are added, so this sends no change signal
  // and the next line has to fill the file box itself.
  CBSoundType->setCurrentIndex(0);
  edtSoundFile->setText(Q(v.MsgSound));
  (v.Everybody ? RBEverybody : RBValidate)->setChecked(true);
  edtFileSavePath->setText(Q(v.SaveFilePath));
  CBVirusSoft->setChecked(v.Virus);
  edtVirusSoft->setText(Q(v.VirusSoft));
  // Set by hand for the same reason as the sound widgets: a check box that stays unchecked emits
  // nothing.
  edtVirusSoft->setEnabled(v.Virus);
  btnBrowse2->setEnabled(v.Virus);
  CBLeaveSelf->setChecked(v.LeaveSelf);
  SETime->setValue(v.WaitTime);
  CBReplySelf->setChecked(v.ReplySelf);
  memReply->setPlainText(Q(v.ReplyMemo));
  memShortcut->setPlainText(Q(v.ShortcutMemo));
  filling_ = false;
}

// Reads the live user record instead of the values Fill was given, so it can be called again
// without loading the settings anew. showEvent and SelectPage do so, which shows company data that
// changed after the window was built.
void TfrmSystem::FillCompany() {
  const TCompanyInfo &c = c_.Core->ClientUser().CompanyInfo;
  edtCompanyName->setText(Q(c.CompanyName));
  edtDepartment->setText(Q(c.Department));
  edtCompanyPhone->setText(Q(c.Telephone));
  edtFax->setText(Q(c.Fax));
  edtCompanyMobile->setText(Q(c.Mobile));
  edtCompanyEmail->setText(Q(c.Email));
  edtHomePage->setText(Q(c.HomePage));
  edtAddress->setText(Q(c.Address));
  edtContact->setText(Q(c.ContactPerson));
  memIntroduction->setPlainText(Q(c.Introduction));
}

// Starts from the stored values and lays the contents of the widgets over them, so a field that is
// not assigned below keeps what Load() returned. Ok and TestConnection both use it. The values are
// unchecked at this point; the controller judges them in TakeApply.
TSettingsValues TfrmSystem::Values() const {
  TSettingsValues v = controller_->Load();
  v.Nickname = S(edtNickname->text());
  // Uses the same coding as Fill: 0 for RBMale, 1 for RBFemale and 2 for neither.
  v.Sex = RBMale->isChecked() ? 0 : (RBFemale->isChecked() ? 1 : 2);
  v.Birthday = DTPBirthday->date();
  v.Province = S(CBProv->currentText());
  v.City = S(CBCity->currentText());
  v.Telephone = S(edtTelephone->text());
  v.Mobile = S(edtMobile->text());
  v.Email = S(edtEmail->text());
  v.Signature = S(memSign->toPlainText());
  v.ChangePassword = CheckBox1->isChecked();
  v.OldPassword = S(edtOldPwd->text());
  v.NewPassword = S(edtNewPwd->text());
  v.ConfirmPassword = S(edtNewPwdAffirm->text());
  v.RunSelf = CBRunSelf->isChecked();
  v.LoginSelf = CBLoginSelf->isChecked();
  v.Front = CBFront->isChecked();
  v.TiShi = bsSkinCheckRadioBox2->isChecked();
  v.ZiDongMessage = bsSkinCheckRadioBox4->isChecked();
  v.ShowTrade = CBShowTrade->isChecked();
  v.SaveRecord = CBSaveSelf->isChecked();
  v.Server = S(edtCurrentServer->text());
  v.Port = S(edtCurrentPort->text());
  v.ProxyIndex = CBProxyType->currentIndex();
  v.ProxyServer = S(edtProxyServer->text());
  v.ProxyPort = S(edtProxyPort->text());
  v.ProxyUser = S(edtUserName3->text());
  v.ProxyPassword = S(edtPassword->text());
  v.SoundOpen = RBSoundOpen->isChecked();
  v.MsgSound = msgSound_;
  v.UpSound = upSound_;
  v.SystemSound = systemSound_;
  v.Everybody = RBEverybody->isChecked();
  v.SaveFilePath = S(edtFileSavePath->text());
  v.Virus = CBVirusSoft->isChecked();
  v.VirusSoft = S(edtVirusSoft->text());
  v.LeaveSelf = CBLeaveSelf->isChecked();
  v.WaitTime = SETime->value();
  v.ReplySelf = CBReplySelf->isChecked();
  v.ReplyMemo = S(memReply->toPlainText());
  // The default button wins over whatever the edit box holds. If the keys in the box cannot be
  // expressed as a shortcut, SequenceToShortcut gives nothing and the hot key from Load() stays.
  if (RadioButton1->isChecked()) {
    v.HotKey = kDefaultMainHotKey;
  } else if (auto s = SequenceToShortcut(HotKey1->keySequence())) {
    v.HotKey = *s;
  }
  v.SendKey = RadioButton3->isChecked() ? kSendByEnter : kSendByCtrlEnter;
  v.Company.CompanyName = S(edtCompanyName->text());
  v.Company.Department = S(edtDepartment->text());
  v.Company.Telephone = S(edtCompanyPhone->text());
  v.Company.Fax = S(edtFax->text());
  v.Company.Mobile = S(edtCompanyMobile->text());
  v.Company.Email = S(edtCompanyEmail->text());
  v.Company.HomePage = S(edtHomePage->text());
  v.Company.Address = S(edtAddress->text());
  v.Company.ContactPerson = S(edtContact->text());
  v.Company.Introduction = S(memIntroduction->toPlainText());
  return v;
}

void TfrmSystem::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  TintBanner();
  // A restore from minimised is a spontaneous show: the picture chosen
  // since the window opened must survive it, or OK sends the old one.
  if (!event->spontaneous()) {
    controller_->SelectedPicture = c_.Core->ClientUser().Picture;
    ShowPreview(controller_->PreviewFile(controller_->SelectedPicture));
  }
  FillCompany();
}

// Changes a copy of the palette and sets it back, which is how Qt notices the new colour. The
// colour is visible because the constructor switched on autoFillBackground for the label.
void TfrmSystem::TintBanner() {
  QPalette p = lblBanner->palette();
  p.setColor(QPalette::Window, c_.Core->Globals().ThemeColor);
  lblBanner->setPalette(p);
}

void TfrmSystem::ShowPreview(const std::filesystem::path &file) {
  const QImage picture(Q(file.string()));
  imgMyPhoto->setPixmap(QPixmap::fromImage(FitIntoBox(picture, kPreviewSide)));
}

// The common way to change pages, used by the bar, the controller and TSettingsWindows. A number
// outside 0 to 11 is ignored and the current page stays. The company and hot key pages are
// refreshed each time they are selected. The controller can also name a box that should get the
// focus, for example ServerPort for the port on the network page.
void TfrmSystem::SelectPage(int page, TSettingsFocus focus) {
  if (page < 0 || page >= PageControl1->count()) {
    return;
  }
  PageControl1->setCurrentIndex(page);
  lblBanner->setText(QString::fromUtf8(kPages[page].Caption));
  if (page == kPageCompany) {
    FillCompany();
  }
  if (page == kPageHotKey) {
    ShowHotKeyPage();
  }
  QWidget *box = nullptr;
  switch (focus) {
  case TSettingsFocus::Nickname:
    box = edtNickname;
    break;
  case TSettingsFocus::OldPassword:
    box = edtOldPwd;
    break;
  case TSettingsFocus::ConfirmPassword:
    box = edtNewPwdAffirm;
    break;
  case TSettingsFocus::ServerPort:
    box = edtCurrentPort;
    break;
  case TSettingsFocus::ProxyPort:
    box = edtProxyPort;
    break;
  case TSettingsFocus::None:
    break;
  }
  // Comes after the page switch, because a box on a page that is not showing would not receive the
  // keyboard focus.
  if (box) {
    box->setFocus();
  }
}

int TfrmSystem::CurrentPage() const {
  return PageControl1->currentIndex();
}

// Reads the keys afresh each time the page is selected, so the buttons reflect what is stored at
// that moment. The main hot key is looked up by program folder, the send mode by folder and login
// name. filling_ marks the changes as not made by the user.
void TfrmSystem::ShowHotKeyPage() {
  filling_ = true;
  const std::int32_t shortcut = ReadMainHotKeyShortcut(c_.Core->AppDir());
  HotKey1->setKeySequence(ShortcutToSequence(static_cast<std::uint16_t>(shortcut)));
  const bool isDefault = shortcut == kDefaultMainHotKey;
  (isDefault ? RadioButton1 : RBCustomHotKey)->setChecked(true);
  // Explicit because checking a button that is already checked emits no toggled, and the edit box
  // would then keep its former state.
  HotKey1->setEnabled(!isDefault);
  const int mode = ReadSendKeyMode(c_.Core->AppDir(), c_.Core->ClientUser().LoginName);
  (mode == kSendByEnter ? RadioButton3
                        : (mode == kSendByAltS ? bsSkinCheckRadioBox1 : RadioButton2))
      ->setChecked(true);
  filling_ = false;
}

// Redraws one reply block from the controller's list; kind 1 is the quick replies, any other value
// the automatic reply. The box shows just row numbers counted from 1, so three replies read 1, 2,
// 3, and the text of the selected one appears in the memo. clear() drops the selection, so the
// index can be set only after the rows are back.
void TfrmSystem::ShowReplies(int kind) {
  const TReplyList &list = controller_->Replies(kind);
  QComboBox *box = kind == 1 ? CBShortcut : CBReply;
  QPlainTextEdit *memo = kind == 1 ? memShortcut : memReply;
  QPushButton *del = kind == 1 ? btnCutDel : btnReDel;
  box->clear();
  for (std::size_t i = 0; i < list.Rows.size(); ++i) {
    box->addItem(QString::number(i + 1));
  }
  box->setCurrentIndex(list.Selected);
  memo->setPlainText(Q(list.Memo));
  // While the worker answers the lists wait: the memo says so, and 添加 and
  // 删除 stay off so that no step starts on a list about to change.
  const bool busy = controller_->RepliesBusy();
  memo->setPlaceholderText(busy ? Q(LangStringOr(kReadingKey, kReadingText)) : QString());
  (kind == 1 ? btnCutAdd : btnReAdd)->setEnabled(!busy);
  // Deleting needs both an idle controller and a list that permits it, while adding needs just the
  // first.
  del->setEnabled(!busy && list.CanDelete());
}

// Has the controller load the lists before they are drawn. The constructor calls this once, and
// TSettingsWindows passes on later requests while the window is open.
void TfrmSystem::LoadPrivacyLists() {
  controller_->LoadPrivacyLists();
  ShowPrivacy();
}

// Keeps the rows in the controller's order. BlockSelected and AllowSelected get a bare row number,
// so sorting or skipping entries here would make them act on the wrong contact.
void TfrmSystem::ShowPrivacy() {
  LBAllow->clear();
  LBStop->clear();
  for (const TPrivacyEntry &e : controller_->Allowed()) {
    LBAllow->addItem(Q(e.Nickname));
  }
  for (const TPrivacyEntry &e : controller_->Blocked()) {
    LBStop->addItem(Q(e.Nickname));
  }
}

// TakeApply gives nothing when it refuses the values, and the window then stays with its entries.
// Otherwise the apply step moves to the sequencer, which belongs to TSettingsWindows and not to
// this form, so it still exists after close() has led to the deletion of the window.
void TfrmSystem::Ok() {
  auto apply = controller_->TakeApply(Values());
  if (!apply) {
    return; // a refused port: the window stays
  }
  if (c_.Sequencer) {
    c_.Sequencer->Run(std::move(*apply));
  }
  close();
}

void TfrmSystem::Cancel() {
  close();
}

// Tests what is typed in the window now and not what is stored, so a server can be tried before OK
// saves it. The result is shown to the user first and then passed to OnConnectionTested, if that
// is set.
void TfrmSystem::TestConnection() {
  connectionTest_->Start(Values(), c_.ConnectTestTimeoutMs, [this](const std::string &text) {
    Message(text);
    if (OnConnectionTested) {
      OnConnectionTested(text);
    }
  });
}

// The name is remembered for OK even when its file is missing; the preview then keeps the former
// picture. The error_code overload makes a failing file check count as missing instead of
// throwing.
void TfrmSystem::PicturePicked(const std::string &name) {
  controller_->SelectedPicture = name;
  const auto file = c_.Core->AppDir() / "UserPicture" / (name + ".bmp");
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    ShowPreview(file);
  }
}

// Allows one picker at a time: a second click raises the open one. The picker deletes itself on
// close, which clears the QPointer and lets the next click build a new one.
void TfrmSystem::OpenPicker() {
  if (picker_) {
    picker_->raise();
    return;
  }
  TtouxinagForm::Context pc;
  pc.AppDir = c_.Core->AppDir();
  pc.OwnUserId = c_.Core->ClientUser().UserID;
  pc.Ticks = c_.Ticks;
  pc.Dialogs = &Dialogs();
  pc.Avatars = &c_.Core->Avatars();
  pc.OpenLocalFile = c_.OpenLocalFile;
  // The picker is a window of its own, so its callback goes through a guarded pointer and does
  // nothing once the form is gone.
  QPointer<TfrmSystem> self(this);
  pc.Picked = [self](const std::string &name) {
    if (self) {
      self->PicturePicked(name);
    }
  };
  picker_ = new TtouxinagForm(std::move(pc));
  // The picker is a top-level window and needs screen coordinates; its upper left corner lands on
  // that of the button.
  picker_->move(btnModify->mapToGlobal(QPoint(0, 0)));
  picker_->show();
}

TtouxinagForm *TfrmSystem::Picker() const {
  return picker_.data();
}

// ---- TtouxinagForm ----

namespace {
// Measures of the picker in pixels. The pictures lie between the lines at 20 and 178: three rows
// of 50 starting at 24 end at 174, so a fourth row or a larger cell would run into the bottom
// line.
constexpr int kPickerWidth = 200;
constexpr int kPickerHeight = 200;
constexpr int kCell = 50;
constexpr int kPickedPictureSide = 40;
constexpr int kTopLine = 20;
constexpr int kBottomLine = 178;
} // namespace

// File names without folder or extension; the picker adds UserPicture and .bmp. The position in
// the list is the index that pictures_ and ClickPicture use. In a grid of three columns the nine
// names fill three rows.
const std::vector<std::string> &TtouxinagForm::BuiltInNames() {
  static const std::vector<std::string> names = {"2k8118437", "2k8124359",  "2k8150484",
                                                 "2k8140953", "2k34523343", "2k34529062",
                                                 "zarvelin",  "zarvelin1",  "zarvelin2"};
  return names;
}

TtouxinagForm::TtouxinagForm(Context context)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint), c_(std::move(context)) {
  setObjectName("touxinagForm");
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(kPickerWidth, kPickerHeight);
  setMouseTracking(true);
  // adjustSize() gives the label its real width at once, which label2 needs: it is placed directly
  // behind label1 by that width.
  auto label = [this](const char *name, const char *text, int x, int y) {
    auto *l = new QLabel(QString::fromUtf8(text), this);
    l->setObjectName(name);
    l->move(x, y);
    l->adjustSize();
    return l;
  };
  QLabel *label1 = label("Label1", "使用前请阅读", 4, 3);
  QLabel *label2 = label("Label2", "《自定义头像须知》", 4 + label1->width(), 3);
  QLabel *label3 = label("Label3", "自定义头像", 6, kBottomLine + 3);
  QLabel *label4 = label("Label4", "取消", kPickerWidth - 34, kBottomLine + 3);
  // These three act as buttons, but a QLabel has no click signal. Their mouse events go through
  // eventFilter, which tells them apart by object name, so the names must not be changed here
  // alone. label1 is plain text and gets no filter.
  for (QLabel *l : {label2, label3, label4}) {
    l->setCursor(Qt::PointingHandCursor);
    l->installEventFilter(this);
  }
  const auto &names = BuiltInNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto *p = new QLabel(this);
    p->setObjectName(QString("Image%1").arg(i + 1));
    p->setToolTip(Q(names[i]));
    const int col = static_cast<int>(i % 3);
    const int row = static_cast<int>(i / 3);
    // Centres three columns of 50 in the width of 200 and each picture of 40 in its cell. The
    // first picture lands at x = 25 + 5 = 30 and y = 24 + 5 = 29; the sixth, in column 2 of row 1,
    // at x = 130 and y = 79.
    p->setGeometry((kPickerWidth - 3 * kCell) / 2 + col * kCell + (kCell - kPickedPictureSide) / 2,
                   kTopLine + 4 + row * kCell + (kCell - kPickedPictureSide) / 2,
                   kPickedPictureSide, kPickedPictureSide);
    p->setScaledContents(true);
    const QImage picture(Q((c_.AppDir / "UserPicture" / (names[i] + ".bmp")).string()));
    p->setPixmap(QPixmap::fromImage(picture));
    p->setMouseTracking(true);
    p->installEventFilter(this);
    pictures_.push_back(p);
  }
  translator_ = new TMultilanguage(this);
  for (QLabel *l : {label1, label2, label3, label4}) {
    translator_->AddComponent(S(l->objectName()), ComponentFamily::Label, l);
  }
  translator_->SetActive(true);
}

TtouxinagForm::~TtouxinagForm() = default;

// Reports the choice before closing, the same order as in ChooseCustomPicture. An index outside
// the built-in names is ignored and leaves the picker open.
void TtouxinagForm::ClickPicture(int index) {
  if (index < 0 || index >= static_cast<int>(BuiltInNames().size())) {
    return;
  }
  chosen_ = BuiltInNames()[static_cast<std::size_t>(index)];
  if (c_.Picked) {
    c_.Picked(chosen_);
  }
  close();
}

void TtouxinagForm::ChooseCustomPicture() {
  if (!c_.Dialogs) {
    return;
  }
  // The file dialog takes the activation away from the picker, and event() would close the picker
  // for that. The flag suspends this rule while the dialog is open.
  inFileDialog_ = true;
  const auto file = c_.Dialogs->OpenFile(this, QString(), QString(),
                                         "图片(*.jpg;*.bmp;*.gif) (*.jpg *.bmp *.gif)");
  inFileDialog_ = false;
  if (!file) {
    return; // everything stays, the picker too
  }
  QImage bitmap;
  std::string name;
  TOwnPictureContext ctx;
  ctx.PictureDir = c_.AppDir / "UserPicture";
  ctx.OwnUserId = c_.OwnUserId;
  ctx.Ticks = c_.Ticks ? c_.Ticks : &SystemClock();
  // Copied into a local so that the lambda holds the queue pointer itself and not this form.
  // Without a queue the picture is not uploaded, but it can still be chosen.
  TAvatarQueue *avatars = c_.Avatars;
  ctx.QueueUpload = [avatars](const std::string &n) {
    if (avatars) {
      avatars->AddUpload(n);
    }
  };
  // On failure the picker stays open and chosen_ keeps its former value. On success the name takes
  // the same way as a built-in one: it goes to Picked, and then the picker closes.
  if (!ImportOwnPicture(*file, bitmap, name, ctx)) {
    qDebug() << "own picture not imported";
    return;
  }
  chosen_ = name;
  if (c_.Picked) {
    c_.Picked(name);
  }
  close();
}

void TtouxinagForm::OpenNotes() {
  if (c_.OpenLocalFile) {
    c_.OpenLocalFile(c_.AppDir / "头像.txt");
  }
}

void TtouxinagForm::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  // The constant is a Windows colour reference, whose bytes run blue, green, red from the top, so
  // 0xFF0000 is pure blue and not red.
  const QColor blue = ColorFromColorRef(0xFF0000);
  p.setPen(blue);
  // With a pen one pixel wide drawRect covers one pixel more than the given size, hence the minus
  // one: 199 paints from pixel 0 to pixel 199 of the 200 wide window.
  p.drawRect(0, 0, width() - 1, height() - 1);
  p.drawLine(2, kTopLine, width() - 3, kTopLine);
  p.drawLine(2, kBottomLine, width() - 3, kBottomLine);
  if (hover_ >= 0 && hover_ < static_cast<int>(pictures_.size())) {
    // Frames the hovered picture with a gap of one pixel. For the first picture, which covers x 30
    // to 69, the lines fall on 28 and 71. The frame has to lie outside the label, because a child
    // widget paints over its parent.
    const QRect r = pictures_[static_cast<std::size_t>(hover_)]->geometry().adjusted(-2, -2, 1, 1);
    p.drawRect(r);
  }
}

// The base class can still handle the event after close(), since delete-on-close is left to the
// event loop.
bool TtouxinagForm::event(QEvent *e) {
  if (e->type() == QEvent::WindowDeactivate && !inFileDialog_) {
    // Another window became active: close without a choice.
    close();
  }
  return QWidget::event(e);
}

// Handles both the pictures and the three clickable captions; the search result tells them apart.
// Entering a picture moves the hover frame and lets the event go on to the label. A mouse release
// is consumed here, and the position in pictures_ is the index of the name. The frame stays on the
// last picture entered until another one is.
bool TtouxinagForm::eventFilter(QObject *watched, QEvent *e) {
  if (auto *label = qobject_cast<QLabel *>(watched)) {
    const auto it = std::find(pictures_.begin(), pictures_.end(), label);
    if (e->type() == QEvent::Enter && it != pictures_.end()) {
      hover_ = static_cast<int>(it - pictures_.begin());
      update();
    } else if (e->type() == QEvent::MouseButtonRelease) {
      if (it != pictures_.end()) {
        ClickPicture(static_cast<int>(it - pictures_.begin()));
      } else if (label->objectName() == "Label2") {
        OpenNotes();
      } else if (label->objectName() == "Label3") {
        ChooseCustomPicture();
      } else if (label->objectName() == "Label4") {
        close();
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

// ---- TSettingsWindows ----

TSettingsWindows::TSettingsWindows(TSettingsFormContext context, TSettingsEffects effects)
    : context_(std::move(context)) {
  TSessionCore &core = *context_.Core;
  // Without injected requests the windows make their own: requests_ owns the object and the
  // context holds a plain pointer to it. This must be settled before the sequencer is built, which
  // is given the object by reference.
  if (!context_.Requests) {
    requests_ = MakeSessionSettingsRequests(core.ClientRequest());
    context_.Requests = requests_.get();
  }
  // Paths left empty in the effects are taken from the context, so that the sequencer works with
  // the same autostart folder and program path as the controller of the window.
  if (effects.AutostartDir.empty()) {
    effects.AutostartDir = context_.AutostartDir;
  }
  if (effects.ProgramPath.empty()) {
    effects.ProgramPath = context_.ProgramPath;
  }
  sequencer_ = std::make_unique<TSettingsSequencer>(core.Timers(), core.AppDir(), core.SystemSet(),
                                                    *context_.Requests, std::move(effects));
  // A window is built with a copy of context_, so the pointer has to be in place before Open()
  // creates one; Ok() skips the apply step when it is null.
  context_.Sequencer = sequencer_.get();
}

// Runs before the members are destroyed, so the window goes while sequencer_ and requests_, to
// which it may hold plain pointers, still exist.
TSettingsWindows::~TSettingsWindows() {
  Close();
}

// Keeps one settings window: an open one is brought to the front with its unsaved edits, and
// otherwise a new one is built. The page is selected last, so the requested one shows even if the
// window was open on another.
void TSettingsWindows::Open(int page) {
  if (!window_) {
    window_ = new TfrmSystem(context_);
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
  window_->SelectPage(page);
}

// With no window open there is nothing to refresh, as a new one loads the lists in its
// constructor.
void TSettingsWindows::LoadPrivacyLists() {
  if (window_) {
    window_->LoadPrivacyLists();
  }
}

// Deletes the window directly instead of calling close(), so it is gone on return and not at some
// later turn of the event loop. The QPointer becomes null by itself, and a second call does
// nothing.
void TSettingsWindows::Close() {
  if (window_) {
    delete window_.data();
  }
}

} // namespace zarvelin
