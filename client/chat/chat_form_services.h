#pragma once
// What the chat windows need from the rest of the client, and the small
// interfaces through which later parts plug in:
// - TChatPacketSender: the one send operation of the server link (tests
//   record the packets instead);
// - TChatFormDialogs: message boxes, the close question, the contact picker
//   and the file chooser (tests answer them);
// - TChatFormTask: what a session or transfer in the client's session
//   registries says about the chat window it belongs to, so that a window can
//   count and end its own tasks;
// - TChatFormMedia: the sessions that the media buttons start; the media
//   parts of the client fill it, until then nothing starts.
//
// Thread: UI thread, except where a function says otherwise.
#include "client/chat/chat_form_logic.h"
#include "client/chat/chat_links.h"
#include "client/session/client_globals.h"
#include "shared/base/string_cipher.h"

#include <QPixmap>
#include <QPoint>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QUrl;
class QWidget;

namespace zarvelin {

class Clock;
class Database;
class DatabaseWorker;
class MessageArchive;
class NoticeCenter;
class TClientRequest;
class TSystemSet;
struct TPictureSlot;
class TClientUser;
class TChatingForm;
class TimerService;
class TScreenGrabber;
class MixerBackend;
class UiDispatcher;

// Sends one whole client packet (marker, code, record) as a single write.
class TChatPacketSender {
public:
  virtual ~TChatPacketSender() = default;
  virtual void SendPacket(std::span<const std::uint8_t> packet) = 0;
  // SendPacket that tells whether the packet went out: false when the link
  // was down or the write failed. By default every packet counts as sent.
  virtual bool TrySendPacket(std::span<const std::uint8_t> packet) {
    SendPacket(packet);
    return true;
  }
};

// The running client's sender: ClientRequest.Link().SendBuffer, which sends
// nothing while the link is down and swallows errors; TrySendPacket reports
// a link that was down before or after the write.
class TClientRequestSender final : public TChatPacketSender {
public:
  explicit TClientRequestSender(TClientRequest &request) : request_(request) {}
  void SendPacket(std::span<const std::uint8_t> packet) override;
  bool TrySendPacket(std::span<const std::uint8_t> packet) override;

private:
  TClientRequest &request_;
};

// A contact as the picker offers it.
struct TContactChoice {
  std::int32_t UserId = 0;
  std::string Nickname;
};

// Where the picker opens: the invite button's top left on the screen, its
// width and the screen's width (PlaceInvitePicker).
struct TPickerAnchor {
  QPoint ButtonTopLeft;
  int ButtonWidth = 0;
  int ScreenWidth = 0;
};

class TChatFormDialogs {
public:
  virtual ~TChatFormDialogs() = default;
  // A plain message the user acknowledges.
  virtual void ShowMessage(QWidget *parent, const std::string &text) = 0;
  // A message box with a caption and the information icon.
  virtual void ShowInformation(QWidget *parent, const std::string &text,
                               const std::string &caption) = 0;
  // A question with OK and Cancel; true only for OK.
  virtual bool AskOkCancel(QWidget *parent, const std::string &text,
                           const std::string &caption) = 0;
  // The contact picker over `offered`, modal. On OK the checked contacts in
  // list order (in hand-over mode at most one); nothing on Cancel.
  virtual std::optional<std::vector<TContactChoice>>
  PickContacts(QWidget *parent, const TPickerAnchor &anchor, bool handOver,
               const std::vector<TContactChoice> &offered) = 0;
  // A file to send; nothing when the user cancels.
  virtual std::optional<std::filesystem::path> ChooseFile(QWidget *parent,
                                                          const std::string &title) = 0;
  // A question with Yes and No and the question icon; true only for Yes.
  virtual bool AskYesNo(QWidget * /*parent*/, const std::string & /*text*/,
                        const std::string & /*caption*/) {
    return false;
  }
  // A message box with a caption and the error icon.
  virtual void ShowError(QWidget * /*parent*/, const std::string & /*text*/,
                         const std::string & /*caption*/) {}
  // Where to save a received file: `suggested` as the proposed name,
  // `defaultSuffix` (without its dot) added to a name typed without one.
  // Nothing when the user cancels.
  virtual std::optional<std::filesystem::path>
  ChooseSaveFile(QWidget * /*parent*/, const std::filesystem::path & /*suggested*/,
                 const std::string & /*defaultSuffix*/) {
    return std::nullopt;
  }
};

// TChatFormTask (client_globals.h): what a session or transfer says about
// the chat window it belongs to.

// The tasks of `form` in FileTransfers, AudioSessions, VideoSessions and
// ScreenSessions, one registry after the other.
TChatTaskCounts CountChatFormTasks(const ClientGlobals &globals, const TChatingForm *form);

// Ends every task of `form`: file transfers, voice, video, then remote
// desktop. Each registry is walked from a copy, so a task that leaves its
// registry while it ends never deadlocks.
void EndChatFormTasks(const ClientGlobals &globals, const TChatingForm *form);

// The peer a media request goes to.
struct TChatPeer {
  std::int32_t UserId = 0;
  std::string Name;
  bool Visitor = false;
};

// What the media buttons start, after the window's own checks. The media
// parts of the client override these; by default nothing starts.
class TChatFormMedia {
public:
  virtual ~TChatFormMedia() = default;
  virtual void StartVideo(TChatingForm &, const TChatPeer &, bool /*largeChunks*/) {}
  virtual void StartVoice(TChatingForm &, const TChatPeer &) {}
  virtual void StartRemoteDesktop(TChatingForm &, const TChatPeer &, bool /*largeChunks*/) {}
  virtual void SendFile(TChatingForm &, const TChatPeer &, const std::filesystem::path &,
                        bool /*largeChunks*/) {}
  // One inline picture of a message just sent, which travels as a file to
  // the contact peer under the slot's transfer id and name digest. The
  // window calls it once per picture, 200 ms apart.
  virtual void SendPicture(TChatingForm &, const TChatPeer &, const TPictureSlot &,
                           bool /*largeChunks*/) {}
  // A link of a session or file box in the window's view: its word and the
  // id after the "_".
  virtual void ActionLinkClicked(TChatingForm &, ChatLinkWord, const QString & /*id*/) {}
};

// Everything the chat windows use. Globals and User are required; every
// other member may stay empty.
struct TChatFormServices {
  ClientGlobals *Globals = nullptr;
  // The session's user; its LoginName names the client.ini section.
  TClientUser *User = nullptr;
  // GetBrandCaption (client/session/branding.h): the about item's text.
  std::string ProductCaption = "Zarvelin";
  TChatPacketSender *Sender = nullptr; // none: nothing is sent
  TChatFormDialogs *Dialogs = nullptr; // none: the Qt dialogs (chat_form_dialogs.h)
  TChatFormMedia *Media = nullptr;     // none: nothing starts
  const Clock *TickClock = nullptr;    // none: SystemClock()
  TimerService *Timers = nullptr;      // none: each window runs its own QTimers
  // The client's web-visitor entries.
  FindVisitorFn FindVisitor;
  // The user information window of a contact on page 0 (information) or 1
  // (remark).
  std::function<void(std::int32_t userId, int page)> ShowUserInfo;
  // The image index and picture of a contact in the contact tree.
  std::function<int(const TUserItem &)> ContactImageIndex;
  std::function<QPixmap(int imageIndex)> ContactImage;
  // The contact tree's node height; client.ini [Main] tu by default.
  std::function<int()> ContactNodeHeight;
  // The tray icon's blinking (the unread list became non-empty or empty).
  std::function<void(bool blinking)> SetTrayBlinking;
  // The main window's background picture; the form paints its left 200
  // pixels stretched over itself.
  std::function<QPixmap()> MainBackground;
  // The hand-over note to a visitor naming the contact who takes over.
  std::function<void(TChatingForm &, std::int32_t targetId, const std::string &targetName)>
      SendTransferNote;

