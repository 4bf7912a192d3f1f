/*
 * Builds the client's main window and ties it to the session core, the tree controller, the tray,
 * the hot key and the settings window. User input arrives through menu actions, view signals and
 * an event filter, and is handed on to the controller, the login controller or the chat service.
 * News from the session comes back through the show methods, which write the labels, tray and
 * trees. The contact view is rebuilt from the controller's tree through an item model, with
 * selection and scroll position carried across a reset. Construction and destruction follow a
 * fixed order, because models, controller and core refer to one another by plain references and
 * pointers. Closing or minimising hides the window in the tray when there is one.
 */
#include "client/session/main_form.h"

#include "client/session/about_form.h"
#include "client/session/client_globals.h"
#include "client/session/client_ini.h"
#include "client/session/client_request.h"
#include "client/session/contact_card.h"
#include "client/session/contact_picture.h"
#include "client/session/login_dialog.h"
#include "client/session/login_dialog_model.h"
#include "client/session/main_form_dialogs.h"
#include "client/session/safe_names.h"
#include "client/session/session_core.h"
#include "client/session/settings_form.h"
#include "client/session/skin_tint.h"
#include "client/session/system_queries.h"
#include "client/session/system_set.h"
#include "client/session/tray.h"
#include "client/session/tree_item_models.h"
#include "client/session/web_users.h"
#include "client/translation/multilanguage.h"
#include "shared/platform/foreground.h"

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
#include <QMovie>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <chrono>

namespace zarvelin {

namespace {

// Our own 20 x 20 picture of "个人设置": a head with a small cog.
QPixmap SettingsIcon() {
  QPixmap pixmap(20, 20);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x3A, 0x7B, 0xC8));
  p.drawEllipse(QRectF(3, 1, 8, 8));
  // Qt counts pie angles in sixteenths of a degree, counterclockwise from three o'clock, so 180 *
  // 16 draws the upper half of the ellipse: the shoulders under the head.
  p.drawPie(QRectF(0, 9, 14, 14), 0, 180 * 16);
  p.setBrush(QColor(0x60, 0x60, 0x60));
  p.drawEllipse(QRectF(11, 10, 8, 8));
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(13.5, 12.5, 3, 3));
  return pixmap;
}

// Takes the bytes as UTF-8; text in another encoding has to be converted before it gets here.
QString Q(const std::string &s) {
  return QString::fromStdString(s);
}

constexpr int kOwnPictureSize = 40;
// The gap between the nickname and the "▼" after it.
constexpr int kArrowGap = 3;
constexpr const char *kNotLoggedInText = "您还没有登陆！";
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
  // On a screen 1920 wide starting at 0, a frame 800 wide at left 100 is kept: 800 is below 1620,
  // and 900 is below 1920. A frame 1700 wide is refused, and so is one at left 0, since the
  // comparisons are strict.
  return frame.width() < screen.width() - 300 && frame.left() > 0 &&
         frame.left() + frame.width() < screen.left() + screen.width();
}

} // namespace

// Shortens the text from its end until it fits the label's width less 40, sets it and returns the
// width in pixels of what is shown, dots included. A label 200 wide gives a limit of 160. The dots
// are added after the fitting, so they use part of the 40 held back. With a label of 40 or less a
// non-empty text shrinks to the dots alone; an empty text stays empty and returns 0.
int FitLabelText(QLabel *label, const QString &text) {
  const QFontMetrics metrics(label->font());
  const int limit = label->width() - 40;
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
  // A group, user or visitor id, depending on Kind. The number alone does not identify a node, so
  // RestoreView compares Kind and Mirror along with it.
  std::int32_t Id = 0;
  bool Mirror = false;
  int Scroll = 0;
  // False when no usable node was selected; Scroll is restored even then.
  bool Any = false;
};

