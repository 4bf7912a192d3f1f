/*
 * Builds the window of one conversation and takes it down again. The constructor picks the timers
 * and dialogs, creates the conversation, then builds the menus, the top bar, the left side and the
 * right side in that order, because later steps look up by name the actions that earlier ones
 * stored. Two maps, from names to actions and from names to labels, join these steps to the
 * translation and to the lookup methods at the end. User actions go to the click handlers, to
 * callbacks in the shared services or out as SendClicked. The destructor stops the timers and
 * takes the window out of the shared lists, since the services can live longer than the window.
 */
#include "client/chat/chat_form.h"
#include "client/chat/chat_video_panel.h"

#include "client/chat/chat_form_dialogs.h"
#include "client/chat/chat_form_parts.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_view.h"
#include "client/chat/notice_center.h"
#include "client/chat/sel_back_form.h"
#include "client/chat/sel_face_form.h"
#include "client/chat/volume_controls.h"
#include "client/chat/wrap_tool_bar.h"
#include "client/session/client_ini.h"
#include "client/session/safe_names.h"
#include "client/session/session_model.h"
#include "client/session/skin_tint.h"
#include "client/translation/multilanguage.h"
#include "shared/base/lang_strings.h"
#include "shared/base/qt_timer_service.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QCursor>
#include <QDebug>
#include <QDesktopServices>
#include <QFile>
#include <QFontDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTextLayout>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace zarvelin {

using namespace chat_form;

namespace {

// Qt takes the first family in the list that is installed, so the order is the order of
// preference. The size is in points and therefore follows the screen's resolution.
QFont SongFont() {
  QFont font;
  font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  font.setPointSize(9);
  return font;
}

// A picture of the Pic folder, or our drawing when the skin has none.
QPixmap SkinPicture(const std::filesystem::path &folder, const char *name, Glyph fallback,
                    int size) {
  QPixmap pixmap;
  if (pixmap.load(QString::fromStdString((folder / name).string()))) {
    return pixmap;
  }
  // The size applies to the drawing only; a picture loaded from the folder keeps its own size.
  return DrawGlyph(fallback, size);
}

// The glyph is drawn at 32 pixels and the icon scales it down to 28. addWidget wraps the button in
// an action of the bar, and the bar shows or hides the button through that action, not through the
// button's own visibility.
QToolButton *BigButton(QToolBar *bar, const QString &text, Glyph glyph) {
  auto *button = new QToolButton(bar);
  button->setText(text);
  button->setIcon(QIcon(DrawGlyph(glyph, 32)));
  button->setIconSize(QSize(28, 28));
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setAutoRaise(true);
  bar->addWidget(button);
  return button;
}

} // namespace

// ---- TFitPicturePanel ----

TFitPicturePanel::TFitPicturePanel(QWidget *parent) : QWidget(parent) {}

// The same file name while a picture is held changes nothing, so a new fallback or a file
// rewritten on disk is not picked up under the old name. The name is stored even when loading
// fails: a second call with it keeps the fallback, and the file is tried again only if the
// fallback was null too.
void TFitPicturePanel::SetPictureFile(const QString &file, const QPixmap &fallback) {
  if (file == file_ && !picture_.isNull()) {
    return;
  }
  file_ = file;
  QPixmap loaded;
  if (file.isEmpty() || !loaded.load(file)) {
    loaded = fallback;
  }
  picture_ = loaded;
  update();
}

// Worked out from the current widget size at each call, so a resize needs no stored state. Without
// a picture the rectangle is empty, which paintEvent takes as nothing to draw.
QRect TFitPicturePanel::PictureRect() const {
  if (picture_.isNull()) {
    return {};
  }
  return FitPicture(picture_.size(), size());
}

