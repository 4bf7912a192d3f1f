/*
 * Builds the main window and links it to a TMainController that holds the state. Widget signals go
 * into the controller as commands or stored inputs; its OnChanged callback comes back to Render(),
 * which copies the state into the widgets. Version counters tell Render() when a list must be
 * refilled, and signal blockers stop its own updates from returning as user actions. SetBusy()
 * combines the data module's busy state with the controller's paging limits. The first show event
 * starts the login, once the widgets and callbacks are in place.
 */
#include "companions/morvane/main_form.h"

#include "client/translation/multilanguage.h"
#include "companions/morvane/answer_form.h"
#include "companions/morvane/form_helpers.h"
#include "companions/morvane/set_base_user_form.h"
#include "companions/morvane/web_timer_form.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace zarvelin::morvane {

namespace {

QLabel *NewLabel(QWidget *parent, const char *name, const char *caption) {
  auto *label = new QLabel(QString::fromUtf8(caption), parent);
  label->setObjectName(name);
  // Plain text keeps a sender or receiver name that contains markup from being drawn as rich text,
  // which a label would otherwise detect by itself.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton *NewButton(QWidget *parent, const char *name, const char *caption) {
  auto *button = new QPushButton(QString::fromUtf8(caption), parent);
  button->setObjectName(name);
  return button;
}

} // namespace

