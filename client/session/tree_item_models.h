#pragma once
// The Qt item models that show the contact tree and the room tree in a
// QTreeView. They read the widget-free models (contact_tree_model.h,
// room_tree_model.h) and own nothing of them.
//
// The contact tree's item model follows the widget-free model node by node:
// each insert, removal and move becomes the item model's row signal, so the
// view keeps its open groups, selection and scroll position by itself and
// lays out and repaints once for a whole change. Only a rebuild of the
// whole tree resets it (the main window then restores the open groups from
// the nodes' Expanded flags, the selection and the scroll position). The
// room tree resets on each change.
//
// Thread: UI thread.
#include "client/session/contact_tree_model.h"
#include "client/session/room_tree_model.h"

#include <QAbstractItemModel>
#include <QImage>
#include <QPixmap>

#include <vector>

namespace zarvelin {

class TContactTreeItemModel final : public QAbstractItemModel {
  Q_OBJECT
public:
  // Installs itself as the change hooks of `tree`.
  explicit TContactTreeItemModel(TContactTreeModel &tree, QObject *parent = nullptr);
  ~TContactTreeItemModel() override;

  QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
  QModelIndex parent(const QModelIndex &child) const override;
  int rowCount(const QModelIndex &parent = {}) const override;
  int columnCount(const QModelIndex &parent = {}) const override;
  bool hasChildren(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

  // The node of an index (nullptr for the invalid index).
  TTreeNode *NodeOf(const QModelIndex &index) const;
  QModelIndex IndexOf(const TTreeNode *node, int column = 0) const;
  // The view opened or closed a group: its picture changes.
  void SetExpanded(const QModelIndex &index, bool expanded);

signals:
  // Before and after a reset (the window keeps and restores its view).
  void AboutToReset();
  void WasReset();
  // After each change of the tree as a whole (a batch of the contact list
  // counts as one): texts and pictures may have changed.
  void Changed();

private:
  const QPixmap &PixmapOf(int picture) const;

  TContactTreeModel &tree_;
  mutable std::vector<QPixmap> pixmaps_;
  bool movedAsReset_ = false;
};

class TRoomTreeItemModel final : public QAbstractItemModel {
  Q_OBJECT
public:
  // Installs itself as the change hooks of `rooms`. The three room pictures
  // (start a meeting, room, folder) are drawn by our own code.
  explicit TRoomTreeItemModel(TRoomTreeModel &rooms, QObject *parent = nullptr);
  ~TRoomTreeItemModel() override;

  QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
  QModelIndex parent(const QModelIndex &child) const override;
  int rowCount(const QModelIndex &parent = {}) const override;
  int columnCount(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

  TRoomEntry *EntryOf(const QModelIndex &index) const;

private:
  TRoomTreeModel &rooms_;
  std::vector<QPixmap> pictures_;
};

} // namespace zarvelin
