// The program's chat windows against the stand-in messaging server: alice
// logs in, the server hands her a contact's message (a chat window, one
// archive row), a message from a stranger (a question about him, no window)
// and a visitor's message (a visitor window); a double-click on a contact
// opens his window. The exit closes the windows and frees the waiting
// message before the chat bundle goes.
#include "client/app/client.h"
#include "client/app/program.h"
#include "client/app/tests/demo_accounts.h"
#include "client/app/tests/demo_server_test.h"
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_registry.h"
#include "client/session/client_globals.h"
#include "client/session/login_users.h"
#include "client/session/session_core.h"
#include "servers/messaging/messaging_server.h"
#include "shared/base/app_dir.h"
#include "shared/base/ini_file.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>

using namespace zarvelin;
using namespace zarvelin::messaging;
using namespace zarvelin::test;

namespace {

// A timer ticking every 20 ms inside the client's own event loop drives the test in two stages.
// Stage 0 waits for the contact tree to fill and then pushes three messages; stage 1 waits for
// their effects, copies what it sees into locals and starts the exit. The program hooks lend the
// timer its pointers to the running client and take the final counts. Assertions wait until
// RunClientProgram has returned, and the archive is read last, from the same directory.
constexpr std::int32_t kStranger = 20001;

// Builds a complete command for PushRaw. The text goes in through EncipherChatText, so that call
// has to come before the command is built from the record.
std::vector<std::uint8_t> ChatCommand(std::int32_t sender, std::initializer_list<std::int32_t> ids,
                                      const std::string &text) {
  TChatMessage m;
  m.SendTime = "2024-03-09 10:00:00";
  m.SenderId = sender;
  m.ReceiverId = kAlice;
  m.FontName = "宋体";
  m.FontSize = 9;
  m.Members = *MakeChatMembers(ids);
  EncipherChatText(m, text, "Kwopjurt");
  return BuildChatMessageCommand(m);
}

// Writes the two out parameters only when a window matches; otherwise the caller's starting values
// stay. The member set is compared as a conversation, and registered windows that are not chat
// forms are skipped.
bool HasWindow(ClientGlobals &globals, std::initializer_list<std::int32_t> ids, bool *visible,
               bool *webChat) {
  const TChatMembers set = *MakeChatMembers(ids);
  for (TClosableWindow *w : globals.ChatForms.Snapshot()) {
    auto *form = dynamic_cast<TChatingForm *>(w);
    if (form != nullptr && SameConversation(form->Members(), set)) {
      *visible = form->isVisible();
      *webChat = form->IsWebChat();
      return true;
    }
  }
  return false;
}

class ChatE2E : public test::DemoServerTest {
protected:
  void SetUp() override {
    DemoServerTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked here before its directory is used.
    if (HasFatalFailure()) {
      return;
    }
    // The login is stored before the program starts, so nobody has to type it. The database is a
    // local and closes with SetUp, ahead of the client opening its own.
    Database db = OpenClientDatabase(dir.path());
    TLoginUsers(&db, "Kwopjurt").Remember("alice", "alice123", false, true);
  }

  // Looks through the packets received so far without waiting, so a timer tick can call it
  // repeatedly. Records that do not decode are passed over.
  bool AskedAbout(std::int32_t id) const {
    for (const ReceivedPacket &p : server->Packets()) {
      if (p.code != cmdFriendOperation || p.user != kAlice) {
        continue;
      }
      auto op = TryDecodeRecord<TFriendOperation>(p.record);
      if (op && op->Kind == Wire(TFriendOpKind::AskAboutUser) && op->UserId == kAlice &&
          op->OtherUserId == id) {
        return true;
      }
    }
    return false;
  }
};

} // namespace

