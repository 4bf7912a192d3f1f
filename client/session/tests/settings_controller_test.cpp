// The settings window's controller without widgets: what OK sends and
// saves, and when; the reply lists; the privacy lists; send key, hot key,
// skins and the autostart entry.
#include "client/session/settings_controller.h"

#include "client/session/hot_key_sequence.h"
#include "client/session/skin_tint.h"
#include "session_test_rig.h"
#include "shared/base/gbk.h"
#include "shared/base/md5.h"
#include "shared/platform/virtual_keys.h"
#include "shared/protocol/packet.h"

#include <gtest/gtest.h>

#include <QImage>

#include <fstream>

namespace zarvelin::testing {
namespace {

// The time is the manual clock's reading in milliseconds, so tests can check when a packet left as
// well as what it held.
struct SentPacket {
  Millis at = 0;
  std::vector<std::uint8_t> bytes;
};

// Profile, company and password requests are turned into real packets, so tests can check sizes
// and byte positions. Friend operations are kept as structures, and the privacy test builds a
// packet from one itself.
class RecordingSettingsRequests : public TSettingsRequests {
public:
  explicit RecordingSettingsRequests(const ManualClock &clock) : clock_(clock) {}
  void ModifyUserInfo(const TUserProfile &p) override {
    Keep(BuildClientPacket(cmdModifyUserInfo, p));
    profiles.push_back(p);
  }
  void SendCompanyInfo(const TCompanyInfo &c) override {
    Keep(BuildClientPacket(cmdCompanyInfo, c));
  }
  void ModifyPassword(const TPasswordChange &p) override {
    Keep(BuildClientPacket(cmdModifyPassword, p));
  }
  void FriendOperation(const TFriendOperation &f) override { operations.push_back(f); }