void TFitPicturePanel::paintEvent(QPaintEvent *) {
  const QRect target = PictureRect();
  if (target.isEmpty()) {
    return;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawPixmap(target, picture_);
}

// ---- creation ----

TChatingForm::TChatingForm(TChatFormServices &services)
    : QWidget(nullptr, Qt::Window), services_(services) {
  setObjectName(QStringLiteral("ChatingForm"));
  // The window deletes itself once it is closed, so it has to be created with new, and a callback
  // that may run later needs a guarded pointer to it, as the background picker below has.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("对话"));
  setFont(SongFont());
  setMinimumSize(kFormMinWidth, kFormMinHeight);

  // Timers from the services are borrowed; without them the window owns a set of its own. timers_
  // must be set before the conversation is created, which takes a reference to it.
  if (services_.Timers != nullptr) {
    timers_ = services_.Timers;
  } else {
    ownTimers_ = std::make_unique<QtTimerService>();
    timers_ = ownTimers_.get();
  }
  // The dialogs, like the conversation, are given the services themselves, and the destructor
  // still uses them, so the services have to outlive the window.
  if (services_.Dialogs == nullptr) {
    ownDialogs_ = std::make_unique<TQtChatFormDialogs>(&services_);
  }
  conversation_ = std::make_unique<TConversation>(services_, *this, *timers_);

  const std::filesystem::path pic = services_.Globals->Folders.Pic;
  arrowPictures_[0] = SkinPicture(pic, "chatzhon1.bmp", Glyph::ArrowRight, 16);
  arrowPictures_[1] = SkinPicture(pic, "chatzhon2.bmp", Glyph::ArrowLeft, 16);
  handOverPicture_ = DrawGlyph(Glyph::HandOver, 32);

  auto *root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  menuBar_ = new QMenuBar(this);
  // The menus come before the two sides because BuildLeftSide connects N8, N15 and N24, which it
  // finds in actions_.
  BuildMenus(menuBar_);
  root->setMenuBar(menuBar_);
  root->addWidget(BuildTopBar());

  auto *body = new QHBoxLayout();
  body->setContentsMargins(4, 2, 4, 4);
  body->setSpacing(3);
  // Only this side has a stretch factor and the right side has a fixed width, so extra window
  // width goes to the conversation.
  body->addWidget(BuildLeftSide(), 1);
  bevel1_ = new QFrame(this);
  bevel1_->setFrameShape(QFrame::VLine);
  bevel1_->setFrameShadow(QFrame::Sunken);
  body->addWidget(bevel1_);
  body->addWidget(BuildRightSide());
  root->addLayout(body, 1);

  // From here the window can be reached through the shared list and by its timer, so both steps
  // wait until the widgets exist.
  services_.Globals->ChatForms.Add(this);
  inputTimer_ = timers_->Start(kInputTimerInterval, true, [this] { InPutTimerTimer(); });
  ConnectMessageTraffic();
  ConnectTools();
  // Our view's empty document is complete at once.
  MsgContentDocumentComplete();
  resize(kFormWidth, kFormHeight);
  RegisterTranslation();
}

// Gives the translator the widgets under fixed names. It runs last in the constructor, because it
// reads the members and maps that the build methods fill; a component added there has to be named
// here as well to be translated.
void TChatingForm::RegisterTranslation() {
  translator_ = new TMultilanguage(this); // Qt parenting
  // The caption of a shown window names its conversation: it comes back
  // after each translation.
  translator_->SetOnUpdate([this] {
    // The texts built at run time come from the new string table; the bars
    // make room for the new texts.
    actions_.value("N34")->setText(AboutItemText());
    ShowTypingHint(false);
    LayOutTopBars();
    // A window not yet shown gets no caption or information here. For a visible one the caption is
    // built from the members again, with visitor names from FindVisitor in a web chat and from the
    // user list otherwise.
    if (isVisible()) {
      RefreshInfo();
      setWindowTitle(Q(IsWebChat()
                           ? BuildWebChatCaption(Members(), OwnId(), services_.FindVisitor)
                           : BuildChatCaption(Members(), OwnId(), services_.User->UserList)));
    }
  });
  TMultilanguage &t = *translator_;
  t.AddComponent("MainMenu1", ComponentFamily::MainMenu, menuBar_);
  const std::pair<const char *, QToolButton *> bigButtons[] = {
      {"btnVoide", btnVoide_}, {"btnAuido", btnAuido_},       {"btnFile", btnFile_},
      {"btnAdd", btnAdd_},     {"ToolButton5", toolButton5_}, {"btnRost", btnRost_}};
  for (const auto &[name, button] : bigButtons) {
    button->setObjectName(QString::fromLatin1(name));
    t.AddComponent(name, ComponentFamily::ToolButton, button);
  }
  // The first six names are stored by BuildLeftSide, the other four by NameTabs for the two
  // information panels. The lookup gives null for an unknown name, so a renamed action must be
  // renamed here too.
  for (const char *name :
       {"BitBtn9", "facebitbtn", "BitBtn12", "ToolButton6", "BackBitBtn", "ToolButton2",
        "ToolButton3", "ToolButton4", "ToolButton1", "ToolButton8"}) {
    t.AddComponent(name, ComponentFamily::Action, actions_.value(QString::fromLatin1(name)));
  }
  historyButton_->setObjectName(QStringLiteral("bsSkinButton1"));
  t.AddComponent("bsSkinButton1", ComponentFamily::Button, historyButton_);
  closeButton_->setObjectName(QStringLiteral("bsSkinButton2"));
  t.AddComponent("bsSkinButton2", ComponentFamily::Button, closeButton_);
  sendButton_->setObjectName(QStringLiteral("bsSkinMenuSpeedButton1"));
  t.AddComponent("bsSkinMenuSpeedButton1", ComponentFamily::SpeedButton, sendButton_);
  if (QMenu *keys = sendButton_->menu()) {
    keys->setObjectName(QStringLiteral("PopupMenu3"));
    t.AddComponent("PopupMenu3", ComponentFamily::PopupMenu, keys);
  }
  // Found by object name among the window's children rather than through a member; when there is
  // no such menu it is simply not registered.
  if (auto *keys = findChild<QMenu *>(QStringLiteral("PopupMenu4"))) {
    t.AddComponent("PopupMenu4", ComponentFamily::PopupMenu, keys);
  }
  videoPanels_->RegisterTranslation(t);
  t.AddComponent("PopupMenu1", ComponentFamily::PopupMenu, popupMenu1_);
  if (auto *peerMenu = findChild<QMenu *>(QStringLiteral("PopupMenu2"))) {
    t.AddComponent("PopupMenu2", ComponentFamily::PopupMenu, peerMenu);
  }
  for (const char *name : {"MeRegionLabel", "MePhoneLabel", "MeMobileLabel", "MeMailLabel",
                           "MeRegisterLabel", "MeSexLabel"}) {
    t.AddComponent(name, ComponentFamily::Label, infoLabels_.value(QString::fromLatin1(name)));
  }
  t.AddComponent("YouSexLabel", ComponentFamily::Label, infoLabels_.value("YouSexLabel"));
  // Switched on after the callback and the components are in place, so that the translator starts
  // with the full set.
  t.SetActive(true);
}

void TChatingForm::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  // Change events can already arrive while the constructor runs, for example from setFont, before
  // there is a translator; hence the null test.
  if (event->type() == QEvent::LanguageChange && translator_ != nullptr) {
    translator_->Apply();
  }
}

