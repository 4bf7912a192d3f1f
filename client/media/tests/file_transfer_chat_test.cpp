// The chat windows' side of file transfers: boxes and lines in real chat
// views, the TF links of the view, the dialogs through TChatFormDialogs,
// and pictures of both views with a running and a finished box.
#include "client/chat/chat_document.h"
#include "client/chat/chat_view.h"
#include "client/media/file_transfer_chat.h"
#include "client/media/tests/file_transfer_rig.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace zarvelin::testing {
namespace {

// Runs whole file transfers between two real chat views, with scripted answers standing in for the
// dialogs. Each view gets its transfer window from WindowOf, and bob's goes into the rig's
// windowOverride so that offers reaching his client show in his view. A test then emits the link
// clicks a user would make, lets the rig carry packets and datagrams, and reads the result from
// the views' body text and the recorded dialogs. Answers have to be set before the click that
// needs them, because the dialogs return at once.
class ScriptedDialogs : public TChatFormDialogs {
public:
  void ShowMessage(QWidget *, const std::string &text) override { messages.push_back(text); }
  void ShowInformation(QWidget *, const std::string &text, const std::string &caption) override {
    messages.push_back(caption + ":" + text);
  }
  bool AskOkCancel(QWidget *, const std::string &, const std::string &) override { return false; }
  std::optional<std::vector<TContactChoice>>
  PickContacts(QWidget *, const TPickerAnchor &, bool,
               const std::vector<TContactChoice> &) override {
    return std::nullopt;
  }
  std::optional<fs::path> ChooseFile(QWidget *, const std::string &) override {
    return std::nullopt;
  }
  // Caption and text are joined with a colon, so one comparison covers both: the resume question
  // is expected as "提示:" followed by kResumeQuestion.
  bool AskYesNo(QWidget *, const std::string &text, const std::string &caption) override {
    questions.push_back(caption + ":" + text);
    return yes;
  }
  void ShowError(QWidget *, const std::string &text, const std::string &caption) override {
    messages.push_back(caption + ":" + text);
  }
  std::optional<fs::path> ChooseSaveFile(QWidget *, const fs::path &suggested,
                                         const std::string &suffix) override {
    saveSuggested = suggested;
    saveSuffix = suffix;
    return saveAnswer;
  }

