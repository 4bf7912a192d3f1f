// The visitor's file transfers against a scripted peer: the offer and the
// chunks it sends, the requests and the file it receives, the chunks it
// refuses, the picture paths and the ends of a transfer.
#include "controls/axframe/active_form.h"
#include "controls/quillet/tests/quillet_file_test_support.h"
#include "tests/support/test_artifacts.h"

namespace zarvelin::quillet::testing {
namespace {

using namespace ax;

using QuilletFileTest = QuilletFileFixture;

// Drives the visitor's file transfers in both directions while the test plays server and peer.
// Offers, answers and ends are handed straight to the module's command handler, and requests and
// chunks travel as real datagrams. In these tests a file is split into blocks of 19500 bytes, one
// per slot, and each block into chunks of up to 1300; the receiver sets the pace by asking for a
// slot's next offset after each chunk it takes. Window work is queued on the Qt event loop, so
// tests pump before they look at the window. Packets on the link must be read in the order they
// were sent.
TEST_F(QuilletFileTest, SendingOffersTheFileAndServesEveryChunkOfItsSlots) {
  struct Case {
    std::size_t size;
    std::vector<std::int32_t> lastBlockOfSlot; // block end per slot
  };
  // 19500 bytes are exactly one block of 15 chunks; one byte more opens slot 2 with a single
  // one-byte chunk, 16 in all.
  for (const Case &c : {Case{19500, {19500}}, Case{19501, {19500, 19501}}}) {
    SCOPED_TRACE(c.size);
    const Bytes data = Pattern(c.size, static_cast<unsigned>(c.size));
    const auto path = folder_ / "out" / "a.bin";
    WriteFile(path, data);
    // The callback takes the place of the file dialog and gives the path to send.
    TQuillet page(nullptr, [&](QWidget *) { return std::optional<std::string>(path.string()); });
    auto sink = std::make_shared<EventSink>();
    page.Advise(sink);
    // The counter runs on over both cases, so each compares with its own starting value.
    const int avBefore = avEnded_.load();
    ASSERT_EQ(page.ZVTransmiFile(kPeer, Variant::Str("张三")), S_OK);
    EXPECT_EQ(avEnded_.load(), avBefore + 1); // voice and video end first

    const Bytes offer = NextPacket(TFileOffer::kSize);
    // One code byte and a 400-byte body, which is why the checks below add 1 to each body offset.
    ASSERT_EQ(offer.size(), 401u);
    EXPECT_EQ(offer[0], cmdFileOffer);
    EXPECT_EQ(ReadInt32(offer, 1 + 0), kPeer);
    EXPECT_EQ(ReadInt32(offer, 1 + 4), kWebVisitor);
    const std::string key = Md5HexUpper("a.bin" + std::to_string(c.size));
    // Strings are a length byte followed by the characters: the key's length stands at body offset
    // 8 and its 32 characters from 9 to 40.
    EXPECT_EQ(offer[1 + 8], 32);
    EXPECT_EQ(std::string(offer.begin() + 1 + 9, offer.begin() + 1 + 41), key);
    if (c.size == 19500) {
      EXPECT_EQ(key, "C8BDF84E64219376F1A3218A9A91893C");
      // 19500 is 0x4C2C, stored low byte first in eight bytes.
      const Bytes size{0x2C, 0x4C, 0, 0, 0, 0, 0, 0};
      EXPECT_EQ(Bytes(offer.begin() + 1 + 224, offer.begin() + 1 + 232), size);
    }
    EXPECT_EQ(offer[1 + 122], 5);
    EXPECT_EQ(std::string(offer.begin() + 1 + 123, offer.begin() + 1 + 128), "a.bin");
    EXPECT_EQ(offer[1 + 232], 0);
    EXPECT_EQ(offer[1 + 236], 2);
    // The two ids appear a second time, in the opposite order to offsets 0 and 4.
    EXPECT_EQ(ReadInt32(offer, 1 + 240), kWebVisitor);
    EXPECT_EQ(ReadInt32(offer, 1 + 244), kPeer);
    const TFileOffer o = RecordAt<TFileOffer>(offer, 1);
    // rfind with position 0 tests for a prefix; what follows the key in the task id is left open.
    EXPECT_EQ(o.TaskId.rfind(std::to_string(kWebVisitor) + "_10001_" + key + "_", 0), 0u);
    EXPECT_EQ(o.LocalPort, Module().Transport().LocalPort());

    Pump();
    ASSERT_NE(Window(), nullptr);
    EXPECT_EQ(Window()->windowTitle().toStdString(), "文件传输");
    EXPECT_FALSE(Window()->Button1()->isEnabled());
    EXPECT_EQ(Window()->Label1()->text().toStdString(), "您要向张三发送\"a.bin\"文件");

    TFileReply yes;
    // SenderId names the side that offered the file, not the side answering; the receiving tests
    // find kPeer in the same field.
    yes.SenderId = kWebVisitor;
    yes.Accepted = true;
    yes.TaskId = o.TaskId;
    yes.LocalIP = "127.0.0.1";
    yes.LocalPort = 9;
    Command(cmdFileReply, yes);

    Bytes got(c.size, 0);
    std::size_t chunks = 0;
    // Slots count from 1, so slot 2 starts at (2 - 1) * 19500 = 19500.
    for (std::size_t slot = 1; slot <= c.lastBlockOfSlot.size(); ++slot) {
      const std::int32_t start = static_cast<std::int32_t>((slot - 1) * kQuilletBlockSize);
      const std::int32_t end = c.lastBlockOfSlot[slot - 1];
      for (std::int32_t at = start; at < end; at += kQuilletChunkSize) {
        TFileAck a;
        a.SenderId = kWebVisitor;
        a.TaskId = o.TaskId;
        a.Offset = at;
        a.BlockStart = start;
        a.BlockEnd = end;
        a.Slot = static_cast<std::int32_t>(slot);
        // Asks for one chunk and waits for it before the next request, so each chunk can be
        // matched to the request it answers.
        Datagram(cmdFileAck, a);
        auto chunk = NextChunk();
        ASSERT_TRUE(chunk);
        ++chunks;
        EXPECT_EQ(chunk->ReceiverId, kPeer);
        EXPECT_EQ(chunk->Offset, at);
        EXPECT_EQ(chunk->Slot, static_cast<std::int32_t>(slot));
        EXPECT_EQ(chunk->BlockStart, start);
        EXPECT_EQ(chunk->BlockEnd, end);
        // The last chunk of a block is cut to what remains: slot 2 of the 19501-byte file gives
        // min(1300, 19501 - 19500) = 1.
        EXPECT_EQ(chunk->Length, std::min<std::int32_t>(kQuilletChunkSize, end - at));
        // The digest covers only the Length bytes in use, not the whole Data array.
        EXPECT_EQ(chunk->Digest,
                  Md5Raw(std::string_view(reinterpret_cast<const char *>(chunk->Data.data()),
                                          static_cast<std::size_t>(chunk->Length))));
        // Bytes are placed by file offset, so the comparison after the loops also proves that each
        // chunk came from the right position.
        std::copy_n(chunk->Data.begin(), chunk->Length, got.begin() + at);
      }
    }
    EXPECT_EQ(chunks, c.size == 19500 ? 15u : 16u);
    EXPECT_EQ(got, data);

    TFileFinished done;
    done.SenderId = kWebVisitor;
    done.ReceiverId = kPeer;
    done.TaskId = o.TaskId;
    Command(cmdFileFinished, done);
    // Waits for the window to go as well as for the event, so the next case starts without this
    // transfer's window.
    ASSERT_TRUE(PumpUntil([&] { return !sink->Events().empty() && Window() == nullptr; }));
    const auto events = sink->Events();
    EXPECT_EQ(events[0].first, quillet_dispid::kOnSendFileComplete);
    EXPECT_EQ(events[0].second[0].str, path.string());
    EXPECT_EQ(events[0].second[1].num, kPeer);
    EXPECT_EQ(events[0].second[2].str, "张三");
    EXPECT_TRUE(Files().Transfers().empty());
    EXPECT_TRUE(Module().FileTransfers().Empty());
  }
}

TEST_F(QuilletFileTest, RequestsOutsideTheFileOrFromAnotherIdGetNoChunk) {
  // 40000 bytes make three blocks: 0 to 19500, 19500 to 39000 and a short one from 39000 to 40000.
  const Bytes data = Pattern(40000);
  const auto path = folder_ / "out" / "b.bin";
  WriteFile(path, data);
  Files().TransmitFile(kPeer, "张三", path.string());
  const TFileOffer o = RecordAt<TFileOffer>(NextPacket(TFileOffer::kSize), 1);
  TFileAck good;
  good.SenderId = kWebVisitor;
  good.TaskId = o.TaskId;
  // 20800 is the second chunk of slot 2. Each case below spoils a copy of this valid request.
  good.Offset = 19500 + 1300;
  good.BlockStart = 19500;
  good.BlockEnd = 39000;
  good.Slot = 2;
  struct Bad {
    const char *what;
    std::function<void(TFileAck &)> change;
  };
  const Bad bad[] = {
      {"another sender id", [](TFileAck &a) { a.SenderId = kPeer; }},
      {"slot 0", [](TFileAck &a) { a.Slot = 0; }},
      {"slot 21", [](TFileAck &a) { a.Slot = 21; }},
      {"block not at a multiple", [](TFileAck &a) { a.BlockStart = 19501; }},
      {"block too long", [](TFileAck &a) { a.BlockEnd = 39001; }},
      {"block past the file",
       [](TFileAck &a) {
         a.BlockStart = 39000;
         // One byte past the 40000-byte file; the offset moves along so that it lies inside the
         // block.
         a.BlockEnd = 40001;
         a.Offset = 39000;
       }},
      {"offset before the block", [](TFileAck &a) { a.Offset = 19499; }},
      {"offset at the block end", [](TFileAck &a) { a.Offset = 39000; }},
      {"unknown task", [](TFileAck &a) { a.TaskId = "1_2_3"; }},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    TFileAck a = good;
    b.change(a);
    Datagram(cmdFileAck, a);
    // Silence can only be shown by waiting, so each refused request costs 200 ms.
    EXPECT_FALSE(NextChunk(200));
  }
  // An early request (no answer yet) still starts the transfer, and a
  // request in the middle of a block is served from the block.
  Datagram(cmdFileAck, good);
  auto chunk = NextChunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->Offset, good.Offset);
  // The chunk must hold file bytes 20800 to 22099.
  EXPECT_EQ(Bytes(chunk->Data.begin(), chunk->Data.begin() + 1300),
            Bytes(data.begin() + good.Offset, data.begin() + good.Offset + 1300));
  EXPECT_TRUE(Files().FindFileTransfer(o.TaskId)->Snapshot().Active);
}

TEST_F(QuilletFileTest, UnreadableFileFailsTheCallAndOffersNothing) {
  TQuillet page(nullptr, [&](QWidget *) {
    return std::optional<std::string>((folder_ / "missing.bin").string());
  });
  EXPECT_EQ(page.ZVTransmiFile(kPeer, Variant::Str("张三")), E_FAIL);
  // A folder exists but cannot be read as a file, so it must fail in the same way as the missing
  // path.
  TQuillet folder(
      nullptr, [&](QWidget *) { return std::optional<std::string>((folder_ / "out").string()); });
  EXPECT_EQ(folder.ZVTransmiFile(kPeer, Variant::Str("张三")), E_FAIL);
  EXPECT_TRUE(LinkQuiet());
  Pump();
  EXPECT_EQ(Window(), nullptr);
  EXPECT_TRUE(Files().Transfers().empty());
}

TEST_F(QuilletFileTest, ReceivingAsksByTheCachedNameAndSavesAnIdenticalFile) {
  // The name has to be stored before the offer arrives, since the window's question is built from
  // it.
  StorePeer(kPeer, "张三");
  TQuillet page;
  auto sink = std::make_shared<EventSink>();
  page.Advise(sink);
  const Bytes data = Pattern(40000, 3);
  const auto target = folder_ / "out" / "saved.txt";
  WriteFile(target, Bytes{'o', 'l', 'd'}); // replaced only by the final move

  const TFileOffer o = Offer("a.txt", 40000);
  Command(cmdFileOffer, o);
  Pump();
  ASSERT_NE(Window(), nullptr);
  EXPECT_EQ(Window()->Label1()->text().toStdString(), "您要接收张三送的\"a.txt\"文件吗？");
  EXPECT_TRUE(Window()->Button1()->isEnabled());
  EXPECT_FALSE(Window()->Timer1Enabled());

  // Must be set before the click: the save callback reads it while the click is handled.
  savePath_ = target.string();
  Window()->Button1()->click();
  EXPECT_EQ(dialogName_, "a.txt");
  EXPECT_EQ(dialogSuffix_, "txt");
  const Bytes reply = NextPacket(TFileReply::kSize);
  // One code byte and a 128-byte body; the byte at body offset 4 is the acceptance.
  ASSERT_EQ(reply.size(), 129u);
  EXPECT_EQ(reply[0], cmdFileReply);
  EXPECT_EQ(ReadInt32(reply, 1), kPeer);
  EXPECT_EQ(reply[1 + 4], 1);
  EXPECT_EQ(RecordAt<TFileReply>(reply, 1).TaskId, o.TaskId);
  // Accepting leaves the old file alone; the download goes to the temporary file under tmp first.
  EXPECT_EQ(ReadFile(target), (Bytes{'o', 'l', 'd'}));

  // Keyed by slot so that the checks do not depend on the order in which the first requests
  // arrive.
  std::map<std::int32_t, TFileAck> bySlot;
  for (int i = 0; i < 3; ++i) {
    auto a = NextRequest();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->SenderId, kPeer);
    EXPECT_EQ(a->Offset, a->BlockStart);
    bySlot[a->Slot] = *a;
  }
  ASSERT_EQ(bySlot.size(), 3u);
  EXPECT_EQ(bySlot[1].BlockStart, 0);
  EXPECT_EQ(bySlot[2].BlockStart, 19500);
  EXPECT_EQ(bySlot[3].BlockStart, 39000);
  EXPECT_EQ(bySlot[3].BlockEnd, 40000);
  // No slot asks again until a chunk arrives or its resend is due, and the manual clock has not
  // moved.
  EXPECT_FALSE(NextRequest(150));
  Pump();
  EXPECT_TRUE(Window()->Timer1Enabled());
  EXPECT_TRUE(Window()->Label3()->isVisibleTo(Window()));

