// The video path without a network: reassembly, the gate and the rate text
// against a recording decoder; the 168 size check; the sender's headers,
// frame counter and its stop over a socket on a fake port.
#include "client/media/video_path.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "client/media/capture_source.h"
#include "client/media/my_socket.h"
#include "client/media/tests/fake_media_port.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/media/video_disp.h"

namespace zarvelin::testing {
namespace {

// The peer whose video the receiver draws and to whom the sender sends.
constexpr std::int32_t kVideoPeer = kAlice;

// Records the frames it is handed and answers a 2 x 2 picture.
class RecordingDecoder final : public TFrameDecoder {
public:
  // The bytes are copied because a span owns nothing. The picture lives in a member, so out.Bits
  // stays valid after the return, until the next call refills it.
  bool Decode(std::span<const std::uint8_t> frame, TDecodedPicture &out) override {
    frames.emplace_back(frame.begin(), frame.end());
    // 16 bytes are 2 * 2 pixels of 4 bytes, filled with the number of frames so far, so successive
    // pictures differ.
    picture.assign(16, static_cast<std::uint8_t>(frames.size()));
    out.Bits = picture.data();
    out.Length = picture.size();
    out.Width = 2;
    out.Height = 2;
    return true;
  }
  std::vector<Bytes> frames;
  Bytes picture;
};

// Byte i is seed + 7 * i cut to 8 bits: seed 3 gives 3, 10, 17 and so on. Frames with different
// seeds therefore differ from their first byte.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) {
    b[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return b;
}

// Feeds chunks straight into a receiver, with no socket between. The constructor body runs after
// all members are built, so the decoder, panel and label it hands over already exist although they
// are declared after the receiver. Time stands at 5000 until a test advances it.
class VideoReceiverTest : public ::testing::Test {
protected:
  VideoReceiverTest() {
    receiver.SetDecoder(&decoder);
    receiver.SetPanel(&panel);
    receiver.SetRateLabel(&fps);
  }

  // Chunk `index` (from 1) of a frame cut into 1024-byte chunks.
  void Chunk(std::int32_t number, const Bytes &frame, std::int32_t index, bool key = false,
             std::int32_t chunk = 1024) {
    // Rounded up, so a partly filled last chunk counts: (1500 + 1023) / 1024 = 2.
    const auto count = static_cast<std::int32_t>((frame.size() + chunk - 1) / chunk);
    TVideoChunkHeader h;
    h.SenderId = kVideoPeer;
    h.FrameNumber = number;
    h.FrameLength = static_cast<std::int32_t>(frame.size());
    h.ChunkCount = count;
    h.ChunkIndex = index;
    h.KeyFrame = key ? 1 : 0;
    // Indexes start at 1, so chunk 2 of 1500 bytes begins at 1024 and holds min(1024, 476) = 476.
    // The index must not exceed the count, or the unsigned subtraction below wraps.
    const std::size_t at = static_cast<std::size_t>(index - 1) * chunk;
    const std::size_t len = std::min<std::size_t>(chunk, frame.size() - at);
    h.ChunkLength = static_cast<std::int32_t>(len);
    receiver.HandleVideoChunk(h, std::span(frame).subspan(at, len));
  }

  // Sends the chunks in rising order, the only order that completes a frame; the count must use
  // the same 1024 that Chunk takes by default.
  void Whole(std::int32_t number, const Bytes &frame, bool key = false) {
    const auto count = static_cast<std::int32_t>((frame.size() + 1023) / 1024);
    for (std::int32_t i = 1; i <= count; ++i) {
      Chunk(number, frame, i, key);
    }
  }

