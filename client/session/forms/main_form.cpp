#include "client/session/forms/main_form.h"
#include "client/session/forms/web_tab_view.h"
#include "shared/base/qt_text.h"

#include "client/session/branding.h"
#include "client/session/client_globals.h"
#include "client/session/client_ini.h"
#include "client/session/client_request.h"
#include "client/session/contact_picture.h"
#include "client/session/forms/about_form.h"
#include "client/session/forms/contact_card.h"
#include "client/session/forms/contact_windows.h"
#include "client/session/forms/login_dialog.h"
#include "client/session/forms/main_form_dialogs.h"
#include "client/session/forms/settings_form.h"
#include "client/session/forms/theme_style.h"
#include "client/session/forms/tray.h"
#include "client/session/forms/visitor_note_form.h"
#include "client/session/forms/window_drag.h"
#include "client/session/login_dialog_model.h"
#include "client/session/main_form_commands.h"
#include "client/session/safe_names.h"
#include "client/session/session_core.h"
#include "client/session/skin_tint.h"
#include "client/session/system_queries.h"
#include "client/session/system_set.h"
#include "client/session/tree_item_models.h"
#include "client/session/web_users.h"
#include "client/translation/multilanguage.h"
#include "shared/base/lang_strings.h"
#include "shared/platform/widgets/foreground.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDebug>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zarvelin {

namespace {

// The side tab panel and its tabs.
constexpr int kSideTabPanelWidth = 33;
constexpr int kTabWidth = 28;
constexpr int kTabHeight = 43;
constexpr int kTabIconSize = 24;
constexpr int kContactsTabTag = 1;

// Our own 20 x 20 picture of "个人设置": a head with a small cog.
QPixmap SettingsIcon() {
  QPixmap pixmap(20, 20);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x3A, 0x7B, 0xC8));
  p.drawEllipse(QRectF(3, 1, 8, 8));
  p.drawPie(QRectF(0, 9, 14, 14), 0, 180 * 16);
  p.setBrush(QColor(0x60, 0x60, 0x60));
  p.drawEllipse(QRectF(11, 10, 8, 8));
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(13.5, 12.5, 3, 3));
  return pixmap;
}

// Our own 20 x 20 picture of "查找联系人": a magnifier.
QPixmap FindIcon() {
  QPixmap pixmap(20, 20);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x3A, 0x7B, 0xC8), 2.5));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(2, 2, 11, 11));
  p.setPen(QPen(QColor(0x60, 0x60, 0x60), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(12, 12), QPointF(18, 18));
  return pixmap;
}

// Our own 24 x 24 icons of the fixed side tabs: a person (contacts), a
// page and a star (the two web tabs).
QPixmap SideTabIcon(int tag) {
  QPixmap pixmap(24, 24);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  if (tag == 1) {
    p.setBrush(QColor(0x2E, 0x8B, 0x57));
    p.drawEllipse(QRectF(7, 2, 10, 10));
    p.drawPie(QRectF(3, 12, 18, 18), 0, 180 * 16);
  } else if (tag == 2) {
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0x3A, 0x7B, 0xC8), 1.5));
    p.drawRect(QRectF(5, 3, 14, 18));
    p.drawLine(QPointF(8, 8), QPointF(16, 8));
    p.drawLine(QPointF(8, 12), QPointF(16, 12));
    p.drawLine(QPointF(8, 16), QPointF(13, 16));
  } else {
    p.setBrush(QColor(0xE8, 0xA0, 0x20));
    QPolygonF star;
    for (int i = 0; i < 10; ++i) {
      const double r = i % 2 == 0 ? 10.0 : 4.5;
      const double a = -M_PI / 2 + i * M_PI / 5;
      star << QPointF(12 + r * std::cos(a), 12.5 + r * std::sin(a));
    }
    p.drawPolygon(star);
  }
  return pixmap;
}

// A tab background when Pic/ has none: the selected tab light, the others
// darker, the contacts tab's unselected picture in between.
QImage DefaultTabBackground(const QString &file) {
  QImage image(kTabWidth, kTabHeight, QImage::Format_RGB32);
  const QColor fill = file == "3.bmp"   ? QColor(0xF4, 0xF8, 0xFC)
                      : file == "1.bmp" ? QColor(0xC8, 0xD8, 0xE8)
                                        : QColor(0xB0, 0xC4, 0xD8);
  image.fill(fill);
  QPainter p(&image);
  p.setPen(QColor(0x80, 0x98, 0xB0));
  p.drawRect(0, 0, kTabWidth - 1, kTabHeight - 1);
  return image;
}

constexpr int kOwnPictureSize = 40;
// The gap between the nickname and the "▼" after it.
constexpr int kArrowGap = 3;
// The tray's hint before the first login: the application title (empty)
// and "not logged in".
constexpr const char *kNotLoggedInHint = " -- 未登录";

struct StateItem {
  const char *caption;
  int tag;
  const char *name; // after the menu's prefix: the item's name in the language files
};

constexpr StateItem kStateItems[] = {
    {"上线", kStateTagOnline, "Online"},           {"忙碌", kStateTagBusy, "Busy"},
    {"有事不在", kStateTagAwayOnBusiness, "Away"}, {"外出就餐", kStateTagOutForMeal, "Meal"},
    {"隐身", kStateTagInvisible, "Invisible"},     {"离线", kStateTagOffline, "Offline"},
};

// Names an item for the run-time translator (its key in the language
// files) and returns it.
QAction *Named(QAction *item, const char *name) {
  item->setObjectName(name);
  return item;
}
QMenu *Named(QMenu *menu, const char *name) {
  menu->setObjectName(name);
  return menu;
}

// Whether the window's bounds are worth keeping at close: narrower than the
// screen less 300, left edge on the screen, right edge inside it.
bool KeepsBounds(const QRect &frame, const QRect &screen) {
  return frame.width() < screen.width() - 300 && frame.left() > 0 &&
         frame.left() + frame.width() < screen.left() + screen.width();
}

// "关于", the product's caption and the item's mnemonic.
QString AboutItemText(const std::string &caption) {
  return Q(LangPattern("guanyu", "关于%1", caption)) + QStringLiteral("(&A)");
}

} // namespace

int FitLabelText(QLabel *label, const QString &text) {
  return FitLabelTextWithin(label, text, 40);
}

int FitLabelTextWithin(QLabel *label, const QString &text, int margin) {
  const QFontMetrics metrics(label->font());
  const int limit = label->width() - margin;
  QString fitted = text;
  bool cut = false;
  while (!fitted.isEmpty() && metrics.horizontalAdvance(fitted) > limit) {
    // Whole characters only: a surrogate pair goes as one.
    int drop = 1;
    if (fitted.size() >= 2 && fitted.at(fitted.size() - 1).isLowSurrogate() &&
        fitted.at(fitted.size() - 2).isHighSurrogate()) {
      drop = 2;
    }
    fitted.chop(drop);
    cut = true;
  }
  if (cut) {
    fitted += "...";
  }
  label->setText(fitted);
  return metrics.horizontalAdvance(fitted);
}

// The selected node, kept across a reset of the tree by what it shows.
struct TfrmMainZarvelin::Selection {
  TNodeKind Kind = TNodeKind::Group;
  std::int32_t Id = 0;
  bool Mirror = false;
  int Scroll = 0;
  bool Any = false;
};

