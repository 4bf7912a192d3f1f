#pragma once
// The Qt item models that show the contact tree and the room tree in a
// QTreeView. They read the widget-free models (contact_tree_model.h,
// room_tree_model.h) and own nothing of them.
//
// Every change of a model is a reset of its item model: the widget-free
// model brackets each change with BeginChange and EndChange, which become
// beginResetModel and endResetModel, so the view never holds an index to a
// node that is gone. The view keeps which groups are open through the
// nodes' Expanded flags (the main window restores them after a reset).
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
  // Before and after each reset (the window keeps and restores its view).
  void AboutToChange();
  void Changed();

private:
  const QPixmap &PixmapOf(int picture) const;

  TContactTreeModel &tree_;
  mutable std::vector<QPixmap> pixmaps_;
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
