#pragma once
// The accessible face of a ChatView: its text and where each character is
// on the screen, for screen readers, magnifiers and anything else that
// reads the desktop.
//
// The text boxes of sessions and transfers are tables: the toolkit's own
// text-widget accessible places the characters of a table cell as if the
// cell started at the top of the document, so a link in the third box was
// reported over the first one. These character places come from the
// view's own layout (the caret rectangle of each position), which counts
// every frame and cell the block is in.
//
// Thread: UI thread.

class QAccessibleInterface;
class QObject;
class QString;

namespace zarvelin {

// The accessibility factory for ChatView (installed once by the first view).
QAccessibleInterface *ChatViewAccessibleFactory(const QString &className, QObject *object);

} // namespace zarvelin