// The order of the steps matters. The controller must exist before BuildWidgets, whose item models
// refer to its trees, and the tray before BuildMenus, which gives it its menu. The core learns of
// this window only after the widgets, menus and settings window exist, because from then on it may
// call the show methods.
TfrmMainZarvelin::TfrmMainZarvelin(TSessionCore &core, TMainFormConfig config)
    : core_(core), config_(std::move(config)), globals_(core.Globals()), appDir_(core.AppDir()),
      kept_(std::make_unique<Selection>()) {
  setObjectName("frmMainZarvelin");

  // 1. The tree and room lists (the controller holds both).
  TMainFormServices form = config_.Form;
  // Without a chat service the window records the requests itself and shows them through
  // ShowChatRequest. The rest of the class can therefore use config_.Form.Chats without a null
  // test, once the completed form is stored back below.
  if (form.Chats == nullptr) {
    recordedChats_.OnRequest = [this](const TChatRequestRecord &r) { ShowChatRequest(r); };
    form.Chats = &recordedChats_;
  }
  if (form.Dialogs == nullptr) {
    auto dialogs = std::make_unique<TQtMainFormDialogs>(this);
    // controller_ is still null here and the dialogs are needed to make it. The lambda reads the
    // member when it is called, so it must not run before the controller has been created.
    dialogs->ShowContactInfo = [this](std::int32_t userId) {
      controller_->Contacts().ShowUserInfo(userId);
    };
    dialogs->OpenFindWindow = [this](int page) { core_.FindWindow().Show(page); };
    dialogs_ = std::move(dialogs);
    form.Dialogs = dialogs_.get();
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
      // The record is encoded into a byte vector of its own, so the card does not depend on the
      // visitor's entry staying in the list.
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
  tray_ = new TMainTray(config_.UseTray, this);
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
    effects.SetMainWindowTopmost = [this](bool on) {
      // Changing a window flag hides a visible Qt window, so the visibility is read first and the
      // window shown again afterwards. A window that was hidden in the tray stays there. The
      // renewed show runs showEvent, which also puts the window at its stored bounds.
      const bool shown = isVisible();
      setWindowFlag(Qt::WindowStaysOnTopHint, on);
      if (shown) {
        show();
      }
    };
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
    // The core holds the new password as pending from the moment it was sent.
    effects.PasswordSent = [this](const std::string &p) { core_.PendingPassword = p; };
    settings_ = std::make_unique<TSettingsWindows>(std::move(sc), std::move(effects));
  }

  // 16. The session: its handlers of the trees' commands, and this window
  // as its main window and contact tree.
  controller_->AttachSession(core_);
  controller_->Contacts().ContactHooks.LoadPrivacyLists = [this] { settings_->LoadPrivacyLists(); };
  controller_->Contacts().ContactHooks.Remarks = [this] { return &core_.Remarks(); };
  core_.AttachWindow(this, controller_.get());
  // 17. The own state as the session has it; before the first login
  // "断开" with the tray hint "... -- 未登录".
  core_.LoginController().RefreshStateDisplay();
  if (!globals_.IsOnline) {
    // ShowOwnState writes the tray hint too, so this text is set after the refresh; in the other
    // order the refresh could replace it.
    SetTrayHint(kNotLoggedInHint);
  }

  // 18. On top of other windows when the settings say so.
  if (core_.SystemSet().IsFront) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
  }
  // 19. The fixed entries of the room tree.
  controller_->Rooms().AddFixedEntries();
  // The texts of the current language, and the language menu.
  RegisterTranslation();
}

// Registers menus, labels and buttons made by BuildWidgets and BuildMenus, so it has to run after
// both. The nickname and signature labels are left out because their text is user data. The
// translator is a child of the window and is deleted with it.
void TfrmMainZarvelin::RegisterTranslation() {
  translator_ = new TMultilanguage(this);
  translator_->AddComponent("MainMenu1", ComponentFamily::MainMenu, menuBar());
  translator_->AddComponent("VSTMenu", ComponentFamily::PopupMenu, VSTMenu);
  translator_->AddComponent("PopupMenu1", ComponentFamily::PopupMenu, PopupMenu1);
  translator_->AddComponent("Label5", ComponentFamily::Label, Label5);
  translator_->AddComponent("btnContacts", ComponentFamily::Button, contactsTab_);
  translator_->AddComponent("btnRooms", ComponentFamily::Button, roomsTab_);
  translator_->SetShowLanguageMenu(true);
  translator_->SetActive(true);
}

