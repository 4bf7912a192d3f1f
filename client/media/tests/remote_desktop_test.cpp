// Remote desktop's media over fake ports and a manual clock: the share
// size, the viewer's reassembly and resend requests, the sharer's answers,
// its forced-key retries and its stop, and a fake screen through real XviD.
#include "client/media/remote_desktop.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "client/media/reost_form.h"
#include "client/media/tests/fake_media_port.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/media/test_pattern.h"
#include "shared/media/video_disp.h"
#include "shared/media/xvid_codec.h"
#include "shared/platform/screen_grabber.h"

namespace zarvelin::testing {
namespace {

// The viewer watches the sharer's screen.
constexpr std::int32_t kViewerId = kBob;
constexpr std::int32_t kSharerId = kAlice;

// One media socket over a fake port, switched to direct toward the peer.
struct DirectSocket {
  // Replays the setup that takes a socket from relayed to direct: the server's register answer,
  // the peer's public and local addresses, the server's punch notice, 50 ms for the socket's own
  // timers, then a punch reply from the peer's public address. The clock is kept by pointer, so it
  // must outlive this object. Each test therefore declares its clock first.
  DirectSocket(ManualClock &clock, std::int32_t own, std::int32_t peer) {
    port->clock = &clock;
    TMySocketOptions o;
    o.OwnId = own;
    o.PeerId = peer;
    o.Network.CurrentServer = kMediaServer.IP;
    o.Network.CurrentPort = kMediaServer.Port;
    o.TimeSource = &clock;
    o.Timers = &clock;
    o.Ui = &ui;
    // The socket owns its port, but the port only wraps the shared state, so the test can still
    // inject datagrams and read what was sent through its own pointer.
    socket = std::make_shared<TMySocket>(std::move(o), std::make_unique<FakeMediaPort>(port));
    TUdpRegistration r{own, "192.0.2.2", 40000, "203.0.113.2", 41000};
    Inject(Datagram(cmdUdpRegister, r), kMediaServer);
    socket->SetPeerPublic(kPeerPublic);
    socket->SetPeerLocal({"198.51.100.2", 5000});
    TPunchProbe notice{own, peer, "203.0.113.2", 41000};
    Inject(Datagram(cmdPunchNotice, notice), kMediaServer);
    clock.Advance(50);
    Inject(Datagram(cmdPunchReply, PunchReplyNaming(own, peer, kPeerPublic)), kPeerPublic);
    // Every later count rests on this: had the switch failed, datagrams would go to the server and
    // the address checks would mislead.
    EXPECT_FALSE(socket->Relayed());
    // Drops the registration and punch traffic, so tests see only what they caused themselves.
    port->ClearSent();
  }
  void Inject(const Bytes &d, const TEndpoint &from) {
    port->Inject(d, from.IP, static_cast<std::uint16_t>(from.Port));
  }
  // Picks datagrams by their first byte, the command code. The result is a copy, so an earlier
  // result does not grow when more is sent; call again for a fresh count.
  std::vector<SentDatagram> Sent(std::uint8_t code) const {
    std::vector<SentDatagram> out;
    for (const SentDatagram &d : port->Sent()) {
      if (!d.bytes.empty() && d.bytes[0] == code) {
        out.push_back(d);
      }
    }
    return out;
  }

