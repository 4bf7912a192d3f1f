// The stand-in web server and the suite's HTTP download over it.
#include "servers/web/web_server.h"
#include "shared/platform/http_download.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace zarvelin::web {
namespace {

namespace fs = std::filesystem;

// The same n and seed give the same bytes on each run, since the standard fixes mt19937's output;
// the cast keeps the low 8 bits of each number.
std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

std::string ReadAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A raw request, for targets an HTTP client would normalise.
std::string RawGet(std::uint16_t port, const std::string &target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Gives each test its own directory and a running server. root_ is what is served; secret.txt lies
// beside it in base_, where no request may reach it.
class WebServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep runs at the same time apart; leftovers under the same name are
    // removed first.
    base_ = fs::temp_directory_path() /
            ("zv_web_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    payload_ = Bytes(64 * 1024, 7);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the server starts.
    std::ofstream(root_ / "update", std::ios::binary) << payload_;
    std::ofstream(root_ / "sub" / "a.txt") << "hello";
    std::ofstream(base_ / "secret.txt") << "outside";
    server_ = std::make_unique<WebServer>(root_);
    ASSERT_TRUE(server_->Start(0));
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(base_);
  }

  fs::path base_;
  fs::path root_;
  std::string payload_;
  std::unique_ptr<WebServer> server_;
};

TEST_F(WebServerTest, DownloadsFileWithLengthAndProgress) {
  std::int64_t announced = 0;
  std::int64_t last = 0;
  HttpDownloadCallbacks cb;
  cb.Started = [&](std::int64_t n) { announced = n; };
  // Returning true lets the transfer go on; the last count must be the whole 64 * 1024 = 65536
  // bytes.
  cb.Progress = [&](std::int64_t n) {
    last = n;
    return true;
  };
  const fs::path out = base_ / "got";
  const HttpDownloadResult r = HttpDownloadToFile(server_->Url("/update"), out, cb);
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(announced, 65536);
  EXPECT_EQ(last, 65536);
  EXPECT_EQ(ReadAll(out), payload_);
  EXPECT_EQ(server_->RequestLog(), std::vector<std::string>{"GET /update"});
}

TEST_F(WebServerTest, ErrorStatusWritesNoBody) {
  // /forced gets its 500 from this setting, /missing its 404 from the lack of a file. In both
  // cases an error page must not end up in the output file.
  server_->ForceStatus("/forced", 500, "error page");
  for (const std::string path : {"/missing", "/forced"}) {
    const fs::path out = base_ / "got";
    std::string seen;
    HttpDownloadCallbacks cb;
    cb.Started = [&](std::int64_t) { seen += "started"; };
    const HttpDownloadResult r = HttpDownloadToFile(server_->Url(path), out, cb);
    EXPECT_FALSE(r.Ok) << path;
    EXPECT_EQ(r.Status, path == std::string("/missing") ? 404 : 500);
    EXPECT_FALSE(fs::exists(out)) << path;
    EXPECT_EQ(seen, "");
  }
}

TEST_F(WebServerTest, NoContentLengthStillDownloads) {
  server_->OmitContentLength("/update");
  std::int64_t announced = 0;
  HttpDownloadCallbacks cb;
  cb.Started = [&](std::int64_t n) { announced = n; };
  const fs::path out = base_ / "got";
  const HttpDownloadResult r = HttpDownloadToFile(server_->Url("/update"), out, cb);
  ASSERT_TRUE(r.Ok) << r.Error;
  // -1 stands for a length the server did not give.
  EXPECT_EQ(announced, -1);
  EXPECT_EQ(ReadAll(out), payload_);
}

TEST_F(WebServerTest, ProgressCallbackAbortsPacedBody) {
  server_->PacePath("/update", 4096, 50);
  int steps = 0;
  std::int64_t got = 0;
  HttpDownloadCallbacks cb;
  // True on calls 1 and 2, false on the third, which must end the transfer as aborted.
  cb.Progress = [&](std::int64_t n) { return ++steps < 3 && n >= 0; };
  cb.Body = [&](const std::uint8_t *, std::size_t n) {
    got += static_cast<std::int64_t>(n);
    return true;
  };
  const HttpDownloadResult r = HttpDownload(server_->Url("/update"), cb);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(r.Aborted);
  EXPECT_LT(got, 65536);
}

TEST_F(WebServerTest, BodyCutShortOfItsLengthFails) {
  // 1000 of the 65536 bytes go out, fewer than the announced length. The client has to notice the
  // shortfall and leave no partial file.
  server_->CutBody("/update", 1000);
  const fs::path out = base_ / "got";
  const HttpDownloadResult r = HttpDownloadToFile(server_->Url("/update"), out);
  EXPECT_FALSE(r.Ok);
  EXPECT_FALSE(fs::exists(out));
  // Longer than the body: the whole body goes out.
  server_->CutBody("/sub/a.txt", 100);
  std::string body;
  EXPECT_TRUE(HttpDownloadText(server_->Url("/sub/a.txt"), 100, &body).Ok);
  EXPECT_EQ(body, "hello");
}

TEST_F(WebServerTest, CancelEndsATransferBeforeAndAfterTheHeaders) {
  // Set before the start: nothing is fetched.
  std::atomic<bool> cancel{true};
  HttpDownloadOptions options;
  options.Cancel = &cancel;
  bool started = false;
  HttpDownloadCallbacks cb;
  cb.Started = [&](std::int64_t) { started = true; };
  HttpDownloadResult r = HttpDownload(server_->Url("/update"), cb, options);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(r.Aborted);
  EXPECT_FALSE(started);

  // Set while a server that accepted says nothing: the transfer ends
  // aborted, not by its stall limit.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind picks a free port, which getsockname reads back for the address used
  // below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr *>(&addr), &len);
  cancel = false;
  // Far longer than the cancel needs, so the transfer has to end through the flag and not through
  // the 20 s limit.
  options.StallTimeoutMs = 20000;
  std::thread canceller([&] {
    // Once accept returns, the client is connected, so the flag is raised during the transfer. The
    // loop then reads without answering and holds the connection open until the client closes it.
    const int peer = ::accept(silent, nullptr, nullptr);
    cancel = true;
    if (peer >= 0) {
      char b[256];
      while (::recv(peer, b, sizeof b, 0) > 0) {
      }
      ::close(peer);
    }
  });
  r = HttpDownload("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", cb, options);
  canceller.join();
  ::close(silent);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(r.Aborted) << r.Error;
  EXPECT_FALSE(started);
}

TEST_F(WebServerTest, OnlyHttpAddressesAreFetched) {
  const fs::path out = base_ / "got";
  // A file: address would copy a local file, so schemes other than http and https must fail and
  // leave no output.
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "", "gopher://a"}) {
    const HttpDownloadResult r = HttpDownloadToFile(url, out);
    EXPECT_FALSE(r.Ok) << url;
    EXPECT_FALSE(fs::exists(out)) << url;
  }
  // The scheme is compared without regard to case, and as a whole: httpx only begins like http.
  EXPECT_TRUE(IsHttpAddress("HTTP://x"));
  EXPECT_TRUE(IsHttpAddress("https://x"));
  EXPECT_FALSE(IsHttpAddress("httpx://x"));
}

