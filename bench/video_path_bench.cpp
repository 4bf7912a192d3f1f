// The video path end to end: 300 frames of a 320 x 240 moving pattern,
// encoded by XviD beforehand, handed one at a time to alice's capture
// handler (TVideoSender::Ostrela1BufferData on a thread of its own, as the
// capture thread) and measured until bob's receiver has drawn them (two
// media contexts, direct over loopback, real media sockets, UI-thread
// hand-off, reassembly, checked decode into BGR, the video panel). Run with
// the chunk pacing of the video path (10 ms after a full chunk, 5 ms after
// every chunk) and with pacing 0, against the same chunks sent back to back
// with sendto/recvfrom, reassembled and decoded straight through xvidcore
// in the same run. Then the wire overhead per frame: datagram bytes plus 28
// bytes of IP and UDP headers over the encoded bytes, for chunk sizes 1024
// and 512, direct and relayed.
//
//   build/release/bin/zarvelin_bench_video_path [frames]
#include <QApplication>

#include <unistd.h>
#include <xvid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/media_bench_rig.h"
#include "client/media/video_path.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/media/test_pattern.h"
#include "shared/media/video_disp.h"
#include "shared/media/xvid_codec.h"

using namespace zarvelin;
using Steady = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Encodes the pattern once, then sends the same frames down three routes: plain sockets with
// xvidcore, the media path with pacing, and the media path without. Each route takes one frame at
// a time: a thread sends it, the main thread waits until it is decoded or counted as lost, and the
// sending thread is joined before the next frame. Latencies collects the times, from which
// medians, p99s and their ratios to the plain route are printed.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kKeyEvery = 30;
// The media path waits this long for a frame to be drawn before counting it lost; the plain path
// hands the same value to its sockets.
constexpr int kLostAfterMs = 500;

struct Frame {
  Bytes data;
  // The encoder's own answer, not the request: with XVID_TYPE_AUTO it may choose a key frame by
  // itself.
  bool key = false;
};

// Encoding happens ahead of the timed routes, so no latency includes it. A failure ends the
// process, so the result holds exactly count frames, none of them empty.
std::vector<Frame> EncodeFrames(int count) {
  TZarvelinXVIDClass codec;
  if (!codec.Open(kWidth, kHeight, 15)) {
    std::fprintf(stderr, "xvidcore cannot be loaded\n");
    std::exit(1);
  }
  std::vector<Frame> frames;
  for (int t = 0; t < count; ++t) {
    const Bytes picture = MovingTestPicture(kWidth, kHeight, t);
    XvidEncodeInput in;
    in.picture = picture.data();
    in.stride = kWidth * 3;
    in.length = picture.size();
    // Frames 0, 30, 60 and so on are forced to be key frames; the encoder chooses the type of the
    // rest.
    in.type = t % kKeyEvery == 0 ? XVID_TYPE_IVOP : XVID_TYPE_AUTO;
    bool key = false;
    const int n = codec.EncodeFrame(in, &key);
    if (n <= 0) {
      std::fprintf(stderr, "frame %d did not encode\n", t);
      std::exit(1);
    }
    // The encoded area belongs to the codec, so the n bytes are copied out before the next
    // EncodeFrame.
    frames.push_back({Bytes(codec.EncodedArea(), codec.EncodedArea() + n), key});
  }
  return frames;
}

// ms has an entry for drawn frames only. Lost frames are counted apart and do not raise the
// percentiles, so read both figures together.
struct Latencies {
  std::vector<double> ms;
  int lost = 0;
  // Picks the entry at p * (size - 1), rounded, from a sorted copy; ms keeps its frame order. With
  // 300 entries, 0.5 gives 149.5 and so index 150, and 0.99 gives 296.01 and so index 296. With no
  // entries the result is 0.
  double Percentile(double p) const {
    if (ms.empty()) {
      return 0;
    }
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    const auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(s.size() - 1)));
    return s[std::min(i, s.size() - 1)];
  }
};

