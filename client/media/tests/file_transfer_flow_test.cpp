// The transfer engine's resume, offer checks, view texts, mover and the
// ends of a transfer (refuse, cancel, interrupt, window closing).
#include "client/media/tests/file_transfer_rig.h"

#include <gtest/gtest.h>

#include "shared/protocol/session_records.h"

#include <cerrno>

namespace zarvelin::testing {
namespace {

// Covers what surrounds the plain flow of chunks: resuming from the cached temporary file,
// checking offers from outside, pictures that are taken without asking, the texts of the boxes,
// moving the finished file, and the ways a transfer ends early. The tests drive the two clients
// through links and incoming records, then compare window contents, sent packets and files on
// disk. A temporary file lies in the cache under its file key, with a note of sender, size and
// position beside it in a ".part" file, and the resume tests depend on both. Blocking the net
// keeps a transfer running for as long as a test needs it.
fs::path TempOf(TransferRig &rig, const std::string &key) {
  return rig.bob.appDir / "Cache" / key;
}

// Delivers datagrams until bob's transfer has `part` of the file.
void RunUntilShare(TransferRig &rig, TTransmitFile &t, double part) {
  while (static_cast<double>(t.BytesDone()) < part * static_cast<double>(t.FileSize())) {
    // Fails when nothing is left to deliver, which also ends the loop. ASSERT returns from this
    // helper only, so the calling test goes on.
    ASSERT_TRUE(rig.net.DeliverOne());
  }
}

// Finds the position up to which the file has no gaps. Slots that have filled their block are
// skipped, and if all have, the end of the allocated range is the answer. Example: with slot 1
// already on the block at 390000 and slot 2 still inside 19500 to 39000, the result is 19500,
// whatever later blocks hold.
std::int64_t LowestBlockStart(const TTransmitFile &t) {
  std::int64_t lowest = t.AllocatedEnd();
  for (int s = 1; s <= t.SlotCount(); ++s) {
    if (t.Slot(s).Current < t.Slot(s).BlockEnd) {
      lowest = std::min<std::int64_t>(lowest, t.Slot(s).BlockStart);
    }
  }
  return lowest;
}

std::vector<TFileAck> AcksAfter(const TransferRig &rig, std::size_t from) {
  std::vector<TFileAck> out;
  for (std::size_t i = from; i < rig.net.sent.size(); ++i) {
    if (rig.net.sent[i].code == cmdFileAck) {
      out.push_back(*TryDecodeRecord<TFileAck>(rig.net.sent[i].body));
    }
  }
  return out;
}

// Holds one interrupted transfer and the second offer of the same file. Interrupted has to run
// before OfferedAgain where a test wants something to resume; both use the same data, so name and
// size, and with them the key, stay the same.
class ResumeTest : public ::testing::Test {
protected:
  // 25 full blocks and one of 11 bytes. With more blocks than slots, some slots have moved on when
  // the cut comes, and finished blocks lie behind an unfinished one.
  static constexpr std::size_t kSize = 25 * 19500 + 11;
  TransferRig rig{17};
  Bytes data = TransferRig::Random(kSize, 77);
  std::string key;
  std::int64_t cut = 0;

  // Bob interrupts at about 90 %, when some slots work on later blocks.
  void Interrupted() {
    auto t = OfferAndAccept(rig, data);
    ASSERT_TRUE(t);
    key = t->FileKey();
    RunUntilShare(rig, *t, 0.9);
    cut = LowestBlockStart(*t);
    // A cut at 0 would leave nothing to resume, and the tests built on this would prove nothing.
    ASSERT_GT(cut, 0);
    EXPECT_EQ(t->ResumePosition(), cut);
    const auto before = rig.bob.sentPackets.size();
    ASSERT_TRUE(rig.bob.client->HandleLink("TFStop_" + t->TaskId()));
    ASSERT_EQ(rig.bob.sentPackets.size(), before + 1);
    EXPECT_EQ(rig.bob.sentPackets.back().code, cmdFileInterrupt);
    EXPECT_EQ(BuildClientPacket(cmdFileInterrupt, rig.bob.sentPackets.back().body).size(), 101u);
    // The temporary file is cut back to the last position without gaps. Blocks already received
    // beyond it are given up and fetched again, so every byte in the file can be relied on when
    // resuming.
    EXPECT_EQ(fs::file_size(TempOf(rig, key)), static_cast<std::uintmax_t>(cut));
    rig.net.queue.clear();
    rig.Drain();
    EXPECT_EQ(rig.alice.window.inner["Percent_" + t->TaskId()], "对方中断了此文件的传输");
    EXPECT_EQ(rig.bob.window.inner["Percent_" + t->TaskId()], "您中断了此文件的传输");
    EXPECT_EQ(rig.alice.client->Count(), 0u);
    EXPECT_EQ(rig.bob.client->Count(), 0u);
  }

