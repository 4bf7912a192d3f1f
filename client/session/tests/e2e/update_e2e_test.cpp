// The update window against the stand-in web server: download, digest,
// the window's texts, cancelling, and the end of the client.
#include "../test_artifacts.h"
#include "client/session/forms/update_form.h"
#include "client/session/tests/e2e/file_text.h"
#include "servers/web/web_server.h"
#include "shared/base/clock.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include <unistd.h>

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

class UpdateE2E : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("zv_update_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "app");
    fs::create_directories(base_ / "web");
    std::mt19937 rng(3);
    payload_.resize(64 * 1024);
    for (char &c : payload_) {
      c = static_cast<char>(rng());
    }
    std::ofstream(base_ / "web" / "setup", std::ios::binary) << payload_;
    WriteDigest("setup", payload_);
    server_ = std::make_unique<web::WebServer>(base_ / "web");
    ASSERT_TRUE(server_->Start(0));
    env_.AppDir = base_ / "app";
    env_.Timers = &clock_;
    env_.CloseClient = [this](bool finished) { closed_ = finished; };
    env_.Shown = [this](const TUpdateProgress &p) {
      if (statuses_.empty() || statuses_.back() != p.Status) {
        statuses_.push_back(p.Status);
      }
    };
    env_.AskClose = [this](const std::string &text, std::function<void(bool)> done) {
      questions_.push_back(text);
      done(answer_);
    };
  }
  void TearDown() override {
    delete window_.data();
    server_.reset();
    fs::remove_all(base_);
  }

  void WriteDigest(const std::string &name, const std::string &bytes) {
    const fs::path tmp = base_ / "digest.tmp";
    std::ofstream(tmp, std::ios::binary) << bytes;
    std::ofstream(base_ / "web" / (name + ".sha256")) << FileSha256(tmp) << "  " << name << "\n";
    fs::remove(tmp);
  }

  void Open(const std::string &url, bool show = true) {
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
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      clock_.Advance(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::string Status() const { return window_ ? window_->Label1->text().toStdString() : ""; }
  fs::path File() const { return base_ / "app" / "update"; }

  fs::path base_;
  std::string payload_;
  std::unique_ptr<web::WebServer> server_;
  ManualClock clock_;
  TUpdateEnv env_;
  QPointer<TfrmUpdate> window_;
  std::optional<bool> closed_;
  std::vector<std::string> questions_;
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
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(questions_.empty());
  EXPECT_EQ(server_->RequestLog(), (std::vector<std::string>{"GET /setup", "GET /setup.sha256"}));
}

TEST_F(UpdateE2E, WrongOrMissingDigestDeletesTheFile) {
  for (const bool missing : {false, true}) {
    closed_.reset();
    if (missing) {
      fs::remove(base_ / "web" / "setup.sha256");
    } else {
      WriteDigest("setup", payload_ + "x");
    }
    Open(server_->Url("/setup"));
    statuses_.clear();
    ASSERT_TRUE(PumpUntil([&] { return closed_.has_value(); }));
    EXPECT_EQ(*closed_, false) << missing;
    EXPECT_EQ(statuses_.back(), kUpdateFailedText) << missing;
    EXPECT_FALSE(fs::exists(File())) << missing;
  }
}

TEST_F(UpdateE2E, FailedTransferKeepsTheWindowUntilCancel) {
  for (const std::string &url :
       {server_->Url("/missing"), std::string("file:///etc/passwd"),
        "https://127.0.0.1:" + std::to_string(server_->Port()) + "/setup"}) {
    closed_.reset();
    Open(url);
    ASSERT_TRUE(PumpUntil([&] {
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
  EXPECT_EQ(*closed_, true) << "the digest still decides";
}

TEST_F(UpdateE2E, ConfirmedCancelStopsAPacedBody) {
  server_->PacePath("/setup", 1024, 30);
  Open(server_->Url("/setup"));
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
  EXPECT_LT(fs::file_size(File()), payload_.size());
}

TEST_F(UpdateE2E, CloseBeforeTheStartAsksNothing) {
  Open(server_->Url("/setup"), false);
  window_->close();
  ASSERT_TRUE(PumpUntil([&] { return closed_.has_value(); }));
  EXPECT_EQ(*closed_, false);
  EXPECT_TRUE(questions_.empty());
  EXPECT_TRUE(server_->RequestLog().empty());
}

TEST(UpdateDigest, ParsesSixtyFourHexDigits) {
  const std::string hex(64, 'A');
  EXPECT_EQ(ParseUpdateDigest(hex + "  file\n"), std::string(64, 'a'));
  EXPECT_EQ(ParseUpdateDigest(hex.substr(1)), "");
  EXPECT_EQ(ParseUpdateDigest("g" + hex.substr(1)), "");
}

} // namespace
} // namespace zarvelin
