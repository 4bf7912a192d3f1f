#pragma once
// TfrmSystem: the settings window ("设置"), and TtouxinagForm: the avatar
// picker it opens at "更改头像". Both are thin: what they decide lives in
// TSettingsController (settings_controller.h).
//
// TSettingsWindows, owned by the main window, opens the one settings window
// (creating it when there is none), keeps the Apply sequencer that outlives
// it, and closes it at shutdown.
//
// Thread: UI thread. The connection test's connect runs on a thread of its
// own (TConnectionTest).
#include "client/session/settings_controller.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QKeySequenceEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QToolBox;

namespace zarvelin {

class Clock;
class Database;
class TAvatarQueue;
class TMultilanguage;
class TSessionCore;

// The file, folder and colour dialogs of the settings window and the
// picker; tests answer them without a screen.
class TSettingsDialogs {
public:
  virtual ~TSettingsDialogs() = default;
  virtual std::optional<std::filesystem::path>
  OpenFile(QWidget *parent, const QString &caption, const QString &folder, const QString &filter);
  virtual std::optional<std::filesystem::path> ChooseFolder(QWidget *parent, const QString &folder);
  virtual std::optional<QColor> ChooseColor(QWidget *parent, const QColor &initial);
};

struct TSettingsFormContext {
  TSessionCore *Core = nullptr;
  Database *Db = nullptr;
  TSettingsRequests *Requests = nullptr;
  TSettingsSequencer *Sequencer = nullptr;
  TSettingsDialogs *Dialogs = nullptr; // null: the Qt dialogs
  std::function<void()> SendKeyChanged;
  std::function<void()> SkinChanged;
  // A message box that does not wait.
  std::function<void(const std::string &)> ShowMessage;
  // "播放": plays a wave file without waiting.
  std::function<void(const std::string &)> PlaySound;
  // "《自定义头像须知》": opens a local file with the desktop.
  std::function<void(const std::filesystem::path &)> OpenLocalFile;
  // The tick count of an imported picture's name; null: the system clock.
  const Clock *Ticks = nullptr;
  std::filesystem::path AutostartDir;
  std::filesystem::path ProgramPath;
  std::int64_t ConnectTestTimeoutMs = 3000;
};

class TtouxinagForm;

class TfrmSystem : public QWidget {
  Q_OBJECT
public:
  explicit TfrmSystem(TSettingsFormContext context);
  ~TfrmSystem() override;

  TSettingsController &Controller() { return *controller_; }
  void SelectPage(int page, TSettingsFocus focus = TSettingsFocus::None);
  int CurrentPage() const;
  // The values of every control.
  TSettingsValues Values() const;
  // OK: Apply and close (unless a port is refused); Cancel: close.
  void Ok();
  void Cancel();
  // The picker's choice (a built-in name, or an imported one).
  void PicturePicked(const std::string &name);
  // Opens the avatar picker at "更改头像".
  void OpenPicker();
  TtouxinagForm *Picker() const;
  // Runs the connection test with the page's values.
  void TestConnection();
  // The answer of the last connection test (tests).
  std::function<void(const std::string &)> OnConnectionTested;
  // Rebuilds the privacy lists (a contact's record changed).
  void LoadPrivacyLists();

