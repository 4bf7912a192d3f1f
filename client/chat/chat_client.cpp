/*
 * Assembles the chat side of one session and takes it apart again. The constructor fills one
 * services struct from the session core and the config, then builds the archive, the router and
 * the windows, in that order, since each step uses what came before. The main window's hooks may
 * be bound later, so OpenHistory looks at the struct when it runs and copes with an empty hook.
 * Teardown goes the other way: open windows, the history manager, the window and router objects,
 * and last the archive as a plain member.
 */
#include "client/chat/chat_client.h"

#include "client/chat/chat_form.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/history_form.h"
#include "client/session/client_request.h"
#include "client/session/forms/about_form.h"
#include "client/session/session_core.h"
#include "client/session/system_set.h"

#include <QDebug>

#include <stdexcept>

namespace zarvelin {

namespace {

TSessionCore &RequireCore(TSessionCore *core) {
  if (core == nullptr) {
    throw std::invalid_argument("TChatClient needs a session core");
  }
  return *core;
}

} // namespace

// The core is read from config_, not from the parameter, which has been moved from by then; this
// relies on config_ being declared before core_. RequireCore throws before anything is built from
// the core.
TChatClient::TChatClient(TChatClientConfig config)
    : config_(std::move(config)), core_(RequireCore(config_.Core)) {
  TChatFormServices &s = services_;
  s.Globals = &core_.Globals();
  s.User = &core_.ClientUser();
  s.ProductCaption = config_.ProductCaption;
  if (config_.Sender != nullptr) {
    s.Sender = config_.Sender;
  } else {
    linkSender_ = std::make_unique<TClientRequestSender>(core_.ClientRequest());
    s.Sender = linkSender_.get();
  }
  s.Dialogs = config_.Dialogs;
  s.Media = config_.Media;
  s.TickClock = config_.TickClock;
  s.Timers = config_.Timers != nullptr ? config_.Timers : &core_.Timers();
  s.FindVisitor = MakeFindVisitor(core_.Globals().WebUsers);
  s.ShowUserInfo = config_.ShowUserInfo;
  s.ContactImageIndex = config_.ContactImageIndex;
  s.ContactImage = config_.ContactImage;
  s.ContactNodeHeight = config_.ContactNodeHeight;
  s.SetTrayBlinking = config_.SetTrayBlinking;
  s.MainBackground = config_.MainBackground;
  s.SendTransferNote = config_.SendTransferNote;

  s.OpenQuickPhraseSettings = config_.OpenQuickPhraseSettings;
  s.OpenAVWizard = config_.OpenAVWizard;
  s.OpenAbout = [core = &core_](QWidget *parent) {
    ShowAboutForm(parent, core->AppDir(), core->Desktop());
  };
  s.CipherKey = core_.CipherKey();
  s.SystemSet = &core_.SystemSet();
  s.Notices = config_.Notices;
  s.LocalDb = config_.Db;
  s.Worker = config_.Worker;
  s.WallClock = config_.Now;

  if (config_.Db != nullptr) {
    MessageArchiveOptions archiveOptions;
    archiveOptions.Worker = config_.Worker;
    archive_ =
        std::make_unique<MessageArchive>(*config_.Db, core_.Globals().MessageArchiveLock,
                                         core_.CipherKey(), config_.Now, std::move(archiveOptions));
  }
  s.Archive = archive_.get();
  if (archive_ != nullptr) {
    s.OpenHistory = [this](std::int32_t peerId) { OpenHistory(peerId); };
  }

  TChatRouterHooks routerHooks;
  TSessionCore *core = &core_;
  routerHooks.AutoPopUp = [core] { return core->SystemSet().IsZiDongMessage; };
  routerHooks.TouchRecentContact = config_.TouchRecentContact;
  router_ = std::make_unique<TChatRouter>(services_, std::move(routerHooks));
  router_->Attach(core_.ClientRequest().Link().Handlers());

  TChatFormWindows::Hooks windowHooks;
  windowHooks.ShowMainWindow = config_.ShowMainWindow;
  windows_ = std::make_unique<TChatFormWindows>(services_, *router_, std::move(windowHooks));
  windows_->SetMessageManagerRows([this](int height) {
    // Another client may have opened the current manager, so the row height goes only to the one
    // this client opened.
    if (!history_.isNull() && OpenedMessageManager() == history_.data()) {
      history_->SetTreeNodeHeight(height);
    }
  });
}

TChatClient::~TChatClient() {
  // The windows hold these services: they go first. In the program the
  // session's end has closed them already.
  CloseAllChatForms();
  // The manager reads our archive: it goes before the archive does.
  if (!history_.isNull() && OpenedMessageManager() == history_.data()) {
    CloseMessageManager();
  }
  windows_.reset();
  router_.reset();
}

// All seven hooks are overwritten, so one left empty here clears what the config gave; hooks
// outside this struct, such as SendTransferNote, stay.
void TChatClient::BindMainWindow(TChatMainWindowHooks hooks) {
  services_.SetTrayBlinking = std::move(hooks.SetTrayBlinking);
  services_.ShowUserInfo = std::move(hooks.ShowUserInfo);
  services_.ContactImageIndex = std::move(hooks.ContactImageIndex);
  services_.ContactImage = std::move(hooks.ContactImage);
  services_.ContactNodeHeight = std::move(hooks.ContactNodeHeight);
  services_.MainBackground = std::move(hooks.MainBackground);
  TChatFormWindows::Hooks windowHooks;
  windowHooks.ShowMainWindow = std::move(hooks.ShowMainWindow);
  windows_->SetHooks(std::move(windowHooks));
}

void TChatClient::OpenHistory(std::int32_t peerId) {
  if (archive_ == nullptr) {
    return;
  }
  ArchiveViewerSetup setup;
  TClientUser &user = core_.ClientUser();
  setup.Groups = user.GroupList.Snapshot();
  for (TUserItem &contact : user.UserList.Snapshot()) {
    // The index must be taken before the next line moves the contact away; without a hook it is 0.
    const int image = services_.ContactImageIndex ? services_.ContactImageIndex(contact) : 0;
    setup.Contacts.push_back(ContactCopy{std::move(contact), image});
  }
  setup.SelectUserId = peerId;
  setup.OwnUserId = user.UserID;
  setup.OwnNickName = user.Nickname;
  MessageManagerHooks hooks;
  if (services_.ContactImage) {
    // The manager gets its own copy of the image hook, while ShowUserInfo below is looked up at
    // each call and follows a later BindMainWindow.
    auto image = services_.ContactImage;
    hooks.TreeImage = [image](int index) { return QIcon(image(index)); };
  }
  hooks.ShowUserInfo = [this](std::int32_t userId) {
    if (services_.ShowUserInfo) {
      services_.ShowUserInfo(userId, 0);
    }
  };
  const int nodeHeight = services_.ContactNodeHeight ? services_.ContactNodeHeight() : 20;
  try {
    // A height of 20 stays 20 and every other one becomes 28, so a hook answering 24 gives 28. If
    // opening throws, history_ keeps its old value.
    history_ = OpenMessageManager(*archive_, std::move(setup), std::move(hooks),
                                  nodeHeight == 20 ? 20 : 28);
  } catch (const std::exception &e) {
    qDebug() << "opening the message manager failed:" << e.what();
  }
}

void TChatClient::SetPendingChatRequest(std::int32_t userId, std::string text) {
  router_->SetPendingChatRequest(userId, std::move(text));
}

void TChatClient::CloseAllChatForms() {
  // A copy: each window leaves the registry while it closes.
  std::vector<TClosableWindow *> windows = services_.Globals->ChatForms.Snapshot();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    // Closing one window could take others with it, so a pointer from the copy is used only while
    // the live registry still lists it.
    if (!services_.Globals->ChatForms.Contains(*it)) {
      continue;
    }
    // One failing window must not keep the rest open, and the destructor calls this, where an
    // escaping exception would end the program.
    try {
      (*it)->CloseWindow();
    } catch (const std::exception &e) {
      qDebug() << "closing a chat window failed:" << e.what();
    }
  }
}

} // namespace zarvelin
