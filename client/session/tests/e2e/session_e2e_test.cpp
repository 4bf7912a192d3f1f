// The session core against the stand-in messaging server on loopback, with
// a ManualClock driving every timer.
#include "e2e_support.h"

#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/md5.h"
#include "shared/base/secret_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace zarvelin;
using namespace zarvelin::testing;

// Runs the session core through whole logins, refusals, lost links, state changes and requests,
// and compares what the client ends up holding with what the server received. The tests set up an
// E2E, act through Login() or ClientRequest(), pump until a visible change, and then read the user
// model, the global flags, the recorded window calls and the server's packet log. Network answers
// need pumping, while timers need rig.Advance, so a wait for a timed event has to advance the
// clock first. Where a login is started by hand, SettleConnect must come before waiting for its
// effects.
TEST(SessionE2E, SuccessfulLoginFillsTheModelAndHandsOff) {
  E2E t;
  t.LogIn("alice", "alice123");
  SessionRig &rig = *t.rig;
  TClientUser &u = t.User();

  EXPECT_EQ(u.UserID, kAlice);
  EXPECT_EQ(u.LoginName, "alice");
  EXPECT_EQ(u.Nickname, "爱丽丝");
  EXPECT_EQ(u.PasswordHash, Md5HexLower("alice123"));
  EXPECT_EQ(u.StateText, "联机");
  EXPECT_EQ(u.CompanyInfo.CompanyName, "示例公司");

  // Groups, contacts and web addresses from the server.
  EXPECT_EQ(u.GroupList.Count(), 2u);
  // Asserted because the next line dereferences the result; a missing group would otherwise crash
  // the run.
  ASSERT_NE(u.GroupList.FindGroup(10), nullptr);
  EXPECT_EQ(u.GroupList.FindGroup(10)->GroupName, "同事");
  ASSERT_EQ(u.UserList.Count(), 1u);
  ASSERT_NE(u.UserList.FindUser(kBob), nullptr);
  EXPECT_EQ(u.UserList.FindUser(kBob)->NickName, "鲍勃");
  EXPECT_EQ(u.UserList.FindUser(kBob)->GroupId, 10);
  EXPECT_EQ(u.WebURLList.Count(), 1u);

  // Flags and timers of the online state.
  EXPECT_TRUE(rig.globals.AutoReconnect);
  EXPECT_TRUE(rig.globals.LoginAnswered);
  EXPECT_TRUE(rig.globals.ListsLoaded);
  // The login timer only guards the wait for an answer, so the answer stops it. The reconnect
  // timer on the other hand already runs while online, which fixes the moments of later tries
  // before a link is ever lost.
  EXPECT_FALSE(t.Login().LoginTimer().Running());
  EXPECT_TRUE(t.Login().KeepAliveTimer().Running());
  EXPECT_TRUE(t.Login().IdleTimer().Running());
  EXPECT_TRUE(t.Login().ReconnectTimer().Running());

  // The window: the logging-in panel first, then shown, the tree built once
  // from the lists, and the own state.
  ASSERT_FALSE(rig.view.calls.empty());
  EXPECT_EQ(rig.view.calls.front(), "logging-in");
  EXPECT_TRUE(rig.view.visible);
  EXPECT_EQ(rig.tree.builds, 1);
  EXPECT_EQ(rig.view.state.NicknameLabel, "爱丽丝(联机)");
  EXPECT_EQ(rig.view.state.TrayPicture, 1);
  EXPECT_EQ(rig.view.signature, "你好");
  EXPECT_TRUE(rig.notices.notices.empty());

  // Hand-off to the companion programs.
  IniFile web(rig.dir.path() / "WebLogin.ini");
  EXPECT_EQ(web.ReadString("WebLogin", "Host", ""), "127.0.0.1");
  EXPECT_EQ(web.ReadString("WebLogin", "name", ""), "alice");
  EXPECT_EQ(web.ReadInteger("WebLogin", "MeID", 0), kAlice);
  // ValueExists tells a missing key from one that holds a default, which ReadString or ReadInteger
  // could not.
  EXPECT_FALSE(web.ValueExists("WebLogin", "Port"));
  // fennick's login: the hash protected with the user's key, in a file of
  // the user's alone.
  const std::optional<std::string> fennickpass =
      HexToBytes(web.ReadString("WebLogin", "fennickpass", ""));
  ASSERT_TRUE(fennickpass && !fennickpass->empty());
  // The stored bytes must not contain the plain digest anywhere; the next check shows that the
  // same bytes still give it back through the rig's secret store.
  EXPECT_EQ(fennickpass->find(Md5HexLower("alice123")), std::string::npos);
  EXPECT_EQ(rig.secrets.Unprotect(*fennickpass), Md5HexLower("alice123"));
  struct stat st {};
  ASSERT_EQ(::stat((rig.dir.path() / "WebLogin.ini").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions: read and write for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The side tabs' address, in a menu folder the fresh program folder did
  // not have.
  IniFile menu(rig.dir.path() / "menu" / "Menu.ini");
  EXPECT_TRUE(menu.ValueExists("menuu3u", "URL"));
  ASSERT_EQ(rig.desktop.started.size(), 1u);
  EXPECT_EQ(rig.desktop.started[0], rig.dir.path() / "fennick");

  // The request carried the dialog's state, the digest and the version text.
  auto logins = t.LoginRequests();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].PasswordDigest, Md5HexLower("alice123"));
  EXPECT_EQ(logins[0].State, "联机");
  EXPECT_EQ(logins[0].WindowsVersion, "Linux 6.1");
}