  // Alice offers again and bob accepts; the first requests after it.
  std::shared_ptr<TTransmitFile> OfferedAgain() {
    // Remembers the length of the log, so that the requests of the first try are left out.
    const auto sentBefore = rig.net.sent.size();
    auto t = OfferAndAccept(rig, data);
    firstAsks = AcksAfter(rig, sentBefore);
    return t;
  }
  std::vector<TFileAck> firstAsks;
};

TEST_F(ResumeTest, YesContinuesFromTheCutCountingOnlyNewBytesForTheSpeed) {
  Interrupted();
  auto t = OfferedAgain();
  ASSERT_TRUE(t);
  EXPECT_EQ(rig.bob.window.resumeAsked, 1);
  ASSERT_FALSE(firstAsks.empty());
  EXPECT_EQ(firstAsks.front().Offset, cut);
  EXPECT_EQ(firstAsks.front().BytesDone, cut);
  // The resumed bytes count as done at once, but SpeedBase keeps them apart so that they do not
  // count as transferred in this run.
  EXPECT_EQ(t->BytesDone(), cut);
  EXPECT_EQ(t->SpeedBase(), cut);
  // A progress display a second in: percent of every byte, speed of the new.
  rig.clock.Advance(1000);
  const auto before = t->BytesDone();
  // Some deliveries only carry a request to alice, so the loop goes on until a chunk has really
  // raised bob's count.
  while (t->BytesDone() == before) {
    ASSERT_TRUE(rig.net.DeliverOne());
  }
  const std::int64_t done = t->BytesDone();
  EXPECT_EQ(rig.bob.window.widths["Completed_" + t->TaskId()],
            std::to_string(done * 100 / static_cast<std::int64_t>(kSize)) + "%");
  // One second has passed, so the speed equals the new bytes alone. If one chunk of 1300 came in,
  // the text shows the speed for 1300, while the done and remaining amounts include the part
  // before the cut.
  EXPECT_EQ(rig.bob.window.inner["Percent_" + t->TaskId()],
            "已传输 " + TTransmitFile::CountText(done) + "，剩余 " +
                TTransmitFile::CountText(static_cast<std::int64_t>(kSize) - done) + "，速度 " +
                TTransmitFile::SpeedText(done - cut));
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), data);
  EXPECT_FALSE(fs::exists(TempOf(rig, key)));
  EXPECT_FALSE(fs::exists(TempOf(rig, key).string() + ".part"));
}

// Declining the question must discard the old bytes: the count and the first request start at 0.
// The question itself is still asked once.
TEST_F(ResumeTest, NoStartsFromZeroWithAnEmptyFile) {
  Interrupted();
  rig.bob.window.resumeAnswer = false;
  auto t = OfferedAgain();
  ASSERT_TRUE(t);
  EXPECT_EQ(rig.bob.window.resumeAsked, 1);
  EXPECT_EQ(t->BytesDone(), 0);
  ASSERT_FALSE(firstAsks.empty());
  EXPECT_EQ(firstAsks.front().Offset, 0);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), data);
}

TEST_F(ResumeTest, TempFileGrownWithHolesBehindItsNoteStillEndsIdentical) {
  Interrupted();
  {
    // Opened for reading and writing, so the existing bytes are kept. The write at 487411 makes
    // the file 487418 bytes long and leaves a hole after the cut. The surrounding block closes the
    // stream before the size is read.
    std::fstream f(TempOf(rig, key), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kSize - 100));
    f.write("garbage", 7);
  }
  ASSERT_GT(fs::file_size(TempOf(rig, key)), static_cast<std::uintmax_t>(cut));
  auto t = OfferedAgain();
  ASSERT_TRUE(t);
  // The position comes from the note. Going by the file's length would take the hole and the
  // garbage for received data.
  EXPECT_EQ(t->BytesDone(), cut);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), data);
}

TEST_F(ResumeTest, NoteOfAnotherSenderOrSizeBringsNoQuestion) {
  Interrupted();
  const fs::path note = TempOf(rig, key).string() + ".part";
  // The first note names another sender, the second a size that is not this file's, and the third
  // cannot be read as a note. In each case the transfer starts from 0 without asking, although a
  // temporary file is there.
  for (const std::string &text : std::vector<std::string>{
           "sender=999\nsize=" + std::to_string(kSize) + "\nposition=" + std::to_string(cut) + "\n",
           "sender=10001\nsize=5\nposition=5\n", std::string("nonsense")}) {
    SCOPED_TRACE(text);
    std::ofstream(note, std::ios::binary) << text;
    rig.net.blocked = true; // only the acceptance is wanted here
    auto t = OfferedAgain();
    ASSERT_TRUE(t);
    EXPECT_EQ(rig.bob.window.resumeAsked, 0);
    EXPECT_EQ(t->BytesDone(), 0);
    ASSERT_FALSE(firstAsks.empty());
    EXPECT_EQ(firstAsks.front().Offset, 0);
    // Ends this round's transfer, because a running one with the same key would make the next
    // acceptance be refused.
    rig.bob.client->HandleLink("TFStop_" + t->TaskId());
    rig.net.blocked = false;
    rig.net.queue.clear();
    rig.Drain();
    ASSERT_TRUE(rig.BothIdle());
  }
}

// Declared ahead of its definition because the next test already needs it.
Bytes OfferBody(const std::function<void(TFileOffer &)> &change);

// The key depends on name and size but not on the sender, so offers from two people can lead to
// the same temporary file. The second may be shown, but it must not run while the first one writes
// there.
TEST_F(ResumeTest, AcceptingAKeyThatAnotherTransferWritesIsRefusedWithABox) {
  rig.net.blocked = true;
  auto first = OfferAndAccept(rig, data);
  ASSERT_TRUE(first && first->Running());
  // Another sender offers a file of the same name and size: the same
  // temporary file.
  rig.bob.client->HandleFileInvite(OfferBody([&](TFileOffer &o) {
    o.SenderId = 10003;
    o.FileKey = first->FileKey();
    o.TaskId = "10003_10002_" + first->FileKey() + "_5";
    o.FileName = "f.bin";
    o.FileSize = static_cast<std::int64_t>(kSize);
  }));
  auto second = rig.bob.client->FindFileTransfer("10003_10002_" + first->FileKey() + "_5");
  ASSERT_NE(second, nullptr);
  rig.bob.client->HandleLink("TFAccept_" + second->TaskId());
  EXPECT_FALSE(second->Running());
  ASSERT_EQ(rig.bob.window.infos.size(), 1u);
  EXPECT_EQ(rig.bob.window.infos[0], kSameTransferRunning);
  EXPECT_EQ(rig.bob.client->Count(), 2u); // the offer stays open
  // Only the first acceptance opened the save dialog; the second was refused before it got that
  // far.
  EXPECT_EQ(rig.bob.window.saveAsked, 1);
}

