#include "client/chat/chat_form.h"

#include "client/chat/chat_form_dialogs.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_view.h"
#include "client/chat/notice_center.h"
#include "client/session/client_ini.h"
#include "client/session/safe_names.h"
#include "client/session/session_model.h"
#include "client/session/skin_tint.h"
#include "shared/base/qt_timer_service.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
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

#include <exception>

namespace zarvelin {

namespace {

constexpr int kFormWidth = 579;
constexpr int kFormHeight = 523;
constexpr int kFormMinWidth = 500;
constexpr int kFormMinHeight = 398;
constexpr int kRightPanelWidth = 182;
constexpr int kToolBar4Left = 364;
constexpr Millis kTimer1Interval = 500;
constexpr Millis kInputTimerInterval = 7000;
constexpr int kTypingHintMaxChars = 54;
// The form's own colour (0x83C6D5 as a colour value, red in the low byte).
const QColor kFormColor(0xD5, 0xC6, 0x83);

QString Q(const std::string &text) {
  return QString::fromStdString(text);
}

QFont SongFont() {
  QFont font;
  font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  font.setPointSize(9);
  return font;
}

// The pictures of the big buttons and the panels, drawn by us.
enum class Glyph {
  Camera,
  Microphone,
  File,
  Invite,
  HandOver,
  Remote,
  Person,
  ArrowLeft,
  ArrowRight
};

QPixmap DrawGlyph(Glyph glyph, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 32.0, size / 32.0);
  const QColor ink(0x2F, 0x5D, 0x8A);
  const QColor fill(0x9C, 0xC8, 0xEE);
  p.setPen(QPen(ink, 1.6));
  p.setBrush(fill);
  switch (glyph) {
  case Glyph::Camera:
    p.drawRoundedRect(QRectF(3, 10, 19, 14), 3, 3);
    p.drawPolygon(QPolygonF({QPointF(22, 15), QPointF(29, 11), QPointF(29, 23), QPointF(22, 19)}));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(12.5, 17), 4, 4);
    break;
  case Glyph::Microphone:
    p.drawRoundedRect(QRectF(12, 4, 8, 15), 4, 4);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(8, 9, 16, 15), 180 * 16, 180 * 16);
    p.drawLine(QPointF(16, 24), QPointF(16, 28));
    p.drawLine(QPointF(11, 28), QPointF(21, 28));
    break;
  case Glyph::File: {
    QPainterPath page;
    page.moveTo(7, 3);
    page.lineTo(19, 3);
    page.lineTo(25, 9);
    page.lineTo(25, 29);
    page.lineTo(7, 29);
    page.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(page);
    p.drawLine(QPointF(19, 3), QPointF(19, 9));
    p.drawLine(QPointF(19, 9), QPointF(25, 9));
    p.setPen(QPen(fill.darker(130), 1.4));
    for (int y = 14; y <= 24; y += 5) {
      p.drawLine(QPointF(11, y), QPointF(21, y));
    }
    break;
  }
  case Glyph::Invite:
  case Glyph::Person:
  case Glyph::HandOver:
    p.drawEllipse(QPointF(13, 10), 5.5, 5.5);
    p.drawChord(QRectF(3, 17, 20, 20), 0, 180 * 16);
    if (glyph == Glyph::Invite) {
      p.setPen(QPen(QColor(0x2E, 0x9B, 0x2E), 3));
      p.drawLine(QPointF(25, 12), QPointF(25, 24));
      p.drawLine(QPointF(19, 18), QPointF(31, 18));
    } else if (glyph == Glyph::HandOver) {
      p.setPen(QPen(QColor(0xD0, 0x70, 0x10), 2.6));
      p.drawLine(QPointF(20, 18), QPointF(30, 18));
      p.drawLine(QPointF(26, 14), QPointF(30, 18));
      p.drawLine(QPointF(26, 22), QPointF(30, 18));
    }
    break;
  case Glyph::Remote:
    p.drawRect(QRectF(3, 5, 26, 17));
    p.drawLine(QPointF(16, 22), QPointF(16, 27));
    p.drawLine(QPointF(9, 27), QPointF(23, 27));
    break;
  case Glyph::ArrowLeft:
  case Glyph::ArrowRight: {
    const bool left = glyph == Glyph::ArrowLeft;
    p.setBrush(ink);
    p.setPen(Qt::NoPen);
    p.drawPolygon(left ? QPolygonF({QPointF(20, 6), QPointF(10, 16), QPointF(20, 26)})
                       : QPolygonF({QPointF(12, 6), QPointF(22, 16), QPointF(12, 26)}));
    break;
  }
  }
  return pixmap;
}

// A picture of the Pic folder, or our drawing when the skin has none.
QPixmap SkinPicture(const std::filesystem::path &folder, const char *name, Glyph fallback,
                    int size) {
  QPixmap pixmap;
  if (pixmap.load(QString::fromStdString((folder / name).string()))) {
    return pixmap;
  }
  return DrawGlyph(fallback, size);
}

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

QLabel *NewLabel(QWidget *parent, const QString &text = {}) {
  auto *label = new QLabel(text, parent);
  // Long texts are wrapped by us to the label's width; they must never widen
  // the window.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  label->setMinimumWidth(0);
  return label;
}

ChatFont ToChatFont(const TChatFont &font) {
  ChatFont f;
  f.Name = Q(font.Name);
  f.Size = font.Size;
  f.Color = QColorToChatColor(font.Color);
  f.Bold = font.Bold;
  f.Italic = font.Italic;
  f.Underline = font.Underline;
  f.StrikeOut = font.StrikeOut;
  return f;
}