TEST(SessionE2E, RefusedLoginResults) {
  // One refused login and the state expected after it. A row without notices must leave the notice
  // list empty.
  struct Row {
    TLoginResult result;
    std::vector<Notice> notices;
    bool dialog;        // back to the login dialog (WM_LOGINFAILED)
    // The loop sets the flag to true before each login, so false here means that the refusal
    // itself cleared it.
    bool autoReconnect; // set before the login
    // Not tied to autoReconnect: ServerFull keeps the flag at true but stops the timer, while the
    // unnamed results 3 and 77 leave both as they were.
    bool reconnectTimer;
    bool updateWindow;
  };
  const Row rows[] = {
      {TLoginResult::UpdateRequired, {}, false, true, false, true},
      {TLoginResult::WrongPassword, {{"登陆失败", "用户名或密码错误!"}}, true, false, false, false},
      {TLoginResult::AlreadyOnline, {{"登陆失败", "用户重复登陆!"}}, false, false, false, false},
      {TLoginResult::ServerFull,
       {{"登陆失败", "您登陆的是测试服务器!，目前连接用户达到最大，等一下再登陆"}},
       false,
       true,
       false,
       false},
      // Results without a name fail without a message.
      {static_cast<TLoginResult>(3), {}, false, true, true, false},
      {static_cast<TLoginResult>(77), {}, false, true, true, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(static_cast<int>(row.result));
    // A new rig and server for each row, so that notices, dialog counts and flags of one result
    // cannot leak into the next.
    E2E t;
    SessionRig &rig = *t.rig;
    // Sent along with every result, not just UpdateRequired, so the empty update list in the other
    // rows shows that the client ignores the address there.
    const std::string url = "https://update.example/zarvelin-2.0";
    t.server.ScriptReply(cmdLogin, [&](const messaging::ReceivedPacket &) {
      return messaging::ScriptedReply{E2E::LoginReplyCommand(Wire(row.result), url), false};
    });
    // As after an earlier successful login.
    rig.globals.AutoReconnect = true;
    // No login has succeeded in this rig, so the timer is started by hand; otherwise a row
    // expecting it stopped would prove nothing.
    t.Login().ReconnectTimer().Start();

    t.Login().Login(BuildLoginRequest("alice", "wrong", false, t.User()));
    rig.SettleConnect(); // the login goes out once the connect is in
    // The login timer stopping is the sign that the answer was handled. The posted work is run
    // after it, because the dialog and window checks below depend on messages that may still be
    // queued.
    ASSERT_TRUE(rig.PumpUntil([&] { return !t.Login().LoginTimer().Running(); }));
    rig.RunPosted();

    EXPECT_EQ(rig.notices.notices, row.notices);
    EXPECT_EQ(rig.view.dialogsShown, row.dialog ? 1 : 0);
    EXPECT_EQ(rig.globals.AutoReconnect, row.autoReconnect);
    EXPECT_EQ(t.Login().ReconnectTimer().Running(), row.reconnectTimer);
    EXPECT_FALSE(rig.globals.IsOnline);
    EXPECT_FALSE(t.Login().KeepAliveTimer().Running());
    EXPECT_EQ(t.User().StateText, "断开");
    // The name part is empty because a refused login never filled in a nickname; after a
    // successful login and a lost link the label keeps the name.
    EXPECT_EQ(rig.view.state.NicknameLabel, "(离线)");
    if (row.updateWindow) {
      EXPECT_EQ(rig.update.shown, std::vector<std::string>{url});
      EXPECT_EQ(rig.globals.UpdateUrl, url);
      EXPECT_FALSE(rig.view.visible);
    } else {
      EXPECT_TRUE(rig.update.shown.empty());
    }
    if (row.dialog) {
      EXPECT_FALSE(rig.view.visible);
    }
  }
}

TEST(SessionE2E, ServerThatNeverAnswersTimesOutOnTheTwentyFirstTick) {
  E2E t;
  SessionRig &rig = *t.rig;
  t.server.SuppressLoginReply(true);
  t.Login().Login(BuildLoginRequest("alice", "alice123", false, t.User()));
  rig.SettleConnect(); // the login goes out once the connect is in
  // Makes sure the request has reached the server, so that the timeout below is for a missing
  // answer and not for a slow connect.
  ASSERT_TRUE(t.server.WaitForCode(cmdLogin));
  EXPECT_TRUE(t.Login().LoginTimer().Running());
  EXPECT_TRUE(rig.view.visible);

  // Twenty ticks of one second still wait in silence; the single second added below is the
  // twenty-first and ends the login.
  rig.Advance(20000);
  EXPECT_TRUE(rig.notices.notices.empty());
  EXPECT_EQ(rig.view.dialogsShown, 0);

  rig.Advance(1000);
  EXPECT_EQ(rig.notices.notices, (std::vector<Notice>{{"登陆失败", "登陆超时！"}}));
  EXPECT_EQ(rig.view.dialogsShown, 1);
  EXPECT_FALSE(rig.view.visible);
  EXPECT_FALSE(t.Login().LoginTimer().Running());
}

TEST(SessionE2E, KeepaliveEveryThirtySecondsUntilOffline) {
  E2E t;
  SessionRig &rig = *t.rig;
  t.LogIn("alice", "alice123");
  // One second short of the first keepalive. The two steps after it bring the clock to 30 s and 60
  // s, which gives exactly two packets.
  rig.Advance(29000);
  t.Sentinel();
  EXPECT_EQ(t.CountOf(cmdKeepAlive), 0u);
  rig.Advance(1000);
  rig.Advance(30000);
  t.Sentinel();
  std::vector<messaging::ReceivedPacket> keepalives;
  for (const auto &p : t.server.Packets()) {
    if (p.code == cmdKeepAlive) {
      keepalives.push_back(p);
    }
  }
  ASSERT_EQ(keepalives.size(), 2u);
  for (const auto &k : keepalives) {
    // The size is asserted before ReadInt32 takes its four bytes, and it also shows that the user
    // id is the whole record.
    ASSERT_EQ(k.record.size(), 4u); // 13 bytes with the marker and the code
    EXPECT_EQ(ReadInt32(k.record, 0), kAlice);
  }

  // The server says the account logged in elsewhere: offline with the link
  // still open, and no keepalive any more.
  ASSERT_TRUE(
      t.server.Push(kAlice, cmdLoginReply, E2E::LoginReplyBody(Wire(TLoginResult::AlreadyOnline))));
  ASSERT_TRUE(rig.PumpUntil([&] { return !rig.notices.notices.empty(); }));
  rig.RunPosted();
  EXPECT_FALSE(rig.globals.IsOnline);
  EXPECT_FALSE(rig.globals.AutoReconnect);
  // The open link shows that the reply alone took the session offline, so the missing keepalives
  // below are not merely the result of a closed connection.
  EXPECT_TRUE(t.Core().ClientRequest().Link().Connected());
  // Long enough for four keepalives, and for a reconnect try too if one were still due.
  rig.Advance(120000);
  t.Sentinel();
  EXPECT_EQ(t.CountOf(cmdKeepAlive), 2u);
}

TEST(SessionE2E, LostLinkGoesOfflineAndLogsInAgainSilently) {
  E2E t;
  SessionRig &rig = *t.rig;
  t.LogIn("alice", "alice123");
  // Picks a state other than the login's, so that the second login can show which of the two it
  // carries.
  t.Login().ChangeStatelick(kStateTagBusy);
  ASSERT_TRUE(rig.PumpUntil([&] { return t.server.StateText(kAlice) == "忙碌"; }));

  // Local marks the server's lists would wipe out if they were taken.
  t.User().UserList.RemoveUser(kBob);
  TGroupItem marker;
  marker.GroupId = 77;
  marker.GroupName = "本地";
  t.User().GroupList.AddGroup(marker);

  ASSERT_TRUE(t.server.DropUser(kAlice));
  // No time is advanced here: the loss is noticed from the link itself, not from a timer.
  ASSERT_TRUE(rig.PumpUntil([&] { return !rig.globals.IsOnline; }));
  EXPECT_EQ(rig.contactCache.abandoned, 1); // a list cut off by the loss is never stored
  EXPECT_EQ(t.User().StateText, "断开");
  EXPECT_EQ(rig.view.state.NicknameLabel, "爱丽丝(离线)");
  EXPECT_FALSE(t.Login().KeepAliveTimer().Running());
  // Unlike a refusal as already online, a lost link leaves the wish to reconnect in place.
  EXPECT_TRUE(rig.globals.AutoReconnect);

  // Taken before the clock moves, since the lists may arrive at any time after that. Waiting for
  // IsOnline alone could end before the lists came in, and the checks for untouched lists would
  // then pass for nothing.
  const int ends = t.listEnds;
  rig.Advance(120000);
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.globals.IsOnline && t.listEnds > ends; }));
  EXPECT_TRUE(rig.globals.SilentLogin);
  auto logins = t.LoginRequests();
  ASSERT_EQ(logins.size(), 2u);
  // The model's state text was already set to offline by the loss, so the chosen busy state has to
  // survive apart from it to be sent again.
  EXPECT_EQ(logins[1].State, "忙碌");
  EXPECT_EQ(logins[1].PasswordDigest, Md5HexLower("alice123"));
  EXPECT_TRUE(rig.notices.notices.empty());
  EXPECT_EQ(rig.view.dialogsShown, 0);

  // The lists of the silent login were read and left alone; web addresses
  // were appended again.
  EXPECT_EQ(t.User().UserList.FindUser(kBob), nullptr);
  EXPECT_NE(t.User().GroupList.FindGroup(77), nullptr);
  // One address from the first login plus one from the silent login.
  EXPECT_EQ(t.User().WebURLList.Count(), 2u);
  EXPECT_EQ(rig.tree.builds, 1);
}