TfrmMainZarvelin::TfrmMainZarvelin(TSessionCore &core, TMainFormConfig config)
    : core_(core), config_(std::move(config)), globals_(core.Globals()), appDir_(core.AppDir()),
      kept_(std::make_unique<Selection>()) {
  setObjectName("frmMainZarvelin");

  // 1. The tree and room lists (the controller holds both).
  TMainFormServices form = config_.Form;
  if (form.Chats == nullptr) {
    recordedChats_.OnRequest = [this](const TChatRequestRecord &r) { ShowChatRequest(r); };
    form.Chats = &recordedChats_;
  }
  if (form.Dialogs == nullptr) {
    auto dialogs = std::make_unique<TQtMainFormDialogs>(this);
    dialogs->ShowContactInfo = [this](std::int32_t userId, int page) {
      controller_->Contacts().ShowUserInfo(userId, page);
    };
    dialogs->OpenFindWindow = [this](int page) { core_.FindWindow().Show(page); };
    dialogs_ = std::move(dialogs);
    form.Dialogs = dialogs_.get();
  }
  if (form.ContactWindows == nullptr) {
    contactWindows_ = std::make_unique<TQtContactWindows>(globals_.AddFriendForms);
    form.ContactWindows = contactWindows_.get();
  }
  form.CardCheck = [this] { ContactCardCheck(); };
  config_.Form = form;
  controller_ = std::make_unique<TMainFormController>(globals_, form);

  // 2. The contact card lives until the destruction.
  card_ = std::make_unique<TCardForm>(appDir_);
  card_->Actions.ShowContactInfo = [this](std::int32_t id) {
    controller_->Contacts().ShowUserInfo(id);
  };
  card_->Actions.FindWebUser = [this](std::int32_t id) -> std::optional<std::vector<std::uint8_t>> {
    if (const TWebUserPack *visitor = FindWebUser(globals_.WebUsers, id)) {
      const auto bytes = EncodeRecord(visitor->Record);
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    return std::nullopt;
  };
  card_->Actions.SendPacket = [this](const std::vector<std::uint8_t> &packet) {
    core_.ClientRequest().Link().SendBuffer(packet.data(), packet.size());
  };
  card_->Actions.OpenChat = [this](std::int32_t id, bool visitor) {
    config_.Form.Chats->OpenChat({id, core_.ClientUser().UserID}, visitor);
  };
  card_->Actions.OpenVideoChat = [this](std::int32_t id, bool visitor) {
    config_.Form.Chats->OpenVideoChat({id, core_.ClientUser().UserID}, visitor);
  };

  // 3. Captions, from the client's settings.
  const std::string caption = BrandCaption(core_.SystemSet());
  setWindowTitle(Q(caption));
  tray_ = new TMainTray(config_.UseTray, this, config_.Form.Time, &core_.Timers());
  tray_->OnDoubleClick = [this] { HotKeyPressed(kMainHotKeyId); };
  BuildWidgets(caption);
  BuildMenus(caption);

  // 4. No task bar button while the tray can bring the window back.
  if (tray_->Available()) {
    setWindowFlag(Qt::Tool, true);
  }
  // 6. Hidden until the login shows it.
  hide();
  // 10. The picture size.
  controller_->Tree().SetPictureSize(ReadIconSize(appDir_));
  controller_->Tree().SetGroupsStartOpen(true);
  VST->setIconSize(QSize(controller_->Tree().PictureSize(), controller_->Tree().PictureSize()));
  // 11. The own picture frame until the login shows the own picture.
  Image1->setPixmap(QPixmap::fromImage(DefaultAvatar(kOwnPictureSize)));
  // 12. The global hot key (and the stored advert version).
  hotKey_ = config_.HotKeys ? config_.HotKeys() : CreateX11HotKey();
  hotKey_->OnHotKey = [this](std::uint32_t id) { HotKeyPressed(id); };
  RegisterMainHotKey(appDir_,
                     [this](std::uint32_t id, Qt::KeyboardModifiers mods, std::int32_t key) {
                       return hotKey_->Register(id, mods, key);
                     });

  // The settings window's opener and the sequencer of its OK.
  {
    TSettingsFormContext sc;
    sc.Core = &core_;
    sc.Db = core_.LocalDatabase();
    sc.Dialogs = config_.SettingsDialogs;
    sc.ShowMessage = [this](const std::string &text) { ShowMessage(text); };
    sc.PlaySound = [](const std::string &file) { PlaySoundFile(file); };
    sc.OpenLocalFile = [this](const std::filesystem::path &file) {
      core_.Desktop().OpenLocalFile(file);
    };
    sc.SendKeyChanged = [this] { config_.Form.Chats->RefreshAllChatForms(); };
    sc.SkinChanged = [this] { ApplySkin(); };
    sc.Ticks = config_.Form.Time;
    sc.AutostartDir = config_.AutostartDir.empty() ? DefaultAutostartDir() : config_.AutostartDir;
    sc.ProgramPath = core_.Desktop().OwnProgram();
    TSettingsEffects effects;
    effects.ShowMessage = sc.ShowMessage;
    effects.SetMainWindowTopmost = [this](bool on) { SetTopmost(on); };
    effects.RegisterHotKey = [this](std::uint32_t id, Qt::KeyboardModifiers mods,
                                    std::int32_t key) {
      return hotKey_ && hotKey_->Register(id, mods, key);
    };
    effects.UnregisterHotKey = [this](std::uint32_t id) {
      if (hotKey_) {
        hotKey_->Unregister(id);
      }
    };
    effects.AdvertVersionReloaded = config_.AdvertVersionReloaded;
    effects.PasswordSent = [this](const std::string &p) { core_.PendingPassword = p; };
    settings_ = std::make_unique<TSettingsWindows>(std::move(sc), std::move(effects));
  }

  // 16. The session: its handlers of the trees' commands, and this window
  // as its main window and contact tree.
  controller_->AttachSession(core_);
  controller_->DragGroupsView = [this](const std::vector<std::int32_t> &groups, bool expand) {
    for (std::int32_t id : groups) {
      if (const TGroupEntry *g = controller_->Tree().GroupEntry(id); g != nullptr && g->Node) {
        VST->setExpanded(contactItems_->IndexOf(g->Node), expand);
      }
    }
  };
  controller_->TreesBuilt = [this] {
    if (globals_.IsOnline) {
      BuildMenuTabs();
    }
  };
  VST->viewport()->installEventFilter(this);
  controller_->Contacts().ContactHooks.LoadPrivacyLists = [this] { settings_->LoadPrivacyLists(); };
  controller_->Contacts().ContactHooks.Remarks = [this] { return &core_.Remarks(); };
  core_.AttachWindow(this, controller_.get());
  // 17. The own state as the session has it; before the first login
  // "断开" with the tray hint "... -- 未登录".
  core_.LoginController().RefreshStateDisplay();
  if (!globals_.IsOnline) {
    SetTrayHint(kNotLoggedInHint);
  }

  // 18. On top of other windows when the settings say so.
  if (core_.SystemSet().IsFront) {
    SetTopmost(true);
  }
  // 19. The fixed entries of the room tree.
  controller_->Rooms().AddFixedEntries();
  // The texts of the current language, and the language menu.
  RegisterTranslation();
  // Timer1: the tree's columns and the docking, every 100 ms.
  if (config_.DockingTimer) {
    timer1_ = new QTimer(this);
    timer1_->setInterval(100);
    connect(timer1_, &QTimer::timeout, this, [this] { Timer1Tick(); });
    timer1_->start();
  }
}

void TfrmMainZarvelin::RegisterTranslation() {
  translator_ = new TMultilanguage(this);
  translator_->AddComponent("MainMenu1", ComponentFamily::MainMenu, menuBar());
  translator_->AddComponent("VSTMenu", ComponentFamily::PopupMenu, VSTMenu);
  translator_->AddComponent("PopupMenu1", ComponentFamily::PopupMenu, PopupMenu1);
  translator_->AddComponent("Label5", ComponentFamily::Label, Label5);
  translator_->AddComponent("PMState", ComponentFamily::PopupMenu, PMState);
  translator_->AddComponent("Image4", ComponentFamily::Image, Image4);
  translator_->AddComponent("Image5", ComponentFamily::Image, Image5);
  translator_->AddComponent("lblWebNote", ComponentFamily::Label,
                            findChild<QLabel *>("lblWebNote"));
  translator_->AddComponent("btnWebOpen", ComponentFamily::Button,
                            findChild<QPushButton *>("btnWebOpen"));
  translator_->SetShowLanguageMenu(true);
  translator_->SetOnUpdate([this] {
    const std::string brand = BrandCaption(core_.SystemSet());
    about_->setText(AboutItemText(brand));
    // "打开" (or its translation) followed by the product's caption; a
    // language file without the key leaves the suffix of the last apply.
    const QString suffix = QStringLiteral(" ") + Q(brand);
    QString open = openItem_->text();
    if (open.endsWith(suffix)) {
      open.chop(suffix.size());
    }
    openItem_->setText(open + suffix);
  });
  translator_->SetActive(true);
}

TfrmMainZarvelin::~TfrmMainZarvelin() {
  destroying_ = true;
  if (timer1_ != nullptr) {
    timer1_->stop();
  }
  if (stateMenuTimer_) {
    core_.Timers().Stop(*stateMenuTimer_);
  }
  // The settings window goes first; an OK already taken still runs.
  settings_->Close();
  // 1. The meeting-room program learns that the user has left.
  try {
    if (config_.Form.Rooms != nullptr) {
      config_.Form.Rooms->NotifyMeetingRoomExit();
    }
  } catch (const std::exception &e) {
    qDebug() << "meeting room exit:" << e.what();
  }
  KxTree->setModel(nullptr);
  roomItems_.reset();
  controller_->Rooms().Clear();
  // 3. The contact card.
  card_.reset();
  // 5. Hidden; the trees show nothing from here on.
  hide();
  VST->setModel(nullptr);
  contactItems_.reset();
  // An open login dialog goes without answering: nobody is left to log in.
  if (loginDialog_) {
    loginDialog_->Abandon();
    delete loginDialog_.data();
  }
  // 2, 4, 6, 7, 9: reconnection off, timers stopped, "断开" sent when
  // online, every session and window ended, the link closed.
  try {
    core_.Shutdown();
  } catch (const std::exception &e) {
    qDebug() << "session end:" << e.what();
  }
  // 8. The group and contact entries.
  controller_->Tree().Clear();
  // The sequencer of a pending OK stops with the window.
  settings_.reset();
  // 10. The hot key.
  if (hotKey_) {
    hotKey_->Unregister(kMainHotKeyId);
    hotKey_.reset();
  }
  // The core stays until the client goes: whatever its link still hands
  // over reaches neither this window nor its trees.
  core_.AttachWindow(nullptr, nullptr);
  controller_->DetachSession();
  controller_.reset();
}

TSystemSet &TfrmMainZarvelin::SystemSet() {
  return core_.SystemSet();
}

// ---- Widgets ----

void TfrmMainZarvelin::BuildWidgets(const std::string &) {
  auto *central = new QWidget(this);
  auto *layout = new QVBoxLayout(central);
  layout->setContentsMargins(4, 4, 4, 4);

  auto *title = new QWidget(central);
  title->setObjectName("pnlTitle");
  pnlTitle = title;
  // The window's own caption: it moves the window also where no window
  // manager draws a title bar.
  titleDrag_ = new TWindowDragArea(title);
  auto *titleLayout = new QHBoxLayout(title);
  titleLayout->setContentsMargins(0, 0, 0, 0);
  Image1 = new QLabel(title);
  Image1->setObjectName("Image1");
  Image1->setFixedSize(kOwnPictureSize, kOwnPictureSize);
  Image1->setScaledContents(true);
  auto *texts = new QWidget(title);
  auto *textLayout = new QVBoxLayout(texts);
  textLayout->setContentsMargins(0, 0, 0, 0);
  nameRow_ = new QWidget(texts);
  // The nickname and signature are the server's copies of what the user
  // typed: text, never markup.
  lblNickname = new QLabel(nameRow_);
  lblNickname->setObjectName("lblNickname");
  lblNickname->setTextFormat(Qt::PlainText);
  xialalabel = new QLabel("▼", nameRow_);
  xialalabel->setObjectName("xialalabel");
  xialalabel->adjustSize();
  nameRow_->setMinimumHeight(lblNickname->sizeHint().height());
  Label7 = new QLabel(texts);
  Label7->setObjectName("Label7");
  Label7->setTextFormat(Qt::PlainText);
  textLayout->addWidget(nameRow_);
  textLayout->addWidget(Label7);
  titleLayout->addWidget(Image1);
  titleLayout->addWidget(texts, 1);
  layout->addWidget(title);
  // The state menu pops up from the own picture and the nickname.
  for (QLabel *l : {Image1, lblNickname, xialalabel}) {
    l->installEventFilter(this);
  }

  // The window's background picture; the chat windows paint with it too.
  Image11 = QPixmap(Q((globals_.Folders.Pic / "image11.bmp").string()));
  // The logging-in panel: the waiting animation over "正在登陆".
  Animate1 = new QLabel(central);
  Animate1->setObjectName("Animate1");
  Animate1->setAlignment(Qt::AlignCenter);
  loginMovie_ =
      new QMovie(Q((globals_.Folders.Pic / "login.gif").string()), QByteArray(), Animate1);
  loginMovie_->setCacheMode(QMovie::CacheAll);
  Animate1->setMovie(loginMovie_);
  Animate1->hide();
  layout->addWidget(Animate1);
  Label5 = new QLabel("正在登陆", central);
  Label5->setObjectName("Label5");
  Label5->setAlignment(Qt::AlignCenter);
  Label5->hide();
  layout->addWidget(Label5);

  // The side tabs on the left of the trees.
  auto *middle = new QWidget(central);
  auto *middleLayout = new QHBoxLayout(middle);
  middleLayout->setContentsMargins(0, 0, 0, 0);
  middleLayout->setSpacing(0);
  pnlSplash = new QWidget(middle);
  pnlSplash->setObjectName("pnlSplash");
  pnlSplash->setFixedWidth(kSideTabPanelWidth);
  middleLayout->addWidget(pnlSplash);

  trees_ = new QStackedWidget(middle);
  VST = new QTreeView(trees_);
  VST->setObjectName("VST");
  VST->setHeaderHidden(true);
  VST->setRootIsDecorated(false);
  VST->setIndentation(12);
  VST->setExpandsOnDoubleClick(false);
  VST->setUniformRowHeights(true);
  VST->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  VST->setContextMenuPolicy(Qt::CustomContextMenu);
  VST->setMouseTracking(true);
  KxTree = new QTreeView(trees_);
  KxTree->setObjectName("KxTree");
  KxTree->setHeaderHidden(true);
  // A web tab's page shows here (TWebTabView, made at the first web tab);
  // where it opens in the desktop's browser instead, the panel shows its
  // address as text and opens it again on request.
  pnlWeb = new QWidget(trees_);
  pnlWeb->setObjectName("pnlWeb");
  auto *webLayout = new QVBoxLayout(pnlWeb);
  auto *webNote = new QLabel("页面已在浏览器中打开：", pnlWeb);
  webNote->setObjectName("lblWebNote");
  lblWebAddress = new QLabel(pnlWeb);
  lblWebAddress->setObjectName("lblWebAddress");
  lblWebAddress->setTextFormat(Qt::PlainText);
  lblWebAddress->setWordWrap(true);
  lblWebAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto *webOpen = new QPushButton("再次打开", pnlWeb);
  webOpen->setObjectName("btnWebOpen");
  connect(webOpen, &QPushButton::clicked, this, [this] {
    const std::string address = lblWebAddress->text().toStdString();
    if (TabTargetOf(address) == TTabTarget::WebPage) {
      core_.Desktop().OpenWebUrl(address);
    }
  });
  webLayout->addWidget(webNote);
  webLayout->addWidget(lblWebAddress);
  webLayout->addWidget(webOpen, 0, Qt::AlignLeft);
  webLayout->addStretch(1);
  trees_->addWidget(VST);
  trees_->addWidget(KxTree);
  trees_->addWidget(pnlWeb);
  // The contact tree in front, the room tree behind it.
  trees_->setCurrentWidget(VST);
  middleLayout->addWidget(trees_, 1);
  layout->addWidget(middle, 1);

  // The bottom row: settings above find on the left, the advert beside.
  auto *bottom = new QWidget(central);
  bottom->setObjectName("pnlBottom");
  auto *bottomLayout = new QHBoxLayout(bottom);
  bottomLayout->setContentsMargins(0, 0, 0, 3);
  auto *icons = new QVBoxLayout();
  icons->setSpacing(6);
  Image5 = new QLabel(bottom);
  Image5->setObjectName("Image5");
  Image5->setToolTip("个人设置");
  Image5->setPixmap(SettingsIcon());
  Image5->setCursor(Qt::PointingHandCursor);
  Image5->installEventFilter(this);
  Image4 = new QLabel(bottom);
  Image4->setObjectName("Image4");
  Image4->setToolTip("查找联系人");
  Image4->setPixmap(FindIcon());
  Image4->setCursor(Qt::PointingHandCursor);
  Image4->installEventFilter(this);
  icons->addWidget(Image5, 0, Qt::AlignLeft);
  icons->addWidget(Image4, 0, Qt::AlignLeft);
  bottomLayout->addLayout(icons);
  // The advert animation, when there is an advert picture.
  RxGIFAnimator2 = new QLabel(bottom);
  RxGIFAnimator2->setObjectName("RxGIFAnimator2");
  RxGIFAnimator2->setAlignment(Qt::AlignCenter);
  RxGIFAnimator2->setCursor(Qt::PointingHandCursor);
  RxGIFAnimator2->installEventFilter(this);
  RxGIFAnimator2->hide();
  bottomLayout->addWidget(RxGIFAnimator2, 1, Qt::AlignHCenter | Qt::AlignBottom);
  layout->addWidget(bottom);
  if (std::error_code ec; std::filesystem::exists(globals_.Folders.Pic / "gg.gif", ec)) {
    ShowAdvert(globals_.Folders.Pic / "gg.gif");
  }
  setCentralWidget(central);
  BuildSideTabs();

  contactItems_ = std::make_unique<TContactTreeItemModel>(controller_->Tree());
  VST->setModel(contactItems_.get());
  VST->header()->setStretchLastSection(false);
  VST->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  VST->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  // Rows that come, go or move keep the view as it is; only a rebuild of
  // the whole tree makes the window keep and restore it. The move menu
  // follows the groups; the texts and pictures are repainted once per
  // change (a batch of the contact list is one).
  connect(contactItems_.get(), &TContactTreeItemModel::AboutToReset, this, [this] { KeepView(); });
  connect(contactItems_.get(), &TContactTreeItemModel::WasReset, this, [this] { RestoreView(); });
  connect(contactItems_.get(), &TContactTreeItemModel::Changed, this, [this] {
    if (controller_->Tree().MoveItemsVersion() != moveMenuVersion_) {
      RebuildMoveMenu();
    }
    VST->viewport()->update();
  });
  connect(contactItems_.get(), &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex &parent, int first, int last) {
            if (parent.isValid()) {
              return;
            }
            // A new group opens as its node says.
            for (int row = first; row <= last; ++row) {
              const QModelIndex group = contactItems_->index(row, 0);
              const TTreeNode *node = contactItems_->NodeOf(group);
              if (node != nullptr && node->Expanded) {
                VST->setExpanded(group, true);
              }
            }
          });
  connect(VST, &QTreeView::expanded, this,
          [this](const QModelIndex &i) { contactItems_->SetExpanded(i, true); });
  connect(VST, &QTreeView::collapsed, this,
          [this](const QModelIndex &i) { contactItems_->SetExpanded(i, false); });
  connect(VST, &QTreeView::clicked, this, [this](const QModelIndex &i) {
    const TTreeNode *node = contactItems_->NodeOf(i);
    if (node != nullptr && node->Kind == TNodeKind::Group) {
      const QModelIndex first = contactItems_->IndexOf(node);
      VST->setExpanded(first, !VST->isExpanded(first));
    }
  });
  connect(VST, &QTreeView::doubleClicked, this,
          [this](const QModelIndex &i) { controller_->VSTDblClick(contactItems_->NodeOf(i)); });
  connect(VST, &QTreeView::customContextMenuRequested, this,
          [this](const QPoint &p) { VSTMenuPopup(p); });

  roomItems_ = std::make_unique<TRoomTreeItemModel>(controller_->Rooms());
  KxTree->setModel(roomItems_.get());
  connect(KxTree, &QTreeView::clicked, this, [this](const QModelIndex &i) {
    if (const TRoomEntry *entry = roomItems_->EntryOf(i)) {
      controller_->RoomClick(*entry);
    }
  });
  connect(roomItems_.get(), &QAbstractItemModel::modelReset, KxTree, &QTreeView::expandAll);

  resize(200, 500);
}

