#pragma once
// The ALSA backend of the audio device layer. One thread per open stream
// moves PCM between the device and the queued buffers; it waits in poll()
// on the device and an eventfd, so queueing, pausing and closing wake it at
// once. Under- and overruns are recovered and the stream goes on.
//
// Thread: streams are driven from their owner's thread; the stream's own
// thread does the device work and posts completions to the dispatcher.
#include <string>
#include <vector>

#include "shared/deaudio/audio_device.h"

namespace zarvelin {

class AlsaAudioBackend final : public AudioBackend {
public:
  // Lists "default" first and then the PCM devices ALSA names.
  AlsaAudioBackend() = default;
  // Uses exactly these ALSA PCM names (tests: {"null"}).
  explicit AlsaAudioBackend(std::vector<std::string> pcmNames);

  std::vector<std::string> DeviceNames(AudioDirection direction) override;
  MMResult Open(AudioDirection direction, int deviceId, const TdeWaveFormat &format,
                UiDispatcher &dispatcher, AudioCompletionFn onDone,
                std::unique_ptr<AudioStream> &stream) override;

private:
  std::vector<std::string> PcmNames(AudioDirection direction);

  bool fixed_ = false;
  std::vector<std::string> names_;
};

} // namespace zarvelin