  std::vector<std::string> messages;
  std::vector<std::string> questions;
  // With the default answer an interrupted file is continued.
  bool yes = true;
  // Left empty, it answers the save dialog as a user who cancels.
  std::optional<fs::path> saveAnswer;
  fs::path saveSuggested;
  std::string saveSuffix;
};

// A directory named in the environment wins over the compiled-in one, but only if it is not empty.
// Pending events are processed before the grab so that the picture shows the view's latest
// content.
void Save(QWidget &w, const std::string &name) {
  std::filesystem::path dir = ZARVELIN_TEST_ARTIFACTS_DIR;
  if (const char *e = std::getenv("ZARVELIN_TEST_ARTIFACTS"); e != nullptr && *e != '\0') {
    dir = e;
  }
  std::filesystem::create_directories(dir);
  QApplication::processEvents();
  w.grab().save(QString::fromStdString((dir / name).string()));
}

std::string Text(const ChatView &v) {
  return v.Document().BodyText().toStdString();
}

TEST(TransferChatWindow, BoxesLinksDialogsAndPicturesOfBothViews) {
  TransferRig rig;
  ScriptedDialogs aliceDialogs;
  ScriptedDialogs bobDialogs;
  bobDialogs.saveAnswer = rig.root / "bob-target" / "report.txt";
  ChatView aliceView;
  ChatView bobView;
  for (ChatView *v : {&aliceView, &bobView}) {
    v->resize(520, 360);
    v->show();
  }
  TChatFileTransfers aliceSide(*rig.alice.client, aliceDialogs);
  TChatFileTransfers bobSide(*rig.bob.client, bobDialogs);
  const TChatMembers members = *MakeChatMembers({kAlice, kBob});
  TChatTransferWindow &aliceWindow = aliceSide.WindowOf(aliceView, &aliceView, members);
  rig.bob.windowOverride = &bobSide.WindowOf(bobView, &bobView, members);
  // The spaces around the folder are deliberate: the suggested path checked further down has none,
  // so the setting must be trimmed before use.
  rig.bob.settings.SaveFilePath = "  " + (rig.root / "bob-target").string() + " ";

  // The offer shows this size as 292 K: 300000 / 1024 is 292.97, cut to whole units.
  const Bytes data = TransferRig::Random(300000, 4);
  const fs::path src = rig.WriteSource("report.txt", data);
  auto sent = rig.alice.client->SendFile(aliceWindow, kBob, "鲍勃", src, true);
  ASSERT_TRUE(sent);
  const QString id = QString::fromStdString(sent->TaskId());
  rig.Drain();
  EXPECT_NE(Text(aliceView).find("您要给 鲍勃 发送文件："), std::string::npos);
  EXPECT_NE(Text(bobView).find("爱丽丝 要给您发送文件：report.txt（292 K）"), std::string::npos);
  EXPECT_NE(Text(bobView).find("等待您的回应..."), std::string::npos);

  // Bob clicks 接受: the save dialog opens on the saving folder.
  emit bobView.ActionLinkClicked(ChatLinkWord::TFAccept, id);
  rig.DeliverLink();
  EXPECT_EQ(bobDialogs.saveSuggested, rig.root / "bob-target" / "report.txt");
  EXPECT_EQ(bobDialogs.saveSuffix, "txt");
  // The cache holds nothing of this file yet, so accepting it must not bring up the resume
  // question.
  EXPECT_TRUE(bobDialogs.questions.empty());
  auto t = Only(*rig.bob.client);
  ASSERT_TRUE(t && t->Running());
  rig.clock.Advance(1000);
  // Stops at half of the 300000 bytes, so that both pictures catch the box while it is still
  // running.
  while (t->BytesDone() < 150000) {
    ASSERT_TRUE(rig.net.DeliverOne());
  }
  EXPECT_NE(Text(bobView).find("已传输 "), std::string::npos);
  Save(aliceView, "file_transfer_alice_running.png");
  Save(bobView, "file_transfer_bob_running.png");

  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_EQ(TransferRig::ReadAll(*bobDialogs.saveAnswer), data);
  EXPECT_NE(Text(bobView).find("已完成"), std::string::npos);
  EXPECT_NE(Text(bobView).find("打开所在文件夹"), std::string::npos);
  EXPECT_NE(Text(bobView).find("您成功的从 爱丽丝 处接收了"), std::string::npos);
  EXPECT_NE(Text(aliceView).find("文件发送完毕"), std::string::npos);
  Save(aliceView, "file_transfer_alice_done.png");
  Save(bobView, "file_transfer_bob_done.png");
}

TEST(TransferChatWindow, ResumeQuestionAndClosingThroughTheChatSide) {
  TransferRig rig;
  ScriptedDialogs aliceDialogs;
  ScriptedDialogs bobDialogs;
  bobDialogs.saveAnswer = rig.root / "bob-target" / "x.bin";
  ChatView aliceView;
  ChatView bobView;
  TChatFileTransfers aliceSide(*rig.alice.client, aliceDialogs);
  TChatFileTransfers bobSide(*rig.bob.client, bobDialogs);
  const TChatMembers members = *MakeChatMembers({kAlice, kBob});
  TChatTransferWindow &aliceWindow = aliceSide.WindowOf(aliceView, &aliceView, members);
  rig.bob.windowOverride = &bobSide.WindowOf(bobView, &bobView, members);
  // Exactly 25 full blocks of 19500 bytes, more than the 20 slots can take at once.
  const Bytes data = TransferRig::Random(25 * 19500, 4);
  const fs::path src = rig.WriteSource("x.bin", data);

  // A first try interrupted by closing bob's window.
  auto sent = rig.alice.client->SendFile(aliceWindow, kBob, "鲍勃", src, true);
  rig.Drain();
  emit bobView.ActionLinkClicked(ChatLinkWord::TFAccept, QString::fromStdString(sent->TaskId()));
  rig.DeliverLink();
  auto t = Only(*rig.bob.client);
  // The resume position leaves 0 only when the first block is complete, since it is the start of
  // the lowest unfinished block. Interrupting earlier would leave nothing to continue, and the
  // second try would ask no question.
  while (t->ResumePosition() == 0) {
    ASSERT_TRUE(rig.net.DeliverOne());
  }
  bobSide.Closing(bobView);
  EXPECT_EQ(rig.bob.SentCount(cmdFileInterrupt), 1);
  // Drops the datagrams still under way, which leaves the interrupt for Drain to carry to alice.
  rig.net.queue.clear();
  rig.Drain();
  EXPECT_NE(Text(aliceView).find("对方中断了此文件的传输"), std::string::npos);

  // Again: the question comes through the dialogs, answered Yes.
  rig.bob.windowOverride = &bobSide.WindowOf(bobView, &bobView, members);
  sent = rig.alice.client->SendFile(aliceWindow, kBob, "鲍勃", src, true);
  rig.Drain();
  emit bobView.ActionLinkClicked(ChatLinkWord::TFAccept, QString::fromStdString(sent->TaskId()));
  // The question is asked during the click itself, so it can be checked before anything more is
  // delivered.
  ASSERT_EQ(bobDialogs.questions.size(), 1u);
  EXPECT_EQ(bobDialogs.questions[0], std::string("提示:") + kResumeQuestion);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_EQ(TransferRig::ReadAll(*bobDialogs.saveAnswer), data);

  // A third offer, closed by alice: cancelled.
  sent = rig.alice.client->SendFile(aliceWindow, kBob, "鲍勃", src, true);
  rig.Drain();
  // Bob has not accepted, so closing alice's view withdraws the offer with a cancel; the running
  // transfer above ended with an interrupt instead.
  aliceSide.Closing(aliceView);
  rig.Drain();
  EXPECT_EQ(rig.alice.SentCount(cmdFileCancel), 1);
  EXPECT_NE(Text(bobView).find("对方已取消发送此文件"), std::string::npos);
}

} // namespace
} // namespace zarvelin::testing