  // The socket holds a raw pointer to this dispatcher, so it stands before the socket and is
  // destroyed after it.
  ManualUiDispatcher ui;
  std::shared_ptr<FakePortState> port = std::make_shared<FakePortState>();
  std::shared_ptr<TMySocket> socket;
};

// Skips the command byte and decodes the fixed-size header behind it. The datagram must hold at
// least that much, since the span calls do not check. A request without data is 57 bytes long: one
// of code and 56 of header.
TScreenChunkHeader HeaderAt(const SentDatagram &d) {
  return DecodeRecord<TScreenChunkHeader>(
      std::span<const std::uint8_t>(d.bytes).subspan(1).first<TScreenChunkHeader::kSize>());
}

// What follows the code and header. For an end marker this is empty.
Bytes DataOf(const SentDatagram &d) {
  return Bytes(d.bytes.begin() + 1 + TScreenChunkHeader::kSize, d.bytes.end());
}

// ---- Share size ----

TEST(ScreenShareSize, HalvesUntilTheCodecTakesItThenCropsToEven) {
  // Halving works on both sides at once and in whole numbers: 2049 x 100 is too wide and becomes
  // 1024 x 50, while 2048 is still taken, as 4096 x 2160 shows. Cropping to even comes last, so
  // 1025 only loses a column, and a side of 1 ends as 0, which means there is nothing to share.
  const struct {
    int w, h;
    TShareSize want;
  } cases[] = {
      {2560, 1440, {1280, 720}},
      {1920, 1080, {1920, 1080}},
      {1025, 768, {1024, 768}},
      {4096, 2160, {2048, 1080}},
      {2049, 100, {1024, 50}},
      {3, 3, {2, 2}},
      {1, 1, {0, 0}},
      {0, 768, {0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(ScreenShareSize(c.w, c.h), c.want);
  }
}

TEST(ScreenShareSize, ShrinkAveragesEachHalvingAndCropsOrPads) {
  // 2560 x 1440 halves once: a 2 x 2 block of 10, 20, 30, 40 gives 25.
  const int w = 2560;
  const int h = 1440;
  Bytes big(static_cast<std::size_t>(w) * h * 4, 0);
  const std::uint8_t values[4] = {10, 20, 30, 40};
  for (int i = 0; i < 4; ++i) {
    const int x = i % 2;
    const int y = i / 2;
    // Four bytes a pixel: i = 3 gives x = 1, y = 1, the second pixel of the second row. The four
    // values fill just the block that becomes output pixel 0.
    std::uint8_t *p = big.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    p[0] = p[1] = p[2] = values[i];
  }
  Bytes out;
  ShrinkGrab(big.data(), w, h, {1280, 720}, out);
  ASSERT_EQ(out.size(), 1280u * 720 * 4);
  EXPECT_EQ(out[0], 25);
  EXPECT_EQ(out[2], 25);
  // Output pixel 1 comes from source columns 2 and 3, which stayed 0, so a block must not bleed
  // into its neighbour.
  EXPECT_EQ(out[4], 0);
  // A screen smaller than the share size leaves black at the edge.
  Bytes small(4 * 2 * 4, 200);
  // The 4 x 2 grab sits in the upper left of the 6 x 4 share. Column 3 is the last with picture;
  // column 4 and row 2 are the first ones padded.
  ShrinkGrab(small.data(), 4, 2, {6, 4}, out);
  EXPECT_EQ(out[(0 * 6 + 3) * 4], 200);
  EXPECT_EQ(out[(0 * 6 + 4) * 4], 0);
  EXPECT_EQ(out[(2 * 6 + 0) * 4], 0);
}

// ---- Viewer ----

// Counts decodes and paints a flat picture of the asked size.
struct CountingDecoder final : TScreenDecoder {
  bool Decode(std::span<const std::uint8_t> frame, int width, int height, Bytes &picture) override {
    // The span only borrows the viewer's buffer, so the bytes are copied for the checks made after
    // the call.
    frames.emplace_back(frame.begin(), frame.end());
    // Rows are padded to a multiple of four bytes, as in a 24-bit bitmap. A width of 320 gives 960
    // and needs no padding; 322 gives 966, rounded up to 968.
    const std::size_t row = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    picture.assign(row * static_cast<std::size_t>(height), 0x40);
    return true;
  }
  std::vector<Bytes> frames;
};

class ScreenViewerTest : public ::testing::Test {
protected:
  ScreenViewerTest() {
    // The display starts at the size that Chunk uses by default, so only a test that asks for
    // another size should see a resize.
    display.SetFormat(MakeScreenHeader(320, 240));
    display.resize(320, 240);
    TScreenViewerConfig c;
    c.Time = &clock;
    c.Socket = net.socket.get();
    c.Decoder = &decoder;
    c.Display = &display;
    c.OnRate = [this](const std::string &t) { rates.push_back(t); };
    c.OnResize = [this](int w, int h) { resizes.emplace_back(w, h); };
    viewer = std::make_unique<TScreenViewer>(std::move(c));
  }

  // Chunk `index` of a frame of `length` bytes in 1024-byte chunks.
  void Chunk(std::int32_t frame, std::int32_t index, std::int32_t length, int w = 320,
             int h = 240) {
    TScreenChunkHeader hd;
    hd.ReceiverId = kViewerId;
    hd.SenderId = kSharerId;
    // Rounds up: 4396 bytes give 5419 / 1024 = 5 chunks.
    hd.ChunkCount = (length + 1023) / 1024;
    hd.ChunkIndex = index;
    // Indexes start at 1 and only the last chunk may be short: the fifth of 4396 bytes holds 4396
    // - 4096 = 300. The index must lie within the frame, or the length turns negative and the
    // buffer below cannot be made.
    hd.ChunkLength = std::min(1024, length - (index - 1) * 1024);
    hd.FrameLength = length;
    hd.Width = w;
    hd.Height = h;
    hd.FrameNumber = frame;
    Bytes data(static_cast<std::size_t>(hd.ChunkLength));
    for (std::size_t i = 0; i < data.size(); ++i) {
      // The first byte of a chunk is its index times 7, so a test can tell from the assembled
      // frame which chunk landed where.
      data[i] = static_cast<std::uint8_t>((index * 7 + static_cast<int>(i)) & 0xFF);
    }
    viewer->HandleScreenChunk(hd, data);
  }
  void Marker(std::int32_t frame, std::int32_t length) {
    TScreenChunkHeader hd;
    hd.ReceiverId = kViewerId;
    hd.SenderId = kSharerId;
    hd.ChunkCount = (length + 1023) / 1024;
    // The end marker repeats the last chunk's index but leaves the chunk length at its default and
    // brings no data. That is how it differs from the last chunk itself.
    hd.ChunkIndex = hd.ChunkCount;
    hd.FrameLength = length;
    hd.Width = 320;
    hd.Height = 240;
    hd.FrameNumber = frame;
    viewer->HandleScreenChunk(hd, {});
  }

  // Order matters here: the socket is built on the clock, and the viewer, which holds raw pointers
  // to the clock, socket, decoder and display, comes last so that it is destroyed first.
  ManualClock clock{100000};
  DirectSocket net{clock, kViewerId, kSharerId};
  CountingDecoder decoder;
  TVideoDisp display;
  std::vector<std::string> rates;
  std::vector<std::pair<int, int>> resizes;
  std::unique_ptr<TScreenViewer> viewer;
};

TEST_F(ScreenViewerTest, AMissingMiddleChunkIsAskedForOnceAndTheResendCompletesTheFrame) {
  const std::int32_t length = 4 * 1024 + 300; // five chunks
  Chunk(9, 1, length);
  Chunk(9, 2, length);
  Chunk(9, 4, length);
  // Chunk 4 arriving after 2 shows the gap, so the request goes out at once and does not wait for
  // the marker.
  auto asks = net.Sent(cmdScreenResend);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].bytes.size(), 57u);
  EXPECT_EQ(asks[0].ip, kPeerPublic.IP);
  const TScreenChunkHeader r = HeaderAt(asks[0]);
  // Receiver and sender are swapped against the chunks, because the request travels the other way.
  EXPECT_EQ(r.ReceiverId, kSharerId);
  EXPECT_EQ(r.SenderId, kViewerId);
  EXPECT_EQ(r.ChunkCount, 5);
  EXPECT_EQ(r.ChunkIndex, 3);
  EXPECT_EQ(r.ChunkLength, 0);
  EXPECT_EQ(r.FrameLength, 0);
  EXPECT_EQ(r.FrameNumber, 9);
  EXPECT_EQ(r.Width, 320);
  // Chunk 5 and the marker both find chunk 3 still missing, but only 99 ms have passed since it
  // was asked for, so neither may ask again.
  clock.Advance(99);
  Chunk(9, 5, length);
  Marker(9, length);
  EXPECT_EQ(net.Sent(cmdScreenResend).size(), 1u) << "within 100 ms: no second request";
  EXPECT_TRUE(decoder.frames.empty());
  Chunk(9, 3, length); // the resend
  ASSERT_EQ(decoder.frames.size(), 1u);
  EXPECT_EQ(viewer->LastShownFrame(), 9);
  // The frame went together in order.
  const Bytes &f = decoder.frames[0];
  ASSERT_EQ(f.size(), static_cast<std::size_t>(length));
  for (int index = 1; index <= 5; ++index) {
    EXPECT_EQ(f[static_cast<std::size_t>(index - 1) * 1024], (index * 7) & 0xFF) << index;
  }
  // Late copies decode nothing again.
  Chunk(9, 3, length);
  // A finished frame must not look incomplete again, or late copies and its marker would set off
  // new requests or a second decode.
  Marker(9, length);
  EXPECT_EQ(decoder.frames.size(), 1u);
  EXPECT_EQ(net.Sent(cmdScreenResend).size(), 1u);
}

TEST_F(ScreenViewerTest, TheEndMarkerAsksForTheLastChunkWithTheFrameLength) {
  const std::int32_t length = 2 * 1024 + 10;
  Chunk(4, 1, length);
  Chunk(4, 2, length);
  // No later chunk can reveal that the last one is missing, so only the marker can ask for it. Of
  // 2058 bytes, chunk 3 holds the final 10.
  Marker(4, length);
  auto asks = net.Sent(cmdScreenResend);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(HeaderAt(asks[0]).ChunkIndex, 3);
  EXPECT_EQ(HeaderAt(asks[0]).FrameLength, length);
  Chunk(4, 3, length);
  EXPECT_EQ(decoder.frames.size(), 1u);
}

// The missing chunk is the last, so no chunk behind it shows a gap, and no marker comes in this
// test. The next frame simply takes over, however long the wait was.
TEST_F(ScreenViewerTest, ATwoChunkFrameMissingItsSecondIsNeverShownNorAskedFor) {
  Chunk(1, 1, 1500);
  clock.Advance(500);
  Chunk(2, 1, 800); // the next frame
  EXPECT_TRUE(net.Sent(cmdScreenResend).empty());
  ASSERT_EQ(decoder.frames.size(), 1u);
  EXPECT_EQ(decoder.frames[0].size(), 800u);
  EXPECT_EQ(viewer->LastShownFrame(), 2);
  // Frame 1's second chunk now belongs to no frame.
  Chunk(1, 2, 1500);
  EXPECT_EQ(decoder.frames.size(), 1u);
}

TEST_F(ScreenViewerTest, RequestTicksAreKeptAcrossFrames) {
  Chunk(1, 1, 3 * 1024);
  Chunk(1, 3, 3 * 1024); // asks for 2
  Chunk(2, 1, 3 * 1024);
  // The time of the last request is kept by chunk index and not by frame. Chunk 2 of frame 2
  // therefore falls under the limit started by chunk 2 of frame 1, and the marker can ask for it
  // only after 101 ms.
  Chunk(2, 3, 3 * 1024); // 2 missing again, asked for 0 ms ago
  EXPECT_EQ(net.Sent(cmdScreenResend).size(), 1u);
  clock.Advance(101);
  Marker(2, 3 * 1024);
  EXPECT_EQ(net.Sent(cmdScreenResend).size(), 2u);
}

TEST_F(ScreenViewerTest, AChunkFarAheadAsksForEightAndAFrameNoMoreThanItsChunks) {
  const std::int32_t big = 1024 * 1024; // 1024 chunks
  Chunk(1, 1, big);
  Chunk(1, 1024, big);
  auto asks = net.Sent(cmdScreenResend);
  // One arriving chunk sets off eight requests at most. Of the 1022 missing chunks, 2 to 9 are
  // asked for here, lowest first.
  ASSERT_EQ(asks.size(), 8u);
  for (std::size_t i = 0; i < asks.size(); ++i) {
    EXPECT_EQ(HeaderAt(asks[i]).ChunkIndex, static_cast<std::int32_t>(i + 2));
  }
  // Chunks 2 to 9 were asked for 0 ms ago and are passed over, so this round covers 10 to 17.
  Marker(1, big); // the next eight
  EXPECT_EQ(net.Sent(cmdScreenResend).size(), 16u);
  EXPECT_EQ(HeaderAt(net.Sent(cmdScreenResend).back()).ChunkIndex, 17);

  // Five chunks: asked at most five times in all, however often the marker
  // comes.
  const std::int32_t five = 4 * 1024 + 10;
  clock.Advance(101); // frame 1 asked for these indexes just now
  Chunk(2, 1, five);
  Chunk(2, 5, five); // 2, 3, 4
  // Sixteen requests for frame 1 and three for frame 2.
  EXPECT_EQ(net.Sent(cmdScreenResend).size(), 19u);
  for (int i = 0; i < 4; ++i) {
    clock.Advance(101);
    Marker(2, five);
  }
  // Frame 2 may make five requests, one for each of its chunks. Three are spent, so the four
  // markers bring only two more: 19 + 2 = 21.
  EXPECT_EQ(net.Sent(cmdScreenResend).size(), 21u);
}

TEST_F(ScreenViewerTest, RequestsGoToTheSessionsPeerOnly) {
  // Chunks claiming another sharer are not taken and ask for nothing.
  TScreenChunkHeader hd;
  hd.ReceiverId = kViewerId;
  // An id that belongs to neither side of this session.
  hd.SenderId = 10003;
  hd.ChunkCount = 3;
  hd.ChunkIndex = 3;
  hd.ChunkLength = 10;
  hd.FrameLength = 2 * 1024 + 10;
  hd.Width = 320;
  hd.Height = 240;
  hd.FrameNumber = 1;
  const std::int64_t dropped = viewer->ChunksDropped();
  viewer->HandleScreenChunk(hd, Bytes(10, 1));
  EXPECT_EQ(viewer->ChunksDropped(), dropped + 1);
  EXPECT_TRUE(net.Sent(cmdScreenResend).empty());
  // The peer's chunks with another receiver still ask the peer, as this user.
  Chunk(1, 1, 3 * 1024);
  hd.SenderId = kSharerId;
  hd.ReceiverId = 4242;
  hd.FrameLength = 3 * 1024;
  hd.ChunkLength = 1024;
  // Chunk 3 after chunk 1 shows that 2 is missing. The ids in the request must come from the
  // session's own setup, since copying them from this header would name 4242 as the sender.
  viewer->HandleScreenChunk(hd, Bytes(1024, 1));
  auto asks = net.Sent(cmdScreenResend);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(HeaderAt(asks[0]).ReceiverId, kSharerId);
  EXPECT_EQ(HeaderAt(asks[0]).SenderId, kViewerId);
  EXPECT_EQ(asks[0].ip, kPeerPublic.IP);
}

TEST_F(ScreenViewerTest, HeadersOutsideTheLimitsAreDropped) {
  // Each row breaks at least one limit. In "data past the frame", chunk 2 would cover bytes 1024
  // to 2048 of a 1500-byte frame. The largest frame is 1024 x 1024 = 1048576 bytes, so one byte
  // more is refused.
  const struct {
    const char *what;
    std::int32_t count, index, chunkLength, frameLength, width;
    std::size_t data;
  } cases[] = {
      {"index 0", 2, 0, 1024, 2048, 320, 1024},
      {"index 1025", 1025, 1025, 100, 1024 * 1024, 320, 100},
      {"index 5000", 5000, 5000, 100, 1024 * 1024, 320, 100},
      {"index over count", 2, 3, 100, 2048, 320, 100},
      {"count 1025", 1025, 1, 1024, 1024 * 1024, 320, 1024},
      {"frame length 0", 1, 1, 0, 0, 320, 0},
      {"frame over 1024 chunks", 1, 1, 1024, 1024 * 1024 + 1, 320, 1024},
      {"chunk over ChunkSize", 1, 1, 1500, 1500, 320, 1500},
      {"data past the frame", 2, 2, 1024, 1500, 320, 1024},
      {"chunk length not the data", 1, 1, 100, 100, 320, 50},
      {"negative chunk length", 1, 1, -5, 100, 320, 0},
      {"odd width", 1, 1, 100, 100, 321, 100},
      {"too wide", 1, 1, 100, 100, 4096, 100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t before = viewer->ChunksDropped();
    TScreenChunkHeader hd;
    hd.ReceiverId = kViewerId;
    hd.SenderId = kSharerId;
    hd.ChunkCount = c.count;
    hd.ChunkIndex = c.index;
    hd.ChunkLength = c.chunkLength;
    hd.FrameLength = c.frameLength;
    hd.Width = c.width;
    hd.Height = 240;
    hd.FrameNumber = 3;
    // The data gets a size of its own, so a row can make it disagree with the header, as with 50
    // bytes against a stated 100.
    Bytes data(c.data, 0x11);
    viewer->HandleScreenChunk(hd, data);
    // Checked after each row and not once at the end, so that the trace names the row that slipped
    // through.
    EXPECT_EQ(viewer->ChunksDropped(), before + 1);
  }
  EXPECT_TRUE(decoder.frames.empty());
  EXPECT_TRUE(net.Sent(cmdScreenResend).empty());
}

TEST_F(ScreenViewerTest, ABiggerScreenResizesTheDisplayAtTheFirstDecode) {
  // 700 bytes fit one chunk, so this call alone completes and decodes the frame.
  Chunk(0, 1, 700, 640, 480);
  ASSERT_EQ(decoder.frames.size(), 1u);
  EXPECT_EQ(display.Format().biWidth, 640);
  EXPECT_EQ(display.Format().biHeight, 480);
  EXPECT_EQ(display.size(), QSize(640, 480));
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(display.LastFrame().size(), QSize(640, 480));
  Chunk(1, 1, 700, 640, 480);
  // The second frame has the same size, so the window must not be told to resize again.
  EXPECT_EQ(resizes.size(), 1u);
}

TEST_F(ScreenViewerTest, TheRateCountsChunksAndBytesOverASecond) {
  Chunk(0, 1, 3 * 1024);
  Chunk(0, 2, 3 * 1024);
  clock.Advance(1001);
  Chunk(0, 3, 3 * 1024);
  ASSERT_EQ(rates.size(), 1u);
  // 3 chunks and 3072 bytes over 1001 ms.
  EXPECT_EQ(rates[0], "2FPS，2K/S");
}

// ---- Sharer ----

TEST(ScreenResendAnswer, OnlyTheKeptFramesChunksInsideItAreServed) {
  ManualClock clock{100000};
  DirectSocket net{clock, kSharerId, kViewerId};
  TLastScreenFrame last;
  last.Number = 7;
  // 2500 bytes make chunks of 1024, 1024 and 452, so chunk 3 starts at offset 2048 and its
  // datagram is 57 + 452 = 509 bytes.
  last.Bytes.resize(2500);
  for (std::size_t i = 0; i < last.Bytes.size(); ++i) {
    last.Bytes[i] = static_cast<std::uint8_t>(i * 13);
  }
  TScreenChunkHeader ask;
  ask.ReceiverId = kSharerId;
  ask.SenderId = kViewerId;
  ask.ChunkCount = 3;
  ask.ChunkIndex = 3;
  ask.FrameNumber = 7;
  ask.Width = 320;
  ask.Height = 240;
  EXPECT_TRUE(AnswerScreenResend(ask, last, *net.socket));
  auto sent = net.Sent(cmdScreenChunk);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 509u);
  const TScreenChunkHeader h = HeaderAt(sent[0]);
  EXPECT_EQ(h.ReceiverId, kViewerId);
  EXPECT_EQ(h.SenderId, kSharerId);
  EXPECT_EQ(h.ChunkLength, 452);
  // The request left its frame length unset; the answer takes this one from the kept frame.
  EXPECT_EQ(h.FrameLength, 2500);
  EXPECT_EQ(h.ChunkIndex, 3);
  EXPECT_EQ(DataOf(sent[0]), Bytes(last.Bytes.begin() + 2048, last.Bytes.end()));
  for (auto [frame, index] :
       {std::pair{6, 3}, std::pair{7, 4}, std::pair{7, 0}, std::pair{7, -1}}) {
    // Frame 6 is no longer kept, index 4 lies past the three chunks, and 0 and -1 lie below the
    // first. None of them may send anything, as the unchanged count after the loop confirms.
    ask.FrameNumber = frame;
    ask.ChunkIndex = index;
    EXPECT_FALSE(AnswerScreenResend(ask, last, *net.socket)) << frame << "/" << index;
  }
  EXPECT_EQ(net.Sent(cmdScreenChunk).size(), 1u);
}

// Records what it was asked; each call returns the next length of a script.
struct ScriptedEncoder final : TScreenEncoder {
  bool Opened() const override { return open.load(); }
  int Encode(const std::uint8_t *, int, int, int quant, bool forceKey) override {
    calls.emplace_back(quant, forceKey);
    // An empty script means a plain 100-byte frame, so a running thread can go on encoding after
    // the scripted lengths are used up.
    const int length = script.empty() ? 100 : script.front();
    if (!script.empty()) {
      script.erase(script.begin());
    }
    // A negative length stands for an encoder error. It is returned as it is, while the buffer is
    // just left empty.
    bytes.assign(static_cast<std::size_t>(std::max(length, 0)), 0x5A);
    return length;
  }
  const std::uint8_t *Data() const override { return bytes.data(); }
  // Atomic because the sharer's thread may read it. The script and the calls have no such guard:
  // tests fill the script before Start and read the calls once the thread has ended.
  std::atomic<bool> open{true};
  std::vector<int> script;
  std::vector<std::pair<int, bool>> calls;
  Bytes bytes;
};

class ReostThreadTest : public ::testing::Test {
protected:
  std::unique_ptr<TReostThread>
  Make(std::function<std::unique_ptr<TScreenGrabber>()> grabber = {}) {
    // The thread gets raw pointers to the fixture's encoder, kept frame and clock, which outlive
    // it because tests hold it in a local. Tests that call Step directly need no grabber factory,
    // as they pass the grabber themselves.
    TReostThreadConfig c;
    c.OwnId = kSharerId;
    c.PeerId = kViewerId;
    c.Size = {64, 48};
    c.Socket = net.socket;
    c.Encoder = &encoder;
    c.Last = &last;
    c.MakeGrabber = std::move(grabber);
    c.Time = &clock;
    return std::make_unique<TReostThread>(std::move(c));
  }
  void NoPacing() {
    // Returns at once, so a direct Step sends a whole frame without the real pause after each
    // chunk.
    net.socket->SetPacer([](Millis) { return true; });
  }

