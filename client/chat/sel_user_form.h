#pragma once
// TSelUserForm: the contact picker ("选择用户"), a modal dialog over a tree
// of the main window's groups and contacts: to invite contacts into a
// multi-person chat or to relay to them (check boxes; a checked group checks
// its contacts), or in a web-visitor chat to hand the visitor over to one
// contact who is not offline (single choice, no check boxes).
//
// The tree is filled from copies taken when the dialog is made: groups in
// the main window's order, each contact under its group; a contact whose
// group is missing goes under group 1, and without group 1 that contact is
// left out.
//
// Thread: UI thread.
#include "client/chat/archive_viewer.h"

#include <QDialog>
#include <QPixmap>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace zarvelin {

class TMultilanguage;

struct TSelUserSetup {
  std::vector<TGroupItem> Groups;    // the main window's groups, in its order
  std::vector<ContactCopy> Contacts; // the contacts offered, in list order
  bool SingleChoice = false;
  int NodeHeight = 20; // the client's tree node height (20 or 28)
  // The main window's tree images: 0 and 1 for an expanded and a collapsed
  // group, a contact's state image otherwise. None: no images.
  std::function<QPixmap(int imageIndex)> TreeImage;
};

class TSelUserForm final : public QDialog {
public:
  TSelUserForm(QWidget *parent, TSelUserSetup setup);

  // The contacts whose check boxes are set, in list order; with
  // SingleChoice the selected contact.
  std::vector<std::int32_t> ChosenIds() const;

  QTreeWidget *VirtualStringTree1() const { return tree_; }
  // The tree node of contact `userId`, or nullptr when it has none.
  QTreeWidgetItem *ContactNode(std::int32_t userId) const;
  QTreeWidgetItem *GroupNode(std::int32_t groupId) const;

protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  void Fill();
  void UpdateOk();
  void RegisterTranslation();

  TSelUserSetup setup_;
  QTreeWidget *tree_ = nullptr;
  QPushButton *ok_ = nullptr;
  QPushButton *cancel_ = nullptr;
  // Contact i of setup_.Contacts -> its node (nullptr: left out).
  std::vector<QTreeWidgetItem *> contactNodes_;
  std::vector<QTreeWidgetItem *> groupNodes_;
  std::optional<QPoint> dragFrom_;
};

} // namespace zarvelin
