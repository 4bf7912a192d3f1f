#pragma once
// TChatClient: everything one logged-in session needs for chatting, built
// from that session's core: the services of its chat windows, the message
// archive, the router of the conversation commands (registered on the
// core's link) and the chat windows as the main window sees them.
//
// It keeps no process-wide state: two bundles with two cores live side by
// side in one process (the end-to-end tests run two users). It needs only
// the session core and what the config names, so the program builds it
// before any window: the main window takes Windows() when it is built and
// lends its own hooks back with BindMainWindow.
//
// Life cycle: the core (and its globals) must outlive every use of the
// bundle. The bundle may be destroyed after the core once the core's
// Shutdown has run (it closes the chat windows and frees the parked
// messages; the program's order); the handlers it leaves in the link's
// table do nothing once it is gone. The destruction closes the chat windows
// still open, from a copy of the registry, from the last registered to the
// first, and frees the parked messages still left.
//
// Thread: UI thread.
#include "client/chat/archive_store.h"
#include "client/chat/chat_form_services.h"
#include "client/chat/chat_form_windows.h"
#include "client/chat/chat_router.h"

#include <QPixmap>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zarvelin {

class Clock;
class Database;
class NoticeCenter;
class TSessionCore;
class THistroyForm;
class TimerService;

struct TChatClientConfig {
  TSessionCore *Core = nullptr; // required
  // The client's local database; none: nothing is archived.
  Database *Db = nullptr;
  // The client's database worker, which writes the archive and reads the
  // quick phrases and automatic answers; none: the archive has its own and
  // the phrases are read on Db.
  DatabaseWorker *Worker = nullptr;
  // The send operation; none: the core's link (TClientRequestSender).
  TChatPacketSender *Sender = nullptr;
  TChatFormDialogs *Dialogs = nullptr; // none: the Qt dialogs
  TChatFormMedia *Media = nullptr;     // none: nothing starts
  const Clock *TickClock = nullptr;    // none: the system clock
  TimerService *Timers = nullptr;      // none: the core's timers
  // The archive's wall clock; none: the system time.
  MessageArchive::NowFn Now;
  // GetBrandCaption (client/session/branding.h).
  std::string ProductCaption = "Zarvelin";
  // The client's sliding notices; none: no notice opens for a message.
  NoticeCenter *Notices = nullptr;

  // Hooks into the main window; each may stay empty.
  std::function<void(bool blinking)> SetTrayBlinking;
  std::function<void()> ShowMainWindow; // no unread chat window left
  std::function<void(std::int32_t ownId, std::int32_t userId)> TouchRecentContact;
  std::function<void(std::int32_t userId, int page)> ShowUserInfo;
  std::function<int(const TUserItem &)> ContactImageIndex;
  std::function<QPixmap(int imageIndex)> ContactImage;
  std::function<int()> ContactNodeHeight;
  std::function<QPixmap()> MainBackground;
  std::function<void(TChatingForm &, std::int32_t targetId, const std::string &targetName)>
      SendTransferNote;
  // "点击设置您的个人常用语" of the quick-phrase menu.
  std::function<void()> OpenQuickPhraseSettings;
  // "音频视频调节向导(&G)" of the chat window's menu.
  std::function<void(QWidget *parent)> OpenAVWizard;
};

// What the main window lends the chat windows once it exists; each may stay
// empty.
struct TChatMainWindowHooks {
  std::function<void(bool blinking)> SetTrayBlinking;
  std::function<void()> ShowMainWindow; // no unread chat window left
  std::function<void(std::int32_t userId, int page)> ShowUserInfo;
  std::function<int(const TUserItem &)> ContactImageIndex;
  std::function<QPixmap(int imageIndex)> ContactImage;
  std::function<int()> ContactNodeHeight;
  std::function<QPixmap()> MainBackground;
};

class TChatClient {
public:
  explicit TChatClient(TChatClientConfig config);
  ~TChatClient();
  TChatClient(const TChatClient &) = delete;
  TChatClient &operator=(const TChatClient &) = delete;

  TChatFormServices &Services() { return services_; }
  TChatRouter &Router() { return *router_; }
  TChatFormWindows &Windows() { return *windows_; }
  // Null without a database.
  MessageArchive *Archive() { return archive_.get(); }

  // Replaces the main-window hooks of the config (the program builds the
  // client before the main window).
  void BindMainWindow(TChatMainWindowHooks hooks);

  // The message manager ("聊天记录") opened on `peerId` (0: none selected);
  // nothing without a database.
  void OpenHistory(std::int32_t peerId);

  // The chat launcher's request for a user who is not a contact yet.
  void SetPendingChatRequest(std::int32_t userId, std::string text);

  // Closes every chat window of the session, from a copy of the registry,
  // from the last registered to the first, without asking.
  void CloseAllChatForms();

private:
  TChatClientConfig config_;
  TSessionCore &core_;
  std::unique_ptr<TClientRequestSender> linkSender_;
  TChatFormServices services_;
  std::unique_ptr<MessageArchive> archive_;
  std::unique_ptr<TChatRouter> router_;
  std::unique_ptr<TChatFormWindows> windows_;
  // The message manager this client opened, while it is open.
  QPointer<THistroyForm> history_;
};

} // namespace zarvelin