TChatFont FromChatFont(const ChatFont &font) {
  TChatFont f;
  f.Name = font.Name.toStdString();
  f.Size = font.Size;
  f.Color = ChatColorToQColor(font.Color);
  f.Bold = font.Bold;
  f.Italic = font.Italic;
  f.Underline = font.Underline;
  f.StrikeOut = font.StrikeOut;
  return f;
}

} // namespace

// ---- TFitPicturePanel ----

TFitPicturePanel::TFitPicturePanel(QWidget *parent) : QWidget(parent) {}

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
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("对话"));
  setFont(SongFont());
  setMinimumSize(kFormMinWidth, kFormMinHeight);

  if (services_.Timers != nullptr) {
    timers_ = services_.Timers;
  } else {
    ownTimers_ = std::make_unique<QtTimerService>();
    timers_ = ownTimers_.get();
  }
  if (services_.Dialogs == nullptr) {
    ownDialogs_ = std::make_unique<TQtChatFormDialogs>();
  }

  const std::filesystem::path pic = services_.Globals->Folders.Pic;
  arrowPictures_[0] = SkinPicture(pic, "chatzhon1.bmp", Glyph::ArrowRight, 16);
  arrowPictures_[1] = SkinPicture(pic, "chatzhon2.bmp", Glyph::ArrowLeft, 16);
  handOverPicture_ = DrawGlyph(Glyph::HandOver, 32);

  auto *root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  menuBar_ = new QMenuBar(this);
  BuildMenus(menuBar_);
  root->setMenuBar(menuBar_);
  root->addWidget(BuildTopBar());

  auto *body = new QHBoxLayout();
  body->setContentsMargins(4, 2, 4, 4);
  body->setSpacing(3);
  body->addWidget(BuildLeftSide(), 1);
  bevel1_ = new QFrame(this);
  bevel1_->setFrameShape(QFrame::VLine);
  bevel1_->setFrameShadow(QFrame::Sunken);
  body->addWidget(bevel1_);
  body->addWidget(BuildRightSide());
  root->addLayout(body, 1);

  services_.Globals->ChatForms.Add(this);
  inputTimer_ = timers_->Start(kInputTimerInterval, true, [this] { InPutTimerTimer(); });
  ConnectMessageTraffic();
  // Our view's empty document is complete at once.
  MsgContentDocumentComplete();
  resize(kFormWidth, kFormHeight);
}

TChatingForm::~TChatingForm() {
  FinishMessageTraffic();
  timers_->Stop(timer1_);
  timers_->Stop(inputTimer_);
  services_.Globals->ChatForms.Remove(this);
  // A window that goes must not stay behind in the unread list.
  if (services_.Globals->UnreadChatForms.Contains(this)) {
    RemoveUnreadChatForm(services_, this);
  }
  CloseChatNotices(this);
}

