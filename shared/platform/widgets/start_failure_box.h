#pragma once
// Telling the user that a GUI program cannot start.
//
// Thread: UI thread, with the QApplication made.
class QString;

namespace zarvelin {

// Logs `text` at debug level and, when the program has a display (not the
// offscreen or minimal platform of tests and scripts, where nobody could
// close it), shows it in a plain-text box and waits for it to be closed.
void ShowStartFailure(const QString &text);

} // namespace zarvelin
