// The remote-desktop sharer's step at 1920 x 1080: a fake grab of the
// moving pattern, the encode through the codec wrapper (BGRX as BGRA,
// quantizer 8, the sharer's flags) and the chunking through a media socket
// whose datagrams go nowhere and whose chunk pacing is 0, against
// xvidcore's own encoder fed the same pictures directly (grabbed
// beforehand) with the same flags, in the same run. Prints frames per
// second of both and their ratio.
//
//   build/release/bin/zarvelin_bench_remote_desktop [frames]
#include <xvid.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "client/media/media_port.h"
#include "client/media/my_socket.h"
#include "client/media/remote_desktop.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/media/xvid_codec.h"
#include "shared/platform/screen_grabber.h"

using namespace zarvelin;
using Steady = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Times three loops in turn within one run: the sharer's whole step, the bare encoder and the fake
// grab. All use the same picture size and frame count, and each starts its clock after its setup,
// so opening codecs and drawing the bare encoder's pictures stay out of the rates. The sharer's
// rate includes its grab and the bare encoder's does not; the third figure shows how much of the
// gap the grab explains.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Takes every datagram and drops it.
class NullPort final : public TMediaPort {
public:
  // Calls done before returning, so whoever opens the port needs no event loop to get the result.
  void Open(const TMediaProxy &, Receiver, OpenDone done) override { done(""); }
  std::uint16_t LocalPort() const override { return 40000; }
  // Returning true reports the datagram as sent, so the step pays for building its chunks but not
  // for a system call.
  bool SendTo(std::span<const std::uint8_t> datagram, const std::string &, std::uint16_t) override {
    bytes += datagram.size();
    ++datagrams;
    return true;
  }
  std::string LocalAddressToward(const std::string &) override { return "127.0.0.1"; }
  std::size_t bytes = 0;
  std::size_t datagrams = 0;
};