  // Slot 1 alone up to 19,500 bytes; the progress shows once 250 ms passed.
  TFileAck a = bySlot[1];
  // Fifteen chunks of 1300 make 19500. The clock moves just before the last one, so that chunk is
  // the one to bring the progress text up to date.
  for (int i = 0; i < 15; ++i) {
    if (i == 14) {
      clock_.Advance(300);
    }
    Datagram(cmdFileChunk, ChunkFor(a, data));
    // The fifteenth chunk completes the block, so no next request is awaited for this slot.
    if (i < 14) {
      auto next = NextRequest();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->Offset, a.Offset + 1300);
      a = *next;
    }
  }
  // The text counts whole units of 1024 bytes: 19500 / 1024 gives 19 and 40000 / 1024 gives 39,
  // while the bar below keeps the exact byte count.
  ASSERT_TRUE(PumpUntil([&] {
    return Window() != nullptr &&
           Window()->Label3()->text().toStdString() == "已经传输19(K),文件总大小39(K)";
  }));
  EXPECT_EQ(Window()->Bar()->Value(), 19500);

  // The first requests of slots 2 and 3 have waited unanswered since the acceptance and are served
  // only now.
  const Bytes finished = ServeAll(data, {bySlot[2], bySlot[3]});
  ASSERT_EQ(finished.size(), 93u);
  EXPECT_EQ(finished[0], cmdFileFinished);
  const auto f = RecordAt<TFileFinished>(finished, 1);
  EXPECT_EQ(f.SenderId, kPeer);
  EXPECT_EQ(f.ReceiverId, kWebVisitor);
  EXPECT_EQ(f.TaskId, o.TaskId);
  ASSERT_TRUE(PumpUntil([&] { return !sink->Events().empty() && Window() == nullptr; }));
  EXPECT_EQ(ReadFile(target), data);
  // The temporary file is moved, not copied, so its key name is gone from tmp.
  EXPECT_FALSE(std::filesystem::exists(Tmp() / o.FileKey));
  const auto events = sink->Events();
  EXPECT_EQ(events[0].first, quillet_dispid::kOnReceFileComplete);
  EXPECT_EQ(events[0].second[0].str, target.string());
  EXPECT_EQ(events[0].second[1].num, kPeer);
  EXPECT_EQ(events[0].second[2].str, "张三");
}

