#pragma once
// Drawing the user's attention to a window of the client.
//
// Thread: UI thread.

class QWidget;

namespace zarvelin {

// Asks the desktop to draw attention to `window` once, unless it is the
// active window.
void FlashIfInactive(QWidget *window);

} // namespace zarvelin
