// The media controls against straight decoding of the same bitstreams:
//
//   Brannow: the player in no-clock mode plays a 640 x 480 XviD AVI of 300
//            frames; frames per second reaching OnVideoData (read, decode,
//            scale to 320 x 240, raise), against xvidcore decoding the same
//            300 frames straight into a buffer.
//   Brannow: 300 frames of a textured moving 640 x 480 picture as MPEG-4
//            (quantizer 5) in AVI, made here; frames per second reaching
//            OnVideoData in no-clock mode, against a plain av_read_frame +
//            send/receive loop over the same file with the same decoder
//            threads.
//   Brannow: peak RSS growth while playing a 512 MiB sparse WAV.
//   Lumbrix: 300 encoded 320 x 240 frames handed in as 1024-byte pages
//            through SetVideoDate; frames per second decoded and drawn,
//            against straight decoding.
//
// A bench main: it prints the rates of each run and, in the closing note,
// each control's rate as a share of the straight decoder's. Run by hand:
//   build/dev/bin/zarvelin_bench_media_playback
#include <xvid.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "controls/brannow/media_av_file.h"
#include "controls/brannow/zv_play_file_control.h"
#include "controls/lumbrix/lumbrix_control.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/media/avi_file.h"
#include "shared/media/test_pattern.h"
#include "shared/media/xvid_codec.h"
#include "tests/support/media_samples.h"

namespace {

using namespace zarvelin;
using Clock = std::chrono::steady_clock;

// Sets the length of both clips and of the encoded lists. main also compares the lists with it, so
// a stream that could not be encoded stops the run instead of giving a rate.
constexpr int kFrames = 300;

// Converts to a floating-point count of seconds, so that a run shorter than a second keeps its
// fraction when a frame count is divided by it.
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Encodes the moving test picture into one byte vector per frame, which StraightDecode, LumbrixFps
// and the AVI in main all read. If the codec does not open, the list comes back empty, and main
// tells this from its size.
std::vector<std::vector<std::uint8_t>> Encode(int w, int h) {
  TZarvelinXVIDClass codec(
      XvidConfig{kXvidLibraryFile, static_cast<std::size_t>(w) * h * 3 * 2, 300});
  std::vector<std::vector<std::uint8_t>> out;
  if (!codec.Open(w, h, 15))
    return out;
  std::vector<std::uint8_t> pic(static_cast<std::size_t>(w) * h * 3);
  for (int t = 0; t < kFrames; ++t) {
    MovingTestPicture(w, h, t, pic.data());
    XvidEncodeInput in;
    in.picture = pic.data();
    in.length = pic.size();
    // Rows are packed 24-bit pixels without padding: 640 pixels give 1920 bytes, 320 give 960.
    in.stride = w * 3;
    // Forces an intra frame at 0, 10, 20 and so on, and leaves the others to the encoder.
    // WriteSample in main and SetVideoDate in LumbrixFps mark key frames with the same test on the
    // index, so the three must change together.
    in.type = t % 10 == 0 ? XVID_TYPE_IVOP : XVID_TYPE_AUTO;
    const int n = codec.EncodeFrame(in);
    // Copies the bytes out of the codec's own area before the next frame is encoded. A negative
    // result is stored as an empty entry, so positions in the list still match frame numbers.
    out.emplace_back(codec.EncodedArea(), codec.EncodedArea() + std::max(0, n));
  }
  return out;
}

// xvidcore called directly: frames per second decoded to BGR.
double StraightDecode(int w, int h, const std::vector<std::vector<std::uint8_t>> &stream) {
  xvid_gbl_init_t init;
  std::memset(&init, 0, sizeof init);
  // xvidcore checks the version field of each structure it is given and refuses one it does not
  // know, hence the clear and the version before every call here.
  init.version = TZarvelinXVIDClass::kVersion;
  xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
  xvid_dec_create_t dc;
  std::memset(&dc, 0, sizeof dc);
  dc.version = TZarvelinXVIDClass::kVersion;
  if (xvid_decore(nullptr, XVID_DEC_CREATE, &dc, nullptr) != 0)
    return 0;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3);
  // The clock starts after the decoder and the output buffer exist, so only decoding is measured.
  const auto t0 = Clock::now();
  for (const auto &s : stream) {
    xvid_dec_frame_t f;
    std::memset(&f, 0, sizeof f);
    f.version = TZarvelinXVIDClass::kVersion;
    f.bitstream = const_cast<std::uint8_t *>(s.data());
    f.length = static_cast<int>(s.size());
    f.output.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
    f.output.plane[0] = out.data();
    f.output.stride[0] = w * 3;
    xvid_dec_stats_t st;
    std::memset(&st, 0, sizeof st);
    st.version = TZarvelinXVIDClass::kVersion;
    int used = 0;
    // Headers come out first: call again until the frame is used up.
    for (int at = 0; at < f.length && used >= 0; at += used) {
      f.bitstream = const_cast<std::uint8_t *>(s.data()) + at;
      f.length = static_cast<int>(s.size()) - at;
      used = xvid_decore(dc.handle, XVID_DEC_DECODE, &f, &st);
      // A negative result is an error and zero means no progress, so both leave the loop. A type
      // above zero is a decoded picture; stream headers report a type below zero, and the loop
      // then calls again on the bytes after them.
      if (used <= 0 || st.type > 0)
        break;
    }
  }
  const auto t1 = Clock::now();
  xvid_decore(dc.handle, XVID_DEC_DESTROY, nullptr, nullptr);
  return stream.size() / Seconds(t0, t1);
}

