#pragma once
// The theme colour on the windows' own controls (the pictures are tinted by
// skin_tint.h).
//
// Thread: any.
#include <QColor>
#include <QString>

namespace zarvelin {

// A style sheet fragment that paints a window and its usual children in the
// theme colour: the window face, tool and status bars, tree and list views
// with their selection, buttons and tab bars. The window sets it with
// setStyleSheet; its children inherit it.
QString ThemeStyleSheet(const QColor &color);

} // namespace zarvelin