  std::vector<SentPacket> packets;
  std::vector<TUserProfile> profiles;
  std::vector<TFriendOperation> operations;

private:
  void Keep(std::vector<std::uint8_t> bytes) {
    // The clock is read at the moment of the request, which dates the packet.
    packets.push_back({clock_.NowMs(), std::move(bytes)});
  }
  const ManualClock &clock_;
};

// A file that cannot be opened gives an empty string, not an error.
std::string FileBytes(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sets up the two halves of the OK button. The controller checks the form's values and turns them
// into an apply, and the sequencer carries that out step by step on the rig's clock. Both use the
// same settings and the same request recorder, so a test sees the combined effect.
class SettingsControllerTest : public ::testing::Test {
protected:
  SettingsControllerTest() : requests(rig.clock) {
    TClientUser &u = rig.User();
    u.UserID = 10025;
    u.LoginName = "alice";
    u.Nickname = "爱丽丝";
    u.Picture = "alice01";
    // The stored form is the lower-case MD5 of the password, so tests type "old123" as the correct
    // old password.
    u.PasswordHash = Md5HexLower("old123");
    // Written with slashes and without leading zeros on purpose: the first test expects it to load
    // as a date and leave as 1990-03-07.
    u.Birthday = "1990/3/7";
    TSettingsController::Context c;
    c.User = &u;
    c.Settings = rig.settings.get();
    c.Worker = &rig.core->DatabaseJobs();
    c.RepliesChanged = [this] { ++replyAnswers; };
    c.AppDir = rig.dir.path();
    // Points into the test's folder so the real autostart entries of the account stay untouched.
    // The sequencer gets the same folder and program below, which lets Load find the entry that an
    // earlier OK wrote.
    c.AutostartDir = rig.dir.path() / "autostart";
    c.ProgramPath = "/opt/zarvelin/zarvelin";
    c.Requests = &requests;
    c.ShowMessage = [this](const std::string &m) { messages.push_back(m); };
    c.SelectPage = [this](int page, TSettingsFocus f) {
      // The parameter hides the member of the same name, hence this->page.
      this->page = page;
      focus = f;
    };
    c.SendKeyChanged = [this] { ++sendKeyRefreshes; };
    c.SkinChanged = [this] { ++skinChanges; };
    c.ThemeColor = &themeColor;
    controller = std::make_unique<TSettingsController>(std::move(c));

    TSettingsEffects e;
    e.SetMainWindowTopmost = [this](bool on) { topmost.push_back(on); };
    e.RegisterHotKey = [this](std::uint32_t id, Qt::KeyboardModifiers m, std::int32_t key) {
      // Returning true lets the sequencer take the hot key as granted by the desktop.
      hotKeys.push_back({id, m, key});
      return true;
    };
    e.UnregisterHotKey = [this](std::uint32_t id) { unregistered.push_back(id); };
    // Stores the password in the core the moment its packet is sent; the first test checks that it
    // is still empty before that.
    e.PasswordSent = [this](const std::string &p) { rig.core->PendingPassword = p; };
    e.AutostartDir = rig.dir.path() / "autostart";
    e.ProgramPath = "/opt/zarvelin/zarvelin";
    sequencer = std::make_unique<TSettingsSequencer>(rig.clock, rig.dir.path(), *rig.settings,
                                                     requests, std::move(e));
  }

  struct HotKeyCall {
    std::uint32_t id;
    Qt::KeyboardModifiers modifiers;
    std::int32_t key;
  };

  QColor themeColor = ColorFromColorRef(kDefaultThemeColorRef);
  // The rig stands before everything that refers to it: requests keeps a reference to its clock,
  // and the controller and sequencer use its settings. Destruction runs in reverse, so these go
  // first.
  SessionRig rig;
  RecordingSettingsRequests requests;
  std::unique_ptr<TSettingsController> controller;
  std::unique_ptr<TSettingsSequencer> sequencer;
  std::vector<std::string> messages;
  // -1 stands for no page having been selected; tests reset it to that value.
  int page = -1;
  TSettingsFocus focus = TSettingsFocus::None;
  int sendKeyRefreshes = 0;
  int replyAnswers = 0;

  // Turns the UI queue until the reply lists' worker answered.
  void RepliesAnswered() {
    ASSERT_TRUE(
        rig.PumpUntil([this] { return !controller->RepliesBusy(); }, std::chrono::seconds(30)));
  }
  int skinChanges = 0;
  std::vector<bool> topmost;
  std::vector<HotKeyCall> hotKeys;
  std::vector<std::uint32_t> unregistered;
};

TEST_F(SettingsControllerTest, OkSendsProfileCompanyAndPasswordOnTheClock) {
  TSettingsValues v = controller->Load();
  EXPECT_EQ(v.Birthday, QDate(1990, 3, 7));
  // The blanks around the name must be gone in the packet, where the length byte is compared with
  // the bare name.
  v.Company.CompanyName = "  星辰公司  ";
  std::string intro;
  for (int i = 0; i < 300; ++i) {
    intro += "介"; // 600 GBK bytes
  }
  v.Company.Introduction = intro;
  v.ChangePassword = true;
  v.OldPassword = "old123";
  // The new password differs from the confirmation by its outer blanks and is accepted all the
  // same. The packet carries the hash of "abc123", while PendingPassword receives the text as
  // typed.
  v.NewPassword = " abc123 ";
  v.ConfirmPassword = "abc123";
  auto apply = controller->TakeApply(v);
  ASSERT_TRUE(apply);
  sequencer->Run(std::move(*apply));

  // The profile leaves at once, the company information at 500 ms and the password at 1000 ms.
  ASSERT_EQ(requests.packets.size(), 1u);
  EXPECT_EQ(requests.packets[0].bytes.size(), 253u);
  EXPECT_EQ(requests.profiles[0].Picture, "alice01");
  EXPECT_EQ(requests.profiles[0].Birthday, "1990-03-07");
  // Stopping at 499 and then adding 1 pins the delay exactly: a packet sent early fails the next
  // check, and one sent late fails the check after it.
  rig.clock.Advance(499);
  EXPECT_EQ(requests.packets.size(), 1u);
  rig.clock.Advance(1);
  ASSERT_EQ(requests.packets.size(), 2u);
  const auto &company = requests.packets[1].bytes;
  ASSERT_EQ(company.size(), 945u);
  EXPECT_EQ(requests.packets[1].at, 500);
  EXPECT_EQ(company[8], 0xE7);
  // The user id is little-endian: 10025 is 0x2729, so byte 9 holds 0x29 and byte 10 holds 0x27.
  EXPECT_EQ(company[9] | company[10] << 8, 10025);
  const std::string name = Utf8ToGbk("星辰公司");
  // A length byte comes before the text: four characters give 8 GBK bytes, starting at byte 14.
  ASSERT_EQ(company[13], name.size());
  EXPECT_EQ(std::string(company.begin() + 14, company.begin() + 14 + name.size()), name);
  // The text is read up to its first zero byte. From byte 442 to the end of the 945 there are 503
  // bytes, room for 502 and a closing zero. An even count shows that no two-byte character was
  // split, and at least 500 shows that no more than necessary was cut from the 600.
  const auto introStart = company.begin() + 442;
  const auto introEnd = std::find(introStart, company.end(), 0);
  const std::size_t introBytes = static_cast<std::size_t>(introEnd - introStart);
  EXPECT_LE(introBytes, 502u);
  EXPECT_EQ(introBytes % 2, 0u) << "cut on a character boundary";
  EXPECT_GE(introBytes, 500u);

  EXPECT_TRUE(rig.core->PendingPassword.empty());
  rig.clock.Advance(500);
  ASSERT_EQ(requests.packets.size(), 3u);
  const auto &password = requests.packets[2].bytes;
  ASSERT_EQ(password.size(), 49u);
  // The 32 hex digits of the hash fill bytes 14 to 45.
  EXPECT_EQ(std::string(password.begin() + 14, password.begin() + 46), Md5HexLower("abc123"));
  EXPECT_EQ(rig.core->PendingPassword, " abc123 ");
  // The password was the last step, so nothing may remain scheduled.
  EXPECT_FALSE(sequencer->Busy());
}

TEST_F(SettingsControllerTest, RefusedProfileOrPasswordStillLetsTheRestRun) {
  // Each row fills in the form and names the expected message, the page brought forward and
  // whether the profile is sent. In none of the rows does a password packet go out.
  struct Case {
    const char *what;
    std::string nickname;
    bool change;
    std::string oldPwd, newPwd, confirm;
    const char *message; // or null
    int page;
    bool profile;
  };
  // A blank nickname holds back the profile. An unticked box makes the password fields irrelevant
  // even when they contradict each other, and three blank fields count as no change, so both pass
  // without a message. A wrong old password or a differing confirmation gives a message but leaves
  // the profile alone.
  const std::vector<Case> cases = {
      {"empty nickname", "   ", false, "", "", "", kEmptyNicknameText, kPageProfile, false},
      {"password box unticked", "A", false, "wrong", "x", "y", nullptr, -1, true},
      {"all three empty", "A", true, " ", "", "", nullptr, -1, true},
      {"wrong old password", "A", true, "nope", "abc", "abc", kWrongOldPasswordText, kPagePassword,
       true},
      {"confirmation differs", "A", true, "old123", "abc", "abd", kPasswordMismatchText,
       kPagePassword, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    page = -1;
    requests.packets.clear();
    TSettingsValues v = controller->Load();
    v.Nickname = c.nickname;
    v.ChangePassword = c.change;
    v.OldPassword = c.oldPwd;
    v.NewPassword = c.newPwd;
    v.ConfirmPassword = c.confirm;
    auto apply = controller->TakeApply(v);
    ASSERT_TRUE(apply) << "the window closes all the same";
    EXPECT_EQ(apply->Profile.has_value(), c.profile);
    EXPECT_FALSE(apply->Password.has_value());
    if (c.message) {
      EXPECT_EQ(messages, std::vector<std::string>{c.message});
    } else {
      EXPECT_TRUE(messages.empty());
    }
    EXPECT_EQ(page, c.page);
    sequencer->Run(std::move(*apply));
    // 1000 ms covers both later steps, so the sequencer is done before the next row starts.
    rig.clock.Advance(1000);
    // Company information always; the profile only when accepted.
    ASSERT_EQ(requests.packets.size(), c.profile ? 2u : 1u);
    // With no password packet the company information is the last one sent, whether or not a
    // profile went before it.
    EXPECT_EQ(requests.packets.back().bytes.size(), 945u);
  }
}

TEST_F(SettingsControllerTest, BadPortRefusesOkAndProxyTypeZeroStays) {
  // Proxy type 0 has no matching choice in the form, so Load shows index -1. A later OK must keep
  // the 0 instead of storing something derived from -1.
  rig.settings->Network.ProxyType = 0;
  ASSERT_TRUE(rig.settings->SaveAll());
  // Taken after saving, so any write by a refused OK would show up as a difference.
  const std::string before = FileBytes(rig.dir.path() / "system.ini");
  TSettingsValues v = controller->Load();
  EXPECT_EQ(v.ProxyIndex, -1);
  // The second row has a good server port, so its message can only come from the proxy port.
  for (const auto &[port, proxyPort, text] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"12a", "0", kBadServerPortText}, {"8000", "-1", kBadProxyPortText}}) {
    messages.clear();
    v.Port = port;
    v.ProxyPort = proxyPort;
    // An empty result means there is nothing to run: the form's values are neither sent nor saved.
    EXPECT_FALSE(controller->TakeApply(v));
    EXPECT_EQ(messages, std::vector<std::string>{text});
    EXPECT_EQ(page, kPageNetwork);
  }
  // Twice the time a full OK needs, so a step scheduled by mistake would have shown itself.
  rig.clock.Advance(2000);
  EXPECT_TRUE(requests.packets.empty());
  EXPECT_EQ(FileBytes(rig.dir.path() / "system.ini"), before);

  // Blanks around a port are ignored, and 0 is accepted as a proxy port.
  v.Port = " 8000 ";
  v.ProxyPort = "0";
  v.ReplyMemo = "";
  auto apply = controller->TakeApply(v);
  ASSERT_TRUE(apply);
  sequencer->Run(std::move(*apply));
  rig.clock.Advance(1000);
  // A fresh object reads the folder again, so the checks cover what reached the disk and not what
  // the rig's settings hold in memory.
  TSystemSet reread(rig.dir.path(), nullptr);
  EXPECT_EQ(reread.Network.ProxyType, 0);
  EXPECT_EQ(reread.Network.CurrentPort, 8000);
  EXPECT_EQ(reread.ReplyText, "");
}

TEST_F(SettingsControllerTest, OkSavesAutostartTopmostAndHotKey) {
  TSettingsValues v = controller->Load();
  EXPECT_FALSE(v.RunSelf);
  v.RunSelf = true;
  v.Front = false;
  // 24646 is 0x6046: 0x40 for Ctrl and 0x20 for Shift in the high byte, and 0x46, the letter F, in
  // the low byte.
  v.HotKey = 24646; // Ctrl+Shift+F
  sequencer->Run(*controller->TakeApply(v));
  rig.clock.Advance(1000);
  const fs::path autostart = rig.dir.path() / "autostart";
  EXPECT_TRUE(AutostartNamesProgram(autostart, "/opt/zarvelin/zarvelin"));
  EXPECT_FALSE(AutostartNamesProgram(autostart, "/usr/bin/other"));
  EXPECT_EQ(topmost, std::vector<bool>{false});
  IniFile ini(rig.dir.path() / "client.ini");
  EXPECT_EQ(ini.ReadInteger("Main", "MainHotKey", 0), 24646);
  // The modifiers are also stored as flags of their own: Alt 0 and Ctrl 1 for this shortcut.
  EXPECT_EQ(ini.ReadInteger("Main", "HotKeyAlt", -1), 0);
  EXPECT_EQ(ini.ReadInteger("Main", "HotKeyCtrl", -1), 1);
  // A run drops the registration under kMainHotKeyId as well as making the new one.
  EXPECT_EQ(unregistered, std::vector<std::uint32_t>{kMainHotKeyId});
  ASSERT_EQ(hotKeys.size(), 1u);
  EXPECT_EQ(hotKeys[0].id, 0xDDDDDDu);
  // Shift stays in the saved shortcut but is not among the registered modifiers.
  EXPECT_EQ(hotKeys[0].modifiers, Qt::KeyboardModifiers(Qt::ControlModifier));
  EXPECT_EQ(hotKeys[0].key, 'F');
  // The tick is read back from the autostart entry that the run has written.
  EXPECT_TRUE(controller->Load().RunSelf);

  // Unticking has to remove the entry file itself.
  v.RunSelf = false;
  sequencer->Run(*controller->TakeApply(v));
  rig.clock.Advance(1000);
  EXPECT_FALSE(fs::exists(autostart / kAutostartFileName));

  // The send key takes effect at once, without TakeApply or the sequencer, and is stored under the
  // login name.
  controller->SetSendKey(kSendByEnter);
  EXPECT_EQ(ReadSendKeyMode(rig.dir.path(), "alice"), kSendByEnter);
  EXPECT_EQ(sendKeyRefreshes, 1);
}

TEST_F(SettingsControllerTest, HotKeysBeyondLettersRoundTripThroughClientIniAndRegister) {
  struct Case {
    QKeySequence typed;
    std::uint16_t shortcut;
    Qt::KeyboardModifiers registered;
    std::int32_t key;
  };
  // The low byte is the key code and the high byte the modifiers, with 0x80 for Alt, 0x40 for Ctrl
  // and 0x20 for Shift. Ctrl+Alt+Space is therefore 0x8000 + 0x4000 + 0x20 = 0xC020. Rows with
  // Shift keep it in the shortcut but not in the registered modifiers.
  const Case cases[] = {
      {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space), 0xC020,
       Qt::ControlModifier | Qt::AltModifier, 0x20},
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Left), 0x6025, Qt::ControlModifier, 0x25},
      {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Slash), 0xC0BF,
       Qt::ControlModifier | Qt::AltModifier, 0xBF},
      // Qt reports Shift+/ as "?": still the slash key.
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Question), 0x60BF, Qt::ControlModifier, 0xBF},
      {QKeySequence(Qt::ALT | Qt::Key_Delete), 0x802E, Qt::AltModifier, 0x2E},
      {QKeySequence(Qt::CTRL | Qt::Key_BracketRight), 0x40DD, Qt::ControlModifier, 0xDD},
  };
  TSettingsValues v = controller->Load();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.typed.toString().toStdString());
    const std::optional<std::uint16_t> shortcut = SequenceToShortcut(c.typed);
    ASSERT_TRUE(shortcut);
    EXPECT_EQ(*shortcut, c.shortcut);
    // Emptied for each row, so the size check below counts this row's registration alone.
    hotKeys.clear();
    v.HotKey = *shortcut;
    sequencer->Run(*controller->TakeApply(v));
    rig.clock.Advance(1000);
    // The cast brings the stored value to the 16 unsigned bits of the table, where shortcuts with
    // Alt, such as 0xC020, have the top bit set.
    const auto stored = static_cast<std::uint16_t>(ReadMainHotKeyShortcut(rig.dir.path()));
    EXPECT_EQ(stored, c.shortcut);
    ASSERT_EQ(hotKeys.size(), 1u);
    EXPECT_EQ(hotKeys[0].modifiers, c.registered);
    EXPECT_EQ(hotKeys[0].key, c.key);
    EXPECT_TRUE(X11KeySymOfVirtualKey(hotKeys[0].key)) << "the desktop can grab it";
    // The box shows it again when the page opens.
    EXPECT_EQ(SequenceToShortcut(ShortcutToSequence(stored)), c.shortcut);
  }
}

