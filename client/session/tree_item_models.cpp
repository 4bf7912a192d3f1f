/*
 * Adapts the contact tree and the room tree to Qt's item model interface. Each index carries a raw
 * node pointer, and rows are looked up in the live child lists on demand, so no second copy of
 * either tree has to be kept in step. Changes travel the other way through hooks: the tree calls a
 * begin hook, alters its lists, then calls the matching end hook, and the item model passes this
 * on to the views. Contact pictures are converted to pixmaps when first asked for and dropped when
 * the tree reports a change.
 */
#include "client/session/tree_item_models.h"
#include "shared/base/qt_text.h"

#include "client/session/contact_picture.h"

#include <QPainter>
#include <QPolygonF>
#include <QSize>

#include <cmath>

namespace zarvelin {

namespace {

using NodeList = std::vector<std::unique_ptr<TTreeNode>>;

// Linear search by address; -1 means the node is not in this list, which IndexOf turns into an
// invalid index.
int RowIn(const NodeList &list, const TTreeNode *node) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() == node) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

constexpr int kRoomPictureSize = 18;

QPixmap RoomPicture(int index) {
  if (index == 0) {
    return QPixmap::fromImage(DrawTreePicture(2, kRoomPictureSize));
  }
  QImage image(kRoomPictureSize, kRoomPictureSize, QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels, so it is cleared before anything is painted on it.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = kRoomPictureSize;
  if (index == 1) { // a room: a door in a wall
    p.setPen(QPen(QColor(0x55, 0x55, 0x55), 1));
    p.setBrush(QColor(0xD8, 0xC0, 0x90));
    p.drawRect(QRectF(s * 0.15, s * 0.2, s * 0.7, s * 0.7));
    p.setBrush(QColor(0x8A, 0x5A, 0x2B));
    // Wall and door end on the same line: 0.2 + 0.7 and 0.45 + 0.45 both give 0.9 of the size, so
    // the door stands on the wall's lower edge.
    p.drawRect(QRectF(s * 0.4, s * 0.45, s * 0.22, s * 0.45));
  } else { // the favourites: a star
    QPolygonF star;
    // Ten corners, 36 degrees apart, alternate between the outer and the inner radius. With size
    // 18 the first is at angle -90 degrees and radius 8.1, which is the point (9, 0.9) at the top;
    // drawPolygon joins the last corner to the first.
    for (int i = 0; i < 10; ++i) {
      const double r = (i % 2 == 0) ? s * 0.45 : s * 0.2;
      const double a = -M_PI / 2 + i * M_PI / 5;
      star << QPointF(s / 2 + r * std::cos(a), s / 2 + r * std::sin(a));
    }
    p.setPen(QPen(QColor(0xB0, 0x80, 0x10), 1));
    p.setBrush(QColor(0xF0, 0xC0, 0x30));
    p.drawPolygon(star);
  }
  return QPixmap::fromImage(image);
}

} // namespace

// ---- Contact tree ----

TContactTreeItemModel::TContactTreeItemModel(TContactTreeModel &tree, QObject *parent)
    : QAbstractItemModel(parent), tree_(tree) {
  tree_.SetChangeHooks(nullptr, [this] {
    // Texts, counts and pictures may have changed anywhere: the pictures are
    // converted again when they are next painted.
    pixmaps_.clear();
    emit Changed();
  });
  TContactTreeModel::StructureHooks s;
  // Must run while the lists are still unchanged, because Qt expects the old row counts until
  // beginInsertRows has returned. Row is used as both first and last, so each call announces a
  // single node.
  s.BeginInsert = [this](const TTreeNode *parent, int row) {
    beginInsertRows(IndexOf(parent), row, row);
  };
  s.EndInsert = [this] { endInsertRows(); };
  s.BeginRemove = [this](const TTreeNode *parent, int row) {
    beginRemoveRows(IndexOf(parent), row, row);
  };
  s.EndRemove = [this] { endRemoveRows(); };
  s.BeginMove = [this](const TTreeNode *from, int row, const TTreeNode *to, int toRow) {
    // Qt counts toRow in the list as it is before the move and refuses a move that changes
    // nothing: within one parent, row 2 to toRow 2 or 3 returns false. It also refuses to move a
    // node into its own subtree. The flag carries the outcome to EndMove, which has to close the
    // same kind of change that was opened here.
    movedAsReset_ = !beginMoveRows(IndexOf(from), row, row, IndexOf(to), toRow);
    if (movedAsReset_) {
      // A move Qt does not take: the view starts over.
      emit AboutToReset();
      beginResetModel();
    }
  };
  s.EndMove = [this] {
    if (movedAsReset_) {
      movedAsReset_ = false;
      endResetModel();
      // Emitted after endResetModel, so that listeners restoring selection or scroll position work
      // with valid indexes of the new tree.
      emit WasReset();
    } else {
      endMoveRows();
    }
  };
  s.BeginReset = [this] {
    emit AboutToReset();
    beginResetModel();
  };
  s.EndReset = [this] {
    pixmaps_.clear();
    endResetModel();
    emit WasReset();
  };
  tree_.SetStructureHooks(std::move(s));
}

TContactTreeItemModel::~TContactTreeItemModel() {
  // The hooks capture this, and the tree is held by reference and outlives the model, so they have
  // to be removed before the model goes away.
  tree_.SetChangeHooks(nullptr, nullptr);
  tree_.SetStructureHooks({});
}

TTreeNode *TContactTreeItemModel::NodeOf(const QModelIndex &index) const {
  return index.isValid() ? static_cast<TTreeNode *>(index.internalPointer()) : nullptr;
}

QModelIndex TContactTreeItemModel::IndexOf(const TTreeNode *node, int column) const {
  if (node == nullptr) {
    return {};
  }
  // Top-level nodes have no Parent, so their siblings are the tree's roots.
  const NodeList &siblings = node->Parent != nullptr ? node->Parent->Children : tree_.Roots();
  const int row = RowIn(siblings, node);
  if (row < 0) {
    return {};
  }
  // createIndex takes a non-const pointer; NodeOf casts the same pointer back, so the node must
  // stay alive as long as the index is used.
  return createIndex(row, column, const_cast<TTreeNode *>(node));
}

QModelIndex TContactTreeItemModel::index(int row, int column, const QModelIndex &parent) const {
  if (row < 0 || column < 0 || column > 1) {
    return {};
  }
  const TTreeNode *p = NodeOf(parent);
  const NodeList &list = p != nullptr ? p->Children : tree_.Roots();
  if (row >= static_cast<int>(list.size())) {
    return {};
  }
  return createIndex(row, column, list[row].get());
}

QModelIndex TContactTreeItemModel::parent(const QModelIndex &child) const {
  const TTreeNode *node = NodeOf(child);
  if (node == nullptr || node->Parent == nullptr) {
    return {};
  }
  // The result is in column 0 whichever column the child is in, matching rowCount, which gives
  // rows to column 0 alone.
  return IndexOf(node->Parent);
}

int TContactTreeItemModel::rowCount(const QModelIndex &parent) const {
  // The invalid index that stands for the root has column -1, so it passes this test and gets the
  // number of roots.
  if (parent.column() > 0) {
    return 0;
  }
  const TTreeNode *p = NodeOf(parent);
  return static_cast<int>(p != nullptr ? p->Children.size() : tree_.Roots().size());
}

int TContactTreeItemModel::columnCount(const QModelIndex &) const {
  return 2;
}

bool TContactTreeItemModel::hasChildren(const QModelIndex &parent) const {
  const TTreeNode *p = NodeOf(parent);
  if (p == nullptr) {
    return !tree_.Roots().empty();
  }
  if (parent.column() > 0) {
    return false;
  }
  // Every group shows its expand button, an empty one too.
  return tree_.HasChildrenButton(*p) || !p->Children.empty();
}

// The picture number must already be checked against tree_.Pictures(), as data() does. A changed
// number of pictures discards the whole cache. The returned reference lasts until the cache is
// next cleared or resized, so callers should copy it at once.
const QPixmap &TContactTreeItemModel::PixmapOf(int picture) const {
  const std::vector<QImage> &pictures = tree_.Pictures();
  if (pixmaps_.size() != pictures.size()) {
    pixmaps_.assign(pictures.size(), QPixmap());
  }
  QPixmap &pixmap = pixmaps_[static_cast<std::size_t>(picture)];
  // A null source image is left as a null pixmap and is not converted.
  if (pixmap.isNull() && !pictures[static_cast<std::size_t>(picture)].isNull()) {
    pixmap = QPixmap::fromImage(pictures[static_cast<std::size_t>(picture)]);
  }
  return pixmap;
}

QVariant TContactTreeItemModel::data(const QModelIndex &index, int role) const {
  const TTreeNode *node = NodeOf(index);
  if (node == nullptr) {
    return {};
  }
  switch (role) {
  case Qt::DisplayRole:
    return Q(tree_.VSTGetText(*node, index.column()));
  case Qt::DecorationRole: {
    const int picture = tree_.VSTGetImageIndex(*node, index.column());
    if (picture < 0 || picture >= static_cast<int>(tree_.Pictures().size())) {
      return {};
    }
    return PixmapOf(picture);
  }
  case Qt::SizeHintRole:
    // Width -1 leaves the width open; the node fixes just its row height.
    return QSize(-1, node->Height);
  default:
    return {};
  }
}

void TContactTreeItemModel::SetExpanded(const QModelIndex &index, bool expanded) {
  TTreeNode *node = NodeOf(index);
  // Stops when the flag already matches, so a view reopening groups from their Expanded flags
  // causes no further signals.
  if (node == nullptr || node->Expanded == expanded) {
    return;
  }
  tree_.SetExpanded(*node, expanded);
  // The index passed in may belong to the second column, while the group picture to repaint is in
  // column 0.
  const QModelIndex first = IndexOf(node, 0);
  emit dataChanged(first, first, {Qt::DecorationRole});
}

// ---- Room tree ----

TRoomTreeItemModel::TRoomTreeItemModel(TRoomTreeModel &rooms, QObject *parent)
    : QAbstractItemModel(parent), rooms_(rooms) {
  // The order matters: data() uses TRoomTreeModel::ImageIndex directly as a position in this list,
  // so its results must stay within 0 to 2.
  for (int i = 0; i < 3; ++i) {
    pictures_.push_back(RoomPicture(i));
  }
  // The two hooks bracket a change of the rooms, and the node pointers kept in older indexes are
  // not to be used after it.
  rooms_.SetHooks({[this] { beginResetModel(); }, [this] { endResetModel(); }});
}

TRoomTreeItemModel::~TRoomTreeItemModel() {
  rooms_.SetHooks({});
}

TRoomEntry *TRoomTreeItemModel::EntryOf(const QModelIndex &index) const {
  if (!index.isValid()) {
    return nullptr;
  }
  return static_cast<TRoomNode *>(index.internalPointer())->Entry;
}

QModelIndex TRoomTreeItemModel::index(int row, int column, const QModelIndex &parent) const {
  if (row < 0 || column != 0) {
    return {};
  }
  const auto *p = parent.isValid() ? static_cast<TRoomNode *>(parent.internalPointer()) : nullptr;
  const auto &list = p != nullptr ? p->Children : rooms_.Roots();
  if (row >= static_cast<int>(list.size())) {
    return {};
  }
  return createIndex(row, column, list[row].get());
}

QModelIndex TRoomTreeItemModel::parent(const QModelIndex &child) const {
  if (!child.isValid()) {
    return {};
  }
  const auto *node = static_cast<TRoomNode *>(child.internalPointer());
  const TRoomNode *p = node->Parent;
  if (p == nullptr) {
    return {};
  }
  // Finds the parent's own row by searching the grandparent's children, or the roots when the
  // parent is at the top level.
  const auto &siblings = p->Parent != nullptr ? p->Parent->Children : rooms_.Roots();
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i].get() == p) {
      return createIndex(static_cast<int>(i), 0, const_cast<TRoomNode *>(p));
    }
  }
  return {};
}

int TRoomTreeItemModel::rowCount(const QModelIndex &parent) const {
  if (!parent.isValid()) {
    return static_cast<int>(rooms_.Roots().size());
  }
  return static_cast<int>(static_cast<TRoomNode *>(parent.internalPointer())->Children.size());
}

int TRoomTreeItemModel::columnCount(const QModelIndex &) const {
  return 1;
}

QVariant TRoomTreeItemModel::data(const QModelIndex &index, int role) const {
  const TRoomEntry *entry = EntryOf(index);
  if (entry == nullptr) {
    return {};
  }
  if (role == Qt::DisplayRole) {
    return Q(entry->RoomName);
  }
  if (role == Qt::DecorationRole) {
    return pictures_[static_cast<std::size_t>(TRoomTreeModel::ImageIndex(*entry))];
  }
  return {};
}

} // namespace zarvelin
