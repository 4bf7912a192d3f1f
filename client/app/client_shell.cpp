#include "client/app/client_shell.h"

#include "client/chat/chat_client.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/notice_center.h"
#include "client/session/client_globals.h"
#include "client/session/contact_cache.h"
#include "client/session/contact_commands.h"
#include "client/session/contact_tree_model.h"
#include "client/session/data_module.h"
#include "shared/platform/exit_signals.h"
#include "client/session/login_dialog_model.h"
#include "client/session/login_users.h"
#include "client/session/program_block.h"
#include "client/session/session_core.h"
#include "client/session/system_set.h"
#include "client/session/tray.h"
#include "shared/base/app_dir.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/base/secret_store.h"
#include "shared/deaudio/mixer_alsa.h"
#include "shared/storage/client_database.h"


#include <iostream>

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
  std::unique_ptr<TLocalContactCache> cache;
  std::unique_ptr<TExitSignals> exitSignals;
  // The main window takes its chat windows when it is built; the chat
  // bundle needs the window's session, so it is bound right after.
  TForwardingChatWindows chatWindows;
  std::unique_ptr<TChatClient> chat;
  TfrmMainZarvelin *window = nullptr;
  ~ShellParts() {
    chatWindows.Bind(nullptr);
    chat.reset();
    exitSignals.reset();
    SetNoticeCenter(nullptr);
  }
};

// The chat bundle of the window's session, installed for the windows that
// find chat windows by themselves.
void BuildChatClient(ShellParts &parts, ClientProcess &process, TLocalContactCache *cache) {
  TfrmMainZarvelin *window = parts.window;
  TChatClientConfig cc;
  cc.Core = &window->Core();
  cc.Db = &process.DataModule.ACon;
  cc.ProductCaption = BrandCaption(window->SystemSet());
  cc.Notices = parts.noticeCenter.get();
  cc.SetTrayBlinking = [window](bool on) { window->Tray().SetBlinking(on); };
  cc.ShowMainWindow = [window] { window->ShowAfterUnreadChats(); };
  TContactCommands *contacts = &window->Controller().Contacts();
  cc.ShowUserInfo = [contacts](std::int32_t userId, int) { contacts->ShowUserInfo(userId); };
  cc.TouchRecentContact = [cache](std::int32_t owner, std::int32_t user) {
    cache->TouchRecentContact(owner, user);
  };
  TContactTreeModel *tree = &window->Controller().Tree();
  cc.ContactImageIndex = [tree](const TUserItem &user) {
    const TContactEntry *entry = tree->FindContactEntry(user.UserId);
    return entry != nullptr ? entry->PictureIndex : kNoPicture;
  };
  cc.ContactImage = [tree](int index) {
    const std::vector<QImage> &pictures = tree->Pictures();
    if (index < 0 || static_cast<std::size_t>(index) >= pictures.size()) {
      return QPixmap();
    }
    return QPixmap::fromImage(pictures[static_cast<std::size_t>(index)]);
  };
  cc.ContactNodeHeight = [tree] { return tree->DefaultNodeHeight(); };
  parts.chat = std::make_unique<TChatClient>(std::move(cc));
  SetChatFormServices(&parts.chat->Services());
  parts.chatWindows.Bind(&parts.chat->Windows());
}

} // namespace

std::unique_ptr<TfrmMainZarvelin> CreateClientMainWindow(ClientProcess &process) {
  auto parts = std::make_shared<ShellParts>();
  parts->noticeCenter =
      std::make_unique<NoticeCenter>(process.Globals, SystemClock(), parts->timers);
  SetNoticeCenter(parts->noticeCenter.get());
  parts->notices = std::make_unique<TChatNotices>(*parts->noticeCenter);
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
  // The local contact cache: the lists at login, the recent contacts.
  parts->cache = std::make_unique<TLocalContactCache>(&process.DataModule.ACon);
  TLocalContactCache *cache = parts->cache.get();
  c.Session.ContactCache = cache;
  c.Form.RecentContacts = [cache](std::int32_t owner) { return cache->RecentContacts(owner); };
  c.Form.TouchRecentContact = [cache](std::int32_t owner, std::int32_t user) {
    cache->TouchRecentContact(owner, user);
  };
  c.Form.ListComplete = [cache](std::int32_t owner) { cache->ContactListComplete(owner); };
  c.Form.Chats = &parts->chatWindows;
  auto window = std::make_unique<TfrmMainZarvelin>(std::move(c));
  parts->window = window.get();
  // Before the event loop runs: the server's commands reach the handlers
  // only from there.
  BuildChatClient(*parts, process, cache);
  window->KeepWithWindow(parts);
  return window;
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

} // namespace zarvelin
