// The transfer engine over fake links: whole transfers under loss, the
// slot layout, the stall rule and hostile datagrams.
#include "client/media/tests/file_transfer_rig.h"

#include <gtest/gtest.h>

namespace zarvelin::testing {
namespace {

// Runs the sending and the receiving end of a transfer in one process, over a net whose queue,
// losses and clock the test controls. The receiver asks for a chunk with an ack, the sender
// answers with the chunk, and each accepted chunk brings the next ack until the slot's block is
// full; a free slot then takes the next block. Tests step through this with DeliverOne, or let
// RunUntil go on until both sides are idle. Bad input is handed straight to a transfer or client,
// with byte counts and sent totals compared before and after. Most tests end by comparing the
// saved file with the source, to show that the bad input did no lasting harm.
struct Loss {
  const char *name;
  Impairment impair;
};

// The parameters are the file size, the large-chunk switch and an index into the loss table. That
// index also picks the name in MatrixName, so both tables must keep the same order.
class TransferMatrix : public ::testing::TestWithParam<std::tuple<std::size_t, bool, int>> {};

TEST_P(TransferMatrix, TargetIdenticalOneFinishOneCompletionEachSide) {
  const auto [size, large, lossIndex] = GetParam();
  const Loss losses[] = {
      {"none", {}},
      {"drops", {0.10, 0.05, 6, 0}},
      {"corrupt", {0, 0, 1, 0.01}},
  };
  // The seed follows from the parameters, so a failing case repeats exactly, while cases differ
  // from each other: size 1300, large, index 1 gives 9100 + 3 + 1 = 9104.
  TransferRig rig(static_cast<std::uint32_t>(size * 7 + lossIndex * 3 + (large ? 1 : 0)));
  rig.net.impair = losses[lossIndex].impair;
  const Bytes data = TransferRig::Random(size, static_cast<std::uint32_t>(size + 1));
  auto t = OfferAndAccept(rig, data, large);
  ASSERT_TRUE(t);
  const std::string task = t->TaskId();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));

  EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), data);
  // The temporary file is named by the file key and must be gone from the cache once the target is
  // in place.
  EXPECT_FALSE(fs::exists(rig.bob.appDir / "Cache" / t->FileKey()));
  EXPECT_EQ(rig.bob.SentCount(cmdFileFinished), 1);
  EXPECT_EQ(rig.bob.window.inner["Percent_" + task], "已完成");
  EXPECT_EQ(rig.alice.window.inner["Percent_" + task], "已完成");
  EXPECT_NE(rig.bob.window.inner["Action" + task].find("打开所在文件夹"), std::string::npos);
  EXPECT_NE(rig.alice.window.inner["Action" + task].find("文件发送完毕"), std::string::npos);
  int completionLines = 0;
  for (const auto &line : rig.bob.window.appended) {
    // The comparison adds 1 for a line that matches, so a completion announced twice fails the
    // check below.
    completionLines += line.find("您成功的从") != std::string::npos;
  }
  EXPECT_EQ(completionLines, 1);
  completionLines = 0;
  for (const auto &line : rig.alice.window.appended) {
    completionLines += line.find(" 发送完毕</div>") != std::string::npos;
  }
  EXPECT_EQ(completionLines, 1);
  // Blocks are half-open ranges: an ack may ask for BlockStart but not for BlockEnd. This must
  // hold for repeated requests after a loss too, as the list covers the whole run.
  for (const TFileAck &a : rig.net.AcksSent()) {
    ASSERT_LE(a.BlockStart, a.Offset);
    ASSERT_LT(a.Offset, a.BlockEnd);
    ASSERT_LE(a.BlockEnd - a.BlockStart, kFileBlockSize);
    ASSERT_LE(a.BlockEnd, static_cast<std::int64_t>(size));
  }
  // An empty file has no byte to ask for, so the receiver goes from its acceptance straight to the
  // finish, with no other packet between.
  if (size == 0) {
    ASSERT_EQ(rig.bob.sentPackets.size(), 2u);
    EXPECT_EQ(rig.bob.sentPackets[0].code, cmdFileReply);
    EXPECT_EQ(rig.bob.sentPackets[1].code, cmdFileFinished);
  }
  // The stall timer stops itself at its first turn with no transfer left.
  rig.clock.Advance(kTransmitFilesTimerMs);
  EXPECT_FALSE(rig.bob.client->TimerRunning());
}