TChatingForm::~TChatingForm() {
  FinishMessageTraffic();
  FinishTools();
  // The timer service may be the client's own and go on after this window, while the callbacks
  // hold a pointer to it. A timer left running would call into a deleted object.
  timers_->Stop(timer1_);
  timers_->Stop(inputTimer_);
  timers_->Stop(boundsTimer_);
  services_.Globals->ChatForms.Remove(this);
  // A window that goes must not stay behind in the unread list.
  if (services_.Globals->UnreadChatForms.Contains(this)) {
    RemoveUnreadChatForm(services_, this);
  }
  // The notices were opened through these services: they close through
  // them too, so none keeps a pointer to this window.
  if (services_.Notices != nullptr) {
    services_.Notices->CloseChatNotices(this);
  }
}

// The bars take the size their buttons need in the current language, and
// the remote-desktop bar keeps its place right of the big buttons (as
// Timer1 keeps it), so no button hides behind an overflow button, under the
// other bar or below the edge of the strip.
void TChatingForm::LayOutTopBars() {
  // The strip has no layout, so the bars are placed by hand. ToolBar5 is sized first because its
  // width is the left edge of ToolBar4: a width of 300 puts ToolBar4 at x = 300. While timer1_ is
  // 0, ToolBar4 stays where BuildTopBar put it. The strip takes the greater height, so bars of 52
  // and 48 give 52.
  toolBar5_->adjustSize();
  toolBar5_->move(0, 0);
  toolBar4_->adjustSize();
  if (timer1_ != 0) {
    toolBar4_->move(toolBar5_->width(), 0);
  }
  coolBar1_->setFixedHeight(std::max(toolBar5_->height(), toolBar4_->height()));
}

// The text depends on the string table and the product caption, so it is built again after each
// translation. The "&A" is appended outside the table, which keeps the access key the same in each
// language.
QString TChatingForm::AboutItemText() const {
  return Q(LangPattern("guanyu", "关于%1", services_.ProductCaption)) + QStringLiteral("&A");
}

