#pragma once
// TChatingForm: the chat window of one conversation (one member set): a
// contact, a web visitor or several people.
//
// The window registers itself in the client's ChatForms when it is created
// and leaves it (and UnreadChatForms) when it is destroyed; the registry
// functions (chat_form_registry.h) find it again by its member set. It is
// created hidden; the caller decides when to show it.
//
// Left: the chat view, the tool bar under it, the input and the send row.
// Right: the information panels (the peer above, the user below, or the
// member list of a multi-person conversation) or the video panels. Over the
// view: the peer's name line. At the top: the menu and the big buttons.
//
// Closing asks when the window still has running tasks, ends them, leaves a
// multi-person conversation (a 170 membership change) and frees the window.
// CloseWindow, used at exit, does the same without asking and frees the
// window before it returns.
//
// Thread: UI thread (creation, every call, destruction).
#include "client/chat/chat_form_logic.h"
#include "client/chat/chat_form_services.h"
#include "client/chat/chat_message_logic.h"
#include "client/chat/notice_window.h"
#include "client/session/client_globals.h"
#include "shared/base/clock.h"

#include <QColor>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QBoxLayout;
class QFrame;
class QHBoxLayout;
class QKeyEvent;
class QGridLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QMenuBar;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QPushButton;

namespace zarvelin {

class ChatInputEdit;
class ChatView;
class QtTimerService;

// A picture shown fitted and centred in its panel (FitPicture); nothing is
// drawn without a picture.
class TFitPicturePanel final : public QWidget {
public:
  explicit TFitPicturePanel(QWidget *parent = nullptr);
  // Loads the file unless it is the one already shown; a file that does not
  // load shows `fallback`.
  void SetPictureFile(const QString &file, const QPixmap &fallback);
  const QPixmap &Picture() const { return picture_; }
  // Where the picture is drawn (empty without a picture).
  QRect PictureRect() const;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  QString file_;
  QPixmap picture_;
};

// One entry of the member list: a copy of the contact's record and its
// image index.
struct TChatMemberNode {
  TUserItem User;
  int ImageIndex = 0;
};

class TChatingForm final : public QWidget, public TClosableWindow, public NoticeChatWindow {
  Q_OBJECT
public:
  // FormCreate: builds the window hidden and adds it to ChatForms.
  // `services` must outlive the window.
  explicit TChatingForm(TChatFormServices &services);
  // FormDestroy: leaves ChatForms and UnreadChatForms and closes the
  // notices bound to this window.
  ~TChatingForm() override;
  TChatingForm(const TChatingForm &) = delete;
  TChatingForm &operator=(const TChatingForm &) = delete;

  // The conversation's member set, the window's key.
  const TChatMembers &Members() const { return members_; }
  void SetMembers(const TChatMembers &members) { members_ = members; }

  // The peer is a web visitor; set by the visitor handlers and the media
  // invitations, never cleared.
  bool IsWebChat() const { return isWebChat_; }
  void SetWebChat(bool webChat);

  bool RelayMode() const { return relayMode_; }
  void SetRelayMode(bool relay) { relayMode_ = relay; }
  // The information panels (not the video panels) are shown.
  bool ShowInfoPanels() const { return showInfoPanels_; }
  void SetShowInfoPanels(bool show);

  // Refills the panels and menus from the member set, the mode and the
  // peer's data. Failures leave the window as it was.
  void RefreshInfo();

  // The member list's records (multi-person windows and relay mode).
  const std::vector<TChatMemberNode> &MemberNodes() const { return memberNodes_; }
  const TChatMemberNode *FindMemberNode(std::int32_t userId) const;

  // The invitation (邀请, also the menu item 邀请&T); in a visitor window
  // the hand-over to a contact.
  void btnAddClick();
  // The media buttons: their debounce and checks, then TChatFormMedia.
  void btnVoideClick();
  void btnAuidoClick();
  void btnRostClick();
  void btnFileClick();
  void BitBtn12Click();