QMenu *TfrmMainZarvelin::AddStateItems(QMenu *menu, const QString &prefix) {
  // "上线", "离开" (忙碌, 有事不在, 外出就餐, 自定义), "隐身", then the last.
  auto add = [this](QMenu *into, const StateItem &item, const QString &name) {
    QAction *action = into->addAction(item.caption);
    action->setObjectName(name);
    const int tag = item.tag;
    connect(action, &QAction::triggered, this,
            [this, tag] { core_.LoginController().ChangeStatelick(tag); });
  };
  add(menu, kStateItems[0], prefix + kStateItems[0].name);
  QMenu *away = menu->addMenu("离开");
  away->setObjectName(prefix + "Leave");
  for (int i = 1; i <= 3; ++i) {
    add(away, kStateItems[i], prefix + kStateItems[i].name);
  }
  QAction *custom = away->addAction("自定义");
  custom->setObjectName(prefix == "PM" ? "N45" : prefix == "N11" ? "N44" : "N58");
  connect(custom, &QAction::triggered, this, [this] { controller_->CustomStateClick(); });
  add(menu, kStateItems[4], prefix + kStateItems[4].name);
  add(menu, kStateItems[5], prefix + kStateItems[5].name);
  if (prefix == "N11") {
    // The main menu's last state reads "下线".
    menu->actions().back()->setText("下线");
  }
  return menu;
}

