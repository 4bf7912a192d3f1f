/*
 * Gives the translation code one way to read and write texts on different Qt objects. Each
 * function finds out the object's kind at run time, by cast or by declared property; an object of
 * an unsuitable kind yields an empty result or is left unchanged, so callers need not check first.
 * Pointers returned in lists stay owned by their Qt parents.
 */
#include "client/translation/component_texts.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QVariant>
#include <QWidget>

namespace zarvelin {

namespace {

const char *CaptionProperty(const QObject *object) {
  for (const char *name : {"text", "title"}) {
    // Only declared properties count. Calling setProperty with an undeclared name would silently
    // create a dynamic property and change nothing on screen.
    if (object->metaObject()->indexOfProperty(name) >= 0) {
      return name;
    }
  }
  return nullptr;
}

void AddItems(const QList<QAction *> &actions, std::vector<QAction *> &out) {
  for (QAction *a : actions) {
    // Skipping an unnamed item also skips its whole sub-menu, since the recursion below is not
    // reached.
    if (a->isSeparator() || MenuItemName(a).isEmpty()) {
      continue;
    }
    out.push_back(a);
    if (QMenu *sub = a->menu()) {
      AddItems(sub->actions(), out);
    }
  }
}

const QAbstractItemModel *ModelOf(const QObject *view) {
  const auto *v = qobject_cast<const QAbstractItemView *>(view);
  return v != nullptr ? v->model() : nullptr;
}

} // namespace

QString CaptionOf(const QObject *object) {
  if (const auto *action = qobject_cast<const QAction *>(object)) {
    return action->text();
  }
  const char *property = CaptionProperty(object);
  return property != nullptr ? object->property(property).toString() : QString();
}

void SetCaption(QObject *object, const QString &caption) {
  if (auto *action = qobject_cast<QAction *>(object)) {
    action->setText(caption);
    return;
  }
  if (const char *property = CaptionProperty(object)) {
    object->setProperty(property, caption);
  }
}

QString HintOf(const QObject *object) {
  if (const auto *action = qobject_cast<const QAction *>(object)) {
    return action->statusTip();
  }
  if (const auto *widget = qobject_cast<const QWidget *>(object)) {
    return widget->toolTip();
  }
  return {};
}

void SetHint(QObject *object, const QString &hint) {
  if (auto *action = qobject_cast<QAction *>(object)) {
    action->setStatusTip(hint);
    // HintOf reads only the status tip of an action, so the tool tip is set here to keep both the
    // same.
    action->setToolTip(hint);
    return;
  }
  if (auto *widget = qobject_cast<QWidget *>(object)) {
    widget->setToolTip(hint);
  }
}

std::vector<QAction *> MenuItemsDepthFirst(const QObject *menu) {
  std::vector<QAction *> items;
  if (const auto *bar = qobject_cast<const QMenuBar *>(menu)) {
    AddItems(bar->actions(), items);
  } else if (const auto *popup = qobject_cast<const QMenu *>(menu)) {
    AddItems(popup->actions(), items);
  }
  return items;
}

QString MenuItemName(const QAction *item) {
  if (!item->objectName().isEmpty()) {
    return item->objectName();
  }
  // An action that opens a sub-menu often has no name of its own, so the sub-menu's name
  // identifies it.
  if (const QMenu *sub = item->menu()) {
    return sub->objectName();
  }
  return {};
}

int ColumnCount(const QObject *view) {
  const QAbstractItemModel *model = ModelOf(view);
  return model != nullptr ? model->columnCount() : 0;
}

QString ColumnCaption(const QObject *view, int column) {
  const QAbstractItemModel *model = ModelOf(view);
  return model != nullptr ? model->headerData(column, Qt::Horizontal).toString() : QString();
}

void SetColumnCaption(QObject *view, int column, const QString &caption) {
  auto *v = qobject_cast<QAbstractItemView *>(view);
  if (v != nullptr && v->model() != nullptr) {
    // The model decides whether it accepts a new header text; a refusal is not reported to the
    // caller.
    v->model()->setHeaderData(column, Qt::Horizontal, caption);
  }
}

std::vector<QLabel *> StatusPanels(const QObject *statusBar) {
  std::vector<QLabel *> panels;
  if (qobject_cast<const QStatusBar *>(statusBar) != nullptr) {
    // Only direct children are looked at; a label nested inside another widget of the bar is not a
    // panel.
    for (QObject *child : statusBar->children()) {
      if (auto *label = qobject_cast<QLabel *>(child)) {
        panels.push_back(label);
      }
    }
  }
  return panels;
}

bool HasMoreThanBlanks(const QString &value) {
  for (QChar c : value) {
    // Compares with U+0020 only, so a full-width space (U+3000) counts as content, while an empty
    // text gives false.
    if (c.unicode() > u' ') {
      return true;
    }
  }
  return false;
}

} // namespace zarvelin