// The sizes sit on the edges of the layout. A chunk holds 1300 bytes and a block 15 chunks, 19500
// bytes, so 19501 opens a second block. 390001 is one byte more than 20 slots of one block hold,
// and 1 << 20 needs 54 blocks, so slots are used again and again.
const std::vector<std::size_t> kMatrixSizes{0, 1, 1299, 1300, 19500, 19501, 390001, 1 << 20};

// Test names may hold only letters and digits, so the parts are joined without separators, as in
// Size1300LargeDrops.
std::string MatrixName(const ::testing::TestParamInfo<TransferMatrix::ParamType> &info) {
  static const char *loss[] = {"Clean", "Drops", "Corrupt"};
  return "Size" + std::to_string(std::get<0>(info.param)) +
         (std::get<1>(info.param) ? "Large" : "Small") + loss[std::get<2>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(SizesChunksLoss, TransferMatrix,
                         ::testing::Combine(::testing::ValuesIn(kMatrixSizes), ::testing::Bool(),
                                            ::testing::Values(0, 1, 2)),
                         MatrixName);

TEST(TransferSlots, BlocksPerSize) {
  struct Row {
    std::size_t size;
    int slotCount;
    std::int32_t lastStart;
    std::int32_t lastEnd;
  };
  // The last row needs 21 blocks but has only 20 slots. Slot 20 covers 370500 to 390000, and the
  // final byte waits for a slot to come free.
  const Row rows[] = {{19500, 1, 0, 19500}, {19501, 2, 19500, 19501}, {390001, 20, 370500, 390000}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.size);
    TransferRig rig;
    auto t = OfferAndAccept(rig, TransferRig::Random(r.size, 3), true, false);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->SlotCount(), r.slotCount);
    EXPECT_EQ(t->Slot(r.slotCount).BlockStart, r.lastStart);
    EXPECT_EQ(t->Slot(r.slotCount).BlockEnd, r.lastEnd);
    // The temporary file reaches only to the end of the blocks handed out so far: 390000 bytes for
    // the 390001-byte file.
    EXPECT_EQ(fs::file_size(rig.bob.appDir / "Cache" / t->FileKey()),
              static_cast<std::uintmax_t>(r.lastEnd));
  }
}

// With 390001 bytes one block is left over after the 20 slots are filled. It must go to whichever
// slot completes its block first, not to a fixed one.
TEST(TransferSlots, TwentyFirstBlockGoesToTheFirstSlotDone) {
  TransferRig rig(5);
  rig.net.impair.reorderWindow = 8; // slots finish in a mixed order
  auto t = OfferAndAccept(rig, TransferRig::Random(390001, 4));
  ASSERT_TRUE(t);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  // Slots are numbered from 1, so 0 can mean that nothing was found yet.
  int firstDone = 0;
  int gotLast = 0;
  for (const NetDatagram &d : rig.net.sent) {
    if (d.code == cmdFileChunk && firstDone == 0) {
      const auto c = *TryDecodeRecord<TFileChunk>(d.body);
      // A chunk that reaches its block's end is the last one of that block, and the first such
      // chunk in the log names the slot expected to come free.
      if (c.Offset + c.Length == c.BlockEnd) {
        firstDone = c.Slot;
      }
    }
    if (d.code == cmdFileAck && gotLast == 0) {
      const auto a = *TryDecodeRecord<TFileAck>(d.body);
      // The 21st block starts at 20 * 19500 = 390000, so the first ack with this start shows which
      // slot took it.
      if (a.BlockStart == 390000) {
        gotLast = a.Slot;
      }
    }
  }
  EXPECT_NE(firstDone, 0);
  EXPECT_EQ(gotLast, firstDone);
}