  ManualClock clock{5000};
  TVideoReceiver receiver{clock};
  RecordingDecoder decoder;
  TVideoDisp panel;
  QLabel fps;
};

TEST_F(VideoReceiverTest, AFrameOfTwoChunksIsDecodedOnceAfterItsLastChunkAndDrawn) {
  const Bytes frame = Pattern(1500, 3);
  EXPECT_TRUE(panel.isHidden());
  Chunk(0, frame, 1, true);
  EXPECT_TRUE(decoder.frames.empty());
  EXPECT_FALSE(panel.isHidden()); // shown at the first chunk
  Chunk(0, frame, 2, true);
  ASSERT_EQ(decoder.frames.size(), 1u);
  EXPECT_EQ(decoder.frames[0], frame);
  EXPECT_EQ(receiver.FramesDrawn(), 1);
  // Drawn at the decoded picture's own size.
  EXPECT_EQ(panel.Format().biWidth, 2);
  EXPECT_EQ(panel.Format().biHeight, 2);
  EXPECT_FALSE(panel.LastFrame().isNull());
}

TEST_F(VideoReceiverTest, LossesAndDisorderKeepFramesFromBeingDrawn) {
  // Chunk 2 of 3 lost: that frame never shows; the next one does.
  const Bytes three = Pattern(2500, 1);
  // 2500 bytes make chunks of 1024, 1024 and 452, so the last index alone must not pass for a
  // whole frame.
  Chunk(0, three, 1, true);
  Chunk(0, three, 3, true);
  EXPECT_TRUE(decoder.frames.empty());
  const Bytes next = Pattern(700, 2);
  // Frame 1 is no key frame, yet it is drawn: part of frame 0 was received, so no number is
  // missing between them.
  Whole(1, next);
  ASSERT_EQ(decoder.frames.size(), 1u);
  EXPECT_EQ(decoder.frames[0], next);

  // Chunk 2 before chunk 1: the early chunk is dropped, the frame stays
  // incomplete.
  const Bytes two = Pattern(1500, 4);
  Chunk(2, two, 2);
  Chunk(2, two, 1);
  EXPECT_EQ(decoder.frames.size(), 1u);
  // An incomplete frame still becomes the current one, which is why frame 3 below needs no key.
  EXPECT_EQ(receiver.CurrentFrame(), 2);

  // Frames 3 to 9 arrive; 10 and 11 are lost entirely: 12 (no key) is
  // dropped, and so is 13, until the key frame 14.
  for (std::int32_t n = 3; n <= 9; ++n) {
    Whole(n, Pattern(900, static_cast<std::uint8_t>(n)));
  }
  EXPECT_EQ(receiver.LastDrawnFrame(), 9);
  const std::size_t before = decoder.frames.size();
  // Number 12 is three past the current 9. A refused frame does not move the current number, so 13
  // is measured against 9 as well and refused too.
  Whole(12, Pattern(900, 12));
  Whole(13, Pattern(900, 13));
  EXPECT_EQ(decoder.frames.size(), before);
  EXPECT_EQ(receiver.CurrentFrame(), 9);
  const Bytes key = Pattern(1100, 14);
  Whole(14, key, true);
  ASSERT_EQ(decoder.frames.size(), before + 1);
  EXPECT_EQ(decoder.frames.back(), key);
  EXPECT_EQ(receiver.LastDrawnFrame(), 14);
  // The key frame made 14 the current number, so its direct successor passes without a key.
  Whole(15, Pattern(800, 15));
  EXPECT_EQ(receiver.LastDrawnFrame(), 15);
}

// The number after 2147483647 is -2147483648. The receiver has to take that step as one frame
// forward, although a plain signed comparison would see a huge jump back.
TEST_F(VideoReceiverTest, FrameNumbersWrapAround) {
  const Bytes frame = Pattern(300, 9);
  Whole(std::numeric_limits<std::int32_t>::max(), frame, true);
  Whole(std::numeric_limits<std::int32_t>::min(), frame);
  EXPECT_EQ(receiver.FramesDrawn(), 2);
  EXPECT_EQ(receiver.LastDrawnFrame(), std::numeric_limits<std::int32_t>::min());
  // Two ahead across the wrap is a lost frame.
  Whole(std::numeric_limits<std::int32_t>::min() + 2, frame);
  EXPECT_EQ(receiver.FramesDrawn(), 2);
}

TEST_F(VideoReceiverTest, BadFrameLengthsAreDroppedBeforeAnyAllocation) {
  struct Case {
    std::int32_t length;
    std::int32_t chunkSize;
  } cases[] = {{-5, 1024},
               {0, 1024},
               {std::numeric_limits<std::int32_t>::max(), 1024},
               {1024 * 1024 + 1, 1024},
               {512 * 1024 + 1, 512}};
  for (const Case &c : cases) {
    // A fresh receiver for each length, so that a capacity of 0 and one dropped chunk speak for
    // this case alone. The last two lengths are one byte more than 1024 chunks of the given size
    // hold: 1048577 and 524289.
    TVideoReceiver r{clock};
    r.SetDecoder(&decoder);
    r.SetChunkSize(c.chunkSize);
    TVideoChunkHeader h;
    h.SenderId = kVideoPeer;
    h.FrameLength = c.length;
    h.ChunkCount = 1;
    h.ChunkIndex = 1;
    h.ChunkLength = 4;
    h.KeyFrame = 1;
    const Bytes data(4, 1);
    r.HandleVideoChunk(h, data);
    EXPECT_EQ(r.FrameBufferCapacity(), 0u) << c.length;
    EXPECT_EQ(r.ChunksDropped(), 1) << c.length;
  }
  EXPECT_TRUE(decoder.frames.empty());
}

TEST_F(VideoReceiverTest, AFrameIsCompleteOnlyWithExactlyItsLength) {
  // The last index came, but the chunks hold less than the frame length.
  TVideoChunkHeader h;
  h.SenderId = kVideoPeer;
  h.FrameLength = 1500;
  h.ChunkCount = 2;
  h.KeyFrame = 1;
  const Bytes first(1024, 1);
  // The last chunk of 1500 bytes should hold 476, so 1024 + 400 = 1424 leaves the frame 76 bytes
  // short.
  const Bytes shortLast(400, 2);
  h.ChunkIndex = 1;
  h.ChunkLength = 1024;
  receiver.HandleVideoChunk(h, first);
  h.ChunkIndex = 2;
  h.ChunkLength = 400;
  receiver.HandleVideoChunk(h, shortLast);
  EXPECT_TRUE(decoder.frames.empty());
  // A chunk that would run past the frame is dropped.
  h.FrameNumber = 1;
  h.ChunkIndex = 1;
  h.ChunkLength = 1024;
  receiver.HandleVideoChunk(h, first);
  h.ChunkIndex = 2;
  // 1024 + 1024 = 2048 would pass the frame length of 1500.
  h.ChunkLength = 1024;
  receiver.HandleVideoChunk(h, first);
  EXPECT_TRUE(decoder.frames.empty());
  // Without a decoder frames are reassembled and dropped.
  receiver.SetDecoder(nullptr);
  Whole(2, Pattern(100, 1));
  // The count of 1 also shows that neither of the two broken frames above was taken as complete.
  EXPECT_EQ(receiver.FramesCompleted(), 1);
  EXPECT_EQ(receiver.FramesDrawn(), 0);
}

// The figure before FPS is chunks, not frames, per second. 900 B/s still reads 1K, while larger
// rates are cut down: 10240 bytes in 1001 ms are 10229 B/s, which gives 9K, and 5 chunks give 4.
TEST(VideoRateText, RatePartByThroughput) {
  struct Case {
    std::int64_t chunks, bytes, elapsed;
    const char *text;
  } cases[] = {
      {2, 1800, 2000, "1FPS，1K/S"},   // 900 B/s
      {2, 2048, 2000, "1FPS，1K/S"},   // 1024 B/s
      {30, 4096, 2000, "15FPS，2K/S"}, // 2048 B/s
      {5, 10240, 1001, "4FPS，9K/S"},  // integer divisions
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TVideoReceiver::RateText(c.chunks, c.bytes, c.elapsed), c.text);
  }
}

TEST_F(VideoReceiverTest, RateTextReachesTheLabelOnceASecondHasPassed) {
  Whole(0, Pattern(1024, 1), true); // frame 0 restarts the meter
  // Exactly 1000 ms is the edge: the text is due only once more has passed, and the counts run on
  // until then.
  clock.Advance(1000);
  Whole(1, Pattern(2048, 2));
  EXPECT_TRUE(fps.text().isEmpty()); // not more than 1000 ms yet
  clock.Advance(1000);
  Whole(2, Pattern(1024, 3)); // 4096 bytes in 4 chunks over 2000 ms
  // Three frames came, but frame 1 took two chunks: 4 * 1000 / 2000 = 2, and 4096 bytes over 2 s
  // are 2048 B/s.
  EXPECT_EQ(fps.text().toStdString(), "2FPS，2K/S");
  EXPECT_EQ(receiver.LastRateText(), "2FPS，2K/S");
}

TEST(VideoPeerFormat, OnlySizesTheCodecTakesReplaceTheDefault) {
  ManualClock clock;
  TVideoReceiver r{clock};
  r.SetDefaultPeerFormat(true);
  EXPECT_EQ(r.PeerFormat().biWidth, 160);
  EXPECT_EQ(r.PeerFormat().biHeight, 120);
  struct Case {
    std::int32_t w, h;
    bool taken;
  } cases[] = {{30000, 30000, false}, {321, 240, false}, {320, -240, false},
               {0, 240, false},       {2050, 2, false},  {320, 240, true}};
  // The one size that is taken comes last, so the 320 read after the loop can only come from it.
  for (const Case &c : cases) {
    TBitmapInfoHeader h;
    h.biSize = kBitmapInfoHeaderSize;
    h.biWidth = c.w;
    h.biHeight = c.h;
    h.biBitCount = 24;
    EXPECT_EQ(r.SetPeerFormat(h), c.taken) << c.w << "x" << c.h;
  }
  EXPECT_EQ(r.PeerFormat().biWidth, 320);
  TBitmapInfoHeader bad;
  bad.biWidth = 30000;
  bad.biHeight = 30000;
  // A refusal must leave the format taken before in place, not fall back to the default 160 x 120.
  EXPECT_FALSE(r.SetPeerFormat(bad));
  EXPECT_EQ(r.PeerFormat().biWidth, 320);
  EXPECT_EQ(r.PeerFormat().biHeight, 240);
}

// ---- The sender ----

// A capture source whose frames the test raises from a thread of its own.
class ScriptedCapture final : public TCaptureSource {
public:
  std::int32_t Audio() const override { return 0; }
  void SetAudio(std::int32_t) override {}
  std::int32_t BitmapWidth() const override { return 176; }
  void SetBitmapWidth(std::int32_t) override {}
  std::int32_t VideoIndex() const override { return 0; }
  void SetVideoIndex(std::int32_t) override {}
  TCaptureHead GetBitmaphead() override { return {}; }
  void StartVideo() override {}
  // Counted so that a test can see the sender's Stop reach the capture source.
  void StopVideo() override { ++stops; }
  QWidget *Widget() override { return nullptr; }
  // The type ends up as the key byte of the chunk headers: 1 for a key frame, 0 for others.
  void Raise(const Bytes &frame, std::int32_t type) {
    RaiseBufferData(frame.data(), static_cast<std::int32_t>(frame.size()), type);
  }
  int stops = 0;
};

// Each socket gets its own FakeMediaPort, but all of them share the state in port, so a test can
// read what was sent after the socket has taken the port over.
class VideoSenderTest : public ::testing::Test {
protected:
  VideoSenderTest() { port->clock = &clock; }

