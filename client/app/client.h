#pragma once
// TZarvelinClient: one running client, assembled in one place before any
// window: its globals (folders, registries, flags), the local database, the
// settings (system.ini), the UI dispatcher and timers, the notice windows,
// the local contact cache, the session core with the server link, the chat
// client, and then the main window, which gets references to them.
//
// Nothing of a client is process-wide: two clients in one process each
// take their program folder from their configuration and keep their own
// dispatcher, settings, session and chat windows. The program (program.h)
// builds one with the process's AppDir.
//
// The order of building is the order of the members; they go in the
// reverse, after the main window (whose end ends the session) and after the
// link's reader has let go of the UI thread.
//
// Thread: UI thread. The link's reader reaches the client only through its
// UI dispatcher.
#include "client/chat/chat_client.h"
#include "client/chat/notice_center.h"
#include "client/media/media_handshakes.h"
#include "client/media/media_path_hooks.h"
#include "client/session/avatar_thread.h"
#include "client/session/client_globals.h"
#include "client/session/contact_cache.h"
#include "client/session/data_module.h"
#include "client/session/forms/find_form.h"
#include "client/session/forms/main_form.h"
#include "client/session/forms/registration_forms.h"
#include "client/session/forms/update_form.h"
#include "client/session/presence.h"
#include "client/session/session_core.h"
#include "client/session/session_windows.h"
#include "client/session/system_set.h"
#include "shared/base/clock.h"
#include "shared/base/secret_store.h"
#include "shared/platform/hot_key.h"
#include "shared/platform/window_endpoint.h"
#include "shared/storage/database_worker.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace zarvelin {

class AudioBackend;
class CameraBackend;
class MixerBackend;
class TCaptureSource;
class TSettingsDialogs;
class TimerService;
class UiDispatcher;

struct TZarvelinClientConfig {
  // The client's program folder: every file of the client is found under
  // it (the program passes the process's AppDir()).
  std::filesystem::path AppDir;
  // Null: the client's own Qt dispatcher, Qt timers, system clock, X11
  // pointer probe, ALSA mixer and protected-settings key.
  UiDispatcher *Ui = nullptr;
  TimerService *Timers = nullptr;
  const Clock *Time = nullptr;
  TPointerProbe *Pointer = nullptr;
  MixerBackend *Mixer = nullptr;
  const SecretStore *Secrets = nullptr;
  // Opens web addresses and starts the suite's programs; null: the Qt one.
  TDesktop *Desktop = nullptr;
  // Makes the hot key layer; null: X11.
  std::function<std::unique_ptr<TGlobalHotKey>()> HotKeys;
  TDeviceQueries Devices;
  // The pause after each connect attempt; unset: the link's own.
  std::optional<std::int64_t> PostConnectPauseMs;
  // False: never a tray icon (tests).
  bool UseTray = true;
  // Runs instead of ending the event loop when the session quits.
  std::function<void()> Quit;
  // The chat windows' and main window's question windows; null: Qt dialogs.
  TChatFormDialogs *ChatDialogs = nullptr;
  TMainFormDialogs *FormDialogs = nullptr;
  // Called at each list end (101) after the contact cache noted it.
  std::function<void(std::int32_t ownId)> ListComplete;
  // The main window's endpoint (window class TfrmMainZarvelin), through
  // which the chat launcher and the meeting-room program reach it: bound
  // only when asked (the program does; test rigs in a folder of their own).
  bool BindWindowEndpoint = false;
  // Where endpoints are bound and looked for; empty: the user's default
  // folder (DefaultWindowEndpointFolder).
  std::filesystem::path EndpointFolder;
  // The avatar thread's pauses (unset: a second, as in production).
  std::optional<Millis> AvatarPauseMs;
  // The settings window's dialogs (null: Qt's) and autostart folder (empty:
  // the XDG one).
  TSettingsDialogs *SettingsDialogs = nullptr;
  std::filesystem::path AutostartDir;
  // The media path of the video and voice sessions (null: the client's
  // own, TMediaPathHooks, on MediaAudio and MakeCapture) and each session's
  // datagram port (empty: a real UDP port).
  TMediaSessionHooks *MediaHooks = nullptr;
  // The recorder's and player's devices (null: the default devices) and
  // each chat window's capture source (empty: the capture control on
  // Camera); only for the client's own media path.
  AudioBackend *MediaAudio = nullptr;
  std::function<std::unique_ptr<TCaptureSource>(QWidget *parent)> MakeCapture;
  // The camera layer of the capture control and of the question whether a
  // camera exists (unless Devices.HasVideo answers it); null: the
  // process's (V4L2, or the fake camera of ZARVELIN_CAMERA).
  CameraBackend *Camera = nullptr;
  std::function<std::unique_ptr<TMediaPort>()> MakeMediaPort;
};