// Takes things down in the order of their dependencies: views let go of their models before the
// models go, models go before the tree data they read, and the controller goes last, after the
// core has dropped its pointers to it. Steps that may throw are caught, because an exception
// leaving a destructor ends the program.
TfrmMainZarvelin::~TfrmMainZarvelin() {
  // Set before anything else: while the session is being shut down, calls may still arrive that
  // would show the window or the contact card, and those methods test this flag.
  destroying_ = true;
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
  // The view must not keep a pointer to a model about to be destroyed, and the model must not
  // outlive the entries cleared after it. The contact tree below follows the same order.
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
    // The dialog was created without a parent, so Qt does not delete it along with this window.
    // Abandon comes first so that the deletion does not count as an answer to the waiting login.
    loginDialog_->Abandon();
    delete loginDialog_.data();
  }
  // 2, 4, 6, 7, 9: reconnection off, timers stopped, "断开" sent when
  // online, every session and window ended, the link closed.
  try {
    // Runs while the controller and the settings object still exist, since ending the session can
    // call back into them.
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
    // The key is given back to the system before its handler object goes.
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
  // Expects controller_ to be set. Connections made here can fire before BuildMenus has run, which
  // is why RebuildMoveMenu accepts a missing move menu.
  auto *central = new QWidget(this);
  auto *layout = new QVBoxLayout(central);
  layout->setContentsMargins(4, 4, 4, 4);

  auto *title = new QWidget(central);
  title->setObjectName("pnlTitle");
  auto *titleLayout = new QHBoxLayout(title);
  titleLayout->setContentsMargins(0, 0, 0, 0);
  Image1 = new QLabel(title);
  Image1->setObjectName("Image1");
  Image1->setFixedSize(kOwnPictureSize, kOwnPictureSize);
  Image1->setScaledContents(true);
  auto *texts = new QWidget(title);
  auto *textLayout = new QVBoxLayout(texts);
  textLayout->setContentsMargins(0, 0, 0, 0);
  // This row has no layout: RefitNickname places the nickname and the arrow by hand, because the
  // arrow follows the end of the shown text and not the edge of the label.
  nameRow_ = new QWidget(texts);
  // The nickname and signature are the server's copies of what the user
  // typed: text, never markup.
  lblNickname = new QLabel(nameRow_);
  lblNickname->setObjectName("lblNickname");
  lblNickname->setTextFormat(Qt::PlainText);
  xialalabel = new QLabel("▼", nameRow_);
  xialalabel->setObjectName("xialalabel");
  xialalabel->adjustSize();
  // Without a layout the children give the row no height, and it could collapse to nothing; one
  // line of the nickname sets the minimum.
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
    // A QLabel has no click signal, so the clicks on these labels are taken in eventFilter.
    l->installEventFilter(this);
  }

  auto *tabs = new QWidget(central);
  auto *tabLayout = new QHBoxLayout(tabs);
  tabLayout->setContentsMargins(0, 0, 0, 0);
  contactsTab_ = new QPushButton("联系人", tabs);
  contactsTab_->setObjectName("btnContacts");
  roomsTab_ = new QPushButton("视频会议室", tabs);
  roomsTab_->setObjectName("btnRooms");
  QPushButton *contactsTab = contactsTab_;
  QPushButton *roomsTab = roomsTab_;
  tabLayout->addWidget(contactsTab);
  tabLayout->addWidget(roomsTab);
  layout->addWidget(tabs);

  Image5 = new QLabel(central);
  Image5->setObjectName("Image5");
  Image5->setToolTip("个人设置");
  Image5->setPixmap(SettingsIcon());
  Image5->setCursor(Qt::PointingHandCursor);
  Image5->installEventFilter(this);
  tabLayout->addWidget(Image5);

  Label5 = new QLabel("正在登陆", central);
  Label5->setObjectName("Label5");
  Label5->setAlignment(Qt::AlignCenter);
  Label5->hide();
  layout->addWidget(Label5);

  trees_ = new QStackedWidget(central);
  VST = new QTreeView(trees_);
  VST->setObjectName("VST");
  VST->setHeaderHidden(true);
  VST->setRootIsDecorated(false);
  VST->setIndentation(12);
  // The clicked handler below already opens and closes groups. With Qt's own double-click toggle
  // on as well, one double click would switch a group more often than the user meant.
  VST->setExpandsOnDoubleClick(false);
  VST->setUniformRowHeights(true);
  // ContactCardCheck uses the scroll bar's value as an offset in pixels to find the row under the
  // pointer. Scrolling per item would make that value a count of rows and the card would show the
  // wrong contact.
  VST->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Needed for customContextMenuRequested, which opens VSTMenuPopup; under the default policy the
  // signal is not sent.
  VST->setContextMenuPolicy(Qt::CustomContextMenu);
  VST->setMouseTracking(true);
  KxTree = new QTreeView(trees_);
  KxTree->setObjectName("KxTree");
  KxTree->setHeaderHidden(true);
  trees_->addWidget(VST);
  trees_->addWidget(KxTree);
  // The contact tree in front, the room tree behind it.
  trees_->setCurrentWidget(VST);
  layout->addWidget(trees_, 1);
  // The advert animation at the bottom, when there is an advert picture.
  RxGIFAnimator2 = new QLabel(central);
  RxGIFAnimator2->setObjectName("RxGIFAnimator2");
  RxGIFAnimator2->setAlignment(Qt::AlignCenter);
  RxGIFAnimator2->setCursor(Qt::PointingHandCursor);
  RxGIFAnimator2->installEventFilter(this);
  RxGIFAnimator2->hide();
  layout->addWidget(RxGIFAnimator2);
  // The overload with an error code reports an unreadable folder as "not there" instead of
  // throwing out of the constructor.
  if (std::error_code ec; std::filesystem::exists(globals_.Folders.Pic / "gg.gif", ec)) {
    ShowAdvert(globals_.Folders.Pic / "gg.gif");
  }
  setCentralWidget(central);
  connect(contactsTab, &QPushButton::clicked, this, [this] { trees_->setCurrentWidget(VST); });
  connect(roomsTab, &QPushButton::clicked, this, [this] { trees_->setCurrentWidget(KxTree); });

  contactItems_ = std::make_unique<TContactTreeItemModel>(controller_->Tree());
  // The model is set before the header is configured, since the header has no sections 0 and 1
  // until a model supplies the columns.
  VST->setModel(contactItems_.get());
  // Otherwise the last column would be stretched and the fixed width from LayoutTreeColumns would
  // have no effect.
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
            // Rows with a valid parent are entries inside a group and need no opening; only
            // top-level rows are looked at.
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
  // Writes the state of the view back into the node. RestoreView reads it there after a reset,
  // when the view itself has forgotten which groups were open.
  connect(VST, &QTreeView::expanded, this,
          [this](const QModelIndex &i) { contactItems_->SetExpanded(i, true); });
  connect(VST, &QTreeView::collapsed, this,
          [this](const QModelIndex &i) { contactItems_->SetExpanded(i, false); });
  connect(VST, &QTreeView::clicked, this, [this](const QModelIndex &i) {
    const TTreeNode *node = contactItems_->NodeOf(i);
    if (node != nullptr && node->Kind == TNodeKind::Group) {
      // The click may have landed in the second column. IndexOf gives the node's own index, so the
      // open state is read and set on the same index whichever column was hit.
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
  // A reset leaves the rows of a tree view collapsed, so the room tree is opened again after each
  // one.
  connect(roomItems_.get(), &QAbstractItemModel::modelReset, KxTree, &QTreeView::expandAll);

  // A size for the time before the first show; showEvent then applies the stored bounds.
  resize(200, 500);
}

// Fills a menu from kStateItems and returns it. The prefix keeps the object names of the two state
// menus apart: the busy item is "StateBusy" in the main menu and "TrayStateBusy" in the tray menu.
// Both call the login controller with the same tag.
QMenu *TfrmMainZarvelin::AddStateItems(QMenu *menu, const QString &prefix) {
  for (const StateItem &item : kStateItems) {
    QAction *action = menu->addAction(item.caption);
    action->setObjectName(prefix + item.name);
    const int tag = item.tag;
    connect(action, &QAction::triggered, this,
            [this, tag] { core_.LoginController().ChangeStatelick(tag); });
  }
  return menu;
}

// The handlers ask for SelectedNode when they are triggered and keep no node pointer, because a
// node can be gone by the time the user clicks. Caption goes into the about and tray items, which
// get no object name for the translator.
void TfrmMainZarvelin::BuildMenus(const std::string &caption) {
  menuBar()->setObjectName("MainMenu1");
  QMenu *main = Named(menuBar()->addMenu("菜单(&M)"), "MenuMain");
  PMState = AddStateItems(Named(main->addMenu("状态(&M)"), "PMState"), "State");
  main->addSeparator();
  connect(Named(main->addAction("添加联系人(&A)"), "AddContactItem"), &QAction::triggered, this,
          [this] { controller_->ContactCommand(kContactSearch, SelectedNode()); });
  connect(Named(main->addAction("删除联系人(&F)"), "DeleteContactItem"), &QAction::triggered, this,
          [this] { controller_->ContactCommand(kContactDelete, SelectedNode()); });
  connect(Named(main->addAction("查看联系人资料(&I)"), "ContactInfoItem"), &QAction::triggered,
          this, [this] {
            // While offline the command does nothing and gives no message, unlike
            // ContactChatCommand.
            if (globals_.IsOnline) {
              controller_->ContactCommand(kContactInfo, SelectedNode());
            }
          });
  connect(Named(main->addAction("添加组(&A)"), "AddGroupItem"), &QAction::triggered, this,
          [this] { controller_->OperateGroupClick(kGroupAdd, SelectedNode()); });
  connect(Named(main->addAction("发送即时消息(&S)"), "SendMessageItem"), &QAction::triggered, this,
          [this] { ContactChatCommand(); });
  main->addSeparator();
  connect(Named(main->addAction("Velmaro管理器(&k)"), "k2"), &QAction::triggered, this, [this] {
    if (config_.StartMessageManager) {
      config_.StartMessageManager();
    }
  });
  QMenu *settings = Named(main->addMenu("设置(&T)"), "MenuSettings");
  for (const auto &[caption, name, page] : {std::tuple{"个人设置(&P)", "P1", kPageProfile},
                                            std::tuple{"系统设置(&S)", "S1", kPageGeneral},
                                            std::tuple{"界面设置(&I)", "I1", kPageSkin}}) {
    // A plain copy for the lambda, because a structured binding cannot be captured by a lambda
    // before C++20.
    const int target = page;
    connect(Named(settings->addAction(caption), name), &QAction::triggered, this,
            [this, target] { OpenSettings(target); });
  }
  main->addSeparator();
  connect(Named(main->addAction("更改用户登陆(&N)"), "ChangeUserItem"), &QAction::triggered, this,
          [this] { core_.LoginController().ChangeUser(); });
  connect(Named(main->addAction("退出(&X)"), "ExitItem"), &QAction::triggered, this,
          [this] { core_.LoginController().Exit(); });
  // The about item names the product from the settings: it keeps its text.
  QMenu *help = Named(menuBar()->addMenu("帮助(&H)"), "MenuHelp");
  about_ = help->addAction(Q("关于" + caption + "(&A)"));
  connect(about_, &QAction::triggered, this,
          [this] { ShowAboutForm(this, appDir_, core_.Desktop()); });

  // VSTMenuPopup finds these items by position, and the separator counts as index 3. An item
  // added, removed or moved here shifts the numbers there.
  VSTMenu = new QMenu(this);
  VSTMenu->setObjectName("VSTMenu");
  connect(Named(VSTMenu->addAction("开始对话"), "VSTChatItem"), &QAction::triggered, this,
          [this] { ContactChatCommand(); });
  connect(Named(VSTMenu->addAction("个人资料"), "VSTInfoItem"), &QAction::triggered, this, [this] {
    if (globals_.IsOnline) {
      controller_->ContactCommand(kContactInfo, SelectedNode());
    }
  });
  // Its items are the groups' names: only the menu itself is translated.
  N38 = Named(VSTMenu->addMenu("用户移动"), "N38");
  VSTMenu->addSeparator();
  connect(Named(VSTMenu->addAction("添加组"), "VSTAddGroupItem"), &QAction::triggered, this,
          [this] { controller_->OperateGroupClick(kGroupAdd, SelectedNode()); });
  connect(Named(VSTMenu->addAction("重命名组"), "VSTRenameGroupItem"), &QAction::triggered, this,
          [this] { controller_->OperateGroupClick(kGroupRename, SelectedNode()); });
  connect(Named(VSTMenu->addAction("删除组"), "VSTDeleteGroupItem"), &QAction::triggered, this,
          [this] { controller_->OperateGroupClick(kGroupDelete, SelectedNode()); });
  connect(Named(VSTMenu->addAction("删除用户"), "VSTDeleteUserItem"), &QAction::triggered, this,
          [this] { controller_->ContactCommand(kContactDelete, SelectedNode()); });

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  openItem_ = PopupMenu1->addAction(Q("打开 " + caption));
  connect(openItem_, &QAction::triggered, this, [this] { OpenFromTray(); });
  AddStateItems(Named(PopupMenu1->addMenu("状态"), "TrayState"), "TrayState");
  connect(Named(PopupMenu1->addAction("注销"), "TrayLogoutItem"), &QAction::triggered, this,
          [this] { core_.LoginController().ChangeStatelick(kStateTagOffline); });
  connect(Named(PopupMenu1->addAction("退出"), "TrayExitItem"), &QAction::triggered, this,
          [this] { core_.LoginController().Exit(); });
  tray_->SetMenu(PopupMenu1);
}

// Fills the move menu with one item per target group. It runs when the tree reports a change and
// its MoveItemsVersion differs from the one noted here, so ordinary changes of contacts do not
// rebuild the menu. Clearing deletes the old actions, as the menu owns them.
void TfrmMainZarvelin::RebuildMoveMenu() {
  if (N38 == nullptr || controller_ == nullptr) {
    return;
  }
  N38->clear();
  moveMenuVersion_ = controller_->Tree().MoveItemsVersion();
  for (const TMoveItem &item : controller_->Tree().MoveItems()) {
    QAction *action = N38->addAction(Q(item.Caption));
    // The id is copied because the action lives longer than this pass over the list.
    const std::int32_t group = item.GroupId;
    connect(action, &QAction::triggered, this,
            [this, group] { controller_->MoveUserClick(group, SelectedNode()); });
  }
}

// Selects the row under the pointer, enables the items that suit it and runs the menu. A click
// below the rows leaves the earlier selection in place, and the menu then acts on that.
void TfrmMainZarvelin::VSTMenuPopup(const QPoint &pos) {
  const QModelIndex at = VST->indexAt(pos);
  if (at.isValid()) {
    VST->setCurrentIndex(at);
  }
  // Offline counts as nothing selected, which disables the items set below in one go.
  const TTreeNode *node = globals_.IsOnline ? SelectedNode() : nullptr;
  const bool contact = node != nullptr && node->Kind == TNodeKind::Contact;
  const bool group = node != nullptr && node->Kind == TNodeKind::Group;
  const bool ownGroup =
      group && node->Group != nullptr && node->Group->Group.GroupId >= kFirstOwnGroupId;
  const QList<QAction *> items = VSTMenu->actions();
  // Order: 开始对话, 个人资料, 用户移动, -, 添加组, 重命名组, 删除组, 删除用户.
  items[0]->setEnabled(contact);
  items[1]->setEnabled(contact);
  // A contact listed under the recent contacts is not offered for moving; the same contact can be
  // moved from its own group.
  const bool movable = contact && node->Parent != nullptr && node->Parent->Group != nullptr &&
                       node->Parent->Group->Group.GroupId != kRecentContactsGroupId;
  N38->setEnabled(movable);
  // Enabled on any selected node that is not a contact, while renaming and deleting need a group
  // whose id is at least kFirstOwnGroupId.
  items[4]->setEnabled(node != nullptr && !contact);
  items[5]->setEnabled(ownGroup);
  items[6]->setEnabled(ownGroup);
  items[7]->setEnabled(contact);
  // The idle timer rests while the menu is open.
  core_.LoginController().IdleTimer().Stop();
  // exec returns only after the menu has closed, and events keep running meanwhile. The user may
  // have gone offline or the tree may have changed, so the online state is read again below and
  // node is not used any more.
  VSTMenu->exec(VST->viewport()->mapToGlobal(pos));
  if (globals_.IsOnline) {
    core_.LoginController().IdleTimer().Start();
  }
}

// Opens a chat with the selected contact. Offline, or with a group or nothing selected, it shows a
// message instead; a web visitor's node passes both tests and opens nothing here.
void TfrmMainZarvelin::ContactChatCommand() {
  if (!globals_.IsOnline) {
    ShowMessage(kNotLoggedInText);
    return;
  }
  const TTreeNode *node = SelectedNode();
  if (node == nullptr || node->Kind == TNodeKind::Group) {
    ShowMessage(kSelectContactText);
    return;
  }
  if (node->Kind == TNodeKind::Contact && node->Contact != nullptr) {
    config_.Form.Chats->OpenChat({node->Contact->User.UserId, core_.ClientUser().UserID}, false);
  }
}

const TTreeNode *TfrmMainZarvelin::SelectedNode() const {
  // The destructor releases the item model before the session has ended, so a late call finds no
  // selection.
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
  // Notes the selection by kind and id, because node pointers do not survive the rebuild.
  // RestoreView looks for the same entry in the new tree.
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
      // The node lacks the data for its kind, so there is no id to look for later.
      s.Any = false;
    }
  }
  *kept_ = s;
}