// ---- Offers from outside ----

Bytes OfferBody(const std::function<void(TFileOffer &)> &change) {
  // Starts from a valid offer of alice to bob, so a test states only what it changes.
  TFileOffer o;
  o.ReceiverId = kBob;
  o.SenderId = kAlice;
  o.FileKey = MakeFileKey("x.txt", 10);
  o.TaskId = "10001_10002_" + o.FileKey + "_1";
  o.FileName = "x.txt";
  o.FileSize = 10;
  o.Members = *MakeChatMembers({kAlice, kBob});
  o.LocalIP = "127.0.0.1";
  o.LocalPort = 5;
  // Comes after the key and the task id are filled in. Changing the name or the size here does not
  // renew them; a caller that wants them to match has to set them too.
  change(o);
  const auto b = EncodeRecord(o);
  return Bytes(b.begin(), b.end());
}

// Names are reduced to their last part, for either kind of slash, and the offer is shown under
// that. If no usable name is left, or the key, the task id or the receiver does not fit, the offer
// is dropped without a reply, a line or a transfer.
TEST(TransferOffer, HostileOffersAreIgnoredOrCut) {
  struct Row {
    const char *name;
    std::function<void(TFileOffer &)> change;
    const char *shownName; // nullptr: ignored
  };
  const Row rows[] = {
      {"key with a path", [](TFileOffer &o) { o.FileKey = "../../x"; }, nullptr},
      {"key of 31 digits", [](TFileOffer &o) { o.FileKey.pop_back(); }, nullptr},
      {"lower-case key", [](TFileOffer &o) { o.FileKey = "4f0a13499a2ecf2e517f342aa5b3cfc4"; },
       "x.txt"},
      {"windows folders", [](TFileOffer &o) { o.FileName = "..\\..\\x.exe"; }, "x.exe"},
      {"unix folders", [](TFileOffer &o) { o.FileName = "/etc/passwd"; }, "passwd"},
      {"drive", [](TFileOffer &o) { o.FileName = "C:\\a\\b.txt"; }, "b.txt"},
      {"dot dot", [](TFileOffer &o) { o.FileName = ".."; }, nullptr},
      {"empty name", [](TFileOffer &o) { o.FileName = ""; }, nullptr},
      {"quote in the task id", [](TFileOffer &o) { o.TaskId = "a\"b"; }, nullptr},
      {"another receiver", [](TFileOffer &o) { o.ReceiverId = 5; }, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TransferRig rig;
    rig.bob.client->HandleFileInvite(OfferBody(r.change));
    if (r.shownName == nullptr) {
      EXPECT_EQ(rig.bob.client->Count(), 0u);
      EXPECT_TRUE(rig.bob.sentPackets.empty());
      EXPECT_TRUE(rig.bob.window.appended.empty());
      continue;
    }
    auto t = Only(*rig.bob.client);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->LocalPath(), r.shownName);
    // Keys are used upper-cased.
    EXPECT_EQ(t->FileKey(), std::string(r.name) == "lower-case key"
                                ? std::string("4F0A13499A2ECF2E517F342AA5B3CFC4")
                                : MakeFileKey("x.txt", 10));
    EXPECT_NE(rig.bob.window.AllText().find(std::string("要给您发送文件：") + r.shownName),
              std::string::npos);
  }
}

// 2147483648 is one more than the largest signed 32-bit number, and -1 lies below the range.
// Unlike a malformed offer, which is ignored, these are answered with a refusal and a line in the
// window, so the sender does not wait for a decision.
TEST(TransferOffer, SizesOutsideTheRangeAreRefusedWithALine) {
  for (std::int64_t size : {std::int64_t{-1}, std::int64_t{2147483648}}) {
    SCOPED_TRACE(size);
    TransferRig rig;
    rig.bob.client->HandleFileInvite(OfferBody([size](TFileOffer &o) { o.FileSize = size; }));
    EXPECT_EQ(rig.bob.client->Count(), 0u);
    ASSERT_EQ(rig.bob.sentPackets.size(), 1u);
    EXPECT_EQ(rig.bob.sentPackets[0].code, cmdFileReply);
    const auto reply = *TryDecodeRecord<TFileReply>(rig.bob.sentPackets[0].body);
    EXPECT_FALSE(reply.Accepted);
    EXPECT_EQ(reply.SenderId, kAlice);
    EXPECT_NE(rig.bob.window.AllText().find("爱丽丝 发送的文件超过2GB，已自动拒绝。"),
              std::string::npos);
  }
}

// An offer from a contact that finds no window is forgotten, not stored as a stranger's would be.
// No reply is sent, and the same offer works normally when it comes again.
TEST(TransferOffer, OfferWithNowhereToShowItIsDroppedNotKept) {
  TransferRig rig;
  rig.bob.nowhere = true;
  rig.bob.client->HandleFileInvite(OfferBody([](TFileOffer &) {}));
  EXPECT_EQ(rig.bob.client->Count(), 0u);
  EXPECT_FALSE(rig.bob.client->KeptOffer());
  EXPECT_TRUE(rig.bob.sentPackets.empty());
  // Once it has somewhere to go, the same offer makes the transfer.
  rig.bob.nowhere = false;
  rig.bob.client->HandleFileInvite(OfferBody([](TFileOffer &) {}));
  EXPECT_EQ(rig.bob.client->Count(), 1u);
}

