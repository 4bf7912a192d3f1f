// The web visitor's control and two whole clients (alice and bob, their
// real session cores, chat windows and media sessions) on the stand-in
// messaging server: the visitor shows up in the clients' trees, alice's
// words and invitation reach his link through the server, and bob's voice
// invitation is refused in words while the visitor holds a voice session.
//
// Thread: the test's thread is the module's hub thread and both clients' UI
// thread; every wait runs the Qt event loop.
#include "client/app/tests/chat_clients_rig.h"
#include "client/media/media_session_hooks.h"
#include "client/session/web_users.h"
#include "controls/quillet/quillet_control.h"
#include "controls/quillet/quillet_handlers.h"
#include "controls/quillet/tests/e2e/visitor_page_test_support.h"
#include "controls/quillet/tests/quillet_test_support.h"

namespace zarvelin::quillet::testing {
namespace {

class QuilletClientsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    group.Configure = [this](std::int32_t, TZarvelinClientConfig &c) {
      c.MediaHooks = &hooks_;
      c.Devices.HasAudio = [] { return true; };
      c.Devices.HasVideo = [] { return true; };
    };
    ASSERT_TRUE(group.Start({test::kAlice, test::kBob}));
    StartVisitor();
  }
  void TearDown() override { StopControlModule(); }

  // The module as a page of visitor 1000001 starts it, on the server's
  // visitor ports, with its sessions recorded.
  void StartVisitor() {
    folder_ = dir_.path() / "quillet";
    PrepareModuleFolder(folder_);
    QuilletOptions o = ManualClockOptions(clock_, folder_);
    o.udpPort = group.server.VisitorUdpPort();
    o.notify = [this](const std::string &text) { notes_.push_back(text); };
    o.sessions = [this] {
      auto s = std::make_unique<RecordingSessions>();
      sessions_ = s.get();
      return s;
    };
    StartControlModule(std::move(o));
    Module().SetTcpPort(group.server.VisitorPort());
    Module().SetOwnId(kWebVisitor);
  }

  QuilletModule &Module() { return *CurrentModule(); }
  test::ChatTestClient &A() { return group.Client(test::kAlice); }
  test::ChatTestClient &B() { return group.Client(test::kBob); }

  // The visitor's row under 网站访客 in `c`'s contact tree, and his state.
  static std::optional<std::string> VisitorRow(test::ChatTestClient &c) {
    TContactTreeModel &tree = c.window->Controller().Tree();
    TGroupEntry *visitors = tree.GroupEntry(kWebVisitorGroupId);
    if (visitors == nullptr || visitors->Node == nullptr) {
      return std::nullopt;
    }
    for (const auto &child : visitors->Node->Children) {
      if (tree.VSTGetText(*child, 0) == kVisitorName.toStdString()) {
        return tree.VSTGetText(*visitors->Node, 0);
      }
    }
    return std::nullopt;
  }
  // The tree as rows of text, for failure messages.
  static std::string TreeText(test::ChatTestClient &c) {
    TContactTreeModel &tree = c.window->Controller().Tree();
    std::string out;
    for (const auto &root : tree.Roots()) {
      out += tree.VSTGetText(*root, 0) + "\n";
      for (const auto &child : root->Children) {
        out += "  " + tree.VSTGetText(*child, 0) + "\n";
      }
    }
    return out;
  }
  static std::int32_t VisitorState(test::ChatTestClient &c) {
    const TWebUserPack *pack = FindWebUser(c.globals.WebUsers, kWebVisitor);
    return pack == nullptr ? -1 : pack->State;
  }

