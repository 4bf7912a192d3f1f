/*
 * Checks what the client remembers between logins and how the login dialog uses it. A table in the
 * client database keeps a row for each login name, with the enciphered password, the chosen state
 * and the time of the login, which sets the order. The dialog model fills its boxes from the
 * newest row, and on OK writes the row back before it returns the login request. The tests move a
 * clock of their own forward, as the order of names depends on distinct times. The network
 * settings at the end are separate: they are either taken over and saved as a whole or left alone.
 */
#include "client/session/login_users.h"

#include "client/session/login_dialog_model.h"
#include "client/session/session_services.h"
#include "client/session/system_set.h"
#include "session_test_rig.h"
#include "shared/base/gbk.h"
#include "shared/base/md5.h"
#include "shared/base/string_cipher.h"
#include "shared/storage/client_database.h"

#include <gtest/gtest.h>

using namespace zarvelin;
using zarvelin::test::TempDir;
using namespace std::chrono_literals;

namespace {

class LoginUsersTest : public ::testing::Test {
protected:
  // The clock callback reads the fixture's time at each call, so time stands still until Later()
  // moves it. As members are built in the order of their declaration, the folder and the database
  // are ready before the table object uses them.
  LoginUsersTest()
      : db(OpenClientDatabase(dir.path())), users(&db, "Kwopjurt", [this] { return now; }) {}
  // Logins without a step between them would carry the same time, and their order would not be
  // settled.
  void Later() { now += 5s; }

  TempDir dir{"zv_session"};
  Database db;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  TLoginUsers users;
};

} // namespace

TEST_F(LoginUsersTest, PasswordIsKeptOnlyWhenAskedAndInTheCipherForm) {
  users.Remember("alice", "秘密123", false, true);
  auto row = users.Find("alice");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->IsSave);
  EXPECT_EQ(row->LoginState, kLoginStateOnline);
  // The stored text is the hex cipher of the GBK password under the key.
  EXPECT_EQ(row->UserPwd, EncipherStringHex(Utf8ToGbk("秘密123"), "Kwopjurt"));
  EXPECT_EQ(users.Password(*row), "秘密123");

  // Not ticked the next time: the password is dropped, the name stays.
  Later();
  users.Remember("alice", "秘密123", true, false);
  row = users.Find("alice");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->IsSave);
  EXPECT_EQ(row->UserPwd, "");
  EXPECT_EQ(row->LoginState, kLoginStateInvisible);
  EXPECT_FALSE(users.Password(*row));
}

TEST_F(LoginUsersTest, NewestLoginFirst) {
  users.Remember("alice", "a", false, true);
  Later();
  users.Remember("bob", "b", false, true);
  Later();
  users.Remember("carol", "c", false, true);
  Later();
  // The row takes over the new spelling, the new password and the new time, so it moves from last
  // place to first without a second entry for the same name.
  users.Remember("Alice", "a2", false, true); // same row, any letter case
  EXPECT_EQ(users.Names(), (std::vector<std::string>{"Alice", "carol", "bob"}));
  ASSERT_TRUE(users.Newest());
  EXPECT_EQ(users.Newest()->UserName, "Alice");
  EXPECT_EQ(users.Password(*users.Newest()), "a2");

  // Deleting ignores the letter case too.
  users.Delete("CAROL");
  EXPECT_EQ(users.Names(), (std::vector<std::string>{"Alice", "bob"}));
}

TEST_F(LoginUsersTest, LongNamesAreCutToTwentyBytes) {
  // The limit counts GBK bytes, two for each of these characters: twelve take 24 bytes and ten
  // remain. Counted in UTF-8, at three bytes each, only six whole characters would fit.
  users.Remember("一二三四五六七八九十一二", "p", false, false);
  EXPECT_EQ(users.Names(), (std::vector<std::string>{"一二三四五六七八九十"}));
}

TEST_F(LoginUsersTest, ChangedPasswordReplacesOnlyAKeptOne) {
  users.Remember("alice", "old", false, true);
  users.Remember("bob", "old", false, false);
  users.StoreChangedPassword("alice", "new");
  // Bob chose not to keep his password, so a change of it must not store one behind his back.
  users.StoreChangedPassword("bob", "new");
  EXPECT_EQ(users.Password(*users.Find("alice")), "new");
  EXPECT_FALSE(users.Password(*users.Find("bob")));
}

