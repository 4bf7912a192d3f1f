#pragma once
// What the automatic-answer window (TanswerForm) decides, without widgets:
// the user's questions and answers on the application server, copied into
// the client database's table, which the client reads when it answers web
// visitors.
//
// A question loses every line break; an answer keeps its line breaks as
// CR LF. Texts over 5120 GBK bytes are refused in the dialog, before any
// call.
//
// Thread: UI thread; the local table is written by the data module's
// worker.
#include "companions/morvane/data_module.h"
#include "companions/morvane/prompter.h"
#include "companions/morvane/session.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarvelin::morvane {

// An entry of LVAnswer: the id, the owner, "问题", "答案", "点击数".
struct TAnswerItem {
  std::int32_t ID = 0;
  std::int32_t Owner = 0;
  std::string Question; // whole, UTF-8
  std::string Answer;
  std::string ClickCount;
};

// What a cell of the list shows of a text: at most 1024 GBK bytes.
std::string AnswerCellText(const std::string &utf8);

class TAnswerController {
public:
  TAnswerController(TDataModule2 &data, IMorvanePrompter &prompter, const TMorvaneSession &session);

  std::function<void()> OnChanged;

  // "刷新" (also when the window is shown).
  void Refresh();
  // "增加".
  void Add();
  // "修改" and "删除" of the item in row `index` (-1: none selected).
  void Modify(int index);
  void Delete(int index);

  const std::vector<TAnswerItem> &Items() const { return items_; }

  // The dialog's check: the message for texts that are too long, else "".
  static std::string CheckTexts(const TQuestionAnswer &texts);

private:
  void Changed();
  bool HasItem(int index) const;

  TDataModule2 &data_;
  IMorvanePrompter &prompter_;
  const TMorvaneSession &session_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::vector<TAnswerItem> items_;
};

} // namespace zarvelin::morvane
