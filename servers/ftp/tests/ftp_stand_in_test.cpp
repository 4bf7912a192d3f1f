// The FTP stand-in over loopback, driven by the suite's own FTP client and,
// where the client would refuse to send a request, by a raw control
// connection.
#include "servers/ftp/ftp_stand_in.h"
#include "shared/platform/ftp_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvelin::ftp {
namespace {

// The values start 7, 38, 69 and repeat only after 256 bytes, since 31 is odd. Data joined at a
// wrong offset therefore differs unless the error is a multiple of 256. Carriage returns and
// newlines occur too, so a text conversion would show.
std::string Bytes(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  }
  return s;
}

void WriteFile(const std::filesystem::path &p, const std::string &data) {
  // The temporary stream is closed at the end of the statement, so the data can be read back as
  // soon as this returns.
  std::ofstream(p, std::ios::binary) << data;
}

std::string ReadFile(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FtpStandInTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // folders.
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("ftp-root-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "local");
    std::filesystem::create_directories(root_ / "srv");
    // Only "srv" is served; "local" holds the client's side. Port 0 picks a free port, which
    // Session reads from the server.
    server_ = std::make_unique<FtpStandIn>(FtpStandInConfig{root_ / "srv", "pic", "secret", 0});
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // Destroying the server joins its threads, so none of them still uses the folder when it is
    // removed.
    server_.reset();
    std::filesystem::remove_all(root_);
  }
  FtpSession Session(const std::string &password = "secret") {
    return FtpSession(FtpAccount{"127.0.0.1", server_->Port(), "pic", password}, nullptr);
  }

  std::filesystem::path root_;
  std::unique_ptr<FtpStandIn> server_;
};

TEST_F(FtpStandInTest, DownloadsResumesAndLogsCommands) {
  const std::string data = Bytes(3000);
  WriteFile(root_ / "srv" / "a.bmp", data);
  FtpSession s = Session();
  std::int64_t size = 0;
  ASSERT_TRUE(s.Size("a.bmp", &size).ok());
  EXPECT_EQ(size, 3000);
  // For Size a missing file is a successful answer with size -1, while Download below reports
  // NotFound.
  ASSERT_TRUE(s.Size("missing.bmp", &size).ok());
  EXPECT_EQ(size, -1);

  const auto local = root_ / "local" / "a";
  // The local file already holds the first 1000 bytes, so the download must ask for REST 1000 and
  // add the other 2000. Equal contents afterwards show that nothing was repeated or skipped.
  WriteFile(local, data.substr(0, 1000));
  const FtpResult resumed = s.Download("a.bmp", local, 1000, 1 << 20);
  ASSERT_TRUE(resumed.ok()) << resumed.Reason << " " << resumed.ReplyCode << " "
                            << ::testing::PrintToString(server_->CommandLog());
  EXPECT_EQ(ReadFile(local), data);
  EXPECT_EQ(server_->CountCommand("REST", "1000"), 1);
  EXPECT_EQ(server_->CountCommand("USER"), 1) << "one login per session";
  const auto log = server_->CommandLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "PASS ****"), log.end());

  const FtpResult missing = s.Download("missing.bmp", local, 0, 1 << 20);
  EXPECT_EQ(missing.Status, FtpStatus::NotFound);
}

TEST_F(FtpStandInTest, AppendRenameAndDelete) {
  const std::string data = Bytes(5000);
  const auto local = root_ / "local" / "up.bmp";
  WriteFile(local, data);
  FtpSession s = Session();
  ASSERT_TRUE(s.Append("up.bmpk", local, 0).ok());
  ASSERT_TRUE(s.Append("up.bmpk", local, 5000).ok()); // nothing more to send
  ASSERT_TRUE(s.Rename("up.bmpk", "up.bmp").ok());
  EXPECT_EQ(ReadFile(root_ / "srv" / "up.bmp"), data);
  EXPECT_FALSE(std::filesystem::exists(root_ / "srv" / "up.bmpk"));
  ASSERT_TRUE(s.Delete("up.bmp").ok());
  EXPECT_FALSE(std::filesystem::exists(root_ / "srv" / "up.bmp"));
  EXPECT_EQ(s.Delete("up.bmp").Status, FtpStatus::NotFound);
  // The forced rules are not involved here: RNFR itself answers 550 for a file that does not
  // exist.
  EXPECT_EQ(s.Rename("gone.bmpk", "gone.bmp").Status, FtpStatus::NotFound);
}

