#pragma once
// Reading and writing the texts of the Qt objects that stand for the
// translatable components: the one place that knows where each family keeps
// its caption, hint, items and columns. Shared by the translator and the
// section generator.
//
// Thread: UI thread.
#include <QString>
#include <vector>

class QAction;
class QLabel;
class QObject;

namespace zarvelin {

// Caption: a QAction's text, else the object's "text" property, else its
// "title" property; "" (and nothing set) for an object with neither.
QString CaptionOf(const QObject *object);
void SetCaption(QObject *object, const QString &caption);

// Hint: a widget's tool tip; an action's status tip (setting it sets the
// tool tip too).
QString HintOf(const QObject *object);
void SetHint(QObject *object, const QString &hint);

// A menu bar's or menu's items, depth first, each item before its
// sub-items; separators and items without a name are skipped.
std::vector<QAction *> MenuItemsDepthFirst(const QObject *menu);
// An item's name: its objectName, else the objectName of its sub-menu.
QString MenuItemName(const QAction *item);

// Column captions of an item view's horizontal header.
int ColumnCount(const QObject *view);
QString ColumnCaption(const QObject *view, int column);
void SetColumnCaption(QObject *view, int column, const QString &caption);

// A status bar's panels: its QLabel children in child order.
std::vector<QLabel *> StatusPanels(const QObject *statusBar);

// True when `value` holds more than blanks and control characters.
bool HasMoreThanBlanks(const QString &value);

} // namespace zarvelin