void TfrmMainZarvelin::RestoreView() {
  // Walks the new tree with its own stack, reopening nodes marked as expanded and looking for the
  // kept selection. The last pushed is visited first: with roots A and B, B and its children come
  // before A. If a contact stands in both groups, the one in B is selected.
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
  // The scroll position comes after the expanding and selecting. Before it the scroll range may
  // still be too short, and selecting a row can scroll the view by itself.
  VST->verticalScrollBar()->setValue(kept_->Scroll);
  LayoutTreeColumns();
}

void TfrmMainZarvelin::LayoutTreeColumns() {
  // The second column is 25 pixels wide with small pictures and 35 with other sizes.
  const int cameraColumn = controller_->Tree().PictureSize() == kSmallIconSize ? 25 : 35;
  VST->setColumnWidth(1, cameraColumn);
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
  // The panel stays until ShowOwnState hides it.
  Label5->show();
  Label5->raise();
}

// Fits the nickname again from the full text in nicknameText_, never from the shortened label, so
// a wider window brings back what was cut. In a row 150 wide the text may take 110; a nickname of
// 80 then puts the arrow at x 83. The row counts as at least 60 wide, which leaves a limit of 20.
void TfrmMainZarvelin::RefitNickname() {
  lblNickname->setGeometry(0, 0, std::max(nameRow_->width(), 60), nameRow_->height());
  const int textWidth = FitLabelText(lblNickname, nicknameText_);
  xialalabel->move(lblNickname->x() + textWidth + kArrowGap, lblNickname->y());
}

