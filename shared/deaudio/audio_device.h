#pragma once
// The audio device layer: input and output devices, streams opened on them
// in a wave format, and buffers (WaveHeader) queued to a stream and handed
// back when recorded or played.
//
// Devices: DeviceNames lists them, "default" first; that first device stands
// for the mapper (device id kWaveMapper). GSM 6.10 formats are recorded and
// played as 16-bit PCM at the device and converted inside the layer, so a
// recorded GSM buffer holds whole 65-byte blocks.
//
// Completions: a finished buffer comes back to the owner through the
// UiDispatcher given at Open (Post), so it is handled on the owner's thread.
// Each completion carries the generation of the stream that finished it; a
// stream's generation is unique in the process, so the owner can drop a
// completion of a stream it has closed since.
//
// Thread: a stream's operations are called from its owner's thread; a
// backend's device work runs on a thread of its own (ALSA) or from the
// virtual clock (fake).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/base/ui_dispatcher.h"
#include "shared/deaudio/acm_errors.h"
#include "shared/deaudio/gsm_codec.h"
#include "shared/deaudio/pcm_convert.h"
#include "shared/deaudio/wave_format.h"

namespace zarvelin {

enum class AudioDirection { Input, Output };

inline constexpr int kWaveMapper = -1;

// Header flags.
inline constexpr std::uint32_t kWhdrDone = 0x01;
inline constexpr std::uint32_t kWhdrPrepared = 0x02;
inline constexpr std::uint32_t kWhdrInQueue = 0x10;

// One buffer handed to a stream. The memory stays the owner's; the stream
// uses it from Add until its completion (or Reset).
struct WaveHeader {
  std::uint8_t *data = nullptr;
  std::uint32_t bufferLength = 0;
  std::uint32_t bytesRecorded = 0;
  std::uintptr_t user = 0;
  std::uint32_t flags = 0;
  std::uint32_t loops = 0;
};

struct AudioCompletion {
  std::uint64_t generation = 0;
  WaveHeader *header = nullptr;
};
using AudioCompletionFn = std::function<void(const AudioCompletion &)>;

// The PCM that the device runs for `format`: PCM formats as they are, GSM
// 6.10 as 16-bit mono at its rate. kBadFormat for anything else.
MMResult DeviceFormatFor(const TdeWaveFormat &format, PcmSpec &device);

class AudioStream {
public:
  virtual ~AudioStream() = default;
  virtual std::uint64_t Generation() const = 0;
  virtual AudioDirection Direction() const = 0;
  virtual MMResult Prepare(WaveHeader &header) = 0;
  // kStillPlaying while the header is queued.
  virtual MMResult Unprepare(WaveHeader &header) = 0;
  // Input: an empty buffer to record into. Output: a buffer to play.
  // kUnprepared when not prepared.
  virtual MMResult Add(WaveHeader &header) = 0;
  // Input: starts recording. Output: nothing (playing starts with Add).
  virtual MMResult Start() = 0;
  virtual MMResult Pause() = 0;
  virtual MMResult Restart() = 0;
  // Stops, and hands every queued buffer back as done (posted completions).
  virtual MMResult Reset() = 0;
  // kStillPlaying while buffers are queued. After Close the stream does not
  // touch any header again; its completions still in the dispatcher's queue
  // carry its (now retired) generation.
  virtual MMResult Close() = 0;
};

class AudioBackend {
public:
  virtual ~AudioBackend() = default;
  // Display names, "default" first (the mapper). Empty without devices.
  virtual std::vector<std::string> DeviceNames(AudioDirection direction) = 0;
  // Opens device `deviceId` (an index into DeviceNames, or kWaveMapper for
  // the first). kBadDeviceId for an unknown id, kBadFormat for a format the
  // layer does not run. The dispatcher should queue posted work (as the UI
  // dispatcher does); one that runs it at once may do so only for work that
  // does not call back into the stream, since a device thread cannot close
  // its own stream.
  virtual MMResult Open(AudioDirection direction, int deviceId, const TdeWaveFormat &format,
                        UiDispatcher &dispatcher, AudioCompletionFn onDone,
                        std::unique_ptr<AudioStream> &stream) = 0;
};

// The process-wide ALSA backend.
AudioBackend &DefaultAudioBackend();

// The queue and format handling shared by the backends. Derived classes run
// the device: input calls DeliverInput with recorded device PCM, output
// calls PullOutput for PCM to play and CompletePlayed with the device's
// play position. Everything under mu_.
class QueuedAudioStream : public AudioStream {
public:
  std::uint64_t Generation() const override { return generation_; }
  AudioDirection Direction() const override { return direction_; }
  MMResult Prepare(WaveHeader &header) override;
  MMResult Unprepare(WaveHeader &header) override;
  MMResult Add(WaveHeader &header) override;
  MMResult Start() override;
  MMResult Pause() override;
  MMResult Restart() override;
  MMResult Reset() override;
  MMResult Close() override;