// The server speaks plain HTTP, so the TLS handshake cannot succeed; the client must not fall back
// to http or hand over any text.
TEST_F(WebServerTest, HttpsToPlainServerFails) {
  std::string body;
  const HttpDownloadResult r = HttpDownloadText(
      "https://127.0.0.1:" + std::to_string(server_->Port()) + "/update", 1 << 20, &body);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(body.empty());
}

// The limit is inclusive: 5 bytes fit in 5 and fail in 4. `body` still holds hello before the
// second call, so the empty result shows that a failure clears it.
TEST_F(WebServerTest, TextDownloadKeepsItsLimit) {
  std::string body;
  EXPECT_TRUE(HttpDownloadText(server_->Url("/sub/a.txt"), 5, &body).Ok);
  EXPECT_EQ(body, "hello");
  EXPECT_FALSE(HttpDownloadText(server_->Url("/sub/a.txt"), 4, &body).Ok);
  EXPECT_TRUE(body.empty());
}

TEST_F(WebServerTest, FilesGoOutWithTheContentTypeOfTheirExtension) {
  // A browser downloads a page sent as application/octet-stream instead of
  // showing it.
  struct Case {
    const char *file;
    const char *type;
  };
  // PAGE.HTM shows that the case of the extension does not count. `update` has no extension and
  // goes out as octet-stream, like setup.exe.
  const Case cases[] = {
      {"page.html", "text/html; charset=utf-8"},
      {"PAGE.HTM", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"look.css", "text/css; charset=utf-8"},
      {"pic.png", "image/png"},
      {"pic.jpg", "image/jpeg"},
      {"pic.gif", "image/gif"},
      {"pic.bmp", "image/bmp"},
      {"update", "application/octet-stream"},
      {"setup.exe", "application/octet-stream"},
  };
  for (const Case &c : cases) {
    std::ofstream(root_ / c.file) << "x";
    const std::string answer = RawGet(server_->Port(), std::string("/") + c.file);
    // The line breaks on both sides make this match the whole header line, so a type with
    // something added would fail.
    EXPECT_NE(answer.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos)
        << c.file << ":\n"
        << answer;
  }
  // An error is plain text whatever was asked for.
  EXPECT_NE(RawGet(server_->Port(), "/missing.html").find("Content-Type: text/plain\r\n"),
            std::string::npos);
}

// /link.txt lies inside the root by name, but its symlink leads out. The other refused targets
// climb out with .. (plain or as %2e%2e), name a directory, carry a NUL or lack the leading slash.
TEST_F(WebServerTest, NothingOutsideTheRootIsServed) {
  fs::create_symlink(base_ / "secret.txt", root_ / "link.txt");
  const std::uint16_t port = server_->Port();
  // Two good requests come first: without them a server that refuses everything would pass the
  // loop below.
  EXPECT_NE(RawGet(port, "/sub/a.txt").find("200 OK"), std::string::npos);
  EXPECT_NE(RawGet(port, "/sub/a.txt?x=1").find("hello"), std::string::npos);
  for (const std::string target : {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt",
                                   "/link.txt", "/sub", "/%00", "secret.txt"}) {
    const std::string answer = RawGet(port, target);
    EXPECT_EQ(answer.find("outside"), std::string::npos) << target;
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << target;
  }
}

// An empty result means refused. %20 becomes a space and a query or fragment is cut off; a broken
// escape, a NUL or a missing leading slash is refused.
TEST(WebRequestPath, DecodesAndRefuses) {
  EXPECT_EQ(RequestPath("/a%20b?q"), "/a b");
  EXPECT_EQ(RequestPath("/x#frag"), "/x");
  EXPECT_EQ(RequestPath("/bad%2"), "");
  EXPECT_EQ(RequestPath("/bad%zz"), "");
  EXPECT_EQ(RequestPath("/nul%00"), "");
  EXPECT_EQ(RequestPath("relative"), "");
}

} // namespace
} // namespace zarvelin::web