// The stall check runs every 3000 ms and asks again only for a slot that has been idle for longer
// than 3000 ms. With the last good chunk at 2000 ms, the check at 3000 ms sees 1000 ms of idling
// and does nothing; the one at 6000 ms sees 4000 ms and repeats the request.
TEST(TransferStall, CorruptedChunkAskedAgainAfterItsSlotIdledOver3000ms) {
  TransferRig rig;
  // Two chunks of 1300 bytes in a single block, so only one request or chunk is under way at a
  // time and the front of the queue is known.
  const Bytes data = TransferRig::Random(2600, 9);
  auto t = OfferAndAccept(rig, data, true, true);
  ASSERT_TRUE(t);
  // Counts over the whole log, so a repeated request shows as 2.
  auto asksAt = [&](std::int64_t offset) {
    int n = 0;
    for (const auto &a : rig.net.AcksSent()) {
      n += a.Offset == offset;
    }
    return n;
  };
  // The first chunk comes 2000 ms after the acceptance; the second arrives
  // corrupted.
  rig.clock.Advance(2000);
  ASSERT_TRUE(rig.net.DeliverOne()); // alice answers bob's first request
  ASSERT_EQ(rig.net.queue.size(), 1u);
  ASSERT_TRUE(rig.net.DeliverOne()); // bob takes chunk 1 and asks for 1300
  EXPECT_EQ(asksAt(1300), 1);
  ASSERT_TRUE(rig.net.DeliverOne()); // alice answers
  ASSERT_EQ(rig.net.queue.size(), 1u);
  // Flips one bit and leaves the length alone, so the chunk cannot be turned away for its size.
  rig.net.queue.front().body[108] ^= 1;
  const auto before = t->BytesDone();
  ASSERT_TRUE(rig.net.DeliverOne());
  EXPECT_EQ(t->BytesDone(), before);
  EXPECT_EQ(asksAt(1300), 1);
  rig.clock.Advance(1000); // the check at 3000 ms: the slot idled 1000 ms
  EXPECT_EQ(asksAt(1300), 1);
  rig.clock.Advance(2999);
  // The clock stands at 5999 ms. The slot has idled 3999 ms, well over the limit, but no check has
  // run since 3000 ms.
  EXPECT_EQ(asksAt(1300), 1);
  rig.clock.Advance(1); // the check at 6000 ms: idle 4000 ms
  EXPECT_EQ(asksAt(1300), 2);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), data);
}

// ---- Hostile input: nothing written, counted or sent; the file still
// finishes. ----

struct HostileCase {
  const char *name;
  // Changes the chunk (and may turn it into a small one).
  std::function<void(TFileChunk &c, bool &small)> mutate;
  int sizeDelta = 0; // bytes cut off (-) or added (+) to the datagram
};

