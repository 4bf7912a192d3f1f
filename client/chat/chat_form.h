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
// window before it returns; when a modal box of the window is open (its
// event loop runs under one of the window's handlers), it closes the box and
// the window goes once the box has returned (TModalScope).
//
// Thread: UI thread (creation, every call, destruction).
#include "client/chat/chat_form_logic.h"
#include "client/chat/chat_form_services.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_message_logic.h"
#include "client/chat/conversation.h"
#include "client/chat/notice_window.h"
#include "client/session/client_globals.h"
#include "shared/base/clock.h"
#include "shared/storage/database_worker.h"

#include <QColor>
#include <QDialog>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
class TChatVolumeControls;
class TMultilanguage;
class ChatView;
class TChatVideoPanel;
class QtTimerService;
class TWrapToolBar;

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

class TChatingForm final : public QWidget,
                           public TClosableWindow,
                           public NoticeChatWindow,
                           public TConversationView {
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
  const TChatMembers &Members() const { return conversation_->Members(); }
  void SetMembers(const TChatMembers &members) { conversation_->SetMembers(members); }
  // What the window shows and sends (the router hands messages to it).
  TConversation &Conversation() { return *conversation_; }

  // The peer is a web visitor; set by the visitor handlers and the media
  // invitations, never cleared.
  bool IsWebChat() const { return conversation_->IsWebChat(); }
  void SetWebChat(bool webChat);

  bool RelayMode() const { return conversation_->RelayMode(); }
  void SetRelayMode(bool relay) { conversation_->SetRelayMode(relay); }
  // The information panels (not the video panels) are shown.
  bool ShowInfoPanels() const { return showInfoPanels_; }
  void SetShowInfoPanels(bool show);

  // Refills the panels and menus from the member set, the mode and the
  // peer's data. Failures leave the window as it was.
  void RefreshInfo();
  // RefreshInfo without reading the settings (a resize refills the panels).
  void RefreshPanels();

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

  // ---- tools (chat_form_tools.cpp) ----
  // Inserts an inline picture at the caret (paste and the capture window):
  // nothing when slot 20 is in use. In a one-to-one window with a contact
  // the picture takes a slot with its transfer id; elsewhere it is shown
  // only. False when nothing was inserted.
  bool InsertPicture(const QImage &picture, const QString &file);
  // A pasted picture: saved as Screens/<own id>/SC<tick>.gif (off the UI
  // thread), then inserted; when it cannot be saved, `fallbackText` (the
  // clipboard's text) is inserted instead.
  void PastePicture(const QImage &picture, const QString &fallbackText);
  // After a send: the pictures of the message (the used slots marked sent)
  // go to the contact peer one by one, 200 ms apart, each whose file still
  // exists then.
  void SendPictures(const std::vector<TPictureSlot> &pictures);
  std::size_t PicturesWaiting() const { return picturesWaiting_.size(); }
  // Files dropped on the window: only the last one is offered.
  void DropFiles(const std::vector<std::filesystem::path> &files);
  // The voice and video sessions start and end the volume controls.
  void InitVolumeControls();
  void CloseVolumeMixer();
  TChatVolumeControls *VolumeControls() const { return volumeControls_.get(); }
  // A screen capture waits for its 50 ms step.
  bool CapturePending() const { return captureTimer_ != 0; }

  // The other menu items and labels.
  void ShowPeerInfo(int page); // N1, N16 (page 0), N2 (page 1)
  void OpenReceiveFolder();    // N17
  void OpenHelpCenter();       // N31
  void OpenTermsOfUse();       // N33
  void OpenOwnSettings();      // MeSexLabel
  void AnnotateVisitor();      // YouSexLabel
  // The edit menu (复制, 粘贴, 剪切, 全选, 取消) at a global position.
  void PopupEditMenu(const QPoint &globalPos);
  QMenu *EditPopupMenu() const { return popupMenu1_; }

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
  // These pass to the conversation, which decides; the window renders.
  // A contact's or multi-person message shown (not archived: the router's
  // delivery does that).
  void ShowChatMessage(const TChatMessage &message) { conversation_->ShowReceived(message); }
  // A web visitor's message (or the user's own to a visitor).
  void ShowWebChatMessage(const TWebChatMessage &message) {
    conversation_->ShowWebMessage(message);
  }
  // The nudge: the sound, the window comes forward and shakes.
  void Shake() { conversation_->ReceiveNudge(); }
  // "确认发送" and the send accelerators: the input goes to the member set
  // (each relayed copy 500 ms after the last in relay mode), or to the
  // visitor in a visitor window.
  void bsSkinMenuSpeedButton1Click();
  void SendTransferNote(std::int32_t targetId, const std::string &targetName) {
    conversation_->SendTransferNote(targetId, targetName);
  }
  void SendWebPhrase(const std::string &text) { conversation_->SendWebPhrase(text); }
  void SendWebAutoAnswer(const std::string &text) { conversation_->SendWebAutoAnswer(text); }
  void SendAutoReply() { conversation_->SendAutoReply(); }
  // Typing notices: every change of the input lets the conversation post
  // one (at most one per 2000 ms, only in a one-to-one window).
  void MsgInputChange();
  void SendTypingNotice() { conversation_->SendTypingNotice(); }
  // "对方会话窗口震动": a nudge to the peer, at most one attempt per 30 s.
  void ToolButton2Click() { conversation_->SendNudge(); }
  // "转接": relay mode on (after picking the contacts) and off.
  void ToolButton5Click();
  // "快捷短语": the menu of the user's quick phrases.
  void ToolButton6Click();
  // A quick phrase's click: the phrase goes out like a typed message.
  void SendQuickPhrase(const std::string &text) { conversation_->SendQuickPhrase(text); }
  QMenu *ShouCutMenu() const { return shouCutMenu_; }
  // Relayed copies that still wait for their turn.
  std::size_t PendingRelayCopies() const { return conversation_->PendingRelayCopies(); }
  bool IsShaking() const { return shakeTimer_ != 0; }

  // The send-key mode (client.ini MessageHot) on the send accelerators.
  void ApplySendKeyMode(std::int32_t mode);
  // A menu of send-key modes under `owner`: item i (by object name and
  // caption) chooses mode i, applies and stores it; the stored mode is
  // checked each time the menu opens. Items with `Shown` false are kept
  // hidden.
  struct TSendKeyItem {
    const char *Name;
    const char *Caption;
    bool Shown = true;
  };
  QMenu *NewSendKeyMenu(QWidget *owner, std::span<const TSendKeyItem> items);

  // The chat view's body style with the background picture of client.ini;
  // SetBackground stores another picture first.
  void ApplyBackground();
  void SetBackground(const std::string &file);

  // Recolours the window to the theme colour.
  void ApplyTheme(const QColor &color);

  // TClosableWindow: the closing steps without the question, then the
  // window is freed before this returns. With a modal box of the window
  // open, the box is closed and the window hidden, and it is freed from the
  // event loop once the last box has returned. Never call it from the
  // window's own handlers.
  void CloseWindow() override;

  // A modal box, picker or file dialog of this window while it runs its
  // own event loop (ExecChatModal makes one): the session's end may come
  // inside that loop, and neither the box nor the handler that opened it
  // may lose the window under them.
  class TModalScope {
  public:
    TModalScope(TChatingForm &form, QDialog &box);
    ~TModalScope();
    TModalScope(const TModalScope &) = delete;
    TModalScope &operator=(const TModalScope &) = delete;

  private:
    QPointer<TChatingForm> form_;
    QPointer<QDialog> box_;
  };
  // The modal boxes of this window that run now.
  int OpenModalBoxes() const { return modalDepth_; }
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
  // The video panels inside PanelVideo (the sessions' pictures and labels).
  TChatVideoPanel *VideoPanels() const { return videoPanels_; }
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
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  // A language switch translates the captions again at once.
  void changeEvent(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void BuildMenus(QMenuBar *bar);
  // Registers the captions with the run-time translator (design order).
  void RegisterTranslation();
  QWidget *BuildTopBar();
  QWidget *BuildLeftSide();
  QWidget *BuildRightSide();
  void NameTabs(QWidget *panel, const char *pictureTab, const char *detailsTab);
  void LayOutTopBars();
  QString AboutItemText() const;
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
  // Sends what is still queued and stops the shake (closing).
  void FinishMessageTraffic();
  void ClearInput();
  void ShakeStep();

  // TConversationView.
  void AppendMessageHtml(const QString &html) override;
  bool IsActiveWindow() const override;
  bool IsShownWindow() const override;
  void FlashWindow() override;
  void MarkUnread() override;
  void OpenNotice(const std::string &title, const std::string &text) override;
  void ShakeWindow() override;
  void Tell(const std::string &text) override;
  void Inform(const std::string &text, const std::string &caption) override;
  ChatFont InputFont() const override;
  std::vector<std::int32_t> RelayReceivers() const override;
  void Post(std::function<void()> step) override;

  std::int32_t OwnId() const;
  const std::string &LoginName() const;
  std::int64_t NowMs() const;
  TChatFormDialogs &Dialogs();
  std::vector<TContactChoice> OfferedContacts() const;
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
  std::unique_ptr<TConversation> conversation_;
  std::vector<TChatMemberNode> memberNodes_;
  bool showInfoPanels_ = true;
  bool boundsApplied_ = false;
  bool closed_ = false;
  // The modal boxes that run (TModalScope); CloseWindow with boxes open
  // frees the window once the last has returned.
  int modalDepth_ = 0;
  std::vector<QPointer<QDialog>> modalBoxes_;
  bool freeAfterModals_ = false;
  int youPanelTag_ = 0;
  int mePanelTag_ = 0;
  int arrowTag_ = 0;
  QColor themeColor_; // invalid until the theme is applied
  std::int64_t typingHintTime_ = 0;
  TimerId timer1_ = 0;
  TimerId inputTimer_ = 0;
  TClickDebounce inviteDebounce_{kInviteDebounceMs};
  QRect lastSavedBounds_;
  // The bounds are saved once a resize settles (and on close).
  TimerId boundsTimer_ = 0;
  TClickDebounce relayDebounce_{kRelayDebounceMs};
  TimerId shakeTimer_ = 0;
  int shakeStep_ = 0;
  QPoint shakeOrigin_;
  bool clearingInput_ = false;
  QMenu *shouCutMenu_ = nullptr;
  // Tools.
  struct TWaitingPicture {
    TPictureSlot Slot;
    TChatPeer Peer;
    bool LargeChunks = true;
  };
  std::deque<TWaitingPicture> picturesWaiting_;
  TimerId pictureTimer_ = 0;
  TimerId captureTimer_ = 0;
  std::unique_ptr<TChatVolumeControls> volumeControls_;
  QMenu *popupMenu1_ = nullptr;
  void ConnectTools();
  void FinishTools();
  void PictureStep();
  void OpenScreenCapture();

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
  TWrapToolBar *toolBar2_ = nullptr;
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
  TChatVideoPanel *videoPanels_ = nullptr;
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
  TMultilanguage *translator_ = nullptr;
  QPixmap arrowPictures_[2];
  QPixmap handOverPicture_;
  // Answers of the database worker (the quick phrases) for this window.
  AnswerScope dbAnswers_;
};

} // namespace zarvelin
