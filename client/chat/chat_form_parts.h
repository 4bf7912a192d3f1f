#pragma once
// What the files of TChatingForm share: its pictures, its fonts and a few
// sizes. Not for use outside the chat window.
//
// Thread: UI thread.
#include "client/chat/chat_html.h"
#include "client/session/client_ini.h"
#include "shared/base/clock.h"
#include "shared/base/qt_text.h"

#include <QColor>
#include <QPixmap>
#include <QString>

#include <string>

class QLabel;
class QWidget;

namespace zarvelin::chat_form {

inline constexpr int kFormWidth = 579;
inline constexpr int kFormHeight = 523;
inline constexpr int kFormMinWidth = 500;
inline constexpr int kFormMinHeight = 398;
inline constexpr int kRightPanelWidth = 182;
inline constexpr int kToolBar4Left = 364;
inline constexpr Millis kTimer1Interval = 500;
inline constexpr Millis kInputTimerInterval = 7000;
inline constexpr int kTypingHintMaxChars = 54;
// A resize that has been quiet this long has settled: the bounds are saved.
inline constexpr Millis kBoundsSettleMs = 400;
// The form's own colour (0x83C6D5 as a colour value, red in the low byte).
inline const QColor kFormColor(0xD5, 0xC6, 0x83);

// The pictures of the big buttons and the panels, drawn by us.
enum class Glyph {
  Camera,
  Microphone,
  File,
  Invite,
  HandOver,
  Remote,
  Person,
  ArrowLeft,
  ArrowRight
};
QPixmap DrawGlyph(Glyph glyph, int size);

// A label that shows its text as it is (peer and server texts never become
// markup) and never widens the window.
QLabel *NewLabel(QWidget *parent, const QString &text = {});

// The property of the page label that keeps the visitor's page address.
inline constexpr const char *kPageUrlProperty = "pageUrl";
// A tool tip that shows `text` as it is, even when it looks like markup.
QString PlainToolTip(const QString &text);

ChatFont ToChatFont(const TChatFont &font);
TChatFont FromChatFont(const ChatFont &font);

} // namespace zarvelin::chat_form