QAction *TfrmMainZarvelin::Item(const char *name) const {
  return findChild<QAction *>(name);
}

void TfrmMainZarvelin::BuildMenus(const std::string &caption) {
  menuBar()->setObjectName("MainMenu1");
  auto add = [this](QMenu *menu, const char *text, const char *name, auto &&slot) {
    QAction *action = Named(menu->addAction(text), name);
    connect(action, &QAction::triggered, this, std::forward<decltype(slot)>(slot));
    return action;
  };
  auto contactCommand = [this](TChatButton button) {
    return [this, button] { controller_->ContactChatCommand(button, SelectedNode()); };
  };
  auto messageManager = [this](bool forSelected) {
    return [this, forSelected] {
      if (!globals_.IsOnline) {
        ShowMessage("您还没有登陆!");
        return;
      }
      std::int32_t peer = 0;
      if (const TTreeNode *node = SelectedNode(); forSelected && node != nullptr &&
                                                  node->Kind == TNodeKind::Contact &&
                                                  node->Contact != nullptr) {
        peer = node->Contact->User.UserId;
      }
      if (config_.OpenMessageManager) {
        config_.OpenMessageManager(peer);
      }
    };
  };
  auto morvane = [this] {
    if (config_.StartMessageManager) {
      config_.StartMessageManager();
    }
  };

  QMenu *main = Named(menuBar()->addMenu("菜单(&M)"), "MenuMain");
  QMenu *settings = Named(main->addMenu("设置(&T)"), "MenuSettings");
  for (const auto &[text, name, page] : {std::tuple{"个人设置(&P)", "P1", kPageProfile},
                                         std::tuple{"系统设置(&S)", "S1", kPageGeneral},
                                         std::tuple{"界面设置(&I)", "I1", kPageSkin}}) {
    const int target = page;
    add(settings, text, name, [this, target] { OpenSettings(target); });
  }
  add(main, "启动视频会议", "N61", [this] {
    if (config_.Form.Rooms != nullptr) {
      config_.Form.Rooms->EnterMeetingRoom(0);
    }
  });
  add(main, "查找 (&z)", "N47", [this] {
    if (IsWebAddress(core_.Grants.FindPageUrl)) {
      core_.Desktop().OpenWebUrl(core_.Grants.FindPageUrl);
    }
  })->setVisible(false);
  AddStateItems(Named(main->addMenu("状态(&M)"), "N11"), "N11");
  add(main, "Velmaro管理器(&k)", "k2", morvane);
  add(main, "消息管理器(&H)", "H2", messageManager(false));
  main->addSeparator();
  add(main, "更改用户登陆(&N)", "N1", [this] { core_.LoginController().ChangeUser(); });
  add(main, "退出(&X)", "X1", [this] { core_.LoginController().Exit(); });

  QMenu *contacts = Named(menuBar()->addMenu("联系人(&C)"), "MenuContacts");
  add(contacts, "添加联系人(&A)", "A2",
      [this] { controller_->ContactCommand(kContactSearch, SelectedNode()); });
  add(contacts, "删除联系人(&F)", "F1",
      [this] { controller_->ContactCommand(kContactDelete, SelectedNode()); });
  add(contacts, "查看联系人资料(&I)", "I3", [this] {
    if (globals_.IsOnline) {
      controller_->ContactCommand(kContactInfo, SelectedNode());
    }
  });
  add(contacts, "备注联系人(&O)", "O1", [this] { controller_->RemarkClick(SelectedNode()); });
  add(contacts, "添加组(&A)", "objectTMenuItem1",
      [this] { controller_->OperateGroupClick(kGroupAdd, SelectedNode()); });
  contacts->addSeparator();
  add(contacts, "发送即时消息(&S)", "S2", contactCommand(TChatButton::None));
  add(contacts, "发送文件或图片(&F)", "F2", contactCommand(TChatButton::File));
  add(contacts, "开始语音对话(&A)", "A3", contactCommand(TChatButton::Voice));
  add(contacts, "开始视频交流(&V)", "V1", contactCommand(TChatButton::Video));
  add(contacts, "请求远程协助(&D)", "D2", contactCommand(TChatButton::RemoteDesktop));

  QMenu *tools = Named(menuBar()->addMenu("工具(&T)"), "MenuTools");
  add(tools, "音频视频调节向导(&G)", "G1", [this] {
    if (globals_.IsOnline && config_.OpenAVWizard) {
      config_.OpenAVWizard(this);
    }
  });
  add(tools, "消息管理器(&M)", "M3", messageManager(false));
  add(tools, "Velmaro管理器(&k)", "N49", morvane);

  // The about item names the product from the settings: its words come from
  // the string table of the current language.
  QMenu *help = Named(menuBar()->addMenu("帮助(&H)"), "MenuHelp");
  add(help, "帮助中心", "N48", [this] {
    const std::string url = GetBrandHelpUrl(appDir_);
    if (IsWebAddress(url)) {
      core_.Desktop().OpenWebUrl(url);
    }
  });
  add(help, "使用条款(&T)", "T4",
      [this] { core_.Desktop().OpenLocalFile(appDir_ / "用户协议.txt"); });
  about_ = help->addAction(AboutItemText(caption));
  about_->setObjectName("A4");
  connect(about_, &QAction::triggered, this,
          [this] { ShowAboutForm(this, appDir_, core_.Desktop()); });

  PMState = new QMenu(this);
  PMState->setObjectName("PMState");
  AddStateItems(PMState, "PM");

  VSTMenu = new QMenu(this);
  VSTMenu->setObjectName("VSTMenu");
  add(VSTMenu, "主动邀请对话", "N4", [this] {
    const TTreeNode *node = SelectedNode();
    if (node != nullptr && node->Kind == TNodeKind::WebUser) {
      controller_->VSTDblClick(node);
    }
  });
  add(VSTMenu, "备注访客信息", "N51", [this] { AnnotateSelectedVisitor(); });
  VSTMenu->addSeparator();
  add(VSTMenu, "开始对话", "N28", contactCommand(TChatButton::None));
  add(VSTMenu, "发送文件或图片", "N29", contactCommand(TChatButton::File));
  add(VSTMenu, "语音", "N30", contactCommand(TChatButton::Voice));
  add(VSTMenu, "视频", "N31", contactCommand(TChatButton::Video));
  add(VSTMenu, "远程协助", "N32", contactCommand(TChatButton::RemoteDesktop));
  add(VSTMenu, "个人资料", "N2", [this] {
    if (globals_.IsOnline) {
      controller_->ContactCommand(kContactInfo, SelectedNode());
    }
  });
  VSTMenu->addSeparator();
  add(VSTMenu, kBlockContactText, "N10",
      [this] { controller_->BlockOrAllowClick(SelectedNode()); });
  add(VSTMenu, "备注", "N54", [this] { controller_->RemarkClick(SelectedNode()); });
  add(VSTMenu, "小图像", "N43", [this] {
    const int size = controller_->SwitchPictureSize();
    VST->setIconSize(QSize(size, size));
    LayoutTreeColumns();
  });
  VSTMenu->addSeparator();
  add(VSTMenu, "添加组", "N33",
      [this] { controller_->OperateGroupClick(kGroupAdd, SelectedNode()); });
  add(VSTMenu, "重命名组", "N34",
      [this] { controller_->OperateGroupClick(kGroupRename, SelectedNode()); });
  add(VSTMenu, "删除组", "N35",
      [this] { controller_->OperateGroupClick(kGroupDelete, SelectedNode()); });
  add(VSTMenu, "打开消息管理器", "N36", messageManager(true));
  add(VSTMenu, "删除用户", "N37",
      [this] { controller_->ContactCommand(kContactDelete, SelectedNode()); });
  // Its items are the groups' names: only the menu itself is translated.
  N38 = Named(VSTMenu->addMenu("用户移动"), "N38");

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  openItem_ = add(PopupMenu1, "打开", "N59", [this] { OpenFromTray(); });
  add(PopupMenu1, "个人设置", "ge1", [this] { OpenSettings(kPageProfile); });
  add(PopupMenu1, "查看历史消息记录", "N26", messageManager(false));
  AddStateItems(Named(PopupMenu1->addMenu("状态"), "N27"), "N27");
  add(PopupMenu1, "注销", "N20",
      [this] { core_.LoginController().ChangeStatelick(kStateTagOffline); });
  add(PopupMenu1, "退出", "MenuItem1", [this] { core_.LoginController().Exit(); });
  tray_->SetMenu(PopupMenu1);
  tray_->OnMenuPopup = [this] { PrepareTrayMenu(); };
}