TEST_F(QuilletFileTest, UnknownSenderIsNamedTheOtherSideAndACancelledDialogKeepsTheOffer) {
  const TFileOffer o = Offer("b.txt", 100);
  Command(cmdFileOffer, o);
  Pump();
  ASSERT_NE(Window(), nullptr);
  EXPECT_EQ(Window()->Label1()->text().toStdString(), "您要接收对方送的\"b.txt\"文件吗？");
  // An empty save path is what a cancelled dialog returns.
  savePath_.reset();
  Window()->Button1()->click();
  EXPECT_TRUE(LinkQuiet());
  // The transfer stays listed but not active, so the same offer could still be accepted.
  ASSERT_NE(Files().FindFileTransfer(o.TaskId), nullptr);
  EXPECT_FALSE(Files().FindFileTransfer(o.TaskId)->Snapshot().Active);
  // The sender withdraws: the window goes, nothing is answered.
  TFileCancel c;
  c.ReceiverId = kWebVisitor;
  c.TaskId = o.TaskId;
  Command(cmdFileCancel, c);
  ASSERT_TRUE(PumpUntil([&] { return Window() == nullptr; }));
  EXPECT_TRUE(Files().Transfers().empty());
  EXPECT_TRUE(LinkQuiet());
}

TEST(QuilletSaveDialog, OffscreenTheDialogIsACancelInsteadOfAWaitForever) {
  // With a person present the dialog would open and hold the test until someone closed it.
  if (CanAskPerson())
    GTEST_SKIP() << "runs where no one can see a dialog";
  // The same value as a cancelled dialog, so callers need no extra case for it.
  EXPECT_EQ(QtSaveDialog(nullptr, "b.txt", "txt"), std::nullopt);
}

