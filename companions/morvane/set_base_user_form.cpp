/*
 * Shows staff and friends in two lists side by side, with buttons that add, promote or remove
 * staff. A click hands the selected row's index to the TStaffController, which reports back
 * through OnChanged; Render then refills both lists from the controller. The row index is the only
 * link between the screen and the controller's data. The buttons follow the data module's busy
 * state, so they are disabled while it is busy.
 */
#include "companions/morvane/set_base_user_form.h"

#include "client/translation/multilanguage.h"
#include "companions/morvane/form_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace zarvelin::morvane {

namespace {

// Six headings in the order of TUserItem's fields; SetColumnWidths relies on there being six.
const std::vector<const char *> kUserColumns = {"用户名", "昵称", "来自", "E_Mail", "性别", "生日"};

} // namespace

// Qt::Window makes this a separate top-level window even with a parent, which still deletes it
// along with its other children.
TSetBaseUserForm::TSetBaseUserForm(TDataModule2 &data, IMorvanePrompter &prompter,
                                   TMorvaneSession &session, QWidget *parent)
    : QWidget(parent, Qt::Window),
      controller_(std::make_unique<TStaffController>(data, prompter, session)), data_(data),
      buttons_(this) {
  setObjectName("SetBaseUserForm");
  // Closing deletes the object, so it must be made with new, and whoever keeps a pointer needs one
  // that notices, as the main form's QPointer does.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromUtf8("设置客服人员"));
  resize(760, 380);

  auto *layout = new QVBoxLayout(this);
  auto *lists = new QHBoxLayout;
  auto *left = new QVBoxLayout;
  auto *label1 = new QLabel(QString::fromUtf8("    客服人员列表"), this);
  label1->setObjectName("Label1");
  lvUsers_ = NewListView(this, "LVUsers", kUserColumns);
  left->addWidget(label1);
  left->addWidget(lvUsers_);
  auto *right = new QVBoxLayout;
  auto *label2 = new QLabel(QString::fromUtf8("    好友列表"), this);
  label2->setObjectName("Label2");
  lvUsersFirend_ = NewListView(this, "LVUsersFirend", kUserColumns);
  right->addWidget(label2);
  right->addWidget(lvUsersFirend_);
  lists->addLayout(left);
  lists->addLayout(right);
  layout->addLayout(lists, 1);
  QPushButton *addByName = buttons_.Add("bsSkinButton3", "增加客服");
  QPushButton *makeStaff = buttons_.Add("bsSkinButton1", "设为客服");
  QPushButton *removeStaff = buttons_.Add("bsSkinButton2", "取消客服");
  layout->addLayout(buttons_.Layout());

  controller_->OnChanged = [this] { Render(); };
  connect(addByName, &QPushButton::clicked, this, [this] { controller_->AskAndAddStaff(); });
  // The row is looked up at the click, not here. This button reads the friends list and the next
  // one the staff list; with nothing selected the controller gets -1.
  connect(makeStaff, &QPushButton::clicked, this,
          [this] { controller_->MakeFriendStaff(SelectedRow(lvUsersFirend_)); });
  connect(removeStaff, &QPushButton::clicked, this,
          [this] { controller_->RemoveStaffAt(SelectedRow(lvUsers_)); });
  // With `this` as the receiver, Qt drops the connection when the window is deleted, so a later
  // signal does not reach a dead object.
  connect(&data_, &TDataModule2::BusyChanged, this, &TSetBaseUserForm::SetBusy);
  new TMinimiseCloser(this);

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("Label1", ComponentFamily::Label, label1);
  translator->AddComponent("LVUsers", ComponentFamily::ListView, lvUsers_);
  translator->AddComponent("Label2", ComponentFamily::Label, label2);
  translator->AddComponent("LVUsersFirend", ComponentFamily::ListView, lvUsersFirend_);
  buttons_.Register(*translator);
  // Switched on only after the labels, lists and buttons have been registered.
  translator->SetActive(true);
  SetColumnWidths();
  // A BusyChanged sent before the connection was made is missed, so the present state is read
  // directly.
  SetBusy(data_.Busy());
}

TSetBaseUserForm::~TSetBaseUserForm() = default;

// Gives -1 when nothing is selected; of several selected rows the first in Qt's list counts.
int TSetBaseUserForm::SelectedRow(QTreeWidget *list) {
  const QList<QTreeWidgetItem *> selected = list->selectedItems();
  return selected.isEmpty() ? -1 : list->indexOfTopLevelItem(selected.front());
}

void TSetBaseUserForm::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  SetColumnWidths();
}

// The integer division leaves up to five pixels over: a list 380 wide gets six columns of 63,
// together 378.
void TSetBaseUserForm::SetColumnWidths() {
  for (QTreeWidget *list : {lvUsers_, lvUsersFirend_}) {
    for (int i = 0; i < 6; ++i) {
      list->setColumnWidth(i, list->width() / 6);
    }
  }
}

void TSetBaseUserForm::SetBusy(bool busy) {
  buttons_.SetEnabled(!busy);
}

// The rows must keep the controller's order, because SelectedRow's index is later handed back to
// it unchanged. Sorting or leaving out rows here would make the buttons act on the wrong user.
void TSetBaseUserForm::Render() {
  std::vector<std::vector<std::string>> staff;
  for (const TUserItem &u : controller_->Staff()) {
    staff.push_back(UserRow(u));
  }
  FillList(lvUsers_, staff);
  std::vector<std::vector<std::string>> friends;
  for (const TUserItem &u : controller_->Friends()) {
    friends.push_back(UserRow(u));
  }
  FillList(lvUsersFirend_, friends);
  SetBusy(data_.Busy());
}

} // namespace zarvelin::morvane
