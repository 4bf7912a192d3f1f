/*
 * Keeps one tool button per action and sets the visible ones in rows from left to right. Action
 * events keep items_ in step with the widget's actions and end in Relayout; resizes and layout
 * requests place the buttons again too. Place alone decides where a row breaks: heightForWidth
 * runs it without moving anything and the other callers let it move the buttons, so the height
 * asked for agrees with the rows shown.
 */
#include "client/chat/wrap_tool_bar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QActionEvent>
#include <QPainter>
#include <QStyleOption>
#include <QToolButton>

#include <algorithm>

namespace zarvelin {

namespace {

constexpr int kBarMargin = 4;
constexpr int kButtonSpacing = 1;

// Screen readers and people's tools read the bar as the tool bar it is.
QAccessibleInterface *WrapToolBarAccessible(const QString &className, QObject *object) {
  // Qt puts other class names to an installed factory as well; the null result lets it look
  // elsewhere.
  if (className == QLatin1String("zarvelin::TWrapToolBar") && object != nullptr &&
      object->isWidgetType()) {
    return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::ToolBar);
  }
  return nullptr;
}

} // namespace

TWrapToolBar::TWrapToolBar(QWidget *parent) : QWidget(parent) {
  // A static local is initialised once, so the factory is installed once however many bars are
  // created.
  static const bool registered = [] {
    QAccessible::installFactory(WrapToolBarAccessible);
    return true;
  }();
  (void)registered;
  setAttribute(Qt::WA_StyledBackground);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QAction *TWrapToolBar::AddAction(const QString &text) {
  auto *action = new QAction(text, this); // Qt parenting
  // Qt delivers ActionAdded within this call, so actionEvent has made the button before the action
  // is returned.
  addAction(action);
  return action;
}

QWidget *TWrapToolBar::widgetForAction(QAction *action) const {
  for (const Item &item : items_) {
    if (item.Action == action) {
      return item.Button;
    }
  }
  return nullptr;
}

void TWrapToolBar::actionEvent(QActionEvent *event) {
  QAction *action = event->action();
  switch (event->type()) {
  case QEvent::ActionAdded: {
    auto *button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // A click on a tool leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    button->setDefaultAction(action);
    // A QToolButton takes text and enabled state from its default action but not visibility, so
    // that is copied here and again at each ActionChanged.
    button->setVisible(action->isVisible());
    items_.push_back({action, button});
    break;
  }
  case QEvent::ActionChanged:
    for (const Item &item : items_) {
      if (item.Action == action) {
        item.Button->setVisible(action->isVisible());
      }
    }
    break;
  case QEvent::ActionRemoved: {
    auto it = std::find_if(items_.begin(), items_.end(),
                           [action](const Item &item) { return item.Action == action; });
    if (it != items_.end()) {
      // The button was made by the bar and goes with its entry; the action itself is not deleted
      // here.
      delete it->Button;
      items_.erase(it);
    }
    break;
  }
  default:
    break;
  }
  Relayout();
}

bool TWrapToolBar::event(QEvent *event) {
  // A button whose text changed (a new language) asks for a new layout.
  if (event->type() == QEvent::LayoutRequest) {
    Relayout();
    return true;
  }
  return QWidget::event(event);
}

void TWrapToolBar::Relayout() {
  // Tells the parent layout that the size hints may have changed. Placing at once as well covers
  // the case where the bar keeps its size and no resize event follows.
  updateGeometry();
  Place(width(), true);
}

int TWrapToolBar::Place(int width, bool apply) const {
  const int right = std::max(width - kBarMargin, kBarMargin + 1);
  int x = kBarMargin;
  int y = kBarMargin;
  int rowHeight = 0;
  for (const Item &item : items_) {
    if (!item.Action->isVisible()) {
      continue;
    }
    const QSize size = item.Button->sizeHint();
    // The first button of a row stays there even when it is too wide, so no row is left empty. At
    // width 100 the right edge is 96: of three buttons 40 x 20, two end at 44 and 85, the third
    // would end at 126 and starts a new row at y 25, and the height returned is 49.
    if (x > kBarMargin && x + size.width() > right) {
      x = kBarMargin;
      y += rowHeight + kButtonSpacing;
      rowHeight = 0;
    }
    if (apply) {
      item.Button->setGeometry(QRect(QPoint(x, y), size));
    }
    x += size.width() + kButtonSpacing;
    rowHeight = std::max(rowHeight, size.height());
  }
  return y + rowHeight + kBarMargin;
}

int TWrapToolBar::heightForWidth(int width) const {
  return Place(width, false);
}

QSize TWrapToolBar::sizeHint() const {
  int width = 2 * kBarMargin;
  for (const Item &item : items_) {
    if (item.Action->isVisible()) {
      // A spacing is added after the last button too, so at this width the row fits with one pixel
      // to spare.
      width += item.Button->sizeHint().width() + kButtonSpacing;
    }
  }
  return {width, heightForWidth(width)};
}

QSize TWrapToolBar::minimumSizeHint() const {
  int widest = 0;
  for (const Item &item : items_) {
    if (item.Action->isVisible()) {
      widest = std::max(widest, item.Button->sizeHint().width());
    }
  }
  // Just enough for the widest button alone on a row: it starts at 4 and ends at widest + 4, which
  // is the right edge Place works out.
  const int width = widest + 2 * kBarMargin;
  return {width, heightForWidth(width)};
}

void TWrapToolBar::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  Place(width(), true);
}

void TWrapToolBar::paintEvent(QPaintEvent *) {
  // The bar's background comes from the style sheet, as a tool bar's does.
  QStyleOption option;
  option.initFrom(this);
  QPainter painter(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

} // namespace zarvelin
