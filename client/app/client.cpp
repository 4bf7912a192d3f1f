#include "client/app/client.h"

#include "client/chat/web_chat_hand_off.h"
#include "client/link/socket_listen.h"
#include "client/media/av_wizard_form.h"
#include "client/media/av_wizard_logic.h"
#include "client/session/branding.h"
#include "client/session/companion_files.h"
#include "client/session/contact_tree_model.h"
#include "client/session/forms/tray.h"
#include "client/session/login_dialog_model.h"
#include "client/session/main_form_controller.h"
#include "client/session/meeting_rooms.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/deaudio/mixer_alsa.h"
#include "shared/platform/camera_device.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>

#include <chrono>

namespace zarvelin {

// The session's notices go to the client's notice windows.
class TZarvelinClient::NoticeWindows final : public TNoticeWindows {
public:
  explicit NoticeWindows(NoticeCenter &center) : center_(center) {}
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

TZarvelinClient::TZarvelinClient(TZarvelinClientConfig config) : config_(std::move(config)) {
  // The program folder is taken here once; everything below finds its
  // files through the globals' folders, the settings or the core.
  InitClientGlobals(globals_, config_.AppDir);
  dataModule_ = std::make_unique<TfrmDM>(globals_.Folders.Program);

  const SecretStore *secrets = config_.Secrets;
  if (secrets == nullptr) {
    ownSecrets_ = std::make_unique<SecretStore>();
    secrets = ownSecrets_.get();
  }
  secrets_ = secrets;
  ui_ = config_.Ui;
  if (ui_ == nullptr) {
    ownUi_ = std::make_unique<QtUiDispatcher>();
    ui_ = ownUi_.get();
  }
  timers_ = config_.Timers;
  if (timers_ == nullptr) {
    ownTimers_ = std::make_unique<QtTimerService>();
    timers_ = ownTimers_.get();
  }
  time_ = config_.Time != nullptr ? config_.Time : &SystemClock();
  TPointerProbe *pointer = config_.Pointer;
  if (pointer == nullptr) {
    ownPointer_ = std::make_unique<TX11PointerProbe>();
    pointer = ownPointer_.get();
  }
  MixerBackend *mixer = config_.Mixer;
  if (mixer == nullptr) {
    ownMixer_ = std::make_unique<AlsaMixerBackend>();
    mixer = ownMixer_.get();
  }

  // The settings (system.ini), read once for the whole client.
  systemSet_ = std::make_unique<TSystemSet>(globals_.Folders.Program, secrets);
  // Every statement on the local database from here on runs on this
  // worker's connection, so another program's lock never stalls a window.
  {
    const std::filesystem::path appDir = globals_.Folders.Program;
    DatabaseWorkerOptions wo;
    wo.RestoreTables = [](Database &db) { RestoreMissingClientTables(db); };
    worker_ = std::make_unique<DatabaseWorker>(
        *ui_, [appDir] { return OpenClientDatabase(appDir); }, std::move(wo));
  }
  // The local contact cache: the lists at login, the recent contacts.
  cache_ =
      std::make_unique<TLocalContactCache>(&Db(), TLocalContactCache::WallClock{}, worker_.get());
  cache_->SetRecentContactsLoaded([this](std::int32_t) {
    if (window_) {
      window_->Controller().Tree().RebuildRecentContacts();
    }
  });
  // A click on a contact notice's picture opens the two-member chat with
  // that contact, as a double-click in the tree does. The session and the
  // chat client are built after the center and freed before it: a click
  // outside their lifetime opens nothing.
  NoticeHooks noticeHooks;
  noticeHooks.OpenChatWithUser = [this](std::int32_t userId) {
    if (!core_ || !chat_ || userId == 0) {
      return;
    }
    const std::int32_t own = core_->ClientUser().UserID;
    if (userId == own) {
      return;
    }
    cache_->TouchRecentContact(own, userId);
    chat_->Windows().OpenChat({userId, own}, false);
  };
  noticeCenter_ =
      std::make_unique<NoticeCenter>(globals_, *time_, *timers_, std::move(noticeHooks));
  notices_ = std::make_unique<NoticeWindows>(*noticeCenter_);
  TDesktop *desktop = config_.Desktop != nullptr ? config_.Desktop : &desktop_;
  TRegistrationEnv registrationEnv;
  registrationEnv.AppDir = globals_.Folders.Program;
  registrationEnv.Settings = systemSet_.get();
  registrationEnv.Timers = timers_;
  registrationEnv.Notice = [this](const std::string &title, const std::string &text) {
    notices_->ShowNotice(title, text, 0);
  };
  registrationEnv.OpenWebUrl = [desktop](const std::string &url) { desktop->OpenWebUrl(url); };
  registration_ = std::make_unique<TQtRegistrationWindows>(std::move(registrationEnv));
  TUpdateEnv updateEnv;
  updateEnv.AppDir = globals_.Folders.Program;
  updateEnv.Timers = timers_;
  update_ = std::make_unique<TQtUpdateWindow>(std::move(updateEnv));
  TFindFormEnv findEnv;
  findEnv.AppDir = globals_.Folders.Program;
  findEnv.Find.Time = time_;
  find_ = std::make_unique<TQtFindWindow>(std::move(findEnv));

  // The avatar and advert thread, asleep until the first login wakes it.
  THeadThreadConfig ac;
  ac.UserPictureDir = globals_.Folders.UserPicture;
  ac.PicDir = globals_.Folders.Pic;
  ac.AppDir = globals_.Folders.Program;
  if (config_.AvatarPauseMs) {
    ac.PauseMs = *config_.AvatarPauseMs;
    ac.RepeatMs = *config_.AvatarPauseMs;
  }
  UiDispatcher *ui = ui_;
  ac.AdvertReady = [this, ui](const std::filesystem::path &file) {
    ui->Post([this, file] {
      if (window_) {
        window_->ShowAdvert(file);
      }
    });
  };
  avatars_ = std::make_unique<HeadThread>(std::move(ac));

  // The session core; the main window attaches itself when it is built.
  TSessionConfig sc;
  sc.Globals = &globals_;
  sc.SystemSet = systemSet_.get();
  sc.Db = &Db();
  sc.Worker = worker_.get();
  sc.Ui = ui_;
  sc.Timers = timers_;
  sc.Pointer = pointer;
  sc.Services.Notices = notices_.get();
  sc.Services.ContactCache = cache_.get();
  sc.Services.Desktop = desktop;
  sc.Services.Registration = registration_.get();
  sc.Services.Update = update_.get();
  sc.Services.FindWindow = find_.get();
  sc.Services.Avatars = avatars_.get();
  sc.Devices = config_.Devices;
  if (!sc.Devices.HasVideo) {
    // A camera exists when the capture control's camera layer lists one
    // (the fake camera of ZARVELIN_CAMERA counts).
    CameraBackend *camera = config_.Camera;
    sc.Devices.HasVideo = [camera] {
      return HasVideoInputDevice(camera != nullptr ? *camera : DefaultCameraBackend());
    };
  }
  if (config_.PostConnectPauseMs) {
    sc.PostConnectPauseMs = *config_.PostConnectPauseMs;
  }
  core_ = std::make_unique<TSessionCore>(std::move(sc));
  registrationRequests_ = std::make_unique<TClientRegistrationRequests>(core_->ClientRequest());
  registration_->SetRequests(registrationRequests_.get());
  findRequests_ = std::make_unique<TClientFindRequests>(core_->ClientRequest());
  find_->Env().Find.User = &core_->ClientUser();
  find_->Env().Find.Requests = findRequests_.get();
  find_->Env().Find.SearchRight = [this] { return core_->Grants.SearchRight; };
  find_->Env().Find.ShowDetails = [this](const TFindResult &found) {
    if (window_) {
      window_->Controller().Contacts().ShowFoundUserInfo(found);
    }
  };
  update_->SetCloseClient(
      [this](bool finished) { core_->LoginController().PostCloseClient(finished); });

  // The chat client of this session. Its hooks into the main window look
  // the window up when they run: the window comes right after.
  TLocalContactCache *cache = cache_.get();
  TChatClientConfig cc;
  cc.Core = core_.get();
  cc.Db = &Db();
  cc.Worker = worker_.get();
  cc.Dialogs = config_.ChatDialogs;
  cc.TickClock = config_.Time;
  cc.Timers = timers_;
  cc.ProductCaption = GetBrandCaption(globals_.Folders.Program);
  cc.Notices = noticeCenter_.get();
  cc.SetTrayBlinking = [this](bool on) {
    if (window_) {
      window_->Tray().SetBlinking(on);
    }
  };
  cc.ShowMainWindow = [this] {
    if (window_) {
      window_->ShowAfterUnreadChats();
    }
  };
  cc.ShowUserInfo = [this](std::int32_t userId, int page) {
    if (window_) {
      window_->Controller().Contacts().ShowUserInfo(userId, page);
    }
  };
  cc.TouchRecentContact = [cache](std::int32_t owner, std::int32_t user) {
    cache->TouchRecentContact(owner, user);
  };
  cc.ContactImageIndex = [this](const TUserItem &user) {
    const TContactEntry *entry =
        window_ ? window_->Controller().Tree().FindContactEntry(user.UserId) : nullptr;
    return entry != nullptr ? entry->PictureIndex : kNoPicture;
  };
  cc.ContactImage = [this](int index) {
    if (!window_) {
      return QPixmap();
    }
    const std::vector<QImage> &pictures = window_->Controller().Tree().Pictures();
    if (index < 0 || static_cast<std::size_t>(index) >= pictures.size()) {
      return QPixmap();
    }
    return QPixmap::fromImage(pictures[static_cast<std::size_t>(index)]);
  };
  cc.ContactNodeHeight = [this] {
    return window_ ? window_->Controller().Tree().DefaultNodeHeight() : 0;
  };
  // The chat windows paint with the main window's background picture.
  cc.MainBackground = [this] { return window_ ? window_->Image11 : QPixmap(); };
  cc.OpenAVWizard = [this, mixer](QWidget *parent) {
    AVWizardServices services = DefaultAVWizardServices(*ui_, AppDir(), [this] {
      if (window_) {
        window_->Controller().SelectMicRecordSource();
      }
    });
    services.mixer = mixer;
    OpenAVWizard(services, parent);
  };
  chat_ = std::make_unique<TChatClient>(std::move(cc));
  // The chat windows' volume sliders and settings links.
  chat_->Services().Mixer = mixer;
  chat_->Services().MixerNotices = ui_;
  chat_->Services().OpenSettings = [this](QWidget *, int page) {
    if (window_) {
      window_->OpenSettings(page);
    }
  };
  if (!chat_->Services().OpenQuickPhraseSettings) {
    chat_->Services().OpenQuickPhraseSettings = [this] {
      if (window_) {
        window_->OpenSettings(7);
      }
    };
  }

  // The media sessions of this client: the chat windows' buttons and links
  // start and answer them, the link's reader brings their records, and an
  // invitation kept for an unknown sender is replayed once he is known.
  TMediaClientConfig mc;
  mc.Core = core_.get();
  mc.Chat = &chat_->Services();
  mc.Hooks = config_.MediaHooks;
  if (mc.Hooks == nullptr) {
    TMediaPathDeps md;
    md.Ui = ui_;
    md.Audio = config_.MediaAudio;
    md.MakeCapture = config_.MakeCapture;
    md.Camera = config_.Camera;
    // Accepting a call makes the microphone the recording source.
    md.SelectMicrophone = [this] {
      if (window_) {
        window_->Controller().SelectMicRecordSource();
      }
    };
    mediaPath_ = std::make_unique<TMediaPathHooks>(std::move(md));
    mc.Hooks = mediaPath_.get();
  }
  mc.Time = config_.Time;
  mc.Timers = timers_;
  mc.Ui = ui_;
  mc.MakePort = config_.MakeMediaPort;
  media_ = std::make_unique<TMediaClient>(std::move(mc));
  if (mediaPath_ != nullptr) {
    mediaPath_->Attach(*media_);
  }
  chat_->Services().Media = media_.get();
  media_->Register(core_->ClientRequest().Link().Handlers());
  TMediaClient *media = media_.get();
  chat_->Router().SetInvitationReplay(
      [media](std::int32_t userId) { media->ReplayPendingInvites(userId); });

  // The meeting-room program, reached through its window or started.
  TMeetingRoomDeps rd;
  rd.AppDir = globals_.Folders.Program;
  rd.EndpointFolder = config_.EndpointFolder;
  rd.User = &core_->ClientUser();
  rd.Desktop = &core_->Desktop();
  rooms_ = std::make_unique<TMeetingRoomLauncher>(std::move(rd));

  // The main window, on the parts above.
  TMainFormConfig fc;
  fc.Form.Chats = &chat_->Windows();
  fc.Form.Rooms = rooms_.get();
  fc.Form.Dialogs = config_.FormDialogs;
  fc.Form.Time = config_.Time;
  fc.Form.Mixer = mixer;
  fc.Form.RecentContacts = [cache](std::int32_t owner) { return cache->RecentContacts(owner); };
  fc.Form.TouchRecentContact = [cache](std::int32_t owner, std::int32_t user) {
    cache->TouchRecentContact(owner, user);
  };
  fc.Form.ListComplete = [this, cache](std::int32_t owner) {
    cache->ContactListComplete(owner);
    if (config_.ListComplete) {
      config_.ListComplete(owner);
    }
  };
  fc.HotKeys = config_.HotKeys;
  fc.UseTray = config_.UseTray;
  fc.Quit = config_.Quit;
  fc.StartMessageManager = [this] { StartMessageManager(); };
  fc.OpenMessageManager = [this](std::int32_t peerId) { chat_->OpenHistory(peerId); };
  fc.OpenAVWizard = [this](QWidget *parent) {
    if (chat_->Services().OpenAVWizard) {
      chat_->Services().OpenAVWizard(parent);
    }
  };
  fc.SettingsDialogs = config_.SettingsDialogs;
  fc.AutostartDir = config_.AutostartDir;
  HeadThread *avatars = avatars_.get();
  fc.AdvertVersionReloaded = [avatars] { avatars->ReloadStoredAdvertVersion(); };
  window_ = std::make_unique<TfrmMainZarvelin>(*core_, std::move(fc));

  // Last: messages from other programs reach a whole client.
  if (config_.BindWindowEndpoint) {
    TWindowEndpoint::Options eo;
    eo.Folder = config_.EndpointFolder;
    endpoint_ = std::make_unique<TWindowEndpoint>(
        kClientWindowClass, *ui_,
        [this](const TWindowMessage &message) { return HandleWindowMessage(message); },
        std::move(eo));
    if (!endpoint_->Bound()) {
      qDebug() << "this client runs without a window endpoint:" << endpoint_->Error().c_str();
    }
  }
}

std::int32_t TZarvelinClient::HandleWindowMessage(const TWindowMessage &message) {
  if (!window_) {
    return 0;
  }
  if (message.Message == kWmCopyData) {
    TMainFormController &controller = window_->Controller();
    const TWebChatOutcome outcome = WMCopyData(
        *chat_, window_.get(), message.DataKind, message.Data, [&controller](std::int32_t userId) {
          return controller.Tree().FindContactEntry(userId) != nullptr;
        });
    return outcome == TWebChatOutcome::Ignored ? 0 : 1;
  }
  if (message.Message == kKXEnterRoomMessage) {
    rooms_->EnterMeetingRoom(message.WParam);
    return 1;
  }
  return 0;
}

void TZarvelinClient::StartMessageManager() {
  TMessageManagerHandOff h;
  h.AppDir = globals_.Folders.Program;
  h.Host = systemSet_->Network.CurrentServer;
  h.LoginName = core_->ClientUser().LoginName;
  h.PasswordHash = core_->ClientUser().PasswordHash;
  h.Secrets = secrets_;
  h.Desktop = &core_->Desktop();
  zarvelin::StartMessageManager(h);
}

TZarvelinClient::~TZarvelinClient() {
  // No message from another program reaches a window that goes.
  endpoint_.reset();
  // The main window's end ends the session; then the reader lets go.
  window_.reset();
  EndSession();
  // The windows closed at the end free themselves later and leave their
  // registries then: they go now, while the registries and the services
  // they use are still here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Every reader of the process has ended once every client in it has
  // ended its session.
  TSocketListen::WaitAllEnded(std::chrono::seconds(10));
  // The sessions write into the chat windows' services: they go first.
  chat_->Services().Media = nullptr;
  media_.reset();
  mediaPath_.reset();
  chat_.reset();
  core_.reset();
  // Stops a transfer within about a second and joins.
  avatars_.reset();
  // The last writes (the list end, the archive's rows) get their few
  // seconds; the windows are gone already.
  worker_.reset();
}

void TZarvelinClient::Start() {
  core_->Start();
}

void TZarvelinClient::EndSession() {
  if (ended_) {
    return;
  }
  ended_ = true;
  try {
    core_->Shutdown();
  } catch (const std::exception &e) {
    qDebug() << "session end:" << e.what();
  }
  // Readers still waiting for the UI thread give up, then end; only then
  // do the session and the dispatcher go.
  ui_->Stop();
}

} // namespace zarvelin