void TChatingForm::BuildMenus(QMenuBar *bar) {
  // Each item is stored under its name, which is how other methods find it to connect or translate
  // it. Names must differ across menus and tool bars, since all share the one map and a second
  // insert under a name replaces the first.
  auto add = [this](QMenu *menu, const QString &name, const QString &text) {
    QAction *action = menu->addAction(text);
    action->setObjectName(name);
    actions_.insert(name, action);
    return action;
  };
  QMenu *file = bar->addMenu(QStringLiteral("文件&F"));
  file->setObjectName(QStringLiteral("N14"));
  file->menuAction()->setObjectName(QStringLiteral("N14"));
  add(file, "N15", QStringLiteral("历史消息记录&H"));
  add(file, "N16", QStringLiteral("查看商友资料&I"));
  add(file, "N17", QStringLiteral("打开接收文件夹&O"));
  file->addSeparator();
  connect(add(file, "N18", QStringLiteral("关闭&C")), &QAction::triggered, this,
          [this] { close(); });

  QMenu *edit = bar->addMenu(QStringLiteral("编辑"));
  edit->setObjectName(QStringLiteral("N19"));
  edit->menuAction()->setObjectName(QStringLiteral("N19"));
  // These handlers go through the window and read inputEdit_ when they run. The input is created
  // only later, in BuildLeftSide, so capturing the pointer itself at this point would not work.
  connect(add(edit, "Undo", QStringLiteral("撤消")), &QAction::triggered, this,
          [this] { inputEdit_->undo(); });
  connect(add(edit, "Copy", QStringLiteral("复制")), &QAction::triggered, this,
          [this] { inputEdit_->copy(); });
  connect(add(edit, "Paste", QStringLiteral("粘贴&Paste")), &QAction::triggered, this,
          [this] { inputEdit_->paste(); });
  // textCursor gives a copy of the cursor, but an edit made through it changes the document. With
  // nothing selected it does nothing.
  connect(add(edit, "Delete", QStringLiteral("删除")), &QAction::triggered, this,
          [this] { inputEdit_->textCursor().removeSelectedText(); });
  connect(add(edit, "SelectAll", QStringLiteral("全选")), &QAction::triggered, this,
          [this] { inputEdit_->selectAll(); });
  edit->addSeparator();
  add(edit, "N24", QStringLiteral("更改字体&T"));

  operateMenu_ = bar->addMenu(QStringLiteral("操作&O"));
  operateMenu_->setObjectName(QStringLiteral("N23"));
  operateMenu_->menuAction()->setObjectName(QStringLiteral("N23"));
  connect(add(operateMenu_, "N25", QStringLiteral("邀请&T")), &QAction::triggered, this,
          [this] { btnAddClick(); });
  connect(add(operateMenu_, "N26", QStringLiteral("发送文件或图片&S")), &QAction::triggered, this,
          [this] { btnFileClick(); });
  connect(add(operateMenu_, "N27", QStringLiteral("语音&A")), &QAction::triggered, this,
          [this] { btnAuidoClick(); });
  connect(add(operateMenu_, "N28", QStringLiteral("视频&V")), &QAction::triggered, this,
          [this] { btnVoideClick(); });
  connect(add(operateMenu_, "N29", QStringLiteral("远程协助&H")), &QAction::triggered, this,
          [this] { btnRostClick(); });
  connect(add(operateMenu_, "N30", QStringLiteral("截屏&C")), &QAction::triggered, this,
          [this] { BitBtn12Click(); });
  add(operateMenu_, "N8", QStringLiteral("音频视频调节向导(&G)"));

  QMenu *help = bar->addMenu(QStringLiteral("帮助&h"));
  help->setObjectName(QStringLiteral("N9"));
  help->menuAction()->setObjectName(QStringLiteral("N9"));
  add(help, "N31", QStringLiteral("帮助中心&C"));
  add(help, "N32", QStringLiteral("升级更新&U"))->setVisible(false);
  add(help, "N33", QStringLiteral("使用条款&T"));
  connect(add(help, "N34", AboutItemText()), &QAction::triggered, this, [this] {
    // The callback is optional, and calling an empty std::function throws; without one the item
    // does nothing.
    if (services_.OpenAbout) {
      services_.OpenAbout(this);
    }
  });

  // The send accelerators of the form's pop-up menu; ApplySendKeyMode turns
  // them on and off.
  auto accelerator = [this](const QString &name, const QKeySequence &keys) {
    // These actions belong to the window and not to a visible menu. Adding them to the window with
    // the window context lets the keys work wherever the focus is inside it. All three emit the
    // same signal as the send button, so sending has one path.
    auto *action = new QAction(this);
    action->setObjectName(name);
    action->setShortcut(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);
    actions_.insert(name, action);
    connect(action, &QAction::triggered, this, [this] { emit SendClicked(); });
    return action;
  };
  accelerator("CtrlEnter1", QKeySequence(Qt::CTRL | Qt::Key_Return));
  // An empty key sequence means no shortcut, so as built here this action does not react to the
  // keyboard.
  accelerator("Enter1", QKeySequence());
  accelerator("AltS1", QKeySequence(Qt::ALT | Qt::Key_S));
}

QWidget *TChatingForm::BuildTopBar() {
  // CoolBar1: ToolBar5 with the big buttons, ToolBar4 with remote desktop
  // placed right of it (Timer1).
  coolBar1_ = new QWidget(this);
  toolBar5_ = new QToolBar(coolBar1_);
  toolBar5_->setIconSize(QSize(28, 28));
  btnVoide_ = BigButton(toolBar5_, QStringLiteral("视频"), Glyph::Camera);
  btnAuido_ = BigButton(toolBar5_, QStringLiteral("语音"), Glyph::Microphone);
  btnFile_ = BigButton(toolBar5_, QStringLiteral("传文件"), Glyph::File);
  btnAdd_ = BigButton(toolBar5_, QStringLiteral("邀请"), Glyph::Invite);
  toolButton5_ = BigButton(toolBar5_, QStringLiteral("转接"), Glyph::HandOver);
  // Hides the hand-over button, which is the last one added to the bar at this point; a button
  // added between the two lines would be hidden in its place. It goes through the action because
  // the bar sets its widgets' visibility from their actions.
  toolBar5_->actions().last()->setVisible(false);
  toolBar4_ = new QToolBar(coolBar1_);
  btnRost_ = BigButton(toolBar4_, QStringLiteral("远程协助"), Glyph::Remote);
  // This first call sizes the bars and the strip; with timer1_ still 0 it does not place ToolBar4,
  // so the next line gives it its starting position. ToolBar5 is raised so that it lies on top
  // where the two overlap.
  LayOutTopBars();
  toolBar4_->move(kToolBar4Left, 0);
  toolBar5_->raise();

  connect(btnVoide_, &QToolButton::clicked, this, [this] { btnVoideClick(); });
  connect(btnAuido_, &QToolButton::clicked, this, [this] { btnAuidoClick(); });
  connect(btnFile_, &QToolButton::clicked, this, [this] { btnFileClick(); });
  connect(btnAdd_, &QToolButton::clicked, this, [this] { btnAddClick(); });
  connect(btnRost_, &QToolButton::clicked, this, [this] { btnRostClick(); });
  return coolBar1_;
}

