#pragma once
// What the main window of the message manager decides, without widgets:
// the start-up login with the handed-over keys, the user list, the message
// query with its paging, the message details and the export.
//
// Every server call goes through the data module; the controller's state
// changes when the answer is back, and OnChanged tells the window.
//
// Thread: UI thread.
#include "companions/morvane/data_module.h"
#include "companions/morvane/prompter.h"
#include "companions/morvane/session.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarvelin {
class SecretStore;
}

namespace zarvelin::morvane {

struct TMessageItem {
  std::string Time;
  std::string Sender;
  std::string Receiver;
  std::string Content; // decoded
  bool operator==(const TMessageItem &) const = default;
};

class TMainController {
public:
  TMainController(TDataModule2 &data, IMorvanePrompter &prompter, const SecretStore &secrets);

  // The window shows the state again.
  std::function<void()> OnChanged;
  // The program is to end with this exit code.
  std::function<void(int)> OnEnd;
  // The user list has been built after the login.
  std::function<void()> OnUsersLoaded;

  // Start-up: connect, take the hand-off keys, log in, build the user list.
  void LoginAndLoadUsers();
  // ReshButton: log in again with the same keys and rebuild the list.
  void ReloadUsers();

  void SelectUser(int index);
  // Selects the row whose caption is `login`; false when there is none.
  bool SelectUserByLogin(const std::string &login);
  void SetKeyword(std::string utf8) { keyword_ = std::move(utf8); }
  void SetVisitorFilter(std::string text) { visitor_ = std::move(text); }
  // Entry 0: 20, 1: 40, 2: 80; no query.
  void SetPageLengthIndex(int index);

  // "查询": page 1, then QueryMessages.
  void Query();
  void QueryMessages();
  void FirstPage();
  void PriorPage();
  void NextPage();
  void LastPage();

  void SelectMessage(int index);
  // "导出": asks for a file and writes the current page to it.
  void Export();

  // ---- state ----
  const TMorvaneSession &Session() const { return session_; }
  TMorvaneSession &Session() { return session_; }
  const std::vector<TUserItem> &Users() const { return users_; }
  int SelectedUser() const { return selectedUser_; }
  const std::vector<TMessageItem> &Messages() const { return messages_; }
  // Grow each time the user list or the message list is built anew.
  int UsersVersion() const { return usersVersion_; }
  int MessagesVersion() const { return messagesVersion_; }
  std::int32_t PageLength() const { return pageLength_; }
  std::int32_t PageNumber() const { return pageNumber_; }
  std::int32_t PageCount() const { return pageCount_; }
  const std::string &PageLabelText() const { return pageLabel_; }
  bool FirstEnabled() const { return pageNumber_ != 1; }
  bool PriorEnabled() const { return pageNumber_ != 1; }
  bool NextEnabled() const { return pageNumber_ != pageCount_; }
  bool LastEnabled() const { return pageNumber_ != pageCount_; }
  // The detail labels and the memo.
  const std::string &SendTimeText() const { return sendTime_; }
  const std::string &SendPeopleText() const { return sendPeople_; }
  const std::string &RecPeopleText() const { return recPeople_; }
  const std::string &MemoText() const { return memo_; }
  bool Ended() const { return ended_; }

private:
  void End(int code);
  void Changed();
  void ShowCallError(const TJobResult &result);
  void BuildUsers(const std::vector<appserver::TLoginRow> &login,
                  const std::vector<appserver::TLoginRow> &others);
  bool UserSelected() const;

  TDataModule2 &data_;
  IMorvanePrompter &prompter_;
  const SecretStore &secrets_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  TMorvaneSession session_;
  std::vector<TUserItem> users_;
  int selectedUser_ = -1;
  std::string keyword_;
  std::string visitor_;
  std::int32_t pageLength_ = 20;
  std::int32_t pageNumber_ = 1;
  std::int32_t pageCount_ = 1;
  std::string pageLabel_;
  bool messagesOpen_ = false;
  std::vector<TMessageItem> messages_;
  std::string sendTime_ = "时间：";
  std::string sendPeople_ = "发信人：";
  std::string recPeople_ = "收件人：";
  std::string memo_;
  bool ended_ = false;
  int usersVersion_ = 0;
  int messagesVersion_ = 0;
};

} // namespace zarvelin::morvane