  // The arrow that hides and shows the right side.
  void ImgArrowClick();
  // Picture (0) or information (1) page of the peer's and the user's panel.
  void SetYouPanelTag(int tag);
  void SetMePanelTag(int tag);
  int YouPanelTag() const { return youPanelTag_; }
  int MePanelTag() const { return mePanelTag_; }

  // The typing hint: the peer's name and "  正在输入消息", or "提示消息:".
  void ShowTypingHint(bool typing);

  // ---- message traffic (chat_form_messages.cpp) ----
  // A contact or multi-person message from the server: rendered in the view,
  // the user's attention drawn, the window marked unread when hidden, and the
  // automatic reply sent when the user is away.
  void ShowChatMessage(const TChatMessage &message);
  // The user's own message in the view.
  void ShowOwnChatMessage(const TChatMessage &message);
  // A web visitor's message (or the user's own to a visitor) in the view;
  // a visitor's message may get an automatic answer.
  void ShowWebChatMessage(const TWebChatMessage &message);
  // The nudge: the window comes forward and shakes.
  void Shake();

  // "确认发送" and the send accelerators: the input goes to the member set
  // (each relayed copy 500 ms after the last in relay mode), or to the
  // visitor in a visitor window.
  void bsSkinMenuSpeedButton1Click();
  // The input to the web visitor.
  void SendWebChatMessage();
  // The hand-over note: "您将被转接到" and the name of who takes over.
  void SendTransferNote(std::int32_t targetId, const std::string &targetName);
  // A given text (a quick phrase) to the visitor.
  void SendWebPhrase(const std::string &text);
  // An automatic answer to the visitor; dropped when he is gone.
  void SendWebAutoAnswer(const std::string &text);
  // The away reply ([State] ReplyText) to the member set.
  void SendAutoReply();
  // Typing notices: every change of the input posts SendTypingNotice, which
  // sends at most one notice per 2000 ms, only in a one-to-one window.
  void MsgInputChange();
  void SendTypingNotice();
  // "对方会话窗口震动": a nudge to the peer, at most one attempt per 30 s.
  void ToolButton2Click();
  // "转接": relay mode on (after picking the contacts) and off.
  void ToolButton5Click();
  // "快捷短语": the menu of the user's quick phrases.
  void ToolButton6Click();
  // A quick phrase's click: the phrase goes out like a typed message.
  void SendQuickPhrase(const std::string &text);
  QMenu *ShouCutMenu() const { return shouCutMenu_; }
  // Relayed copies that still wait for their turn.
  std::size_t PendingRelayCopies() const { return relayQueue_.size(); }
  bool IsShaking() const { return shakeTimer_ != 0; }

  // The send-key mode (client.ini MessageHot) on the send accelerators.
  void ApplySendKeyMode(std::int32_t mode);

  // The chat view's body style with the background picture of client.ini;
  // SetBackground stores another picture first.
  void ApplyBackground();
  void SetBackground(const std::string &file);

  // Recolours the window to the theme colour.
  void ApplyTheme(const QColor &color);

  // TClosableWindow: the closing steps without the question, then the
  // window is freed before this returns. Never call it from the window's
  // own handlers.
  void CloseWindow() override;
  // NoticeChatWindow.
  void BringToFront() override;

