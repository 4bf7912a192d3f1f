// The settings window's connection test against the stand-in server,
// directly and through the test SOCKS5 proxy, off the UI thread.
#include "client/session/settings_controller.h"
#include "client/session/tests/e2e/file_text.h"
#include "e2e_support.h"
#include "servers/messaging/tcp_socket.h"
#include "servers/messaging/testing/test_proxies.h"

#include <gtest/gtest.h>

namespace zarvelin::testing {
namespace {

TEST(SettingsConnectionTest, AnswersDirectlyThroughSocksAndForBadSettings) {
  E2E e;
  ASSERT_TRUE(e.rig->settings->SaveAll());
  const std::string before = ReadFileText(e.rig->dir.path() / "system.ini");
  messaging::testing::TestSocks5Proxy proxy("puser", "ppass");
  // A port nothing listens on: a listener opened and closed again.
  std::uint16_t closedPort = 0;
  {
    std::string error;
    auto fd = messaging::ListenLoopback(0, &closedPort, &error);
    ASSERT_TRUE(fd.Valid()) << error;
  }

  struct Case {
    const char *what;
    std::string port;
    int proxyIndex;
    std::string user, password;
    std::string expected; // the whole answer, or its first line
    bool firstLineOnly;
  };
  const std::string serverPort = std::to_string(e.server.Port());
  const std::vector<Case> cases = {
      {"direct", serverPort, 0, "", "", kConnectOkText, false},
      {"through SOCKS5 with credentials", serverPort, 1, "puser", "ppass", kConnectOkText, false},
      {"closed port", std::to_string(closedPort), 0, "", "", kConnectFailedText, true},
      {"wrong proxy password", serverPort, 1, "puser", "nope", kConnectFailedText, true},
      {"port that is no number", "12a", 0, "", "", kNetworkSettingsErrorText, false},
  };
  TConnectionTest test(e.rig->ui);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TSettingsValues v;
    v.Server = "127.0.0.1";
    v.Port = c.port;
    v.ProxyIndex = c.proxyIndex;
    v.ProxyServer = "127.0.0.1";
    v.ProxyPort = std::to_string(proxy.Port());
    v.ProxyUser = c.user;
    v.ProxyPassword = c.password;
    std::optional<std::string> answer;
    test.Start(v, 3000, [&](const std::string &text) { answer = text; });
    // The UI thread keeps turning while the connect runs.
    int turns = 0;
    ASSERT_TRUE(e.rig->PumpUntil([&] {
      ++turns;
      return answer.has_value();
    }));
    EXPECT_GE(turns, 1);
    if (c.firstLineOnly) {
      const auto eol = answer->find('\n');
      ASSERT_NE(eol, std::string::npos) << *answer;
      EXPECT_EQ(answer->substr(0, eol), c.expected);
      EXPECT_GT(answer->size(), eol + 1) << "the reason follows the line break";
    } else {
      EXPECT_EQ(*answer, c.expected);
    }
  }
  EXPECT_EQ(proxy.AuthFailures(), 1);
  EXPECT_EQ(ReadFileText(e.rig->dir.path() / "system.ini"), before) << "the settings stay";
}

} // namespace
} // namespace zarvelin::testing
