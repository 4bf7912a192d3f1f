#pragma once
// TfrmMainZarvelin: the client's one permanent window. It is built on a
// session core (settings, reply handlers, request object with the server
// link, session model) that the client built before it, attaches itself to
// the core as its main window and contact tree, and its destruction ends
// every session (the core stays until the client goes). It shows the contact tree and the
// meeting-room tree, the own picture, nickname, state and signature, the tray icon, and carries the
// menus that reach the tree commands.
//
// The form is thin: the trees' data and every decision live in
// TMainFormController (main_form_controller.h); the session's life cycle in
// TSessionCore. Closing the window (or minimising it) only hides it while a
// tray icon can bring it back; without a tray it is minimised instead, so
// it stays reachable. Only the exit command ends the program.
//
// Thread: UI thread. The link's reader thread reaches the window only
// through the UI dispatcher.
#include "client/session/main_form_controller.h"
#include "client/session/main_form_services.h"
#include "client/session/presence.h"
#include "client/session/session_model.h"
#include "client/session/session_services.h"
#include "shared/platform/hot_key.h"

#include <QMainWindow>
#include <QPixmap>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QLabel;
class QMovie;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTimer;
class QTreeView;

namespace zarvelin {

struct ClientGlobals;
class Clock;
class Database;
class SecretStore;
class TCardForm;
class TContactTreeItemModel;
class TMainTray;
class TMultilanguage;
class TRoomTreeItemModel;
class TSettingsDialogs;
class TSettingsWindows;
class TSessionCore;
class TSystemSet;
class TWindowDragArea;
class TfrmLogin;
class TimerService;
class UiDispatcher;

// Sets `label`'s text to `text`, cut at the end (whole characters) until its
// width is at most the label's width - 40, with "..." appended when anything
// was cut; returns the width of the final text.
int FitLabelText(QLabel *label, const QString &text);
// The same with `margin` in place of 40 (the signature keeps 20).
int FitLabelTextWithin(QLabel *label, const QString &text, int margin);

// What the window takes besides its session: the client (client/app) builds
// the settings, the session core and the chat windows before the window and
// hands them in; the rest are the window's own parts, replaceable in tests.
struct TMainFormConfig {
  // The controller's services: the chat windows, the question windows, the
  // meeting rooms, the contact cache's hooks, the mixer. Null Dialogs get Qt
  // dialogs, null Chats the recording stand-in; Time null: the session's
  // clock is not used, the machine's steady clock is.
  TMainFormServices Form;
  // Makes the hot key layer; null: X11.
  std::function<std::unique_ptr<TGlobalHotKey>()> HotKeys;
  // False: never a tray icon (tests).
  bool UseTray = true;
  // Runs instead of QCoreApplication::exit when set.
  std::function<void()> Quit;
  // "Velmaro管理器(&k)": hands the login to the message manager and starts
  // it (companion_files.h); empty: the item does nothing.
  std::function<void()> StartMessageManager;
  // The settings window's file, folder and colour dialogs (null: Qt's), and
  // the folder of the autostart entry (empty: the XDG one).
  TSettingsDialogs *SettingsDialogs = nullptr;
  std::filesystem::path AutostartDir;
  // The stored advert version was read again (the avatar thread's copy).
  std::function<void()> AdvertVersionReloaded;
  // "消息管理器": the message manager on `peerId` (0: none selected); empty:
  // the items do nothing.
  std::function<void(std::int32_t peerId)> OpenMessageManager;
  // "音频视频调节向导(&G)": the audio/video wizard over `parent`.
  std::function<void(QWidget *parent)> OpenAVWizard;
  // False: no docking timer (tests that place the window themselves).
  bool DockingTimer = true;
  // False: web side tabs open in the desktop's browser, as they also do
  // where Qt WebEngine cannot run (WebEngineUsable); true: in the window.
  bool WebTabsInWindow = true;
};

// A side tab: a background and an icon picture with the same Tag; web tabs
// hold their address.
struct TSideTab {
  int Tag = 0;
  QLabel *Background = nullptr;
  QLabel *Icon = nullptr;
  std::string Address;
};

class TfrmMainZarvelin : public QMainWindow, public TMainWindowView {
  Q_OBJECT
public:
  // `core` must outlive the window; the login is not started here (the
  // client calls core.Start() once the window exists).
  TfrmMainZarvelin(TSessionCore &core, TMainFormConfig config);
  ~TfrmMainZarvelin() override;

