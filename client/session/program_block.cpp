#include "client/session/program_block.h"

#include "client/session/client_globals.h"
#include "client/session/data_module.h"
#include "shared/base/app_dir.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>

namespace zarvelin {

int RunClientProgram(ClientGlobals &globals, const MainWindowFactory &createMainWindow) {
  InitAppDir();
  QApplication::setApplicationDisplayName(QString());
  InitClientGlobals(globals, AppDir());

  std::unique_ptr<TfrmDM> dataModule;
  try {
    dataModule = std::make_unique<TfrmDM>(AppDir());
  } catch (const std::exception &e) {
    qDebug() << "local database:" << e.what();
    QMessageBox::critical(nullptr, QString(),
                          QString::fromUtf8("无法打开本地数据库：") + QString::fromUtf8(e.what()));
    return 1;
  }

  ClientProcess process{globals, *dataModule};
  std::unique_ptr<QWidget> mainWindow = createMainWindow ? createMainWindow(process) : nullptr;
  if (mainWindow == nullptr) {
    return 0;
  }
  int rc = QApplication::exec();
  // The main window's destruction ends the sessions before the database goes.
  mainWindow.reset();
  return rc;
}

} // namespace zarvelin
