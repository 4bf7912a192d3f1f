/*
 * Answers screen-reader queries about a ChatView by reading its document, text cursor and layout
 * afresh on each call, with no copy of the text kept. The factory wraps a view in an object that
 * offers Qt's text interface beside the ordinary widget one. Offsets are QTextCursor positions;
 * they pass through one clamp before they reach a cursor, so a stale offset lands at an end of the
 * text. Geometry is worked out in viewport coordinates and converted to or from the screen at the
 * edge.
 */
#include "client/chat/chat_view_accessible.h"

#include "client/chat/chat_view.h"

#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace zarvelin {

namespace {

class ChatViewAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
  explicit ChatViewAccessible(ChatView *view)
      : QAccessibleWidget(view, view->isReadOnly() ? QAccessible::StaticText
                                                   : QAccessible::EditableText) {}

  void *interface_cast(QAccessible::InterfaceType t) override {
    // The text interface is the second base, so its address differs from that of the whole object;
    // the cast must happen before the pointer becomes void.
    if (t == QAccessible::TextInterface) {
      return static_cast<QAccessibleTextInterface *>(this);
    }
    return QAccessibleWidget::interface_cast(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.multiLine = true;
    s.readOnly = View()->isReadOnly();
    s.selectableText = true;
    return s;
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) {
      return text(0, characterCount());
    }
    return QAccessibleWidget::text(t);
  }

  // selection
  void selection(int selectionIndex, int *startOffset, int *endOffset) const override {
    *startOffset = *endOffset = 0;
    const QTextCursor c = View()->textCursor();
    if (selectionIndex == 0 && c.hasSelection()) {
      *startOffset = c.selectionStart();
      *endOffset = c.selectionEnd();
    }
  }
  int selectionCount() const override { return View()->textCursor().hasSelection() ? 1 : 0; }
  void addSelection(int startOffset, int endOffset) override {
    // A view has one selection, so adding one replaces the current one.
    setSelection(0, startOffset, endOffset);
  }
  void removeSelection(int selectionIndex) override {
    if (selectionIndex != 0) {
      return;
    }
    QTextCursor c = View()->textCursor();
    c.clearSelection();
    View()->setTextCursor(c);
  }
  void setSelection(int selectionIndex, int startOffset, int endOffset) override {
    if (selectionIndex != 0) {
      return;
    }
    QTextCursor c = CursorAt(startOffset);
    // The anchor stays at the start offset. With start 9 and end 4 the cursor ends at 4, and
    // selection() still reports 4 to 9.
    c.setPosition(Clamp(endOffset), QTextCursor::KeepAnchor);
    View()->setTextCursor(c);
  }

  // cursor
  int cursorPosition() const override { return View()->textCursor().position(); }
  void setCursorPosition(int position) override { View()->setTextCursor(CursorAt(position)); }

  // text
  QString text(int startOffset, int endOffset) const override {
    QTextCursor c = CursorAt(startOffset);
    c.setPosition(Clamp(endOffset), QTextCursor::KeepAnchor);
    // Block breaks come back as U+2029, one character each, so the string's length matches the
    // offsets.
    return c.selectedText();
  }
  int characterCount() const override {
    QTextCursor c(View()->document());
    c.movePosition(QTextCursor::End);
    // The end position leaves out the document's final block mark: "ab" gives 2, where
    // QTextDocument's own count gives 3.
    return c.position();
  }

  // character <-> geometry, in screen coordinates
  QRect characterRect(int offset) const override {
    if (offset < 0 || offset >= characterCount()) {
      return {};
    }
    ChatView *view = View();
    const QTextCursor here = CursorAt(offset);
    const QRect at = view->cursorRect(here);
    const QRect next = view->cursorRect(CursorAt(offset + 1));
    // The width is the distance to the next caret: carets at x 40 and 47 give 7.
    int width = next.x() - at.x();
    if (next.y() != at.y() || width <= 0) {
      // The last character of a line: its own advance.
      const QString ch = text(offset, offset + 1);
      width = QFontMetrics(here.charFormat().font()).horizontalAdvance(ch);
    }
    // A character without any advance still gets a rectangle one pixel wide.
    const QRect r(at.x(), at.y(), std::max(width, 1), at.height());
    return QRect(view->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  int offsetAtPoint(const QPoint &point) const override {
    ChatView *view = View();
    const QPoint local = view->viewport()->mapFromGlobal(point);
    // cursorForPosition returns the nearest position even for a point outside, so such points are
    // turned away first.
    if (!view->viewport()->rect().contains(local)) {
      return -1;
    }
    return view->cursorForPosition(local).position();
  }

  void scrollToSubstring(int startIndex, int endIndex) override {
    Q_UNUSED(endIndex);
    View()->setTextCursor(CursorAt(startIndex));
    View()->ensureCursorVisible();
  }
  QString attributes(int offset, int *startOffset, int *endOffset) const override {
    *startOffset = *endOffset = offset;
    return {};
  }

private:
  // The cast holds because the factory constructs this class with a ChatView.
  ChatView *View() const { return static_cast<ChatView *>(widget()); }
  int Clamp(int offset) const { return std::clamp(offset, 0, characterCount()); }
  QTextCursor CursorAt(int offset) const {
    QTextCursor c(View()->document());
    c.setPosition(Clamp(offset));
    return c;
  }
};

} // namespace

QAccessibleInterface *ChatViewAccessibleFactory(const QString &className, QObject *object) {
  Q_UNUSED(className);
  if (auto *view = qobject_cast<ChatView *>(object)) {
    return new ChatViewAccessible(view);
  }
  // Null tells Qt that this factory does not handle the object.
  return nullptr;
}

} // namespace zarvelin
