// The client and the programs beside it, over the window endpoints: the
// chat launcher's request (copy data, and the built webzv), message 2259 to
// the main window, and the built meeting-room stand-in kx steered by a
// logged-in client.
#include "client/app/tests/chat_clients_rig.h"

#include "client/chat/web_chat_hand_off.h"
#include "client/session/meeting_rooms.h"
#include "client/session/room_tree_model.h"
#include "shared/platform/window_endpoint.h"
#include "shared/protocol/web_chat_request.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

namespace fs = std::filesystem;

// The result holds exactly one encoded record and nothing after it, so the first test can make it
// too short by dropping a single byte.
std::vector<std::uint8_t> RequestData(std::int32_t userId, const std::string &nick,
                                      const std::string &text) {
  const auto record = EncodeRecord(TWebChatRequest{userId, nick, text});
  return {record.begin(), record.end()};
}

// The two zeros fill the fields that other messages use for their parameters, as in
// {kKXEnterRoomMessage, 7, 7, 0, {}}; a copy-data message carries its meaning in `kind` and the
// bytes.
TWindowMessage CopyData(std::uint32_t kind, std::vector<std::uint8_t> data) {
  return {kWmCopyData, 0, 0, kind, std::move(data)};
}

// Sends from another thread while this (the UI) thread runs the event loop.
TSendOutcome SendPumped(const char *windowClass, const TWindowMessage &m, const fs::path &folder) {
  // The async policy matters: a deferred call would never report ready to the poll below and would
  // run on this thread in get(). The reference captures hold because get() returns before the
  // arguments go out of scope.
  auto outcome = std::async(std::launch::async, [&] {
    return SendWindowMessage(windowClass, m, kSendWindowMessageTimeoutMs, folder);
  });
  // The client's window lives on this thread, so waiting in get() straight away would keep it from
  // answering the send. The zero wait just polls between event-loop turns.
  PumpUntil([&] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return outcome.get();
}

// The kind-7 questions `user` sent, as records.
std::vector<messaging::ReceivedPacket> KindSevenFrom(const messaging::MessagingServer &server,
                                                     std::int32_t user) {
  std::vector<messaging::ReceivedPacket> out;
  for (const messaging::ReceivedPacket &p : server.Packets()) {
    // The server's packet list is a snapshot of what has come in so far, so the tests call
    // Sentinel before they check that nothing was sent.
    if (p.code != cmdFriendOperation || p.user != user) {
      continue;
    }
    auto op = TryDecodeRecord<TFriendOperation>(p.record);
    if (op && op->Kind == Wire(TFriendOpKind::AskAboutUser)) {
      out.push_back(p);
    }
  }
  return out;
}

QString InputText(TChatingForm *form) {
  // A missing window becomes a readable text, so a comparison fails with "<no window>" instead of
  // dereferencing null.
  return form != nullptr ? form->InputEdit()->toPlainText() : QString("<no window>");
}

// Holds one server with its clients and a temporary tree of endpoint folders. SetUp logs nobody
// in: each test calls Start with the accounts it needs, and may replace Configure before that.
class CompanionE2E : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    auto loaded = messaging::LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
    ASSERT_TRUE(loaded) << error;
    group = std::make_unique<ChatClientGroup>(std::move(*loaded));
    // Every client binds its main window's endpoint in a folder of its own.
    group->Configure = [this](std::int32_t id, TZarvelinClientConfig &c) {
      c.BindWindowEndpoint = true;
      c.EndpointFolder = Folder(id);
    };
  }
  // $XDG_RUNTIME_DIR/zarvelin of one client.
  fs::path Folder(std::int32_t id) {
    // For alice this is <runtime>/10001/zarvelin. Only the parent is created here; it is also what
    // a child program needs as XDG_RUNTIME_DIR. Repeated calls give the same path and do no harm.
    const fs::path runtimeDir = runtime.path() / std::to_string(id);
    fs::create_directories(runtimeDir);
    return runtimeDir / "zarvelin";
  }
  ChatTestClient &C(std::int32_t id) { return group->Client(id); }
  // All clients share one window class, so the folder alone decides which client gets the message.
  TSendOutcome SendTo(std::int32_t id, const TWindowMessage &m) {
    return SendPumped(kClientWindowClass, m, Folder(id));
  }

  // Declared before `group` so that it is destroyed after it: the clients' endpoint folders must
  // outlast the clients.
  test::TempDir runtime{"zv_run"};
  std::unique_ptr<ChatClientGroup> group;
};

