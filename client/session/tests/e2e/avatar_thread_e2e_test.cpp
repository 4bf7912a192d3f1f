// The avatar and advert thread against the FTP stand-in on loopback.
#include "client/session/avatar_thread.h"
#include "client/session/client_ini.h"
#include "client/session/tests/e2e/file_text.h"
#include "servers/ftp/ftp_stand_in.h"
#include "shared/base/string_cipher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <unistd.h>

namespace zarvelin {
namespace {

using ftp::FtpStandIn;
using ftp::FtpStandInConfig;

// Byte i depends only on i and the seed, so equal calls agree and a shorter result is a prefix of
// a longer one with the same seed. The i / 251 term breaks the repeat every 256 bytes: with seed
// 3, byte 0 is 21 and byte 256 is 22, so a block written at the wrong offset shows up in a
// comparison.
std::string Bytes(std::size_t n, unsigned seed = 3) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  }
  return s;
}

using testing::ReadFileText;
using testing::WriteFileText;

// Each test puts files under dir_ (srv is the server's side, app the client's), builds a
// HeadThread with Thread(), hands it an account, queues names and calls Settle() before looking at
// files, queues and the server's command log. Thread() and the server's start are separate, so a
// test can prepare forced replies or leftovers before any client connects.
class AvatarThreadTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep tests that run side by side apart; the remove_all below clears
    // what a broken-off run with the same name left behind.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("avatar-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    for (const char *d : {"app/UserPicture", "app/Pic", "srv"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    server_ = std::make_unique<FtpStandIn>(FtpStandInConfig{dir_ / "srv", "pic", "secret", 0});
    ASSERT_TRUE(server_->Start());
    // The callbacks may run on other threads than the test, so this list and adverts_ are touched
    // under mu_.
    server_->OnTransfer = [this](const std::string &line) {
      std::lock_guard lock(mu_);
      transfers_.push_back(line);
    };
  }
  // The order matters: the client thread goes first because it uses the server and the callback
  // members, then the server, and the folder last, when neither can write into it any more.
  void TearDown() override {
    thread_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The returned reference lasts until thread_ is reset or replaced. The assignment builds the new
  // HeadThread before it destroys the old one, so a test that needs a second one resets thread_
  // first; otherwise two would briefly share the same folders.
  HeadThread &Thread(Millis pause = 1) {
    THeadThreadConfig c;
    c.AppDir = dir_ / "app";
    c.UserPictureDir = dir_ / "app/UserPicture";
    c.PicDir = dir_ / "app/Pic";
    c.PauseMs = pause;
    c.RepeatMs = pause;
    c.AdvertReady = [this](const std::filesystem::path &p) {
      std::lock_guard lock(mu_);
      adverts_.push_back(p);
    };
    thread_ = std::make_unique<HeadThread>(c);
    return *thread_;
  }
  // Both values are passed enciphered, the form the thread expects. Another userKey spoils only
  // the user name; the password still deciphers correctly.
  TAvatarFtpAccount Account(const std::string &userKey = kFtpUserKey) const {
    return TAvatarFtpAccount{"127.0.0.1", server_->Port(), EncipherString("pic", userKey),
                             EncipherString("secret", kFtpPasswordKey)};
  }
  // A failed ASSERT leaves only this helper, not the calling test, whose own checks still run
  // afterwards.
  void Settle() { ASSERT_TRUE(thread_->WaitIdle(20000)); }
  std::filesystem::path Pic(const std::string &name) const {
    return dir_ / "app/UserPicture" / name;
  }
  std::filesystem::path Srv(const std::string &name) const { return dir_ / "srv" / name; }
  // Returns a copy taken under the lock, so the caller can search it while the server goes on
  // reporting.
  std::vector<std::string> Transfers() {
    std::lock_guard lock(mu_);
    return transfers_;
  }

  std::filesystem::path dir_;
  std::unique_ptr<FtpStandIn> server_;
  std::unique_ptr<HeadThread> thread_;
  std::mutex mu_;
  std::vector<std::string> transfers_;
  std::vector<std::filesystem::path> adverts_;
};

// One row of the upload table: what lies on both sides before the run and which commands and files
// must result. An empty serverFinal means that the server has no up1.bmp.
struct UploadCase {
  const char *what;
  std::size_t local;       // bytes of UserPicture/up1.bmp
  std::string serverFinal; // up1.bmp on the server before
  std::string serverPartial;
  bool partialPresent;
  int appends;          // APPE commands expected
  std::string appended; // "APPE up1.bmpk N" expected, empty for none
  bool deletes;
  bool endsOnServer; // up1.bmp on the server equals the local file
};

