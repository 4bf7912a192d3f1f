// Login, presence and the ways out, without a server: the port the core
// connects to has nothing listening, so every connect is refused at once.
#include "client/session/login_controller.h"

#include "session_test_rig.h"
#include "shared/base/md5.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

// A loopback port that was free a moment ago and has no listener now.
std::int32_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind lets the system choose a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // The chosen port has to be read before the socket is closed. It comes in network byte order,
  // hence the ntohs at the end.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each call looks for a port of its own. The argument turns on the automatic login at start.
SessionRig::Options NoServer(bool loginSelf = false) {
  SessionRig::Options o;
  o.port = ClosedPort();
  o.loginSelf = loginSelf;
  return o;
}

const Notice kCannotConnect{"登陆失败", "未能连接至服务器，请检查网络设置！"};

} // namespace

TEST(LoginController, StartsOfflineWithTheNotLoggedInHint) {
  SessionRig rig(NoServer());
  EXPECT_EQ(rig.User().StateText, "断开");
  EXPECT_FALSE(rig.globals.IsOnline);
  EXPECT_EQ(rig.view.trayHint, " -- 未登录");
  EXPECT_FALSE(rig.Login().KeepAliveTimer().Running());
}

TEST(LoginController, CancelledDialogAtStartEndsTheProgram) {
  SessionRig rig(NoServer());
  // Without automatic login the dialog is shown directly in Start, with no posted message to run
  // first.
  rig.core->Start();
  EXPECT_EQ(rig.view.dialogsShown, 1);
  rig.view.AnswerDialog(std::nullopt);
  EXPECT_EQ(rig.view.quits, 1);
  EXPECT_TRUE(rig.notices.notices.empty());
}

TEST(LoginController, AutomaticLoginWithoutRememberedLoginShowsNothing) {
  SessionRig rig(NoServer(/*loginSelf=*/true));
  rig.core->Start();
  // Posted work is run before the checks, so zero dialogs means that none was asked for, and not
  // that one is still waiting in the queue.
  rig.RunPosted();
  EXPECT_EQ(rig.view.dialogsShown, 0);
  EXPECT_FALSE(rig.view.visible);
  EXPECT_TRUE(rig.notices.notices.empty());
  EXPECT_EQ(rig.view.trayHint, " -- 未登录");
}

TEST(LoginController, AutomaticLoginWithoutRememberedLoginNorTrayShowsTheDialog) {
  SessionRig rig(NoServer(/*loginSelf=*/true));
  // With the window hidden and no tray icon the user would have nothing to reach the program by,
  // so the dialog comes up after all.
  rig.view.trayIcon = false;
  rig.core->Start();
  rig.RunPosted();
  EXPECT_EQ(rig.view.dialogsShown, 1);
  // Cancelling it ends the program, as at any start.
  rig.view.AnswerDialog(std::nullopt);
  EXPECT_EQ(rig.view.quits, 1);
}

TEST(LoginController, AutomaticLoginWithoutKeptPasswordAsksInTheDialog) {
  SessionRig rig(NoServer(/*loginSelf=*/true));
  // Without saving, the name is remembered but no password, so the automatic login has nothing to
  // log in with and must ask.
  rig.core->LoginUsers().Remember("alice", "pw", false, /*save=*/false);
  rig.core->Start();
  EXPECT_EQ(rig.view.dialogsShown, 1);
  EXPECT_TRUE(rig.notices.notices.empty());
}

TEST(LoginController, LoginThatCannotConnectNoticesAndReturnsToTheDialog) {
  SessionRig rig(NoServer(/*loginSelf=*/true));
  rig.core->LoginUsers().Remember("alice", "pw", false, true);
  rig.core->Start();
  // The connect runs off the UI thread: nothing is told before its outcome.
  EXPECT_TRUE(rig.notices.notices.empty());
  // Waits for the outcome of the connect. Its handler gives the notice at once but only posts the
  // return to the dialog, which is why the two are checked in separate steps.
  rig.SettleConnect();
  EXPECT_EQ(rig.notices.notices, std::vector<Notice>{kCannotConnect});
  EXPECT_EQ(rig.view.dialogsShown, 0); // posted: runs after the handler
  rig.RunPosted();
  EXPECT_EQ(rig.view.dialogsShown, 1);
  EXPECT_FALSE(rig.view.visible);
  // The failure also stops the login timer, which could otherwise report the same attempt a second
  // time.
  EXPECT_FALSE(rig.Login().LoginTimer().Running());

  // OK in the dialog logs in again (and fails again the same way).
  TLoginRequest again = BuildLoginRequest("alice", "pw", false, rig.User());
  // Set on purpose, to show that a login confirmed in the dialog clears it. If it stayed set, the
  // second failure would pass without a notice.
  rig.globals.SilentLogin = true;
  rig.view.AnswerDialog(again);
  EXPECT_FALSE(rig.globals.SilentLogin);
  rig.SettleConnect();
  EXPECT_EQ(rig.notices.notices.size(), 2u);
}