  // Parts of the window that the message, tool and media code use.
  ChatView *MsgContent() const { return msgContent_; }
  ChatInputEdit *InputEdit() const { return inputEdit_; }
  QLabel *PTOPLabel() const { return ptopLabel_; }
  QLabel *PTOPimage() const { return ptopImage_; }
  QLabel *Image7() const { return image7_; }
  QLabel *Label6() const { return label6_; }
  QWidget *PTOPPanel() const { return ptopPanel_; }
  QWidget *YouPanel() const { return youPanel_; }
  QWidget *MePanel() const { return mePanel_; }
  QWidget *RooMListPanel() const { return roomListPanel_; }
  QWidget *Panel5() const { return panel5_; }
  QWidget *PanelVideo() const { return panelVideo_; }
  QListWidget *MemberList() const { return memberList_; }
  TFitPicturePanel *MEpicture() const { return mePicture_; }
  TFitPicturePanel *YouPicturePanel() const { return youPicturePanel_; }
  QToolButton *BtnAdd() const { return btnAdd_; }
  // The labels of the information pages, by their names.
  QLabel *InfoLabel(const QString &name) const;
  QAction *MenuAction(const QString &name) const;
  bool BoundsApplied() const { return boundsApplied_; }
  // The closing steps have run; the window is about to be freed.
  bool IsClosing() const { return closed_; }

signals:
  // The send button and the send accelerators (the message code sends).
  void SendClicked();

protected:
  void setVisible(bool visible) override;
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void BuildMenus(QMenuBar *bar);
  QWidget *BuildTopBar();
  QWidget *BuildLeftSide();
  QWidget *BuildRightSide();
  QWidget *BuildInfoPanel(const std::function<void(int)> &setTag, QStackedWidget *&stack,
                          TFitPicturePanel *&picture, QWidget *&signPanel, QGridLayout *&grid);
  QLabel *InfoLabel(QWidget *parent, const QString &name, const QString &text);
  QWidget *BuildYouPanel();
  QWidget *BuildMePanel();
  QWidget *BuildRoomListPanel();

  void FormShow();
  void FormResize();
  // The closing steps; false when the user keeps the window open.
  bool RunCloseSteps(bool askAboutTasks);
  void SaveBoundsIf(bool onClose);

  void FillVisitorMode();
  void FillMePanel();
  void FillMemberList();
  void FillVisitorPanels();
  void FillContactPanels();
  void PTOPPanelResize();
  void MsgContentDocumentComplete();
  void ShowArrowPicture();
  void Timer1Timer();
  void InPutTimerTimer();
  void MemberListDoubleClick(QListWidgetItem *item);

  // ---- message traffic (chat_form_messages.cpp) ----
  // Connects the send button, the tool buttons and the input (construction).
  void ConnectMessageTraffic();
  // Sends what is still queued and stops the traffic's timers (closing).
  void FinishMessageTraffic();
  // Sends a packet; false when it did not go out (a failure line follows
  // the message in the view).
  bool TrySendPacket(const std::vector<std::uint8_t> &packet);
  void ShowSendFailed();
  // Show, send once, archive once per other member.
  void SendOwnChatMessage(const TChatMessage &message);
  void SendRelayCopy(const TChatMessage &copy);
  void RelayStep();
  void ArchiveRow(const TChatMessage &row);
  // Show and send a visitor message.
  void SendWebRecord(const TWebChatMessage &message);
  // The visitor of a visitor window, when he has an entry.
  std::optional<TChatVisitor> Visitor() const;
  // Sound and flash when the window is not active (then true); the unread
  // list when it is hidden.
  bool DrawAttention();
  void MarkUnreadIfHidden();
  void AppendMessageHtml(const QString &html);
  void PlaySound(const std::string &file);
  bool SoundOn() const;
  ChatFont InputFont() const;
  std::string SendTimeNow() const;
  void ClearInput();
  void ShakeStep();

  std::int32_t OwnId() const;
  std::int64_t NowMs() const;
  TChatFormDialogs &Dialogs();
  std::vector<TContactChoice> OfferedContacts() const;
  TChatPeer MediaPeer() const;
  bool LargeChunksFor(const TChatPeer &peer) const;
  // Runs a media button's checks; true when the request may go on.
  bool PassMediaCheck(TChatMediaKind kind);
  void SendPacket(const std::vector<std::uint8_t> &packet);
  // The enabled send accelerator that `key` stands for, or nullptr.
  QAction *SendAcceleratorFor(const QKeyEvent &key) const;
  QString Wrap(const std::string &text, const QLabel *label, int inset) const;
  QPixmap DefaultUserPicture() const;
  QString UserPictureFile(const std::string &pictureName) const;