TEST_F(QuilletFileTest, ChunksOtherThanTheSlotsNextBytesAreDropped) {
  const Bytes data = Pattern(40000, 5);
  auto [reply, first] = OfferAndAccept("c.bin", data, folder_ / "out" / "c.bin");
  ASSERT_EQ(first.size(), 3u);
  // Picks slot 1's request out of the three, whichever came first.
  TFileAck s1 = first[0].Slot == 1 ? first[0] : first[1].Slot == 1 ? first[1] : first[2];
  const std::string key = Md5HexUpper("c.bin40000");
  auto t = Files().FindFileTransfer(RecordAt<TFileReply>(reply, 1).TaskId);
  ASSERT_NE(t, nullptr);

  struct Bad {
    const char *what;
    std::function<void(TFileChunk &)> change;
  };
  // All of these start from slot 1's valid first chunk. Where a case moves the position, ChunkFor
  // makes a matching digest, so the digest is not what gets it dropped.
  const Bad bad[] = {
      {"bad digest", [](TFileChunk &c) { c.Digest[0] ^= 1; }},
      {"ahead of the position",
       [&](TFileChunk &c) {
         TFileAck ahead = s1;
         ahead.Offset = 1300;
         c = ChunkFor(ahead, data);
       }},
      {"slot 0", [](TFileChunk &c) { c.Slot = 0; }},
      {"slot 21", [](TFileChunk &c) { c.Slot = 21; }},
      {"another slot's block", [](TFileChunk &c) { c.Slot = 2; }},
      {"length 1301", [](TFileChunk &c) { c.Length = 1301; }},
      {"length 0", [](TFileChunk &c) { c.Length = 0; }},
      {"another receiver", [](TFileChunk &c) { c.ReceiverId = kPeer; }},
      {"a longer block than the slot's", [](TFileChunk &c) { c.BlockEnd = 40000; }},
  };
  // Sends them all without waiting; the reply to the good chunk further down shows what became of
  // them.
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    TFileChunk c = ChunkFor(s1, data);
    b.change(c);
    Datagram(cmdFileChunk, c);
  }
  // Slot 3's block ends at 40,000: 1100 bytes from 39,000 end past it.
  TFileAck s3 = first[0].Slot == 3 ? first[0] : first[1].Slot == 3 ? first[1] : first[2];
  TFileChunk past = ChunkFor(s3, data);
  // 39000 + 1100 = 40100 passes the block's end at 40000. The digest is worked out again for 1100
  // bytes, so that only the range is wrong.
  past.Length = 1100;
  past.Digest = Md5Raw(std::string_view(reinterpret_cast<const char *>(past.Data.data()), 1100));
  Datagram(cmdFileChunk, past);
  // The good one after them: the next request asks for 1300, so none of the
  // bad ones was taken.
  Datagram(cmdFileChunk, ChunkFor(s1, data));
  auto next = NextRequest();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Slot, 1);
  EXPECT_EQ(next->Offset, 1300);
  EXPECT_EQ(t->Snapshot().BytesDone, 1300);
  // Slots is indexed from 0, so index 2 is slot 3; it still stands at the start of its block.
  EXPECT_EQ(t->Snapshot().Slots[2].Current, 39000);
  // Only the good chunk's bytes are in the temporary file.
  const Bytes temp = ReadFile(Tmp() / key);
  // The temporary file has its full size from the start; parts not yet received read as zeros.
  ASSERT_EQ(temp.size(), 40000u);
  EXPECT_EQ(Bytes(temp.begin(), temp.begin() + 1300), Bytes(data.begin(), data.begin() + 1300));
  EXPECT_EQ(Bytes(temp.begin() + 1300, temp.end()), Bytes(40000 - 1300, 0));

  // A repeat of the chunk the slot has moved past is not written twice.
  Datagram(cmdFileChunk, ChunkFor(s1, data));
  // Asking for 2600 next shows that the repeat sent just before neither moved the slot on nor drew
  // a request of its own.
  Datagram(cmdFileChunk, ChunkFor(*next, data));
  auto after = NextRequest();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Offset, 2600);
  EXPECT_EQ(t->Snapshot().BytesDone, 2600);

  // A chunk with a bad digest is asked for again 3000 ms after the slot's
  // last chunk.
  TFileChunk corrupt = ChunkFor(*after, data);
  // Spoils the data after the digest was made, as damage on the way would.
  corrupt.Data[0] ^= 0xFF;
  Datagram(cmdFileChunk, corrupt);
  // The damaged chunk draws no immediate request; only the clock step below makes the resend due.
  EXPECT_FALSE(NextRequest(200));
  clock_.Advance(3000);
  std::map<std::int32_t, TFileAck> again;
  // Collects until 300 ms pass in silence, because every unfinished slot may ask again.
  while (auto a = NextRequest(300)) {
    again[a->Slot] = *a;
  }
  ASSERT_TRUE(again.count(1));
  // The slot resumes at the damaged chunk, not at the start of its block.
  EXPECT_EQ(again[1].Offset, 2600);
  EXPECT_EQ(t->Snapshot().Slots[0].Retries, 1);
  EXPECT_EQ(t->Snapshot().Slots[1].Retries, 1); // never answered: asked again too
  EXPECT_EQ(t->Snapshot().BytesDone, 2600);
}