TEST(HotKeySequence, KeysOutsideTheTableAreRefusedBothWays) {
  // An empty sequence is refused just like a key that has no code in the table.
  EXPECT_FALSE(SequenceToShortcut(QKeySequence()));
  EXPECT_FALSE(SequenceToShortcut(QKeySequence(Qt::CTRL | Qt::Key_CapsLock)));
  EXPECT_FALSE(SequenceToShortcut(QKeySequence(Qt::CTRL | Qt::Key_F13)));
  EXPECT_TRUE(ShortcutToSequence(0x4000 | 0x10).isEmpty()); // Shift's own code
  EXPECT_TRUE(ShortcutToSequence(0x4000 | 0xC1).isEmpty());
  // 49220 is 0xC044: Ctrl and Alt in the high byte, and 0x44, the letter D, in the low byte.
  EXPECT_EQ(ShortcutToSequence(49220), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_D));
  EXPECT_EQ(ShortcutToSequence(0x207B), QKeySequence(Qt::SHIFT | Qt::Key_F12));
}

TEST_F(SettingsControllerTest, ReplyListsOfANewUser) {
  controller->LoadReplies();
  EXPECT_TRUE(controller->RepliesBusy());
  // Both references are kept through the whole test, so the controller has to update its lists in
  // place.
  TReplyList &quick = controller->Replies(1);
  TReplyList &automatic = controller->Replies(2);
  EXPECT_TRUE(quick.Rows.empty()); // nothing until the worker answers
  RepliesAnswered();
  // One reading answers once, although it fills both lists.
  EXPECT_EQ(replyAnswers, 1);
  // A user without stored replies gets five quick replies, the first selected and shown, while the
  // automatic list starts empty.
  EXPECT_EQ(quick.Rows.size(), 5u);
  EXPECT_EQ(quick.Selected, 0);
  EXPECT_FALSE(quick.Memo.empty());
  EXPECT_TRUE(automatic.Rows.empty());
  EXPECT_FALSE(automatic.CanDelete());
  EXPECT_TRUE(automatic.Memo.empty());

  // 201 bytes: refused, and still a new numbered entry.
  controller->AddReply(1, std::string(201, 'x'));
  // The text is refused before the worker is asked, so there is nothing to wait for. The added row
  // has no id because nothing was stored for it.
  EXPECT_FALSE(controller->RepliesBusy());
  EXPECT_EQ(messages, std::vector<std::string>{"快捷回复信息不能超过200个字符！"});
  EXPECT_EQ(quick.Rows.size(), 6u);
  EXPECT_FALSE(quick.Rows[5].has_value());
  EXPECT_EQ(quick.Selected, 5);
  EXPECT_TRUE(quick.Memo.empty());

  controller->AddReply(2, "稍后回复您");
  RepliesAnswered();
  // The stored reply gets an id, and behind it a row without one is added and selected, ready for
  // the next text.
  ASSERT_EQ(automatic.Rows.size(), 2u);
  EXPECT_TRUE(automatic.Rows[0].has_value());
  EXPECT_FALSE(automatic.Rows[1].has_value());
  EXPECT_EQ(automatic.Selected, 1);
  controller->SelectReply(2, 0);
  EXPECT_EQ(automatic.Memo, "稍后回复您");
  controller->AddReply(2, "");
  EXPECT_EQ(messages.back(), "自动回复信息不能为空！");
  // The other list kept its unsaved entry.
  EXPECT_EQ(quick.Rows.size(), 6u);

  // Deleting the last entry selects the new last one.
  controller->SelectReply(1, 4);
  // Copied before the deletion, so that the last row can be recognised by its id afterwards.
  const std::int32_t fourth = *quick.Rows[3];
  // Removed by hand so that five rows remain and index 4, selected above, is really the last.
  quick.Rows.pop_back(); // the unsaved entry
  controller->DeleteReply(1);
  RepliesAnswered();
  EXPECT_EQ(quick.Rows.size(), 4u);
  EXPECT_EQ(quick.Selected, 3);
  EXPECT_EQ(*quick.Rows[3], fourth);
  // Deletes from the front until nothing is left, waiting for the worker each time because a
  // deletion may be answered later.
  while (!automatic.Rows.empty()) {
    controller->SelectReply(2, 0);
    controller->DeleteReply(2);
    RepliesAnswered();
  }
  EXPECT_FALSE(automatic.CanDelete());
  EXPECT_TRUE(automatic.Memo.empty());

  // What the worker stored is what a new reading finds.
  auto again = std::make_unique<TSettingsController>([this] {
    TSettingsController::Context c;
    c.User = &rig.User();
    c.Worker = &rig.core->DatabaseJobs();
    c.AppDir = rig.dir.path();
    return c;
  }());
  again->LoadReplies();
  ASSERT_TRUE(rig.PumpUntil([&again] { return !again->RepliesBusy(); }, std::chrono::seconds(30)));
  EXPECT_EQ(again->Replies(1).Rows, quick.Rows);
  EXPECT_TRUE(again->Replies(2).Rows.empty());

  // A controller gone before its answer hears nothing.
  int lateAnswers = 0;
  auto gone = std::make_unique<TSettingsController>([this, &lateAnswers] {
    TSettingsController::Context c;
    c.User = &rig.User();
    c.Worker = &rig.core->DatabaseJobs();
    c.AppDir = rig.dir.path();
    c.RepliesChanged = [&lateAnswers] { ++lateAnswers; };
    return c;
  }());
  gone->LoadReplies();
  gone.reset();
  // The worker must finish and the queue must run before the count is read. Without either step,
  // zero would merely mean that the answer had not come yet.
  ASSERT_TRUE(rig.core->DatabaseJobs().WaitIdle(std::chrono::seconds(30)));
  rig.ui.RunPending();
  EXPECT_EQ(lateAnswers, 0);
}