  TChatFormServices &services_;
  std::unique_ptr<QtTimerService> ownTimers_;
  TimerService *timers_ = nullptr;
  std::unique_ptr<TChatFormDialogs> ownDialogs_;

  // The window's data.
  TChatMembers members_;
  std::vector<TChatMemberNode> memberNodes_;
  bool isWebChat_ = false;
  bool relayMode_ = false;
  bool showInfoPanels_ = true;
  bool boundsApplied_ = false;
  bool closed_ = false;
  int youPanelTag_ = 0;
  int mePanelTag_ = 0;
  int arrowTag_ = 0;
  QColor themeColor_; // invalid until the theme is applied
  std::int64_t typingHintTime_ = 0;
  TimerId timer1_ = 0;
  TimerId inputTimer_ = 0;
  TClickDebounce inviteDebounce_{kInviteDebounceMs};
  TClickDebounce videoDebounce_{kVideoDebounceMs};
  TClickDebounce voiceDebounce_{kVoiceDebounceMs};
  TClickDebounce remoteDebounce_{kRemoteDebounceMs};
  TClickDebounce fileDebounce_{kFileDebounceMs};
  QRect lastSavedBounds_;
  // Message traffic: the tick fields of the guards, the relay queue and the
  // shake's steps.
  std::uint32_t lastTypingTick_ = 0;
  std::uint32_t lastNudgeTick_ = 0;
  TClickDebounce relayDebounce_{kRelayDebounceMs};
  std::deque<TChatMessage> relayQueue_;
  TimerId relayTimer_ = 0;
  TimerId shakeTimer_ = 0;
  int shakeStep_ = 0;
  QPoint shakeOrigin_;
  bool clearingInput_ = false;
  QMenu *shouCutMenu_ = nullptr;

  // Widgets (children of the window).
  QMenuBar *menuBar_ = nullptr;
  QWidget *coolBar1_ = nullptr;
  QToolBar *toolBar5_ = nullptr;
  QToolBar *toolBar4_ = nullptr;
  QToolButton *btnVoide_ = nullptr;
  QToolButton *btnAuido_ = nullptr;
  QToolButton *btnFile_ = nullptr;
  QToolButton *btnAdd_ = nullptr;
  QToolButton *toolButton5_ = nullptr;
  QToolButton *btnRost_ = nullptr;
  QLabel *ptopImage_ = nullptr;
  QLabel *ptopLabel_ = nullptr;
  QLabel *image7_ = nullptr;
  ChatView *msgContent_ = nullptr;
  QToolBar *toolBar2_ = nullptr;
  QAction *bitBtn12_ = nullptr;
  QAction *toolButton2_ = nullptr;
  QLabel *imgArrow_ = nullptr;
  QWidget *bsSkinPanel2_ = nullptr;
  ChatInputEdit *inputEdit_ = nullptr;
  QHBoxLayout *sendRow_ = nullptr;
  QLabel *label6_ = nullptr;
  QPushButton *historyButton_ = nullptr;
  QPushButton *closeButton_ = nullptr;
  QToolButton *sendButton_ = nullptr;
  QFrame *bevel1_ = nullptr;
  QWidget *panel5_ = nullptr;
  QWidget *ptopPanel_ = nullptr;
  QWidget *panelVideo_ = nullptr;
  QWidget *youPanel_ = nullptr;
  QStackedWidget *youStack_ = nullptr;
  TFitPicturePanel *youPicturePanel_ = nullptr;
  QWidget *youSignPanel_ = nullptr;
  QWidget *mePanel_ = nullptr;
  QStackedWidget *meStack_ = nullptr;
  TFitPicturePanel *mePicture_ = nullptr;
  QWidget *meSignPanel_ = nullptr;
  QWidget *roomListPanel_ = nullptr;
  QListWidget *memberList_ = nullptr;
  QHash<QString, QLabel *> infoLabels_;
  QHash<QString, QAction *> actions_;
  QMenu *operateMenu_ = nullptr;
  QPixmap arrowPictures_[2];
  QPixmap handOverPicture_;
};

} // namespace zarvelin