QWidget *TChatingForm::BuildLeftSide() {
  auto *left = new QWidget(this);
  auto *layout = new QVBoxLayout(left);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);

  auto *title = new QHBoxLayout();
  title->setSpacing(4);
  ptopImage_ = new QLabel(left);
  ptopImage_->setPixmap(DrawGlyph(Glyph::Person, 16));
  ptopImage_->setFixedSize(16, 16);
  ptopLabel_ = NewLabel(left);
  ptopLabel_->setObjectName("PTOPLabel");
  image7_ = new QLabel(left);
  image7_->setPixmap(DrawGlyph(Glyph::Camera, 16));
  image7_->setFixedSize(16, 16);
  image7_->setCursor(Qt::PointingHandCursor);
  image7_->setVisible(false);
  // A QLabel has no click signal, so the window watches the label's events in its event filter.
  // The arrow, the remark label and the settings label are handled in the same way.
  image7_->installEventFilter(this);
  title->addWidget(ptopImage_, 0, Qt::AlignTop);
  title->addWidget(ptopLabel_, 1);
  title->addWidget(image7_, 0, Qt::AlignTop);
  layout->addLayout(title);

  msgContent_ = new ChatView(left);
  // The view alone has a stretch factor in this column and the input area has a fixed height, so a
  // taller window gives its extra height to the conversation.
  layout->addWidget(msgContent_, 1);
  // The links of session and file boxes go to the parts that wrote them.
  connect(msgContent_, &ChatView::ActionLinkClicked, this,
          [this](ChatLinkWord word, const QString &id) {
            if (services_.Media != nullptr) {
              services_.Media->ActionLinkClicked(*this, word, id);
            }
          });

  // The tool bar under the view and the arrow at its right.
  auto *tools = new QHBoxLayout();
  // Its buttons wrap onto a second row rather than hide behind an overflow
  // button when the texts of the current language do not fit one row.
  toolBar2_ = new TWrapToolBar(left);
  toolBar2_->setObjectName("ToolBar2");
  // Stores the action under its name in the same map as the menu items; RegisterTranslation finds
  // the tool bar's actions there by these names.
  auto tool = [this](const char *name, const QString &text) {
    QAction *action = toolBar2_->AddAction(text);
    action->setObjectName(QString::fromLatin1(name));
    actions_.insert(QString::fromLatin1(name), action);
    return action;
  };
  QAction *font = tool("BitBtn9", QStringLiteral("设置字体"));
  QAction *face = tool("facebitbtn", QStringLiteral("添加表情"));
  bitBtn12_ = tool("BitBtn12", QStringLiteral("截屏"));
  tool("ToolButton6", QStringLiteral("快捷短语"));
  QAction *back = tool("BackBitBtn", QStringLiteral("设置背景"));
  toolButton2_ = tool("ToolButton2", QStringLiteral("对方会话窗口震动"));
  tools->addWidget(toolBar2_, 1);
  imgArrow_ = new QLabel(left);
  imgArrow_->setPixmap(arrowPictures_[0]);
  imgArrow_->setCursor(Qt::PointingHandCursor);
  imgArrow_->installEventFilter(this);
  tools->addWidget(imgArrow_);
  layout->addLayout(tools);
  connect(bitBtn12_, &QAction::triggered, this, [this] { BitBtn12Click(); });
  // The two pickers open just above their buttons.
  auto buttonTopLeft = [this](QAction *action) {
    // The position is asked for at the click, since the button moves with the window and when the
    // bar wraps. If the bar has no widget for the action, the picker opens at the mouse pointer.
    QWidget *button = toolBar2_->widgetForAction(action);
    return button != nullptr ? button->mapToGlobal(QPoint(0, 0)) : QCursor::pos();
  };
  connect(face, &QAction::triggered, this,
          [this, face, buttonTopLeft] { TSelFaceForm::Open(inputEdit_, buttonTopLeft(face)); });
  connect(back, &QAction::triggered, this, [this, back, buttonTopLeft] {
    TSelBackSetup setup;
    setup.ProgramFolder = QString::fromStdString(services_.Globals->Folders.Program.string());
    // The picker may still be open when this window is gone. The QPointer turns null when the
    // window is deleted, and the chosen background is then dropped.
    setup.SetBackground = [form = QPointer<TChatingForm>(this)](const std::string &file) {
      if (form) {
        form->SetBackground(file);
      }
    };
    setup.ChatInput = inputEdit_;
    // The client's timers outlive this window; without them the picker runs
    // its own.
    setup.Timers = services_.Timers;
    TSelBackForm::Open(std::move(setup), buttonTopLeft(back));
  });

  // The font dialog (设置字体 and 更改字体&T): the input takes the font and it
  // is stored for the next window.
  auto chooseFont = [this] {
    const ChatFont current = inputEdit_->CurrentChatFont();
    TChatModal<QFontDialog> dialog(ToQFont(FromChatFont(current)), this);
    // A modal dialog runs an event loop of its own, so the window can be closed while it is open.
    // A closed window neither takes nor stores the chosen font, just as after a cancel.
    if (dialog.Exec() != QDialog::Accepted || closed_) {
      return;
    }
    const QFont chosen = dialog->selectedFont();
    // A QFont carries no colour, so the colour the input had before the dialog is carried over;
    // otherwise choosing a font would lose it.
    TChatFont stored = ChatFontFromQFont(chosen, ChatColorToQColor(current.Color));
    inputEdit_->SetChatFont(ToChatFont(stored));
    WriteChatFont(services_.Globals->Folders.Program, LoginName(), stored);
  };
  connect(font, &QAction::triggered, this, chooseFont);
  // Relies on BuildMenus having stored N24 already. The tool bar and the menu each get a copy of
  // the same handler, which captures only the window.
  connect(actions_.value("N24"), &QAction::triggered, this, chooseFont);

  bsSkinPanel2_ = new QWidget(left);
  bsSkinPanel2_->setFixedHeight(96);
  auto *inputLayout = new QVBoxLayout(bsSkinPanel2_);
  inputLayout->setContentsMargins(0, 0, 0, 0);
  inputEdit_ = new ChatInputEdit(bsSkinPanel2_);
  inputEdit_->installEventFilter(this);
  inputLayout->addWidget(inputEdit_);
  layout->addWidget(bsSkinPanel2_);

  sendRow_ = new QHBoxLayout();
  label6_ = NewLabel(left, QStringLiteral("提示消息:"));
  label6_->setObjectName("Label6");
  sendRow_->addWidget(label6_, 1);
  historyButton_ = new QPushButton(QStringLiteral("聊天记录"), left);
  closeButton_ = new QPushButton(QStringLiteral("关闭窗口"), left);
  sendButton_ = new QToolButton(left);
  sendButton_->setText(QStringLiteral("确认发送"));
  sendButton_->setPopupMode(QToolButton::MenuButtonPopup);
  // The send button's menu chooses the send key and stores it.
  static constexpr TSendKeyItem kKeyItems[] = {{"ffff1", "按 Ctrl+Enter 键发送消息"},
                                               {"rrrrr1", "按 Enter 键发送消息"},
                                               {"AltS2", "按 Alt+S 键发送消息", false}};
  // Ties the table to the send key numbers: three rows require kSendByAltS to be 2. A further send
  // key needs a further row, or the build stops here.
  static_assert(std::size(kKeyItems) == kSendByAltS + 1);
  QMenu *keyMenu = NewSendKeyMenu(sendButton_, kKeyItems);
  sendButton_->setMenu(keyMenu);
  connect(sendButton_, &QToolButton::clicked, this, [this] { emit SendClicked(); });
  connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });
  // The message manager on this conversation's peer.
  auto openHistory = [this] {
    if (services_.OpenHistory) {
      // The peer is looked up at the click, because the members can change while the window is
      // open. When there is no other member, the message manager is opened with the id 0.
      services_.OpenHistory(OtherMember(Members(), OwnId()).value_or(0));
    }
  };
  connect(historyButton_, &QPushButton::clicked, this, openHistory);
  connect(actions_.value("N15"), &QAction::triggered, this, openHistory);
  connect(actions_.value("N8"), &QAction::triggered, this, [this] {
    if (services_.OpenAVWizard) {
      services_.OpenAVWizard(this);
    }
  });
  sendRow_->addWidget(historyButton_);
  sendRow_->addWidget(closeButton_);
  sendRow_->addWidget(sendButton_);
  layout->addLayout(sendRow_);
  return left;
}