void TChatingForm::BuildMenus(QMenuBar *bar) {
  auto add = [this](QMenu *menu, const QString &name, const QString &text) {
    QAction *action = menu->addAction(text);
    action->setObjectName(name);
    actions_.insert(name, action);
    return action;
  };
  QMenu *file = bar->addMenu(QStringLiteral("文件&F"));
  add(file, "N15", QStringLiteral("历史消息记录&H"));
  add(file, "N16", QStringLiteral("查看商友资料&I"));
  add(file, "N17", QStringLiteral("打开接收文件夹&O"));
  file->addSeparator();
  connect(add(file, "N18", QStringLiteral("关闭&C")), &QAction::triggered, this,
          [this] { close(); });

  QMenu *edit = bar->addMenu(QStringLiteral("编辑"));
  connect(add(edit, "Undo", QStringLiteral("撤消")), &QAction::triggered, this,
          [this] { inputEdit_->undo(); });
  connect(add(edit, "Copy", QStringLiteral("复制")), &QAction::triggered, this,
          [this] { inputEdit_->copy(); });
  connect(add(edit, "Paste", QStringLiteral("粘贴&Paste")), &QAction::triggered, this,
          [this] { inputEdit_->paste(); });
  connect(add(edit, "Delete", QStringLiteral("删除")), &QAction::triggered, this,
          [this] { inputEdit_->textCursor().removeSelectedText(); });
  connect(add(edit, "SelectAll", QStringLiteral("全选")), &QAction::triggered, this,
          [this] { inputEdit_->selectAll(); });
  edit->addSeparator();
  add(edit, "N24", QStringLiteral("更改字体&T"));

  operateMenu_ = bar->addMenu(QStringLiteral("操作&O"));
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
  add(help, "N31", QStringLiteral("帮助中心&C"));
  add(help, "N32", QStringLiteral("升级更新&U"))->setVisible(false);
  add(help, "N33", QStringLiteral("使用条款&T"));
  add(help, "N34", QStringLiteral("关于") + Q(services_.ProductCaption) + QStringLiteral("&A"));

  // The send accelerators of the form's pop-up menu; ApplySendKeyMode turns
  // them on and off.
  auto accelerator = [this](const QString &name, const QKeySequence &keys) {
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
  accelerator("Enter1", QKeySequence());
  accelerator("AltS1", QKeySequence(Qt::ALT | Qt::Key_S));
}

QWidget *TChatingForm::BuildTopBar() {
  // CoolBar1: ToolBar5 with the big buttons, ToolBar4 with remote desktop
  // placed right of it (Timer1).
  coolBar1_ = new QWidget(this);
  coolBar1_->setFixedHeight(54);
  toolBar5_ = new QToolBar(coolBar1_);
  toolBar5_->setIconSize(QSize(28, 28));
  btnVoide_ = BigButton(toolBar5_, QStringLiteral("视频"), Glyph::Camera);
  btnAuido_ = BigButton(toolBar5_, QStringLiteral("语音"), Glyph::Microphone);
  btnFile_ = BigButton(toolBar5_, QStringLiteral("传文件"), Glyph::File);
  btnAdd_ = BigButton(toolBar5_, QStringLiteral("邀请"), Glyph::Invite);
  toolButton5_ = BigButton(toolBar5_, QStringLiteral("转接"), Glyph::HandOver);
  toolBar5_->actions().last()->setVisible(false);
  toolBar5_->adjustSize();
  toolBar5_->move(0, 0);
  toolBar4_ = new QToolBar(coolBar1_);
  btnRost_ = BigButton(toolBar4_, QStringLiteral("远程协助"), Glyph::Remote);
  toolBar4_->adjustSize();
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
  image7_->installEventFilter(this);
  title->addWidget(ptopImage_, 0, Qt::AlignTop);
  title->addWidget(ptopLabel_, 1);
  title->addWidget(image7_, 0, Qt::AlignTop);
  layout->addLayout(title);

  msgContent_ = new ChatView(left);
  layout->addWidget(msgContent_, 1);

  // The tool bar under the view and the arrow at its right.
  auto *tools = new QHBoxLayout();
  toolBar2_ = new QToolBar(left);
  toolBar2_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  QAction *font = toolBar2_->addAction(QStringLiteral("设置字体"));
  font->setObjectName("BitBtn9");
  actions_.insert("BitBtn9", font);
  QAction *face = toolBar2_->addAction(QStringLiteral("添加表情"));
  face->setObjectName("facebitbtn");
  actions_.insert("facebitbtn", face);
  bitBtn12_ = toolBar2_->addAction(QStringLiteral("截屏"));
  bitBtn12_->setObjectName("BitBtn12");
  actions_.insert("BitBtn12", bitBtn12_);
  QAction *phrases = toolBar2_->addAction(QStringLiteral("快捷短语"));
  phrases->setObjectName("ToolButton6");
  actions_.insert("ToolButton6", phrases);
  QAction *back = toolBar2_->addAction(QStringLiteral("设置背景"));
  back->setObjectName("BackBitBtn");
  actions_.insert("BackBitBtn", back);
  toolButton2_ = toolBar2_->addAction(QStringLiteral("对方会话窗口震动"));
  toolButton2_->setObjectName("ToolButton2");
  actions_.insert("ToolButton2", toolButton2_);
  tools->addWidget(toolBar2_, 1);
  imgArrow_ = new QLabel(left);
  imgArrow_->setPixmap(arrowPictures_[0]);
  imgArrow_->setCursor(Qt::PointingHandCursor);
  imgArrow_->installEventFilter(this);
  tools->addWidget(imgArrow_);
  layout->addLayout(tools);
  connect(bitBtn12_, &QAction::triggered, this, [this] { BitBtn12Click(); });

  // The font dialog (设置字体 and 更改字体&T): the input takes the font and it
  // is stored for the next window.
  auto chooseFont = [this] {
    bool ok = false;
    const ChatFont current = inputEdit_->CurrentChatFont();
    const QFont chosen = QFontDialog::getFont(&ok, ToQFont(FromChatFont(current)), this);
    if (!ok) {
      return;
    }
    TChatFont stored = ChatFontFromQFont(chosen, ChatColorToQColor(current.Color));
    inputEdit_->SetChatFont(ToChatFont(stored));
    WriteChatFont(services_.Globals->Folders.Program, services_.LoginName, stored);
  };
  connect(font, &QAction::triggered, this, chooseFont);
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
  auto *keyMenu = new QMenu(sendButton_);
  auto *keyGroup = new QActionGroup(keyMenu);
  const std::pair<const char *, const char *> keyItems[] = {{"ffff1", "按 Ctrl+Enter 键发送消息"},
                                                            {"rrrrr1", "按 Enter 键发送消息"},
                                                            {"AltS2", "按 Alt+S 键发送消息"}};
  for (std::int32_t mode = 0; mode < 3; ++mode) {
    QAction *item = keyMenu->addAction(QString::fromUtf8(keyItems[mode].second));
    item->setObjectName(keyItems[mode].first);
    item->setCheckable(true);
    item->setVisible(mode != kSendByAltS);
    keyGroup->addAction(item);
    actions_.insert(keyItems[mode].first, item);
    connect(item, &QAction::triggered, this, [this, mode] {
      ApplySendKeyMode(mode);
      WriteSendKeyMode(services_.Globals->Folders.Program, services_.LoginName, mode);
    });
  }
  connect(keyMenu, &QMenu::aboutToShow, this, [this] {
    const std::int32_t mode =
        ReadSendKeyMode(services_.Globals->Folders.Program, services_.LoginName);
    const char *names[] = {"ffff1", "rrrrr1", "AltS2"};
    if (mode >= 0 && mode < 3) {
      actions_.value(names[mode])->setChecked(true);
    }
  });
  sendButton_->setMenu(keyMenu);
  connect(sendButton_, &QToolButton::clicked, this, [this] { emit SendClicked(); });
  connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });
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
  panelVideo_->hide();
  layout->addWidget(panelVideo_, 1);
  return panel5_;
}