void TfrmMainZarvelin::PrepareTrayMenu() {
  Item("ge1")->setEnabled(globals_.IsOnline);
  Item("N26")->setEnabled(globals_.IsOnline);
}

void TfrmMainZarvelin::RebuildMoveMenu() {
  if (N38 == nullptr || controller_ == nullptr) {
    return;
  }
  N38->clear();
  moveMenuVersion_ = controller_->Tree().MoveItemsVersion();
  for (const TMoveItem &item : controller_->Tree().MoveItems()) {
    QAction *action = N38->addAction(Q(item.Caption));
    const std::int32_t group = item.GroupId;
    connect(action, &QAction::triggered, this,
            [this, group] { controller_->MoveUserClick(group, SelectedNode()); });
  }
}

void TfrmMainZarvelin::PrepareVSTMenu() {
  const TTreeNode *node = globals_.IsOnline ? SelectedNode() : nullptr;
  const TTreeMenuState s = TreeMenuStateFor(node, globals_.IsOnline);
  Item("N43")->setText(Q(PictureSizeCaption(controller_->Tree().PictureSize())));
  for (const char *name : {"N4", "N51"}) {
    Item(name)->setVisible(s.VisitorItemsVisible);
    Item(name)->setEnabled(s.VisitorItemsVisible);
  }
  for (const char *name : {"N28", "N29", "N30", "N31", "N32", "N2", "N10", "N54", "N37"}) {
    Item(name)->setEnabled(s.ContactItems);
  }
  Item("N43")->setEnabled(s.PictureSize);
  Item("N33")->setEnabled(s.AddGroup);
  Item("N34")->setEnabled(s.GroupEdit);
  Item("N35")->setEnabled(s.GroupEdit);
  if (s.ManagerVisible) {
    Item("N36")->setVisible(*s.ManagerVisible);
  }
  Item("N36")->setEnabled(s.ManagerEnabled);
  N38->setEnabled(s.MoveUser);
  if (node != nullptr && node->Kind == TNodeKind::Contact) {
    Item("N10")->setText(s.AllowCaption ? kAllowContactText : kBlockContactText);
  }
}