TMainForm::TMainForm(TDataModule2 &data, IMorvanePrompter &prompter, const SecretStore &secrets,
                     QWidget *parent)
    : QMainWindow(parent), controller_(std::make_unique<TMainController>(data, prompter, secrets)),
      data_(data), prompter_(prompter) {
  setObjectName("MainForm");
  setWindowTitle(QString::fromUtf8(kApplicationTitle));
  resize(692, 373);
  if (const QScreen *screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Half the window size is taken from the centre of the usable area. For 692 by 373 the offset
    // is 346 and 186, so a centre of (959, 539) puts the corner at (613, 353).
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  // The widgets must exist before Render() runs, since it writes to them without null tests. The
  // handlers connected inside use controller_, which the initialiser list has already made.
  BuildWidgets();
  controller_->OnChanged = [this] { Render(); };
  // The exit code is not used here; the window just closes, and closeEvent() tells the owner
  // through OnClosed.
  controller_->OnEnd = [this](int) { close(); };
  connect(&data_, &TDataModule2::BusyChanged, this, &TMainForm::SetBusy);
  new TMinimiseCloser(this);
  Render();
}

TMainForm::~TMainForm() = default;

void TMainForm::BuildWidgets() {
  auto *translator = new TMultilanguage(this);

  // Main menu.
  auto *menus = new QMenuBar(this);
  menus->setObjectName("MainMenu1");
  setMenuBar(menus);
  QMenu *file = menus->addMenu(QString::fromUtf8("文件"));
  file->menuAction()->setObjectName("N1");
  QAction *n3 = file->addAction(QString::fromUtf8("导出"));
  n3->setObjectName("N3");
  QAction *n5 = file->addAction(QString::fromUtf8("查看网页客户的访问时间"));
  n5->setObjectName("N5");
  QAction *n6 = file->addAction(QString::fromUtf8("设置网页用户自动回答问题"));
  n6->setObjectName("N6");
  QMenu *operate = menus->addMenu(QString::fromUtf8("操作"));
  operate->menuAction()->setObjectName("N2");
  QAction *n4 = operate->addAction(QString::fromUtf8("查询"));
  n4->setObjectName("N4");
  // Kept so that SetBusy() can turn off the menu commands together.
  actions_ = {n3, n5, n6, n4};

  // Two tool bars, kept in place by the window's layout.
  auto toolButton = [this](QToolBar *bar, const char *name, const char *caption) {
    auto *b = new QToolButton(bar);
    b->setObjectName(name);
    b->setText(QString::fromUtf8(caption));
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    bar->addWidget(b);
    // Buttons made by this helper join the list that SetBusy() walks, so a new one is covered
    // without further work.
    toolButtons_.push_back(b);
    return b;
  };
  auto *toolBar1 = new QToolBar(this);
  toolBar1->setObjectName("ToolBar1");
  toolBar1->setMovable(false);
  addToolBar(Qt::TopToolBarArea, toolBar1);
  QToolButton *outFile = toolButton(toolBar1, "OutFileButton", "导出");
  QToolButton *deleteButton = toolButton(toolBar1, "DeleteButton", "删除");
  QToolButton *resh = toolButton(toolBar1, "ReshButton", "刷新");
  // A tool bar wraps an added widget in an action, and visibility is governed by that action
  // rather than by the widget. Index 1 is the second button added, so a button inserted before it
  // would shift the index and hide the wrong one.
  toolBar1->actions().at(1)->setVisible(false); // DeleteButton: hidden, no command
  auto *toolBar2 = new QToolBar(this);
  toolBar2->setObjectName("ToolBar2");
  toolBar2->setMovable(false);
  addToolBar(Qt::TopToolBarArea, toolBar2);
  QToolButton *setButton = toolButton(toolBar2, "SetButton", "客服设置");
  QToolButton *question = toolButton(toolBar2, "QuestionButton", "自动应答");

  auto *central = new QWidget(this);
  setCentralWidget(central);
  auto *layout = new QVBoxLayout(central);
  layout->setContentsMargins(4, 4, 4, 4);
  lvUsers_ = NewListView(central, "LVUsers", {"用户名", "昵称", "来自", "E_Mail", "性别", "生日"});
  layout->addWidget(lvUsers_, 2);

  auto *filter = new QHBoxLayout;
  QLabel *label1 = NewLabel(central, "Label1", "客户ID：");
  webUserIDedit_ = new QLineEdit(central);
  webUserIDedit_->setObjectName("WebUserIDedit");
  QLabel *label2 = NewLabel(central, "Label2", "关键字：");
  edtiText_ = new QLineEdit(central);
  edtiText_->setObjectName("EdtiText");
  QLabel *label3 = NewLabel(central, "Label3", "每页个数：");
  pageLengthSelComBox_ = new QComboBox(central);
  pageLengthSelComBox_->setObjectName("PageLengthSelComBox");
  // The order must match kPageLengths in the controller, as only the entry's index is passed on:
  // index 1 means 40 rows.
  pageLengthSelComBox_->addItems({QString::fromUtf8("每页20 条"), QString::fromUtf8("每页40 条"),
                                  QString::fromUtf8("每页80 条")});
  bsSkinButton1_ = NewButton(central, "bsSkinButton1", "查询");
  filter->addWidget(label1);
  filter->addWidget(webUserIDedit_, 1);
  filter->addWidget(label2);
  filter->addWidget(edtiText_, 2);
  filter->addWidget(label3);
  filter->addWidget(pageLengthSelComBox_);
  filter->addWidget(bsSkinButton1_);
  layout->addLayout(filter);

  messageView_ = NewListView(central, "MessageView", {"发送时间", "发送人", "接收人", "消息内容"});
  layout->addWidget(messageView_, 4);

  auto *paging = new QHBoxLayout;
  // Starts empty and is not registered with the translator; Render() fills it from the
  // controller's page label.
  label4_ = NewLabel(central, "Label4", "");
  bsSkinButton2_ = NewButton(central, "bsSkinButton2", "首页");
  bsSkinButton3_ = NewButton(central, "bsSkinButton3", "上一页");
  // Button 5 is the next page and button 4 the last, so the numbers do not follow the order on
  // screen.
  bsSkinButton5_ = NewButton(central, "bsSkinButton5", "下一页");
  bsSkinButton4_ = NewButton(central, "bsSkinButton4", "尾页");
  paging->addWidget(label4_);
  paging->addStretch();
  paging->addWidget(bsSkinButton2_);
  paging->addWidget(bsSkinButton3_);
  paging->addWidget(bsSkinButton5_);
  paging->addWidget(bsSkinButton4_);
  layout->addLayout(paging);

  auto *details = new QHBoxLayout;
  sendTime_ = NewLabel(central, "SendTime", "时间：");
  sendPeople_ = NewLabel(central, "SendPeople", "发信人：");
  recPeople_ = NewLabel(central, "RecPeople", "收件人：");
  details->addWidget(sendTime_, 2);
  details->addWidget(sendPeople_, 1);
  details->addWidget(recPeople_, 1);
  layout->addLayout(details);
  rxRichEdit1_ = new QPlainTextEdit(central);
  rxRichEdit1_->setObjectName("RxRichEdit1");
  rxRichEdit1_->setReadOnly(true);
  // The messages get the room; the memo shows the selected one.
  rxRichEdit1_->setMaximumHeight(56);
  layout->addWidget(rxRichEdit1_, 1);

  // Commands.
  for (QAction *a : {n3}) {
    connect(a, &QAction::triggered, this, [this] { controller_->Export(); });
  }
  connect(outFile, &QToolButton::clicked, this, [this] { controller_->Export(); });
  connect(n4, &QAction::triggered, this, [this] { controller_->Query(); });
  connect(bsSkinButton1_, &QPushButton::clicked, this, [this] { controller_->Query(); });
  connect(n5, &QAction::triggered, this, &TMainForm::ShowWebTimerForm);
  connect(n6, &QAction::triggered, this, &TMainForm::ShowAnswerForm);
  connect(question, &QToolButton::clicked, this, &TMainForm::ShowAnswerForm);
  connect(setButton, &QToolButton::clicked, this, &TMainForm::ShowSetBaseUserForm);
  connect(resh, &QToolButton::clicked, this, [this] { controller_->ReloadUsers(); });
  connect(bsSkinButton2_, &QPushButton::clicked, this, [this] { controller_->FirstPage(); });
  connect(bsSkinButton3_, &QPushButton::clicked, this, [this] { controller_->PriorPage(); });
  connect(bsSkinButton5_, &QPushButton::clicked, this, [this] { controller_->NextPage(); });
  connect(bsSkinButton4_, &QPushButton::clicked, this, [this] { controller_->LastPage(); });
  // Connected after the entries were added, so the index change caused by filling the box does not
  // reach the controller. Its default of 20 already agrees with the first entry.
  connect(pageLengthSelComBox_, &QComboBox::currentIndexChanged, this,
          [this](int index) { controller_->SetPageLengthIndex(index); });
  // Each edit only stores the text; the next query reads it. The same holds for the customer ID
  // box below.
  connect(edtiText_, &QLineEdit::textChanged, this,
          [this](const QString &t) { controller_->SetKeyword(t.toStdString()); });
  connect(webUserIDedit_, &QLineEdit::textChanged, this,
          [this](const QString &t) { controller_->SetVisitorFilter(t.toStdString()); });
  // Without a current item the selection is cleared with -1, and the query and paging commands
  // then do nothing.
  connect(lvUsers_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
    controller_->SelectUser(item != nullptr ? lvUsers_->indexOfTopLevelItem(item) : -1);
  });
  connect(messageView_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
    // A null item is ignored here, so the details of the last chosen message stay when there is no
    // current row.
    if (item != nullptr) {
      controller_->SelectMessage(messageView_->indexOfTopLevelItem(item));
    }
  });

  // Translation, in design order.
  translator->AddComponent("MainMenu1", ComponentFamily::MainMenu, menus);
  // The hidden delete button is registered too.
  for (QToolButton *b : {outFile, deleteButton, resh, setButton, question}) {
    translator->AddComponent(b->objectName().toStdString(), ComponentFamily::ToolButton, b);
  }
  translator->AddComponent("LVUsers", ComponentFamily::ListView, lvUsers_);
  translator->AddComponent("Label1", ComponentFamily::Label, label1);
  translator->AddComponent("Label2", ComponentFamily::Label, label2);
  translator->AddComponent("Label3", ComponentFamily::Label, label3);
  translator->AddComponent("PageLengthSelComBox", ComponentFamily::ComboBox, pageLengthSelComBox_);
  translator->AddComponent("bsSkinButton1", ComponentFamily::Button, bsSkinButton1_);
  translator->AddComponent("MessageView", ComponentFamily::ListView, messageView_);
  for (QPushButton *b : {bsSkinButton2_, bsSkinButton3_, bsSkinButton5_, bsSkinButton4_}) {
    translator->AddComponent(b->objectName().toStdString(), ComponentFamily::Button, b);
  }
  translator->AddComponent("SendTime", ComponentFamily::Label, sendTime_);
  translator->AddComponent("SendPeople", ComponentFamily::Label, sendPeople_);
  translator->AddComponent("RecPeople", ComponentFamily::Label, recPeople_);
  translator->SetActive(true);
}

