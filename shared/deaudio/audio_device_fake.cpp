/*
 * Simulates audio devices in memory, driven by a clock and a timer instead of hardware. Each Tick
 * runs every registered stream up to the current time: input streams are fed samples from the
 * device's signal function, and output streams have their PCM collected in the device's played
 * list. Open registers a stream, and Shutdown or its destructor unregisters it. Locks are taken in
 * the order backend, then stream, so completions are gathered during the tick and posted only
 * after both are released. Errors injected per device and operation are returned by Open and
 * BeforeOp.
 */
#include "shared/deaudio/audio_device_fake.h"

#include <algorithm>

namespace zarvelin {

class FakeAudioBackend::Stream final : public QueuedAudioStream {
public:
  Stream(FakeAudioBackend &backend, AudioDirection direction, int index,
         const TdeWaveFormat &format, const PcmSpec &device, UiDispatcher &dispatcher,
         AudioCompletionFn onDone, Millis now)
      : QueuedAudioStream(direction, format, device, dispatcher, std::move(onDone)),
        backend_(backend), index_(index), openedAt_(now) {}
  // Unregistering twice does no harm to the list: after a Close the stream is no longer found in
  // it.
  ~Stream() override { backend_.Unregister(this); }

  int Index() const { return index_; }

  // Runs the device up to `now`. Called with the backend's lock held, so the
  // completions are handed back as work to post after it is let go.
  void Run(Millis now, Device &device, std::vector<std::function<void()>> &posts) {
    Done done;
    {
      std::lock_guard lock(mu_);
      // Close marks the stream closed before Shutdown unregisters it, so a tick can still meet it
      // in between.
      if (Closed()) {
        return;
      }
      const PcmSpec &spec = DevicePcm();
      // Counted from the opening time rather than tick by tick, so rounding does not add up: at
      // 11025 Hz, 10 ms give 110 frames, but 40 ms give 441, not 440.
      std::uint64_t due =
          static_cast<std::uint64_t>(std::max<Millis>(0, now - openedAt_)) * spec.rate / 1000;
      if (due <= frames_) {
        return;
      }
      std::size_t n = static_cast<std::size_t>(due - frames_);
      std::uint32_t fb = spec.FrameBytes();
      scratch_.resize(n * fb);
      if (Direction() == AudioDirection::Input) {
        for (std::size_t i = 0; i < n; ++i) {
          // The signal is indexed by frames since the stream opened, and the same sample goes to
          // every channel. A device without a signal delivers silence.
          std::int16_t v = device.signal ? device.signal(frames_ + i) : 0;
          for (int c = 0; c < spec.channels; ++c) {
            PcmStoreSample(scratch_.data() + i * fb + c * (spec.bits / 8), spec.bits, v);
          }
        }
        device.lost += DeliverInput(scratch_.data(), n, done);
      } else {
        std::size_t got = PullOutput(scratch_.data(), n);
        for (std::size_t i = 0; i < got * spec.channels; ++i) {
          device.played.push_back(static_cast<std::int16_t>(
              PcmSampleAt(scratch_.data() + i * (spec.bits / 8), spec.bits)));
        }
        // The fake plays instantly: what it took is played.
        CompletePlayed(FramesPulled(), done);
      }
      // Moves on by the full time even if less was pulled, so a gap in the output is not made up
      // for later.
      frames_ = due;
    }
    if (!done.empty()) {
      posts.push_back(DeferredPost(done));
    }
  }

protected:
  MMResult BeforeOp(Op op) override {
    FakeAudioOp f = FakeAudioOp::Prepare;
    switch (op) {
    case Op::Prepare:
      f = FakeAudioOp::Prepare;
      break;
    case Op::Unprepare:
      f = FakeAudioOp::Unprepare;
      break;
    case Op::Add:
      f = FakeAudioOp::Add;
      break;
    case Op::Start:
      f = FakeAudioOp::Start;
      break;
    case Op::Pause:
      f = FakeAudioOp::Pause;
      break;
    case Op::Restart:
      f = FakeAudioOp::Restart;
      break;
    case Op::Reset:
      f = FakeAudioOp::Reset;
      break;
    case Op::Close:
      f = FakeAudioOp::Close;
      break;
    }
    // Any code other than kNoError refuses the operation. The stream's mu_ is held here, so
    // Injected may not take the backend's mu_: Tick locks those two the other way round.
    return backend_.Injected(Direction(), index_, f);
  }
  void Shutdown() override { backend_.Unregister(this); }

private:
  FakeAudioBackend &backend_;
  const int index_;
  const Millis openedAt_;
  std::uint64_t frames_ = 0;
  std::vector<std::uint8_t> scratch_;
};

FakeAudioBackend::FakeAudioBackend(Clock &clock, TimerService &timers)
    : clock_(clock), timers_(timers) {
  timer_ = timers_.Start(kTickMs, true, [this] { Tick(); });
}

FakeAudioBackend::~FakeAudioBackend() {
  // The timer's callback holds this backend's pointer, so it must not fire after destruction.
  timers_.Stop(timer_);
}

int FakeAudioBackend::AddDevice(AudioDirection direction, std::string name, Signal signal) {
  std::lock_guard lock(mu_);
  auto &list = List(direction);
  list.push_back(Device{std::move(name), std::move(signal), {}, {}, 0});
  // The new device's index is also its device id for Open.
  return static_cast<int>(list.size()) - 1;
}

void FakeAudioBackend::InjectError(AudioDirection direction, int index, FakeAudioOp op,
                                   MMResult code, int times) {
  std::lock_guard lock(injectMu_);
  // Replaces an earlier injection for the same device and operation.
  injections_[Key{static_cast<int>(direction), index, static_cast<int>(op)}] =
      Injection{code, times};
}

MMResult FakeAudioBackend::Injected(AudioDirection direction, int index, FakeAudioOp op) {
  std::lock_guard lock(injectMu_);
  auto it = injections_.find(Key{static_cast<int>(direction), index, static_cast<int>(op)});
  if (it == injections_.end()) {
    return mmr::kNoError;
  }
  MMResult code = it->second.code;
  // With times at 2 the code is returned twice and the entry is then erased, so a third call
  // succeeds. A count of zero or less is never reduced, and the error stays in force.
  if (it->second.times > 0 && --it->second.times == 0) {
    injections_.erase(it);
  }
  return code;
}

std::vector<std::string> FakeAudioBackend::DeviceNames(AudioDirection direction) {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const Device &d : List(direction)) {
    names.push_back(d.name);
  }
  return names;
}

