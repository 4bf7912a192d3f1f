#pragma once
// The ALSA mixer backend: each sound card's simple mixer as one mixer.
// Destination 0 is playback (speakers): the master element is the line,
// the other playback elements its sources. Destination 1 is capture
// (wave-in): the capture element is the line, and the capture source
// (an enumerated capture element, or a group of exclusive capture
// switches) is its select control, one source line per item.
//
// Thread: a device is used from its owner's thread; with a dispatcher a
// monitor thread of its own waits for changes (poll with an eventfd) and
// posts the notices.
#include "shared/deaudio/mixer_device.h"

namespace zarvelin {

class AlsaMixerBackend final : public MixerBackend {
public:
  std::vector<std::string> MixerNames() override;
  MMResult Open(std::uint32_t mixerId, UiDispatcher *dispatcher, MixerNoticeFn notice,
                std::unique_ptr<MixerDevice> &device) override;
};

} // namespace zarvelin
