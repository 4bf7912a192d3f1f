#include "shared/platform/widgets/accessible_names.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace zarvelin {

namespace {

// Lives as a child of the application and sees the show events of every
// widget.
class TAccessibleNamer final : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      auto *widget = static_cast<QWidget *>(watched);
      if (NeedsComponentName(*widget)) {
        widget->setAccessibleName(widget->objectName());
      }
    }
    return false;
  }
};

} // namespace

bool NeedsComponentName(const QWidget &widget) {
  if (widget.objectName().isEmpty() || !widget.accessibleName().isEmpty() || widget.isWindow()) {
    return false;
  }
  // Named by their own text, or by the label that stands beside them.
  if (qobject_cast<const QAbstractButton *>(&widget) != nullptr ||
      qobject_cast<const QLineEdit *>(&widget) != nullptr ||
      qobject_cast<const QTextEdit *>(&widget) != nullptr ||
      qobject_cast<const QPlainTextEdit *>(&widget) != nullptr ||
      qobject_cast<const QAbstractSpinBox *>(&widget) != nullptr ||
      qobject_cast<const QComboBox *>(&widget) != nullptr ||
      qobject_cast<const QMenu *>(&widget) != nullptr ||
      qobject_cast<const QMenuBar *>(&widget) != nullptr) {
    return false;
  }
  // A label is named by its text, which may come after it shows; only a
  // picture is not.
  if (const auto *label = qobject_cast<const QLabel *>(&widget)) {
    return label->text().isEmpty() && (!label->pixmap().isNull() || label->movie() != nullptr);
  }
  return true;
}

void InstallAccessibleNames(QApplication &app) {
  app.installEventFilter(new TAccessibleNamer(&app));
}

} // namespace zarvelin
