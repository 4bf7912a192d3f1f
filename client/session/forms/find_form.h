#pragma once
// TfrmFind ("添加好友"): add a contact by login name, search the server's
// users, page through the results and add or look at one. TQtFindWindow
// creates it on demand behind the session's TFindWindow. What it sends and
// shows is decided by TFindController (find_users.h).
//
// Thread: UI thread.
#include "client/session/client_request.h"
#include "client/session/find_users.h"
#include "client/session/session_services.h"

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;

namespace zarvelin {

// The session's request object behind the find window.
class TClientFindRequests final : public TFindRequests {
public:
  explicit TClientFindRequests(TClientRequest &requests) : requests_(requests) {}
  void FindUsers(const TFindRequest &r) override { requests_.FindUsers(r); }
  void FriendOperation(const TFriendOperation &r) override { requests_.FriendOperation(r); }
  void AddFriend(const TAddFriendRequest &r) override { requests_.AddFriend(r); }

private:
  TClientRequest &requests_;
};

struct TFindFormEnv {
  TFindEnv Find;
  std::filesystem::path AppDir;
};

class TfrmFind : public QWidget {
  Q_OBJECT
public:
  explicit TfrmFind(TFindFormEnv env);

  void ShowTab(int page);
  // The results have arrived: page 1, the buttons, the list.
  void ShowResults(int pageSize, const std::vector<TFindUsersRow> &rows);
  void ShowPage();
  void UpdatePageButtons();
  TFindController &Controller() { return controller_; }

  void btnAddClick();
  void btnSearchClick();
  void btnSeeOnlineClick();
  void btnAddFriendClick();
  void btnDetailsClick();
  void HeaderClick(int column);
  std::string SelectedLoginName() const;

  QTabWidget *PageControl1 = nullptr;
  QLineEdit *edtName = nullptr;
  QComboBox *CBGroup = nullptr;
  QPushButton *btnAdd = nullptr;
  QPushButton *btnCancel = nullptr;
  QLineEdit *edtName2 = nullptr;
  QLineEdit *edtEmail = nullptr;
  QComboBox *CBProv = nullptr;
  QComboBox *CBCity = nullptr;
  QSpinBox *SEMinAge = nullptr;
  QSpinBox *SEMaxAge = nullptr;
  QComboBox *CBSex = nullptr;
  QCheckBox *CBOnline = nullptr;
  QCheckBox *CBVideo = nullptr;
  QPushButton *btnSearch = nullptr;
  QTreeWidget *ListView1 = nullptr;
  QPushButton *btnSeeOnline = nullptr;
  QPushButton *btnPrior = nullptr;
  QPushButton *btnNext = nullptr;
  QPushButton *btnAddFriend = nullptr;
  QPushButton *btnDetails = nullptr;
  QPushButton *btnBack = nullptr;
  QPushButton *btnClose = nullptr;

private:
  void Fill(const std::vector<TFindListItem> &items);
  std::vector<TFindListItem> ShownItems() const;

  TFindFormEnv env_;
  TFindController controller_;
};

class TQtFindWindow final : public TFindWindow {
public:
  explicit TQtFindWindow(TFindFormEnv env) : env_(std::move(env)) {}
  ~TQtFindWindow() override;
  // The session's parts, built after the window.
  TFindFormEnv &Env() { return env_; }

  bool IsOpen() const override { return !form_.isNull(); }
  void ShowResults(int pageSize, const std::vector<TFindUsersRow> &rows) override;
  void Show(int page) override;
  TfrmFind *Form() const { return form_; }

private:
  TFindFormEnv env_;
  QPointer<TfrmFind> form_;
};

} // namespace zarvelin