// The contact's and the own information panel share one shape: a bar with
// the "形象" and "资料" tabs over a stack of the picture and a grid of labels.
QWidget *TChatingForm::BuildInfoPanel(const std::function<void(int)> &setTag,
                                      QStackedWidget *&stack, TFitPicturePanel *&picture,
                                      QWidget *&signPanel, QGridLayout *&grid) {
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
  stack->addWidget(picture);
  signPanel = new QWidget(stack);
  grid = new QGridLayout(signPanel);
  grid->setContentsMargins(4, 4, 4, 4);
  grid->setVerticalSpacing(3);
  stack->addWidget(signPanel);
  layout->addWidget(stack, 1);
  return panel;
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
  QWidget *panel = BuildInfoPanel([this](int tag) { SetYouPanelTag(tag); }, youStack_,
                                  youPicturePanel_, youSignPanel_, grid);
  auto label = [this](const QString &name, const QString &text = {}) {
    return InfoLabel(youSignPanel_, name, text);
  };
  grid->addWidget(label("nicknamelabel"), 0, 0, 1, 2);
  grid->addWidget(label("YouDianLabel", QStringLiteral("电话:")), 1, 0);
  grid->addWidget(label("YouPJia"), 1, 1);
  grid->addWidget(label("Label1", QStringLiteral("手机:")), 2, 0);
  grid->addWidget(label("Label11"), 2, 1);
  grid->addWidget(label("Label2", QStringLiteral("邮箱:")), 3, 0);
  grid->addWidget(label("Label12"), 3, 1);
  grid->addWidget(label("YouZcelabel", QStringLiteral("注册:")), 4, 0);
  grid->addWidget(label("Label13"), 4, 1);
  grid->addWidget(label("AddressLabel", QStringLiteral("地区:")), 5, 0);
  QLabel *page = label("YoujibeiLabel");
  page->installEventFilter(this);
  grid->addWidget(page, 5, 1);
  QLabel *remark = label("YouSexLabel", QStringLiteral("信息备注"));
  remark->setVisible(false);
  grid->addWidget(remark, 6, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(7, 1);
  return panel;
}

QWidget *TChatingForm::BuildMePanel() {
  QGridLayout *grid = nullptr;
  QWidget *panel = BuildInfoPanel([this](int tag) { SetMePanelTag(tag); }, meStack_, mePicture_,
                                  meSignPanel_, grid);
  auto label = [this](const QString &name, const QString &text = {}) {
    return InfoLabel(meSignPanel_, name, text);
  };
  grid->addWidget(label("MeClickNameLabel"), 0, 0, 1, 2);
  grid->addWidget(label({}, QStringLiteral("地区:")), 1, 0);
  grid->addWidget(label("Label10"), 1, 1);
  grid->addWidget(label({}, QStringLiteral("电话:")), 2, 0);
  grid->addWidget(label("MejiBieLabel"), 2, 1);
  grid->addWidget(label({}, QStringLiteral("手机:")), 3, 0);
  grid->addWidget(label("Label7"), 3, 1);
  grid->addWidget(label({}, QStringLiteral("邮箱:")), 4, 0);
  grid->addWidget(label("Label8"), 4, 1);
  grid->addWidget(label({}, QStringLiteral("注册:")), 5, 0);
  grid->addWidget(label("Label9"), 5, 1);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(6, 1);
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
  isWebChat_ = isWebChat_ || webChat;
  inputEdit_->SetVisitorWindow(isWebChat_);
}

void TChatingForm::SetShowInfoPanels(bool show) {
  showInfoPanels_ = show;
  ptopPanel_->setVisible(show);
  panelVideo_->setVisible(!show);
}

const TChatMemberNode *TChatingForm::FindMemberNode(std::int32_t userId) const {
  for (const TChatMemberNode &node : memberNodes_) {
    if (node.User.UserId == userId) {
      return &node;
    }
  }
  return nullptr;
}

QLabel *TChatingForm::InfoLabel(const QString &name) const {
  return infoLabels_.value(name);
}

QAction *TChatingForm::MenuAction(const QString &name) const {
  return actions_.value(name);
}

std::int32_t TChatingForm::OwnId() const {
  return services_.User->UserID;
}

std::int64_t TChatingForm::NowMs() const {
  return (services_.TickClock != nullptr ? *services_.TickClock : SystemClock()).NowMs();
}

TChatFormDialogs &TChatingForm::Dialogs() {
  return services_.Dialogs != nullptr ? *services_.Dialogs : *ownDialogs_;
}

void TChatingForm::SendPacket(const std::vector<std::uint8_t> &packet) {
  if (services_.Sender != nullptr) {
    services_.Sender->SendPacket(packet);
  }
}

// ---- panels ----

QString TChatingForm::Wrap(const std::string &text, const QLabel *label, int inset) const {
  // What the hidden memo did: lines that fit the label's width less the
  // inset, broken at word boundaries where there are any.
  const QString s = Q(text);
  const int width = label->width() - inset;
  if (width <= 0 || s.isEmpty()) {
    return s;
  }
  QStringList lines;
  for (const QString &paragraph : s.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
  }
  return lines.join(QLatin1Char('\n'));
}

QPixmap TChatingForm::DefaultUserPicture() const {
  QPixmap pixmap;
  if (pixmap.load(QString::fromStdString(
          (services_.Globals->Folders.UserPicture / "zarvelin.bmp").string()))) {
    return pixmap;
  }
  // The skin's default picture, drawn by us when the folder has none.
  QPixmap drawn(96, 96);
  drawn.fill(QColor(0xE8, 0xF1, 0xF8));
  QPainter p(&drawn);
  p.drawPixmap(8, 8, DrawGlyph(Glyph::Person, 80));
  return drawn;
}

QString TChatingForm::UserPictureFile(const std::string &pictureName) const {
  // The picture name comes from the server: only a plain name may choose a
  // file, inside the UserPicture folder.
  const std::string name = QString::fromStdString(pictureName).trimmed().toStdString();
  if (!IsSafePictureName(name)) {
    return {};
  }
  const auto file = services_.Globals->Folders.UserPicture / (name + ".bmp");
  return QFile::exists(QString::fromStdString(file.string()))
             ? QString::fromStdString(file.string())
             : QString();
}

void TChatingForm::ApplySendKeyMode(std::int32_t mode) {
  QAction *ctrlEnter = actions_.value("CtrlEnter1");
  QAction *enter = actions_.value("Enter1");
  QAction *altS = actions_.value("AltS1");
  switch (mode) {
  case kSendByEnter:
    ctrlEnter->setEnabled(false);
    enter->setShortcut(QKeySequence(Qt::Key_Return));
    enter->setEnabled(true);
    break;
  case kSendByAltS:
    ctrlEnter->setEnabled(false);
    enter->setEnabled(false);
    break;
  default:
    ctrlEnter->setEnabled(true);
    enter->setEnabled(false);
    enter->setShortcut(QKeySequence());
    break;
  }
  altS->setEnabled(true); // Alt+S always sends
}

void TChatingForm::RefreshInfo() {
  try {
    ApplySendKeyMode(ReadSendKeyMode(services_.Globals->Folders.Program, services_.LoginName));
    if (isWebChat_) {
      FillVisitorMode();
    }
    if (!showInfoPanels_) {
      return;
    }
    ptopPanel_->show();
    panelVideo_->hide();
    FillMePanel();
    if (!relayMode_) {
      if (members_.Count != 2) {
        FillMemberList();
      } else if (isWebChat_) {
        FillVisitorPanels();
      } else {
        FillContactPanels();
      }
    }
    PTOPPanelResize();
    mePicture_->update();
    youPicturePanel_->update();
  } catch (const std::exception &e) {
    qDebug() << "refreshing a chat window's panels failed:" << e.what();
  }
}

void TChatingForm::FillVisitorMode() {
  infoLabels_.value("YouDianLabel")->setText(QStringLiteral("IP  ："));
  btnAdd_->setIcon(QIcon(handOverPicture_));
  toolBar4_->hide();
  imgArrow_->hide();
  bitBtn12_->setVisible(false);
  toolButton2_->setVisible(false);
  historyButton_->hide();
  label6_->hide();
  // "关闭窗口" moves to the left edge.
  sendRow_->removeWidget(closeButton_);
  sendRow_->insertWidget(0, closeButton_);
  sendRow_->setStretch(sendRow_->indexOf(label6_), 1);
  actions_.value("N16")->setVisible(false);
  operateMenu_->menuAction()->setEnabled(false);
  for (const char *name : {"N25", "N26", "N27", "N28", "N29", "N30", "N8", "N15", "N17"}) {
    actions_.value(name)->setEnabled(false);
  }
  infoLabels_.value("Label11")->show();
}

void TChatingForm::FillMePanel() {
  const TClientUser &me = *services_.User;
  meStack_->setCurrentIndex(mePanelTag_ == 1 ? 1 : 0);
  if (mePanelTag_ == 1) {
    infoLabels_.value("MeClickNameLabel")->setText(Q(me.Nickname));
    infoLabels_.value("Label10")->setText(Q(RegionText(me.Province, me.City)));
    infoLabels_.value("MejiBieLabel")->setText(Q(me.Telephone));
    infoLabels_.value("Label7")->setText(Q(me.Mobile));
    QLabel *mail = infoLabels_.value("Label8");
    mail->setText(Wrap(me.Email, mail, 2));
    infoLabels_.value("Label9")->setText(Q(ChineseDateText(me.RegistTime)));
  } else {
    mePicture_->SetPictureFile(UserPictureFile(me.Picture), DefaultUserPicture());
  }
}

void TChatingForm::FillMemberList() {
  int height = services_.ContactNodeHeight ? services_.ContactNodeHeight()
                                           : ReadIconSize(services_.Globals->Folders.Program);
  height = std::clamp(height, 16, 64);
  memberList_->clear();
  memberNodes_.clear();
  roomListPanel_->show();
  roomListPanel_->raise();
  youPanel_->hide();
  ptopLabel_->hide();
  ptopImage_->hide();
  for (std::int32_t id : members_.Ids()) {
    if (id == OwnId()) {
      continue;
    }
    auto contact = FindContact(services_.User->UserList, id);
    if (!contact) {
      continue; // members that are not contacts are not listed
    }
    TChatMemberNode node{*contact,
                         services_.ContactImageIndex ? services_.ContactImageIndex(*contact) : 0};
    auto *item = new QListWidgetItem(Q(contact->NickName), memberList_);
    item->setData(Qt::UserRole, contact->UserId);
    item->setSizeHint(QSize(0, height));
    if (services_.ContactImage) {
      item->setIcon(QIcon(services_.ContactImage(node.ImageIndex)));
    }
    memberNodes_.push_back(std::move(node));
  }
}

void TChatingForm::FillVisitorPanels() {
  ptopLabel_->show();
  ptopImage_->show();
  roomListPanel_->hide();
  youPanel_->show();
  youPanel_->raise();
  const std::optional<std::int32_t> visitorId = OtherMember(members_, OwnId());
  if (!visitorId) {
    return;
  }
  ptopLabel_->setText(QStringLiteral("客户 ") + QString::number(*visitorId));
  std::optional<TChatVisitor> visitor;
  if (services_.FindVisitor) {
    visitor = services_.FindVisitor(*visitorId);
  }
  youStack_->setCurrentIndex(youPanelTag_ == 1 ? 1 : 0);
  if (youPanelTag_ == 1 && visitor) {
    const std::string annotated = QString::fromStdString(visitor->Record.Name).trimmed().isEmpty()
                                      ? visitor->DisplayName
                                      : visitor->Record.Name;
    infoLabels_.value("nicknamelabel")->setText(Q(annotated));
    infoLabels_.value("AddressLabel")->setText(QStringLiteral("访问网页:"));
    QLabel *page = infoLabels_.value("YoujibeiLabel");
    page->setStyleSheet(QStringLiteral("color: blue;"));
    page->setCursor(Qt::PointingHandCursor);
    page->setToolTip(Q(visitor->Record.PageUrl));
    page->setText(Wrap(visitor->Record.PageUrl, page, 10));
    infoLabels_.value("YouDianLabel")->setText(QStringLiteral("上次时间:"));
    infoLabels_.value("YouPJia")->setText(Q(ChineseDateText(visitor->Record.LastVisit)));
    infoLabels_.value("Label1")->setText(QStringLiteral("访问次数:"));
    infoLabels_.value("Label11")->setText(QString::number(visitor->Record.Visits));
    infoLabels_.value("Label2")->setText(QStringLiteral("来自:"));
    infoLabels_.value("Label12")->setText(Q(visitor->Country + "\n" + visitor->Area));
    infoLabels_.value("YouZcelabel")->setText(QStringLiteral("IP:"));
    infoLabels_.value("Label13")->setText(Q(visitor->Record.Ip));
    infoLabels_.value("YouSexLabel")->setVisible(true);
  }
  youPicturePanel_->SetPictureFile(QString(), DefaultUserPicture());
}

void TChatingForm::FillContactPanels() {
  const std::optional<TUserItem> peer = ContactPeer(members_, OwnId(), services_.User->UserList);
  if (!peer) {
    return; // a peer that is not a contact leaves the panel as it was
  }
  roomListPanel_->hide();
  youPanel_->show();
  youPanel_->raise();
  ptopLabel_->setText(Wrap(PeerTitleLine(*peer), ptopLabel_, 2));
  ptopLabel_->show();
  ptopImage_->show();
  image7_->setVisible(peer->HasVideo);
  youStack_->setCurrentIndex(youPanelTag_ == 1 ? 1 : 0);
  if (youPanelTag_ == 1) {
    infoLabels_.value("YouSexLabel")->setVisible(false);
    infoLabels_.value("nicknamelabel")->setText(Q(peer->NickName));
    infoLabels_.value("YouDianLabel")->setText(QStringLiteral("电话:"));
    infoLabels_.value("YouPJia")->setText(Q(peer->Telephone));
    infoLabels_.value("Label1")->setText(QStringLiteral("手机:"));
    infoLabels_.value("Label11")->setText(Q(peer->Mobile));
    infoLabels_.value("Label2")->setText(QStringLiteral("邮箱:"));
    QLabel *mail = infoLabels_.value("Label12");
    mail->setText(Wrap(peer->Email, mail, 2));
    infoLabels_.value("YouZcelabel")->setText(QStringLiteral("注册:"));
    infoLabels_.value("Label13")->setText(Q(ChineseDateText(peer->RegisterTime)));
    infoLabels_.value("AddressLabel")->setText(QStringLiteral("地区:"));
    QLabel *region = infoLabels_.value("YoujibeiLabel");
    region->setStyleSheet(QString());
    region->unsetCursor();
    region->setToolTip(QString());
    region->setText(Q(RegionText(peer->Province, peer->City)));
  } else {
    youPicturePanel_->SetPictureFile(UserPictureFile(peer->Picture), DefaultUserPicture());
  }
}

void TChatingForm::PTOPPanelResize() {
  // MePanel takes the lower half (rounded down); the peer's panel and the
  // member list the rest at the top.
  const int w = ptopPanel_->width();
  const int h = ptopPanel_->height();
  const int meHeight = h / 2;
  mePanel_->setGeometry(0, h - meHeight, w, meHeight);
  youPanel_->setGeometry(0, 0, w, h - meHeight);
  roomListPanel_->setGeometry(0, 0, w, h - meHeight);
}

void TChatingForm::SetYouPanelTag(int tag) {
  youPanelTag_ = tag;
  RefreshInfo();
}

void TChatingForm::SetMePanelTag(int tag) {
  mePanelTag_ = tag;
  RefreshInfo();
}

void TChatingForm::ImgArrowClick() {
  if (arrowTag_ == 0) {
    panel5_->hide();
    bevel1_->hide();
    arrowTag_ = 1;
  } else {
    panel5_->show();
    bevel1_->show();
    arrowTag_ = 0;
  }
  ShowArrowPicture();
}

void TChatingForm::ShowTypingHint(bool typing) {
  QString text = QStringLiteral("提示消息:");
  if (typing) {
    for (std::int32_t id : members_.Ids()) {
      if (id == OwnId()) {
        continue;
      }
      if (auto contact = FindContact(services_.User->UserList, id)) {
        text = (Q(contact->NickName) + QStringLiteral("  正在输入消息")).left(kTypingHintMaxChars);
        break;
      }
    }
  }
  label6_->setText(text);
  typingHintTime_ = NowMs();
}

void TChatingForm::MsgContentDocumentComplete() {
  ApplyBackground();
  // From now on the remote-desktop bar keeps its place right of the big
  // buttons.
  timer1_ = timers_->Start(kTimer1Interval, true, [this] { Timer1Timer(); });
}

void TChatingForm::ApplyBackground() {
  ApplyChatBodyStyle(
      msgContent_->Document(),
      Q(ReadBackgroundImage(services_.Globals->Folders.Program, services_.LoginName)));
}

void TChatingForm::SetBackground(const std::string &file) {
  WriteBackgroundImage(services_.Globals->Folders.Program, services_.LoginName, file);
  ApplyBackground();
}

void TChatingForm::Timer1Timer() {
  toolBar4_->move(toolBar5_->width(), 0);
}

void TChatingForm::InPutTimerTimer() {
  const std::int64_t diff = NowMs() - typingHintTime_;
  if (diff > kInputTimerInterval || diff < 0) {
    ShowTypingHint(false);
  }
}

void TChatingForm::MemberListDoubleClick(QListWidgetItem *item) {
  if (item != nullptr && services_.ShowUserInfo) {
    services_.ShowUserInfo(item->data(Qt::UserRole).toInt(), 0);
  }
}

// ---- invitation ----

std::vector<TContactChoice> TChatingForm::OfferedContacts() const {
  std::vector<TContactChoice> offered;
  for (const TUserItem &item : services_.User->UserList.Snapshot()) {
    if (item.UserId != OwnId()) {
      offered.push_back({item.UserId, item.NickName});
    }
  }
  return offered;
}

void TChatingForm::btnAddClick() {
  if (!inviteDebounce_.Accept(NowMs())) {
    return;
  }
  const QScreen *shown = screen();
  const TPickerAnchor anchor{btnAdd_->mapToGlobal(QPoint(0, 0)), btnAdd_->width(),
                             shown != nullptr ? shown->geometry().width() : 1024};
  if (isWebChat_) {
    // The hand-over of a visitor to a contact.
    const auto picked = Dialogs().PickContacts(this, anchor, true, OfferedContacts());
    if (picked && !picked->empty()) {
      if (services_.SendTransferNote) {
        services_.SendTransferNote(*this, picked->front().UserId, picked->front().Nickname);
      } else {
        SendTransferNote(picked->front().UserId, picked->front().Nickname);
      }
    }
    return;
  }
  const auto refusal =
      InvitationRefusal(services_.Globals->IsOnline, CountChatFormTasks(*services_.Globals, this));
  if (refusal) {
    Dialogs().ShowMessage(this, *refusal);
    return;
  }
  const TChatMembers old = members_;
  const auto picked = Dialogs().PickContacts(this, anchor, false, OfferedContacts());
  if (picked) {
    std::vector<std::int32_t> ids;
    for (const TContactChoice &c : *picked) {
      ids.push_back(c.UserId);
    }
    members_ = InviteMembers(old, ids);
  }
  RefreshInfo();
  if (members_.Count > old.Count) {
    SendPacket(BuildGroupChatChangePacket(OwnId(), old, members_));
  }
}

// ---- media buttons ----

TChatPeer TChatingForm::MediaPeer() const {
  TChatPeer peer;
  if (isWebChat_) {
    if (auto id = OtherMember(members_, OwnId())) {
      peer.UserId = *id;
      peer.Visitor = true;
      if (services_.FindVisitor) {
        if (auto visitor = services_.FindVisitor(*id)) {
          peer.Name = visitor->DisplayName;
        }
      }
    }
    return peer;
  }
  for (std::int32_t id : members_.Ids()) {
    if (id == OwnId()) {
      continue;
    }
    if (auto contact = FindContact(services_.User->UserList, id)) {
      peer.UserId = id;
      peer.Name = contact->NickName;
      break;
    }
  }
  return peer;
}

bool TChatingForm::LargeChunksFor(const TChatPeer &peer) const {
  std::string peerOs;
  if (auto contact = FindContact(services_.User->UserList, peer.UserId)) {
    peerOs = contact->WindowsVersion;
  }
  return UseLargeChunks(services_.Globals->WindowsVersionText, peerOs);
}

bool TChatingForm::PassMediaCheck(TChatMediaKind kind) {
  TMediaCheckInput in;
  in.Online = services_.Globals->IsOnline;
  in.Visitor = isWebChat_;
  in.MemberCount = members_.Count;
  in.PeerOnline = IsPeerOnline(members_, OwnId(), services_.User->UserList);
  const TMediaCheck check = CheckMediaStart(kind, in);
  if (check.Refusal) {
    if (check.Boxed) {
      Dialogs().ShowInformation(this, *check.Refusal, kPromptCaption);
    } else {
      Dialogs().ShowMessage(this, *check.Refusal);
    }
    return false;
  }
  if (check.Warning) {
    Dialogs().ShowInformation(this, *check.Warning, kPromptCaption);
  }
  return true;
}

void TChatingForm::btnVoideClick() {
  if (!videoDebounce_.Accept(NowMs()) || !PassMediaCheck(TChatMediaKind::Video)) {
    return;
  }
  const TChatPeer peer = MediaPeer();
  if (peer.UserId != 0 && services_.Media != nullptr) {
    services_.Media->StartVideo(*this, peer, peer.Visitor ? false : LargeChunksFor(peer));
  }
}

void TChatingForm::btnAuidoClick() {
  if (!voiceDebounce_.Accept(NowMs()) || !PassMediaCheck(TChatMediaKind::Voice)) {
    return;
  }
  const TChatPeer peer = MediaPeer();
  if (peer.UserId != 0 && services_.Media != nullptr) {
    services_.Media->StartVoice(*this, peer);
  }
}

void TChatingForm::btnRostClick() {
  if (!remoteDebounce_.Accept(NowMs()) || !PassMediaCheck(TChatMediaKind::RemoteDesktop)) {
    return;
  }
  const TChatPeer peer = MediaPeer();
  if (peer.UserId != 0 && services_.Media != nullptr) {
    services_.Media->StartRemoteDesktop(*this, peer, LargeChunksFor(peer));
  }
}

void TChatingForm::btnFileClick() {
  if (!fileDebounce_.Accept(NowMs()) || !PassMediaCheck(TChatMediaKind::File)) {
    return;
  }
  const TChatPeer peer = MediaPeer();
  if (peer.UserId == 0) {
    return;
  }
  const auto file = Dialogs().ChooseFile(this, "请选择要给 " + peer.Name + " 发送的文件");
  if (file && services_.Media != nullptr) {
    services_.Media->SendFile(*this, peer, *file, peer.Visitor ? true : LargeChunksFor(peer));
  }
}

void TChatingForm::BitBtn12Click() {
  if (PassMediaCheck(TChatMediaKind::ScreenCapture) && services_.Media != nullptr) {
    services_.Media->StartScreenCapture(*this);
  }
}

// ---- showing, resizing, painting ----

void TChatingForm::setVisible(bool visible) {
  if (visible && !boundsApplied_) {
    // Left and top are the frame's (as move places it), width and height the
    // window's own.
    const QRect bounds =
        ReadChatFormBounds(services_.Globals->Folders.Program, services_.LoginName);
    resize(bounds.size());
    move(bounds.topLeft());
    lastSavedBounds_ = bounds;
    boundsApplied_ = true;
  }
  QWidget::setVisible(visible);
}

void TChatingForm::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) {
    FormShow();
  }
}