double Seconds(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The step runs on the calling thread. The sharer holds raw pointers to the encoder, the clock and
// last, so they are declared before it and destroyed after it.
double SharerStep(int frames, std::size_t *encodedBytes) {
  TZarvelinXVIDClass codec;
  if (!codec.Open(kWidth, kHeight, TRemoteDesktop::kSharerRate)) {
    std::fprintf(stderr, "the codec did not open (is xvidcore installed?)\n");
    std::exit(1);
  }
  ManualClock clock;
  ManualUiDispatcher ui;
  TMySocketOptions o;
  o.OwnId = 10001;
  o.PeerId = 10002;
  o.Network.CurrentServer = "127.0.0.1";
  o.Network.CurrentPort = 9;
  o.TimeSource = &clock;
  o.Timers = &clock;
  o.Ui = &ui;
  auto socket = std::make_shared<TMySocket>(std::move(o), std::make_unique<NullPort>());
  // Returns at once whatever wait it is asked for, so chunk pauses do not count in the frame rate.
  socket->SetPacer([](Millis) { return true; });
  TXvidScreenEncoder encoder(codec);
  TLastScreenFrame last;
  TReostThreadConfig c;
  c.OwnId = 10001;
  c.PeerId = 10002;
  c.Size = ScreenShareSize(kWidth, kHeight);
  c.Socket = socket;
  c.Encoder = &encoder;
  c.Last = &last;
  c.Time = &clock;
  TReostThread sharer(std::move(c));
  TFakeScreenGrabber screen(kWidth, kHeight);
  std::size_t total = 0;
  const auto start = Steady::now();
  for (int i = 0; i < frames; ++i) {
    if (sharer.Step(screen) != TReostThread::StepResult::Sent) {
      std::fprintf(stderr, "frame %d was not sent\n", i);
    }
    // The encoded size is read from last, which the sharer also uses, hence the lock. It ends with
    // the loop body, so Mu is free again before the next Step.
    std::lock_guard lock(last.Mu);
    total += last.Bytes.size();
  }
  const double s = Seconds(start, Steady::now());
  *encodedBytes = total;
  return frames / s;
}

double PlainEncode(int frames, std::size_t *encodedBytes) {
  // Every picture is held in memory at once: 1920 * 1080 * 4 = 8,294,400 bytes each, so the
  // default 60 frames take about 498 MB. A large frame count needs memory to match.
  std::vector<Bytes> pictures(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    pictures[static_cast<std::size_t>(i)].resize(static_cast<std::size_t>(kWidth) * kHeight * 4);
    TFakeScreenGrabber::Pattern(static_cast<std::uint64_t>(i), kWidth, kHeight,
                                pictures[static_cast<std::size_t>(i)].data());
  }
  xvid_gbl_init_t init{};
  // xvidcore checks the version field of its structs and refuses a call without a known one, so
  // each struct here sets it.
  init.version = XVID_VERSION;
  xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
  xvid_enc_create_t create{};
  create.version = XVID_VERSION;
  create.width = kWidth;
  create.height = kHeight;
  // The frame rate is fbase / fincr, so an increment of 1 gives kSharerRate frames per second, the
  // rate the sharer's codec is opened with.
  create.fincr = 1;
  create.fbase = TRemoteDesktop::kSharerRate;
  create.max_key_interval = 3000;
  if (xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr) < 0) {
    std::fprintf(stderr, "xvidcore's encoder did not open\n");
    std::exit(1);
  }
  Bytes out(kScreenDecodedBytes);
  std::size_t total = 0;
  const auto start = Steady::now();
  for (int i = 0; i < frames; ++i) {
    xvid_enc_frame_t f{};
    f.version = XVID_VERSION;
    // These flags, the motion value and the quantizer must stay equal to the sharer's, or the
    // ratio compares different work.
    f.vol_flags = 4;
    f.vop_flags = 26;
    f.motion = 8320;
    f.quant = TReostThread::kQuant;
    f.type = XVID_TYPE_AUTO;
    f.input.csp = XVID_CSP_BGRA;
    f.input.plane[0] = pictures[static_cast<std::size_t>(i)].data();
    // BGRA takes 4 bytes a pixel, so a row is 1920 * 4 = 7680 bytes.
    f.input.stride[0] = kWidth * 4;
    f.bitstream = out.data();
    f.length = static_cast<int>(out.size());
    const int n = xvid_encore(create.handle, XVID_ENC_ENCODE, &f, nullptr);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
    }
  }
  const double s = Seconds(start, Steady::now());
  xvid_encore(create.handle, XVID_ENC_DESTROY, nullptr, nullptr);
  *encodedBytes = total;
  return frames / s;
}

// The fake grab alone: the moving pattern drawn into one buffer.
double GrabOnly(int frames) {
  TFakeScreenGrabber screen(kWidth, kHeight);
  TScreenGrab grab;
  const auto start = Steady::now();
  for (int i = 0; i < frames; ++i) {
    screen.Grab(grab);
  }
  return frames / Seconds(start, Steady::now());
}

} // namespace

int main(int argc, char **argv) {
  // atoi gives 0 for text that is not a number; max raises that, or a negative count, to 1.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  std::size_t sharerBytes = 0;
  std::size_t plainBytes = 0;
  const double sharer = SharerStep(frames, &sharerBytes);
  const double plain = PlainEncode(frames, &plainBytes);
  const double grab = GrabOnly(frames);
  std::printf("remote desktop sharer step, %d x %d, %d frames\n", kWidth, kHeight, frames);
  std::printf("  sharer (fake grab, encode, chunks): %8.2f frames/s, %zu encoded bytes\n", sharer,
              sharerBytes);
  std::printf("  xvidcore encode alone             : %8.2f frames/s, %zu encoded bytes\n", plain,
              plainBytes);
  std::printf("  fake grab alone                   : %8.2f frames/s\n", grab);
  // Below 1 the sharer is slower: 40 against 50 frames/s prints 0.800.
  std::printf("  ratio sharer / xvidcore           : %8.3f\n", sharer / plain);
  return 0;
}