TEST_F(QuilletFileTest, EmptyFileIsDoneAtTheAcceptance) {
  const auto target = folder_ / "out" / "empty.txt";
  auto [reply, first] = OfferAndAccept("empty.txt", Bytes{}, target);
  EXPECT_EQ(reply.size(), 129u);
  // Zero bytes make zero blocks, (0 + 19499) / 19500 = 0, so no slot asks for anything and the
  // finish report follows the acceptance directly.
  EXPECT_TRUE(first.empty());
  const Bytes finished = NextPacket(TFileFinished::kSize);
  ASSERT_EQ(finished.size(), 93u);
  EXPECT_EQ(finished[0], cmdFileFinished);
  EXPECT_FALSE(NextRequest(200));
  ASSERT_TRUE(PumpUntil([&] { return Window() == nullptr; }));
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST_F(QuilletFileTest, PicturesGoToTheSendersFolderUnderScreens) {
  struct Case {
    std::string offered;
    std::string saved;
  };
  // Only the part after the last slash or backslash is kept, with an R put before it, so "../../x"
  // becomes "Rx" and stays inside the sender's folder.
  for (const Case &c :
       {Case{"a.jpg", "Ra.jpg"}, Case{"../../x", "Rx"}, Case{"C:\\p\\q.png", "Rq.png"}}) {
    SCOPED_TRACE(c.offered);
    const Bytes data = Pattern(3000, 9);
    // The target path goes unused for a picture; the sender id 1000 names the folder instead.
    auto [reply, first] = OfferAndAccept(c.offered, data, folder_ / "unused", true, 1000);
    ASSERT_EQ(reply.size(), 129u);
    EXPECT_EQ(dialogName_, ""); // no dialog for a picture
    const Bytes finished = ServeAll(data, first);
    EXPECT_EQ(finished.size(), 93u);
    const auto saved = Tmp() / "Screens" / "1000" / c.saved;
    // The saved file is polled for, as it may appear a little after the finish report.
    ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(saved); }));
    EXPECT_EQ(ReadFile(saved), data);
    ASSERT_TRUE(PumpUntil([&] { return Window() == nullptr; }));
  }
}