QWidget *TChatingForm::BuildRightSide() {
  panel5_ = new QWidget(this);
  panel5_->setFixedWidth(kRightPanelWidth);
  auto *layout = new QVBoxLayout(panel5_);
  layout->setContentsMargins(0, 0, 0, 0);
  // Created before the three panels because they become its children. They are not put into a
  // layout here; the window's event filter sees this panel's events.
  ptopPanel_ = new QWidget(panel5_);
  ptopPanel_->installEventFilter(this);
  youPanel_ = BuildYouPanel();
  roomListPanel_ = BuildRoomListPanel();
  roomListPanel_->hide();
  mePanel_ = BuildMePanel();
  layout->addWidget(ptopPanel_, 1);
  // The video panels belong to the video sessions; they take the place of
  // the information panels while a session shows them.
  panelVideo_ = new QWidget(panel5_);
  panelVideo_->setObjectName(QStringLiteral("panelVideo"));
  panelVideo_->setAccessibleName(panelVideo_->objectName());
  panelVideo_->hide();
  auto *videoLayout = new QVBoxLayout(panelVideo_);
  videoLayout->setContentsMargins(0, 0, 0, 0);
  videoPanels_ = new TChatVideoPanel(panelVideo_);
  videoLayout->addWidget(videoPanels_);
  // Both areas have the same stretch factor, but SetShowInfoPanels shows only one of them at a
  // time, and that one then takes the whole height.
  layout->addWidget(panelVideo_, 1);
  return panel5_;
}