void TChatingForm::FormShow() {
  RemoveUnreadChatForm(services_, this);
  try {
    const std::string caption = isWebChat_
                                    ? BuildWebChatCaption(members_, OwnId(), services_.FindVisitor)
                                    : BuildChatCaption(members_, OwnId(), services_.User->UserList);
    setWindowTitle(Q(caption));
    RefreshInfo();
    inputEdit_->SetChatFont(
        ToChatFont(ReadChatFont(services_.Globals->Folders.Program, services_.LoginName)));
    ApplyTheme(ThemeColor);
  } catch (const std::exception &e) {
    qDebug() << "showing a chat window failed:" << e.what();
  }
}

void TChatingForm::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  FormResize();
}

void TChatingForm::FormResize() {
  SaveBoundsIf(false);
  RefreshInfo();
}

void TChatingForm::SaveBoundsIf(bool onClose) {
  // Until the saved rectangle has been applied, the window's size is its
  // design size, which must not overwrite the user's.
  if (!boundsApplied_) {
    return;
  }
  const QRect bounds(pos(), size());
  const QScreen *shown = screen();
  const QSize screenSize = shown != nullptr ? shown->geometry().size() : QSize(1024, 768);
  const bool save = onClose ? ShouldSaveChatBoundsOnClose(bounds, screenSize)
                            : ShouldSaveChatBounds(bounds, screenSize);
  if (save && bounds != lastSavedBounds_) {
    if (WriteChatFormBounds(services_.Globals->Folders.Program, services_.LoginName, bounds)) {
      lastSavedBounds_ = bounds;
    }
  }
}