TEST_F(AvatarThreadTest, UploadsTheOwnPictureOnlyWhereNeeded) {
  const std::string local = Bytes(5000);
  // The second row has the local size but other bytes (seed 9), which shows that equal size alone
  // stops an upload. The leftover rows differ in content only: 1000 bytes that start the local
  // file are continued with 5000 - 1000 = 4000 more, while 1000 foreign bytes are deleted and all
  // 5000 sent.
  const std::vector<UploadCase> cases = {
      {"missing on the server", 5000, {}, {}, false, 1, "APPE up1.bmpk 5000", false, true},
      {"as large on the server", 5000, Bytes(5000, 9), {}, false, 0, {}, false, false},
      {"too large to upload", 302401, {}, {}, false, 0, {}, false, false},
      {"own leftover", 5000, {}, local.substr(0, 1000), true, 1, "APPE up1.bmpk 4000", false, true},
      {"foreign leftover", 5000, {}, Bytes(1000, 5), true, 1, "APPE up1.bmpk 5000", true, true},
  };
  for (const UploadCase &c : cases) {
    SCOPED_TRACE(c.what);
    // The server keeps running through all rows, so its folder, its log and the transfer list are
    // emptied here; otherwise the counts below would include earlier rows.
    std::filesystem::remove_all(dir_ / "srv");
    std::filesystem::create_directories(dir_ / "srv");
    server_->ClearLog();
    {
      std::lock_guard lock(mu_);
      transfers_.clear();
    }
    const std::string file = c.local == 5000 ? local : Bytes(c.local);
    WriteFileText(Pic("up1.bmp"), file);
    if (!c.serverFinal.empty()) {
      WriteFileText(Srv("up1.bmp"), c.serverFinal);
    }
    if (c.partialPresent) {
      WriteFileText(Srv("up1.bmpk"), c.serverPartial);
    }
    HeadThread &t = Thread();
    t.SetFtpAccount(Account());
    // The blanks around the name must be trimmed, since the files are looked up as up1.bmp.
    t.AddUpload(" up1 ");
    Settle();
    EXPECT_TRUE(t.UploadQueue().empty());
    EXPECT_EQ(server_->CountCommand("APPE"), c.appends);
    EXPECT_EQ(server_->CountCommand("DELE", "up1.bmpk"), c.deletes ? 1 : 0);
    if (!c.appended.empty()) {
      const auto tr = Transfers();
      EXPECT_NE(std::find(tr.begin(), tr.end(), c.appended), tr.end());
    }
    // When nothing is to be uploaded, the server must keep exactly what it had: its own picture
    // unchanged, or none.
    if (c.endsOnServer) {
      EXPECT_EQ(ReadFileText(Srv("up1.bmp")), file);
      EXPECT_FALSE(std::filesystem::exists(Srv("up1.bmpk")));
    } else if (!c.serverFinal.empty()) {
      EXPECT_EQ(ReadFileText(Srv("up1.bmp")), c.serverFinal);
    } else {
      EXPECT_FALSE(std::filesystem::exists(Srv("up1.bmp")));
    }
    // Ends this row's thread before the next row wipes the server folder and builds another one.
    thread_.reset();
  }
}

// No account is set, so an accepted name would stay in its queue; an empty queue therefore means
// that the name was refused and not that it was already served.
TEST_F(AvatarThreadTest, UnsafeAndBuiltInNamesQueueNothing) {
  HeadThread &t = Thread();
  for (const char *name : {"../evil", "a/b", "", "   ", "zarvelin1"}) {
    t.AddUpload(name);
  }
  for (const char *name : {"../evil", "a/b", "  "}) {
    t.AddDownload(name);
  }
  EXPECT_TRUE(t.UploadQueue().empty());
  EXPECT_TRUE(t.DownloadQueue().empty());
  t.AddDownload("zarvelin1");
  EXPECT_EQ(t.DownloadQueue().size(), 1u) << "built-in pictures may still come down";
}

// One row of the download table. The leftover has the bare name dl1 and the finished picture is
// dl1.bmp; forcedRest names the offset whose REST the server refuses, or is null.
struct DownloadCase {
  const char *what;
  std::size_t partial; // bytes of the leftover UserPicture/dl1, 0: none
  bool ownStart;       // the leftover is the start of the server's file
  const char *forcedRest;
  int retrs;
  const char *rest; // "REST n" expected, or null
};