// A stranger's offer makes no transfer. It is put aside while a friend operation packet goes out,
// and it is handed in again once that person is a contact. There is room for one kept offer only.
TEST(TransferOffer, OfferOfAStrangerIsKeptAndReplayedWhenAContact) {
  TransferRig rig;
  rig.bob.contact = false;
  rig.bob.client->HandleFileInvite(OfferBody([](TFileOffer &) {}));
  EXPECT_EQ(rig.bob.client->Count(), 0u);
  ASSERT_TRUE(rig.bob.client->KeptOffer());
  ASSERT_EQ(rig.bob.sentPackets.size(), 1u);
  EXPECT_EQ(rig.bob.sentPackets[0].code, cmdFriendOperation);
  EXPECT_EQ(BuildClientPacket(cmdFriendOperation, rig.bob.sentPackets[0].body).size(), 101u);
  const auto ask = *TryDecodeRecord<TFriendOperation>(rig.bob.sentPackets[0].body);
  EXPECT_EQ(ask.Kind, 7);
  EXPECT_EQ(ask.UserId, kBob);
  EXPECT_EQ(ask.OtherUserId, kAlice);
  // A newer offer replaces it; another contact's arrival leaves it.
  rig.bob.client->HandleFileInvite(OfferBody([](TFileOffer &o) { o.FileName = "y.txt"; }));
  rig.bob.contact = true;
  // The replay names another user, so the kept offer must stay where it is.
  rig.bob.client->ReplayKeptOffer(4242);
  EXPECT_EQ(rig.bob.client->Count(), 0u);
  rig.bob.client->ReplayKeptOffer(kAlice);
  auto t = Only(*rig.bob.client);
  ASSERT_TRUE(t);
  // The name of the newer offer shows that it replaced the first one.
  EXPECT_EQ(t->LocalPath(), "y.txt");
  EXPECT_FALSE(rig.bob.client->KeptOffer());
}

// ---- Pictures ----

// A file layer whose rename fails for a file leaving `from` with `error`.
class FailingRename : public TFileLayer {
public:
  // Left empty, it matches no file here and renames work as usual.
  fs::path from;
  // EXDEV is what the system reports for a rename across file systems; a test sets another code
  // for a move that cannot succeed at all.
  int error = EXDEV;
  int attempts = 0;
  int Rename(const fs::path &a, const fs::path &b) override {
    if (a.parent_path() == from && a.extension() != ".new") { // not a resume note
      ++attempts;
      return error;
    }
    return TFileLayer::Rename(a, b);
  }
  // The variant that does not overwrite has to fail as well, or a move that uses it would get past
  // the simulated border.
  int RenameNoReplace(const fs::path &a, const fs::path &b) override {
    if (a.parent_path() == from) {
      ++attempts;
      return error;
    }
    return TFileLayer::RenameNoReplace(a, b);
  }
};

// A picture is accepted without the user: no save dialog, no resume question and no line in either
// chat. It lands in a folder named after the sender, with an R before the name, and the
// placeholder in the text is pointed at it.
TEST(TransferPicture, LandsInScreensWithoutQuestionAndSetsThePlaceholder) {
  TransferRig rig;
  const Bytes data = TransferRig::Random(30000, 5);
  const fs::path src = rig.WriteSource("shot.jpg", data);
  // A picture's key is the digest of the name alone, in capitals; the size takes no part.
  const std::string key = Md5HexUpper("shot.jpg");
  const std::string task = "10001_10002_" + key + "_9";
  // A temporary file of an earlier try with its note: resumed silently.
  fs::create_directories(rig.bob.appDir / "Cache");
  {
    std::ofstream(rig.bob.appDir / "Cache" / key, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), 19500);
    // Sender, size and position all fit the offer below, which is what lets the file be continued:
    // one block of 19500 bytes is already there.
    std::ofstream(rig.bob.appDir / "Cache" / (key + ".part"))
        << "sender=10001\nsize=30000\nposition=19500\n";
  }
  auto sent = rig.alice.client->SendPicture(rig.alice.window, kBob, "鲍勃", src, key, task, true);
  ASSERT_TRUE(sent);
  EXPECT_EQ(rig.alice.window.attributes[task + "/src"], src.string());
  // While the net is blocked the count can only come from the temporary file, so the check for
  // 19500 below is exact.
  rig.net.blocked = true; // the chunks come after a stall check
  rig.Drain();
  auto t = Only(*rig.bob.client);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Running());
  EXPECT_EQ(t->BytesDone(), 19500);
  rig.net.blocked = false;
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  const fs::path target = rig.bob.appDir / "Screens" / "10001" / "Rshot.jpg";
  EXPECT_EQ(TransferRig::ReadAll(target), data);
  EXPECT_EQ(rig.bob.window.attributes[task + "/src"], target.string());
  EXPECT_EQ(rig.bob.window.resumeAsked, 0);
  EXPECT_EQ(rig.bob.window.saveAsked, 0);
  EXPECT_TRUE(rig.bob.window.appended.empty());
  EXPECT_TRUE(rig.alice.window.appended.empty());
}

// A picture offer of `size` bytes from `sender`, its key and task id made
// from `name` and `n`.
Bytes PictureOffer(std::int32_t sender, const std::string &name, std::int64_t size, int n = 1) {
  return OfferBody([&](TFileOffer &o) {
    o.SenderId = sender;
    o.FileName = name;
    o.FileKey = Md5HexUpper(name);
    o.TaskId = std::to_string(sender) + "_10002_" + o.FileKey + "_" + std::to_string(n);
    o.FileSize = size;
    o.Picture = true;
  });
}

// Searches from the end, so after several offers it gives the answer to the latest one. It is
// empty if no reply was sent.
std::optional<TFileReply> LastReply(const Side &side) {
  for (auto it = side.sentPackets.rbegin(); it != side.sentPackets.rend(); ++it) {
    if (it->code == cmdFileReply) {
      return TryDecodeRecord<TFileReply>(it->body);
    }
  }
  return std::nullopt;
}

