#pragma once
// The fake audio backend for tests and machines without sound: scripted
// devices that run on a virtual clock, record what they play, produce a
// scripted signal when recording, fail on request, or do not exist at all.
//
// Thread: device work runs from the timer service (in tests: the thread
// that advances the ManualClock); streams may be used from another thread.
// The backend must outlive its streams.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shared/base/clock.h"
#include "shared/deaudio/audio_device.h"

namespace zarvelin {

enum class FakeAudioOp { Open, Prepare, Unprepare, Add, Start, Pause, Restart, Reset, Close };

class FakeAudioBackend final : public AudioBackend {
public:
  // The devices run every kTickMs of the timer service, by the clock's time.
  static constexpr Millis kTickMs = 10;
  // The recorded signal: sample `frame` (counted from the stream's opening),
  // the same on every channel.
  using Signal = std::function<std::int16_t(std::uint64_t frame)>;

  FakeAudioBackend(Clock &clock, TimerService &timers);
  explicit FakeAudioBackend(ManualClock &clock) : FakeAudioBackend(clock, clock) {}
  ~FakeAudioBackend() override;
  FakeAudioBackend(const FakeAudioBackend &) = delete;
  FakeAudioBackend &operator=(const FakeAudioBackend &) = delete;

  // Adds a device at the end of the direction's list; returns its index.
  int AddDevice(AudioDirection direction, std::string name, Signal signal = {});
  // The next `times` calls of `op` on device `index` (any stream of it)
  // return `code`; times < 0: every call.
  void InjectError(AudioDirection direction, int index, FakeAudioOp op, MMResult code,
                   int times = 1);

  std::vector<std::string> DeviceNames(AudioDirection direction) override;
  MMResult Open(AudioDirection direction, int deviceId, const TdeWaveFormat &format,
                UiDispatcher &dispatcher, AudioCompletionFn onDone,
                std::unique_ptr<AudioStream> &stream) override;

  // What output device `index` has played, as 16-bit samples interleaved by
  // channel, in the device format of the streams that played it.
  std::vector<std::int16_t> Played(int index) const;
  // The device PCM of the last stream opened on the device.
  PcmSpec LastDeviceFormat(AudioDirection direction, int index) const;
  // Streams open now, and opened in all.
  int OpenStreams() const;
  int OpenedStreams() const;
  // Frames an input device recorded while no buffer was queued.
  std::uint64_t LostFrames(int index) const;
  // Buffers queued on open streams of the device.
  std::size_t QueuedBuffers(AudioDirection direction, int index) const;

private:
  class Stream;
  struct Device {
    std::string name;
    Signal signal;
    std::vector<std::int16_t> played;
    PcmSpec lastFormat;
    std::uint64_t lost = 0;
  };
  struct Injection {
    MMResult code;
    int times;
  };
  using Key = std::tuple<int, int, int>; // direction, index, op

  MMResult Injected(AudioDirection direction, int index, FakeAudioOp op);
  void Tick();
  void Unregister(Stream *s);
  std::vector<Device> &List(AudioDirection d) { return d == AudioDirection::Input ? in_ : out_; }
  const std::vector<Device> &List(AudioDirection d) const {
    return d == AudioDirection::Input ? in_ : out_;
  }

  Clock &clock_;
  TimerService &timers_;
  TimerId timer_ = 0;
  mutable std::mutex mu_; // devices and streams; taken before a stream's lock
  std::vector<Device> in_;
  std::vector<Device> out_;
  std::vector<Stream *> streams_;
  int opened_ = 0;
  std::mutex injectMu_; // leaf lock: taken under a stream's lock
  std::map<Key, Injection> injections_;
};

} // namespace zarvelin
