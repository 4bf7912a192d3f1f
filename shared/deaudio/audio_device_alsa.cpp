/*
 * Opens ALSA PCM devices and moves sound between them and the buffers queued in QueuedAudioStream.
 * Open picks a PCM name by index, sets the hardware to the exact device format and hands the PCM
 * handle and an eventfd to an AlsaStream. The stream's thread loops in Run: wait, then ReadSome or
 * WriteSome, then post what finished. The owner's calls reach the device through the Device hooks
 * under the same mu_ as the loop, which therefore lets go of it while it polls and posts. Shutdown
 * joins the thread before it closes the handle.
 */
#include "shared/deaudio/audio_device_alsa.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace zarvelin {

namespace {

// Takes ALSA's negative error codes. EAGAIN counts as a busy device because the PCM is opened
// non-blocking.
MMResult FromAlsa(int err) {
  switch (-err) {
  case ENOENT:
  case ENODEV:
  case ENXIO:
    return mmr::kBadDeviceId;
  case EBUSY:
  case EAGAIN:
    return mmr::kAllocated;
  case ENOMEM:
    return mmr::kNoMemory;
  case EINVAL:
    return mmr::kBadFormat;
  case ENOSYS:
    return mmr::kNotSupported;
  default:
    return mmr::kError;
  }
}

class AlsaStream final : public QueuedAudioStream {
public:
  AlsaStream(snd_pcm_t *pcm, AudioDirection direction, const TdeWaveFormat &format,
             const PcmSpec &device, snd_pcm_uframes_t period, bool canPause,
             UiDispatcher &dispatcher, AudioCompletionFn onDone, int wakeFd)
      : QueuedAudioStream(direction, format, device, dispatcher, std::move(onDone)), pcm_(pcm),
        period_(period), canPause_(canPause), wakeFd_(wakeFd) {
    // Room for four periods: 160 frames of 16-bit mono give 160 * 4 * 2 = 1280 bytes. It must be
    // sized before the thread starts, since Run uses it.
    scratch_.resize(static_cast<std::size_t>(period_) * 4 * device.FrameBytes());
    thread_ = std::thread([this] { Run(); });
  }

  // Also covers a stream destroyed without Close. After a Close, Shutdown finds no joinable
  // thread, a null pcm_ and wakeFd_ at -1, and has nothing left to release.
  ~AlsaStream() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      Wake();
    }
    Shutdown();
  }

protected:
  MMResult DeviceStart() override {
    int err = snd_pcm_start(pcm_);
    // Starting a device that already runs fails too, but that is the wanted state and counts as
    // success. From any other state the device is prepared and started once more.
    if (err < 0 && snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING) {
      err = snd_pcm_prepare(pcm_);
      if (err >= 0) {
        err = snd_pcm_start(pcm_);
      }
      if (err < 0) {
        return FromAlsa(err);
      }
    }
    return mmr::kNoError;
  }
  MMResult DevicePause() override {
    if (Direction() == AudioDirection::Output && canPause_ &&
        snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && snd_pcm_pause(pcm_, 1) >= 0) {
      hwPaused_ = true;
      return mmr::kNoError;
    }
    // Without hardware pause the device stops; what it held is dropped.
    snd_pcm_drop(pcm_);
    return mmr::kNoError;
  }
  MMResult DeviceRestart() override {
    // A failed resume falls through to the full prepare below, as after a pause that dropped the
    // device.
    if (hwPaused_) {
      hwPaused_ = false;
      if (snd_pcm_pause(pcm_, 0) >= 0) {
        return mmr::kNoError;
      }
    }
    int err = snd_pcm_prepare(pcm_);
    // Capture has to be started explicitly. Playback starts by itself once WriteSome has filled it
    // to the start threshold.
    if (err >= 0 && Direction() == AudioDirection::Input && Started()) {
      err = snd_pcm_start(pcm_);
    }
    return err < 0 ? FromAlsa(err) : mmr::kNoError;
  }
  MMResult DeviceStop() override {
    hwPaused_ = false;
    snd_pcm_drop(pcm_);
    // A dropped device takes no data until it is prepared again, so this readies it for the next
    // buffer.
    int err = snd_pcm_prepare(pcm_);
    return err < 0 ? FromAlsa(err) : mmr::kNoError;
  }
  void Wake() override {
    std::uint64_t one = 1;
    ssize_t r = write(wakeFd_, &one, sizeof one);
    (void)r;
  }
  void Shutdown() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      Wake();
    }
    // Joined without mu_, because Run has to take the lock again after poll before it can see
    // stop_ and leave.
    if (thread_.joinable()) {
      thread_.join();
    }
    std::lock_guard lock(mu_);
    if (pcm_ != nullptr) {
      snd_pcm_drop(pcm_);
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
    }
    if (wakeFd_ >= 0) {
      close(wakeFd_);
      wakeFd_ = -1;
    }
  }