// The contact's and the own information panel share one shape: a bar with
// the "形象" and "资料" tabs over a stack of the picture and a grid of labels.
QWidget *TChatingForm::BuildInfoPanel(const std::function<void(int)> &setTag,
                                      QStackedWidget *&stack, TFitPicturePanel *&picture,
                                      QWidget *&signPanel, QGridLayout *&grid) {
  // The stack, picture, label page and grid go back through the reference parameters, so the
  // caller's members are set when this returns and can be used as parents at once. The panel is
  // returned without being placed.
  auto *panel = new QWidget(ptopPanel_);
  auto *layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto *bar = new QToolBar(panel);
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  connect(bar->addAction(QStringLiteral("形象")), &QAction::triggered, this,
          [setTag] { setTag(0); });
  connect(bar->addAction(QStringLiteral("资料")), &QAction::triggered, this,
          [setTag] { setTag(1); });
  layout->addWidget(bar);
  stack = new QStackedWidget(panel);
  picture = new TFitPicturePanel(stack);
  // The picture is page 0 and the labels are page 1, the same numbers the two tabs pass to setTag,
  // so the order of the two addWidget calls matters.
  stack->addWidget(picture);
  signPanel = new QWidget(stack);
  grid = new QGridLayout(signPanel);
  grid->setContentsMargins(4, 4, 4, 4);
  grid->setVerticalSpacing(3);
  stack->addWidget(signPanel);
  layout->addWidget(stack, 1);
  return panel;
}

// The two tabs of an information panel take their names in the language
// files.
void TChatingForm::NameTabs(QWidget *panel, const char *pictureTab, const char *detailsTab) {
  // Looks only at direct children, so a tool bar deeper in the panel is not mistaken for the tabs.
  // Unless there are exactly two tabs, no names are given; the first is the picture tab, the
  // second the details tab.
  auto *bar = panel->findChild<QToolBar *>(QString(), Qt::FindDirectChildrenOnly);
  const QList<QAction *> tabs = bar != nullptr ? bar->actions() : QList<QAction *>();
  if (tabs.size() != 2) {
    return;
  }
  for (int i = 0; i < 2; ++i) {
    const QString name = QString::fromLatin1(i == 0 ? pictureTab : detailsTab);
    tabs[i]->setObjectName(name);
    actions_.insert(name, tabs[i]);
  }
}

// A label of an information panel; a named one can be found by its name.
QLabel *TChatingForm::InfoLabel(QWidget *parent, const QString &name, const QString &text) {
  QLabel *l = NewLabel(parent, text);
  if (!name.isEmpty()) {
    l->setObjectName(name);
    infoLabels_.insert(name, l);
  }
  return l;
}