// The frames' pump looks at its condition every millisecond.
void Pump(const std::function<bool()> &done, int timeoutMs) {
  bench::Pump(done, timeoutMs, 1);
}

// Bob's side: the socket's sink feeds the receiver and notes when a frame
// has been drawn.
struct BobSink : TMediaSink {
  explicit BobSink(TVideoReceiver &r) : receiver(r) {}
  void VideoChunk(const TVideoChunkHeader &h, std::span<const std::uint8_t> d) override {
    // A frame may span many chunks, so the drawn count is compared before and after: only a chunk
    // that leads to a drawn frame stamps the time.
    const auto before = receiver.FramesDrawn();
    receiver.HandleVideoChunk(h, d);
    if (receiver.FramesDrawn() != before) {
      drawnFrame = receiver.LastDrawnFrame();
      drawnAt = Steady::now();
    }
  }
  TVideoReceiver &receiver;
  // Frame numbers are compared from 0 up, so -1 keeps the wait for frame 0 from ending before
  // anything is drawn.
  std::int32_t drawnFrame = -1;
  Steady::time_point drawnAt;
};

Latencies MediaPath(const std::vector<Frame> &frames, bool paced) {
  QtUiDispatcher ui;
  QtTimerService timers;
  messaging::MessagingServer server(messaging::DemoFixture());
  bench::StartServer(server);
  TVideoReceiver receiver(SystemClock());
  TZarvelinXVIDClass codec;
  codec.Open(kWidth, kHeight, 15);
  TXvidFrameDecoder decoder(codec);
  TVideoDisp panel;
  panel.SetScaleToWindow(true);
  panel.resize(kWidth, kHeight);
  receiver.SetDecoder(&decoder);
  receiver.SetPanel(&panel);
  BobSink bobSink(receiver);
  TMediaSink aliceSink;
  bench::SocketPair pair = bench::DirectPair(server, timers, ui, aliceSink, bobSink);
  const std::shared_ptr<TMySocket> &a = pair.a;
  if (!paced) {
    a->SetPacer([](Millis) { return true; });
  }
  TVideoSender sender(10001);
  sender.Start(a);

  Latencies out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame &f = frames[i];
    const auto start = Steady::now();
    // Set by the capture thread and read by the pump on this one, hence atomic.
    std::atomic<bool> sent{false};
    std::thread capture([&] {
      sender.Ostrela1BufferData(f.data.data(), static_cast<std::int32_t>(f.data.size()),
                                f.key ? 1 : 0);
      sent = true;
    });
    // The wait relies on the receiver's frame numbers starting at 0 and rising by one with each
    // Ostrela1BufferData call, in step with i.
    const auto number = static_cast<std::int32_t>(i);
    // This thread must keep handling events while the capture thread sends, because received
    // chunks are handed over to the UI thread; blocking in join here would keep the frame from
    // being drawn.
    Pump([&] { return bobSink.drawnFrame == number; }, kLostAfterMs);
    // Pump also returns on timeout, so the condition is checked again to tell a drawn frame from a
    // lost one.
    if (bobSink.drawnFrame == number) {
      out.ms.push_back(std::chrono::duration<double, std::milli>(bobSink.drawnAt - start).count());
    } else {
      ++out.lost;
    }
    // A drawn frame does not mean the sender has returned: with pacing it still waits after the
    // last chunk. Events are served meanwhile, and join then waits for whatever is left.
    Pump([&] { return sent.load(); }, 5000);
    capture.join();
  }
  sender.Stop();
  bench::EndPair(pair, server);
  return out;
}