TEST(SessionE2E, ReconnectKeepsTryingWhileTheServerIsDown) {
  E2E t;
  SessionRig &rig = *t.rig;
  t.LogIn("alice", "alice123");
  // The link is lost 10 s after the login, yet the first try comes at 120 s and not at 130 s: the
  // tries follow the timer started at login, not the moment of the loss.
  rig.Advance(10000);
  // Refusing comes before dropping, so that no new connection can slip in between.
  ASSERT_TRUE(t.server.RefuseConnections(true));
  t.server.DropAll();
  ASSERT_TRUE(rig.PumpUntil([&] { return !rig.globals.IsOnline; }));

  rig.Advance(110000); // t = 120 s: the first try fails
  EXPECT_FALSE(rig.globals.IsOnline);
  EXPECT_TRUE(t.Login().ReconnectTimer().Running());
  rig.Advance(120000); // t = 240 s: tried again, still down
  EXPECT_FALSE(rig.globals.IsOnline);
  EXPECT_TRUE(t.Login().ReconnectTimer().Running());
  // Still the first login only: the failed tries end at the connect and never send a login packet.
  EXPECT_EQ(t.LoginRequests().size(), 1u);

  rig.Advance(60000); // t = 300 s: the server is back
  ASSERT_TRUE(t.server.RefuseConnections(false));
  // At 359 s the server has been back for 59 s and the client is still offline, because nothing
  // but the next timer tick makes it try.
  rig.Advance(59000);
  EXPECT_FALSE(rig.globals.IsOnline);
  rig.Advance(1000); // t = 360 s
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.globals.IsOnline; }));
  EXPECT_EQ(t.LoginRequests().size(), 2u);
  EXPECT_TRUE(rig.notices.notices.empty());
  EXPECT_EQ(rig.view.dialogsShown, 0);
}