class CountingSink final : public ax::IEventSink {
public:
  std::atomic<int> frames{0};
  ax::HRESULT Invoke(std::int32_t id, std::vector<ax::Variant> &) override {
    // Counts only the video data event; the player's other events are accepted and ignored.
    if (id == brannow_dispid::kOnVideoData)
      ++frames;
    return ax::S_OK;
  }
};

// Plays one file to its end and divides the video events by the time taken. When the file does not
// open it returns 0 and leaves the caller's count untouched, which is why main sets that count to
// 0 first.
double BrannowFps(const std::filesystem::path &avi, int *frames = nullptr) {
  // Declared before the player, which holds a pointer to it, so that it is destroyed after the
  // player.
  ManualUiDispatcher queue;
  TZVPlayFile player(ZVPlayFileDeps{&queue, false});
  player.Initialize();
  auto sink = std::make_shared<CountingSink>();
  player.Advise(sink);
  ax::Variant ok;
  player.OpenFile(ax::Variant::Str(avi.string()), &ok);
  if (ok.num == 0)
    return 0;
  const auto t0 = Clock::now();
  queue.RunPending();     // the run
  queue.WaitForPending(); // the end
  const auto t1 = Clock::now();
  // Runs what was queued at the end while the sink is still attached; the clock has already
  // stopped, so this is not timed.
  queue.RunPending();
  player.Advise(nullptr);
  if (frames != nullptr)
    *frames = sink->frames;
  return sink->frames / Seconds(t0, t1);
}

// libavformat and libavcodec alone over the same file: every packet of the
// video stream decoded, nothing scaled or raised.
double PlainAvDecodeFps(const std::filesystem::path &file, int *decoded) {
  AVFormatContext *fmt = nullptr;
  *decoded = 0;
  // On failure libavformat frees the context itself, so there is nothing to close on this path.
  if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0)
    return 0;
  // Packets read while probing are kept and handed out again by av_read_frame, so the loop below
  // still sees the whole stream.
  avformat_find_stream_info(fmt, nullptr);
  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    avformat_close_input(&fmt);
    return 0;
  }
  const AVCodec *codec = avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id);
  AVCodecContext *c = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(c, fmt->streams[index]->codecpar);
  // Must be set before avcodec_open2, which creates the threads.
  c->thread_count = kMediaDecoderThreads;
  avcodec_open2(c, codec, nullptr);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  const auto t0 = Clock::now();
  // Takes every picture that is ready. One packet may yield none, because a decoder with several
  // frame threads holds pictures back; the loop ends when the decoder wants more input or is
  // finished.
  auto drain = [&] {
    while (avcodec_receive_frame(c, frame) == 0) {
      ++*decoded;
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == index) {
      avcodec_send_packet(c, pkt);
      // Emptying the decoder after each packet keeps it from refusing the next one because its
      // output is full.
      drain();
    }
    av_packet_unref(pkt);
  }
  // A null packet marks the end of the stream, so the pictures still held back come out in the
  // last drain and are counted.
  avcodec_send_packet(c, nullptr);
  drain();
  const auto t1 = Clock::now();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
  avformat_close_input(&fmt);
  return *decoded / Seconds(t0, t1);
}