void TfrmMainZarvelin::ShowOwnState(const TStateDisplay &display) {
  Label5->hide();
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
  Label7->setText(Q(text));
}

void TfrmMainZarvelin::ShowOwnPicture(const std::filesystem::path &file) {
  QImage picture(Q(file.string()));
  // A missing or unreadable file gives a null image, and the default avatar takes its place.
  // Pictures of other sizes are scaled by the label.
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
  // The old animation goes first, even if the new file turns out to be unusable; in that case
  // advert_ stays null and the label is hidden.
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
  ThemeColor = ReadThemeColor(appDir_);
  // The active skin's sheet first; the theme colour's rules after it.
  setStyleSheet(Q(ReadSkinStyleSheet(appDir_)) + ThemeStyleSheet(ThemeColor));
  try {
    // An exception here is only logged. The main window already has its style sheet by this point
    // and keeps it.
    config_.Form.Chats->TintAllChatForms(ThemeColor);
  } catch (const std::exception &e) {
    qDebug() << "tinting the chat windows:" << e.what();
  }
  update();
}

void TfrmMainZarvelin::ShowMessage(const std::string &text) {
  // A hidden window is not used as parent, so the box stands on its own while the client sits in
  // the tray. The box is shown with open(), which returns at once: callers go on before the user
  // has answered, and the box deletes itself when closed.
  auto *box = new QMessageBox(QMessageBox::Information, windowTitle(), Q(text), QMessageBox::Ok,
                              isVisible() ? this : nullptr);
  // The text may carry a server's reason or a name it echoes: a message
  // box would otherwise render markup and make live links of it.
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TfrmMainZarvelin::RunLoginDialog(LoginDialogDone done) {
  // The dialog is made at the first login and kept for later ones; only the completion callback is
  // new each time. The request builder holds a reference to the core's user record, so it reads
  // the values current at the moment of the login.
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
  // Runs at each show, not just the first: the window returns to the stored bounds and the tint is
  // read anew. A position that FormClose did not store is therefore lost once the window has been
  // hidden and shown again.
  QMainWindow::showEvent(event);
  const QRect bounds = ReadMainFormBounds(appDir_);
  move(bounds.topLeft());
  resize(bounds.size());
  RefreshTint();
}

// Stores the bounds if they are worth keeping, then puts the window away. Reached from the close
// button and, with a tray, from minimising.
void TfrmMainZarvelin::FormClose() {
  const QScreen *screen = this->screen();
  if (screen != nullptr && KeepsBounds(frameGeometry(), screen->geometry())) {
    // pos() includes the window frame and size() does not, which matches the move and resize in
    // showEvent. Storing the frame's size instead would make the window grow with each cycle.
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
  // Closing is refused, so the window object lives on; the client ends through QuitApplication.
  event->ignore();
  FormClose();
}

void TfrmMainZarvelin::changeEvent(QEvent *event) {
  QMainWindow::changeEvent(event);
  // Without a tray the window stays minimised. That also stops a loop, because FormClose itself
  // minimises the window in that case and causes this event again.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_->Available()) {
    // Minimising closes the window, which hides it in the tray.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    FormClose();
  }
}

void TfrmMainZarvelin::resizeEvent(QResizeEvent *event) {
  QMainWindow::resizeEvent(event);
  // The shown part of the nickname depends on the width, so it is fitted again after each change
  // of size.
  LayoutTreeColumns();
  RefitNickname();
}

// Handles the clicks on the labels: releases for the settings picture and the advert, presses for
// the state menu. Returning true ends the event there.
bool TfrmMainZarvelin::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::MouseButtonRelease && watched == Image5) {
    OpenSettings(kPageProfile);
    return true;
  }
  if (event->type() == QEvent::MouseButtonRelease && watched == RxGIFAnimator2) {
    // An address that fails the test opens nothing, but the click still counts as handled.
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

// Brings the window to the front, whether it was hidden or minimised. A frame past the right edge
// is moved to 10 pixels inside it: on a screen 1920 wide, a frame 300 wide goes to x 1610.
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
  // Blinking stops first; the refresh after it then shows the user's own state again.
  tray_->SetBlinking(false);
  core_.LoginController().RefreshStateDisplay();
}