TEST_F(QuilletFileTest, OffersWithBadNamesAreRefusedAndWithBadKeysDropped) {
  // The second name is split into two literals because "\x01b" would be read as the single
  // character 0x1B. The last one, "dir/", has nothing after its separator.
  for (const std::string &name : {std::string(""),
                                  std::string("a\x01"
                                              "b"),
                                  std::string(".."), std::string("dir/")}) {
    SCOPED_TRACE(name);
    TFileOffer o = Offer(name, 10);
    Command(cmdFileOffer, o);
    const Bytes refusal = NextPacket(TFileReply::kSize);
    ASSERT_EQ(refusal.size(), 129u);
    EXPECT_EQ(refusal[0], cmdFileReply);
    EXPECT_EQ(ReadInt32(refusal, 1), kPeer);
    // A zero acceptance byte is the refusal. Bad names get this answer, while the offers further
    // down get none.
    EXPECT_EQ(refusal[1 + 4], 0);
    EXPECT_EQ(RecordAt<TFileReply>(refusal, 1).TaskId, o.TaskId);
    EXPECT_TRUE(Files().Transfers().empty());
  }
  struct Bad {
    const char *what;
    std::function<void(TFileOffer &)> change;
  };
  // The key with a slash keeps its 32 characters, so length alone does not give it away;
  // 2147483648 is one more than the largest signed 32-bit number.
  const Bad bad[] = {
      {"short key", [](TFileOffer &o) { o.FileKey = "ABC"; }},
      {"key with a slash", [](TFileOffer &o) { o.FileKey = "../" + o.FileKey.substr(3); }},
      {"task id with a space", [](TFileOffer &o) { o.TaskId = "1 2"; }},
      {"task id with a dot", [](TFileOffer &o) { o.TaskId = "../x"; }},
      {"empty task id", [](TFileOffer &o) { o.TaskId = ""; }},
      {"negative size", [](TFileOffer &o) { o.FileSize = -1; }},
      {"size of 2 GiB", [](TFileOffer &o) { o.FileSize = 2147483648LL; }},
      {"for another user", [](TFileOffer &o) { o.ReceiverId = 1000002; }},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    TFileOffer o = Offer("a.txt", 10);
    b.change(o);
    Command(cmdFileOffer, o);
    EXPECT_TRUE(LinkQuiet());
    Pump();
    EXPECT_TRUE(Files().Transfers().empty());
    EXPECT_EQ(Window(), nullptr);
  }
  // A lower-case key is taken, the temporary file named in upper case.
  TFileOffer lower = Offer("a.txt", 10);
  for (char &ch : lower.FileKey) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  // Only the letter case differs from the usual key, so the stored key must come out as the
  // upper-case MD5 of "a.txt10".
  Command(cmdFileOffer, lower);
  ASSERT_EQ(Files().Transfers().size(), 1u);
  EXPECT_EQ(Files().Transfers()[0]->Info().FileKey, Md5HexUpper("a.txt10"));
}

TEST_F(QuilletFileTest, MovesAcrossFileSystemsCopyAndAFailedMoveKeepsTheData) {
  TQuillet page;
  auto sink = std::make_shared<EventSink>();
  page.Advise(sink);
  const Bytes data = Pattern(5000, 11);

  // The error a real rename gives between two file systems; the module answers it by copying,
  // which the counter below confirms.
  fs_.renameError = EXDEV;
  const auto copied = folder_ / "out" / "copied.bin";
  auto [r1, f1] = OfferAndAccept("copied.bin", data, copied);
  ServeAll(data, f1);
  ASSERT_TRUE(PumpUntil([&] { return sink->Events().size() == 1 && Window() == nullptr; }));
  EXPECT_EQ(ReadFile(copied), data);
  EXPECT_EQ(fs_.copies.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(Tmp() / Md5HexUpper("copied.bin5000")));

  // Another error does not lead to a copy: the transfer ends without a completion event and the
  // received bytes stay in tmp under the key.
  fs_.renameError = EACCES;
  const auto failed = folder_ / "out" / "failed.bin";
  auto [r2, f2] = OfferAndAccept("failed.bin", data, failed);
  ServeAll(data, f2);
  ASSERT_TRUE(PumpUntil([&] { return Window() == nullptr; }));
  Pump();
  EXPECT_EQ(sink->Events().size(), 1u); // no second OnReceFileComplete
  EXPECT_FALSE(std::filesystem::exists(failed));
  EXPECT_EQ(ReadFile(Tmp() / Md5HexUpper("failed.bin5000")), data);
}

TEST_F(QuilletFileTest, StaleTemporaryFileAndPlantedLinkAreNotWrittenThrough) {
  const Bytes data = Pattern(2000, 13);
  const std::string key = Md5HexUpper("s.bin2000");
  // The module has not needed tmp yet, so the folder is made here to hold the link before the
  // offer is accepted.
  std::filesystem::create_directories(Tmp());
  const auto victim = folder_ / "victim";
  WriteFile(victim, Bytes{'v'});
  // The link carries the very name the temporary file will get. Written through, it would
  // overwrite the victim and leave the download there.
  std::filesystem::create_symlink(victim, Tmp() / key);
  auto [reply, first] = OfferAndAccept("s.bin", data, folder_ / "out" / "s.bin");
  ASSERT_EQ(first.size(), 1u);
  ServeAll(data, first);
  ASSERT_TRUE(PumpUntil([&] { return Window() == nullptr; }));
  EXPECT_EQ(ReadFile(folder_ / "out" / "s.bin"), data);
  EXPECT_EQ(ReadFile(victim), (Bytes{'v'}));
}