TEST_F(AvatarThreadTest, DownloadsResumeOnlyOntoAMatchingPartial) {
  const std::string file = Bytes(3000, 4);
  // A leftover of 1000 bytes resumes with REST 1000, one of all 3000 needs no RETR and only
  // becomes dl1.bmp, and one of 4000 exceeds the server's file and is fetched anew. If REST is
  // refused, a single RETR must still give the whole file.
  const std::vector<DownloadCase> cases = {
      {"no partial", 0, true, nullptr, 1, nullptr},
      {"partial 1000 of 3000", 1000, true, nullptr, 1, "1000"},
      {"full size partial", 3000, true, nullptr, 0, nullptr},
      {"partial larger than the server's", 4000, false, nullptr, 1, nullptr},
      {"restart refused", 1000, true, "1000", 1, "1000"},
  };
  WriteFileText(Srv("dl1.bmp"), file);
  for (const DownloadCase &c : cases) {
    SCOPED_TRACE(c.what);
    // The finished picture of the previous row would pass the comparison below without any
    // download, so both names are cleared.
    std::filesystem::remove(Pic("dl1.bmp"));
    std::filesystem::remove(Pic("dl1"));
    server_->ClearLog();
    server_->ForceReply("REST", c.forcedRest ? c.forcedRest : "1000",
                        c.forcedRest ? "502 No restarts" : "");
    if (c.partial > 0) {
      WriteFileText(Pic("dl1"), c.ownStart ? file.substr(0, c.partial) : Bytes(c.partial, 8));
    }
    HeadThread &t = Thread();
    t.SetFtpAccount(Account());
    t.AddDownload("dl1");
    Settle();
    EXPECT_EQ(ReadFileText(Pic("dl1.bmp")), file);
    EXPECT_FALSE(std::filesystem::exists(Pic("dl1")));
    EXPECT_EQ(server_->CountCommand("RETR"), c.retrs);
    if (c.rest) {
      EXPECT_EQ(server_->CountCommand("REST", c.rest), 1);
    }
    // An offset beyond the server's 3000 bytes must not be asked for.
    EXPECT_EQ(server_->CountCommand("REST", "4000"), 0);
    thread_.reset();
  }
}

// The two missing names are queued first and last, so with newest-first order one fails before the
// ten good names and the other after them. Neither may stop the rest.
TEST_F(AvatarThreadTest, ServesEveryQueuedNameNewestFirstPastFailures) {
  for (int i = 0; i < 10; ++i) {
    WriteFileText(Srv("c" + std::to_string(i) + ".bmp"), Bytes(700 + i, i));
  }
  HeadThread &t = Thread();
  // Queued while the thread has no account: it waits.
  t.AddDownload("missing");
  for (int i = 0; i < 10; ++i) {
    t.AddDownload("c" + std::to_string(i));
  }
  t.AddDownload("missing2");
  Settle();
  EXPECT_EQ(server_->CountCommand("USER"), 0);
  t.SetFtpAccount(Account());
  Settle();
  std::vector<std::string> order;
  for (const std::string &line : server_->CommandLog()) {
    // Matches only lines that begin with the command; substr(5) then drops "RETR " and leaves the
    // file name.
    if (line.rfind("RETR ", 0) == 0) {
      order.push_back(line.substr(5));
    }
  }
  std::vector<std::string> expected;
  for (int i = 9; i >= 0; --i) {
    expected.push_back("c" + std::to_string(i) + ".bmp");
    EXPECT_EQ(ReadFileText(Pic("c" + std::to_string(i) + ".bmp")), Bytes(700 + i, i));
  }
  // Also shows that no RETR was sent for the missing names, as they would appear in order.
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(t.DownloadQueue().empty());
  EXPECT_FALSE(std::filesystem::exists(Pic("missing.bmp")));
  // A name the server does not have is not asked for again in this run.
  t.AddDownload("missing");
  EXPECT_TRUE(t.DownloadQueue().empty());
}

TEST_F(AvatarThreadTest, CutTransfersAreRetriedToIdenticalFiles) {
  const std::string down = Bytes(20000, 6);
  WriteFileText(Srv("cut1.bmp"), down);
  // The first RETR breaks off after 5000 of 20000 bytes, so the retry must resume with REST 5000,
  // which is checked below. The upload is cut on cut2.bmpk, the name it has while it is under way.
  server_->CutDataAfter("cut1.bmp", 5000);
  const std::string up = Bytes(20000, 2);
  WriteFileText(Pic("cut2.bmp"), up);
  server_->CutDataAfter("cut2.bmpk", 6000);
  HeadThread &t = Thread();
  t.SetFtpAccount(Account());
  t.AddDownload("cut1");
  t.AddUpload("cut2");
  Settle();
  EXPECT_EQ(ReadFileText(Pic("cut1.bmp")), down);
  EXPECT_EQ(ReadFileText(Srv("cut2.bmp")), up);
  EXPECT_GE(server_->CountCommand("RETR"), 2);
  EXPECT_EQ(server_->CountCommand("REST", "5000"), 1);
}