QWidget *TChatingForm::BuildYouPanel() {
  QGridLayout *grid = nullptr;
  // Sets youSignPanel_, which the label helper below uses as the parent, so it must run before the
  // first label is made.
  QWidget *panel = BuildInfoPanel([this](int tag) { SetYouPanelTag(tag); }, youStack_,
                                  youPicturePanel_, youSignPanel_, grid);
  NameTabs(panel, "ToolButton3", "ToolButton4");
  auto label = [this](const QString &name, const QString &text = {}) {
    return InfoLabel(youSignPanel_, name, text);
  };
  // Captions are in column 0 and values in column 1; a widget with the span 1, 2 takes the full
  // width. Row 7 stays empty and has the only row stretch, which keeps the rows above it together
  // at the top.
  grid->addWidget(label("nicknamelabel"), 0, 0, 1, 2);
  // The captions change with the peer (a contact or a visitor): texts of
  // the string table, set again at each fill.
  grid->addWidget(label("YouDianLabel", Q(LangStringOr("dianhua", kPhoneCaption))), 1, 0);
  grid->addWidget(label("YouPJia"), 1, 1);
  grid->addWidget(label("Label1", Q(LangStringOr("shouji", kMobileCaption))), 2, 0);
  grid->addWidget(label("Label11"), 2, 1);
  grid->addWidget(label("Label2", Q(LangStringOr("youxiang", kMailCaption))), 3, 0);
  grid->addWidget(label("Label12"), 3, 1);
  grid->addWidget(label("YouZcelabel", Q(LangStringOr("zhuce", kRegisteredCaption))), 4, 0);
  grid->addWidget(label("Label13"), 4, 1);
  grid->addWidget(label("AddressLabel", Q(LangStringOr("diqu", kRegionCaption))), 5, 0);
  QLabel *page = label("YoujibeiLabel");
  page->installEventFilter(this);
  grid->addWidget(page, 5, 1);
  QLabel *remark = label("YouSexLabel", QStringLiteral("信息备注"));
  remark->setVisible(false);
  remark->setCursor(Qt::PointingHandCursor);
  remark->installEventFilter(this);
  grid->addWidget(remark, 6, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(7, 1);
  // PopupMenu2: the contact's information and remark.
  auto *peerMenu = new QMenu(panel);
  // RegisterTranslation finds this menu by its object name. Its two items open the same
  // information window and differ only in the number they pass, 0 or 1.
  peerMenu->setObjectName(QStringLiteral("PopupMenu2"));
  QAction *info = peerMenu->addAction(QStringLiteral("查看商友资料"));
  info->setObjectName(QStringLiteral("N1"));
  actions_.insert("N1", info);
  connect(info, &QAction::triggered, this, [this] { ShowPeerInfo(0); });
  QAction *note = peerMenu->addAction(QStringLiteral("备注商友信息"));
  note->setObjectName(QStringLiteral("N2"));
  actions_.insert("N2", note);
  connect(note, &QAction::triggered, this, [this] { ShowPeerInfo(1); });
  panel->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(panel, &QWidget::customContextMenuRequested, this,
          [this, panel, peerMenu](const QPoint &at) {
            // Asked at each right-click and not once while building, because SetWebChat can mark
            // the conversation after the panel exists. A web chat gets no menu.
            if (!IsWebChat()) {
              peerMenu->popup(panel->mapToGlobal(at));
            }
          });
  return panel;
}

QWidget *TChatingForm::BuildMePanel() {
  QGridLayout *grid = nullptr;
  QWidget *panel = BuildInfoPanel([this](int tag) { SetMePanelTag(tag); }, meStack_, mePicture_,
                                  meSignPanel_, grid);
  NameTabs(panel, "ToolButton1", "ToolButton8");
  auto label = [this](const QString &name, const QString &text = {}) {
    return InfoLabel(meSignPanel_, name, text);
  };
  grid->addWidget(label("MeClickNameLabel"), 0, 0, 1, 2);
  // Fixed captions: the translator's.
  grid->addWidget(label("MeRegionLabel", Q(kRegionCaption)), 1, 0);
  grid->addWidget(label("Label10"), 1, 1);
  grid->addWidget(label("MePhoneLabel", Q(kPhoneCaption)), 2, 0);
  grid->addWidget(label("MejiBieLabel"), 2, 1);
  grid->addWidget(label("MeMobileLabel", Q(kMobileCaption)), 3, 0);
  grid->addWidget(label("Label7"), 3, 1);
  grid->addWidget(label("MeMailLabel", Q(kMailCaption)), 4, 0);
  grid->addWidget(label("Label8"), 4, 1);
  grid->addWidget(label("MeRegisterLabel", Q(kRegisteredCaption)), 5, 0);
  grid->addWidget(label("Label9"), 5, 1);
  QLabel *settings = label("MeSexLabel", QStringLiteral("信息修改"));
  settings->setCursor(Qt::PointingHandCursor);
  settings->installEventFilter(this);
  grid->addWidget(settings, 6, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(7, 1);
  return panel;
}

QWidget *TChatingForm::BuildRoomListPanel() {
  auto *panel = new QWidget(ptopPanel_);
  auto *layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  memberList_ = new QListWidget(panel);
  memberList_->setObjectName("VirtualStringTree1");
  connect(memberList_, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem *item) { MemberListDoubleClick(item); });
  layout->addWidget(memberList_);
  return panel;
}

// ---- data ----

void TChatingForm::SetWebChat(bool webChat) {
  // Works in one direction: true marks the conversation, while false leaves it as it is. The input
  // is therefore given what the conversation reports and not the argument.
  if (webChat) {
    conversation_->MarkWebChat();
  }
  inputEdit_->SetVisitorWindow(IsWebChat());
}

// Shows either the information panels or the video area, never both and never neither, because the
// two get opposite values.
void TChatingForm::SetShowInfoPanels(bool show) {
  showInfoPanels_ = show;
  ptopPanel_->setVisible(show);
  panelVideo_->setVisible(!show);
}

// Searches in list order and returns the first node with the id, or null. The pointer leads into
// memberNodes_, so it should not be kept across a change of that list.
const TChatMemberNode *TChatingForm::FindMemberNode(std::int32_t userId) const {
  for (const TChatMemberNode &node : memberNodes_) {
    if (node.User.UserId == userId) {
      return &node;
    }
  }
  return nullptr;
}

QLabel *TChatingForm::InfoLabel(const QString &name) const {
  // An unknown name gives null, and so does a label created without a name, since such labels are
  // not stored.
  return infoLabels_.value(name);
}

QAction *TChatingForm::MenuAction(const QString &name) const {
  return actions_.value(name);
}

std::int32_t TChatingForm::OwnId() const {
  return services_.User->UserID;
}

const std::string &TChatingForm::LoginName() const {
  return services_.User->LoginName;
}

std::int64_t TChatingForm::NowMs() const {
  // The clock from the services comes first, the system clock is the fallback. The two need not
  // count from the same start, so times to be compared should both come from here.
  return (services_.TickClock != nullptr ? *services_.TickClock : SystemClock()).NowMs();
}

TChatFormDialogs &TChatingForm::Dialogs() {
  // ownDialogs_ exists only if the services had no dialogs when the window was created, so
  // services_.Dialogs must not be set back to null during the window's life.
  return services_.Dialogs != nullptr ? *services_.Dialogs : *ownDialogs_;
}

} // namespace zarvelin