TEST_F(CompanionE2E, CopyDataOfAnotherKindOrTooShortIsIgnored) {
  ASSERT_TRUE(group->Start({kAlice}));
  ChatTestClient &alice = C(kAlice);
  ASSERT_TRUE(alice.client->WindowEndpoint()->Bound()) << alice.client->WindowEndpoint()->Error();
  std::vector<std::uint8_t> shortData = RequestData(kBob, "鲍勃", "你好");
  shortData.pop_back();
  // Each case breaks one condition: a record one byte short, another data kind with a valid
  // record, the user's own id, user id 0, and a message that is not copy data at all.
  const TWindowMessage cases[] = {
      CopyData(kWebChatDataKind, shortData),
      CopyData(21, RequestData(kBob, "鲍勃", "你好")),
      CopyData(kWebChatDataKind, RequestData(kAlice, "me", "你好")),
      CopyData(kWebChatDataKind, RequestData(0, "nobody", "你好")),
      {5000, 1, 1, 0, {}},
  };
  for (const TWindowMessage &m : cases) {
    const TSendOutcome out = SendTo(kAlice, m);
    // Done with result 0 means the message was delivered and answered but not taken up; an
    // accepted request answers 1, as the next test shows.
    EXPECT_EQ(out.Status, TSendStatus::Done) << out.Error;
    EXPECT_EQ(out.Result, 0);
  }
  ASSERT_TRUE(alice.Sentinel(group->server));
  EXPECT_EQ(alice.Window({kAlice, kBob}), nullptr);
  EXPECT_TRUE(KindSevenFrom(group->server, kAlice).empty());
  EXPECT_FALSE(alice.chat->Router().PendingChatRequest());
}

TEST_F(CompanionE2E, ARequestForAContactOpensHisChatWithTheTextAndAsksNothing) {
  ASSERT_TRUE(group->Start({kAlice}));
  ChatTestClient &alice = C(kAlice);
  const TSendOutcome out =
      SendTo(kAlice, CopyData(kWebChatDataKind, RequestData(kBob, "鲍勃", "你好")));
  EXPECT_EQ(out.Status, TSendStatus::Done) << out.Error;
  EXPECT_EQ(out.Result, 1);
  TChatingForm *form = alice.Window({kAlice, kBob});
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(InputText(form), QString("你好"));
  // A second request appends its text to the same window.
  SendTo(kAlice, CopyData(kWebChatDataKind, RequestData(kBob, "鲍勃", "，在吗")));
  // The first text stays in the input: "你好" followed by "，在吗" gives "你好，在吗".
  EXPECT_EQ(InputText(alice.Window({kAlice, kBob})), QString("你好，在吗"));
  ASSERT_TRUE(alice.Sentinel(group->server));
  EXPECT_TRUE(KindSevenFrom(group->server, kAlice).empty()) << "nothing went to the server";
}

