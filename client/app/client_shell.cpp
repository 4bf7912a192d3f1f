#include "client/app/client_shell.h"

#include "client/chat/notice_center.h"
#include "client/session/client_globals.h"
#include "client/session/data_module.h"
#include "client/session/exit_signals.h"
#include "client/session/program_block.h"
#include "client/session/session_core.h"
#include "client/session/system_queries.h"
#include "client/session/system_set.h"
#include "shared/base/app_dir.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/base/secret_store.h"
#include "shared/deaudio/mixer_alsa.h"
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

// What the program builds around the window, in the order it is built; it
// goes in the reverse, after the window.
struct ShellParts {
  SecretStore secrets;
  QtTimerService timers;
  AlsaMixerBackend mixer;
  std::unique_ptr<NoticeCenter> noticeCenter;
  std::unique_ptr<TChatNotices> notices;
  std::unique_ptr<TExitSignals> exitSignals;
  TfrmMainZarvelin *window = nullptr;
  ~ShellParts() {
    exitSignals.reset();
    SetNoticeCenter(nullptr);
  }
};

} // namespace

std::unique_ptr<TfrmMainZarvelin> CreateClientMainWindow(ClientProcess &process) {
  auto parts = std::make_shared<ShellParts>();
  parts->noticeCenter =
      std::make_unique<NoticeCenter>(process.Globals, SystemClock(), parts->timers);
  SetNoticeCenter(parts->noticeCenter.get());
  parts->notices = std::make_unique<TChatNotices>(*parts->noticeCenter);
  SetSoundFilePlayer([](const std::string &file) { PlayWaveFile(file); });
  // Before the window: its creation already logs in. The signal is handled
  // from the event loop, when the window exists.
  ShellParts *p = parts.get();
  parts->exitSignals = std::make_unique<TExitSignals>([p] {
    if (p->window != nullptr) {
      p->window->Core().LoginController().Exit();
    }
  });

  TMainFormConfig c;
  c.Globals = &process.Globals;
  c.Db = &process.DataModule.ACon;
  c.AppDir = AppDir();
  c.Timers = &parts->timers;
  c.Secrets = &parts->secrets;
  c.Session.Notices = parts->notices.get();
  c.Form.Mixer = &parts->mixer;
  auto window = std::make_unique<TfrmMainZarvelin>(std::move(c));
  parts->window = window.get();
  window->KeepWithWindow(parts);
  return window;
}

} // namespace zarvelin
