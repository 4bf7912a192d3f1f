#pragma once
// The fake mixer backend: scripted mixers with destinations, source lines
// and controls whose values it keeps, change notices on request, and open
// errors on request.
//
// Thread: the owner's thread; notices are posted to the dispatcher given at
// Open. The backend must outlive the devices it opened.
#include <cstdint>
#include <string>
#include <vector>

#include "shared/deaudio/mixer_device.h"

namespace zarvelin {

class FakeMixerBackend final : public MixerBackend {
public:
  struct Control {
    TMixerControlType type = mcVolume;
    std::vector<std::uint32_t> values;  // volume: per channel; mute: 1; select: per item
    std::vector<std::string> itemNames; // select
    std::uint32_t id = 0;               // assigned by AddMixer
  };
  struct Line {
    std::string name;
    std::uint32_t componentType = 0;
    std::uint32_t channels = 2;
    std::vector<Control> controls;
    std::uint32_t id = 0; // assigned by AddMixer
  };
  struct Destination {
    Line line;
    std::vector<Line> sources;
  };
  struct Mixer {
    std::string name;
    std::vector<Destination> destinations;
    MMResult openError = mmr::kNoError;
  };

  // A sound card as the client expects one: destination 0 speakers (volume,
  // mute) with wave-out, CD, line and microphone sources; destination 1
  // wave-in whose select control (or, with `withSelect` false, a mixer-type
  // selector this layer does not offer) chooses among CD, line and
  // microphone, the microphone last.
  static Mixer TypicalCard(const std::string &name, bool withSelect = true);

  // Adds a mixer and numbers its lines and controls; returns its id.
  std::uint32_t AddMixer(Mixer mixer);

  std::vector<std::string> MixerNames() override;
  MMResult Open(std::uint32_t mixerId, UiDispatcher *dispatcher, MixerNoticeFn notice,
                std::unique_ptr<MixerDevice> &device) override;

  // The values of a control.
  std::vector<std::uint32_t> Values(std::uint32_t mixerId, std::uint32_t controlId) const;
  // Changes a control as another program would, and sends the notice to
  // every open device of the mixer.
  void ChangeValues(std::uint32_t mixerId, std::uint32_t controlId,
                    std::vector<std::uint32_t> values);
  void SignalLineChange(std::uint32_t mixerId, std::uint32_t lineId);
  // Finds a control by line name and type; 0 when there is none.
  std::uint32_t ControlId(std::uint32_t mixerId, const std::string &lineName,
                          TMixerControlType type, int destination = -1) const;
  int SetCalls() const { return setCalls_; }
  int OpenDevices() const { return static_cast<int>(open_.size()); }

private:
  class Device;
  Control *FindControl(std::uint32_t mixerId, std::uint32_t controlId);
  void Notify(std::uint32_t mixerId, std::uint32_t message, std::uint32_t id);

  std::vector<Mixer> mixers_;
  std::vector<Device *> open_;
  std::uint64_t nextHandle_ = 0;
  int setCalls_ = 0;
};

} // namespace zarvelin