// Each case takes a chunk that the receiver would accept, spoils it and hands it to the transfer.
// The file of 3 * 19500 + 7 bytes has four blocks and so four slots, which makes slot 5 a valid
// number in general but not for this transfer.
TEST(TransferHostile, ChunksThatMustBeDropped) {
  const Bytes data = TransferRig::Random(3 * 19500 + 7, 21);
  const HostileCase cases[] = {
      {"wrong digest", [](TFileChunk &c, bool &) { c.Digest[0] ^= 1; }},
      {"offset above the position", [](TFileChunk &c, bool &) { c.Offset += 1300; }},
      {"block end past the slot's", [](TFileChunk &c, bool &) { c.BlockEnd += 1; }},
      {"block start not the slot's", [](TFileChunk &c, bool &) { c.BlockStart += 1; }},
      {"slot 0", [](TFileChunk &c, bool &) { c.Slot = 0; }},
      {"slot 21", [](TFileChunk &c, bool &) { c.Slot = 21; }},
      {"slot above the count", [](TFileChunk &c, bool &) { c.Slot = 5; }},
      {"length 1301", [](TFileChunk &c, bool &) { c.Length = 1301; }},
      {"length -1", [](TFileChunk &c, bool &) { c.Length = -1; }},
      {"length 513 small",
       [](TFileChunk &c, bool &small) {
         small = true;
         // A small chunk carries 512 bytes of data, so 513 is the first length that would read
         // past them.
         c.Length = 513;
       }},
      {"a byte short", [](TFileChunk &, bool &) {}, -1},
      {"a byte long", [](TFileChunk &, bool &) {}, +1},
      {"another receiver", [](TFileChunk &c, bool &) { c.ReceiverId = 4; }},
      {"another task", [](TFileChunk &c, bool &) { c.TaskId += "x"; }},
  };
  for (const HostileCase &hc : cases) {
    SCOPED_TRACE(hc.name);
    TransferRig rig;
    auto t = OfferAndAccept(rig, data);
    ASSERT_TRUE(t);
    // Alice's answer to slot 1's first request, as it would come.
    rig.net.DeliverOne();
    ASSERT_FALSE(rig.net.queue.empty());
    // Bob's requests for four slots were queued first and alice's answer was added behind them, so
    // the chunk is at the back. This is a copy: the original stays queued and lets the transfer go
    // on after the spoiled one.
    const NetDatagram good = rig.net.queue.back();
    ASSERT_EQ(good.code, cmdFileChunk);
    TFileChunk c = *TryDecodeRecord<TFileChunk>(good.body);
    bool small = false;
    hc.mutate(c, small);
    Bytes body;
    if (small) {
      TFileChunkSmall s;
      s.ReceiverId = c.ReceiverId;
      s.TaskId = c.TaskId;
      s.BlockStart = c.BlockStart;
      s.BlockEnd = c.BlockEnd;
      s.Offset = c.Offset;
      s.Length = c.Length;
      std::copy_n(c.Data.begin(), 512, s.Data.begin());
      // The digest is made anew over the 512 bytes kept, as the large chunk's would not fit them.
      // Otherwise the chunk could be dropped for its digest and the length rule would go untested.
      s.Digest = Md5Raw(std::string_view(reinterpret_cast<const char *>(s.Data.data()), 512));
      s.Slot = c.Slot;
      const auto e = EncodeRecord(s);
      body.assign(e.begin(), e.end());
    } else {
      const auto e = EncodeRecord(c);
      body.assign(e.begin(), e.end());
    }
    if (hc.sizeDelta < 0) {
      body.pop_back();
    } else if (hc.sizeDelta > 0) {
      body.push_back(0);
    }
    // Datagrams and server packets are counted separately, because a dropped chunk must bring
    // neither a new request nor a packet over the server link.
    const auto sentBefore = rig.net.sent.size();
    const auto packetsBefore = rig.bob.sentPackets.size();
    const auto done = t->BytesDone();
    const auto current = t->Slot(1).Current;
    small ? t->FileChunkSmall(body) : t->FileChunk(body);
    EXPECT_EQ(t->BytesDone(), done);
    EXPECT_EQ(t->Slot(1).Current, current);
    EXPECT_EQ(rig.net.sent.size(), sentBefore);
    EXPECT_EQ(rig.bob.sentPackets.size(), packetsBefore);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
    EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), data);
  }
}

// After the first chunk the slot stands at 1300, so a copy with offset 0 lies behind it. It must
// not be added to the count, nor answered with another request, which would put a second series of
// chunks in motion for the same slot.
TEST(TransferHostile, DuplicateChunkIsNotCountedTwice) {
  TransferRig rig;
  const Bytes data = TransferRig::Random(5000, 2);
  auto t = OfferAndAccept(rig, data);
  rig.net.DeliverOne();
  const NetDatagram chunk = rig.net.queue.back();
  rig.net.DeliverOne();
  EXPECT_EQ(t->BytesDone(), 1300);
  const auto sentBefore = rig.net.sent.size();
  t->FileChunk(chunk.body);
  EXPECT_EQ(t->BytesDone(), 1300);
  EXPECT_EQ(rig.net.sent.size(), sentBefore);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), data);
}

