#pragma once
// The message manager's dialogs on the screen.
//
// Thread: UI thread.
#include "companions/morvane/prompter.h"

#include <QPointer>
#include <QWidget>

namespace zarvelin::morvane {

class TQtPrompter final : public IMorvanePrompter {
public:
  // `parent`: the window the dialogs belong to (may change, may be null).
  void SetParent(QWidget *parent) { parent_ = parent; }

  void ShowMessage(const std::string &text) override;
  void ShowError(const std::string &caption, const std::string &text) override;
  std::optional<std::string> InputQuery(const std::string &caption, const std::string &prompt,
                                        const std::string &value) override;
  std::optional<std::filesystem::path> SaveFileName(const std::string &defaultExt,
                                                    const std::string &filter) override;
  std::optional<TQuestionAnswer> EditAnswer(const TQuestionAnswer &initial,
                                            const AnswerCheck &check) override;

private:
  QPointer<QWidget> parent_;
};

} // namespace zarvelin::morvane
