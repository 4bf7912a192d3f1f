#include "client/session/program_block.h"

#include "client/session/client_globals.h"
#include "client/session/data_module.h"
#include "shared/base/app_dir.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>

namespace zarvelin {

std::string DamagedDatabaseNotice(const TfrmDM &dataModule) {
  return "本地数据库文件已损坏，无法打开（" + dataModule.Damage +
         "）。程序已新建一个空的数据库继续运行，原来的文件保留在：" +
         dataModule.MovedAside.string();
}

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
  // Not modal: the login dialog and the main window follow at once. Closed,
  // it only hides; it goes with the program block.
  std::unique_ptr<QMessageBox> damageNotice;
  if (!dataModule->MovedAside.empty()) {
    damageNotice = std::make_unique<QMessageBox>(
        QMessageBox::Warning, QString(), QString::fromStdString(DamagedDatabaseNotice(*dataModule)),
        QMessageBox::Ok);
    damageNotice->setTextFormat(Qt::PlainText);
    damageNotice->setWindowModality(Qt::NonModal);
    damageNotice->show();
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