TEST_F(QuilletFileTest, ClosingTheWindowMidReceiveInterruptsAndKeepsTheContiguousPart) {
  const Bytes data = Pattern(40000, 17);
  auto [reply, first] = OfferAndAccept("d.bin", data, folder_ / "out" / "d.bin");
  const std::string task = RecordAt<TFileReply>(reply, 1).TaskId;
  std::map<std::int32_t, TFileAck> bySlot;
  for (const auto &a : first) {
    bySlot[a.Slot] = a;
  }
  ASSERT_EQ(bySlot.size(), 3u);
  // Slot 1: two chunks; slot 2: one.
  Datagram(cmdFileChunk, ChunkFor(bySlot[1], data));
  // Waiting for each request makes sure the chunk before it was written before the window closes.
  auto n1 = NextRequest();
  ASSERT_TRUE(n1);
  Datagram(cmdFileChunk, ChunkFor(*n1, data));
  ASSERT_TRUE(NextRequest());
  Datagram(cmdFileChunk, ChunkFor(bySlot[2], data));
  ASSERT_TRUE(NextRequest());

  Window()->close();
  const Bytes stop = NextPacket(TFileInterrupt::kSize);
  ASSERT_EQ(stop.size(), 93u);
  EXPECT_EQ(stop[0], cmdFileInterrupt);
  EXPECT_EQ(ReadInt32(stop, 1), kPeer);
  EXPECT_EQ(ReadInt32(stop, 5), kWebVisitor);
  EXPECT_EQ(RecordAt<TFileInterrupt>(stop, 1).TaskId, task);
  ASSERT_TRUE(PumpUntil([&] { return Window() == nullptr; }));
  const auto temp = Tmp() / Md5HexUpper("d.bin40000");
  // Slot 1 holds bytes 0 to 2599 and slot 2 holds 19500 to 20799. Only the run from the file's
  // start is kept, so the file is cut to 2600 and slot 2's bytes go.
  EXPECT_EQ(ReadFile(temp), Bytes(data.begin(), data.begin() + 2600));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "out" / "d.bin"));
  // Chunks after the end are dropped without a reply.
  Datagram(cmdFileChunk, ChunkFor(bySlot[3], data));
  EXPECT_FALSE(NextRequest(200));
}