TEST_F(CompanionE2E, ARequestForAStrangerAsksTheServerAndOpensTheChatOnItsAnswer) {
  ASSERT_TRUE(group->Start({kBob}));
  ChatTestClient &bob = C(kBob);
  // Dave must be a stranger to bob; for a contact the chat opens at once and no question goes to
  // the server.
  ASSERT_FALSE(bob.IsContact(kDave));
  // Twelve characters: 24 GBK bytes, of which 20 go out.
  const std::string nick = "大卫大卫大卫大卫大卫大卫";
  const TSendOutcome out =
      SendTo(kBob, CopyData(kWebChatDataKind, RequestData(kDave, nick, "你好，大卫")));
  EXPECT_EQ(out.Status, TSendStatus::Done) << out.Error;
  // The send is already answered by now, but the window waits for the server's reply, hence the
  // second round of pumping.
  ASSERT_TRUE(PumpUntil([&] { return bob.Window({kBob, kDave}) != nullptr; }));
  EXPECT_EQ(InputText(bob.Window({kBob, kDave})), QString("你好，大卫"));
  EXPECT_FALSE(bob.chat->Router().PendingChatRequest());

  const auto questions = KindSevenFrom(group->server, kBob);
  // Fatal on purpose, since the checks below index questions[0]. The size check then leaves 101 -
  // 8 - 1 = 92 bytes for the record.
  ASSERT_EQ(questions.size(), 1u);
  // Marker, code and the record: 101 bytes on the wire.
  EXPECT_EQ(8 + 1 + questions[0].record.size(), 101u);
  const auto op = TryDecodeRecord<TFriendOperation>(questions[0].record);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->UserId, kBob);
  EXPECT_EQ(op->OtherUserId, kDave);
  // Two GBK bytes a character: 20 bytes keep ten of the twelve characters, so five of the six
  // pairs remain and no character is split.
  EXPECT_EQ(op->Name, "大卫大卫大卫大卫大卫");
  // The length counts bytes after the cut, 20 rather than 24 or the ten characters.
  EXPECT_EQ(questions[0].record[12], 20) << "the nick name's length byte";
  EXPECT_EQ(op->GroupId, kWebChatAskGroup);
}

TEST_F(CompanionE2E, ANewerRequestReplacesTheOneThatWaits) {
  ASSERT_TRUE(group->Start({kBob}));
  ChatTestClient &bob = C(kBob);
  // Both arrive before the server's first answer can.
  for (const char *text : {"第一", "第二"}) {
    // Calls the handler directly instead of SendTo, which runs the event loop and could let the
    // first answer in between the two requests.
    bob.client->HandleWindowMessage(CopyData(kWebChatDataKind, RequestData(kDave, "大卫", text)));
  }
  ASSERT_TRUE(bob.chat->Router().PendingChatRequest());
  EXPECT_EQ(bob.chat->Router().PendingChatRequest()->Text, "第二");
  ASSERT_TRUE(PumpUntil([&] { return bob.Window({kBob, kDave}) != nullptr; }));
  ASSERT_TRUE(bob.Sentinel(group->server));
  // Replacing the waiting request does not take back its question: both reach the server, yet the
  // input below holds "第二" alone, not the two texts joined.
  ASSERT_TRUE(PumpUntil([&] { return KindSevenFrom(group->server, kBob).size() == 2; }));
  EXPECT_EQ(InputText(bob.Window({kBob, kDave})), QString("第二"));
}

TEST_F(CompanionE2E, TheBuiltWebzvPutsTheTextIntoAlicesChatWithBob) {
  ASSERT_TRUE(group->Start({kAlice}));
  ChatTestClient &alice = C(kAlice);
  QProcess webzv;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The launcher's default folder: $XDG_RUNTIME_DIR/zarvelin.
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(Folder(kAlice).parent_path().string()));
  webzv.setProcessEnvironment(env);
  webzv.start(ZARVELIN_WEBZV_PROGRAM, {"x", "10002", "鲍勃", "你好"});
  ASSERT_TRUE(webzv.waitForStarted());
  // Pumps rather than calling waitForFinished, because webzv's message has to be answered by the
  // client on this very thread.
  ASSERT_TRUE(PumpUntil([&] { return webzv.state() == QProcess::NotRunning; }));
  EXPECT_EQ(webzv.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(webzv.exitCode(), 0) << webzv.readAllStandardError().toStdString();
  EXPECT_EQ(InputText(alice.Window({kAlice, kBob})), QString("你好"));
}