void TMainForm::showEvent(QShowEvent *event) {
  QMainWindow::showEvent(event);
  // A window gets a show event each time it appears again, for example after being hidden. The
  // flag keeps the column set-up and the login to the first one.
  if (started_) {
    return;
  }
  started_ = true;
  // Columns: the users a sixth each; the messages 100, 100, 100 and the rest.
  for (int i = 0; i < 6; ++i) {
    // Widths are read here because the layout has not yet sized the lists in the constructor. The
    // division drops the remainder: 680 / 6 gives 113, leaving 2 pixels over.
    lvUsers_->setColumnWidth(i, lvUsers_->width() / 6);
  }
  const int w = messageView_->width();
  messageView_->setColumnWidth(0, 100);
  messageView_->setColumnWidth(1, 100);
  messageView_->setColumnWidth(2, 100);
  // The first three columns take 300. A list 680 wide leaves 380 for the text, and one narrower
  // than 300 gives 0 instead of a negative width.
  messageView_->setColumnWidth(3, std::max(0, w - 300));
  columnsBuilt_ = true;
  // Started last, after the columns are set; the answer arrives later through the completion
  // function, which triggers Render().
  controller_->LoginAndLoadUsers();
}

void TMainForm::resizeEvent(QResizeEvent *event) {
  QMainWindow::resizeEvent(event);
  // Resize events that come before the first show leave the columns alone.
  if (!columnsBuilt_) {
    return;
  }
  const int w = messageView_->width();
  for (int i = 0; i < 6; ++i) {
    lvUsers_->setColumnWidth(i, w / 6);
  }
  messageView_->setColumnWidth(0, 150);
  messageView_->setColumnWidth(1, 100);
  messageView_->setColumnWidth(2, 100);
  messageView_->setColumnWidth(3, std::max(0, w - 150));
}