TEST(TransferHostile, ChunkBeforeAcceptanceOrOnAnotherTransfersLink) {
  TransferRig rig;
  const Bytes data = TransferRig::Random(4000, 2);
  auto first = OfferAndAccept(rig, data);
  rig.net.DeliverOne();
  // The chunk is copied here, before Drain delivers the queue, so that it can be given to the
  // second transfer later.
  const NetDatagram chunk = rig.net.queue.back();
  // A second offer, not accepted: the chunk of the first reaches its link.
  const fs::path other = rig.WriteSource("g.bin", TransferRig::Random(4000, 3));
  rig.alice.client->SendFile(rig.alice.window, kBob, "鲍勃", other, true);
  rig.Drain();
  std::shared_ptr<TTransmitFile> second;
  // Bob's list may hold both transfers, and only the second is known by not being the first.
  for (auto &t : rig.bob.client->Transfers()) {
    if (t != first) {
      second = t;
    }
  }
  ASSERT_TRUE(second);
  const auto sentBefore = rig.net.sent.size();
  second->FileChunk(chunk.body);
  EXPECT_EQ(second->BytesDone(), 0);
  EXPECT_EQ(rig.net.sent.size(), sentBefore);
  // Accepted too, the second still refuses the first one's chunk.
  rig.bob.window.saveAnswer = rig.root / "bob-target" / "second.bin";
  // Keeps the second transfer's own requests from being served during the acceptance, so a byte
  // counted afterwards could come only from the foreign chunk, which still names the first
  // transfer's task.
  rig.net.blocked = true;
  rig.bob.client->HandleLink("TFAccept_" + second->TaskId());
  rig.net.blocked = false;
  second->FileChunk(chunk.body);
  EXPECT_EQ(second->BytesDone(), 0);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_EQ(TransferRig::ReadAll(rig.root / "bob-target" / "out.bin"), data);
}

// The sender must check a request against the file and the block limits before reading anything
// for it. The 50000 bytes give blocks at 0, 19500 and 39000, the last one ending at 50000; the row
// with 50001 is one byte past that.
TEST(TransferHostile, RequestsOutsideTheFileOrBlockAreNotServed) {
  TransferRig rig;
  const Bytes data = TransferRig::Random(50000, 8);
  auto t = OfferAndAccept(rig, data);
  auto a = Only(*rig.alice.client);
  ASSERT_TRUE(a && a->Running());
  struct Row {
    const char *name;
    std::int64_t offset;
    std::int32_t start, end, slot;
  };
  const Row rows[] = {
      {"19,501 bytes", 0, 0, 19501, 1},
      {"end past the size", 39000, 39000, 50001, 3},
      {"slot 0", 0, 0, 19500, 0},
      {"slot 21", 0, 0, 19500, 21},
      {"offset at the end", 19500, 0, 19500, 1},
      {"offset below the start", 0, 100, 19600, 1},
      {"negative start", -10, -10, 100, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TFileAck ack;
    ack.SenderId = kAlice;
    ack.TaskId = a->TaskId();
    ack.Offset = r.offset;
    ack.BlockStart = r.start;
    ack.BlockEnd = r.end;
    ack.Slot = r.slot;
    // A conspicuous count: if a refused request were taken, it would show up in alice's BytesDone.
    ack.BytesDone = 12345;
    const auto before = rig.net.sent.size();
    const auto done = a->BytesDone();
    a->FileAck(EncodeRecord(ack));
    EXPECT_EQ(rig.net.sent.size(), before);
    EXPECT_EQ(a->BytesDone(), done);
  }
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), data);
}

// Control records reach each side that are meant for the other role, for another state or from
// someone else. None may end the transfer, change its state or draw a packet in answer, and the
// file must still arrive afterwards.
TEST(TransferHostile, ControlRecordsToTheWrongRole) {
  TransferRig rig;
  const Bytes data = TransferRig::Random(30000, 8);
  auto t = OfferAndAccept(rig, data);
  rig.net.blocked = true; // the chunks stay away while the records come
  rig.Drain();
  auto a = Only(*rig.alice.client);
  ASSERT_TRUE(a && a->Running() && t->Running());
  // Taken after the acceptance has been delivered, so a packet sent in answer to one of the
  // records below raises the totals.
  const auto aliceSent = rig.alice.sentPackets.size();
  const auto bobSent = rig.bob.sentPackets.size();
  // 156 and 151 to the receiving side.
  rig.bob.client->HandleFileFinished(EncodeRecord(TFileFinished{kAlice, kBob, t->TaskId()}));
  TFileReply reply;
  reply.SenderId = kBob;
  reply.TaskId = t->TaskId();
  rig.bob.client->HandleFileReply(EncodeRecord(reply));
  // 154 to the sending side, and to a receiving transfer that runs.
  rig.alice.client->HandleFileCancel(EncodeRecord(TFileCancel{kAlice, t->TaskId()}));
  rig.bob.client->HandleFileCancel(EncodeRecord(TFileCancel{kBob, t->TaskId()}));
  // 155 naming a stranger, or not naming us.
  rig.bob.client->HandleFileInterrupt(EncodeRecord(TFileInterrupt{kBob, 777, t->TaskId()}));
  rig.bob.client->HandleFileInterrupt(EncodeRecord(TFileInterrupt{777, kAlice, t->TaskId()}));
  // A 151 refusal at a sending transfer that already runs.
  TFileReply refuse;
  refuse.SenderId = kAlice;
  refuse.TaskId = t->TaskId();
  rig.alice.client->HandleFileReply(EncodeRecord(refuse));
  EXPECT_TRUE(t->Running());
  EXPECT_TRUE(a->Running());
  EXPECT_FALSE(t->Finished());
  EXPECT_FALSE(a->Finished());
  EXPECT_EQ(rig.alice.client->Count(), 1u);
  EXPECT_EQ(rig.bob.client->Count(), 1u);
  EXPECT_EQ(rig.alice.sentPackets.size(), aliceSent);
  EXPECT_EQ(rig.bob.sentPackets.size(), bobSent);
  rig.net.blocked = false;
  ASSERT_TRUE(rig.RunUntil([&] { return rig.BothIdle(); }));
  EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), data);
}

