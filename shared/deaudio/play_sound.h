#pragma once
// PlayWaveFile: plays a WAV file in the background through the audio
// device layer (the mapper device). A new sound replaces the one playing;
// a missing or unplayable file is ignored.
//
// Thread: Play and Stop from any thread; each SoundPlayer plays on a thread
// of its own, which opens the device, waits for the sound to finish and
// closes the device again.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared/deaudio/audio_device.h"

namespace zarvelin {

class SoundPlayer {
public:
  explicit SoundPlayer(AudioBackend &backend);
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer &) = delete;
  SoundPlayer &operator=(const SoundPlayer &) = delete;

  // Starts playing `path`, ending the sound that plays now.
  void Play(const std::string &path);
  // Ends the sound that plays now.
  void Stop();

  // Sounds that reached the device, and sounds that are over (played out,
  // ended, or failed before playing).
  std::uint64_t Started() const;
  std::uint64_t Ended() const;
  // Block until the counts reach `n`.
  void WaitStarted(std::uint64_t n) const;
  void WaitEnded(std::uint64_t n) const;

private:
  void Run();
  void PlayOne(const std::string &path);

  AudioBackend &backend_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<std::string> request_;
  bool stop_ = false;
  bool quit_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t ended_ = 0;
  std::thread thread_;
};

// Plays the WAV file through the default (ALSA) backend; errors are ignored.
void PlayWaveFile(const std::string &fileName);

} // namespace zarvelin
