/*
 * Lets the user pick contacts from a tree of groups and tells the caller which ones were chosen.
 * The constructor builds the widgets, fills the tree from its own copies of the groups and
 * contacts, and then sets the OK button. From there each check or selection change asks
 * ChosenIds() again and enables OK when it is not empty. The two node vectors tie the tree to the
 * copies: contactNodes_ has the same indexes as setup_.Contacts and must keep them.
 */
#include "client/chat/sel_user_form.h"
#include "shared/base/qt_text.h"

#include "client/translation/multilanguage.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace zarvelin {

namespace {

constexpr std::int32_t kFallbackGroupId = 1;
constexpr const char *kOfflineState = "断开";
// A node carries one of the two roles; the expand and collapse handlers tell a group by its valid
// kGroupRole.
constexpr int kContactRole = Qt::UserRole;   // a contact node: its user id
constexpr int kGroupRole = Qt::UserRole + 1; // a group node: its group id

} // namespace

TSelUserForm::TSelUserForm(QWidget *parent, TSelUserSetup setup)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), setup_(std::move(setup)) {
  setObjectName(QStringLiteral("SelUserForm"));
  setWindowTitle(QStringLiteral("选择用户"));
  resize(324, 378);
  auto *layout = new QVBoxLayout(this);
  tree_ = new QTreeWidget(this);
  tree_->setObjectName(QStringLiteral("VirtualStringTree1"));
  tree_->setColumnCount(1);
  tree_->setColumnWidth(0, 150);
  tree_->header()->hide();
  tree_->setSelectionMode(setup_.SingleChoice ? QAbstractItemView::SingleSelection
                                              : QAbstractItemView::ExtendedSelection);
  layout->addWidget(tree_, 1);
  auto *buttons = new QHBoxLayout();
  buttons->addStretch(1);
  ok_ = new QPushButton(QStringLiteral("确定"), this);
  ok_->setObjectName(QStringLiteral("bsSkinButton1"));
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  cancel_->setObjectName(QStringLiteral("bsSkinButton2"));
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(tree_, &QTreeWidget::itemChanged, this, [this] { UpdateOk(); });
  connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateOk(); });
  // The handlers call TreeImage unchecked, and calling an empty std::function throws, so they are
  // connected only when there is one.
  if (setup_.TreeImage) {
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem *item) {
      if (item->data(0, kGroupRole).isValid()) {
        item->setIcon(0, QIcon(setup_.TreeImage(0)));
      }
    });
    connect(tree_, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem *item) {
      if (item->data(0, kGroupRole).isValid()) {
        item->setIcon(0, QIcon(setup_.TreeImage(1)));
      }
    });
  }
  Fill();
  RegisterTranslation();
  // Fill() blocks the tree's signals, so OK needs this first update by hand.
  UpdateOk();
}

void TSelUserForm::RegisterTranslation() {
  auto *translator = new TMultilanguage(this); // Qt parenting
  translator->AddComponent("bsSkinButton1", ComponentFamily::Button, ok_);
  translator->AddComponent("bsSkinButton2", ComponentFamily::Button, cancel_);
  translator->SetActive(true);
}

