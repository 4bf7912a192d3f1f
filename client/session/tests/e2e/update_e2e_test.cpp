// The update window against the stand-in web server: download, the
// publisher's signature, the window's texts and box, cancelling, and the
// end of the client.
#include "../test_artifacts.h"
#include "client/session/forms/update_form.h"
#include "client/session/tests/e2e/file_text.h"
#include "servers/web/web_server.h"
#include "shared/base/clock.h"
#include "shared/base/ed25519.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

namespace zarvelin {
namespace {

namespace fs = std::filesystem;

using testing::ReadFileText;

// Runs the update window against a local web server and checks what is downloaded, what stays on
// disk and how the client is told to end. SetUp writes a signed payload into a web folder and the
// publisher's key into an app folder, then fills a TUpdateEnv whose callbacks record statuses,
// questions, messages and the final result in members. A test adjusts those files or the server
// first, then calls Open, and then PumpUntil, which turns the Qt queue and the manual clock
// together. The result arrives in closed_, which stays empty until the window has ended.
class UpdateE2E : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep runs side by side out of each other's folders; what an
    // earlier run left under the same name is removed first.
    base_ = fs::temp_directory_path() /
            ("zv_update_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "app");
    fs::create_directories(base_ / "web");
    // A fixed seed gives the same 64 KiB in each run, with all byte values likely, so a transfer
    // that altered line ends or stopped at a zero would show.
    std::mt19937 rng(3);
    payload_.resize(64 * 1024);
    for (char &c : payload_) {
      c = static_cast<char>(rng());
    }
    std::ofstream(base_ / "web" / "setup", std::ios::binary) << payload_;
    // The publisher's key is made here, for this test only.
    const auto seed = NewEd25519Seed();
    ASSERT_TRUE(seed);
    seed_ = *seed;
    WriteKey(Ed25519Hex(Ed25519PublicKey(seed_)));
    // The signature is written with a line break after its digits, so the normal case also covers
    // trailing white space.
    WriteSignature(Ed25519Hex(Sign(seed_, payload_)) + "\n");
    server_ = std::make_unique<web::WebServer>(base_ / "web");
    ASSERT_TRUE(server_->Start(0));
    env_.AppDir = base_ / "app";
    env_.Timers = &clock_;
    env_.CloseClient = [this](bool finished) { closed_ = finished; };
    // Progress is reported many times under one status; keeping only changes makes the list a
    // short sequence that can be compared exactly.
    env_.Shown = [this](const TUpdateProgress &p) {
      if (statuses_.empty() || statuses_.back() != p.Status) {
        statuses_.push_back(p.Status);
      }
    };
    // Answers within the call, so a test knows the outcome of the question as soon as close()
    // returns. Set answer_ before closing.
    env_.AskClose = [this](const std::string &text, std::function<void(bool)> done) {
      questions_.push_back(text);
      done(answer_);
    };
    env_.Tell = [this](const std::string &text, std::function<void()> done) {
      told_.push_back(text);
      done();
    };
  }
  void TearDown() override {
    // The window goes first, while the server, the clock and the members its callbacks write to
    // still exist. If it has already deleted itself, the QPointer is null and the delete does
    // nothing.
    delete window_.data();
    server_.reset();
    fs::remove_all(base_);
  }