MMResult FakeAudioBackend::Open(AudioDirection direction, int deviceId, const TdeWaveFormat &format,
                                UiDispatcher &dispatcher, AudioCompletionFn onDone,
                                std::unique_ptr<AudioStream> &stream) {
  std::lock_guard lock(mu_);
  auto &list = List(direction);
  int index = deviceId == kWaveMapper ? 0 : deviceId;
  // On an empty list the mapper fails here too, as index 0 is out of range.
  if (index < 0 || index >= static_cast<int>(list.size())) {
    return mmr::kBadDeviceId;
  }
  // Comes before the format check, so a counted Open error is used up even when the format would
  // be refused.
  if (MMResult r = Injected(direction, index, FakeAudioOp::Open)) {
    return r;
  }
  PcmSpec spec;
  if (MMResult r = DeviceFormatFor(format, spec)) {
    return r;
  }
  auto s = std::make_unique<Stream>(*this, direction, index, format, spec, dispatcher,
                                    std::move(onDone), clock_.NowMs());
  list[index].lastFormat = spec;
  // The list holds plain pointers while the caller owns the stream, which is why a stream must
  // unregister before it goes away.
  streams_.push_back(s.get());
  ++opened_;
  stream = std::move(s);
  return mmr::kNoError;
}

void FakeAudioBackend::Unregister(Stream *s) {
  std::lock_guard lock(mu_);
  streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end());
}

void FakeAudioBackend::Tick() {
  Millis now = clock_.NowMs();
  std::vector<std::function<void()>> posts;
  {
    std::lock_guard lock(mu_);
    for (Stream *s : streams_) {
      s->Run(now, List(s->Direction())[s->Index()], posts);
    }
  }
  // An owner whose dispatcher runs work at once may close its stream here.
  for (auto &post : posts) {
    post();
  }
}

std::vector<std::int16_t> FakeAudioBackend::Played(int index) const {
  std::lock_guard lock(mu_);
  // Samples are interleaved, so a stereo device has two entries per frame. They accumulate over
  // all streams opened on it, and an unknown index throws.
  return out_.at(index).played;
}

PcmSpec FakeAudioBackend::LastDeviceFormat(AudioDirection direction, int index) const {
  std::lock_guard lock(mu_);
  return List(direction).at(index).lastFormat;
}

int FakeAudioBackend::OpenStreams() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(streams_.size());
}

int FakeAudioBackend::OpenedStreams() const {
  std::lock_guard lock(mu_);
  // Counts every successful Open and does not go down when streams close, unlike OpenStreams.
  return opened_;
}

std::uint64_t FakeAudioBackend::LostFrames(int index) const {
  std::lock_guard lock(mu_);
  return in_.at(index).lost;
}

std::size_t FakeAudioBackend::QueuedBuffers(AudioDirection direction, int index) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (Stream *s : streams_) {
    if (s->Direction() == direction && s->Index() == index) {
      n += s->QueuedCount();
    }
  }
  return n;
}

} // namespace zarvelin