  TSessionCore &Core() { return core_; }
  TMainFormController &Controller() { return *controller_; }
  TSystemSet &SystemSet();
  TMainTray &Tray() { return *tray_; }
  TCardForm &Card() { return *card_; }
  // The run-time translator of the window (with the language menu).
  TMultilanguage &Translator() { return *translator_; }

  // The stand-in chat windows (when the configuration gave none).
  TRecordedChatWindows &RecordedChats() { return recordedChats_; }

  // The open login dialog, or nullptr.
  TfrmLogin *LoginDialog() const;

  // The selected node of the contact tree, or nullptr.
  const TTreeNode *SelectedNode() const;
  void SelectNode(const TTreeNode *node);

  // ---- TMainWindowView ----
  void ShowMainWindow() override;
  void HideMainWindow() override;
  void ShowLoggingInPanel() override;
  void ShowOwnState(const TStateDisplay &display) override;
  void ShowNicknameLabel(const std::string &text) override;
  void ShowSignature(const std::string &text) override;
  void ShowOwnPicture(const std::filesystem::path &file) override;
  void SetTrayHint(const std::string &hint) override;
  void RefreshTint() override;
  void ShowMessage(const std::string &text) override;
  void RunLoginDialog(LoginDialogDone done) override;
  void PutLoginNameInDialog(const std::string &name) override;
  void QuitApplication() override;
  bool HasTrayIcon() const override;

  // The contact card check of every idle tick.
  void ContactCardCheck();
  // Shows the window from the tray ("打开").
  void OpenFromTray();
  // The last unread chat window was shown (tray double-click or hot key):
  // the window comes back into the screen horizontally, shows in front, the
  // tray stops blinking and the own-state display is refreshed.
  void ShowAfterUnreadChats();
  // The global hot key fired.
  void HotKeyPressed(std::uint32_t id);
  // The settings window on `page`; "您还没有登陆!" while offline.
  void OpenSettings(int page);
  TSettingsWindows &Settings() { return *settings_; }
  // Shows a downloaded advert picture (Pic/gg.gif) in the advert animation.
  void ShowAdvert(const std::filesystem::path &file);
  // The active skin's style sheet with the theme colour, and the tint.
  void ApplySkin();

  // A click on a side tab (its Tag: 1 contacts, 2 and 3 the login reply's
  // pages, 100 and up the tabs of menu/Menu.ini); nothing while offline.
  void Image12Click(int tag);
  // The side tabs in order: contacts, two web tabs, then Menu.ini's.
  const std::vector<TSideTab> &SideTabs() const { return sideTabs_; }
  // The page of the trees' area in front (VST, KxTree, or the web panel
  // pnlWeb).
  QWidget *FrontPage() const;
  // The address the web panel shows.
  QString WebPanelAddress() const;
  // Builds the tabs of menu/Menu.ini, once per process (first tree
  // building after a login).
  void BuildMenuTabs();
  // One tick of Timer1: the tree's columns and the docking.
  void Timer1Tick();
  int DockedFlag() const { return dockFlag_; }
  // Keeps the window above other windows (on) or not, where it is: the
  // docking, the settings' stay-on-top and the start-up setting use it.
  void SetTopmost(bool on);
  // The title panel: pressing the left button on it (away from the own
  // picture and the nickname, which pop the state menu up) and dragging
  // moves the window.
  QWidget *pnlTitle = nullptr;
  const TWindowDragArea &TitleDrag() const { return *titleDrag_; }
  // Window message 5129: after 1000 ms the state menu pops up at the
  // screen's top-left corner.
  void PopStateMenuLater();
  // The contact tree's popup menu set for the selected node, not shown.
  void PrepareVSTMenu();
  // "备注访客信息" of the tree's popup: the visitor note form on a copy of
  // the selected visitor's record, shown modally; nothing offline, for
  // another node or for a visitor who has left.
  void AnnotateSelectedVisitor();
  // The tray menu's items set for the session, not shown.
  void PrepareTrayMenu();