TEST_F(SettingsControllerTest, PrivacyListsAndTheirRequests) {
  // The second number goes into Blocked. Values 0 and 2 put a contact on the allowed list, 1 and 3
  // on the blocked one, so 101 and 104 are allowed while 102 and 103 are blocked.
  for (auto [id, relation] : std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 3}, {4, 2}}) {
    TUserItem c;
    c.UserId = 100 + id;
    c.NickName = "c" + std::to_string(id);
    c.Blocked = static_cast<std::uint8_t>(relation);
    c.GroupId = 11;
    c.Remark = "备注" + std::to_string(id);
    rig.User().UserList.PutItem(c);
  }
  controller->LoadPrivacyLists();
  ASSERT_EQ(controller->Allowed().size(), 2u);
  ASSERT_EQ(controller->Blocked().size(), 2u);
  EXPECT_EQ(controller->Blocked()[0].UserId, 102);
  EXPECT_EQ(controller->Blocked()[1].UserId, 103);

  // -1 means that no row is selected: a message appears and no request is sent.
  controller->BlockSelected(-1);
  EXPECT_EQ(messages, std::vector<std::string>{kNoUserSelectedText});
  EXPECT_TRUE(requests.operations.empty());
  // The index counts in the list the contact is leaving: row 1 of the allowed list is 104, and row
  // 0 of the blocked list below is 102.
  controller->BlockSelected(1);
  controller->AllowSelected(0);
  ASSERT_EQ(requests.operations.size(), 2u);
  const TFriendOperation &block = requests.operations[0];
  EXPECT_EQ(block.Kind, 5);
  EXPECT_EQ(block.UserId, 10025);
  EXPECT_EQ(block.OtherUserId, 104);
  EXPECT_TRUE(block.Block);
  EXPECT_EQ(block.GroupId, 11);
  // Blocking sends no remark, whereas lifting a block sends the contact's own remark.
  EXPECT_TRUE(block.Remark.empty());
  const TFriendOperation &allow = requests.operations[1];
  EXPECT_EQ(allow.OtherUserId, 102);
  EXPECT_FALSE(allow.Block);
  EXPECT_EQ(allow.Remark, "备注2");
  EXPECT_EQ(BuildClientPacket(cmdFriendOperation, allow).size(), 101u);

  // A changed contact record rebuilds the lists.
  TUserItem c = *rig.User().UserList.FindUser(101);
  c.Blocked = 1;
  rig.User().UserList.PutItem(c);
  controller->LoadPrivacyLists();
  EXPECT_EQ(controller->Blocked().size(), 3u);
}