void TfrmMainZarvelin::AnnotateSelectedVisitor() {
  const TTreeNode *node = globals_.IsOnline ? SelectedNode() : nullptr;
  if (node == nullptr || node->Kind != TNodeKind::WebUser || node->WebUser == nullptr ||
      !card_->Actions.FindWebUser) {
    return;
  }
  // The card's look-up: the record as it came, while the visitor is listed.
  const std::optional<std::vector<std::uint8_t>> record =
      card_->Actions.FindWebUser(node->WebUser->Record.VisitorId);
  if (!record) {
    return;
  }
  OpenVisitorNoteForm(this, *record, card_->Actions.SendPacket);
}

void TfrmMainZarvelin::VSTMenuPopup(const QPoint &pos) {
  const QModelIndex at = VST->indexAt(pos);
  if (at.isValid()) {
    VST->setCurrentIndex(at);
  }
  PrepareVSTMenu();
  // The idle timer rests while the menu is open.
  core_.LoginController().IdleTimer().Stop();
  VSTMenu->exec(VST->viewport()->mapToGlobal(pos));
  if (globals_.IsOnline) {
    core_.LoginController().IdleTimer().Start();
  }
}

const TTreeNode *TfrmMainZarvelin::SelectedNode() const {
  if (contactItems_ == nullptr) {
    return nullptr;
  }
  return contactItems_->NodeOf(VST->currentIndex());
}

void TfrmMainZarvelin::SelectNode(const TTreeNode *node) {
  VST->setCurrentIndex(contactItems_->IndexOf(node));
}

// ---- Keeping the view across resets ----

void TfrmMainZarvelin::KeepView() {
  Selection s;
  s.Scroll = VST->verticalScrollBar()->value();
  if (const TTreeNode *node = SelectedNode()) {
    s.Any = true;
    s.Kind = node->Kind;
    s.Mirror = node->Mirror;
    if (node->Kind == TNodeKind::Group && node->Group != nullptr) {
      s.Id = node->Group->Group.GroupId;
    } else if (node->Kind == TNodeKind::Contact && node->Contact != nullptr) {
      s.Id = node->Contact->User.UserId;
    } else if (node->Kind == TNodeKind::WebUser && node->WebUser != nullptr) {
      s.Id = node->WebUser->Record.VisitorId;
    } else {
      s.Any = false;
    }
  }
  *kept_ = s;
}

void TfrmMainZarvelin::RestoreView() {
  const TTreeNode *select = nullptr;
  std::vector<const TTreeNode *> stack;
  for (const auto &root : controller_->Tree().Roots()) {
    stack.push_back(root.get());
  }
  while (!stack.empty()) {
    const TTreeNode *n = stack.back();
    stack.pop_back();
    if (n->Expanded) {
      VST->setExpanded(contactItems_->IndexOf(n), true);
    }
    if (kept_->Any && select == nullptr && n->Kind == kept_->Kind && n->Mirror == kept_->Mirror) {
      const bool same = (n->Kind == TNodeKind::Group && n->Group != nullptr &&
                         n->Group->Group.GroupId == kept_->Id) ||
                        (n->Kind == TNodeKind::Contact && n->Contact != nullptr &&
                         n->Contact->User.UserId == kept_->Id) ||
                        (n->Kind == TNodeKind::WebUser && n->WebUser != nullptr &&
                         n->WebUser->Record.VisitorId == kept_->Id);
      if (same) {
        select = n;
      }
    }
    for (const auto &c : n->Children) {
      stack.push_back(c.get());
    }
  }
  if (select != nullptr) {
    SelectNode(select);
  }
  VST->verticalScrollBar()->setValue(kept_->Scroll);
  LayoutTreeColumns();
}

void TfrmMainZarvelin::LayoutTreeColumns() {
  const int cameraColumn = controller_->Tree().PictureSize() == kSmallIconSize ? 25 : 35;
  if (VST->columnWidth(1) != cameraColumn) {
    VST->setColumnWidth(1, cameraColumn);
  }
}

// ---- TMainWindowView ----

void TfrmMainZarvelin::ShowMainWindow() {
  if (!destroying_) {
    show();
  }
}

void TfrmMainZarvelin::HideMainWindow() {
  hide();
}

void TfrmMainZarvelin::ShowLoggingInPanel() {
  Label5->show();
  Label5->raise();
  if (loginMovie_->isValid()) {
    Animate1->show();
    loginMovie_->start();
  }
}

void TfrmMainZarvelin::RefitNickname() {
  lblNickname->setGeometry(0, 0, std::max(nameRow_->width(), 60), nameRow_->height());
  const int textWidth = FitLabelText(lblNickname, nicknameText_);
  xialalabel->move(lblNickname->x() + textWidth + kArrowGap, lblNickname->y());
}

void TfrmMainZarvelin::ShowOwnState(const TStateDisplay &display) {
  Label5->hide();
  Animate1->hide();
  loginMovie_->stop();
  nicknameText_ = Q(display.NicknameLabel);
  RefitNickname();
  tray_->SetPicture(display.TrayPicture);
  tray_->SetHint(Q(display.TrayHint));
}

void TfrmMainZarvelin::ShowNicknameLabel(const std::string &text) {
  nicknameText_ = Q(text);
  RefitNickname();
}

void TfrmMainZarvelin::ShowSignature(const std::string &text) {
  signatureText_ = Q(text);
  // A hidden window has no width yet: it fits the text when it shows.
  if (isVisible()) {
    FitLabelTextWithin(Label7, signatureText_, 20);
  } else {
    Label7->setText(signatureText_);
  }
}

void TfrmMainZarvelin::ShowOwnPicture(const std::filesystem::path &file) {
  QImage picture(Q(file.string()));
  if (picture.isNull()) {
    picture = DefaultAvatar(kOwnPictureSize);
  }
  Image1->setPixmap(QPixmap::fromImage(picture));
}

void TfrmMainZarvelin::SetTrayHint(const std::string &hint) {
  tray_->SetHint(Q(hint));
}

void TfrmMainZarvelin::OpenSettings(int page) {
  if (!globals_.IsOnline) {
    ShowMessage("您还没有登陆!");
    return;
  }
  settings_->Open(page);
}

void TfrmMainZarvelin::ShowAdvert(const std::filesystem::path &file) {
  if (advert_ != nullptr) {
    advert_->stop();
    delete advert_;
    advert_ = nullptr;
  }
  auto *movie = new QMovie(Q(file.string()), QByteArray(), RxGIFAnimator2);
  if (!movie->isValid()) {
    delete movie;
    RxGIFAnimator2->hide();
    return;
  }
  // The file is replaced by the next advert download: keep its frames.
  movie->setCacheMode(QMovie::CacheAll);
  advert_ = movie;
  RxGIFAnimator2->setMovie(movie);
  movie->start();
  RxGIFAnimator2->show();
}

void TfrmMainZarvelin::ApplySkin() {
  RefreshTint();
}

void TfrmMainZarvelin::RefreshTint() {
  globals_.ThemeColor = ReadThemeColor(appDir_);
  // The active skin's sheet first; the theme colour's rules after it.
  setStyleSheet(Q(ReadSkinStyleSheet(appDir_)) + ThemeStyleSheet(globals_.ThemeColor));
  // The tab pictures take the new colour.
  PaintSideTabs();
  try {
    config_.Form.Chats->TintAllChatForms(globals_.ThemeColor);
  } catch (const std::exception &e) {
    qDebug() << "tinting the chat windows:" << e.what();
  }
  update();
}