TEST_F(FtpStandInTest, HooksRefuseCutAndForce) {
  WriteFile(root_ / "srv" / "b.bmp", Bytes(4000));
  {
    FtpSession wrong = Session("nope");
    EXPECT_EQ(wrong.Connect().Status, FtpStatus::LoginDenied);
  }
  server_->RefuseLogins(true);
  {
    FtpSession s = Session();
    EXPECT_EQ(s.Connect().Status, FtpStatus::LoginDenied);
  }
  server_->RefuseLogins(false);

  const auto local = root_ / "local" / "b";
  // One cut only, used up by the next download of this file.
  server_->CutDataAfter("b.bmp", 1500);
  {
    FtpSession s = Session();
    EXPECT_FALSE(s.Download("b.bmp", local, 0, 1 << 20).ok());
  }
  // The bytes before the cut stay in the local file, and their number is the resume offset used
  // next.
  EXPECT_EQ(std::filesystem::file_size(local), 1500u);

  // The rule is for the argument 1500 alone, so downloads from 0 are not affected by it.
  server_->ForceReply("REST", "1500", "502 No restarts here");
  {
    FtpSession s = Session();
    EXPECT_EQ(s.Download("b.bmp", local, 1500, 1 << 20).Status, FtpStatus::RestRefused);
  }
  // The file is there, so NotFound can come only from the forced 550.
  server_->ForceReply("RETR", "b.bmp", "550 Not for you");
  {
    FtpSession s = Session();
    EXPECT_EQ(s.Download("b.bmp", local, 0, 1 << 20).Status, FtpStatus::NotFound);
  }
  server_->ForceReply("RETR", "b.bmp", "");
  {
    FtpSession s = Session();
    // The limit of 100 is below the 4000 bytes of the file. The second download uses the same
    // session, which must still work after the refusal.
    EXPECT_EQ(s.Download("b.bmp", local, 0, 100).Status, FtpStatus::TooLarge);
    EXPECT_TRUE(s.Download("b.bmp", local, 0, 1 << 20).ok());
  }
  EXPECT_EQ(ReadFile(local), Bytes(4000));
}

// A raw control connection: the names the client never sends.
class RawControl {
public:
  explicit RawControl(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    // Takes the 220 greeting, so that the first Ask reads the reply to its own command.
    Line();
  }
  ~RawControl() { ::close(fd_); }
  bool connected() const { return connected_; }
  std::string Ask(const std::string &command) {
    const std::string line = command + "\r\n";
    EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    return Line();
  }

private:
  // Reads one byte at a time, so nothing after the newline is lost to the next call. If the
  // connection ends, it returns what came so far, which may be empty.
  std::string Line() {
    std::string s;
    char c = 0;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') {
      s += c;
    }
    if (!s.empty() && s.back() == '\r') {
      s.pop_back();
    }
    return s;
  }
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(FtpStandInTest, OnlyBareNamesInTheRootAndUnknownCommands) {
  // This file really exists beside the served folder, so a 550 for "../outside.bmp" comes from the
  // name check and not from a missing file.
  WriteFile(root_ / "outside.bmp", "secret");
  RawControl c(server_->Port());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.Ask("SIZE x").substr(0, 3), "530") << "nothing before the login";
  EXPECT_EQ(c.Ask("USER pic").substr(0, 3), "331");
  EXPECT_EQ(c.Ask("PASS secret").substr(0, 3), "230");
  for (const char *name : {"../outside.bmp", "a/b", ".hidden", "/etc/passwd"}) {
    EXPECT_EQ(c.Ask(std::string("SIZE ") + name).substr(0, 3), "550") << name;
    EXPECT_EQ(c.Ask(std::string("DELE ") + name).substr(0, 3), "550") << name;
  }
  EXPECT_TRUE(std::filesystem::exists(root_ / "outside.bmp"));
  EXPECT_EQ(c.Ask("MKD x").substr(0, 3), "502");
  EXPECT_EQ(c.Ask("STOR x").substr(0, 3), "502");
  EXPECT_EQ(c.Ask("QUIT").substr(0, 3), "221");
}

} // namespace
} // namespace zarvelin::ftp