  ManualClock clock{100000};
  DirectSocket net{clock, kSharerId, kViewerId};
  ScriptedEncoder encoder;
  TLastScreenFrame last;
  TFakeScreenGrabber grabber{64, 48};
};

TEST_F(ReostThreadTest, AFrameOverTheChunkLimitIsEncodedAgainAsAForcedKeyFrame) {
  NoPacing();
  encoder.script = {1024 * 1024 + 1, 5000};
  auto t = Make();
  EXPECT_EQ(t->Step(grabber), TReostThread::StepResult::Sent);
  ASSERT_EQ(encoder.calls.size(), 2u);
  EXPECT_EQ(encoder.calls[0], std::pair(8, false));
  // The retry uses a coarser quantizer to get a smaller frame and forces a key frame, as the
  // rejected one never reached the viewer and must not be built upon.
  EXPECT_EQ(encoder.calls[1], std::pair(12, true));
  EXPECT_EQ(t->LastQuants(), (std::vector<int>{8, 12}));
  // Five chunks and the end marker; the kept frame is this one.
  const auto sent = net.Sent(cmdScreenChunk);
  // 5000 bytes are four full chunks and one of 904, then the marker.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(HeaderAt(sent[0]).FrameLength, 5000);
  EXPECT_EQ(HeaderAt(sent[0]).Width, 64);
  EXPECT_EQ(HeaderAt(sent[0]).ReceiverId, kViewerId);
  EXPECT_EQ(HeaderAt(sent[5]).ChunkLength, 0);
  EXPECT_EQ(last.Number, 0);
  EXPECT_EQ(last.Bytes.size(), 5000u);
}

TEST_F(ReostThreadTest, AFrameThatNeverFitsIsSkippedAndTheNextIsAKeyFrame) {
  NoPacing();
  const int over = 1024 * 1024 + 1;
  encoder.script = {over, over, over, over, over, 3000};
  auto t = Make();
  EXPECT_EQ(t->Step(grabber), TReostThread::StepResult::Skipped);
  // Five tries, each coarser than the last, and then the frame is given up.
  EXPECT_EQ(t->LastQuants(), (std::vector<int>{8, 12, 16, 24, 31}));
  EXPECT_TRUE(net.Sent(cmdScreenChunk).empty());
  EXPECT_EQ(t->Step(grabber), TReostThread::StepResult::Sent);
  // The next frame starts again at quantizer 8, but forced as a key frame: the encoder has moved
  // on through pictures the viewer never got.
  EXPECT_EQ(encoder.calls.back(), std::pair(8, true));
  EXPECT_EQ(t->FramesSkipped(), 1);
  // The frame numbers go on without a gap.
  EXPECT_EQ(HeaderAt(net.Sent(cmdScreenChunk)[0]).FrameNumber, 0);
}

TEST_F(ReostThreadTest, AnEncoderErrorEndsTheThread) {
  encoder.script = {-1};
  auto t = Make();
  EXPECT_EQ(t->Step(grabber), TReostThread::StepResult::End);
  EXPECT_TRUE(net.Sent(cmdScreenChunk).empty());
}

TEST_F(ReostThreadTest, WithTheCodecClosedItIdlesAndSendsNothing) {
  encoder.open = false;
  auto t = Make([] { return std::make_unique<TFakeScreenGrabber>(64, 48); });
  t->Start();
  // Passes four seconds on the manual clock. The short real sleeps give the thread the chance to
  // wake and, if it were going to, to encode.
  for (int i = 0; i < 40; ++i) {
    clock.Advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(t->Running());
  t->Stop();
  EXPECT_FALSE(t->Running());
  EXPECT_TRUE(encoder.calls.empty());
  EXPECT_TRUE(net.Sent(cmdScreenChunk).empty());
}

TEST_F(ReostThreadTest, WithoutAScreenTheThreadEndsAtOnce) {
  auto t = Make([] { return std::unique_ptr<TScreenGrabber>(); });
  t->Start();
  // The thread ends by itself here. The wait is bounded at about two seconds so that a failure
  // shows up as a failed check and not as a hang.
  for (int i = 0; i < 2000 && t->Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(t->Running());
  EXPECT_TRUE(encoder.calls.empty());
}

TEST_F(ReostThreadTest, StopInALongFrameEndsItAtTheChunkUnderWay) {
  // 500 chunks with 50 ms between them would take about 25 seconds, so the Stop below is certain
  // to fall inside the frame. The pacer is left as it is for this reason.
  encoder.script = {500 * 1024};
  auto t = Make([] { return std::make_unique<TFakeScreenGrabber>(64, 48); });
  t->Start();
  // The start delay runs on the manual clock; the 50 ms chunk pauses on the
  // machine's.
  for (int i = 0; i < 5000 && net.Sent(cmdScreenChunk).size() < 2; ++i) {
    clock.Advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(net.Sent(cmdScreenChunk).size(), 2u);
  t->Stop();
  EXPECT_FALSE(t->Running());
  const std::size_t sent = net.Sent(cmdScreenChunk).size();
  EXPECT_LT(sent, 500u);
  // Long enough for two more chunk pauses, so a thread still sending would be caught.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(net.Sent(cmdScreenChunk).size(), sent) << "nothing after Stop";
}

TEST(RemoteDesktopContext, StopJoinsTheSharerBeforeTheEncoderGoesAndClosesTheViewerQuietly) {
  ManualClock clock{100000};
  DirectSocket net{clock, kSharerId, kViewerId};
  std::vector<std::int32_t> closedByHand;
  TRemoteDesktopDeps deps;
  deps.Time = &clock;
  deps.Timers = &clock;
  deps.OwnId = [] { return kSharerId; };
  deps.ViewerClosed = [&](std::int32_t peer) { closedByHand.push_back(peer); };
  TRemoteDesktop rd(deps);
  rd.SetMakeGrabber([] { return std::make_unique<TFakeScreenGrabber>(64, 48); });
  bool sharerGoneFirst = false;
  bool encoderFreed = false;
  struct Watched final : TScreenEncoder {
    bool Opened() const override { return true; }
    // 200 chunks a frame, so that Stop again meets a sharer in the middle of sending.
    int Encode(const std::uint8_t *, int, int, int, bool) override { return 200 * 1024; }
    const std::uint8_t *Data() const override { return bytes.data(); }
    // The body runs before the members are destroyed, so the callback is still whole when called.
    ~Watched() override { onFree(); }
    Bytes bytes = Bytes(200 * 1024, 1);
    std::function<void()> onFree;
  };
  rd.SetMakeEncoder([&](TZarvelinXVIDClass &) {
    auto e = std::make_unique<Watched>();
    e->onFree = [&] {
      // Looks at the order from inside the encoder's destructor: the sharer's thread uses the
      // encoder by raw pointer, so it must be joined and gone before the encoder is freed.
      sharerGoneFirst = rd.ReostSharer() == nullptr;
      encoderFreed = true;
    };
    return e;
  });
  rd.AcceptSharer(net.socket, kViewerId, {64, 48});
  ASSERT_NE(rd.ReostSharer(), nullptr);
  EXPECT_EQ(rd.ScreenHeader().biWidth, 64);
  EXPECT_EQ(rd.ScreenHeader().biBitCount, 24);
  for (int i = 0; i < 5000 && net.Sent(cmdScreenChunk).empty(); ++i) {
    clock.Advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(net.Sent(cmdScreenChunk).empty());
  // Stop is given the socket of the session it is to end.
  rd.Stop(net.socket.get());
  EXPECT_TRUE(encoderFreed);
  EXPECT_TRUE(sharerGoneFirst);
  EXPECT_EQ(rd.ScreenCodec(), nullptr);
  EXPECT_EQ(rd.ScreenSocket(), nullptr);

  // A viewer: closing it by hand reports once; the session's own stop
  // closes it without a report.
  DirectSocket viewerNet{clock, kViewerId, kSharerId};
  rd.AcceptViewer(viewerNet.socket, kSharerId, {640, 480});
  // A QPointer turns null when the form is destroyed, which lets the test watch a form it does not
  // own.
  QPointer<TReostForm> form = rd.ReostViewer();
  ASSERT_FALSE(form.isNull());
  EXPECT_EQ(form->windowTitle(), QString::fromUtf8(kReostCaption));
  EXPECT_EQ(form->VideoDisp()->size(), QSize(640, 480));
  EXPECT_TRUE(form->VideoDisp()->ScaleToWindow());
  EXPECT_TRUE(form->VideoDisp()->ScaleProportional());
  EXPECT_EQ(form->VideoDisp()->StreamRate(), 40000);
  EXPECT_TRUE(form->TimerRunning());
  form->close();
  EXPECT_EQ(closedByHand, std::vector<std::int32_t>{kSharerId});
  // The form was already closed by hand. Stopping the session afterwards must not report it a
  // second time, which the last check of this test covers.
  rd.Stop(viewerNet.socket.get());
  // No event loop runs in the test, so deferred deletes have to be delivered by hand before the
  // form is gone.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(form.isNull());

  DirectSocket again{clock, kViewerId, kSharerId};
  rd.AcceptViewer(again.socket, kSharerId, {320, 240});
  form = rd.ReostViewer();
  ASSERT_FALSE(form.isNull());
  rd.Stop(again.socket.get());
  // Here the form is gone as soon as Stop returns, with no events delivered in between.
  EXPECT_TRUE(form.isNull());
  EXPECT_EQ(closedByHand.size(), 1u);
}

// ---- A fake screen through real XviD ----

TEST(RemoteDesktopXvid, ALostChunkIsAskedForOnceAndThePictureArrives) {
  // Two codecs, one for each side, so the viewer can decode only from the bytes that reached it.
  TZarvelinXVIDClass sharerCodec;
  TZarvelinXVIDClass viewerCodec;
  if (!sharerCodec.Open(320, 240, 15) || !viewerCodec.Open(320, 240, 5)) {
    GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
  }
  ManualClock clock{100000};
  DirectSocket sharerNet{clock, kSharerId, kViewerId};
  DirectSocket viewerNet{clock, kViewerId, kSharerId};
  sharerNet.socket->SetPacer([](Millis) { return true; });
  // Small chunks: the key frame of the smooth pattern takes several.
  sharerNet.socket->SetChunkSize(512);
  // Both ends need the same chunk size, because a chunk tells its place by index and not by byte
  // offset.
  viewerNet.socket->SetChunkSize(512);
  TXvidScreenEncoder encoder(sharerCodec);
  TLastScreenFrame last;
  TReostThreadConfig c;
  c.OwnId = kSharerId;
  c.PeerId = kViewerId;
  c.Size = {320, 240};
  c.Socket = sharerNet.socket;
  c.Encoder = &encoder;
  c.Last = &last;
  c.Time = &clock;
  TReostThread sharer(std::move(c));
  TFakeScreenGrabber screen(320, 240);
  // Step runs on the test's own thread; Start is never called, so no waiting or locking is needed.
  ASSERT_EQ(sharer.Step(screen), TReostThread::StepResult::Sent);
  auto chunks = sharerNet.Sent(cmdScreenChunk);
  ASSERT_GE(chunks.size(), 3u) << "a key frame of several chunks";

  TXvidScreenDecoder decoder(viewerCodec);
  // Given no format or size, and the viewer no rate or resize callback. The first decode has to
  // set up the display on its own.
  TVideoDisp display;
  TScreenViewerConfig vc;
  vc.Time = &clock;
  vc.Socket = viewerNet.socket.get();
  vc.Decoder = &decoder;
  vc.Display = &display;
  TScreenViewer viewer(std::move(vc));
  // Chunk 2 is lost on the way.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The index counts from 0, so 1 is chunk 2. The end marker is the last entry and is delivered
    // too, with empty data.
    if (i != 1) {
      viewer.HandleScreenChunk(HeaderAt(chunks[i]), DataOf(chunks[i]));
    }
  }
  EXPECT_EQ(viewer.FramesDecoded(), 0);
  auto asks = viewerNet.Sent(cmdScreenResend);
  // The gap and the marker come at the same clock time, so the 100 ms limit holds them to one
  // request.
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(HeaderAt(asks[0]).ChunkIndex, 2);
  sharerNet.port->ClearSent();
  // The viewer's request is handed over just as it was sent, so this also checks that the two
  // sides agree on its fields.
  ASSERT_TRUE(AnswerScreenResend(HeaderAt(asks[0]), last, *sharerNet.socket));
  const auto resent = sharerNet.Sent(cmdScreenChunk);
  ASSERT_EQ(resent.size(), 1u);
  viewer.HandleScreenChunk(HeaderAt(resent[0]), DataOf(resent[0]));
  ASSERT_EQ(viewer.FramesDecoded(), 1);

  // The picture against the pattern's first frame, both bottom-up BGR.
  Bytes pattern(320 * 240 * 4);
  TFakeScreenGrabber::Pattern(0, 320, 240, pattern.data());
  Bytes expected(320 * 240 * 3);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      // Turns the rows over: y = 0 reads row 239 of the pattern. Its fourth byte per pixel is left
      // out, and 320 x 3 = 960 needs no row padding, so the two buffers match in size.
      const std::uint8_t *s = pattern.data() + (static_cast<std::size_t>(239 - y) * 320 + x) * 4;
      std::memcpy(expected.data() + (static_cast<std::size_t>(y) * 320 + x) * 3, s, 3);
    }
  }
  ASSERT_EQ(viewer.LastPicture().size(), expected.size());
  // XviD loses detail, so the pictures are compared by their signal-to-noise ratio and not byte
  // for byte.
  EXPECT_GT(PicturePsnrDb(viewer.LastPicture().data(), expected.data(), expected.size()), 25.0);
  EXPECT_EQ(display.LastFrame().size(), QSize(320, 240));
}

} // namespace
} // namespace zarvelin::testing