void TMainForm::closeEvent(QCloseEvent *event) {
  for (QWidget *w :
       std::initializer_list<QWidget *>{webTimerForm_, setBaseUserForm_, answerForm_}) {
    // These windows are created on first use, so a pointer is null if its window was never opened.
    if (w != nullptr) {
      w->close();
    }
  }
  QMainWindow::closeEvent(event);
  // OnClosed runs only after the base class has handled the event and the close still stands, so a
  // refused close is not reported.
  if (event->isAccepted() && OnClosed) {
    OnClosed();
  }
}

void TMainForm::ShowWebTimerForm() {
  // The window is made once and reused, so closing and reopening it continues with the same
  // object.
  if (webTimerForm_ == nullptr) {
    webTimerForm_ = new TWebTimerForm(data_, prompter_, controller_->Session(), this);
  }
  // showNormal() also takes the window out of a minimised state, which show() would keep.
  webTimerForm_->showNormal();
  webTimerForm_->raise();
}

void TMainForm::ShowAnswerForm() {
  if (answerForm_ == nullptr) {
    answerForm_ = new TanswerForm(data_, prompter_, controller_->Session(), this);
  }
  answerForm_->show();
  answerForm_->raise();
}

void TMainForm::ShowSetBaseUserForm() {
  if (setBaseUserForm_ == nullptr) {
    setBaseUserForm_ = new TSetBaseUserForm(data_, prompter_, controller_->Session(), this);
  }
  const std::int32_t user = controller_->Session().UserID;
  // Both lists are requested at each opening, not just when the window is made, so they follow the
  // UserID that the latest login or reload put in the session.
  setBaseUserForm_->Controller().LoadStaffList(user);
  setBaseUserForm_->Controller().LoadFriendList(user);
  setBaseUserForm_->show();
  setBaseUserForm_->raise();
}

