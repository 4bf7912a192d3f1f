/*
 * Builds a window with a visitor list, a pager and a session list, and keeps it in step with a
 * controller. User actions go to the controller as calls, and its OnChanged callback leads back to
 * Render, which redraws from the controller's state. The first load is asked for when the window
 * is first shown, not when it is built. Both Render and the data module's busy signal end in
 * SetBusy, which decides what can be clicked.
 */
#include "companions/morvane/web_timer_form.h"

#include "client/translation/multilanguage.h"
#include "companions/morvane/form_helpers.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace zarvelin::morvane {

TWebTimerForm::TWebTimerForm(TDataModule2 &data, IMorvanePrompter &prompter,
                             const TMorvaneSession &session, QWidget *parent)
    : QWidget(parent, Qt::Window),
      controller_(std::make_unique<TWebTimerController>(data, prompter, session)), data_(data) {
  setObjectName("WebTimerForm");
  // Qt deletes the form once it closes, so it must be made with new, and a pointer kept past the
  // close dangles.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromUtf8("网页访客会话时间查询"));
  resize(640, 420);

  auto *layout = new QVBoxLayout(this);
  lvUsers_ =
      NewListView(this, "LVUsers",
                  {"网页用户ID", "最近登陆时间", "登陆次数", "最近登陆使用的IP", "最近浏览的网页"});
  layout->addWidget(lvUsers_, 3);
  auto *paging = new QHBoxLayout;
  bsSkinButton2_ = new QPushButton(QString::fromUtf8("上一页"), this);
  bsSkinButton2_->setObjectName("bsSkinButton2");
  bsSkinButton3_ = new QPushButton(QString::fromUtf8("下一页"), this);
  bsSkinButton3_->setObjectName("bsSkinButton3");
  auto *label1 = new QLabel(QString::fromUtf8("第"), this);
  label1->setObjectName("Label1");
  bsSkinComboBox1_ = new QComboBox(this);
  bsSkinComboBox1_->setObjectName("bsSkinComboBox1");
  auto *label2 = new QLabel(QString::fromUtf8("页"), this);
  label2->setObjectName("Label2");
  paging->addStretch();
  paging->addWidget(bsSkinButton2_);
  paging->addWidget(bsSkinButton3_);
  paging->addWidget(label1);
  paging->addWidget(bsSkinComboBox1_);
  paging->addWidget(label2);
  layout->addLayout(paging);
  bsSkinListView1_ = NewListView(this, "bsSkinListView1",
                                 {"网页用户ID", "用户名", "开始会话时间", "结束会话时间"});
  layout->addWidget(bsSkinListView1_, 2);

  // Set after the widgets exist, because Render touches them. The bare `this` is enough, as the
  // form owns the controller.
  controller_->OnChanged = [this] { Render(); };
  connect(bsSkinButton2_, &QPushButton::clicked, this, [this] { controller_->PriorPage(); });
  connect(bsSkinButton3_, &QPushButton::clicked, this, [this] { controller_->NextPage(); });
  connect(bsSkinComboBox1_, &QComboBox::currentIndexChanged, this,
          [this](int index) { controller_->ChoosePage(index); });
  // Qt passes a null item when the list loses its current row, and there is nothing to select
  // then. The controller gets the row number, so the rows must keep the order of Visitors().
  connect(lvUsers_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
    if (item != nullptr) {
      controller_->SelectVisitor(lvUsers_->indexOfTopLevelItem(item));
    }
  });
  // With `this` as the receiver, Qt drops the connection when the form dies, even if the data
  // module lives on.
  connect(&data_, &TDataModule2::BusyChanged, this, &TWebTimerForm::SetBusy);
  new TMinimiseCloser(this);

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("LVUsers", ComponentFamily::ListView, lvUsers_);
  translator->AddComponent("bsSkinButton2", ComponentFamily::Button, bsSkinButton2_);
  translator->AddComponent("bsSkinButton3", ComponentFamily::Button, bsSkinButton3_);
  translator->AddComponent("Label1", ComponentFamily::Label, label1);
  translator->AddComponent("Label2", ComponentFamily::Label, label2);
  translator->AddComponent("bsSkinListView1", ComponentFamily::ListView, bsSkinListView1_);
  translator->SetActive(true);
  // Gives the buttons their enabled state before any signal has arrived.
  Render();
}

TWebTimerForm::~TWebTimerForm() = default;

void TWebTimerForm::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // A window gets a show event each time it is shown again, so the flag keeps the first load from
  // being repeated.
  if (!shownOnce_) {
    shownOnce_ = true;
    columnsBuilt_ = true;
    SetColumnWidths();
    controller_->LoadWebUserPage();
  }
}

void TWebTimerForm::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // A resize can arrive before the first show. The widths are left alone until then, and showEvent
  // sets them.
  if (columnsBuilt_) {
    SetColumnWidths();
  }
}

// Both lists take their widths from the visitor list. At w = 600 the visitor columns get 120 each
// and the session columns 150, 150, 120 and 150, which is 570 and leaves 30 free.
void TWebTimerForm::SetColumnWidths() {
  const int w = lvUsers_->width();
  for (int i = 0; i < 5; ++i) {
    lvUsers_->setColumnWidth(i, w / 5);
  }
  bsSkinListView1_->setColumnWidth(0, w / 4);
  bsSkinListView1_->setColumnWidth(1, w / 4);
  bsSkinListView1_->setColumnWidth(2, w / 5);
  bsSkinListView1_->setColumnWidth(3, w / 4);
}

// Paging needs both an idle data module and a page in that direction. The session list is left out
// because nothing here starts a request from it.
void TWebTimerForm::SetBusy(bool busy) {
  const bool idle = !busy;
  bsSkinButton2_->setEnabled(idle && controller_->PriorEnabled());
  bsSkinButton3_->setEnabled(idle && controller_->NextEnabled());
  bsSkinComboBox1_->setEnabled(idle);
  lvUsers_->setEnabled(idle);
}

void TWebTimerForm::Render() {
  {
    // Refilled without its change signal, which would load a page.
    const QSignalBlocker blocker(bsSkinComboBox1_);
    // Emptying the box moves its index to -1 and the first added item moves it to 0, and each move
    // would otherwise reach ChoosePage.
    bsSkinComboBox1_->clear();
    for (const std::string &item : controller_->PageItems()) {
      bsSkinComboBox1_->addItem(Q(item));
    }
    bsSkinComboBox1_->setCurrentIndex(controller_->PageIndex());
  }
  std::vector<std::vector<std::string>> visitors;
  for (const TVisitorItem &v : controller_->Visitors()) {
    visitors.push_back({v.WebID, v.LastTimer, v.LoginCount, v.IP, v.WebAddress});
  }
  // Without a new version the rows, and with them the user's current row, stay as they are. This
  // matters when only the sessions have changed.
  if (visitorsShown_ != controller_->VisitorsVersion()) {
    visitorsShown_ = controller_->VisitorsVersion();
    // Filling can move the current item, which would call SelectVisitor without a choice by the
    // user.
    const QSignalBlocker blocker(lvUsers_);
    FillList(lvUsers_, visitors);
  }
  std::vector<std::vector<std::string>> sessions;
  for (const TVisitorSessionItem &s : controller_->Sessions()) {
    sessions.push_back({s.WebUserID, s.LoginName, s.Begin, s.End});
  }
  FillList(bsSkinListView1_, sessions);
  // The page position may just have changed, so the enabled states are worked out again here.
  SetBusy(data_.Busy());
}

} // namespace zarvelin::morvane
