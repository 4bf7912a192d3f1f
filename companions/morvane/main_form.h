#pragma once
// TMainForm ("Velmaro管理器"): the users whose visitors' messages may be
// read, the message query with its paging and details, the export, and the
// sub-windows (visitor browser, automatic answers, staff), each created
// once and held while it exists. Thin over TMainController.
//
// Closing the main window closes the sub-windows and ends the program.
//
// Thread: UI thread.
#include "companions/morvane/answer_form.h"
#include "companions/morvane/main_controller.h"
#include "companions/morvane/set_base_user_form.h"
#include "companions/morvane/web_timer_form.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QTreeWidget;

namespace zarvelin::morvane {

class TMainForm : public QMainWindow {
  Q_OBJECT
public:
  TMainForm(TDataModule2 &data, IMorvanePrompter &prompter, const SecretStore &secrets,
            QWidget *parent = nullptr);
  ~TMainForm() override;

  TMainController &Controller() { return *controller_; }
  // Runs once the window has closed (the program then ends).
  std::function<void()> OnClosed;

  // The commands of the menus and tool buttons.
  void ShowWebTimerForm();    // N5
  void ShowAnswerForm();      // N6, QuestionButton
  void ShowSetBaseUserForm(); // SetButton

  // The sub-windows while they exist.
  TWebTimerForm *WebTimerForm() const { return webTimerForm_; }
  TanswerForm *AnswerForm() const { return answerForm_; }
  TSetBaseUserForm *SetBaseUserForm() const { return setBaseUserForm_; }

  QTreeWidget *Users() const { return lvUsers_; }
  QTreeWidget *MessageView() const { return messageView_; }
  QLabel *PageLabel() const { return label4_; }
  QLineEdit *KeywordEdit() const { return edtiText_; }
  QLineEdit *VisitorEdit() const { return webUserIDedit_; }
  QComboBox *PageLengthBox() const { return pageLengthSelComBox_; }
  QPushButton *QueryButton() const { return bsSkinButton1_; }
  QPushButton *FirstButton() const { return bsSkinButton2_; }
  QPushButton *PriorButton() const { return bsSkinButton3_; }
  QPushButton *LastButton() const { return bsSkinButton4_; }
  QPushButton *NextButton() const { return bsSkinButton5_; }
  QLabel *SendTimeLabel() const { return sendTime_; }
  QPlainTextEdit *Memo() const { return rxRichEdit1_; }

protected:
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  void BuildWidgets();
  void Render();
  void SetBusy(bool busy);

  std::unique_ptr<TMainController> controller_;
  TDataModule2 &data_;
  IMorvanePrompter &prompter_;
  bool columnsBuilt_ = false;
  bool started_ = false;
  int usersShown_ = 0;
  int messagesShown_ = 0;

  QPointer<TWebTimerForm> webTimerForm_;
  QPointer<TanswerForm> answerForm_;
  QPointer<TSetBaseUserForm> setBaseUserForm_;

  QTreeWidget *lvUsers_ = nullptr;
  QLineEdit *webUserIDedit_ = nullptr;
  QLineEdit *edtiText_ = nullptr;
  QComboBox *pageLengthSelComBox_ = nullptr;
  QPushButton *bsSkinButton1_ = nullptr;
  QTreeWidget *messageView_ = nullptr;
  QLabel *label4_ = nullptr;
  QPushButton *bsSkinButton2_ = nullptr;
  QPushButton *bsSkinButton3_ = nullptr;
  QPushButton *bsSkinButton5_ = nullptr;
  QPushButton *bsSkinButton4_ = nullptr;
  QLabel *sendTime_ = nullptr;
  QLabel *sendPeople_ = nullptr;
  QLabel *recPeople_ = nullptr;
  QPlainTextEdit *rxRichEdit1_ = nullptr;
  std::vector<QAction *> actions_;
  std::vector<QToolButton *> toolButtons_;
};

} // namespace zarvelin::morvane
