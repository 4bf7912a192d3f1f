#pragma once
// The decoded sound played out loud through the audio device layer (the
// mapper device: ALSA's default in the control, the fake device in tests).
// The sound thread writes each block and waits while every buffer is
// queued, so the device's pace is the sound's pace.
//
// Thread: Open, Write, Drain and Close on the sound streaming thread;
// Abort from any thread (Stop), which wakes a waiting Write or Drain.
// Completions arrive on the device's thread and only mark a buffer free.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/deaudio/audio_device.h"

namespace zarvelin {

class SoundOut {
public:
  SoundOut();
  ~SoundOut();
  SoundOut(const SoundOut &) = delete;
  SoundOut &operator=(const SoundOut &) = delete;

  // False (with a debug line) when there is no device or it is busy.
  bool Open(AudioBackend &backend, const PcmSpec &spec);
  // Plays a copy of the block; waits for a free buffer. False when aborted
  // or the device failed.
  bool Write(const std::uint8_t *data, std::size_t size);
  // Waits until everything written has played. False when aborted.
  bool Drain();
  void Abort();
  // Bytes the device has played out.
  std::uint64_t PlayedBytes() const;

private:
  static constexpr std::size_t kBuffers = 3;
  struct Slot {
    WaveHeader header;
    std::vector<std::uint8_t> bytes;
    bool queued = false;
  };
  void Close();

  class Dispatcher;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<AudioStream> stream_;
  std::array<Slot, kBuffers> slots_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool aborted_ = false;
  std::uint64_t played_ = 0;
};

} // namespace zarvelin