  std::shared_ptr<TMySocket> MakeSocket() {
    TMySocketOptions o;
    o.OwnId = 10002;
    o.PeerId = kVideoPeer;
    o.Network.CurrentServer = "203.0.113.1";
    o.Network.CurrentPort = 8000;
    o.TimeSource = &clock;
    o.Timers = &clock;
    o.Ui = &ui;
    auto s = std::make_shared<TMySocket>(std::move(o), std::make_unique<FakeMediaPort>(port));
    // Replaces the wait between chunks with one that returns at once, since the manual clock does
    // not move by itself.
    s->SetPacer([](Millis) { return true; });
    return s;
  }

  std::vector<TVideoChunkHeader> SentChunks() const {
    std::vector<TVideoChunkHeader> out;
    for (const auto &d : port->Sent()) {
      // Relayed: marker, code, body.
      for (std::size_t head : {std::size_t{1}, kPacketHeadSize}) {
        // Tries both layouts: the code as the only byte before the body, or as the last byte of
        // the relayed head. The size check comes first because it keeps the index and the
        // fixed-size span below within the datagram.
        if (d.bytes.size() > head + TVideoChunkHeader::kSize && d.bytes[head - 1] == 167) {
          out.push_back(DecodeRecord<TVideoChunkHeader>(
              std::span(d.bytes).subspan(head).first<TVideoChunkHeader::kSize>()));
          break;
        }
      }
    }
    return out;
  }

