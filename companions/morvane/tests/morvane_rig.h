#pragma once
// Helpers of the message manager's tests: a prompter that records what it
// was asked and answers from a script, the stand-in application server on a
// free loopback port, a temporary AppDir with its own key file, and waiting
// (by pumping the event loop) until the data module is idle.
#include "companions/morvane/data_module.h"
#include "companions/morvane/main_form.h"
#include "companions/morvane/morvane_program.h"
#include "companions/morvane/prompter.h"
#include "servers/application/application_server.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/secret_store.h"
#include "tests/support/qt_pump.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin::morvane::test {

struct FakePrompter : IMorvanePrompter {
  std::vector<std::string> messages;
  std::vector<std::pair<std::string, std::string>> errors; // caption, text
  std::deque<std::optional<std::string>> inputs;
  std::vector<std::vector<std::string>> inputsAsked; // caption, prompt, value
  std::optional<std::filesystem::path> saveTo;
  int saveAsked = 0;
  // What the user types into the question-and-answer dialog, in turn; the
  // dialog stays open while the check refuses, and is cancelled when the
  // script runs out.
  std::deque<TQuestionAnswer> edits;
  std::vector<TQuestionAnswer> editsOpened;

  void ShowMessage(const std::string &text) override { messages.push_back(text); }
  void ShowError(const std::string &caption, const std::string &text) override {
    errors.emplace_back(caption, text);
  }
  std::optional<std::string> InputQuery(const std::string &caption, const std::string &prompt,
                                        const std::string &value) override {
    inputsAsked.push_back({caption, prompt, value});
    if (inputs.empty()) {
      return std::nullopt;
    }
    auto v = inputs.front();
    inputs.pop_front();
    return v;
  }
  std::optional<std::filesystem::path> SaveFileName(const std::string &,
                                                    const std::string &) override {
    ++saveAsked;
    return saveTo;
  }
  std::optional<TQuestionAnswer> EditAnswer(const TQuestionAnswer &initial,
                                            const AnswerCheck &check) override {
    editsOpened.push_back(initial);
    while (!edits.empty()) {
      TQuestionAnswer typed = edits.front();
      edits.pop_front();
      const std::string problem = check ? check(typed) : std::string();
      if (problem.empty()) {
        return typed;
      }
      messages.push_back(problem);
    }
    return std::nullopt;
  }
};

// Pumps the event loop until `done` holds; false after 30 s (a fault, not a
// timing: every wait here ends as soon as its work is through).
inline bool PumpUntil(const std::function<bool()> &done) {
  return zarvelin::test::PumpQtUntil(done, std::chrono::seconds(30));
}

inline bool WaitIdle(const TDataModule2 &data) {
  // Busy clears in the completion, which runs on this thread.
  return PumpUntil([&] { return !data.Busy(); });
}

inline std::vector<std::string> Column(const QTreeWidget *list, int column) {
  std::vector<std::string> texts;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    texts.push_back(list->topLevelItem(i)->text(column).toStdString());
  }
  return texts;
}

// The first request for `name` in `log`.
inline std::optional<appserver::LoggedRequest>
FindLogged(const std::vector<appserver::LoggedRequest> &log, const std::string &name) {
  for (const auto &r : log) {
    if (r.name == name) {
      return r;
    }
  }
  return std::nullopt;
}

inline std::size_t CountLogged(const std::vector<appserver::LoggedRequest> &log,
                               const std::string &name) {
  std::size_t n = 0;
  for (const auto &r : log) {
    n += r.name == name ? 1 : 0;
  }
  return n;
}

class MorvaneTest : public ::testing::Test {
protected:
  void StartServer(appserver::AppFixture fixture = appserver::DemoAppFixture()) {
    server = std::make_unique<appserver::ApplicationServer>(std::move(fixture));
    std::string error;
    ASSERT_TRUE(server->Start(0, &error)) << error;
  }

  std::filesystem::path KeyFile() const { return dir / "keys" / "secret.key"; }

  std::string AliceHash() const { return appserver::DemoAppFixture().users.at(0).passwordMd5; }

  // The hex of `hash` protected with `keyFile`, as the client hands it over.
  static std::string Protected(const std::string &hash, const std::filesystem::path &keyFile) {
    SecretStore store(keyFile);
    return BytesToHex(store.Protect(hash));
  }

  // WebLogin.ini as the client leaves it for the message manager.
  void WriteHandOff(const std::string &name, const std::string &tempPass,
                    std::optional<std::uint16_t> port = std::nullopt) {
    IniFile ini(dir / "WebLogin.ini");
    ini.WriteString("WebLogin", "Host", "127.0.0.1");
    ini.WriteInteger("WebLogin", "Port", port ? *port : server->Port());
    ini.WriteString("WebLogin", "name", name);
    ini.WriteString("WebLogin", "temppass", tempPass);
    ASSERT_TRUE(ini.UpdateFile());
  }

  TMorvaneOptions Options() const {
    TMorvaneOptions o;
    o.AppDir = dir.path();
    o.KeyFile = KeyFile();
    o.RuntimeFolder = dir.path();
    o.Timeouts.Connect = std::chrono::milliseconds(5000);
    o.Timeouts.Answer = std::chrono::milliseconds(10000);
    return o;
  }

  // The program started as the client starts it, after the hand-off of
  // alice's login; waits until the start-up is through.
  std::unique_ptr<TMorvaneApp> StartAsAlice(TMorvaneOptions options) {
    WriteHandOff("alice", Protected(AliceHash(), KeyFile()));
    auto app = std::make_unique<TMorvaneApp>(std::move(options), prompter);
    EXPECT_TRUE(app->Start());
    EXPECT_TRUE(WaitIdle(*app->DataModule()));
    return app;
  }
  std::unique_ptr<TMorvaneApp> StartAsAlice() { return StartAsAlice(Options()); }

  zarvelin::test::TempDir dir{"morvane"};
  std::unique_ptr<appserver::ApplicationServer> server;
  FakePrompter prompter;
};

} // namespace zarvelin::morvane::test