TEST_F(QuilletFileTest, EndsBeforeTheStartRefuseOrCancelAndThePeersEndsAreTaken) {
  // Receiving, not started: "取消" refuses.
  const TFileOffer o = Offer("e.txt", 10);
  Command(cmdFileOffer, o);
  Pump();
  ASSERT_NE(Window(), nullptr);
  Window()->Button2()->click();
  const Bytes refusal = NextPacket(TFileReply::kSize);
  ASSERT_EQ(refusal.size(), 129u);
  EXPECT_EQ(refusal[1 + 4], 0);

  // Sending, not started: "取消" cancels with 154.
  const auto path = folder_ / "out" / "f.bin";
  WriteFile(path, Pattern(10));
  Files().TransmitFile(kPeer, "张三", path.string());
  const TFileOffer sent = RecordAt<TFileOffer>(NextPacket(TFileOffer::kSize), 1);
  Pump();
  ASSERT_NE(Window(), nullptr);
  // The same button sends a cancel here instead of a refusal, since this side made the offer.
  Window()->Button2()->click();
  const Bytes cancel = NextPacket(TFileCancel::kSize);
  ASSERT_EQ(cancel.size(), 89u);
  EXPECT_EQ(cancel[0], cmdFileCancel);
  EXPECT_EQ(ReadInt32(cancel, 1), kPeer);
  EXPECT_EQ(RecordAt<TFileCancel>(cancel, 1).TaskId, sent.TaskId);

  // Sending, refused by the peer: ended without a word back.
  Files().TransmitFile(kPeer, "张三", path.string());
  const TFileOffer again = RecordAt<TFileOffer>(NextPacket(TFileOffer::kSize), 1);
  TFileReply no;
  no.SenderId = kWebVisitor;
  // The blanks around the task id must not stop the match; Accepted is left unset, which makes
  // this a refusal.
  no.TaskId = "  " + again.TaskId + " ";
  Command(cmdFileReply, no);
  EXPECT_TRUE(Files().Transfers().empty());
  EXPECT_TRUE(LinkQuiet());

  // Running, interrupted by the peer (task id in another letter case).
  const Bytes data = Pattern(30000);
  auto [reply, first] = OfferAndAccept("g.bin", data, folder_ / "out" / "g.bin");
  const std::string task = RecordAt<TFileReply>(reply, 1).TaskId;
  TFileInterrupt stranger;
  stranger.OtherId = kWebVisitor;
  // The task id is right but 555 takes no part in this transfer, and both must fit for an
  // interrupt to count.
  stranger.ByUserId = 555;
  stranger.TaskId = task;
  Command(cmdFileInterrupt, stranger);
  EXPECT_EQ(Files().Transfers().size(), 1u); // not the peer: ignored
  TFileInterrupt stop;
  stop.OtherId = kWebVisitor;
  stop.ByUserId = kPeer;
  for (char ch : task) {
    // The key inside the task id has upper-case hex letters, so this id matches only when letter
    // case is ignored.
    stop.TaskId.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  Command(cmdFileInterrupt, stop);
  EXPECT_TRUE(Files().Transfers().empty());
  EXPECT_TRUE(LinkQuiet());
  ASSERT_TRUE(PumpUntil([&] { return Window() == nullptr; }));
}

TEST_F(QuilletFileTest, AStaleCloseLeavesTheNextTransfersWindow) {
  Command(cmdFileOffer, Offer("h.txt", 10));
  Pump();
  ASSERT_NE(Window(), nullptr);
  Window()->Button2()->click(); // the close of this transfer's window is queued
  // Takes the refusal off the link and, above all, does not pump, so the first window's close is
  // still queued when the next offer arrives.
  NextPacket(TFileReply::kSize);
  Command(cmdFileOffer, Offer("i.txt", 20));
  Pump();
  // Further rounds give the queued close time to run; the window must still be there afterwards
  // and show the second offer.
  Pump();
  ASSERT_NE(Window(), nullptr);
  EXPECT_EQ(Window()->Label1()->text().toStdString(), "您要接收对方送的\"i.txt\"文件吗？");
  EXPECT_EQ(Files().Transfers().size(), 1u);
}

TEST_F(QuilletFileTest, ANewTransferEndsTheRunningOne) {
  Command(cmdFileOffer, Offer("j.txt", 10));
  const auto path = folder_ / "out" / "k.bin";
  WriteFile(path, Pattern(10));
  Files().TransmitFile(kPeer, "张三", path.string());
  // The waiting offer is refused before the new one goes out, and the link keeps that order.
  const Bytes refusal = NextPacket(TFileReply::kSize);
  ASSERT_EQ(refusal.size(), 129u);
  EXPECT_EQ(refusal[1 + 4], 0);
  EXPECT_EQ(NextPacket(TFileOffer::kSize)[0], cmdFileOffer);
  ASSERT_EQ(Files().Transfers().size(), 1u);
  EXPECT_FALSE(Files().Transfers()[0]->Info().Receiving);
}

TEST_F(QuilletFileTest, ModuleStopMidTransferInterruptsAndLeavesNoThread) {
  const Bytes data = Pattern(40000, 19);
  auto [reply, first] = OfferAndAccept("m.bin", data, folder_ / "out" / "m.bin");
  const std::string task = RecordAt<TFileReply>(reply, 1).TaskId;
  ASSERT_FALSE(first.empty());
  Datagram(cmdFileChunk, ChunkFor(first[0], data));
  ASSERT_TRUE(NextRequest());
  // QPointer turns null when its widget is destroyed, so it can tell afterwards that the stop took
  // the window down.
  QPointer<QWidget> window = Window();
  ASSERT_FALSE(window.isNull());
  StopControlModule();
  // Read after the stop: the interrupt has to go out before the module gives up its link.
  const Bytes stop = TestTcpServer::ReadFrom(tcp_.Client(), 1 + TFileInterrupt::kSize);
  ASSERT_EQ(stop.size(), 93u);
  EXPECT_EQ(stop[0], cmdFileInterrupt);
  EXPECT_EQ(RecordAt<TFileInterrupt>(stop, 1).TaskId, task);
  EXPECT_TRUE(window.isNull());
  EXPECT_EQ(CurrentModule(), nullptr);
  // The link's reader and the UDP receiver are gone: no more threads than
  // before the module started.
  EXPECT_LE(ThreadCount(), threadsBefore_);
}

TEST_F(QuilletFileTest, ProgressBarPaintsTheFilledPartAndTheRest) {
  TFileProgressBar bar;
  bar.SetFullScale(1000);
  struct Case {
    std::int64_t value;
    int filled;
  };
  // Value 0 still fills 2 pixels, and 5000 of 1000 is held at 241, the same as a full bar, inside
  // the 243-pixel width.
  for (const Case &c : {Case{0, 2}, Case{500, 122}, Case{1000, 241}, Case{5000, 241}}) {
    SCOPED_TRACE(c.value);
    bar.SetValue(c.value);
    EXPECT_EQ(bar.FilledWidth(), c.filled);
    const QImage img = bar.grab().toImage();
    ASSERT_EQ(img.width(), 243);
    ASSERT_EQ(img.height(), 9);
    // At value 0 the fill is only 2 pixels wide, too narrow for a sample from its middle that
    // misses the marker.
    if (c.filled > 4) {
      EXPECT_EQ(img.pixelColor(c.filled / 2, 7), QColor(0x32, 0x75, 0xA9));
      EXPECT_EQ(img.pixelColor(c.filled / 2, 2), QColor(0xFF, 0xF7, 0xF9));
    }
    // The marker sits just inside the fill's right edge: column 0 at value 0, column 120 at 500
    // and column 239 when full.
    EXPECT_EQ(img.pixelColor(c.filled - 2, 4), QColor(0x00, 0x10, 0x00)); // the marker
    // Column 230 belongs to the rest only while the fill is short; a fill of 241 covers it.
    if (c.filled < 200) {
      EXPECT_EQ(img.pixelColor(230, 0), QColor(0x2E, 0x89, 0x44));
      EXPECT_EQ(img.pixelColor(230, 4), QColor(0xFF, 0xF7, 0xF9));
    }
  }
}

TEST_F(QuilletFileTest, WindowPicturesAreSaved) {
  StorePeer(kPeer, "张三");
  Command(cmdFileOffer, Offer("报告.txt", 40000));
  Pump();
  ASSERT_NE(Window(), nullptr);
  EXPECT_EQ(Window()->size(), QSize(325, 154));
  const std::filesystem::path dir = test::ArtifactsDir();
  ASSERT_TRUE(
      Window()->grab().save(QString::fromStdString((dir / "quillet_file_offer.png").string())));
  // Sets the progress view directly, so the picture needs no running transfer or peer.
  Window()->ShowProgressText();
  Window()->SetProgress("已经传输19(K),文件总大小39(K)", 19500);
  const QImage img = Window()->grab().toImage();
  ASSERT_TRUE(img.save(QString::fromStdString((dir / "quillet_file_progress.png").string())));
  EXPECT_EQ(img.pixelColor(2, 2), QColor(0xEE, 0xF3, 0xF6));
}

} // namespace
} // namespace zarvelin::quillet::testing