TEST_F(CompanionE2E, Message2259ToTheMainWindowEntersTheRoom) {
  ASSERT_TRUE(group->Start({kAlice}));
  // The meeting-room program's window beside the client's.
  QtUiDispatcher kxUi;
  std::vector<TWindowMessage> kxSeen;
  TWindowEndpoint::Options o;
  o.Folder = Folder(kAlice);
  // Bound in alice's folder under the meeting room's class, so her client finds a meeting-room
  // window already there and passes the message on to it.
  TWindowEndpoint kx(
      kMeetingRoomWindowClass, kxUi,
      [&](const TWindowMessage &m) {
        kxSeen.push_back(m);
        return 0;
      },
      o);
  ASSERT_TRUE(kx.Bound()) << kx.Error();
  const TSendOutcome out = SendTo(kAlice, {kKXEnterRoomMessage, 7, 7, 0, {}});
  EXPECT_EQ(out.Status, TSendStatus::Done) << out.Error;
  // Done covers the client's own answer; the forwarded message arrives separately and needs more
  // event-loop turns.
  ASSERT_TRUE(PumpUntil([&] { return !kxSeen.empty(); }));
  EXPECT_EQ(kxSeen[0], (TWindowMessage{kKXEnterRoomMessage, 7, 7, 0, {}}));
  // The endpoint stops before the dispatcher it was given, and both before `kxSeen`, which its
  // handler fills, goes away.
  kx.Stop();
  kxUi.Stop();
}

TEST_F(CompanionE2E, ASecondClientRunsWithoutAnEndpoint) {
  // Replaces the configuration from SetUp, before Start, so that both clients claim the same
  // folder. Alice is started first and gets the endpoint; bob's bind fails but his client still
  // starts.
  group->Configure = [this](std::int32_t, TZarvelinClientConfig &c) {
    c.BindWindowEndpoint = true;
    c.EndpointFolder = Folder(kAlice);
  };
  ASSERT_TRUE(group->Start({kAlice, kBob}));
  EXPECT_TRUE(C(kAlice).client->WindowEndpoint()->Bound());
  EXPECT_FALSE(C(kBob).client->WindowEndpoint()->Bound());
  // Requests still reach the first one.
  SendTo(kAlice, CopyData(kWebChatDataKind, RequestData(kBob, "鲍勃", "你好")));
  EXPECT_NE(C(kAlice).Window({kAlice, kBob}), nullptr);
}

// Starts the suite's programs as child processes whose output the test
// reads, with the test's endpoint folder and the program's folder as AppDir.
class ChildProcessDesktop final : public TDesktop {
public:
  explicit ChildProcessDesktop(fs::path runtime) : runtime_(std::move(runtime)) {}
  bool StartProgram(const fs::path &program, const std::vector<std::string> &args) override {
    // Recorded before the start is tried, so `started` counts attempts, including failed ones.
    started.push_back(program);
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_.string()));
    // The parent is taken from the path as given, without resolving links: for the link in alice's
    // folder, AppDir is her folder and not the one kx was built in.
    env.insert("ZARVELIN_APPDIR", QString::fromStdString(program.parent_path().string()));
    p->setProcessEnvironment(env);
    QStringList list;
    for (const std::string &a : args) {
      list << QString::fromStdString(a);
    }
    p->start(QString::fromStdString(program.string()), list);
    const bool ok = p->waitForStarted();
    if (program.filename() == "kx") {
      // Borrowed from `processes`. The vector may move its unique_ptrs as it grows, but the
      // QProcess itself stays where it is.
      kx = p.get();
    }
    processes.push_back(std::move(p));
    return ok;
  }
  // What kx printed so far.
  std::string Output() {
    // Reading drains the process's buffer, so the text is collected in `output_`; otherwise a line
    // seen by one call would be lost to the next.
    if (kx != nullptr) {
      output_ += kx->readAllStandardOutput().toStdString();
    }
    return output_;
  }

  std::vector<fs::path> started;
  std::vector<std::unique_ptr<QProcess>> processes;
  QProcess *kx = nullptr;