TEST(TransferRegistry, FindFileTransferTrimmedAnyCase) {
  TransferRig rig;
  const fs::path src = rig.WriteSource("a.txt", Bytes(1024, 'x'));
  auto t = rig.alice.client->SendFile(rig.alice.window, kBob, "鲍勃", src, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->FileKey(), "4F0A13499A2ECF2E517F342AA5B3CFC4");
  // The task id starts with sender, receiver and file key; searching with rfind from position 0
  // tests for a prefix.
  EXPECT_EQ(t->TaskId().rfind("10001_10002_4F0A13499A2ECF2E517F342AA5B3CFC4_", 0), 0u);
  std::string lower = t->TaskId();
  for (char &c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(rig.alice.client->FindFileTransfer("  " + lower + " "), t.get());
  // The whole id has to match: a single character more finds nothing.
  EXPECT_EQ(rig.alice.client->FindFileTransfer(lower + "0"), nullptr);
  // The same file to the same peer again: refused with a box.
  EXPECT_FALSE(rig.alice.client->SendFile(rig.alice.window, kBob, "鲍勃", src, true));
  ASSERT_EQ(rig.alice.window.infos.size(), 1u);
  EXPECT_EQ(rig.alice.window.infos[0], kSameTransferRunning);
}

// The receiver's first requests overtake its acceptance (relayed, the
// acceptance goes over the server link): the sender keeps them and answers
// them when the acceptance comes, with no stall in between.
TEST(TransferEarlyRequests, AnsweredWhenTheAcceptanceComes) {
  TransferRig rig;
  const Bytes data = TransferRig::Random(50000, 4);
  const fs::path src = rig.WriteSource("f.bin", data);
  ASSERT_TRUE(rig.alice.client->SendFile(rig.alice.window, kBob, "鲍勃", src, true));
  rig.DeliverLink();
  auto t = Only(*rig.bob.client);
  ASSERT_TRUE(t);
  // Holds back the acceptance on the server link while datagrams still flow, which lets the
  // requests arrive first.
  rig.holdLink = true;
  ASSERT_TRUE(rig.bob.client->HandleLink("TFAccept_" + t->TaskId()));
  rig.Drain(); // the three requests reach alice; the acceptance waits
  auto chunks = [&] {
    return std::count_if(rig.net.sent.begin(), rig.net.sent.end(),
                         [](const NetDatagram &d) { return d.code == cmdFileChunk; });
  };
  // Alice has seen no acceptance yet, so she must not send any part of the file, although the
  // requests are already there.
  EXPECT_EQ(chunks(), 0);
  EXPECT_EQ(rig.net.AcksSent().size(), 3u);
  rig.holdLink = false;
  rig.Drain(); // the clock stands: no stall check runs
  EXPECT_TRUE(rig.BothIdle());
  EXPECT_EQ(TransferRig::ReadAll(*rig.bob.window.saveAnswer), data);
  // One request per chunk (blocks of 15, 15 and 9 chunks): none asked twice.
  EXPECT_EQ(rig.net.AcksSent().size(), 15u + 15u + 9u);
}

} // namespace
} // namespace zarvelin::testing