// Runs when the busy state changes and at the end of each Render(). The paging buttons need both
// conditions: when idle on page 1 of 3, first and previous are off while next and last are on;
// while busy all four are off.
void TMainForm::SetBusy(bool busy) {
  const bool idle = !busy;
  for (QAction *a : actions_) {
    a->setEnabled(idle);
  }
  for (QToolButton *b : toolButtons_) {
    b->setEnabled(idle);
  }
  bsSkinButton1_->setEnabled(idle);
  bsSkinButton2_->setEnabled(idle && controller_->FirstEnabled());
  bsSkinButton3_->setEnabled(idle && controller_->PriorEnabled());
  bsSkinButton5_->setEnabled(idle && controller_->NextEnabled());
  bsSkinButton4_->setEnabled(idle && controller_->LastEnabled());
}

// May run again from within a user action: choosing a message calls Changed(), which comes back
// here. The version numbers are then equal, so the lists are not refilled and the row just chosen
// survives.
void TMainForm::Render() {
  const TMainController &c = *controller_;
  if (usersShown_ != c.UsersVersion()) {
    usersShown_ = c.UsersVersion();
    // Refilling changes the current item. Without the blocker that would reach SelectUser() and
    // overwrite the controller's selection.
    const QSignalBlocker blocker(lvUsers_);
    std::vector<std::vector<std::string>> rows;
    for (const TUserItem &u : c.Users()) {
      rows.push_back(UserRow(u));
    }
    FillList(lvUsers_, rows);
  }
  // Done after the refill so that the row exists. This is how a choice made by SelectUserByLogin()
  // becomes visible, and the blocker keeps it from being sent back as a new selection.
  if (c.SelectedUser() >= 0 && c.SelectedUser() < lvUsers_->topLevelItemCount()) {
    const QSignalBlocker blocker(lvUsers_);
    lvUsers_->setCurrentItem(lvUsers_->topLevelItem(c.SelectedUser()));
  }
  if (messagesShown_ != c.MessagesVersion()) {
    messagesShown_ = c.MessagesVersion();
    // Without this, a change of current item during the refill would call SelectMessage() and
    // enter Render() again halfway through.
    const QSignalBlocker blocker(messageView_);
    std::vector<std::vector<std::string>> rows;
    for (const TMessageItem &m : c.Messages()) {
      rows.push_back({m.Time, m.Sender, m.Receiver, m.Content});
    }
    FillList(messageView_, rows);
  }
  label4_->setText(Q(c.PageLabelText()));
  sendTime_->setText(Q(c.SendTimeText()));
  sendPeople_->setText(Q(c.SendPeopleText()));
  recPeople_->setText(Q(c.RecPeopleText()));
  // Setting the text resets the cursor and scroll position, so it is done only when the content
  // differs.
  if (rxRichEdit1_->toPlainText().toStdString() != c.MemoText()) {
    rxRichEdit1_->setPlainText(Q(c.MemoText()));
  }
  // Called last because the page number or count may have changed without a change of busy state,
  // and the paging buttons depend on both.
  SetBusy(data_.Busy());
}

} // namespace zarvelin::morvane
