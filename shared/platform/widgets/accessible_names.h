#pragma once
// Names for the widgets that carry no text of their own. Assistive
// technology reads a button's or a label's name from its text and a
// window's from its title; panels, pictures and video areas have none, so a
// screen reader (and anyone driving the programs through the accessibility
// bus) cannot tell one from another. Each such widget gets its component
// name (the object name, e.g. "PnlYourCamera") as its accessible name when
// it is first shown, unless the code gave it one.
//
// Thread: UI thread.

class QApplication;
class QWidget;

namespace zarvelin {

// Watches every widget of the application from now on.
void InstallAccessibleNames(QApplication &app);

// Whether a widget takes its object name: it has one, no accessible name
// yet, is no window (named by its title) and has no text of its own to be
// named by.
[[nodiscard]] bool NeedsComponentName(const QWidget &widget);

} // namespace zarvelin
