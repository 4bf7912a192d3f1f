/*
 * Hands web addresses and local files to the desktop's default handlers and starts programs as
 * detached processes, all through Qt.
 */
#include "client/session/session_windows.h"
#include "shared/base/qt_text.h"

#include "client/session/safe_names.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

namespace zarvelin {

void TQtDesktop::OpenWebUrl(const std::string &url) {
  if (!IsWebAddress(url)) {
    return;
  }
  QDesktopServices::openUrl(QUrl(Q(url), QUrl::StrictMode));
}

bool TQtDesktop::StartProgram(const std::filesystem::path &program,
                              const std::vector<std::string> &args) {
  QStringList list;
  for (const auto &a : args) {
    list << Q(a);
  }
  // The arguments travel as a list, so a blank or quote inside one reaches the program unsplit;
  // the result tells only whether the process started, not how it ended.
  return QProcess::startDetached(QString::fromStdString(program.string()), list);
}

std::filesystem::path TQtDesktop::OwnProgram() const {
  return QCoreApplication::applicationFilePath().toStdString();
}

void TQtDesktop::OpenLocalFile(const std::filesystem::path &file) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
  }
}

} // namespace zarvelin
