/*
 * Widget helpers shared by the manager's windows: they build and fill flat lists, load the style
 * sheet, close a window when it is minimised, and keep a row of buttons that is enabled and
 * registered for translation as a group.
 */
#include "companions/morvane/form_helpers.h"

#include "client/translation/multilanguage.h"

#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

namespace zarvelin::morvane {

QTreeWidget *NewListView(QWidget *parent, const char *name,
                         const std::vector<const char *> &columns) {
  auto *list = new QTreeWidget(parent);
  list->setObjectName(name);
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setAllColumnsShowFocus(true);
  // Otherwise Qt would widen the last column to fill the view and override the width a window sets
  // for it.
  list->header()->setStretchLastSection(false);
  QStringList captions;
  for (const char *c : columns) {
    captions << QString::fromUtf8(c);
  }
  list->setHeaderLabels(captions);
  return list;
}

void FillList(QTreeWidget *list, const std::vector<std::vector<std::string>> &rows) {
  // Deletes the old items, so the selection and any kept item pointers are lost with each refill.
  list->clear();
  QList<QTreeWidgetItem *> items;
  for (const auto &row : rows) {
    auto *item = new QTreeWidgetItem;
    for (std::size_t i = 0; i < row.size(); ++i) {
      item->setText(static_cast<int>(i), Q(row[i]));
    }
    items << item;
  }
  // The items were created without a parent; the list owns them from here.
  list->addTopLevelItems(items);
}

std::vector<std::string> UserRow(const TUserItem &u) {
  return {u.Caption, u.NickName, u.From, u.Email, u.Sex, u.Birthday};
}

TMinimiseCloser::TMinimiseCloser(QWidget *window) : QObject(window) {
  window->installEventFilter(this);
}

// The event is only observed and passed on, so the window still handles its own state change. The
// timer is bound to the window and does not fire if that is deleted first.
bool TMinimiseCloser::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::WindowStateChange) {
    auto *w = qobject_cast<QWidget *>(watched);
    if (w != nullptr && w->isMinimized()) {
      // Posted, as the skin's message was: the close runs after the state
      // change has been handled.
      QTimer::singleShot(0, w, [w] { w->close(); });
    }
  }
  return QObject::eventFilter(watched, event);
}

QString LoadSkinStyleSheet(const std::filesystem::path &appDir) {
  QFile file(QString::fromStdString((appDir / "skin" / "Skins" / "Clouds" / "skin.qss").string()));
  if (!file.open(QIODevice::ReadOnly)) {
    // A missing or unreadable skin file gives an empty style sheet rather than an error.
    return {};
  }
  return QString::fromUtf8(file.readAll());
}

TButtonRow::TButtonRow(QWidget *owner) : owner_(owner), row_(new QHBoxLayout) {
  // The stretch comes before the buttons and pushes them to the far end of the row.
  row_->addStretch();
}

QPushButton *TButtonRow::Add(const char *name, const char *caption) {
  auto *b = new QPushButton(QString::fromUtf8(caption), owner_);
  b->setObjectName(name);
  row_->addWidget(b);
  buttons_.push_back(b);
  return b;
}

void TButtonRow::SetEnabled(bool enabled) const {
  for (QPushButton *b : buttons_) {
    b->setEnabled(enabled);
  }
}

// Covers only the buttons added so far, under their object names, so it belongs after the last
// Add.
void TButtonRow::Register(TMultilanguage &translator) const {
  for (QPushButton *b : buttons_) {
    translator.AddComponent(b->objectName().toStdString(), ComponentFamily::Button, b);
  }
}

} // namespace zarvelin::morvane