TEST_F(LoginUsersTest, AnUndecipherablePasswordCountsAsNone) {
  users.Remember("alice", "x", false, true);
  // The text has an odd length and letters that are not hex digits. Password answers with an empty
  // optional and does not throw, so the dialog simply asks again.
  db.Prepare("UPDATE LoginUsers SET UserPwd = 'ZZ1'").Execute();
  EXPECT_FALSE(users.Password(*users.Find("alice")));
}

TEST(LoginUsersNoDatabase, EverythingIsEmpty) {
  // Without a database each call is still allowed: Remember does nothing, and the queries find no
  // rows.
  TLoginUsers users(nullptr, "Kwopjurt");
  users.Remember("alice", "x", false, true);
  EXPECT_TRUE(users.Names().empty());
  EXPECT_FALSE(users.Newest());
}

// ---- The login dialog's decisions ----

namespace {

// Adds the dialog model to the table fixture. The model gets the building of the request as a
// function, so these tests need no client user; the one given here fills only the fields that are
// checked.
class LoginDialogTest : public LoginUsersTest {
protected:
  LoginDialogTest()
      : model(users, [](const std::string &name, const std::string &password, bool invisible) {
          TLoginRequest r;
          r.LoginName = name;
          r.PasswordDigest = Md5HexLower(password);
          r.State = invisible ? "隐身" : "联机";
          return r;
        }) {}
  TLoginDialogModel model;
};

} // namespace

TEST_F(LoginDialogTest, EmptyTableLeavesTheNameBoxActive) {
  model.LoadNames();
  EXPECT_TRUE(model.Names.empty());
  EXPECT_EQ(model.ActiveControl, TLoginDialogModel::Focus::Name);
}

TEST_F(LoginDialogTest, LoadNamesChoosesTheNewestAndFillsItsPassword) {
  users.Remember("bob", "bobpw", true, true);
  Later();
  users.Remember("alice", "alicepw", false, true);
  // Loading also chooses the newest name and fills in its row. With the name and the password
  // there, the focus goes to the password box.
  model.LoadNames();
  EXPECT_EQ(model.Names, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(model.LoginName, "alice");
  EXPECT_EQ(model.Password, "alicepw");
  EXPECT_TRUE(model.SaveAccount);
  EXPECT_FALSE(model.Invisible);
  EXPECT_EQ(model.ActiveControl, TLoginDialogModel::Focus::Password);

  model.LoginName = "bob";
  // Changing the name alone moves nothing. This call, made after it, brings the password and the
  // state of the new name into the boxes.
  model.FillRemembered();
  EXPECT_EQ(model.Password, "bobpw");
  EXPECT_TRUE(model.Invisible);
}

TEST_F(LoginDialogTest, NameWithoutRowOrWithoutKeptPassword) {
  users.Remember("alice", "alicepw", false, true);
  users.Remember("carol", "carolpw", false, false);
  model.LoadNames();
  ASSERT_EQ(model.Password, "alicepw");

  // A name with no row: not saved, invisible, and alice's password is not
  // offered for it.
  model.LoginName = "stranger";
  // The password in the box came from alice's row and not from the user, so it is cleared when the
  // name changes to one without a row.
  model.FillRemembered();
  EXPECT_FALSE(model.SaveAccount);
  EXPECT_TRUE(model.Invisible);
  EXPECT_EQ(model.Password, "");

  // A password the user typed stays.
  model.Password = "typed";
  model.LoginName = "carol";
  model.FillRemembered();
  EXPECT_FALSE(model.SaveAccount);
  EXPECT_FALSE(model.Invisible);
  EXPECT_EQ(model.Password, "typed");
}

TEST_F(LoginDialogTest, OkNeedsANameThenRemembersAndBuilds) {
  std::string message;
  model.LoginName = "   ";
  // A name of blanks counts as none. The refusal comes before the table is touched, so no empty
  // name is remembered.
  EXPECT_FALSE(model.Accept(&message));
  EXPECT_EQ(message, "请输入用户名！");
  EXPECT_TRUE(users.Names().empty());

  model.LoginName = "dave";
  model.Password = "pw";
  model.Invisible = true;
  model.SaveAccount = false;
  // Accept remembers the login first and then builds the request, before any server has confirmed
  // the name or password.
  auto request = model.Accept(&message);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->PasswordDigest, Md5HexLower("pw"));
  EXPECT_EQ(request->State, "隐身");
  auto row = users.Find("dave");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->LoginState, kLoginStateInvisible);
  EXPECT_EQ(row->UserPwd, "");

  // The next dialog leaves the password box empty for dave.
  TLoginDialogModel next(users, {});
  next.LoadNames();
  EXPECT_EQ(next.LoginName, "dave");
  EXPECT_EQ(next.Password, "");
  EXPECT_TRUE(next.Invisible);
}