// The limit itself is still allowed: 10485760 bytes, 10 * 1024 * 1024, pass and one more is
// refused. A limit of 0 stands for this default.
TEST(TransferPicture, OverTheSizeLimitIsRefusedWithALine) {
  struct Row {
    std::int64_t limit; // 0: the default
    std::int64_t size;
    bool taken;
  } rows[] = {{0, 10485760, true}, {0, 10485761, false}, {1000, 1000, true}, {1000, 1001, false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::Message() << r.limit << "/" << r.size);
    TransferRig rig;
    rig.bob.settings.MaxPictureSize = r.limit;
    rig.bob.client->HandleFileInvite(PictureOffer(kAlice, "big.png", r.size));
    const auto reply = LastReply(rig.bob);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Accepted, r.taken);
    EXPECT_EQ(reply->SenderId, kAlice);
    EXPECT_EQ(rig.bob.client->Count(), r.taken ? 1u : 0u);
    const bool lined = rig.bob.window.AllText().find("爱丽丝 发送的图片超过10MB，已自动拒绝。") !=
                       std::string::npos;
    EXPECT_EQ(lined, !r.taken);
    // A refused picture must not leave a file in the cache; an accepted one has its temporary file
    // from the start.
    EXPECT_EQ(fs::exists(TempOf(rig, Md5HexUpper("big.png"))), r.taken);
  }
}

// Two limits work together: 20 running pictures for one peer and 60 in all. Alice and two more
// senders with 20 each fill the total, so the fourth sender is refused on the first picture. Once
// one transfer ends, its place can be used again.
TEST(TransferPicture, TheTwentyFirstOfAPeerAndTheSixtyFirstInAllAreRefused) {
  TransferRig rig;
  rig.net.blocked = true; // they all stay running
  auto offer = [&](std::int32_t sender, int n) {
    rig.bob.client->HandleFileInvite(
        PictureOffer(sender, "p" + std::to_string(sender) + "_" + std::to_string(n) + ".png", 100));
    return LastReply(rig.bob);
  };
  for (int n = 1; n <= 20; ++n) {
    ASSERT_TRUE(offer(kAlice, n)->Accepted) << n;
  }
  EXPECT_FALSE(offer(kAlice, 21)->Accepted);
  EXPECT_EQ(rig.bob.client->Count(), 20u);
  for (std::int32_t sender = 10003; sender <= 10004; ++sender) {
    for (int n = 1; n <= 20; ++n) {
      ASSERT_TRUE(offer(sender, n)->Accepted) << sender << "/" << n;
    }
  }
  EXPECT_FALSE(offer(10005, 1)->Accepted);
  EXPECT_EQ(rig.bob.client->Count(), 60u);
  EXPECT_TRUE(rig.bob.window.appended.empty()); // only the debug log tells
  // One ends: the next of that peer is taken again.
  rig.bob.client->Transfers().front()->Interrupt(kBob);
  EXPECT_TRUE(offer(kAlice, 22)->Accepted);
}

// Pictures that share a name must not overwrite each other: three of "run.sh" become Rrun.sh,
// Rrun-2.sh and Rrun-3.sh. This has to hold both when a rename works and when the file has to
// cross file systems.
TEST(TransferPicture, ASecondOfTheSameNameTakesTheNextFreeName) {
  for (bool acrossFileSystems : {false, true}) {
    SCOPED_TRACE(acrossFileSystems ? "across file systems" : "one file system");
    // Declared before the rig, which holds a pointer to it, so that it is destroyed after the rig.
    FailingRename files;
    TransferRig rig(4, &files);
    if (acrossFileSystems) {
      files.from = rig.bob.appDir / "Cache";
    }
    const std::string key = Md5HexUpper("run.sh");
    const fs::path folder = rig.bob.appDir / "Screens" / "10001";
    std::vector<Bytes> sent;
    for (int n = 1; n <= 3; ++n) {
      // Different contents and lengths, 5001 to 5003 bytes, so a picture stored under the wrong
      // name would be noticed.
      sent.push_back(TransferRig::Random(5000 + n, n));
      const fs::path src = rig.WriteSource("run.sh", sent.back());
      const std::string task = "10001_10002_" + key + "_" + std::to_string(n);
      ASSERT_TRUE(
          rig.alice.client->SendPicture(rig.alice.window, kBob, "鲍勃", src, key, task, true));
      // Each picture is finished before the next starts, because the same name gives the same key
      // and so the same temporary file.
      ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
      const fs::path want = folder / (n == 1 ? "Rrun.sh" : "Rrun-" + std::to_string(n) + ".sh");
      EXPECT_EQ(rig.bob.window.attributes[task + "/src"], want.string());
    }
    for (int n = 1; n <= 3; ++n) {
      const fs::path got = folder / (n == 1 ? "Rrun.sh" : "Rrun-" + std::to_string(n) + ".sh");
      EXPECT_EQ(TransferRig::ReadAll(got), sent[static_cast<std::size_t>(n - 1)]) << n;
    }
    // Exactly three entries also means that the detour across file systems left no intermediate
    // file in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
    EXPECT_EQ(files.attempts > 0, acrossFileSystems);
  }
}