// The value is the highest resident size the process has ever reached, in KiB on Linux. It never
// falls, so a difference shows growth only where the later work exceeds every earlier peak.
long PeakRssKib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double LumbrixFps(const std::vector<std::vector<std::uint8_t>> &stream, int *drawn) {
  // The clock, audio backend and queue are passed to the control by address, so they are declared
  // before it and outlive it.
  ManualClock clock;
  FakeAudioBackend audio(clock);
  ManualUiDispatcher queue;
  LumbrixDeps deps;
  deps.audio = &audio;
  deps.dispatcher = &queue;
  deps.clock = &clock;
  deps.timers = &clock;
  deps.appDir = std::filesystem::temp_directory_path();
  TLumbrix control(deps);
  control.Initialize();
  TBitmapInfoHeader h;
  h.biSize = 40;
  h.biWidth = 320;
  h.biHeight = 240;
  h.biPlanes = 1;
  h.biBitCount = 24;
  std::uint8_t header[40];
  WriteBitmapInfoHeader(h, header);
  control.put_VideoInfoHead(reinterpret_cast<std::intptr_t>(header));
  // The picture toggle on, as a click would.
  if (auto *image5 = qobject_cast<LumbrixImage *>(control.Part("Image5")))
    emit image5->clicked();
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const auto &s = stream[i];
    // Rounds up to whole pages: 2500 bytes give (2500 + 1023) / 1024 = 3 pages, the last holding
    // 2500 - 2048 = 452 bytes, while exactly 1024 bytes give one.
    const auto pages = static_cast<std::int32_t>((s.size() + 1023) / 1024);
    for (std::int32_t p = 0; p < pages; ++p) {
      const std::size_t at = static_cast<std::size_t>(p) * 1024;
      // Pages are numbered from 1 and frames from 0. The full frame size and the page count go
      // along with every page.
      control.SetVideoDate(reinterpret_cast<std::intptr_t>(s.data() + at),
                           static_cast<std::int32_t>(std::min<std::size_t>(1024, s.size() - at)),
                           static_cast<std::int32_t>(s.size()), p + 1, pages,
                           static_cast<std::int32_t>(i), i % 10 == 0 ? 1 : 0);
    }
  }
  const auto t1 = Clock::now();
  *drawn = control.Panel().Drawn();
  return stream.size() / Seconds(t0, t1);
}

} // namespace