TEST(SessionE2E, ReconnectGetsInAtTheNextTryAfterTheServerReturns) {
  E2E t;
  SessionRig &rig = *t.rig;
  t.LogIn("alice", "alice123");
  ASSERT_TRUE(t.server.RefuseConnections(true));
  t.server.DropAll();
  ASSERT_TRUE(rig.PumpUntil([&] { return !rig.globals.IsOnline; }));
  // Passes the failed try at 120 s and stops between two tries, so the server returns at 200 s and
  // the client gets in at 240 s.
  rig.Advance(200000);
  ASSERT_TRUE(t.server.RefuseConnections(false));
  rig.Advance(40000); // t = 240 s
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.globals.IsOnline; }));
}

TEST(SessionE2E, IdleAwayAfterTheSetMinutesAndBackOnTheNextMove) {
  SessionRig::Options o;
  o.waitTime = 1;
  E2E t(o);
  SessionRig &rig = *t.rig;
  t.LogIn("alice", "alice123");
  rig.pointer.MoveTo(100, 100);

  // With a limit of one minute the state still holds at 61 s after the move and has changed at 62
  // s, so the switch does not fall on the full minute.
  rig.Advance(61000);
  EXPECT_EQ(t.User().StateText, "联机");
  rig.Advance(1000);
  EXPECT_EQ(t.User().StateText, "离 开");
  EXPECT_EQ(rig.view.state.NicknameLabel, "爱丽丝(离 开)");
  rig.Advance(30000);
  // One pixel is enough to count as a move; the next one-second check sets the state back.
  rig.pointer.MoveTo(101, 100);
  rig.Advance(1000);
  EXPECT_EQ(t.User().StateText, "联机");
  t.Sentinel();
  // Exactly two changes: the 30 s spent away must not send the away state again at each check.
  EXPECT_EQ(t.StatesSent(), (std::vector<std::string>{"离 开", "联机"}));
  // The clock has moved 61 + 1 + 30 + 1 = 93 s by now, so more than 90 checks means about one a
  // second, whatever the idle state.
  EXPECT_GT(rig.tree.cardChecks, 90);

  // A chosen state is never changed by the idle check.
  t.Login().ChangeStatelick(kStateTagBusy);
  // Far beyond the one-minute limit with the pointer still, so only the chosen state keeps the
  // idle check from acting.
  rig.Advance(200000);
  EXPECT_EQ(t.User().StateText, "忙碌");
}