TEST_F(SettingsControllerTest, SkinsAreInstalledTintedAndKeptOnFailure) {
  const fs::path app = rig.dir.path();
  const fs::path zv = app / "skin/Skins/ZV";
  fs::create_directories(zv);
  // skin.ini names the style sheet, so the folder holds the least that a skin needs plus one
  // picture to tint.
  std::ofstream(zv / "skin.ini") << "[Skin]\nStyleSheet=skin.qss\n";
  std::ofstream(zv / "skin.qss") << "QWidget { color: #123456; }\n";
  // A single colour throughout, so one pixel is enough to judge the whole picture.
  QImage picture(4, 4, QImage::Format_RGB888);
  picture.fill(QColor(200, 120, 40));
  ASSERT_TRUE(picture.save(QString::fromStdString((zv / "bar.bmp").string()), "BMP"));

  ASSERT_TRUE(controller->ChooseSkin(1)); // "娱乐版"
  // 2597375 is 0x27A1FF, a colour value with red in its lowest byte: red 0xFF, green 0xA1, blue
  // 0x27.
  EXPECT_EQ(IniFile(app / "client.ini").ReadInteger("DefaultColor", "DefaultColor", 0), 2597375);
  EXPECT_EQ(FileBytes(app / "skin/skin.qss"), FileBytes(zv / "skin.qss"));
  EXPECT_EQ(ReadSkinStyleSheet(app), "QWidget { color: #123456; }\n");
  // The expected colour comes from TintColor itself, so the test shows that the tint reached the
  // installed file and does not check the formula.
  const QColor expected = TintColor(QColor(200, 120, 40), ColorFromColorRef(0x27A1FF));
  QImage tinted(QString::fromStdString((app / "skin/bar.bmp").string()));
  EXPECT_EQ(tinted.pixelColor(1, 1).rgb(), expected.rgb());
  EXPECT_EQ(skinChanges, 1);

  // Kept to show that a skin which cannot be installed leaves the current one unchanged.
  const std::string qssBefore = FileBytes(app / "skin/skin.qss");
  const std::string bmpBefore = FileBytes(app / "skin/bar.bmp");
  EXPECT_FALSE(controller->ChooseSkin(0)); // no Clouds folder
  EXPECT_EQ(FileBytes(app / "skin/skin.qss"), qssBefore);
  EXPECT_EQ(FileBytes(app / "skin/bar.bmp"), bmpBefore);
  // The theme colour must not move either; it is still the one set by the successful choice.
  EXPECT_EQ(ColorRefFromColor(themeColor), 0x27A1FFu);

  ASSERT_TRUE(controller->ChooseColor(ColorFromColorRef(kDefaultButtonColorRef)));
  EXPECT_EQ(IniFile(app / "client.ini").ReadInteger("DefaultColor", "DefaultColor", 0), 11394022);
  QImage again(QString::fromStdString((app / "skin/bar.bmp").string()));
  // A new colour is applied to the picture already installed, so the tints add up: the starting
  // point is the first tinted colour, not the picture in the skin's own folder.
  EXPECT_EQ(again.pixelColor(1, 1).rgb(),
            TintColor(expected, ColorFromColorRef(kDefaultButtonColorRef)).rgb());
  EXPECT_TRUE(fs::exists(zv / "bar.bmp")) << "the skin folders stay";
}

