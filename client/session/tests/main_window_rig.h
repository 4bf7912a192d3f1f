#pragma once
// The main window on its session core, built in the client's order: the
// settings of the program folder, the core (no window yet), then the window,
// which attaches itself to the core. The window goes first, then the core.
#include "client/link/socket_listen.h"
#include "client/session/client_globals.h"
#include "client/session/forms/main_form.h"
#include "client/session/session_core.h"
#include "client/session/system_set.h"
#include "shared/base/ui_dispatcher.h"

#include <chrono>

#include <memory>

namespace zarvelin::testing {

struct MainWindowOnCore {
  std::unique_ptr<TSystemSet> settings;
  std::unique_ptr<TSessionCore> core;
  std::unique_ptr<TfrmMainZarvelin> window;

  // `globals` were set up on the program folder (InitClientGlobals).
  MainWindowOnCore(ClientGlobals &globals, Database *db, UiDispatcher &ui, TimerService &timers,
                   TPointerProbe &pointer, TMainFormConfig form, TDeviceQueries devices = {},
                   TDesktop *desktop = nullptr)
      : ui_(ui) {
    settings = std::make_unique<TSystemSet>(globals.Folders.Program, nullptr);
    TSessionConfig c;
    c.Globals = &globals;
    c.SystemSet = settings.get();
    c.Db = db;
    c.Ui = &ui;
    c.Timers = &timers;
    c.Pointer = &pointer;
    c.Devices = std::move(devices);
    c.Services.Desktop = desktop;
    c.PostConnectPauseMs = 0;
    core = std::make_unique<TSessionCore>(std::move(c));
    window = std::make_unique<TfrmMainZarvelin>(*core, std::move(form));
  }
  // The window's end ends the session; a reader still waiting for the UI
  // thread gives up once the dispatcher stops, and the core goes last.
  ~MainWindowOnCore() {
    window.reset();
    ui_.Stop();
    TSocketListen::WaitAllEnded(std::chrono::seconds(10));
    core.reset();
  }
  MainWindowOnCore(const MainWindowOnCore &) = delete;
  MainWindowOnCore &operator=(const MainWindowOnCore &) = delete;

private:
  UiDispatcher &ui_;
};

} // namespace zarvelin::testing