private:
  fs::path runtime_;
  std::string output_;
};

TEST(MeetingRoomE2E, TheBuiltKxStartsEntersARoomAndEndsWhenAliceLeaves) {
  std::string error;
  auto fixture = messaging::LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
  ASSERT_TRUE(fixture) << error;
  messaging::MessagingServer server(std::move(*fixture));
  ASSERT_TRUE(server.Start(0, &error)) << error;
  test::TempDir runtime("zv_run");
  const fs::path folder = runtime.path() / "zarvelin";
  // Declared before `alice`, whose client is handed its address, so it outlives her on an early
  // return from a failed assertion too.
  ChildProcessDesktop desktop(runtime.path());
  auto alice =
      std::make_unique<ChatTestClient>(server, kAlice, &desktop, [&](TZarvelinClientConfig &c) {
        c.BindWindowEndpoint = true;
        c.EndpointFolder = folder;
      });
  // Puts kx into alice's own folder, the path under which the client starts it and which kxStarts
  // counts.
  fs::create_symlink(ZARVELIN_KX_PROGRAM, alice->dir.path() / "kx");
  ASSERT_TRUE(alice->LogIn());

  const fs::path kxProgram = alice->dir.path() / "kx";
  auto kxStarts = [&] {
    return std::count(desktop.started.begin(), desktop.started.end(), kxProgram);
  };
  // The menu's "启动视频会议": room 0, with no meeting-room program running.
  alice->client->MeetingRooms().EnterMeetingRoom(0);
  ASSERT_EQ(kxStarts(), 1);
  ASSERT_TRUE(PumpUntil([&] {
    // Waits for the window as well as the printed line: the later room click must find kx's
    // window, or it would count as no program running and start a second one.
    return desktop.Output().find("kx: room 0 for alice\n") != std::string::npos &&
           FindWindow(kMeetingRoomWindowClass, folder);
  })) << desktop.Output();
  EXPECT_NE(desktop.Output().find("kx: password hash ok\n"), std::string::npos);

  // A click on room 2 of the room tree.
  TMainFormController &controller = alice->window->Controller();
  // Points into an entry the controller owns, so it is used at once and not kept past the click.
  const TRoomEntry *room = nullptr;
  for (const auto &entry : controller.Rooms().Entries()) {
    if (entry->RoomId == 2) {
      room = entry.get();
    }
  }
  ASSERT_NE(room, nullptr);
  controller.RoomClick(*room);
  ASSERT_TRUE(PumpUntil([&] {
    return desktop.Output().find("kx: enter room 2\n") != std::string::npos;
  })) << desktop.Output();
  EXPECT_EQ(kxStarts(), 1) << "kx was running: no second start";

  // Alice's main window goes with her client.
  alice->EndSession();
  alice->client.reset();
  ASSERT_NE(desktop.kx, nullptr);
  QProcess &kx = *desktop.kx;
  // Blocking is fine here: the client is gone, so nothing on this thread has to answer kx while it
  // ends.
  ASSERT_TRUE(kx.waitForFinished(20'000)) << desktop.Output();
  EXPECT_EQ(kx.exitCode(), 0);
  EXPECT_NE(desktop.Output().find("kx: user 10001 left\n"), std::string::npos) << desktop.Output();
  // The endpoint's entry in the folder is named after the window class; its absence shows that kx
  // removed it on leaving.
  EXPECT_FALSE(fs::exists(folder / kMeetingRoomWindowClass));
  // The rest of the client's rig goes before the server it was built on is stopped.
  alice.reset();
  server.Stop();
  TSocketListen::WaitAllEnded(std::chrono::seconds(10));
}

} // namespace