TEST(LoginController, SilentLoginThatCannotConnectStaysQuiet) {
  SessionRig rig(NoServer());
  rig.globals.SilentLogin = true;
  rig.Login().Login(BuildLoginRequest("alice", "pw", false, rig.User()));
  rig.RunPosted();
  EXPECT_TRUE(rig.notices.notices.empty());
  EXPECT_EQ(rig.view.dialogsShown, 0);
}

TEST(LoginController, RequestFromTheDialogFields) {
  SessionRig rig(NoServer());
  // Trailing blanks are cut from both boxes, so the digest is that of "pw" and not of the padded
  // text.
  TLoginRequest r = BuildLoginRequest("alice   ", "pw  ", true, rig.User());
  EXPECT_EQ(r.LoginName, "alice");
  EXPECT_EQ(r.PasswordDigest, Md5HexLower("pw"));
  EXPECT_EQ(r.State, "隐身");
  EXPECT_TRUE(r.HasAudio);
  EXPECT_FALSE(r.HasVideo);
  EXPECT_EQ(r.ClientVersion, 100);
  EXPECT_EQ(BuildLoginRequest("a", "密码", false, rig.User()).PasswordDigest,
            Md5HexLower("\xC3\xDC\xC2\xEB")); // the GBK bytes of the password
}

TEST(LoginController, StateItemsWhileNeitherOnlineNorOfflineDoNothing) {
  SessionRig rig(NoServer());
  rig.User().SetStateText("联机"); // shown, but IsOnline not set
  rig.Login().ChangeStatelick(kStateTagBusy);
  EXPECT_EQ(rig.User().StateText, "联机");
  // A tag that belongs to no state item is ignored in the same way as a known one.
  rig.Login().ChangeStatelick(42);
  EXPECT_EQ(rig.User().StateText, "联机");
}

TEST(LoginController, ExitEndsTheSessionAndTheProgram) {
  SessionRig rig(NoServer());
  // Both the wish to reconnect and a running timer are there beforehand. Exit has to clear both,
  // or a reconnect could still start while the program is ending.
  rig.globals.AutoReconnect = true;
  rig.Login().ReconnectTimer().Start();
  rig.Login().Exit();
  EXPECT_FALSE(rig.globals.AutoReconnect);
  EXPECT_FALSE(rig.Login().ReconnectTimer().Running());
  EXPECT_EQ(rig.view.quits, 1);
  EXPECT_TRUE(rig.desktop.started.empty());
}

TEST(LoginController, ChangeOfUserTurnsAutomaticLoginOffAndStartsAgain) {
  SessionRig rig(NoServer(/*loginSelf=*/true));
  // The program quits and is started afresh without arguments. With automatic login still on, the
  // new instance would log in the same user again instead of letting another one in.
  rig.Login().ChangeUser();
  EXPECT_EQ(rig.view.quits, 1);
  ASSERT_EQ(rig.desktop.started.size(), 1u);
  EXPECT_EQ(rig.desktop.started[0], "/opt/zarvelin/zarvelin");
  EXPECT_TRUE(rig.desktop.startArgs[0].empty());
  // A second settings object reads the folder anew, so the checks see what was written to disk and
  // not what the rig holds in memory.
  TSystemSet reread(rig.dir.path(), nullptr);
  EXPECT_FALSE(reread.IsLoginSelf);
  EXPECT_EQ(reread.Network.CurrentServer, "127.0.0.1"); // only [Common] was written
}

TEST(LoginController, CloseClientStartsTheUpdaterOnlyWhenAsked) {
  {
    // The first rig lives in a block of its own, so it is gone before the second is built and its
    // counters do not mix with the other's.
    SessionRig rig(NoServer());
    rig.Login().PostCloseClient(false);
    // PostCloseClient only queues the request. The program quits, and the updater starts, when the
    // queue is run.
    rig.RunPosted();
    EXPECT_EQ(rig.view.quits, 1);
    EXPECT_TRUE(rig.desktop.started.empty());
  }
  SessionRig rig(NoServer());
  rig.Login().PostCloseClient(true);
  rig.RunPosted();
  EXPECT_EQ(rig.view.quits, 1);
  ASSERT_EQ(rig.desktop.started.size(), 1u);
  EXPECT_EQ(rig.desktop.started[0], rig.dir.path() / "update");
}

TEST(LoginController, PostedMessagesOutlivingTheControllerDoNothing) {
  auto rig = std::make_unique<SessionRig>(NoServer());
  rig->Login().PostLoginFailed(true);
  // The controller dies while its message is still queued. The handler must notice this and touch
  // nothing, or running the queue would reach a destroyed object.
  rig->core.reset();
  rig->RunPosted();
  EXPECT_TRUE(rig->notices.notices.empty());
}
