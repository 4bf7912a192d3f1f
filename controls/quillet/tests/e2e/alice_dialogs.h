/*
 * Answers the chat window's dialogs at once and without showing anything, so a test never waits
 * for a person: questions are confirmed, file choices return the paths the test stored beforehand,
 * and texts are appended in call order for later checks.
 */
#pragma once
// Alice's chat dialogs in the visitor end-to-end tests: the file she sends,
// where she saves one, and every message and error recorded.
#include "client/chat/chat_form_services.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin::quillet::testing {

class AliceDialogs final : public TChatFormDialogs {
public:
  void ShowMessage(QWidget *, const std::string &text) override { messages.push_back(text); }
  void ShowInformation(QWidget *, const std::string &text, const std::string &) override {
    // Shares the vector with ShowMessage, so a test cannot tell the two kinds apart.
    messages.push_back(text);
  }
  bool AskOkCancel(QWidget *, const std::string &, const std::string &) override { return true; }
  std::optional<std::vector<TContactChoice>>
  PickContacts(QWidget *, const TPickerAnchor &, bool,
               const std::vector<TContactChoice> &) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> ChooseFile(QWidget *, const std::string &) override {
    return sendPath;
  }
  void ShowError(QWidget *, const std::string &text, const std::string &) override {
    errors.push_back(text);
  }
  std::optional<std::filesystem::path> ChooseSaveFile(QWidget *, const std::filesystem::path &,
                                                      const std::string &) override {
    return savePath;
  }
  // Until a test sets these, choosing gives no file. They stay set after use, so a second choice
  // returns the same path.
  std::optional<std::filesystem::path> sendPath;
  std::optional<std::filesystem::path> savePath;
  std::vector<std::string> messages;
  std::vector<std::string> errors;
};

} // namespace zarvelin::quillet::testing