TEST_F(AvatarThreadTest, AdvertIsFetchedAndItsVersionWritten) {
  ASSERT_TRUE(WriteAdvertVersion(dir_ / "app", 5));
  const std::string gif = "GIF89a" + Bytes(900, 1);
  WriteFileText(Srv("guanggao.gif"), gif);
  WriteFileText(dir_ / "app/Pic/gg.gif", "old");
  HeadThread &t = Thread();
  EXPECT_EQ(t.StoredAdvertVersion(), 5);
  t.SetFtpAccount(Account());

  // While the server refuses the file, the old picture and version 5 must both stay, so that the
  // advert still counts as outdated later.
  server_->ForceReply("RETR", "guanggao.gif", "550 Not today");
  t.RequestAdvert(6);
  Settle();
  EXPECT_TRUE(t.AdvertPending()) << "kept for a later pass";
  EXPECT_EQ(ReadAdvertVersion(dir_ / "app"), 5);
  EXPECT_EQ(ReadFileText(dir_ / "app/Pic/gg.gif"), "old");
  EXPECT_EQ(server_->CountCommand("RETR", "guanggao.gif"), 3) << "three tries in one run";

  // The second half plays a new program run: a fresh thread loads version 5 from disk again and
  // has its own count of tries.
  thread_.reset();
  server_->ForceReply("RETR", "guanggao.gif", "");
  HeadThread &again = Thread();
  again.SetFtpAccount(Account());
  again.RequestAdvert(6);
  Settle();
  EXPECT_FALSE(again.AdvertPending());
  EXPECT_EQ(ReadFileText(dir_ / "app/Pic/gg.gif"), gif);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app/Pic/tt.gif"));
  EXPECT_EQ(ReadAdvertVersion(dir_ / "app"), 6);
  EXPECT_EQ(again.StoredAdvertVersion(), 5) << "the loaded value stays";
  std::lock_guard lock(mu_);
  // Exactly one notice: the refused tries of the first thread must not have announced a picture.
  ASSERT_EQ(adverts_.size(), 1u);
  EXPECT_EQ(adverts_[0], dir_ / "app/Pic/gg.gif");
}

TEST_F(AvatarThreadTest, WrongCipherOnlyLogsInInVain) {
  WriteFileText(Pic("w1.bmp"), Bytes(800));
  HeadThread &t = Thread(5);
  t.SetFtpAccount(Account("WrongKey"));
  t.AddUpload("w1");
  // Polls for three logins instead of calling Settle(), because the thread keeps reconnecting and
  // the upload stays queued.
  while (server_->CountCommand("PASS") < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.reset(); // stops in the connect loop
  EXPECT_EQ(server_->CountCommand("APPE"), 0);
  EXPECT_EQ(server_->CountCommand("SIZE"), 0);
  for (const std::string &line : server_->CommandLog()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(AvatarThreadTest, StopEndsTheConnectLoopAgainstAClosedPort) {
  // Read before the server goes; Account() asks server_ for the port and cannot be used after the
  // reset.
  const std::uint16_t port = server_->Port();
  server_.reset(); // nothing listens there any more
  HeadThread &t = Thread(1000);
  t.SetFtpAccount(TAvatarFtpAccount{"127.0.0.1", port, EncipherString("pic", kFtpUserKey),
                                    EncipherString("secret", kFtpPasswordKey)});
  t.AddDownload("x1");
  t.Stop();
  EXPECT_EQ(t.DownloadQueue().size(), 1u) << "the name waits for the next run";
}

TEST_F(AvatarThreadTest, AnAccountWithoutServerIsNeverTried) {
  HeadThread &t = Thread();
  t.SetFtpAccount(TAvatarFtpAccount{"", 21, {}, {}});
  t.AddDownload("n1");
  Settle();
  // The second account has an address but a port above 65535, so it must be passed over like the
  // empty address. Settle() returns in both cases although the name is still queued.
  t.SetFtpAccount(TAvatarFtpAccount{"127.0.0.1", 70000, {}, {}});
  Settle();
  EXPECT_EQ(server_->CountCommand("USER"), 0);
  EXPECT_EQ(t.DownloadQueue().size(), 1u);
}

} // namespace
} // namespace zarvelin