void TfrmMainZarvelin::ShowMessage(const std::string &text) {
  auto *box = new QMessageBox(QMessageBox::Information, windowTitle(), Q(text), QMessageBox::Ok,
                              isVisible() ? this : nullptr);
  // The text may carry a server's reason or a name it echoes: a message
  // box would otherwise render markup and make live links of it.
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TfrmMainZarvelin::RunLoginDialog(LoginDialogDone done) {
  if (!loginDialog_) {
    TClientUser &user = core_.ClientUser();
    loginDialog_ = new TfrmLogin(
        core_.LoginUsers(),
        [&user](const std::string &name, const std::string &password, bool invisible) {
          return BuildLoginRequest(name, password, invisible, user);
        },
        core_.SystemSet(), core_.Registration(),
        [this](const std::string &text) { ShowMessage(text); });
  }
  loginDialog_->Open(std::move(done));
}

TfrmLogin *TfrmMainZarvelin::LoginDialog() const {
  return loginDialog_.data();
}

void TfrmMainZarvelin::PutLoginNameInDialog(const std::string &name) {
  if (loginDialog_) {
    loginDialog_->SetLoginName(name);
  }
}

bool TfrmMainZarvelin::HasTrayIcon() const {
  return tray_ != nullptr && tray_->Available();
}

void TfrmMainZarvelin::QuitApplication() {
  if (config_.Quit) {
    config_.Quit();
  } else {
    // Not quit(): that first asks the windows to close, and this one only
    // hides when asked.
    QCoreApplication::exit(0);
  }
}

// ---- Window behaviour ----

void TfrmMainZarvelin::showEvent(QShowEvent *event) {
  QMainWindow::showEvent(event);
  // Only a show of ours (login, tray) puts the window at its stored bounds;
  // the window system's own show notices (a restore from minimised) keep
  // the place it has.
  if (!event->spontaneous()) {
    const QRect bounds = ReadMainFormBounds(appDir_);
    move(bounds.topLeft());
    resize(bounds.size());
  }
  RefreshTint();
}

void TfrmMainZarvelin::SetTopmost(bool on) {
  Qt::WindowFlags flags = windowFlags();
  flags.setFlag(Qt::WindowStaysOnTopHint, on);
  if (flags != windowFlags()) {
    if (QWindow *native = windowHandle()) {
      // The hint changes on the native window in place. setWindowFlags()
      // would re-create it hidden, and the show that follows would put a
      // docked window back at its stored bounds.
      overrideWindowFlags(flags);
      native->setFlags(flags);
    } else {
      setWindowFlags(flags);
    }
  }
  // Made topmost, it also comes to the top now; where no window manager
  // keeps stay-on-top windows above, this is all that does.
  if (on && isVisible()) {
    raise();
  }
}

void TfrmMainZarvelin::FormClose() {
  const QScreen *screen = this->screen();
  if (screen != nullptr && KeepsBounds(frameGeometry(), screen->geometry())) {
    WriteMainFormBounds(appDir_, QRect(pos(), size()));
  }
  if (tray_->Available()) {
    hide();
  } else {
    // Without a tray a hidden window could not come back.
    showMinimized();
  }
}

void TfrmMainZarvelin::closeEvent(QCloseEvent *event) {
  event->ignore();
  FormClose();
}

void TfrmMainZarvelin::changeEvent(QEvent *event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_->Available()) {
    // Minimising closes the window, which hides it in the tray.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    FormClose();
  }
  // Another window's language menu (the login dialog's, a chat window's)
  // chose a language: this window follows.
  if (event->type() == QEvent::LanguageChange && translator_ != nullptr) {
    translator_->Apply();
  }
}

void TfrmMainZarvelin::resizeEvent(QResizeEvent *event) {
  QMainWindow::resizeEvent(event);
  LayoutTreeColumns();
  RefitNickname();
  if (isVisible()) {
    FitLabelTextWithin(Label7, signatureText_, 20);
  }
}