// The direct 167 datagrams of one frame.
std::vector<Bytes> Chunks(const Frame &f, std::int32_t number, std::size_t chunk) {
  std::vector<Bytes> out;
  // Rounds up so that a partial last chunk counts: 2500 bytes at 1024 give 3523 / 1024 = 3 chunks,
  // of 1024, 1024 and 452 bytes.
  const std::size_t count = (f.data.size() + chunk - 1) / chunk;
  TVideoChunkHeader h;
  h.SenderId = 10001;
  h.FrameLength = static_cast<std::int32_t>(f.data.size());
  h.ChunkCount = static_cast<std::int32_t>(count);
  h.FrameNumber = number;
  h.KeyFrame = f.key ? 1 : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = std::min(chunk, f.data.size() - i * chunk);
    // Chunk indexes start at 1; PlainPath subtracts 1 again to find a chunk's place.
    h.ChunkIndex = static_cast<std::int32_t>(i + 1);
    h.ChunkLength = static_cast<std::int32_t>(len);
    Bytes d{cmdVideoChunk};
    const auto head = EncodeRecord(h);
    d.insert(d.end(), head.begin(), head.end());
    d.insert(d.end(), f.data.begin() + static_cast<std::ptrdiff_t>(i * chunk),
             f.data.begin() + static_cast<std::ptrdiff_t>(i * chunk + len));
    out.push_back(std::move(d));
  }
  return out;
}

// Back to back over plain sockets; the receiver reassembles and decodes with
// xvidcore's own calls into BGR.
Latencies PlainPath(const std::vector<Frame> &frames) {
  xvid_gbl_init_t init{};
  init.version = XVID_VERSION;
  xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
  xvid_dec_create_t create{};
  create.version = XVID_VERSION;
  create.width = kWidth;
  create.height = kHeight;
  if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0) {
    std::fprintf(stderr, "xvidcore decoder did not open\n");
    std::exit(1);
  }
  Bytes picture(static_cast<std::size_t>(kWidth) * kHeight * 3);
  sockaddr_in to{}, from{};
  const int rx = bench::BoundUdp(&to, kLostAfterMs, false);
  const int tx = bench::BoundUdp(&from, kLostAfterMs, false);
  Latencies out;
  Bytes frame;
  std::uint8_t buffer[2049];
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The datagrams are built before the clock starts, so the plain time covers sending,
    // reassembly and decoding but no chunking, which the media path does inside its timed part.
    const auto chunks = Chunks(frames[i], static_cast<std::int32_t>(i), 1024);
    const auto start = Steady::now();
    std::thread sender([&] {
      for (const Bytes &d : chunks) {
        ::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      }
    });
    frame.assign(frames[i].data.size(), 0);
    std::size_t got = 0;
    bool drawn = false;
    while (got < chunks.size()) {
      const ssize_t n = ::recvfrom(rx, buffer, sizeof buffer, 0, nullptr, nullptr);
      // recvfrom returns -1 on failure or timeout, which is below the header size, so that and a
      // short datagram both end the frame as lost. The cast keeps the comparison signed; as an
      // unsigned number -1 would pass as huge.
      if (n < 1 + static_cast<ssize_t>(TVideoChunkHeader::kSize)) {
        break; // lost
      }
      const auto h = DecodeRecord<TVideoChunkHeader>(
          std::span<const std::uint8_t>(buffer + 1, TVideoChunkHeader::kSize)
              .first<TVideoChunkHeader::kSize>());
      // Places a chunk by its index, so arrival order does not matter: index 3 goes to offset
      // 2048. The 1024 must equal the chunk size passed to Chunks above.
      const std::size_t at = static_cast<std::size_t>(h.ChunkIndex - 1) * 1024;
      std::memcpy(frame.data() + at, buffer + 1 + TVideoChunkHeader::kSize,
                  static_cast<std::size_t>(h.ChunkLength));
      ++got;
    }
    if (got == chunks.size()) {
      xvid_dec_frame_t dec{};
      dec.version = XVID_VERSION;
      dec.bitstream = frame.data();
      dec.length = static_cast<int>(frame.size());
      dec.output.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
      dec.output.plane[0] = picture.data();
      dec.output.stride[0] = kWidth * 3;
      drawn = xvid_decore(create.handle, XVID_DEC_DECODE, &dec, nullptr) >= 0;
    }
    if (drawn) {
      // Taken after decoding but before the join, so winding up the sending thread is not counted.
      out.ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    } else {
      ++out.lost;
    }
    // The thread reads chunks by reference, so it must end before this pass destroys them, also
    // when the frame was lost.
    sender.join();
  }
  xvid_decore(create.handle, XVID_DEC_DESTROY, nullptr, nullptr);
  ::close(rx);
  ::close(tx);
  return out;
}

