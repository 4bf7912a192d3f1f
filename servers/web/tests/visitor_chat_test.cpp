// The site's chat for its visitors over the stand-in messaging server's
// visitor port: a visitor's line goes to the server as 38, what the server
// sends the visitor comes back from /chat/heard.
#include "servers/messaging/messaging_server.h"
#include "servers/web/web_server.h"
#include "shared/base/record.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/session_records.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace zarvelin::web {
namespace {

using namespace std::chrono_literals;

// The requests below spell these two ids out as text, so a change here needs the same change
// there.
constexpr std::int32_t kVisitor = 1000001;
constexpr std::int32_t kAliceId = 10001;

// One HTTP request; the whole answer.
std::string Http(std::uint16_t port, const std::string &request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  // Reads until the server closes the connection, which marks the end of the answer here;
  // Content-Length is not looked at.
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// `form` must be percent-encoded already: it goes out as it stands, and Content-Length counts the
// encoded bytes.
std::string Post(std::uint16_t port, const std::string &path, const std::string &form) {
  return Http(port, "POST " + path +
                        " HTTP/1.1\r\nHost: x\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n" + form);
}

std::string Get(std::uint16_t port, const std::string &target) {
  return Http(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

// Runs both servers in this process, joined over loopback, so a test can send an HTTP request at
// one end and look at the packet that arrives at the other.
class VisitorChatTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The messaging server starts first, because its visitor port has to be passed on to the web
    // server.
    ASSERT_TRUE(messaging.Start(0));
    web.SetVisitorServer("127.0.0.1", messaging.VisitorPort());
    ASSERT_TRUE(web.Start(0));
  }
  void TearDown() override {
    // The reverse of SetUp: the web server stops while the server its visitor links lead to is
    // still there.
    web.Stop();
    messaging.Stop();
  }

  messaging::MessagingServer messaging{messaging::DemoFixture()};
  std::filesystem::path root = std::filesystem::temp_directory_path();
  WebServer web{root};
};

TEST_F(VisitorChatTest, AVisitorsLineGoesOutAsThirtyEightAndRepliesAreHeard) {
  // 你好，我想问一下价格, percent-encoded as a form sends it.
  const std::string said =
      Post(web.Port(), "/chat/say",
           "visitor=1000001&user=10001&text=%E4%BD%A0%E5%A5%BD%EF%BC%8C%E6%88%91"
           "%E6%83%B3%E9%97%AE%E4%B8%80%E4%B8%8B%E4%BB%B7%E6%A0%BC");
  EXPECT_NE(said.find("200 OK"), std::string::npos) << said;
  // The HTTP answer only says that the line was sent, so its arrival is awaited here for up to 10
  // s.
  const auto packet = messaging.WaitForCode(cmdWebChatMessageAlt, 10s);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->user, kVisitor); // sent over a link logged in as the visitor
  auto message = DecodeWebChatMessage(packet->record);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message.Record.SenderId, kVisitor);
  EXPECT_EQ(message.Record.ReceiverId, kAliceId);
  EXPECT_EQ(message.Record.Text, "你好，我想问一下价格");

  // alice's record, then her reply, as the server sends them to the visitor.
  TUserItem alice;
  // Pushed before the reply: a nickname is copied into a line as the line arrives, so a later
  // record would leave it empty.
  alice.UserId = kAliceId;
  alice.NickName = "爱丽丝";
  ASSERT_TRUE(messaging.Push(kVisitor, cmdPeerUserItem, EncodeRecord(alice)));
  TWebChatMessage reply;
  reply.SenderId = kAliceId;
  reply.ReceiverId = kVisitor;
  reply.Text = "您好，请稍等 \"引号\"";
  ASSERT_TRUE(messaging.Push(kVisitor, cmdWebChatMessage, EncodeRecord(reply)));
  std::string heard;
  // Pushed packets reach the link's reader thread in their own time, so the question is repeated
  // up to 500 times with 10 ms between, at least 5 s in all.
  for (int i = 0; i < 500 && heard.find("\"n\":1") == std::string::npos; ++i) {
    heard = Get(web.Port(), "/chat/heard?visitor=1000001&after=0");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(heard.find("Content-Type: application/json"), std::string::npos) << heard;
  EXPECT_NE(
      heard.find(R"({"n":1,"from":10001,"nickname":"爱丽丝","text":"您好，请稍等 \"引号\""})"),
      std::string::npos)
      << heard;
  // Only what came after the last one asked for.
  EXPECT_NE(Get(web.Port(), "/chat/heard?visitor=1000001&after=1").find(R"({"messages":[]})"),
            std::string::npos);
}

TEST_F(VisitorChatTest, BadRequestsAreRefusedWithAReason) {
  struct Case {
    const char *form;
    const char *status;
  };
  // One byte over the limit. It is a named string because `cases` keeps only its c_str() pointer.
  const std::string tooLong = "visitor=1&user=2&text=" + std::string(kMaxSayBytes + 1, 'x');
  const Case cases[] = {
      {"visitor=0&user=10001&text=x", "400"},
      {"visitor=-5&user=10001&text=x", "400"},
      {"visitor=1000001&user=abc&text=x", "400"},
      {"visitor=1000001&user=10001&text=", "400"},
      {"user=10001&text=x", "400"},
      {tooLong.c_str(), "400"},
  };
  // Say checks the form before it asks for a link, so these requests open none.
  for (const Case &c : cases) {
    const std::string answer = Post(web.Port(), "/chat/say", c.form);
    // "HTTP/1.1 " is 9 characters long, so the 3 characters from index 9 are the status code.
    EXPECT_EQ(answer.substr(9, 3), c.status) << c.form << "\n" << answer;
  }
  EXPECT_EQ(Get(web.Port(), "/chat/say").substr(9, 3), "405");
  EXPECT_EQ(Get(web.Port(), "/chat/heard?visitor=x").substr(9, 3), "400");
  // Nothing reached the server.
  EXPECT_FALSE(messaging.WaitForCode(cmdWebChatMessageAlt, 200ms));
}

// Asking /chat/heard opens a link for a new visitor, so 16 different ids fill the table. The next
// new id gets 503, while 2000003 finds its link before the count is looked at.
TEST_F(VisitorChatTest, AtMostSixteenVisitorLinks) {
  for (int i = 0; i < 16; ++i) {
    const std::string answer =
        Get(web.Port(), "/chat/heard?visitor=" + std::to_string(2000000 + i) + "&after=0");
    ASSERT_EQ(answer.substr(9, 3), "200") << i << answer;
  }
  EXPECT_EQ(Get(web.Port(), "/chat/heard?visitor=3000000&after=0").substr(9, 3), "503");
  // A visitor with a link goes on being served.
  EXPECT_EQ(Get(web.Port(), "/chat/heard?visitor=2000003&after=0").substr(9, 3), "200");
}

} // namespace
} // namespace zarvelin::web