int main(int argc, char **argv) {
  // Qt picks its platform plugin while QApplication is constructed, so this has to come first;
  // offscreen lets the bench run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (BindXvidLibrary(kXvidLibraryFile, TZarvelinXVIDClass::kVersion) == nullptr) {
    std::fprintf(stderr, "xvidcore cannot be loaded\n");
    return 1;
  }
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  // The process id keeps the temporary files of benches running at the same time apart.
  const std::string pid = std::to_string(::getpid());

  // First, while the peak is still low: a 512 MiB sparse WAV played whole.
  const std::filesystem::path wav = tmp / ("media_bench_" + pid + ".wav");
  zarvelin::samples::WriteSparseWav(wav, 512ull << 20);
  // Taken after the file is written, so memory used in writing it belongs to the baseline and not
  // to the growth.
  const long rssBefore = PeakRssKib();
  const double wavRate = BrannowFps(wav);
  const long rssGrowth = PeakRssKib() - rssBefore;
  std::filesystem::remove(wav);
  (void)wavRate;

  const std::filesystem::path mp4 = tmp / ("media_bench_" + pid + "_mpeg4.avi");
  {
    zarvelin::samples::ClipSpec spec;
    spec.container = "avi";
    spec.videoEncoder = "mpeg4";
    spec.width = 640;
    spec.height = 480;
    spec.frames = kFrames;
    spec.quantizer = 5;
    spec.pixel = zarvelin::samples::TexturedPixel;
    std::string why;
    if (!zarvelin::samples::WriteClip(mp4, spec, &why)) {
      std::fprintf(stderr, "MPEG-4 clip: %s\n", why.c_str());
      return 1;
    }
  }
  int plainFrames = 0;
  // Both rates come from the same file, so it is removed only after the player has run too.
  const double plainMp4 = PlainAvDecodeFps(mp4, &plainFrames);
  int brannowFrames = 0;
  const double brannowMp4 = BrannowFps(mp4, &brannowFrames);
  std::filesystem::remove(mp4);

  const auto big = Encode(640, 480);
  const auto small = Encode(320, 240);
  if (big.size() != kFrames || small.size() != kFrames) {
    std::fprintf(stderr, "encoding failed\n");
    return 1;
  }
  const std::filesystem::path avi = std::filesystem::temp_directory_path() /
                                    ("media_bench_" + std::to_string(::getpid()) + ".avi");
  {
    AviStreamHeader v;
    v.type = kAviStreamVideo;
    v.handler = FourCC('x', 'v', 'i', 'd');
    // AVI gives the frame rate as rate over scale: 1000000 / 40000 = 25 frames a second, or 40,000
    // microseconds a frame.
    v.scale = 40000;
    v.rate = 1000000;
    TBitmapInfoHeader h;
    h.biSize = 40;
    h.biWidth = 640;
    h.biHeight = 480;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = FourCC('X', 'V', 'I', 'D');
    // The writer below fills 40 bytes through a bare pointer, so the vector needs its size first.
    v.format.resize(40);
    WriteBitmapInfoHeader(h, v.format.data());
    AviWriter w;
    if (!w.Open(avi, {v}, false))
      return 1;
    for (int i = 0; i < kFrames; ++i)
      w.WriteSample(0, big[static_cast<std::size_t>(i)], i % 10 == 0);
    w.Close();
  }

  const double straightBig = StraightDecode(640, 480, big);
  const double brannow = BrannowFps(avi);
  const double straightSmall = StraightDecode(320, 240, small);
  int drawn = 0;
  const double lumbrix = LumbrixFps(small, &drawn);
  std::filesystem::remove(avi);

  std::printf("Brannow 640x480 MPEG-4 AVI (quantizer 5), %d frames, no clock\n", kFrames);
  std::printf("  plain av_read_frame + decode  %8.1f frames/s (%d frames)\n", plainMp4,
              plainFrames);
  std::printf("  OnVideoData (320x240 out)     %8.1f frames/s (%d frames)\n", brannowMp4,
              brannowFrames);
  std::printf("Brannow 512 MiB sparse WAV, no clock: peak RSS grew by %ld KiB\n", rssGrowth);
  std::printf("Brannow 640x480 XviD AVI, %d frames, no clock\n", kFrames);
  std::printf("  straight xvidcore decode      %8.1f frames/s\n", straightBig);
  std::printf("  OnVideoData (320x240 out)     %8.1f frames/s\n", brannow);
  std::printf("Lumbrix 320x240, 1024-byte pages\n");
  std::printf("  straight xvidcore decode      %8.1f frames/s\n", straightSmall);
  std::printf("  SetVideoDate to drawn picture %8.1f frames/s (%d drawn)\n", lumbrix, drawn);
  // The guards print 0.00 when a baseline returned 0, instead of dividing by it.
  std::printf("Note: Brannow's MPEG-4 runs at %.2f of plain libavcodec decoding; peak RSS grew "
              "%ld KiB over a 512 MiB WAV.\n",
              plainMp4 > 0 ? brannowMp4 / plainMp4 : 0.0, rssGrowth);
  std::printf("Note: Brannow runs at %.2f of straight decoding, Lumbrix at %.2f.\n",
              straightBig > 0 ? brannow / straightBig : 0.0,
              straightSmall > 0 ? lumbrix / straightSmall : 0.0);
  return 0;
}