// Wire bytes per encoded byte, averaged over the frames.
double Overhead(const std::vector<Frame> &frames, std::size_t chunk, bool relayed) {
  // A direct datagram has just the command byte ahead of the chunk header; a relayed one has the
  // full packet head.
  const std::size_t head = relayed ? kPacketHeadSize : 1;
  double wire = 0;
  double encoded = 0;
  for (const Frame &f : frames) {
    const std::size_t count = (f.data.size() + chunk - 1) / chunk;
    // The headers are paid once per chunk: a 2500-byte frame pays them 3 times at 1024 and 5 times
    // at 512.
    wire += static_cast<double>(f.data.size() + count * (head + TVideoChunkHeader::kSize + 28));
    encoded += static_cast<double>(f.data.size());
  }
  // Dividing the totals gives large frames more weight than averaging a ratio per frame would.
  return wire / encoded;
}

void Print(const char *name, const Latencies &l) {
  std::printf("%-34s median %7.2f ms  p99 %7.2f ms  (%zu drawn, %d lost)\n", name,
              l.Percentile(0.5), l.Percentile(0.99), l.ms.size(), l.lost);
}

} // namespace

int main(int argc, char **argv) {
  // Qt picks its platform plugin while QApplication is constructed, so this must come first;
  // offscreen lets the panel draw without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  // Also catches text that atoi turns into 0; with no frames the average below would divide by
  // zero.
  if (count <= 0) {
    std::fprintf(stderr, "usage: zarvelin_bench_video_path [frames]\n");
    return 2;
  }
  const std::vector<Frame> frames = EncodeFrames(count);
  double bytes = 0;
  for (const Frame &f : frames) {
    bytes += static_cast<double>(f.data.size());
  }
  std::printf("%d frames of %d x %d, %.0f encoded bytes per frame on average\n", count, kWidth,
              kHeight, bytes / count);
  const Latencies plain = PlainPath(frames);
  const Latencies paced = MediaPath(frames, true);
  const Latencies unpaced = MediaPath(frames, false);
  Print("plain sendto/recvfrom + xvidcore:", plain);
  Print("video path, paced:", paced);
  Print("video path, pacing 0:", unpaced);
  std::printf("wire bytes per encoded byte (datagrams + 28 IP/UDP):\n");
  for (const std::size_t chunk : {std::size_t{1024}, std::size_t{512}}) {
    std::printf("  ChunkSize %4zu: direct %.4f, relayed %.4f\n", chunk,
                Overhead(frames, chunk, false), Overhead(frames, chunk, true));
  }
  // Percentile gives 0 when the plain route drew nothing; the floor keeps the divisions below from
  // dividing by zero.
  const double plainMedian = std::max(plain.Percentile(0.5), 1e-6);
  std::printf("ratios of medians to the plain path: paced %.1f, pacing 0 %.1f\n",
              paced.Percentile(0.5) / plainMedian, unpaced.Percentile(0.5) / plainMedian);
  std::printf("ratios of p99s to the plain path: paced %.1f, pacing 0 %.1f\n",
              paced.Percentile(0.99) / std::max(plain.Percentile(0.99), 1e-6),
              unpaced.Percentile(0.99) / std::max(plain.Percentile(0.99), 1e-6));
  return 0;
}