TEST_F(ChatE2E, MessagesAndDoubleClicksOpenChatWindows) {
  SetAppDirForTest(dir.path());
  ClientGlobals *clientGlobals = nullptr;
  TfrmMainZarvelin *form = nullptr;
  // Both counts start at 1, so the zeros expected at the end also prove that the Ended hook ran.
  std::size_t chatFormsAtEnd = 1;
  std::size_t pendingAtEnd = 1;
  int stage = 0;
  bool timedOut = false;
  // Each flag starts at the opposite of its expected value, so a window that HasWindow never finds
  // fails the test.
  bool bobVisible = true, bobWeb = true, visitorVisible = true, visitorWeb = false;
  bool davidVisible = false, davidWeb = true;
  bool strangerWindow = true;
  std::size_t parkedAtExit = 0;
  QTimer poll;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (form == nullptr) {
      return;
    }
    ClientGlobals &globals = *clientGlobals;
    TMainFormController &c = form->Controller();
    if (std::chrono::steady_clock::now() > deadline) {
      poll.stop();
      timedOut = true;
      QCoreApplication::exit(3);
      return;
    }
    // Dave's entry is needed for the later double-click, which dereferences it.
    if (stage == 0 && c.Tree().FindContactEntry(kDave) != nullptr &&
        c.Tree().GroupEntry(kWebVisitorGroupId) != nullptr) {
      server->PushRaw(kAlice, ChatCommand(kBob, {kBob, kAlice}, "你好，爱丽丝"));
      server->PushRaw(kAlice, ChatCommand(kStranger, {kStranger, kAlice}, "我是谁"));
      // Only the visitor's id at offset 0 and alice's at offset 4 are filled in; the rest of the
      // 564-byte record stays zero.
      std::vector<std::uint8_t> visitor(564, 0);
      WriteInt32(visitor, 0, kVisitor);
      WriteInt32(visitor, 4, kAlice);
      server->Push(kAlice, cmdWebChatMessage, visitor);
      // Later ticks must not push the messages again.
      stage = 1;
    } else if (stage == 1 && globals.ChatForms.Count() == 2 && AskedAbout(kStranger)) {
      // The two windows are bob's and the visitor's. Waiting for the question about the stranger
      // as well shows that his message was handled, so finding no window for him means something.
      HasWindow(globals, {kAlice, kBob}, &bobVisible, &bobWeb);
      HasWindow(globals, {kAlice, kVisitor}, &visitorVisible, &visitorWeb);
      bool v = false, w = false;
      strangerWindow = HasWindow(globals, {kAlice, kStranger}, &v, &w);
      // Dave's window is looked up in the same tick, so the double-click has to open it before
      // returning.
      c.VSTDblClick(c.Tree().FindContactEntry(kDave)->Node);
      HasWindow(globals, {kDave, kAlice}, &davidVisible, &davidWeb);
      // Counted before the exit, which frees the waiting messages.
      parkedAtExit = globals.PendingMessages.Count();
      poll.stop();
      form->Core().LoginController().Exit();
    }
  });
  poll.start(20);

  TClientProgramHooks hooks;
  hooks.Started = [&](TZarvelinClient &c) {
    clientGlobals = &c.Globals();
    form = &c.MainWindow();
  };
  hooks.Ended = [&](TZarvelinClient &c) {
    // From here on a late tick returns at once instead of touching a client that is going away.
    form = nullptr;
    chatFormsAtEnd = c.Globals().ChatForms.Count();
    pendingAtEnd = c.Globals().PendingMessages.Count();
  };
  const int rc = RunClientProgram(hooks);
  // Reset ahead of the first ASSERT, which could leave the test early and pass the directory on to
  // later tests.
  SetAppDirForTest({});

  ASSERT_FALSE(timedOut) << "stage " << stage << ", windows " << chatFormsAtEnd;
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(bobVisible) << "a message opens its window hidden";
  EXPECT_FALSE(bobWeb);
  EXPECT_TRUE(visitorWeb);
  EXPECT_FALSE(visitorVisible);
  EXPECT_FALSE(strangerWindow);
  EXPECT_TRUE(davidVisible);
  EXPECT_FALSE(davidWeb);
  EXPECT_EQ(parkedAtExit, 1u);
  // The exit closed every window and freed the waiting message.
  EXPECT_EQ(chatFormsAtEnd, 0u);
  EXPECT_EQ(pendingAtEnd, 0u);

  Database db = OpenClientDatabase(dir.path());
  auto rows = db.Prepare("SELECT SenderID, ReceiverID FROM Messages");
  ASSERT_TRUE(rows.Step());
  EXPECT_EQ(rows.ColumnInt64(0), kBob);
  EXPECT_EQ(rows.ColumnInt64(1), kAlice);
  // One row only: neither the stranger's message nor the visitor's was archived.
  EXPECT_FALSE(rows.Step());
}