private:
  // Thread: the stream's own thread.
  void Run() {
    std::vector<pollfd> fds;
    std::unique_lock lock(mu_);
    while (!stop_ && !Closed()) {
      const bool input = Direction() == AudioDirection::Input;
      // The device is polled only when there is something to do. An idle playback device is ready
      // for writing all the time and would turn the loop into a busy one; without work only the
      // eventfd wakes it.
      const bool wantDevice =
          !broken_ && (input ? Recording() : (!Paused() && (HasOutputWork() || HasUnplayed())));
      int n = wantDevice ? snd_pcm_poll_descriptors_count(pcm_) : 0;
      fds.assign(1 + std::max(n, 0), pollfd{});
      fds[0] = pollfd{wakeFd_, POLLIN, 0};
      if (n > 0) {
        snd_pcm_poll_descriptors(pcm_, fds.data() + 1, static_cast<unsigned>(n));
      }
      // Waiting only for buffers to play out: look again every period.
      int timeoutMs = -1;
      if (!input && wantDevice && !HasOutputWork()) {
        // For example 160 frames at 8000 Hz wait 160 * 1000 / 8000 = 20 ms. The minimum of 1 keeps
        // a very short period from polling without a pause.
        timeoutMs = std::max(1, static_cast<int>(period_ * 1000 / DevicePcm().rate));
      }
      // A given-up device has no descriptors to wait on, so queued output is drained at once.
      if (broken_ && !input && !Paused() && HasOutputWork()) {
        timeoutMs = 0;
      }
      lock.unlock();
      int pr = poll(fds.data(), fds.size(), timeoutMs);
      lock.lock();
      if (pr < 0 && errno != EINTR) {
        break;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        // Reading sets the eventfd's counter back to zero, so several wakes collapse into one;
        // left unread, it would end every later poll immediately.
        ssize_t r = read(wakeFd_, &v, sizeof v);
        (void)r;
      }
      if (stop_ || Closed()) {
        break;
      }
      Done done;
      if (input) {
        if (Recording()) {
          ReadSome(done);
        }
      } else if (!Paused()) {
        WriteSome(done);
      }
      if (!done.empty()) {
        lock.unlock();
        Post(done);
        lock.lock();
      }
    }
  }

  // An over- or underrun (-EPIPE) or a suspended device (-ESTRPIPE) is
  // recovered and the stream goes on. A device that cannot be recovered
  // (unplugged) is given up: output then plays into the void so its buffers
  // still come back, input records nothing.
  bool Recover(int err) {
    // snd_pcm_recover returns errors it does not handle unchanged, so those mark the stream broken
    // as well. Nothing resets broken_ afterwards.
    if (snd_pcm_recover(pcm_, err, 1) < 0) {
      broken_ = true;
      return false;
    }
    // Recovery leaves a capture device prepared but not running.
    if (Direction() == AudioDirection::Input && Recording()) {
      snd_pcm_start(pcm_);
    }
    return true;
  }

  void ReadSome(Done &done) {
    if (broken_) {
      return;
    }
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    if (avail < 0) {
      Recover(static_cast<int>(avail));
      return;
    }
    std::uint32_t fb = DevicePcm().FrameBytes();
    snd_pcm_uframes_t cap = scratch_.size() / fb;
    // With nothing available one frame is still asked for, so the read itself reports -EAGAIN or
    // the device's error. With 1000 frames available and room for 640, 640 are read and the rest
    // waits for the next pass.
    snd_pcm_uframes_t want = std::min<snd_pcm_uframes_t>(avail > 0 ? avail : 1, cap);
    snd_pcm_sframes_t got = snd_pcm_readi(pcm_, scratch_.data(), want);
    if (got == -EAGAIN) {
      return;
    }
    if (got < 0) {
      Recover(static_cast<int>(got));
      return;
    }
    DeliverInput(scratch_.data(), static_cast<std::size_t>(got), done);
  }

  void WriteSome(Done &done) {
    std::uint32_t fb = DevicePcm().FrameBytes();
    snd_pcm_uframes_t cap = scratch_.size() / fb;
    if (broken_) {
      // Pulls the queue empty and discards the sound, then reports every pulled frame as played so
      // that the buffers complete.
      while (PullOutput(scratch_.data(), cap) > 0) {
      }
      written_ = FramesPulled();
      CompletePlayed(written_, done);
      return;
    }
    if (HasOutputWork()) {
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (avail < 0 && Recover(static_cast<int>(avail))) {
        avail = snd_pcm_avail_update(pcm_);
      }
      if (avail > 0) {
        std::size_t frames = PullOutput(scratch_.data(), std::min<snd_pcm_uframes_t>(avail, cap));
        std::size_t off = 0;
        // Pulled frames have already left the queue and cannot be put back, so the loop goes on
        // through short writes and recoveries until all are written or the device is given up.
        while (off < frames && !broken_) {
          snd_pcm_sframes_t w = snd_pcm_writei(pcm_, scratch_.data() + off * fb, frames - off);
          if (w == -EAGAIN) {
            snd_pcm_wait(pcm_, 100);
            continue;
          }
          if (w < 0) {
            Recover(static_cast<int>(w));
            continue;
          }
          off += static_cast<std::size_t>(w);
        }
        written_ = FramesPulled();
      }
      // A short sound may not reach the start threshold: start it.
      if (!HasOutputWork() && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED && written_ > 0) {
        snd_pcm_start(pcm_);
      }
    }
    // Played = written minus what the device still holds. When it is not
    // running (run dry, stopped) it holds nothing.
    std::uint64_t played = written_;
    snd_pcm_sframes_t delay = 0;
    snd_pcm_state_t st = snd_pcm_state(pcm_);
    if ((st == SND_PCM_STATE_RUNNING || st == SND_PCM_STATE_PREPARED) &&
        snd_pcm_delay(pcm_, &delay) >= 0 && delay > 0) {
      // With 1000 frames written and 300 still in the device, 700 are played. The min keeps the
      // unsigned value from wrapping when the reported delay exceeds what was written.
      played -= std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(delay));
    }
    CompletePlayed(played, done);
  }

  snd_pcm_t *pcm_;
  snd_pcm_uframes_t period_;
  bool canPause_;
  bool hwPaused_ = false;
  bool broken_ = false;
  int wakeFd_;
  bool stop_ = false;
  // Frames since opening, on the same scale as FramesPulled; frames dropped by a pause or given up
  // count as written too.
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t> scratch_;
  std::thread thread_;
};