// A file already lying under the key is taken over only with a note that matches the sender and
// the size. Otherwise the picture is refused without a line in the chat, and the existing bytes
// stay as they were.
TEST(TransferPicture, AKeyOfAnotherTransfersFileIsRefusedAndTheFileKept) {
  struct Row {
    const char *name;
    const char *note; // nullptr: none
    bool link;        // Cache/<key> is a symbolic link to a file elsewhere
  } rows[] = {
      {"another sender's note", "sender=10003\nsize=100\nposition=0\n", false},
      {"another size's note", "sender=10001\nsize=99\nposition=0\n", false},
      {"no note", nullptr, false},
      {"a link", "sender=10001\nsize=100\nposition=0\n", true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TransferRig rig;
    const std::string key = Md5HexUpper("shot.png");
    const fs::path temp = TempOf(rig, key);
    const fs::path elsewhere = rig.root / "elsewhere.bin";
    const Bytes kept = TransferRig::Random(3000, 9);
    std::ofstream(r.link ? elsewhere : temp, std::ios::binary)
        .write(reinterpret_cast<const char *>(kept.data()), 3000);
    // The note of this row fits the offer, so the link alone has to cause the refusal. Writing
    // through it would change a file outside the cache.
    if (r.link) {
      fs::create_symlink(elsewhere, temp);
    }
    if (r.note != nullptr) {
      std::ofstream(temp.string() + ".part") << r.note;
    }
    rig.bob.client->HandleFileInvite(PictureOffer(kAlice, "shot.png", 100));
    const auto reply = LastReply(rig.bob);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->Accepted);
    EXPECT_EQ(rig.bob.client->Count(), 0u);
    EXPECT_EQ(TransferRig::ReadAll(r.link ? elsewhere : temp), kept);
    EXPECT_TRUE(rig.bob.window.appended.empty());
  }
}

// An offer costs no link as long as the user has not accepted it, so a flood of them opens no
// connections. The limit of 20 pictures does not apply to plain files, and all 200 are listed.
TEST(TransferOffer, PlainOffersMakeNoLinkUntilOneIsAccepted) {
  TransferRig rig;
  for (int n = 1; n <= 200; ++n) {
    rig.bob.client->HandleFileInvite(OfferBody([n](TFileOffer &o) {
      o.FileName = "f" + std::to_string(n) + ".txt";
      o.FileKey = MakeFileKey(o.FileName, 10);
      o.TaskId = "10001_10002_" + o.FileKey + "_" + std::to_string(n);
    }));
  }
  EXPECT_EQ(rig.bob.client->Count(), 200u);
  EXPECT_TRUE(rig.net.links.empty());
  const auto all = rig.bob.client->Transfers();
  rig.bob.client->HandleLink("TFdecline_" + all[0]->TaskId());
  EXPECT_TRUE(rig.net.links.empty()); // a refusal needs no link either
  rig.bob.client->HandleLink("TFAccept_" + all[1]->TaskId());
  ASSERT_EQ(rig.net.links.size(), 1u);
  EXPECT_EQ(rig.net.links[0]->connects, 1);
  // The address is the local one that the offer carried, taken from OfferBody.
  EXPECT_EQ(rig.net.links[0]->peerLocal(), (TEndpoint{"127.0.0.1", 5}));
  EXPECT_TRUE(LastReply(rig.bob)->Accepted);
}

// ---- View texts ----

TEST(TransferTexts, SizeCountAndSpeedTexts) {
  EXPECT_EQ(TTransmitFile::SizeText(1024), "1024 字节");
  EXPECT_EQ(TTransmitFile::SizeText(1025), "1 K");
  EXPECT_EQ(TTransmitFile::CountText(1000), "1000 字节");
  // The two thresholds differ: a count turns to K above 1000, but the division is by 1024 and
  // drops the rest. So 1001 and 1023 both read 0 K, while SizeText stays with bytes up to 1024.
  EXPECT_EQ(TTransmitFile::CountText(1001), "0 K");
  EXPECT_EQ(TTransmitFile::CountText(1023), "0 K");
  EXPECT_EQ(TTransmitFile::CountText(2048), "2 K");
  // Speeds step by thousands and are cut, not rounded: 1234567 gives 1.2M and 98765432 gives 98M.
  const std::pair<std::int64_t, const char *> speeds[] = {
      {0, "0字节/秒"},      {999, "999字节/秒"},  {1000, "100字节/秒"},
      {1001, "1K/秒"},      {12345, "12K/秒"},    {123456, "123K/秒"},
      {1234567, "1.2M/秒"}, {98765432, "98M/秒"}, {1500, "1.5K/秒"},
  };
  for (const auto &[speed, text] : speeds) {
    EXPECT_EQ(TTransmitFile::SpeedText(speed), text) << speed;
  }
}

// The name holds a tag, so the box would change its markup if names went in unescaped. The element
// ids are checked to the letter, because later updates find the parts of the box by them; "Action"
// has no underscore before the task id, unlike "Percent_".
TEST(TransferTexts, BothBoxesOfA1025ByteFile) {
  TransferRig rig;
  rig.net.blocked = true;
  const fs::path src = rig.WriteSource("<b>.txt", Bytes(1025, 'q'));
  auto a = rig.alice.client->SendFile(rig.alice.window, kBob, "鲍勃", src, true);
  ASSERT_TRUE(a);
  rig.Drain();
  const std::string id = a->TaskId();
  const std::string shownPath = "&lt;b&gt;.txt";
  const std::string aliceBox = rig.alice.window.AllText();
  // Alice's box shows the full path of her file, bob's only the name, so her expected text goes
  // through the window's own conversion.
  const std::string escapedSrc = rig.alice.window.PathToHtml(src.string());
  EXPECT_NE(aliceBox.find(" 您要给 鲍勃 发送文件：" + escapedSrc + "（1 K）<br>"),
            std::string::npos);
  EXPECT_EQ(aliceBox.find("<b>"), std::string::npos);
  EXPECT_NE(aliceBox.find("<span id=\"Percent_" + id +
                          "\" style=\"position:relative;top:18px;left:5px;\">等待对方回应..."
                          "</span><br>"),
            std::string::npos);
  EXPECT_NE(aliceBox.find("<span id=\"Action" + id + "\"><a href=\"TFCancel_" + id +
                          "\" title=\"取消发送此文件\">取消</a> </span></td></tr></table>"),
            std::string::npos);
  EXPECT_NE(aliceBox.find("<td id=\"Completed_" + id +
                          "\" width=\"0%\" bgcolor=\"#5FFF3F\"></td><td id=\"Undone_" + id +
                          "\" width=\"100%\" ></td>"),
            std::string::npos);
  const std::string bobBox = rig.bob.window.AllText();
  EXPECT_NE(bobBox.find("爱丽丝 要给您发送文件：" + shownPath + "（1 K）<br>"), std::string::npos);
  EXPECT_NE(bobBox.find("等待您的回应..."), std::string::npos);
  EXPECT_NE(bobBox.find("<a href=\"TFAccept_" + id +
                        "\" title=\"接受此文件\">接受</a>　<a "
                        "href=\"TFdecline_" +
                        id + "\" title=\"拒绝接受此文件\">拒绝</a> "),
            std::string::npos);
  EXPECT_EQ(bobBox.rfind("<table width=\"100%\" style=\"font-size:9pt;", 0), 0u);
}