  const PcmSpec &DevicePcm() const { return device_; }
  // Buffers queued and not yet handed back (also those played out but not
  // yet reported).
  std::size_t QueuedCount() const;

protected:
  enum class Op { Prepare, Unprepare, Add, Start, Pause, Restart, Reset, Close };

  QueuedAudioStream(AudioDirection direction, const TdeWaveFormat &format, const PcmSpec &device,
                    UiDispatcher &dispatcher, AudioCompletionFn onDone);

  using Done = std::vector<WaveHeader *>;

  // Hooks, called with mu_ held. BeforeOp may refuse an operation.
  virtual MMResult BeforeOp(Op) { return mmr::kNoError; }
  virtual MMResult DeviceStart() { return mmr::kNoError; }
  virtual MMResult DevicePause() { return mmr::kNoError; }
  virtual MMResult DeviceRestart() { return mmr::kNoError; }
  virtual MMResult DeviceStop() { return mmr::kNoError; }
  virtual void Wake() {}
  // Called without mu_ after Close was accepted: stop the device's thread and
  // close the device.
  virtual void Shutdown() {}

  // Input: the device recorded `frames` frames of device PCM. Returns the
  // frames lost for want of a queued buffer.
  std::size_t DeliverInput(const std::uint8_t *pcm, std::size_t frames, Done &done);
  // Output: up to `frames` frames of device PCM to play; returns the frames
  // written to `pcm`. Buffers fully handed out wait for CompletePlayed.
  std::size_t PullOutput(std::uint8_t *pcm, std::size_t frames);
  // Output: the device has played `playedFrames` frames since the stream
  // opened (may run ahead of what was pulled: then everything is played).
  void CompletePlayed(std::uint64_t playedFrames, Done &done);
  std::uint64_t FramesPulled() const { return framesPulled_; }
  bool HasOutputWork() const { return !queue_.empty(); }
  bool HasUnplayed() const { return !draining_.empty(); }
  bool Started() const { return started_; }
  bool Recording() const { return started_ && !paused_; }
  bool Paused() const { return paused_; }
  bool Closed() const { return closed_; }

  // Posts the completions (call without mu_).
  void Post(Done &done);
  // The same as work that does not need this stream any more: for posting
  // after a lock that the stream's owner may need has been let go.
  std::function<void()> DeferredPost(Done &done);

  mutable std::mutex mu_;

private:
  void TakeAll(Done &done);
  void Finish(WaveHeader *h, Done &done);

  const AudioDirection direction_;
  const TdeWaveFormat format_;
  const PcmSpec device_;
  const bool gsm_;
  const std::uint64_t generation_;
  UiDispatcher &dispatcher_;
  AudioCompletionFn onDone_;

  bool started_ = false;
  bool paused_ = false;
  bool closed_ = false;

  std::deque<WaveHeader *> queue_;
  std::uint32_t offset_ = 0; // bytes of the front buffer used so far
  // Output buffers handed out entirely, with the frame count at their end.
  std::deque<std::pair<WaveHeader *, std::uint64_t>> draining_;
  std::uint64_t framesPulled_ = 0;

  // GSM: samples between the device and the 65-byte blocks.
  std::unique_ptr<TdeCodec> codec_;
  std::int16_t gsmPcm_[kGsmSamplesPerBlock] = {};
  std::uint32_t gsmFill_ = 0; // input: samples gathered; output: samples left
  std::uint32_t gsmPos_ = 0;  // output: next sample to hand out
};

} // namespace zarvelin