void TSelUserForm::Fill() {
  // Any height other than 20 becomes 28.
  const int height = setup_.NodeHeight == 20 ? 20 : 28;
  const bool checks = !setup_.SingleChoice;
  tree_->clear();
  groupNodes_.clear();
  contactNodes_.assign(setup_.Contacts.size(), nullptr);
  // Setting flags, icons and check states would emit itemChanged and run UpdateOk() over the
  // contacts for every node.
  const QSignalBlocker quiet(tree_);
  for (const TGroupItem &g : setup_.Groups) {
    auto *node = new QTreeWidgetItem(tree_, QStringList(Q(g.GroupName)));
    node->setData(0, kGroupRole, g.GroupId);
    node->setSizeHint(0, QSize(0, height));
    // Keeps the expand arrow on a group without contacts.
    node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    if (checks) {
      // Checking a group checks its contacts; a mixed group shows so.
      node->setFlags(node->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
      node->setCheckState(0, Qt::Unchecked);
    }
    if (setup_.TreeImage) {
      node->setIcon(0, QIcon(setup_.TreeImage(1)));
    }
    groupNodes_.push_back(node);
  }
  // Runs from the last contact to the first, and each node is appended to its group: A, B, C of
  // one group appear as C, B, A. ChosenIds() still answers in list order, since nodes are stored
  // by index i.
  for (std::size_t i = setup_.Contacts.size(); i-- > 0;) {
    ContactCopy &copy = setup_.Contacts[i];
    QTreeWidgetItem *group = GroupNode(copy.User.GroupId);
    if (group == nullptr) {
      group = GroupNode(kFallbackGroupId);
      if (group == nullptr) {
        continue;
      }
      // Keeps the copy in step with the place the contact has in the tree.
      copy.User.GroupId = kFallbackGroupId;
    }
    auto *node = new QTreeWidgetItem(group, QStringList(Q(copy.User.NickName)));
    node->setData(0, kContactRole, copy.User.UserId);
    node->setSizeHint(0, QSize(0, height));
    if (checks) {
      node->setFlags(node->flags() | Qt::ItemIsUserCheckable);
      node->setCheckState(0, Qt::Unchecked);
    } else {
      node->setFlags(node->flags() & ~Qt::ItemIsUserCheckable);
      // An offline contact has a node but is hidden, so ContactNode() still finds it.
      node->setHidden(copy.User.State == kOfflineState);
    }
    if (setup_.TreeImage) {
      node->setIcon(0, QIcon(setup_.TreeImage(copy.StateImage)));
    }
    contactNodes_[i] = node;
  }
}

QTreeWidgetItem *TSelUserForm::GroupNode(std::int32_t groupId) const {
  for (QTreeWidgetItem *node : groupNodes_) {
    if (node->data(0, kGroupRole).toInt() == groupId) {
      return node;
    }
  }
  return nullptr;
}

QTreeWidgetItem *TSelUserForm::ContactNode(std::int32_t userId) const {
  for (std::size_t i = 0; i < contactNodes_.size(); ++i) {
    if (contactNodes_[i] != nullptr && setup_.Contacts[i].User.UserId == userId) {
      return contactNodes_[i];
    }
  }
  return nullptr;
}

// Looks at contact nodes alone. A checked group counts through its contacts, which the
// auto-tristate flag checks with it; a checked empty group or a selected group row yields no id,
// and OK stays disabled. A hidden node is passed over even if it is selected.
std::vector<std::int32_t> TSelUserForm::ChosenIds() const {
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < contactNodes_.size(); ++i) {
    const QTreeWidgetItem *node = contactNodes_[i];
    if (node == nullptr) {
      continue;
    }
    if (setup_.SingleChoice) {
      if (node->isSelected() && !node->isHidden()) {
        ids.push_back(setup_.Contacts[i].User.UserId);
        break;
      }
    } else if (node->checkState(0) == Qt::Checked) {
      ids.push_back(setup_.Contacts[i].User.UserId);
    }
  }
  return ids;
}

void TSelUserForm::UpdateOk() {
  // OK with nothing chosen would invite nobody or hand over to nobody.
  ok_->setEnabled(!ChosenIds().empty());
}

// A press on the dialog's own surface drags it, as one on a caption would.
void TSelUserForm::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) {
    // Keeps the pointer's offset from the window frame: a press at (500, 300) on a frame at (400,
    // 250) stores (100, 50), and a move to (520, 310) puts the frame at (420, 260).
    dragFrom_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
  }
  QDialog::mousePressEvent(event);
}

void TSelUserForm::mouseMoveEvent(QMouseEvent *event) {
  if (dragFrom_ && (event->buttons() & Qt::LeftButton)) {
    move(event->globalPosition().toPoint() - *dragFrom_);
  }
  QDialog::mouseMoveEvent(event);
}

void TSelUserForm::mouseReleaseEvent(QMouseEvent *event) {
  dragFrom_.reset();
  QDialog::mouseReleaseEvent(event);
}

} // namespace zarvelin
