#include "client/app/program.h"

#include "client/app/client.h"
#include "client/session/companion_files.h"
#include "client/session/data_module.h"
#include "client/session/login_users.h"
#include "client/session/system_set.h"
#include "shared/base/app_dir.h"
#include "shared/base/blanks.h"
#include "shared/base/gbk.h"
#include "shared/base/link_writer.h"
#include "shared/base/md5.h"
#include "shared/base/secret_store.h"
#include "shared/base/start_failure.h"
#include "shared/platform/exit_signals.h"
#include "shared/platform/widgets/start_failure_box.h"
#include "shared/storage/client_database.h"

#include <QApplication>
#include <QMessageBox>

#include <chrono>
#include <iostream>

namespace zarvelin {

std::string DamagedDatabaseNotice(const TfrmDM &dataModule) {
  return "本地数据库文件已损坏，无法打开（" + dataModule.Damage +
         "）。程序已新建一个空的数据库继续运行，原来的文件保留在：" +
         dataModule.MovedAside.string();
}

int RunClientProgram(const TClientProgramHooks &hooks) {
  InitAppDir();
  QApplication::setApplicationDisplayName(QString());

  std::unique_ptr<TZarvelinClient> client;
  try {
    TZarvelinClientConfig config;
    config.AppDir = AppDir();
    // The chat launcher and the meeting-room program find this client's
    // main window here; a second client runs without one.
    config.BindWindowEndpoint = true;
    client = std::make_unique<TZarvelinClient>(std::move(config));
  } catch (const DatabaseError &e) {
    ShowStartFailure(QString::fromUtf8("无法打开本地数据库：") + QString::fromUtf8(e.what()));
    return 1;
  } catch (...) {
    // A thread that cannot be made (avatar thread, window endpoint), a
    // program folder that cannot be written, ...: a reason and status 1,
    // not std::terminate's abort.
    ShowStartFailure(QString::fromUtf8("无法启动：") +
                     QString::fromStdString(CurrentExceptionReason()));
    return 1;
  }
  // Not modal: the login dialog follows at once. Closed, it only hides; it
  // goes with the program.
  std::unique_ptr<QMessageBox> damageNotice;
  if (!client->DataModule().MovedAside.empty()) {
    damageNotice = std::make_unique<QMessageBox>(
        QMessageBox::Warning, QString(),
        QString::fromStdString(DamagedDatabaseNotice(client->DataModule())), QMessageBox::Ok);
    damageNotice->setTextFormat(Qt::PlainText);
    damageNotice->setWindowModality(Qt::NonModal);
    damageNotice->show();
  }
  // The signals are handled from the event loop, when the client exists.
  TZarvelinClient *running = client.get();
  TExitSignals exitSignals([running] { running->Core().LoginController().Exit(); });
  if (hooks.Started) {
    hooks.Started(*client);
  }
  client->Start();
  const int rc = QApplication::exec();
  if (hooks.Ended) {
    hooks.Ended(*client);
  }
  // The main window's end ends the session before the database goes.
  client.reset();
  // The windows are gone; what the links still have queued (the logout)
  // gets a bounded time to reach the server before the process ends.
  LinkWriter::WaitAllEnded(std::chrono::milliseconds(LinkWriter::kSendTimeoutMs));
  return rc;
}

int RememberLoginFromStdin(const std::string &loginName) {
  std::string password;
  if (!std::getline(std::cin, password)) {
    std::cerr << "zarvelin: no password on standard input\n";
    return 1;
  }
  if (!password.empty() && password.back() == '\r') {
    password.pop_back();
  }
  try {
    InitAppDir();
    Database db = OpenClientDatabase(AppDir());
    TLoginUsers users(&db, StringCipherKey(AppDir()));
    users.Remember(loginName, password, false, true);
    if (!users.Find(loginName)) {
      std::cerr << "zarvelin: the login could not be stored\n";
      return 1;
    }
  } catch (const std::exception &e) {
    std::cerr << "zarvelin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

int HandOffRememberedLogin(const std::string &loginName) {
  try {
    InitAppDir();
    Database db = OpenClientDatabase(AppDir());
    TLoginUsers users(&db, StringCipherKey(AppDir()));
    const auto row = users.Find(loginName);
    const auto password = row ? users.Password(*row) : std::nullopt;
    if (!password) {
      std::cerr << "zarvelin: no remembered password for " << loginName << "\n";
      return 1;
    }
    SecretStore secrets;
    TSystemSet settings(AppDir(), &secrets);
    TMessageManagerHandOff h;
    h.AppDir = AppDir();
    h.Host = settings.Network.CurrentServer;
    h.LoginName = row->UserName;
    // The digest the login sends for this password.
    h.PasswordHash = Md5HexLower(Utf8ToGbk(TrimTrailingBlanks(*password)));
    h.Secrets = &secrets;
    StartMessageManager(h); // without a desktop: writes the keys only
  } catch (const std::exception &e) {
    std::cerr << "zarvelin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

} // namespace zarvelin
