/*
 * Carries the program from its command line to its exit code. MorvaneMain checks the arguments,
 * makes the QApplication and calls RunMorvane, which keeps a TMorvaneApp on its stack while the
 * event loop runs. Start takes the instance lock first and then builds the secrets, the
 * dispatcher, the data module and the window, each before whatever is given a reference to it. The
 * exit code travels back through callbacks: the controller's OnEnd stores it, and the window's
 * OnClosed passes it to OnEnded, which leaves the event loop.
 */
#include "companions/morvane/morvane_program.h"

#include "client/translation/lang_strings_loader.h"
#include "companions/morvane/data_module.h"
#include "companions/morvane/form_helpers.h"
#include "companions/morvane/main_form.h"
#include "companions/morvane/morvane_startup.h"
#include "companions/morvane/qt_prompter.h"
#include "shared/base/app_dir.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/base/secret_store.h"
#include "shared/base/start_failure.h"
#include "shared/platform/display_check.h"
#include "shared/platform/widgets/accessible_names.h"
#include "shared/platform/widgets/start_failure_box.h"

#include <QApplication>
#include <QDebug>

#include <cstdio>

namespace zarvelin::morvane {

TMorvaneApp::TMorvaneApp(TMorvaneOptions options, IMorvanePrompter &prompter)
    : options_(std::move(options)), prompter_(prompter) {}

// secrets_ and lock_ are left to the member destruction that follows this body, so the instance
// lock is given up last, once the window and its data are gone.
TMorvaneApp::~TMorvaneApp() {
  mainForm_.reset(); // the windows before the data they show
  data_.reset();
  dispatcher_.reset();
}

bool TMorvaneApp::Start() {
  std::filesystem::path folder = options_.RuntimeFolder;
  std::string why;
  // A refused folder comes back empty with the reason in `why`; the locking below is then skipped
  // and lock_ stays null.
  if (folder.empty()) {
    folder = UserRuntimeFolder(&why);
  }
  if (!folder.empty()) {
    TInstanceLock::Outcome outcome = TInstanceLock::Outcome::Failed;
    lock_ = TInstanceLock::TryAcquire(folder / kInstanceLockFile, &outcome, &why);
    // Only this outcome stops the start; Failed falls through to the log line. Ended() then
    // answers true and ExitCode() 1, although no window was made.
    if (outcome == TInstanceLock::Outcome::HeldElsewhere) {
      prompter_.ShowError("客户会话记录管理", "已经有一个程序在运行！");
      ended_ = true;
      exitCode_ = 1;
      return false;
    }
  }
  if (!lock_) {
    // Without a lock of our own a second instance cannot be told apart; the
    // manager still runs (all its changes go through the server).
    qDebug() << "morvane: no instance lock:" << why.c_str();
  }

  QGuiApplication::setApplicationDisplayName(QString::fromUtf8(kApplicationTitle));
  if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance())) {
    const QString skin = LoadSkinStyleSheet(options_.AppDir);
    if (!skin.isEmpty()) {
      app->setStyleSheet(skin);
    }
  }
  secrets_ = options_.KeyFile.empty() ? std::make_unique<SecretStore>()
                                      : std::make_unique<SecretStore>(options_.KeyFile);
  dispatcher_ = std::make_unique<QtUiDispatcher>();
  data_ = std::make_unique<TDataModule2>(options_.AppDir, *dispatcher_, options_.Timeouts);
  mainForm_ = std::make_unique<TMainForm>(*data_, prompter_, *secrets_);
  if (auto *qt = dynamic_cast<TQtPrompter *>(&prompter_)) {
    qt->SetParent(mainForm_.get());
  }
  TMainController &controller = mainForm_->Controller();
  // The handler already in place is kept and called after exitCode_ is stored. If it closes the
  // window, OnClosed reads the new code at once; the other order would pass on the old one.
  auto close = controller.OnEnd;
  controller.OnEnd = [this, close](int code) {
    exitCode_ = code;
    if (close) {
      close(code);
    }
  };
  // Hooked up before show(), because the start-up login begins there and the user list follows it.
  // The query runs only if the login could be selected.
  if (!options_.QueryLogin.empty()) {
    controller.OnUsersLoaded = [this, &controller] {
      if (controller.SelectUserByLogin(options_.QueryLogin)) {
        controller.Query();
      }
    };
  }
  mainForm_->OnClosed = [this] {
    ended_ = true;
    if (OnEnded) {
      OnEnded(exitCode_);
    }
  };
  mainForm_->show();
  return true;
}

int RunMorvane(TMorvaneOptions options, IMorvanePrompter &prompter) {
  TMorvaneApp app(std::move(options), prompter);
  if (!app.Start()) {
    return app.ExitCode();
  }
  app.OnEnded = [](int code) { QCoreApplication::exit(code); };
  // A window that closed during Start() found no OnEnded to call, and exit() has no effect before
  // exec(). Without this test the program would enter a loop that nothing leaves.
  if (app.Ended()) {
    return app.ExitCode();
  }
  return QApplication::exec();
}

int MorvaneMain(int argc, char **argv) {
  TMorvaneOptions options;
  // argc counts the program name: "morvane" alone gives 1, "morvane --query LOGIN" gives 3.
  // "--query" without a login gives 2 and ends in the usage text with status 2.
  if (argc == 3 && std::string(argv[1]) == "--query") {
    options.QueryLogin = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: morvane [--query LOGIN]\n");
    return 2;
  }
  // Without its X display Qt would abort while QApplication is made.
  if (const auto display = UnreachableXDisplay()) {
    std::fprintf(stderr, "morvane: cannot open the display %s\n", display->c_str());
    return 1;
  }
  // Made outside the try block, so that it still exists when the catch block shows its box.
  QApplication app(argc, argv);
  // The program ends when its main window closes, with the code it chose.
  QApplication::setQuitOnLastWindowClosed(false);
  InstallAccessibleNames(app);
  try {
    InitAppDir();
    options.AppDir = AppDir();
    LoadLangStrings();
    TQtPrompter prompter;
    return RunMorvane(std::move(options), prompter);
  } catch (...) {
    // A thread or folder that cannot be made: a reason and status 1, not
    // std::terminate's abort.
    ShowStartFailure(QString::fromUtf8("无法启动：") +
                     QString::fromStdString(CurrentExceptionReason()));
    return 1;
  }
}

} // namespace zarvelin::morvane