class TZarvelinClient {
public:
  // Builds the whole client with its main window (hidden, not logged in).
  // Throws DatabaseError when the local database cannot be opened.
  explicit TZarvelinClient(TZarvelinClientConfig config);
  ~TZarvelinClient();
  TZarvelinClient(const TZarvelinClient &) = delete;
  TZarvelinClient &operator=(const TZarvelinClient &) = delete;

  // Login at start: automatic login or the login dialog.
  void Start();
  // Ends the session (it closes the chat windows and frees the parked
  // messages) and stops the dispatcher, so that the link's reader, which
  // may wait for the UI thread, ends. Idempotent; the destruction runs it
  // and then waits for the readers of the process: with several clients in
  // one process, end every client's session before the first goes.
  void EndSession();

  const std::filesystem::path &AppDir() const { return globals_.Folders.Program; }
  ClientGlobals &Globals() { return globals_; }
  // The start-up connection: after start-up only the worker runs statements.
  Database &Db() { return dataModule_->ACon; }
  DatabaseWorker &Worker() { return *worker_; }
  TfrmDM &DataModule() { return *dataModule_; }
  TSystemSet &SystemSet() { return *systemSet_; }
  UiDispatcher &Ui() { return *ui_; }
  NoticeCenter &Notices() { return *noticeCenter_; }
  TLocalContactCache &ContactCache() { return *cache_; }
  TSessionCore &Core() { return *core_; }
  TChatClient &Chat() { return *chat_; }
  TMediaClient &Media() { return *media_; }
  // The client's own media path; null when the configuration gave hooks.
  TMediaPathHooks *MediaPath() { return mediaPath_.get(); }
  HeadThread &AvatarThread() { return *avatars_; }
  TfrmMainZarvelin &MainWindow() { return *window_; }
  TMeetingRooms &MeetingRooms() { return *rooms_; }
  // The main window's endpoint; null when none was asked for. It may be
  // unbound (another client holds the class): Bound() and Error() say so.
  TWindowEndpoint *WindowEndpoint() { return endpoint_.get(); }

  // A window message to the main window, on the UI thread: WM_COPYDATA is
  // the chat launcher's request, 2259 enters a meeting room (WParam); any
  // other message is ignored with result 0.
  std::int32_t HandleWindowMessage(const TWindowMessage &message);
  // "Velmaro管理器(&k)": WebLogin.ini for the message manager, then its start.
  void StartMessageManager();

private:
  class NoticeWindows;

  TZarvelinClientConfig config_;
  ClientGlobals globals_;
  std::unique_ptr<TfrmDM> dataModule_;
  std::unique_ptr<SecretStore> ownSecrets_;
  std::unique_ptr<UiDispatcher> ownUi_;
  std::unique_ptr<TimerService> ownTimers_;
  std::unique_ptr<TPointerProbe> ownPointer_;
  std::unique_ptr<MixerBackend> ownMixer_;
  UiDispatcher *ui_ = nullptr;
  TimerService *timers_ = nullptr;
  const Clock *time_ = nullptr;
  std::unique_ptr<DatabaseWorker> worker_;
  std::unique_ptr<TSystemSet> systemSet_;
  std::unique_ptr<NoticeCenter> noticeCenter_;
  std::unique_ptr<NoticeWindows> notices_;
  std::unique_ptr<TLocalContactCache> cache_;
  TQtDesktop desktop_;
  std::unique_ptr<TQtRegistrationWindows> registration_;
  const SecretStore *secrets_ = nullptr;
  std::unique_ptr<TClientRegistrationRequests> registrationRequests_;
  std::unique_ptr<TQtUpdateWindow> update_;
  std::unique_ptr<TQtFindWindow> find_;
  std::unique_ptr<TClientFindRequests> findRequests_;
  // Made before the session and the main window, freed after them.
  std::unique_ptr<HeadThread> avatars_;
  std::unique_ptr<TSessionCore> core_;
  std::unique_ptr<TChatClient> chat_;
  // Outlives the media client: the sessions' sockets keep its sinks.
  std::unique_ptr<TMediaPathHooks> mediaPath_;
  std::unique_ptr<TMediaClient> media_;
  std::unique_ptr<TMeetingRooms> rooms_;
  std::unique_ptr<TfrmMainZarvelin> window_;
  std::unique_ptr<TWindowEndpoint> endpoint_;
  bool ended_ = false;
};

} // namespace zarvelin
