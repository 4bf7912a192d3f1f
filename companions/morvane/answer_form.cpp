/*
 * Builds the answer list window and wires it to a TAnswerController: clicks call the controller,
 * and its OnChanged redraws the whole list from Items(). Rows are filled in the order of Items(),
 * so the selected row number serves directly as the index for Modify and Delete; sorting the
 * widget would break that. The buttons follow the data module's busy state.
 */
#include "companions/morvane/answer_form.h"

#include "client/translation/multilanguage.h"
#include "companions/morvane/form_helpers.h"

#include <QHBoxLayout>

#include <QMenu>
#include <QPushButton>
#include <QShowEvent>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace zarvelin::morvane {

TanswerForm::TanswerForm(TDataModule2 &data, IMorvanePrompter &prompter,
                         const TMorvaneSession &session, QWidget *parent)
    : QWidget(parent, Qt::Window),
      controller_(std::make_unique<TAnswerController>(data, prompter, session)), data_(data),
      buttons_(this) {
  setObjectName("answerForm");
  // Closing deletes the form and its controller, so the form must be created with new; completions
  // still on their way are then dropped. The TMinimiseCloser below makes minimising close the
  // window as well.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromUtf8("自动应答设置"));
  // The window is not visible yet, so Qt holds the resize event back until it is shown;
  // resizeEvent uses lvAnswer_, which does not exist at this point.
  resize(600, 400);

  auto *layout = new QVBoxLayout(this);
  lvAnswer_ = NewListView(this, "LVAnswer", {"ID", "UserID", "问题", "答案", "点击数"});
  lvAnswer_->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(lvAnswer_, 1);
  QPushButton *refresh = buttons_.Add("bsSkinButton1", "刷新");
  QPushButton *add = buttons_.Add("bsSkinButton2", "增加");
  QPushButton *modify = buttons_.Add("bsSkinButton4", "修改");
  QPushButton *remove = buttons_.Add("bsSkinButton3", "删除");
  layout->addLayout(buttons_.Layout());

  // The popup's items carry no command.
  popup_ = new QMenu(this);
  popup_->setObjectName("PopupMenu1");
  popup_->addAction(QString::fromUtf8("删除"))->setObjectName("N1");
  popup_->addAction(QString::fromUtf8("修改"))->setObjectName("N2");
  popup_->addAction(QString::fromUtf8("添加"))->setObjectName("N3");
  connect(lvAnswer_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &at) { popup_->popup(lvAnswer_->viewport()->mapToGlobal(at)); });

  controller_->OnChanged = [this] { Render(); };
  connect(refresh, &QPushButton::clicked, this, [this] { controller_->Refresh(); });
  connect(add, &QPushButton::clicked, this, [this] { controller_->Add(); });
  connect(modify, &QPushButton::clicked, this, [this] { controller_->Modify(SelectedRow()); });
  connect(remove, &QPushButton::clicked, this, [this] { controller_->Delete(SelectedRow()); });
  connect(&data_, &TDataModule2::BusyChanged, this, &TanswerForm::SetBusy);
  new TMinimiseCloser(this);

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("LVAnswer", ComponentFamily::ListView, lvAnswer_);
  buttons_.Register(*translator);
  translator->AddComponent("PopupMenu1", ComponentFamily::PopupMenu, popup_);
  translator->SetActive(true);
  SetColumnWidths();
  // BusyChanged reports only transitions, so a form opened while a job is already out has to read
  // the current state itself.
  SetBusy(data_.Busy());
}

TanswerForm::~TanswerForm() = default;

int TanswerForm::SelectedRow() const {
  const QList<QTreeWidgetItem *> selected = lvAnswer_->selectedItems();
  return selected.isEmpty() ? -1 : lvAnswer_->indexOfTopLevelItem(selected.front());
}

void TanswerForm::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example on restoring the window, and
  // do not fetch again.
  if (!event->spontaneous()) {
    controller_->Refresh();
  }
}

void TanswerForm::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  SetColumnWidths();
}

void TanswerForm::SetColumnWidths() {
  // The two text columns share what the click count's 100 pixels leave: a list 580 wide gives them
  // 240 each. Below 100 the result is held at 0.
  const int half = std::max(0, (lvAnswer_->width() - 100) / 2);
  lvAnswer_->setColumnWidth(0, 0);
  lvAnswer_->setColumnWidth(1, 0);
  lvAnswer_->setColumnHidden(0, true);
  lvAnswer_->setColumnHidden(1, true);
  lvAnswer_->setColumnWidth(2, half);
  lvAnswer_->setColumnWidth(3, half);
  lvAnswer_->setColumnWidth(4, 100);
}

void TanswerForm::SetBusy(bool busy) {
  buttons_.SetEnabled(!busy);
}

void TanswerForm::Render() {
  std::vector<std::vector<std::string>> rows;
  for (const TAnswerItem &i : controller_->Items()) {
    rows.push_back({std::to_string(i.ID), std::to_string(i.Owner), AnswerCellText(i.Question),
                    AnswerCellText(i.Answer), i.ClickCount});
  }
  FillList(lvAnswer_, rows);
  // During a completion the finished job is still counted, so the buttons stay disabled here until
  // BusyChanged(false) follows.
  SetBusy(data_.Busy());
}

} // namespace zarvelin::morvane
