/*
 * Makes a style sheet by tinting four fixed greys with the theme colour and putting their names
 * into one template; no state is kept between calls.
 */
#include "client/session/forms/theme_style.h"

#include "client/session/skin_tint.h"

namespace zarvelin {

QString ThemeStyleSheet(const QColor &color) {
  // Greys of a plain skin, tinted like its pictures.
  const QString face = TintColor(QColor(236, 236, 236), color).name();
  const QString bar = TintColor(QColor(214, 214, 214), color).name();
  const QString border = TintColor(QColor(150, 150, 150), color).name();
  const QString selection = TintColor(QColor(190, 190, 190), color).name();
  // The four strings fill the markers by position: %1 face, %2 bar, %3 border, %4 selection, so a
  // reordered argument recolours the wrong parts. A style sheet writes the :: of a namespaced
  // class as --, hence zarvelin--TWrapToolBar.
  return QStringLiteral("QMainWindow, QDialog { background-color: %1; }\n"
                        "QMenuBar, QToolBar, QStatusBar,"
                        " zarvelin--TWrapToolBar { background-color: %2; }\n"
                        "QTreeView, QListView { background-color: #ffffff; border: 1px solid %3;"
                        " selection-background-color: %4; selection-color: #000000; }\n"
                        "QPushButton { background-color: %2; border: 1px solid %3;"
                        " padding: 3px 10px; }\n"
                        "QPushButton:hover { background-color: %1; }\n"
                        "QTabBar::tab { background-color: %2; border: 1px solid %3;"
                        " padding: 3px 8px; }\n"
                        "QTabBar::tab:selected { background-color: %1; }\n")
      .arg(face, bar, border, selection);
}

} // namespace zarvelin