TEST(SessionE2E, StateMenuWhileOnlineAndReloginFromOffline) {
  E2E t;
  SessionRig &rig = *t.rig;
  t.LogIn("alice", "alice123");

  t.Login().ChangeStatelick(kStateTagInvisible);
  // Invisible is a state within the session and leaves it online; only the tray picture and the
  // text sent to the server change.
  EXPECT_TRUE(rig.globals.IsOnline);
  EXPECT_EQ(rig.view.state.TrayPicture, 4);

  t.Login().ChangeStatelick(kStateTagOffline);
  EXPECT_FALSE(rig.globals.IsOnline);
  EXPECT_FALSE(rig.globals.AutoReconnect);
  EXPECT_EQ(t.User().StateText, "断开");
  // Choosing offline ends the session but not the connection, which is what lets the way back
  // online skip the connect.
  EXPECT_TRUE(t.Core().ClientRequest().Link().Connected());
  t.Sentinel();
  EXPECT_EQ(t.StatesSent(), (std::vector<std::string>{"隐身", "断开"}));

  // Back online: a relogin on the open link, with the session's digest (no
  // password kept for alice) and the chosen state.
  const int ends = t.listEnds;
  t.Login().ChangeStatelick(kStateTagOnline);
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.globals.IsOnline && t.listEnds > ends; }));
  auto logins = t.LoginRequests();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1].LoginName, "alice");
  EXPECT_EQ(logins[1].PasswordDigest, Md5HexLower("alice123"));
  EXPECT_EQ(logins[1].State, "联机");
  EXPECT_TRUE(rig.globals.AutoReconnect);
  EXPECT_EQ(rig.tree.builds, 1);
}