// One reply from bob settles the offer on both sides. Alice answers nothing, and each window words
// the result from its own point of view.
TEST(TransferTexts, BobRefusesAnOffer) {
  TransferRig rig;
  rig.alice.client->SendFile(rig.alice.window, kBob, "鲍勃", rig.WriteSource("r.txt", Bytes(10, 1)),
                             true);
  rig.Drain();
  const std::string id = Only(*rig.bob.client)->TaskId();
  rig.bob.client->HandleLink("TFdecline_" + id);
  rig.Drain();
  EXPECT_EQ(rig.bob.window.inner["Percent_" + id], "您已拒绝接受此文件");
  EXPECT_EQ(rig.bob.window.inner["Action" + id], "<font color=\"#990000\">已拒绝</font>");
  EXPECT_EQ(rig.alice.window.inner["Percent_" + id], "对方拒绝接受此文件");
  EXPECT_EQ(rig.alice.window.inner["Action" + id], "<font color=\"#990000\">已被拒绝</font>");
  EXPECT_NE(rig.alice.window.appended.back().find("鲍勃 拒绝接受文件："), std::string::npos);
  EXPECT_EQ(rig.bob.SentCount(cmdFileReply), 1);
  EXPECT_EQ(rig.alice.SentCount(cmdFileReply), 0);
  EXPECT_NE(rig.bob.window.attributes["Image_" + id + "/src"].find("FileClose.gif"),
            std::string::npos);
  EXPECT_TRUE(rig.BothIdle());
}

// The same person ends the transfer in two states. Before the acceptance this sends a cancel,
// afterwards an interrupt, and bob's texts and line differ accordingly. Bob must not send the code
// back, or the two sides would answer each other.
TEST(TransferTexts, AliceCancelsAnOfferOrInterruptsARunningTransfer) {
  struct Case {
    const char *what;
    bool running; // accepted and under way (else still offered)
    const char *link;
    const char *alicePercent;
    const char *bobPercent;
    const char *bobAction;
    const char *bobLine;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"cancel", false, "TFCancel_", "您已取消发送此文件", "对方已取消发送此文件",
       "<font color=\"#990000\">已取消</font>", "爱丽丝 取消了发送文件：c.txt", cmdFileCancel},
      {"interrupt", true, "TFStop_", "您中断了此文件的传输", "对方中断了此文件的传输",
       "<font color=\"#990000\">已中断</font>", "爱丽丝 中断了传输文件：f.bin", cmdFileInterrupt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TransferRig rig;
    std::shared_ptr<TTransmitFile> t;
    if (c.running) {
      // Without this the transfer could finish before alice gets to interrupt it.
      rig.net.blocked = true;
      t = OfferAndAccept(rig, Bytes(50000, 3));
    } else {
      t = rig.alice.client->SendFile(rig.alice.window, kBob, "鲍勃",
                                     rig.WriteSource("c.txt", Bytes(10, 1)), true);
      rig.Drain();
    }
    ASSERT_NE(t, nullptr);
    // Both ends use the same task id, so it serves for either window, although the transfer may
    // come from bob's list or from alice's.
    const std::string id = t->TaskId();
    rig.alice.client->HandleLink(c.link + id);
    rig.Drain();
    EXPECT_EQ(rig.alice.window.inner["Percent_" + id], c.alicePercent);
    EXPECT_EQ(rig.bob.window.inner["Percent_" + id], c.bobPercent);
    EXPECT_EQ(rig.bob.window.inner["Action" + id], c.bobAction);
    EXPECT_NE(rig.bob.window.appended.back().find(c.bobLine), std::string::npos);
    EXPECT_EQ(rig.alice.SentCount(c.code), 1);
    EXPECT_EQ(rig.bob.SentCount(c.code), 0);
    EXPECT_TRUE(rig.BothIdle());
  }
}

// What closing a window sends depends on the role and the state: the receiver of an open offer
// refuses it, its sender cancels it, and a running transfer is interrupted. EndTransfersOf ends
// those of one window, EndAll those of the whole client.
TEST(TransferWindow, ClosingRefusesCancelsOrInterrupts) {
  TransferRig rig;
  rig.net.blocked = true;
  // Bob closes during an offer: refused.
  rig.alice.client->SendFile(rig.alice.window, kBob, "鲍勃", rig.WriteSource("a", Bytes(5, 1)),
                             true);
  rig.Drain();
  EXPECT_EQ(rig.bob.client->CountFor(&rig.bob.window), 1u);
  rig.bob.client->EndTransfersOf(&rig.bob.window);
  rig.Drain();
  EXPECT_EQ(rig.bob.SentCount(cmdFileReply), 1);
  EXPECT_TRUE(rig.BothIdle());
  // Alice closes during an offer: cancelled.
  rig.alice.client->SendFile(rig.alice.window, kBob, "鲍勃", rig.WriteSource("b", Bytes(5, 1)),
                             true);
  rig.Drain();
  rig.alice.client->EndTransfersOf(&rig.alice.window);
  rig.Drain();
  EXPECT_EQ(rig.alice.SentCount(cmdFileCancel), 1);
  EXPECT_TRUE(rig.BothIdle());
  // Bob closes while it runs: interrupted.
  auto t = OfferAndAccept(rig, Bytes(50000, 2));
  rig.Drain();
  rig.bob.client->EndAll();
  rig.Drain();
  EXPECT_EQ(rig.bob.SentCount(cmdFileInterrupt), 1);
  EXPECT_TRUE(rig.BothIdle());
}

