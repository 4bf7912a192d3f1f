/*
 * Reports a start error to the log first, so the text is kept even on platforms where no box
 * opens.
 */
#include "shared/platform/widgets/start_failure_box.h"

#include <QDebug>
#include <QGuiApplication>
#include <QMessageBox>
#include <QString>

namespace zarvelin {

void ShowStartFailure(const QString &text) {
  qDebug().noquote() << text;
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
    return;
  }
  QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
  // Otherwise Qt could take text that looks like markup for rich text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

} // namespace zarvelin