  // Controls, named as in the window's design.
  QLabel *Image1 = nullptr;         // own picture
  QLabel *lblNickname = nullptr;    // nickname and state
  QLabel *xialalabel = nullptr;     // "▼"
  QLabel *Label7 = nullptr;         // signature
  QLabel *Label5 = nullptr;         // "正在登陆"
  QLabel *Animate1 = nullptr;       // the logging-in animation, Pic/login.gif
  QPixmap Image11;                  // the background, Pic/image11.bmp (null when missing)
  QTreeView *VST = nullptr;         // contact tree
  QTreeView *KxTree = nullptr;      // meeting-room tree
  QMenu *PMState = nullptr;         // own-state menu
  QMenu *VSTMenu = nullptr;         // contact tree popup
  QMenu *N38 = nullptr;             // "用户移动"
  QMenu *PopupMenu1 = nullptr;      // tray menu
  QLabel *Image4 = nullptr;         // "查找联系人"
  QLabel *Image5 = nullptr;         // "个人设置"
  QLabel *RxGIFAnimator2 = nullptr; // advert animation
  QWidget *pnlSplash = nullptr;     // side tabs
  QWidget *pnlWeb = nullptr;        // a web tab's page, or its link panel
  QLabel *lblWebAddress = nullptr;
  // The page of the web tabs, made at the first web tab shown in the
  // window; null before and where they open in the desktop's browser.
  class TWebTabView *WebTab = nullptr;

protected:
  void closeEvent(QCloseEvent *event) override;
  void changeEvent(QEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  struct Selection;

  void BuildWidgets(const std::string &caption);
  void BuildMenus(const std::string &caption);
  // The state items under `menu`, named `prefix` + the state's name.
  QMenu *AddStateItems(QMenu *menu, const QString &prefix);
  // The window's components for the run-time translator.
  void RegisterTranslation();
  void RebuildMoveMenu();
  void VSTMenuPopup(const QPoint &pos);
  void BuildSideTabs();
  QLabel *TabPicture(QWidget *parent, const QString &name, int left, int top, int width, int height,
                     int tag);
  // Loads a tab picture of Pic/ ("3.bmp", "2-2.bmp", "1.bmp"), tinted.
  QPixmap TabBackground(const QString &file) const;
  void ShowWebTab(const std::string &address);
  void PaintSideTabs();
  void DragMouseUp();
  QAction *Item(const char *name) const;
  void FormClose();
  // Fits the nickname text to the title's width and puts "▼" after it.
  void RefitNickname();
  void LayoutTreeColumns();
  void KeepView();
  void RestoreView();
  void ShowChatRequest(const TChatRequestRecord &request);

  TSessionCore &core_;
  TMainFormConfig config_;
  ClientGlobals &globals_;
  std::filesystem::path appDir_;
  std::unique_ptr<TMainFormDialogs> dialogs_;
  std::unique_ptr<TContactWindows> contactWindows_;
  TRecordedChatWindows recordedChats_;
  std::unique_ptr<TMainFormController> controller_;
  std::unique_ptr<TContactTreeItemModel> contactItems_;
  std::unique_ptr<TRoomTreeItemModel> roomItems_;
  std::unique_ptr<TCardForm> card_;
  std::unique_ptr<TGlobalHotKey> hotKey_;
  std::unique_ptr<TSettingsWindows> settings_;
  QMovie *advert_ = nullptr;
  QMovie *loginMovie_ = nullptr;
  TMainTray *tray_ = nullptr;
  TMultilanguage *translator_ = nullptr;
  QStackedWidget *trees_ = nullptr;
  std::vector<TSideTab> sideTabs_;
  bool menuTabsBuilt_ = false;
  int selectedTab_ = 1;
  QTimer *timer1_ = nullptr;
  int timer1Count_ = 0;
  int dockFlag_ = 0;
  TWindowDragArea *titleDrag_ = nullptr;
  std::optional<TimerId> stateMenuTimer_;
  QWidget *nameRow_ = nullptr;
  QString nicknameText_;
  QString signatureText_;
  QPointer<TfrmLogin> loginDialog_;
  QAction *about_ = nullptr;
  QAction *openItem_ = nullptr;
  std::unique_ptr<Selection> kept_;
  // The tree's move items version that the move menu shows.
  std::uint64_t moveMenuVersion_ = ~std::uint64_t{0};
  bool destroying_ = false;
};

} // namespace zarvelin