// Falls back to just "default" when ALSA gives no hints. A position in the result serves as the
// device id in Open.
std::vector<std::string> HintNames(AudioDirection direction) {
  std::vector<std::string> names{"default"};
  void **hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) {
    return names;
  }
  const char *want = direction == AudioDirection::Input ? "Input" : "Output";
  for (void **h = hints; *h != nullptr; ++h) {
    char *name = snd_device_name_get_hint(*h, "NAME");
    char *ioid = snd_device_name_get_hint(*h, "IOID");
    // A hint without IOID stands for a device that does both directions. The hint strings are
    // allocated for the caller, hence the free calls below.
    if (name != nullptr && (ioid == nullptr || std::strcmp(ioid, want) == 0)) {
      std::string n(name);
      if (n != "null" && n != "default" &&
          std::find(names.begin(), names.end(), n) == names.end()) {
        names.push_back(n);
      }
    }
    free(name);
    free(ioid);
  }
  snd_device_name_free_hint(hints);
  return names;
}

} // namespace

AlsaAudioBackend::AlsaAudioBackend(std::vector<std::string> pcmNames)
    : fixed_(true), names_(std::move(pcmNames)) {}

std::vector<std::string> AlsaAudioBackend::PcmNames(AudioDirection direction) {
  return fixed_ ? names_ : HintNames(direction);
}