  // ---- message traffic ----
  // The message archive; none: nothing is archived.
  MessageArchive *Archive = nullptr;
  // system.ini [Security] StringCipherKey of the installation.
  std::string CipherKey = std::string(kDefaultStringCipherKey);
  // The settings: [Sound] IsOpen and MsgSoundFile, [Common] IsZiDongMessage,
  // [State] IsReplySelf and ReplyText. None: sounds on with
  // Folders.Sound/type.wav, no automatic pop-up, automatic reply on with an
  // empty text (so nothing is answered).
  TSystemSet *SystemSet = nullptr;
  // Plays a wave file without waiting; none: PlaySoundFile.
  std::function<void(const std::string &file)> PlaySound;
  // Draws attention to a window that is not active; none: FlashIfInactive.
  std::function<void(QWidget *window)> FlashWindow;
  // The notices of this client; none: no sliding notice is opened.
  NoticeCenter *Notices = nullptr;
  // The local database (data module's connection): the quick phrases
  // (LeaveWord) and the automatic answers (Automaticanswer). None: no
  // phrases, no answers.
  Database *LocalDb = nullptr;
  // The client's database worker: with it the phrases and answers are read
  // there, never on the UI thread, and LocalDb is not used.
  DatabaseWorker *Worker = nullptr;
  // "聊天记录" and 历史消息记录&H: the message manager, opened on the
  // conversation's peer (0: none). None: nothing opens.
  std::function<void(std::int32_t peerId)> OpenHistory;
  // "点击设置您的个人常用语": the settings dialog on its quick-phrase page.
  std::function<void()> OpenQuickPhraseSettings;
  // "音频视频调节向导(&G)": the audio and video setup wizard over the given
  // window. None: nothing opens.
  std::function<void(QWidget *parent)> OpenAVWizard;
  // "关于...&A": the about box over the given window. None: nothing opens.
  std::function<void(QWidget *parent)> OpenAbout;
  // "信息修改" and the quick-phrase menu's settings item: the settings
  // dialog on `page`. None: nothing opens.
  std::function<void(QWidget *parent, int page)> OpenSettings;
  // Opens a local file or folder, or a web address, through the desktop.
  // None: QDesktopServices.
  std::function<bool(const QUrl &)> OpenUrl;
  // 截屏: the whole-screen grab under the capture window. None: an X11
  // grab on a connection of its own.
  TScreenGrabber *ScreenGrabber = nullptr;
  // The mixer layer behind the volume sliders and the dispatcher of its
  // change notices. Without a mixer the sliders show and store the saved
  // volumes only.
  MixerBackend *Mixer = nullptr;
  UiDispatcher *MixerNotices = nullptr;
  // The wall clock of send times; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> WallClock;
};

} // namespace zarvelin