TEST(SettingsTextTest, BirthdaysAndPorts) {
  EXPECT_EQ(ParseBirthday("1990-3-7"), QDate(1990, 3, 7));
  EXPECT_EQ(ParseBirthday("1990/03/07"), QDate(1990, 3, 7));
  EXPECT_EQ(ParseBirthday(" 2001-12-31 "), QDate(2001, 12, 31));
  // Among the refused texts are a day that does not exist, two different separators in one date,
  // trailing text and a year of five digits.
  for (const char *bad : {"", "1990", "1990-2-30", "1990-3/7", "abc", "1990-3-7x", "19900-1-1"}) {
    EXPECT_FALSE(ParseBirthday(bad)) << bad;
  }
  EXPECT_EQ(FormatBirthday(QDate(1990, 3, 7)), "1990-03-07");
  EXPECT_EQ(StrictDecimal(" 8000 "), 8000);
  // Digits are the only characters allowed between the outer blanks, so a sign, a hex prefix or an
  // inner blank is refused. The eleven-digit number does not fit into 32 bits.
  for (const char *bad : {"", "12a", "-1", "0x10", "99999999999", "1 2"}) {
    EXPECT_FALSE(StrictDecimal(bad)) << bad;
  }
}

} // namespace
} // namespace zarvelin::testing