  ManualClock clock;
  ManualUiDispatcher ui;
  std::shared_ptr<FakePortState> port = std::make_shared<FakePortState>();
};

TEST_F(VideoSenderTest, FramesCarryTheCounterAndKeyByteAndNothingGoesAfterStop) {
  auto socket = MakeSocket();
  ScriptedCapture capture;
  TVideoSender sender(10002);
  sender.Start(socket, &capture);
  EXPECT_EQ(sender.CurrentVideoSocket(), socket);
  const Bytes key(1500, 7);
  const Bytes delta(300, 8);
  std::thread captureThread([&] {
    capture.Raise(key, 1);
    capture.Raise(delta, 0);
  });
  // Joined before reading, so both frames have been handed over completely.
  captureThread.join();
  const auto chunks = SentChunks();
  // 1500 bytes go as two chunks and 300 as one, so entries 0 and 1 belong to frame 0 and entry 2
  // to frame 1.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].SenderId, 10002);
  EXPECT_EQ(chunks[0].ReceiverId, 0);
  EXPECT_EQ(chunks[0].FrameNumber, 0);
  EXPECT_EQ(chunks[0].FrameLength, 1500);
  EXPECT_EQ(chunks[0].KeyFrame, 1);
  EXPECT_EQ(chunks[0].Width, 0);
  EXPECT_EQ(chunks[1].ChunkIndex, 2);
  EXPECT_EQ(chunks[2].FrameNumber, 1);
  EXPECT_EQ(chunks[2].KeyFrame, 0);
  EXPECT_EQ(sender.VideoFrameCount(), 2);

  sender.Stop();
  EXPECT_EQ(capture.stops, 1);
  EXPECT_EQ(sender.CurrentVideoSocket(), nullptr);
  port->ClearSent();
  capture.Raise(delta, 0);                         // unhooked
  sender.Ostrela1BufferData(delta.data(), 300, 0); // no socket: counted, not sent
  EXPECT_TRUE(port->Sent().empty());
  // Only the direct call adds to the 2 from before; the raised frame never reached the sender.
  EXPECT_EQ(sender.VideoFrameCount(), 3);

  // A new start counts from 0 again.
  sender.Start(socket, &capture);
  capture.Raise(delta, 1);
  // The list was cleared after the stop and stayed empty, so this one chunk comes from the new
  // start, over the same socket.
  ASSERT_EQ(SentChunks().size(), 1u);
  EXPECT_EQ(SentChunks()[0].FrameNumber, 0);
  sender.Stop();
}

TEST_F(VideoSenderTest, StopWhileTheCaptureThreadSendsLeavesNothingAfterIt) {
  auto socket = MakeSocket();
  ScriptedCapture capture;
  TVideoSender sender(10002);
  sender.Start(socket, &capture);
  std::atomic<bool> run{true};
  // 2000 bytes need two chunks, so the stop can also fall between the chunks of one frame.
  const Bytes frame(2000, 1);
  std::thread captureThread([&] {
    while (run) {
      capture.Raise(frame, 0);
    }
  });
  // Waits until frames are flowing, so that Stop meets a busy capture thread.
  while (sender.VideoFrameCount() < 5) {
    std::this_thread::yield();
  }
  sender.Stop();
  // Both counts are taken right after Stop returns. Were a frame still on its way then, they would
  // grow during the pause, in which the capture thread keeps raising frames.
  const std::size_t atStop = port->Sent().size();
  const auto counted = sender.VideoFrameCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(port->Sent().size(), atStop);
  EXPECT_EQ(sender.VideoFrameCount(), counted); // the handler is unhooked
  run = false;
  // The thread uses run, capture and frame by reference, so it must end before they go out of
  // scope.
  captureThread.join();
}

} // namespace
} // namespace zarvelin::testing
