#include "client/app/client_shell.h"

#include "client/chat/notice_center.h"

#include "client/session/data_module.h"
#include "client/session/program_block.h"
#include "client/session/session_core.h"
#include "client/session/session_windows.h"
#include "client/session/system_queries.h"
#include "client/session/system_set.h"
#include "shared/base/app_dir.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/base/secret_store.h"
#include "shared/deaudio/play_sound.h"

namespace zarvelin {

namespace {

// The session's notices go to the client's notice windows.
class TChatNotices final : public TNoticeWindows {
public:
  explicit TChatNotices(NoticeCenter &center) : center_(center) {}
  void ShowNotice(const std::string &title, const std::string &text, std::int32_t userId) override {
    center_.ShowNotice(title, text, nullptr, userId);
  }
  void ShowToast(const std::string &text) override { center_.ShowToast(text); }
  void ShowSystemMessage(const std::string &title, const std::string &text) override {
    center_.ShowSystemNotice(title, text);
  }
  void ShowWebNotice(const std::string &url, int width, int height) override {
    center_.ShowWebNotice(url, width, height);
  }

private:
  NoticeCenter &center_;
};

// Declared in the order they are built; they go in the reverse.
struct ShellParts {
  SecretStore secrets;
  std::unique_ptr<TSystemSet> settings;
  QtUiDispatcher ui;
  QtTimerService timers;
  TX11PointerProbe pointer;
  TQtDesktop desktop;
  std::unique_ptr<NoticeCenter> noticeCenter;
  std::unique_ptr<TChatNotices> notices;
  std::unique_ptr<TQtRegistrationWindows> registration;
  TQtUpdateWindow update;
  std::unique_ptr<TSessionCore> core;
};

} // namespace

std::unique_ptr<TfrmMainZarvelin> CreateClientMainWindow(ClientProcess &process) {
  auto window = std::make_unique<TfrmMainZarvelin>();
  auto parts = std::make_shared<ShellParts>();
  const std::filesystem::path appDir = AppDir();
  parts->settings = std::make_unique<TSystemSet>(appDir, &parts->secrets);
  parts->noticeCenter =
      std::make_unique<NoticeCenter>(process.Globals, SystemClock(), parts->timers);
  SetNoticeCenter(parts->noticeCenter.get());
  parts->notices = std::make_unique<TChatNotices>(*parts->noticeCenter);
  parts->registration = std::make_unique<TQtRegistrationWindows>(&parts->settings->Network);
  SetSoundFilePlayer([](const std::string &file) { PlayWaveFile(file); });

  TSessionConfig c;
  c.AppDir = appDir;
  c.Globals = &process.Globals;
  c.SystemSet = parts->settings.get();
  c.Db = &process.DataModule.ACon;
  c.Ui = &parts->ui;
  c.Timers = &parts->timers;
  c.Pointer = &parts->pointer;
  c.Services.MainWindow = window.get();
  c.Services.Notices = parts->notices.get();
  c.Services.Registration = parts->registration.get();
  c.Services.Update = &parts->update;
  c.Services.Desktop = &parts->desktop;
  parts->core = std::make_unique<TSessionCore>(std::move(c));

  TSessionCore *core = parts->core.get();
  window->AttachSession(core, std::move(parts));
  core->Start();
  return window;
}

} // namespace zarvelin