std::vector<std::string> AlsaAudioBackend::DeviceNames(AudioDirection direction) {
  return PcmNames(direction);
}

MMResult AlsaAudioBackend::Open(AudioDirection direction, int deviceId, const TdeWaveFormat &format,
                                UiDispatcher &dispatcher, AudioCompletionFn onDone,
                                std::unique_ptr<AudioStream> &stream) {
  PcmSpec spec;
  if (MMResult r = DeviceFormatFor(format, spec)) {
    return r;
  }
  std::vector<std::string> names = PcmNames(direction);
  int index = deviceId == kWaveMapper ? 0 : deviceId;
  if (index < 0 || index >= static_cast<int>(names.size())) {
    return mmr::kBadDeviceId;
  }
  snd_pcm_t *pcm = nullptr;
  int err = snd_pcm_open(&pcm, names[index].c_str(),
                         direction == AudioDirection::Input ? SND_PCM_STREAM_CAPTURE
                                                            : SND_PCM_STREAM_PLAYBACK,
                         SND_PCM_NONBLOCK);
  if (err < 0) {
    return FromAlsa(err);
  }
  // Every failure between snd_pcm_open and the handover to AlsaStream has to close the handle, as
  // nothing else owns it yet.
  auto fail = [&](int e) {
    snd_pcm_close(pcm);
    return FromAlsa(e);
  };
  snd_pcm_hw_params_t *hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
      (err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0 ||
      (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (err = snd_pcm_hw_params_set_format(
           pcm, hw, spec.bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE)) < 0 ||
      (err = snd_pcm_hw_params_set_channels(pcm, hw, spec.channels)) < 0 ||
      (err = snd_pcm_hw_params_set_rate(pcm, hw, spec.rate, 0)) < 0) {
    return fail(-EINVAL); // the device does not run this format
  }
  // Microseconds: 20 ms periods, with a buffer of ten periods for input and five for output. At
  // 8000 Hz that asks for 160-frame periods. The device may settle on other values, so the period
  // is read back below.
  unsigned periodUs = 20000;
  unsigned bufferUs = direction == AudioDirection::Input ? 200000 : 100000;
  int dir = 0;
  snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, &dir);
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, &dir);
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) {
    return fail(err);
  }
  snd_pcm_uframes_t period = 0;
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  if (period == 0) {
    period = std::max<snd_pcm_uframes_t>(1, spec.rate / 50);
  }
  bool canPause = snd_pcm_hw_params_can_pause(hw) != 0;

  snd_pcm_sw_params_t *sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(pcm, sw) >= 0) {
    // Lets poll report the device ready about once per period instead of for every few frames.
    snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    if (direction == AudioDirection::Output) {
      snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
    }
    snd_pcm_sw_params(pcm, sw);
  }
  if ((err = snd_pcm_prepare(pcm)) < 0) {
    return fail(err);
  }
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    snd_pcm_close(pcm);
    return mmr::kNoMemory;
  }
  // From here the stream owns both pcm and wakeFd and closes them in Shutdown.
  stream = std::make_unique<AlsaStream>(pcm, direction, format, spec, period, canPause, dispatcher,
                                        std::move(onDone), wakeFd);
  return mmr::kNoError;
}

AudioBackend &DefaultAudioBackend() {
  static AlsaAudioBackend backend;
  return backend;
}

} // namespace zarvelin
