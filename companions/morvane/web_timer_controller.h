#pragma once
// What the visitor browser (TWebTimerForm) decides, without widgets: the
// user's web visitors ten a page, and the chat sessions of the visitor
// selected.
//
// Thread: UI thread.
#include "companions/morvane/data_module.h"
#include "companions/morvane/prompter.h"
#include "companions/morvane/session.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarvelin::morvane {

inline constexpr std::int32_t kVisitorsPerPage = 10;

// "网页用户ID", "最近登陆时间", "登陆次数", "最近登陆使用的IP", "最近浏览的网页".
struct TVisitorItem {
  std::string WebID;
  std::string LastTimer;
  std::string LoginCount;
  std::string IP;
  std::string WebAddress;
};

// "网页用户ID", "用户名", "开始会话时间", "结束会话时间".
struct TVisitorSessionItem {
  std::string WebUserID;
  std::string LoginName;
  std::string Begin;
  std::string End;
};

class TWebTimerController {
public:
  TWebTimerController(TDataModule2 &data, IMorvanePrompter &prompter,
                      const TMorvaneSession &session);

  std::function<void()> OnChanged;

  void LoadWebUserPage();
  void NextPage();
  void PriorPage();
  // A page chosen in the page box (its index); the page already shown loads
  // nothing.
  void ChoosePage(int index);
  // The sessions of the visitor in row `index`.
  void SelectVisitor(int index);

  std::int32_t PageNumber() const { return pageNumber_; }
  std::int32_t PageCount() const { return pageCount_; }
  // The page box: "1" up to the page count; the current page's index.
  std::vector<std::string> PageItems() const;
  int PageIndex() const { return pageNumber_ - 1; }
  bool PriorEnabled() const { return pageNumber_ != 1; }
  bool NextEnabled() const { return pageNumber_ != pageCount_; }
  const std::vector<TVisitorItem> &Visitors() const { return visitors_; }
  // Grows each time the visitor list is loaded anew.
  int VisitorsVersion() const { return visitorsVersion_; }
  const std::vector<TVisitorSessionItem> &Sessions() const { return sessions_; }

private:
  void Changed();

  TDataModule2 &data_;
  IMorvanePrompter &prompter_;
  const TMorvaneSession &session_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::int32_t pageNumber_ = 1;
  std::int32_t pageCount_ = 1;
  std::vector<TVisitorItem> visitors_;
  int visitorsVersion_ = 0;
  std::vector<TVisitorSessionItem> sessions_;
};

} // namespace zarvelin::morvane