TEST(SessionE2E, AutomaticLoginTakesTheNewestRememberedLogin) {
  SessionRig::Options o;
  o.loginSelf = true;
  E2E t(o);
  SessionRig &rig = *t.rig;
  // A second store on the same database whose clock runs an hour behind, so alice's entry gets an
  // older time than bob's without any waiting.
  TLoginUsers early(rig.db.get(), "Kwopjurt",
                    [] { return std::chrono::system_clock::now() - std::chrono::hours(1); });
  early.Remember("alice", "alice123", false, true);
  // The third argument is true for bob and false for alice. It comes back below as the invisible
  // state of the login, which shows that the whole entry was used and not just its name.
  t.Core().LoginUsers().Remember("bob", "bob123", true, true);

  rig.core->Start();
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.globals.IsOnline; }));
  EXPECT_EQ(t.User().UserID, kBob);
  auto logins = t.LoginRequests();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].LoginName, "bob");
  EXPECT_EQ(logins[0].State, "隐身");
  EXPECT_EQ(rig.view.dialogsShown, 0);
}

TEST(SessionE2E, OpenAddressOnlyForWebAddresses) {
  E2E t;
  SessionRig &rig = *t.rig;
  t.LogIn("alice", "alice123");
  for (const char *url :
       {"https://example.com/page?a=1", "file:///etc/passwd", "/etc/passwd", "C:\\autoexec.bat",
        "ftp://example.com/x", "javascript:alert(1)", "http://example.com/last"}) {
    TOpenUrlBody body;
    body.Url = url;
    auto bytes = EncodeRecord(body);
    ASSERT_TRUE(t.server.Push(kAlice, cmdOpenUrl, bytes));
  }
  // The two web addresses are the first and the last pushed, so once both were opened the refused
  // ones between them have been dealt with, and the exact comparison below can rule them out.
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.desktop.opened.size() >= 2; }));
  EXPECT_EQ(rig.desktop.opened,
            (std::vector<std::string>{"https://example.com/page?a=1", "http://example.com/last"}));
}

TEST(SessionE2E, ExitTellsTheServerAndCloses) {
  E2E t;
  SessionRig &rig = *t.rig;
  t.LogIn("alice", "alice123");
  t.Login().Exit();
  EXPECT_EQ(rig.view.quits, 1);
  EXPECT_FALSE(t.Core().ClientRequest().Link().Connected());
  // Exit returns before the server has necessarily read the last packet; waiting for it to mark
  // alice offline makes the list of sent states complete.
  ASSERT_TRUE(t.server.WaitForOnline(kAlice, false));
  EXPECT_EQ(t.StatesSent(), std::vector<std::string>{"断开"});
}

