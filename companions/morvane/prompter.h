#pragma once
// The message manager's dialogs, behind one interface so that the
// controllers run without a screen: message boxes, the input dialog, the
// save dialog and the question-and-answer dialog (TInputForm).
//
// Thread: UI thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zarvelin::morvane {

struct TQuestionAnswer {
  std::string Question;
  std::string Answer;
  bool operator==(const TQuestionAnswer &) const = default;
};

class IMorvanePrompter {
public:
  virtual ~IMorvanePrompter() = default;
  // An information box with the application's title.
  virtual void ShowMessage(const std::string &text) = 0;
  // An error box with its own caption.
  virtual void ShowError(const std::string &caption, const std::string &text) = 0;
  // A one-line input; nothing when cancelled.
  virtual std::optional<std::string>
  InputQuery(const std::string &caption, const std::string &prompt, const std::string &value) = 0;
  // A file to save to; nothing when cancelled.
  virtual std::optional<std::filesystem::path> SaveFileName(const std::string &defaultExt,
                                                            const std::string &filter) = 0;
  // The question-and-answer dialog filled with `initial`; nothing unless
  // confirmed. On "确定" `check` runs first: a non-empty text is shown and
  // the dialog stays open.
  using AnswerCheck = std::function<std::string(const TQuestionAnswer &)>;
  virtual std::optional<TQuestionAnswer> EditAnswer(const TQuestionAnswer &initial,
                                                    const AnswerCheck &check) = 0;
};

} // namespace zarvelin::morvane