  bool Handled(const std::string &call) {
    return test::PumpUntil([&] {
      const auto calls = sessions_->Calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }

  TMediaSessionHooks hooks_; // no camera, no sound devices opened
  test::ChatClientGroup group{DemoWithVisitor({test::kAlice, test::kBob})};
  test::TempDir dir_{"zv_quillet_e2e"};
  std::filesystem::path folder_;
  ManualClock clock_;
  RecordingSessions *sessions_ = nullptr;
  std::vector<std::string> notes_;
};

TEST_F(QuilletClientsE2E, VisitorOnlineTalksInvitedAndBusyThroughTheClients) {
  // Before the visitor's page logs in, alice lists him offline.
  ASSERT_TRUE(test::PumpUntil([&] { return VisitorRow(A()).has_value(); })) << TreeText(A());
  EXPECT_EQ(VisitorState(A()), 0);
  EXPECT_EQ(*VisitorRow(A()), "网站访客(0/1)");

  TQuillet page;
  ASSERT_EQ(page.ZVLogin(), ax::S_OK);
  ASSERT_TRUE(Module().WaitConnectIdle(std::chrono::seconds(10)));
  EXPECT_TRUE(notes_.empty());
  ax::Variant logged;
  page.ZVIsLogined(&logged);
  EXPECT_EQ(logged.num, ax::VARIANT_TRUE);

  // Both clients see 客户1000001 online in 网站访客.
  for (test::ChatTestClient *c : {&A(), &B()}) {
    SCOPED_TRACE(c->login.Name);
    ASSERT_TRUE(test::PumpUntil([&] { return VisitorState(*c) > 0; }));
    const auto row = VisitorRow(*c);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, "网站访客(1/1)");
  }
  // With his link logged in, the timer's registration is answered from
  // the visitor UDP port.
  clock_.Advance(1000);
  ASSERT_TRUE(test::PumpUntil([&] { return !Module().Transport().OwnPublic().ip.empty(); }));

  // Alice types to the visitor in her window: her words reach his link,
  // with her record ahead of them.
  A().chat->Windows().OpenChat({test::kAlice, kWebVisitor}, true);
  TChatingForm *aliceWindow = A().Window({test::kAlice, kWebVisitor});
  ASSERT_NE(aliceWindow, nullptr);
  ASSERT_TRUE(aliceWindow->IsWebChat());
  test::ChatTestClient::Send(*aliceWindow, QStringLiteral("你好"));
  ASSERT_TRUE(test::PumpUntil([&] {
    for (const TWebChatMessage &m : group.server.VisitorMessages()) {
      if (m.SenderId == test::kAlice && m.ReceiverId == kWebVisitor && m.Text == "你好") {
        return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(test::PumpUntil([&] { return Module().FindUserItem(test::kAlice).has_value(); }));
  EXPECT_EQ(Module().FindUserItem(test::kAlice)->nickName, "爱丽丝");

  // Her video invitation after the words is read in step and handed to
  // the sessions under her name.
  A().clock.Advance(kVideoDebounceMs);
  aliceWindow->btnVoideClick();
  EXPECT_TRUE(Handled("InvitedVideo 10001 爱丽丝"));

  // While the visitor holds a voice session, bob's voice invitation is
  // refused in words that his window with the visitor shows.
  TAudioHandShake held;
  held.PeerId = test::kAlice;
  Module().AudioSessions().Add(&held);
  B().chat->Windows().OpenChat({test::kBob, kWebVisitor}, true);
  TChatingForm *bobWindow = B().Window({test::kBob, kWebVisitor});
  ASSERT_NE(bobWindow, nullptr);
  B().clock.Advance(kVoiceDebounceMs);
  bobWindow->btnAuidoClick();
  const QString busy =
      QStringLiteral("该用户正在与其他用户建立语音连接，无法与您进行语音，视频和文件传输！");
  EXPECT_TRUE(test::PumpUntil([&] {
    return B().Shows({test::kBob, kWebVisitor}, busy);
  })) << test::ChatTestClient::ViewText(B().Window({test::kBob, kWebVisitor})).toStdString();
  const auto calls = sessions_->Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string &c) { return c.rfind("InvitedAudio", 0) == 0; }),
            0);
  Module().AudioSessions().Remove(&held);

  // The page goes: both clients list the visitor offline again.
  StopControlModule();
  for (test::ChatTestClient *c : {&A(), &B()}) {
    SCOPED_TRACE(c->login.Name);
    EXPECT_TRUE(test::PumpUntil([&] { return VisitorState(*c) == 0; }));
  }
}

} // namespace
} // namespace zarvelin::quillet::testing