TEST(SessionE2E, SessionRequestsAndTheirAnswers) {
  E2E t;
  SessionRig &rig = *t.rig;
  TClientRequest &request = t.Core().ClientRequest();

  // Name check and registration connect first, before any login.
  TNameCheck check;
  check.LoginName = "alice";
  request.CheckName(check);
  // Waiting for each answer before the next request keeps the order of the messages fixed, which
  // the comparison below relies on.
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.view.messages.size() == 1; }));
  check.LoginName = "carol";
  request.CheckName(check);
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.view.messages.size() == 2; }));
  TRegisterRequest reg;
  reg.LoginName = "carol";
  reg.PasswordDigest = Md5HexLower("carol123");
  reg.NickName = "卡罗";
  request.Register(reg);
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.view.messages.size() == 3; }));
  EXPECT_EQ(rig.view.messages, (std::vector<std::string>{"对不起， alice 已经存在，请重新输入。",
                                                         "恭喜您，该用户名可以用。",
                                                         "恭喜你！\r\n注册用户carol成功！"}));
  EXPECT_EQ(rig.view.dialogName, "carol");

  t.LogIn("alice", "alice123");

  // A search fills the table and, at its end, the open find window.
  rig.findWindow.open = true;
  // The window only gets a result while it is open, and shows counts one refresh for the whole
  // search, not one for each row.
  TFindRequest find;
  find.Name = "o"; // bob and carol
  request.FindUsers(find);
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.findWindow.shows == 1; }));
  EXPECT_EQ(rig.findWindow.lastRows, 2u);
  EXPECT_EQ(t.User().FindUsersList.FindByLoginName("bob").UserId, kBob);

  // Own profile and password.
  TUserProfile profile;
  profile.UserId = kAlice;
  profile.NickName = "小爱";
  profile.Signature = "新签名";
  profile.Validation = Wire(TValidationChoice::Validation);
  request.ModifyUserInfo(profile);
  ASSERT_TRUE(rig.PumpUntil([&] { return t.User().Nickname == "小爱"; }));
  EXPECT_EQ(t.User().Signature, "新签名");
  EXPECT_EQ(rig.view.state.NicknameLabel, "小爱(联机)");

  // Gives alice a remembered login, so that the password change has a stored entry to update.
  t.Core().LoginUsers().Remember("alice", "alice123", false, true);
  // The request carries only the digest, so the plain text has to be set aside before it is sent;
  // the server's success answer then moves it into the remembered login.
  t.Core().PendingPassword = "newpass";
  TPasswordChange change;
  change.UserId = kAlice;
  change.PasswordDigest = Md5HexLower("newpass");
  request.ModifyPassword(change);
  ASSERT_TRUE(rig.PumpUntil([&] { return t.User().PasswordHash == Md5HexLower("newpass"); }));
  EXPECT_EQ(t.Core().LoginUsers().Password(*t.Core().LoginUsers().Find("alice")), "newpass");
}

TEST(SessionE2E, RequestsWhileTheLinkIsDownSendNothingAndSaySo) {
  E2E t;
  SessionRig &rig = *t.rig;
  TFindRequest find;
  // Unlike the name check and the registration, these requests do not open a connection
  // themselves. Each one reports the missing link, hence two equal messages and no accepted
  // connection.
  t.Core().ClientRequest().FindUsers(find);
  TStateChange state;
  t.Core().ClientRequest().ChangeState(state);
  EXPECT_EQ(rig.view.messages, (std::vector<std::string>{"未能连接至服务器，请检查网络设置！",
                                                         "未能连接至服务器，请检查网络设置！"}));
  EXPECT_EQ(t.server.ConnectionsAccepted(), 0u);
}
