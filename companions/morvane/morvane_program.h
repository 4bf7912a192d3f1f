#pragma once
// The message manager's program: one instance per user, the application
// title and skin, the data module and the main window, which logs in with
// the keys the client handed over.
//
//   morvane                  the message manager
//   morvane --query LOGIN    after the start-up, selects LOGIN's row and
//                            runs "查询" (for scripts and pictures)
//
// Thread: UI (main) thread.
#include "companions/morvane/prompter.h"
#include "shared/appserver/app_server_connection.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zarvelin {
class QtUiDispatcher;
class SecretStore;
} // namespace zarvelin

namespace zarvelin::morvane {

class TDataModule2;
class TInstanceLock;
class TMainForm;

struct TMorvaneOptions {
  std::filesystem::path AppDir;
  // Empty: the user's own key file (SecretStore's default).
  std::filesystem::path KeyFile;
  // Where the instance lock lives; empty: the user's runtime folder.
  std::filesystem::path RuntimeFolder;
  // --query LOGIN.
  std::string QueryLogin;
  appserver::TAppServerTimeouts Timeouts;
};

class TMorvaneApp {
public:
  TMorvaneApp(TMorvaneOptions options, IMorvanePrompter &prompter);
  ~TMorvaneApp();
  TMorvaneApp(const TMorvaneApp &) = delete;
  TMorvaneApp &operator=(const TMorvaneApp &) = delete;

  // Takes the instance lock; when another message manager of the user holds
  // it, shows "已经有一个程序在运行！" and answers false, having built
  // nothing. Otherwise sets the title and the skin, builds the data module
  // and the main window and shows it (the start-up login begins).
  bool Start();

  TMainForm *MainForm() const { return mainForm_.get(); }
  TDataModule2 *DataModule() const { return data_.get(); }
  // The main window has closed; the program ends with ExitCode().
  bool Ended() const { return ended_; }
  int ExitCode() const { return exitCode_; }
  // Runs when the main window has closed.
  std::function<void(int)> OnEnded;

private:
  TMorvaneOptions options_;
  IMorvanePrompter &prompter_;
  std::unique_ptr<TInstanceLock> lock_;
  std::unique_ptr<SecretStore> secrets_;
  std::unique_ptr<QtUiDispatcher> dispatcher_;
  std::unique_ptr<TDataModule2> data_;
  std::unique_ptr<TMainForm> mainForm_;
  bool ended_ = false;
  int exitCode_ = 0;
};

// Runs the program in an existing QApplication; the exit code.
int RunMorvane(TMorvaneOptions options, IMorvanePrompter &prompter);

int MorvaneMain(int argc, char **argv);

} // namespace zarvelin::morvane