  static Ed25519Signature Sign(const Ed25519Key &seed, const std::string &bytes) {
    return Ed25519Sign(seed, {reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()});
  }
  void WriteKey(const std::string &hex) {
    // Replaces the whole file, so no key from an earlier case remains.
    std::ofstream(base_ / "app" / "system.ini", std::ios::binary | std::ios::trunc)
        << "[Update]\r\nPublisherKey=" << hex << "\r\n";
  }
  void WriteSignature(const std::string &text) {
    std::ofstream(base_ / "web" / "setup.sig", std::ios::binary | std::ios::trunc) << text;
  }
  bool Requested(const std::string &line) const {
    const std::vector<std::string> log = server_->RequestLog();
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  void Open(const std::string &url, bool show = true) {
    // The window is not owned here: window_ turns null when the form is deleted. Opening a second
    // one overwrites the pointer, so a loop has to wait for the close before the next Open.
    window_ = new TfrmUpdate(env_, url);
    EXPECT_EQ(window_->Label1->text().toStdString(), kUpdateOldVersionText);
    if (show) {
      window_->show();
    }
  }

  // Runs the Qt queue and the timers until `done` (the limit is a safety
  // net, not a timing check).
  bool PumpUntil(const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      QCoreApplication::processEvents();
      // Called from outside an event loop, processEvents leaves deferred deletes alone. Without
      // this line a window ended by deleteLater would stay and window_ would not become null.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      // Moves the form's timers by 10 ms for about 1 ms of real time; the short sleep gives the
      // server and transfer threads room to run.
      clock_.Advance(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::string Status() const { return window_ ? window_->Label1->text().toStdString() : ""; }
  fs::path File() const { return base_ / "app" / "update"; }

  fs::path base_;
  std::string payload_;
  Ed25519Key seed_{};
  std::unique_ptr<web::WebServer> server_;
  ManualClock clock_;
  TUpdateEnv env_;
  QPointer<TfrmUpdate> window_;
  std::optional<bool> closed_;
  std::vector<std::string> questions_;
  std::vector<std::string> told_;
  bool answer_ = true;
  std::vector<std::string> statuses_;
};

TEST_F(UpdateE2E, VerifiedDownloadEndsTheClientWithTheUpdater) {
  Open(server_->Url("/setup"));
  ASSERT_TRUE(PumpUntil([&] { return closed_.has_value(); }));
  EXPECT_EQ(*closed_, true);
  EXPECT_EQ(statuses_, (std::vector<std::string>{kUpdateOldVersionText, kUpdateDownloadingText,
                                                 kUpdateDoneText}));
  EXPECT_EQ(window_, nullptr) << "the window went before the client was told";
  EXPECT_EQ(ReadFileText(File()), payload_);
  // Owner-only with the execute bit, which the file gets only once the signature has been
  // accepted.
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(questions_.empty());
  EXPECT_TRUE(told_.empty());
  // The exact list also fixes the order: the file first, then its signature, and neither of them
  // twice.
  EXPECT_EQ(server_->RequestLog(), (std::vector<std::string>{"GET /setup", "GET /setup.sig"}));
}

// Whatever the server behind the login reply hands out, only the bytes the
// publisher signed run: every other case deletes the download, says why
// in the box and ends the client without starting anything.
TEST_F(UpdateE2E, AnyButThePublishersSignatureDeletesTheFile) {
  const auto other = NewEd25519Seed();
  ASSERT_TRUE(other);
  const std::string good = Ed25519Hex(Sign(seed_, payload_));
  const std::string key = Ed25519Hex(Ed25519PublicKey(seed_));
  struct Case {
    const char *name;
    std::optional<std::string> signature; // nothing: no .sig
    std::string key;
    const char *box;
  } cases[] = {
      {"no .sig", std::nullopt, key, kUpdateBadSignatureText},
      {"other bytes' signature", Ed25519Hex(Sign(seed_, payload_ + "x")), key,
       kUpdateBadSignatureText},
      {"another key's signature", Ed25519Hex(Sign(*other, payload_)), key, kUpdateBadSignatureText},
      {"127 digits", good.substr(0, 127), key, kUpdateBadSignatureText},
      {"a .sig over 1 KiB", good + std::string(1024, ' '), key, kUpdateBadSignatureText},
      {"digest text in the .sig", good.substr(0, 64) + "  setup\n", key, kUpdateBadSignatureText},
      {"no key", good, "", kUpdateNoPublisherKeyText},
      {"key of 63 digits", good, key.substr(1), kUpdateNoPublisherKeyText},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // These carry over from the case before: an old closed_ would end the wait at once. The list
    // of statuses is left to grow, since only its last entry is read.
    closed_.reset();
    told_.clear();
    // Removed even when a new one follows, because the case without a signature would otherwise be
    // served the one from SetUp.
    fs::remove(base_ / "web" / "setup.sig");
    if (c.signature) {
      WriteSignature(*c.signature);
    }
    WriteKey(c.key);
    const std::size_t requestsBefore = server_->RequestLog().size();
    Open(server_->Url("/setup"));
    ASSERT_TRUE(PumpUntil([&] { return closed_.has_value(); }));
    EXPECT_EQ(*closed_, false);
    EXPECT_EQ(statuses_.back(), kUpdateFailedText);
    EXPECT_EQ(told_, std::vector<std::string>{c.box});
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_EQ(window_, nullptr);
    if (c.box == kUpdateNoPublisherKeyText) {
      EXPECT_EQ(server_->RequestLog().size(), requestsBefore) << "nothing is fetched";
    }
  }
}

TEST_F(UpdateE2E, TheBoxIsPlainText) {
  // The right number of digits but no valid signature, so the check fails on its content and not
  // on its form.
  WriteSignature(std::string(128, '0'));
  // Without the callback the form puts up its own message box, which is what this test looks at.
  env_.Tell = nullptr;
  Open(server_->Url("/setup"));
  QMessageBox *box = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    // The window may be gone while pumping, so it is tested before its children are searched.
    box = window_ ? window_->findChild<QMessageBox *>() : nullptr;
    return box != nullptr && box->isVisible();
  }));
  EXPECT_EQ(box->text().toStdString(), kUpdateBadSignatureText);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(Status(), kUpdateFailedText);
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_FALSE(closed_.has_value()) << "the window waits for the box";
  box->button(QMessageBox::Ok)->click();
  ASSERT_TRUE(PumpUntil([&] { return closed_.has_value(); }));
  EXPECT_EQ(*closed_, false);
}

TEST_F(UpdateE2E, FailedTransferKeepsTheWindowUntilCancel) {
  for (const std::string &url :
       {server_->Url("/missing"), std::string("file:///etc/passwd"),
        "https://127.0.0.1:" + std::to_string(server_->Port()) + "/setup"}) {
    closed_.reset();
    Open(url);
    ASSERT_TRUE(PumpUntil([&] {
      // The text can change before the transfer thread has ended, so both are awaited. Status() is
      // empty once the window is gone, which keeps the right side from using a null pointer.
      return Status() == kUpdateFailedText && !window_->ThreadRunning();
    })) << url;
    EXPECT_FALSE(fs::exists(File())) << url << ": no error page on disk";
    EXPECT_EQ(window_->ProgressBar1->value(), 0);
    EXPECT_FALSE(window_->TransferActive());
    EXPECT_TRUE(window_->btnCancel->isEnabled());
    EXPECT_FALSE(closed_.has_value());
    window_->btnCancel->click();
    ASSERT_TRUE(PumpUntil([&] { return closed_.has_value(); })) << url;
    EXPECT_EQ(*closed_, false);
    EXPECT_TRUE(questions_.empty()) << "not connected: nothing asked";
  }
  for (const std::string &line : server_->RequestLog()) {
    // The file address must be turned down in the client and not passed on as a path to the web
    // server.
    EXPECT_EQ(line.find("passwd"), std::string::npos);
  }
}

TEST_F(UpdateE2E, NoLengthShowsTheFailureTextFirst) {
  server_->OmitContentLength("/setup");
  server_->PacePath("/setup", 8192, 20);
  Open(server_->Url("/setup"));
  ASSERT_TRUE(PumpUntil([&] { return closed_.has_value(); }));
  // The end status compares the position with the initial maximum.
  EXPECT_EQ(statuses_, (std::vector<std::string>{kUpdateOldVersionText, kUpdateNoLengthText,
                                                 kUpdateFailedText}));
  // The failure text comes from the progress numbers and the result from the signature, so here
  // they differ: the text says failed while the client is still told to end with the updater.
  EXPECT_EQ(*closed_, true) << "the signature still decides";
}

TEST_F(UpdateE2E, ConfirmedCancelStopsAPacedBody) {
  server_->PacePath("/setup", 1024, 30);
  Open(server_->Url("/setup"));
  // Some bytes must have arrived first, since a close before the connection asks nothing and the
  // question below would never come.
  ASSERT_TRUE(PumpUntil([&] { return window_->Progress().Position > 0; }));
  EXPECT_EQ(Status(), kUpdateDownloadingText);
  EXPECT_TRUE(testing::SaveWindowPicture(*window_, "update_window"));
  answer_ = false;
  window_->close();
  EXPECT_EQ(questions_, std::vector<std::string>{kUpdateCloseQuestion});
  EXPECT_NE(window_, nullptr) << "Cancel keeps the window";
  answer_ = true;
  window_->close();
  ASSERT_TRUE(PumpUntil([&] { return closed_.has_value(); }));
  EXPECT_EQ(*closed_, false);
  EXPECT_EQ(window_, nullptr);
  ASSERT_TRUE(fs::exists(File())) << "the partial file stays";
  // Smaller than the payload, which shows that the cancel cut the transfer short and did not just
  // wait for its end.
  EXPECT_LT(fs::file_size(File()), payload_.size());
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(Requested("GET /setup.sig"));
}

// A close while the transfer waits for its headers asks nothing (nothing
// is connected yet) and must stand when the headers come after it: no
// signature fetch, nothing run. The same for a close while the .sig is
// fetched.
TEST_F(UpdateE2E, CloseWhileWaitingForAnAnswerStartsNothing) {
  // The list holds character pointers; each becomes a temporary string that the reference keeps
  // alive for one round.
  for (const std::string &held : {"/setup", "/setup.sig"}) {
    SCOPED_TRACE(held);
    closed_.reset();
    // Set before the window opens, so the request cannot be answered before the close.
    server_->HoldAnswer(held);
    const std::size_t requestsBefore = server_->RequestLog().size();
    Open(server_->Url("/setup"));
    // The log entry shows that the request has arrived while its answer is still held, which is
    // the moment the close has to hit.
    ASSERT_TRUE(PumpUntil([&] { return Requested("GET " + held); }));
    window_->close();
    server_->ReleaseHeld();
    ASSERT_TRUE(PumpUntil([&] { return closed_.has_value(); }));
    EXPECT_EQ(*closed_, false);
    EXPECT_TRUE(questions_.empty());
    EXPECT_TRUE(told_.empty());
    const std::vector<std::string> log = server_->RequestLog();
    EXPECT_EQ(log.back(), "GET " + held);
    // Holding the file itself allows one request, as its signature must not be fetched afterwards;
    // holding the signature allows two, the file and then the signature.
    EXPECT_EQ(log.size(), requestsBefore + (held == "/setup" ? 1u : 2u));
    // Whether a file exists depends on which answer was held, so only its permissions are checked,
    // and only if it is there.
    if (fs::exists(File())) {
      EXPECT_EQ(fs::status(File()).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
  }
}

TEST_F(UpdateE2E, CloseBeforeTheStartAsksNothing) {
  // The window is created but not shown, so the download has not begun; the empty request log
  // below confirms that closing it does not start one.
  Open(server_->Url("/setup"), false);
  window_->close();
  ASSERT_TRUE(PumpUntil([&] { return closed_.has_value(); }));
  EXPECT_EQ(*closed_, false);
  EXPECT_TRUE(questions_.empty());
  EXPECT_TRUE(server_->RequestLog().empty());
}

} // namespace
} // namespace zarvelin