  // Controls, named as in the window's design.
  QToolBox *bsSkinButtonsBar1 = nullptr;
  QLabel *lblBanner = nullptr;
  QStackedWidget *PageControl1 = nullptr;
  QLabel *lblUserName = nullptr;
  QLineEdit *edtNickname = nullptr;
  QRadioButton *RBMale = nullptr;
  QRadioButton *RBFemale = nullptr;
  QRadioButton *RBOther = nullptr;
  QDateEdit *DTPBirthday = nullptr;
  QComboBox *CBProv = nullptr;
  QComboBox *CBCity = nullptr;
  QLineEdit *edtTelephone = nullptr;
  QLineEdit *edtMobile = nullptr;
  QLineEdit *edtEmail = nullptr;
  QPlainTextEdit *memSign = nullptr;
  QLabel *imgMyPhoto = nullptr;
  QPushButton *btnModify = nullptr;
  QCheckBox *CheckBox1 = nullptr;
  QLineEdit *edtOldPwd = nullptr;
  QLineEdit *edtNewPwd = nullptr;
  QLineEdit *edtNewPwdAffirm = nullptr;
  QCheckBox *CBRunSelf = nullptr;
  QCheckBox *CBLoginSelf = nullptr;
  QCheckBox *CBFront = nullptr;
  QCheckBox *bsSkinCheckRadioBox2 = nullptr;
  QRadioButton *bsSkinCheckRadioBox3 = nullptr;
  QRadioButton *bsSkinCheckRadioBox4 = nullptr;
  QCheckBox *CBShowTrade = nullptr;
  QCheckBox *CBSaveSelf = nullptr;
  QLineEdit *edtCurrentServer = nullptr;
  QLineEdit *edtCurrentPort = nullptr;
  QComboBox *CBProxyType = nullptr;
  QLineEdit *edtProxyServer = nullptr;
  QLineEdit *edtProxyPort = nullptr;
  QLineEdit *edtUserName3 = nullptr;
  QLineEdit *edtPassword = nullptr;
  QPushButton *btnTestConnect = nullptr;
  QRadioButton *RBSoundOpen = nullptr;
  QRadioButton *RBSoundClose = nullptr;
  QComboBox *CBSoundType = nullptr;
  QLineEdit *edtSoundFile = nullptr;
  QPushButton *btnPlay = nullptr;
  QPushButton *btnBrowse = nullptr;
  QRadioButton *RBEverybody = nullptr;
  QRadioButton *RBValidate = nullptr;
  QLineEdit *edtFileSavePath = nullptr;
  QPushButton *btnModify2 = nullptr;
  QCheckBox *CBVirusSoft = nullptr;
  QLineEdit *edtVirusSoft = nullptr;
  QPushButton *btnBrowse2 = nullptr;
  QCheckBox *CBLeaveSelf = nullptr;
  QSpinBox *SETime = nullptr;
  QComboBox *CBShortcut = nullptr;
  QPlainTextEdit *memShortcut = nullptr;
  QPushButton *btnCutAdd = nullptr;
  QPushButton *btnCutDel = nullptr;
  QCheckBox *CBReplySelf = nullptr;
  QComboBox *CBReply = nullptr;
  QPlainTextEdit *memReply = nullptr;
  QPushButton *btnReAdd = nullptr;
  QPushButton *btnReDel = nullptr;
  QListWidget *LBAllow = nullptr;
  QListWidget *LBStop = nullptr;
  QPushButton *btnStop = nullptr;
  QPushButton *btnAllow = nullptr;
  QRadioButton *RadioButton1 = nullptr;
  QRadioButton *RBCustomHotKey = nullptr;
  QKeySequenceEdit *HotKey1 = nullptr;
  QRadioButton *RadioButton2 = nullptr;
  QRadioButton *RadioButton3 = nullptr;
  QRadioButton *bsSkinCheckRadioBox1 = nullptr;
  QListWidget *bsSkinListBox1 = nullptr;
  QPushButton *Button1 = nullptr;
  QPushButton *Button2 = nullptr;
  QLineEdit *edtCompanyName = nullptr;
  QLineEdit *edtDepartment = nullptr;
  QLineEdit *edtCompanyPhone = nullptr;
  QLineEdit *edtFax = nullptr;
  QLineEdit *edtCompanyMobile = nullptr;
  QLineEdit *edtCompanyEmail = nullptr;
  QLineEdit *edtHomePage = nullptr;
  QLineEdit *edtAddress = nullptr;
  QLineEdit *edtContact = nullptr;
  QPlainTextEdit *memIntroduction = nullptr;
  QPushButton *btnOk = nullptr;
  QPushButton *btnCancel = nullptr;

protected:
  void showEvent(QShowEvent *event) override;

private:
  QWidget *BuildPage(int index);
  void BuildBar();
  void RegisterTranslation();
  void Fill(const TSettingsValues &values);
  void FillCompany();
  void ShowPreview(const std::filesystem::path &file);
  void ShowReplies(int kind);
  void ShowPrivacy();
  void ShowHotKeyPage();
  void TintBanner();
  void Message(const std::string &text);
  TSettingsDialogs &Dialogs();

  TSettingsFormContext c_;
  std::unique_ptr<TSettingsController> controller_;
  std::unique_ptr<TSettingsDialogs> ownDialogs_;
  std::unique_ptr<TConnectionTest> connectionTest_;
  TMultilanguage *translator_ = nullptr;
  QPointer<TtouxinagForm> picker_;
  // The three sound files being edited.
  std::string msgSound_;
  std::string upSound_;
  std::string systemSound_;
  int soundType_ = 0;
  bool filling_ = false;
};

// The avatar picker: nine built-in pictures and a custom picture from a
// file.
class TtouxinagForm : public QWidget {
  Q_OBJECT
public:
  struct Context {
    std::filesystem::path AppDir;
    std::int32_t OwnUserId = 0;
    const Clock *Ticks = nullptr;
    TSettingsDialogs *Dialogs = nullptr;
    TAvatarQueue *Avatars = nullptr;
    std::function<void(const std::filesystem::path &)> OpenLocalFile;
    // The choice; the picker closes itself after it.
    std::function<void(const std::string &)> Picked;
  };
  explicit TtouxinagForm(Context context);
  ~TtouxinagForm() override;

  // The names of the nine pictures, in order.
  static const std::vector<std::string> &BuiltInNames();
  // A click on picture `index` / on "自定义头像" / "《自定义头像须知》".
  void ClickPicture(int index);
  void ChooseCustomPicture();
  void OpenNotes();
  std::string ChosenName() const { return chosen_; }

protected:
  void paintEvent(QPaintEvent *event) override;
  bool event(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  Context c_;
  std::vector<QLabel *> pictures_;
  int hover_ = -1;
  bool inFileDialog_ = false;
  std::string chosen_;
  TMultilanguage *translator_ = nullptr;
};

// The settings window of one main window.
class TSettingsWindows {
public:
  TSettingsWindows(TSettingsFormContext context, TSettingsEffects effects);
  ~TSettingsWindows();

  // Creates the window when there is none, shows it and selects `page`.
  void Open(int page);
  TfrmSystem *Window() const { return window_.data(); }
  TSettingsSequencer &Sequencer() { return *sequencer_; }
  void LoadPrivacyLists();
  // Closes the window (shutdown).
  void Close();

private:
  TSettingsFormContext context_;
  std::unique_ptr<TSettingsRequests> requests_;
  std::unique_ptr<TSettingsSequencer> sequencer_;
  QPointer<TfrmSystem> window_;
};

} // namespace zarvelin