void TChatingForm::paintEvent(QPaintEvent *) {
  QPainter p(this);
  QPixmap background;
  if (services_.MainBackground) {
    background = services_.MainBackground();
  }
  if (background.isNull()) {
    p.fillRect(rect(), kFormColor);
    return;
  }
  // The left 200 pixels (full height) of the main window's background,
  // stretched over the whole form.
  const QRect source(0, 0, std::min(200, background.width()), background.height());
  p.drawPixmap(rect(), background, source);
}

void TChatingForm::ApplyTheme(const QColor &color) {
  themeColor_ = color;
  setStyleSheet(ThemeStyleSheet(color));
  ShowArrowPicture();
}

void TChatingForm::ShowArrowPicture() {
  QImage arrow = arrowPictures_[arrowTag_].toImage();
  if (themeColor_.isValid()) {
    TintBitmap(arrow, themeColor_);
  }
  imgArrow_->setPixmap(QPixmap::fromImage(arrow));
}

bool TChatingForm::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::Resize && watched == ptopPanel_) {
    PTOPPanelResize();
  } else if (event->type() == QEvent::MouseButtonRelease) {
    if (watched == imgArrow_) {
      ImgArrowClick();
      return true;
    }
    if (watched == image7_) {
      btnVoideClick();
      return true;
    }
    if (watched == infoLabels_.value("YoujibeiLabel") && isWebChat_) {
      // The visitor's page, in the desktop's browser: http and https only.
      const std::string url = static_cast<QLabel *>(watched)->toolTip().toStdString();
      if (IsWebAddress(url)) {
        QDesktopServices::openUrl(QUrl(Q(url)));
      }
      return true;
    }
  } else if ((event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) &&
             watched == inputEdit_) {
    // A send key typed in the input: the input claims it (so that it is not
    // taken for a new line nor left to the window's accelerator) and the
    // message goes.
    if (QAction *send = SendAcceleratorFor(*static_cast<QKeyEvent *>(event))) {
      if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
      } else {
        send->trigger();
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QAction *TChatingForm::SendAcceleratorFor(const QKeyEvent &key) const {
  Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
  int code = key.key();
  if (code == Qt::Key_Enter) {
    code = Qt::Key_Return;
  }
  const QKeySequence typed(QKeyCombination(modifiers, static_cast<Qt::Key>(code)));
  for (const char *name : {"CtrlEnter1", "Enter1", "AltS1"}) {
    QAction *action = actions_.value(name);
    if (action->isEnabled() && !action->shortcut().isEmpty() && action->shortcut() == typed) {
      return action;
    }
  }
  return nullptr;
}

// ---- closing ----

bool TChatingForm::RunCloseSteps(bool askAboutTasks) {
  if (closed_) {
    return true;
  }
  SaveBoundsIf(true);
  const TChatTaskCounts tasks = CountChatFormTasks(*services_.Globals, this);
  if (askAboutTasks && tasks.Total() > 0 &&
      !Dialogs().AskOkCancel(this, CloseTasksQuestion(tasks.Total()), kPromptCaption)) {
    return false;
  }
  timers_->Stop(timer1_);
  timers_->Stop(inputTimer_);
  FinishMessageTraffic();
  EndChatFormTasks(*services_.Globals, this);
  if (const auto left = LeaveMembers(members_, OwnId())) {
    const TChatMembers before = members_;
    members_ = *left;
    SendPacket(BuildGroupChatChangePacket(OwnId(), before, *left));
  }
  closed_ = true;
  return true;
}

void TChatingForm::closeEvent(QCloseEvent *event) {
  if (!RunCloseSteps(true)) {
    event->ignore();
    return;
  }
  event->accept();
}

void TChatingForm::CloseWindow() {
  RunCloseSteps(false);
  delete this;
}

void TChatingForm::BringToFront() {
  BringWindowToFront(this);
}

} // namespace zarvelin
