/*
 * Turns the window's commands into jobs for the data module's worker and applies each outcome to
 * items_ on the UI thread. A job calls the server first and touches the local table only once the
 * server has answered well; the completion then reports a failure or updates items_ and calls
 * Changed(). Job and completion share their result through a shared_ptr that both closures hold.
 * Each completion is queued with life_, so it does not run after the controller is gone.
 */
#include "companions/morvane/answer_controller.h"

#include "companions/morvane/morvane_texts.h"
#include "shared/base/gbk.h"
#include "shared/base/line_ends.h"

#include <QDebug>

namespace zarvelin::morvane {

namespace {

constexpr const char *kSelectFirst = "请先选择上面一条问题和答案！";

struct TEncoded {
  std::string IssueHex;
  std::string AnswerHex;
};

// Both texts are normalised here exactly as CheckTexts measures them; the two must stay in step,
// or a text that passed the dialog could exceed the limit once encoded.
TEncoded Encode(const TQuestionAnswer &texts) {
  return {GbkHex(QuestionWithoutBreaks(texts.Question)), GbkHex(ToCrLfLineEnds(texts.Answer))};
}

// Stores the entry locally; a failure is logged and the next refresh brings
// the row (the server already holds it).
void StoreLocally(TWorkerContext &ctx, std::int32_t id, std::int32_t owner, const TEncoded &e) {
  // An exception let through here would reach the worker loop and become an error result, and the
  // completion would then skip the update of items_ although the server has taken the change.
  try {
    ctx.Answers().Upsert(id, owner, e.IssueHex, e.AnswerHex);
  } catch (const std::exception &ex) {
    qDebug() << "morvane: answer" << id << "not stored locally:" << ex.what();
  }
}

} // namespace

// The limit counts GBK bytes, so the text is converted, cut and converted back. Only the cell is
// shortened: items_ keeps the whole text, which Modify hands to the dialog.
std::string AnswerCellText(const std::string &utf8) {
  return GbkToUtf8(CutGbk(Utf8ToGbk(utf8), kMaxAnswerCellBytes));
}

TAnswerController::TAnswerController(TDataModule2 &data, IMorvanePrompter &prompter,
                                     const TMorvaneSession &session)
    : data_(data), prompter_(prompter), session_(session) {}

void TAnswerController::Changed() {
  if (OnChanged) {
    OnChanged();
  }
}

// Also refuses the -1 of an empty selection; the sign is tested before the cast, which would turn
// -1 into a huge index. An item with ID 0 counts as no item.
bool TAnswerController::HasItem(int index) const {
  return index >= 0 && index < static_cast<int>(items_.size()) &&
         items_[static_cast<std::size_t>(index)].ID != 0;
}

std::string TAnswerController::CheckTexts(const TQuestionAnswer &texts) {
  // Sizes are taken after normalising, so a lone LF in an answer counts as two bytes: 5119 ASCII
  // letters and one LF make 5121 bytes and are refused.
  if (GbkSize(QuestionWithoutBreaks(texts.Question)) > kMaxTextBytes ||
      GbkSize(ToCrLfLineEnds(texts.Answer)) > kMaxTextBytes) {
    return "问题和答案不能超过5120字节！";
  }
  return {};
}

void TAnswerController::Refresh() {
  // Read on the UI thread and captured by value, so the job neither touches the controller nor
  // sees a later change of the session.
  const std::int32_t owner = session_.UserID;
  auto rows = std::make_shared<std::vector<appserver::TAnswerRow>>();
  data_.Run(
      [=](TWorkerContext &ctx) {
        *rows = ctx.Api().AnswerDataSet(owner);
        // Reached only when the fetch did not throw, so a failed fetch leaves the local rows
        // alone. The rows are filed under the owner asked for, not under the UserID each row
        // carries.
        std::vector<TAutoAnswerRow> local;
        for (const appserver::TAnswerRow &r : *rows) {
          local.push_back({r.ID, r.Issue, r.Answer});
        }
        ctx.Answers().ReplaceOwnerRows(owner, local);
      },
      [this, rows](const TJobResult &result) {
        // Cleared on failure too: after an error, including one from the local table, the list is
        // empty rather than out of date.
        items_.clear();
        if (!result.Ok()) {
          prompter_.ShowError(kApplicationTitle, result.Error);
        } else {
          for (const appserver::TAnswerRow &r : *rows) {
            items_.push_back({r.ID, r.UserID, DecodeHexText(r.Issue, kMaxTextBytes),
                              DecodeHexText(r.Answer, kMaxTextBytes),
                              std::to_string(r.ClickCount)});
          }
        }
        Changed();
      },
      life_);
}

void TAnswerController::Add() {
  const auto texts = prompter_.EditAnswer({}, &CheckTexts);
  if (!texts) {
    return;
  }
  const std::int32_t owner = session_.UserID;
  const TEncoded encoded = Encode(*texts);
  auto id = std::make_shared<std::int32_t>(0);
  data_.Run(
      [=](TWorkerContext &ctx) {
        // Captures are const in this lambda; these copies are modifiable, and StoreLocally still
        // gets the original owner and encoding whatever the call does to them.
        std::int32_t user = owner;
        std::string issue = encoded.IssueHex;
        std::string answer = encoded.AnswerHex;
        *id = ctx.Api().AppendAnswer(user, issue, answer);
        if (*id > 0) {
          StoreLocally(ctx, *id, owner, encoded);
        }
      },
      [this, id, owner, texts = *texts](const TJobResult &result) {
        if (!result.Ok()) {
          prompter_.ShowError(kApplicationTitle, result.Error);
          return;
        }
        if (*id <= 0) {
          prompter_.ShowMessage("问题和答案添加失败！");
          return;
        }
        // Holds the texts as the dialog returned them, not the normalised form that was sent; the
        // next Refresh replaces them with the server's.
        items_.push_back({*id, owner, texts.Question, texts.Answer, "0"});
        Changed();
      },
      life_);
}

void TAnswerController::Modify(int index) {
  if (!HasItem(index)) {
    prompter_.ShowMessage(kSelectFirst);
    return;
  }
  const TAnswerItem item = items_[static_cast<std::size_t>(index)];
  const auto texts = prompter_.EditAnswer({item.Question, item.Answer}, &CheckTexts);
  if (!texts) {
    return;
  }
  const std::int32_t owner = session_.UserID;
  const TEncoded encoded = Encode(*texts);
  auto done = std::make_shared<std::int32_t>(0);
  data_.Run(
      [=](TWorkerContext &ctx) {
        std::int32_t user = owner;
        std::string issue = encoded.IssueHex;
        std::string answer = encoded.AnswerHex;
        *done = ctx.Api().EditAnswer(item.ID, user, issue, answer);
        if (*done != 0) {
          StoreLocally(ctx, item.ID, owner, encoded);
        }
      },
      [this, done, id = item.ID, texts = *texts](const TJobResult &result) {
        if (!result.Ok()) {
          prompter_.ShowError(kApplicationTitle, result.Error);
          return;
        }
        if (*done == 0) {
          prompter_.ShowMessage("修改失败！");
          return;
        }
        // Looked up by ID, not by the row index: a job queued earlier may have changed items_
        // since the command was given. If the ID is gone, nothing is altered.
        for (TAnswerItem &i : items_) {
          if (i.ID == id) {
            i.Question = texts.Question;
            i.Answer = texts.Answer;
          }
        }
        Changed();
      },
      life_);
}

void TAnswerController::Delete(int index) {
  if (!HasItem(index)) {
    prompter_.ShowMessage(kSelectFirst);
    return;
  }
  const std::int32_t id = items_[static_cast<std::size_t>(index)].ID;
  auto done = std::make_shared<std::int32_t>(0);
  data_.Run(
      [=](TWorkerContext &ctx) {
        *done = ctx.Api().DeleteAnswer(id);
        if (*done != 0) {
          ctx.Answers().Delete(id); // a failure is shown; the item stays
        }
      },
      [this, done, id](const TJobResult &result) {
        if (!result.Ok()) {
          prompter_.ShowError(kApplicationTitle, result.Error);
          return;
        }
        if (*done == 0) {
          prompter_.ShowMessage("删除失败！");
          return;
        }
        std::erase_if(items_, [id](const TAnswerItem &i) { return i.ID == id; });
        Changed();
      },
      life_);
}

} // namespace zarvelin::morvane