TEST_F(LoginDialogTest, DeleteUserForgetsTheNameAndReloads) {
  users.Remember("alice", "a", false, true);
  Later();
  users.Remember("bob", "b", false, true);
  model.LoadNames();
  ASSERT_EQ(model.LoginName, "bob");
  // The names are read again after the deletion, so the boxes move on to the newest name left and
  // do not keep the deleted one.
  model.DeleteUser();
  EXPECT_EQ(model.Names, std::vector<std::string>{"alice"});
  EXPECT_EQ(model.LoginName, "alice");
}

TEST(NetworkSettings, AppliedAndSavedOrLeftAloneOnABadPort) {
  TempDir dir{"zv_session"};
  TSystemSet set(dir.path(), nullptr);
  set.Network.CurrentServer = "old.example";
  set.Network.CurrentPort = 1;

  TNetworkFormValues bad;
  bad.ProxyChoice = 1;
  bad.Server = "new.example";
  bad.Port = "80x";
  std::string error;
  // The port is checked before anything is taken over: the server and the proxy type, which were
  // valid, stay as they were.
  EXPECT_FALSE(ApplyNetworkSettings(set, bad, &error));
  EXPECT_EQ(error, "'80x' is not a valid integer value");
  EXPECT_EQ(set.Network.CurrentServer, "old.example");
  EXPECT_EQ(set.Network.ProxyType, 0);

  TNetworkFormValues proxyPortBad = bad;
  proxyPortBad.Port = "8869";
  proxyPortBad.ProxyPort = "";
  // Now the port is good and the empty proxy port is not. The port still stays at 1, so both
  // numbers are checked before the first field is changed.
  EXPECT_FALSE(ApplyNetworkSettings(set, proxyPortBad, &error));
  EXPECT_EQ(set.Network.CurrentPort, 1);

  TNetworkFormValues good;
  good.ProxyChoice = 2;
  good.Server = "im.example.com.cn.very-long";
  good.Port = "8869";
  good.ProxyServer = "proxy";
  good.ProxyPort = "3128";
  good.ProxyUserName = "u";
  good.ProxyPassword = "p";
  ASSERT_TRUE(ApplyNetworkSettings(set, good, &error));
  TSystemSet reread(dir.path(), nullptr);
  // The stored type is the dialog's choice plus one: choice 2 is kept as 3, and choice 0 below as
  // 1. The 0 seen above is the value before any setting was applied.
  EXPECT_EQ(reread.Network.ProxyType, 3);
  // The server name is cut to 20 bytes, here in the middle of its last part.
  EXPECT_EQ(reread.Network.CurrentServer, "im.example.com.cn.ve");
  EXPECT_EQ(reread.Network.CurrentPort, 8869);
  EXPECT_EQ(reread.Network.ProxyServer, "proxy");
  EXPECT_EQ(reread.Network.ProxyPort, 3128);

  // No proxy: the proxy fields are neither checked nor changed.
  TNetworkFormValues direct;
  direct.ProxyChoice = 0;
  direct.Server = "direct";
  direct.Port = "9000";
  // With a proxy chosen this text would make the call fail. With choice 0 it is not looked at, and
  // the proxy server saved before is kept for later use.
  direct.ProxyPort = "nonsense";
  ASSERT_TRUE(ApplyNetworkSettings(set, direct, &error));
  EXPECT_EQ(set.Network.ProxyType, 1);
  EXPECT_EQ(set.Network.ProxyServer, "proxy");
}
