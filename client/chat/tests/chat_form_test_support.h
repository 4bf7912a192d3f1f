#pragma once
// Test helper of the chat window tests: the dialogs of a chat window as a
// script. Every box shown is kept, the OK/Cancel question is answered with
// AnswerOk, and the contact picker and the file chooser give what the test
// set in Pick and File.
#include "client/chat/chat_form_services.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin::testing {

class ScriptedDialogs final : public TChatFormDialogs {
public:
  void ShowMessage(QWidget *, const std::string &text) override { Messages.push_back(text); }
  void ShowInformation(QWidget *, const std::string &text, const std::string &caption) override {
    Messages.push_back(caption + ":" + text);
  }
  bool AskOkCancel(QWidget *, const std::string &text, const std::string &caption) override {
    Questions.push_back(caption + ":" + text);
    return AnswerOk;
  }
  std::optional<std::vector<TContactChoice>>
  PickContacts(QWidget *, const TPickerAnchor &, bool handOver,
               const std::vector<TContactChoice> &offered) override {
    ++Picks;
    LastHandOver = handOver;
    LastOffered = offered;
    return Pick;
  }
  std::optional<std::filesystem::path> ChooseFile(QWidget *, const std::string &title) override {
    FileTitles.push_back(title);
    return File;
  }

  std::vector<std::string> Messages;
  std::vector<std::string> Questions;
  std::vector<std::string> FileTitles;
  bool AnswerOk = false;
  int Picks = 0;
  bool LastHandOver = false;
  std::vector<TContactChoice> LastOffered;
  std::optional<std::vector<TContactChoice>> Pick;
  std::optional<std::filesystem::path> File;
};

} // namespace zarvelin::testing