// ---- Mover ----

TEST(TransferMover, RenameAcrossFileSystemsStillGivesTheTarget) {
  FailingRename files;
  TransferRig rig(3, &files);
  files.from = rig.bob.appDir / "Cache";
  const Bytes data = TransferRig::Random(70000, 1);
  fs::create_directories(rig.bob.window.saveAnswer->parent_path());
  std::ofstream(*rig.bob.window.saveAnswer) << "an older file of that name";
  auto t = OfferAndAccept(rig, data);
  const std::string key = t->FileKey();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_GE(files.attempts, 1);
  EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), data);
  EXPECT_FALSE(fs::exists(rig.bob.appDir / "Cache" / key));
  // The target must be the only entry, so an intermediate file used on the way has to be gone as
  // well.
  for (const auto &e : fs::directory_iterator(rig.bob.window.saveAnswer->parent_path())) {
    EXPECT_EQ(e.path(), *rig.bob.window.saveAnswer) << "left behind";
  }
  EXPECT_EQ(rig.bob.window.inner["Percent_" + t->TaskId()], "已完成");
}

// When the move cannot be done, the received data must not be lost. The window names the temporary
// file so that the user can find it, no success line appears, and the older target keeps its
// contents.
TEST(TransferMover, FailingMoveShowsTheFailureAndKeepsTheOldTarget) {
  FailingRename files;
  files.error = EACCES;
  TransferRig rig(3, &files);
  files.from = rig.bob.appDir / "Cache";
  std::ofstream(*rig.bob.window.saveAnswer) << "old";
  auto t = OfferAndAccept(rig, TransferRig::Random(3000, 1));
  const std::string id = t->TaskId();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_EQ(files.attempts, 2); // tried twice
  EXPECT_EQ(rig.bob.window.inner["Percent_" + id], "文件移动失败");
  EXPECT_EQ(rig.bob.window.inner["Action" + id], "<font color=\"#990000\">移动失败</font>");
  const std::string all = rig.bob.window.AllText();
  EXPECT_EQ(all.find("您成功的从"), std::string::npos);
  EXPECT_NE(all.find((rig.bob.appDir / "Cache" / t->FileKey()).string()), std::string::npos);
  EXPECT_NE(all.find("color:#990000"), std::string::npos);
  EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), Bytes({'o', 'l', 'd'}));
  EXPECT_TRUE(rig.bob.started.empty());
}

// The scanner gets the final path as its single argument, and only on the receiving side. A
// picture that arrives afterwards must not start it, so the count stays at 1.
TEST(TransferMover, ScannerStartsWithTheTargetButNeverForAPicture) {
  TransferRig rig;
  rig.bob.settings.IsVirus = true;
  rig.bob.settings.VirusSoft = "/opt/scanner/scan";
  OfferAndAccept(rig, TransferRig::Random(100, 1));
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  ASSERT_EQ(rig.bob.started.size(), 1u);
  EXPECT_EQ(rig.bob.started[0].first, fs::path("/opt/scanner/scan"));
  EXPECT_EQ(rig.bob.started[0].second,
            std::vector<std::string>{rig.bob.window.saveAnswer->string()});
  EXPECT_TRUE(rig.alice.started.empty());

  const fs::path pic = rig.WriteSource("p.png", TransferRig::Random(100, 2));
  const std::string key = Md5HexUpper("p.png");
  rig.alice.client->SendPicture(rig.alice.window, kBob, "鲍勃", pic, key,
                                "10001_10002_" + key + "_3", true);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_TRUE(fs::exists(rig.bob.appDir / "Screens" / "10001" / "Rp.png"));
  EXPECT_EQ(rig.bob.started.size(), 1u);
}

// Closes the window between the last chunk and the end of the move. The mover's results are still
// waiting to be run then, and when they are, they must not reach a window that no longer exists
// for the transfer; the file itself is still delivered.
TEST(TransferMover, WindowClosedDuringTheMoveIsNotTouched) {
  TransferRig rig;
  auto t = OfferAndAccept(rig, TransferRig::Random(5000, 1));
  const std::string id = t->TaskId();
  // Run the network only: the mover posts, but nothing runs its posts yet.
  while (rig.net.DeliverOne()) {
  }
  ASSERT_TRUE(t->MoverStarted());
  EXPECT_EQ(rig.bob.client->CountFor(&rig.bob.window), 1u);
  rig.bob.client->EndTransfersOf(&rig.bob.window);
  EXPECT_EQ(rig.bob.client->CountFor(&rig.bob.window), 0u);
  // All data has arrived, so there is nothing left to interrupt and alice gets no such packet.
  EXPECT_EQ(rig.bob.SentCount(cmdFileInterrupt), 0);
  // Emptied so that a text written after the closing shows up in the check below.
  rig.bob.window.inner.clear();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_TRUE(rig.bob.window.inner.empty());
  EXPECT_TRUE(fs::exists(*rig.bob.window.saveAnswer));
}

} // namespace
} // namespace zarvelin::testing