bool TfrmMainZarvelin::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::MouseButtonRelease && watched == Image5) {
    OpenSettings(kPageProfile);
    return true;
  }
  if (event->type() == QEvent::MouseButtonRelease && watched == Image4) {
    controller_->ContactCommand(kContactSearch, nullptr);
    return true;
  }
  if (event->type() == QEvent::MouseButtonRelease && watched->property("tabTag").isValid()) {
    Image12Click(watched->property("tabTag").toInt());
    return true;
  }
  if (VST != nullptr && watched == VST->viewport()) {
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
      controller_->DragMouseDown([this] { return SelectedNode(); });
    } else if (event->type() == QEvent::MouseButtonRelease) {
      DragMouseUp();
    }
    return false;
  }
  if (event->type() == QEvent::MouseButtonRelease && watched == RxGIFAnimator2) {
    if (IsWebAddress(core_.Grants.AdvertClickUrl)) {
      core_.Desktop().OpenWebUrl(core_.Grants.AdvertClickUrl);
    }
    return true;
  }
  if (event->type() == QEvent::MouseButtonPress &&
      (watched == Image1 || watched == lblNickname || watched == xialalabel)) {
    // Below the own picture, at the pointer's x.
    const QPoint at(QCursor::pos().x(), Image1->mapToGlobal(QPoint(0, Image1->height())).y());
    PMState->popup(at);
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void TfrmMainZarvelin::OpenFromTray() {
  QRect frame = frameGeometry();
  const QScreen *screen = this->screen();
  if (frame.left() < 0) {
    move(10, frame.top());
  } else if (screen != nullptr && frame.right() > screen->geometry().right()) {
    move(screen->geometry().width() - frame.width() - 10, frame.top());
  }
  show();
  showNormal();
  raise();
  activateWindow();
}

void TfrmMainZarvelin::ShowAfterUnreadChats() {
  if (destroying_) {
    return;
  }
  // Showing a hidden window puts it at its stored bounds (showEvent), so
  // the horizontal check comes after the show to hold for what is seen.
  show();
  const QRect frame = frameGeometry();
  if (const QScreen *screen = this->screen()) {
    const int left = LeftInsideScreen(frame.left(), frame.width(), screen->geometry().width());
    if (left != frame.left()) {
      move(left, frame.top());
    }
  }
  ForceForegroundWindow(this);
  tray_->SetBlinking(false);
  core_.LoginController().RefreshStateDisplay();
}

void TfrmMainZarvelin::HotKeyPressed(std::uint32_t id) {
  if (id == kMainHotKeyId) {
    config_.Form.Chats->ShowNextUnreadChat();
  }
}

void TfrmMainZarvelin::ShowChatRequest(const TChatRequestRecord &r) {
  switch (r.What) {
  case TChatRequestRecord::Kind::NextUnread:
    // No chat window is waiting: the main window comes forward.
    OpenFromTray();
    break;
  case TChatRequestRecord::Kind::Open:
  case TChatRequestRecord::Kind::WebMessage: {
    QStringList ids;
    for (std::int32_t m : r.Members) {
      ids << QString::number(m);
    }
    statusBar()->showMessage("对话 " + ids.join(", "), 5000);
    break;
  }
  }
}

void TfrmMainZarvelin::ContactCardCheck() {
  if (card_ == nullptr || destroying_) {
    return;
  }
  const QPoint cursor = QCursor::pos();
  QWidget *under = QApplication::widgetAt(cursor);
  const bool overTree = under != nullptr && (under == VST || VST->isAncestorOf(under));
  const bool overCard = under != nullptr && (under == card_.get() || card_->isAncestorOf(under));
  if (!overTree && !overCard) {
    card_->hide();
    return;
  }
  if (overCard) {
    card_->show();
    return;
  }
  const int y = VST->viewport()->mapFromGlobal(cursor).y();
  const TTreeNode *node = controller_->Tree().NodeAtY(y, -VST->verticalScrollBar()->value());
  if (node == nullptr) {
    return;
  }
  if (node->Kind == TNodeKind::Group) {
    card_->hide();
    return;
  }
  if (node->Kind == TNodeKind::Contact && node->Contact != nullptr) {
    const std::vector<QImage> &pictures = controller_->Tree().Pictures();
    const int index = node->Contact->PictureIndex;
    card_->ShowContact(node->Contact->User, index >= 0 && index < static_cast<int>(pictures.size())
                                                ? pictures[static_cast<std::size_t>(index)]
                                                : QImage());
  } else if (node->Kind == TNodeKind::WebUser && node->WebUser != nullptr) {
    card_->ShowWebUser(*node->WebUser);
  } else {
    return;
  }
  card_->move(CardPosition(cursor, card_->size(), frameGeometry()));
  card_->show();
}

// ---- Side tabs ----

QLabel *TfrmMainZarvelin::TabPicture(QWidget *parent, const QString &name, int left, int top,
                                     int width, int height, int tag) {
  auto *label = new QLabel(parent);
  label->setObjectName(name);
  label->setGeometry(left, top, width, height);
  label->setScaledContents(true);
  label->setCursor(Qt::PointingHandCursor);
  label->setProperty("tabTag", tag);
  label->installEventFilter(this);
  return label;
}

QPixmap TfrmMainZarvelin::TabBackground(const QString &file) const {
  QImage image(Q((globals_.Folders.Pic / file.toStdString()).string()));
  if (image.isNull()) {
    image = DefaultTabBackground(file);
  }
  image = image.convertToFormat(QImage::Format_RGB32);
  TintBitmap(image, globals_.ThemeColor);
  return QPixmap::fromImage(image);
}

void TfrmMainZarvelin::BuildSideTabs() {
  // The contacts tab and the two web tabs of the login reply.
  const struct {
    int Tag;
    const char *Background;
    const char *Icon;
    const char *Hint;
  } fixed[] = {{kContactsTabTag, "Image18", "Image12", "联系人"},
               {2, "Image19", "Image13", ""},
               {3, "Image20", "Image14", ""}};
  int top = 0;
  for (const auto &f : fixed) {
    TSideTab tab;
    tab.Tag = f.Tag;
    tab.Background = TabPicture(pnlSplash, f.Background, 5, top, kTabWidth, kTabHeight, f.Tag);
    tab.Icon = TabPicture(pnlSplash, f.Icon, 8, top + 5, kTabIconSize, kTabIconSize, f.Tag);
    tab.Icon->setPixmap(SideTabIcon(f.Tag));
    tab.Background->setToolTip(f.Hint);
    tab.Icon->setToolTip(f.Hint);
    sideTabs_.push_back(tab);
    top += 36;
  }
  PaintSideTabs();
}

void TfrmMainZarvelin::BuildMenuTabs() {
  if (menuTabsBuilt_) {
    return;
  }
  menuTabsBuilt_ = true;
  const TClientUser &user = core_.ClientUser();
  const std::filesystem::path menuDir = appDir_ / "menu";
  for (const TMenuTab &t : ReadMenuTabs(menuDir / "Menu.ini", menuDir, user.UserID, user.BaseID)) {
    TSideTab tab;
    tab.Tag = t.Tag;
    tab.Address = t.Address;
    tab.Background = TabPicture(pnlSplash, QString("MenuTab%1").arg(t.Tag), 5, t.Top, kTabWidth,
                                kTabHeight, t.Tag);
    tab.Background->setPixmap(TabBackground(tab.Tag == selectedTab_ ? "3.bmp" : "2-2.bmp"));
    tab.Icon = TabPicture(pnlSplash, QString("MenuTabIcon%1").arg(t.Tag), 8, t.IconTop,
                          kTabIconSize, kTabIconSize, t.Tag);
    tab.Icon->setPixmap(QPixmap(Q(t.Icon.string())));
    // The hint holds the address, as text.
    tab.Background->setToolTip(PlainToolTip(Q(t.Address)));
    tab.Icon->setToolTip(PlainToolTip(Q(t.Address)));
    tab.Background->show();
    tab.Icon->show();
    tab.Icon->raise();
    sideTabs_.push_back(tab);
  }
}

void TfrmMainZarvelin::ShowWebTab(const std::string &address) {
  lblWebAddress->setText(Q(address));
  trees_->setCurrentWidget(pnlWeb);
  const bool web = TabTargetOf(address) == TTabTarget::WebPage;
  if (config_.WebTabsInWindow && WebEngineUsable()) {
    if (WebTab == nullptr && web) {
      // The page replaces the link panel from the first web tab on; Qt
      // WebEngine starts only then.
      for (const char *name : {"lblWebNote", "btnWebOpen"}) {
        if (auto *w = pnlWeb->findChild<QWidget *>(name)) {
          w->hide();
        }
      }
      WebTab = new TWebTabView([this](const std::string &url) { core_.Desktop().OpenWebUrl(url); },
                               pnlWeb);
      static_cast<QVBoxLayout *>(pnlWeb->layout())->insertWidget(0, WebTab, 1);
    }
    if (WebTab != nullptr) {
      // Any other address loads nothing: the panel shows it as text.
      const bool loads = web && WebTab->Load(address);
      WebTab->setVisible(loads);
      lblWebAddress->setVisible(!loads);
      return;
    }
  }
  if (web) {
    core_.Desktop().OpenWebUrl(address);
  }
}

void TfrmMainZarvelin::PaintSideTabs() {
  for (const TSideTab &tab : sideTabs_) {
    const bool selected = tab.Tag == selectedTab_;
    const char *file = selected ? "3.bmp" : tab.Tag == kContactsTabTag ? "1.bmp" : "2-2.bmp";
    tab.Background->setPixmap(TabBackground(file));
  }
}

void TfrmMainZarvelin::Image12Click(int tag) {
  if (!globals_.IsOnline || sideTabs_.size() < 3) {
    return;
  }
  const auto clicked = std::find_if(sideTabs_.begin(), sideTabs_.end(),
                                    [tag](const TSideTab &t) { return t.Tag == tag; });
  if (clicked == sideTabs_.end()) {
    return;
  }
  selectedTab_ = tag;
  PaintSideTabs();
  if (tag == kContactsTabTag) {
    trees_->setCurrentWidget(VST);
  } else if (tag == 2 || tag == 3) {
    ShowWebTab(tag == 2 ? core_.Grants.SideTabUrl1 : core_.Grants.SideTabUrl2);
  } else if (TabTargetOf(clicked->Address) == TTabTarget::Rooms) {
    trees_->setCurrentWidget(KxTree);
  } else {
    ShowWebTab(clicked->Address);
  }
}

QWidget *TfrmMainZarvelin::FrontPage() const {
  return trees_->currentWidget();
}

QString TfrmMainZarvelin::WebPanelAddress() const {
  return lblWebAddress->text();
}

// ---- Timer1, docking, window message 5129 ----

void TfrmMainZarvelin::Timer1Tick() {
  try {
    if (++timer1Count_ >= 1200) {
      timer1Count_ = 0;
    }
    LayoutTreeColumns();
    const QScreen *screen = this->screen();
    // While the user drags the window by its title it stays where the
    // pointer puts it; the docking looks again after the release.
    if (screen == nullptr || titleDrag_->Pressed()) {
      return;
    }
    const QRect frame = frameGeometry();
    TDockInput in;
    in.Left = frame.left();
    in.Top = frame.top();
    in.Width = frame.width();
    in.Height = frame.height();
    in.ScreenWidth = screen->geometry().width();
    in.Cursor = QCursor::pos();
    in.Visible = isVisible();
    in.Flag = dockFlag_;
    in.IsFront = core_.SystemSet().IsFront;
    const TDockStep step = DockTick(in);
    dockFlag_ = step.Flag;
    if (step.Left != in.Left) {
      move(step.Left, pos().y());
    }
    if (step.Topmost) {
      SetTopmost(*step.Topmost);
    }
  } catch (const std::exception &e) {
    qDebug() << "timer1:" << e.what();
  }
}

void TfrmMainZarvelin::PopStateMenuLater() {
  // The wait is a timer step: the UI thread runs on meanwhile.
  if (stateMenuTimer_) {
    core_.Timers().Stop(*stateMenuTimer_);
  }
  stateMenuTimer_ = core_.Timers().Start(1000, false, [this] {
    stateMenuTimer_.reset();
    const QScreen *screen = this->screen();
    PMState->popup(screen != nullptr ? screen->geometry().topLeft() : QPoint(0, 0));
  });
}

// ---- Dragging a contact onto a group ----

void TfrmMainZarvelin::DragMouseUp() {
  std::optional<std::int32_t> target;
  if (controller_->DraggedContact()) {
    const QPoint cursor = QCursor::pos();
    if (QApplication::widgetAt(cursor) == VST->viewport()) {
      const TTreeNode *node =
          contactItems_->NodeOf(VST->indexAt(VST->viewport()->mapFromGlobal(cursor)));
      if (node != nullptr && node->Kind != TNodeKind::Group) {
        node = node->Parent;
      }
      if (node != nullptr && node->Kind == TNodeKind::Group && node->Group != nullptr) {
        target = node->Group->Group.GroupId;
      }
    }
  }
  controller_->DragMouseUp(target);
  VST->viewport()->unsetCursor();
}

} // namespace zarvelin