// The tray's double click comes here too, with the main key's id. Other ids are ignored.
void TfrmMainZarvelin::HotKeyPressed(std::uint32_t id) {
  if (id == kMainHotKeyId) {
    config_.Form.Chats->ShowNextUnreadChat();
  }
}

// Stands in for chat windows when no chat service was configured: a request for the next unread
// chat opens the main window, and a request to open a chat shows its member ids, such as "12, 7",
// in the status bar for five seconds.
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

// Decides from the pointer's position whether the contact card is shown, moved or hidden. Over the
// card itself it stays as it is, so the user can move onto it and click; over anything but the
// card and the contact tree it is hidden.
void TfrmMainZarvelin::ContactCardCheck() {
  if (card_ == nullptr || destroying_) {
    return;
  }
  const QPoint cursor = QCursor::pos();
  // Null when the pointer is over another program's window, which counts as being away from both
  // tree and card.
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
  // The tree begins above the visible area by the scrolled amount, so that is passed as a negative
  // start. Scrolled by 120 pixels, a pointer at y 30 means the node 150 pixels below the top.
  const TTreeNode *node = controller_->Tree().NodeAtY(y, -VST->verticalScrollBar()->value());
  if (node == nullptr) {
    // Below the last row the card is left as it was.
    return;
  }
  if (node->Kind == TNodeKind::Group) {
    card_->hide();
    return;
  }
  if (node->Kind == TNodeKind::Contact && node->Contact != nullptr) {
    const std::vector<QImage> &pictures = controller_->Tree().Pictures();
    const int index = node->Contact->PictureIndex;
    // An index outside the picture list, such as a negative one, gives the card a null image
    // instead of reading past the list.
    card_->ShowContact(node->Contact->User, index >= 0 && index < static_cast<int>(pictures.size())
                                                ? pictures[static_cast<std::size_t>(index)]
                                                : QImage());
  } else if (node->Kind == TNodeKind::WebUser && node->WebUser != nullptr) {
    card_->ShowWebUser(*node->WebUser);
  } else {
    return;
  }
  // The position is worked out from the card's size, so it follows the filling in of the contents
  // and precedes the show, which keeps the card from appearing at its old place first.
  card_->move(CardPosition(cursor, card_->size(), frameGeometry()));
  card_->show();
}

} // namespace zarvelin
