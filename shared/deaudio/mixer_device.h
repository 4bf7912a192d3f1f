#pragma once
// The mixer layer under TAudioMixer: mixer devices with destination lines,
// the source lines connected to each destination, and per line up to three
// controls (volume, mute, select). Values are unsigned per channel for
// volume (0..65535), one Boolean for mute, one Boolean per item for select.
//
// Change notices (a control's value, a line's state) reach the owner on its
// thread through the UiDispatcher given at Open.
//
// Thread: a device is used from its owner's thread; notices are posted.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/ui_dispatcher.h"
#include "shared/deaudio/acm_errors.h"

namespace zarvelin {

enum TMixerControlType { mcVolume, mcMute, mcSelect };

// The control-type codes of the three types, in TMixerControlType order.
inline constexpr std::uint32_t kMixerControlTypeCodes[3] = {0x50030001, 0x20010002, 0x70010001};

// Line component types: destinations 0..8, sources 0x1000..0x100A.
namespace mixer_line {
inline constexpr std::uint32_t kDstUndefined = 0;
inline constexpr std::uint32_t kDstDigital = 1;
inline constexpr std::uint32_t kDstLine = 2;
inline constexpr std::uint32_t kDstMonitor = 3;
inline constexpr std::uint32_t kDstSpeakers = 4;
inline constexpr std::uint32_t kDstHeadphones = 5;
inline constexpr std::uint32_t kDstTelephone = 6;
inline constexpr std::uint32_t kDstWaveIn = 7;
inline constexpr std::uint32_t kDstVoiceIn = 8;
inline constexpr std::uint32_t kSrcUndefined = 0x1000;
inline constexpr std::uint32_t kSrcDigital = 0x1001;
inline constexpr std::uint32_t kSrcLine = 0x1002;
inline constexpr std::uint32_t kSrcMicrophone = 0x1003;
inline constexpr std::uint32_t kSrcSynthesizer = 0x1004;
inline constexpr std::uint32_t kSrcCompactDisc = 0x1005;
inline constexpr std::uint32_t kSrcTelephone = 0x1006;
inline constexpr std::uint32_t kSrcPcSpeaker = 0x1007;
inline constexpr std::uint32_t kSrcWaveOut = 0x1008;
inline constexpr std::uint32_t kSrcAuxiliary = 0x1009;
inline constexpr std::uint32_t kSrcAnalog = 0x100A;
} // namespace mixer_line

// Change notices.
inline constexpr std::uint32_t kMixerLineChange = 976;
inline constexpr std::uint32_t kMixerControlChange = 977;

struct TMixerLineRecord {
  std::uint32_t destination = 0;
  std::uint32_t source = 0;
  std::uint32_t lineId = 0;
  std::uint32_t flags = 0;
  std::uint32_t componentType = 0;
  std::uint32_t channels = 0;
  std::uint32_t connections = 0; // destinations: number of source lines
  std::uint32_t controls = 0;
  std::string shortName;
  std::string name;
};

struct TMixerControlRecord {
  std::uint32_t controlId = 0;
  std::uint32_t controlType = 0;
  std::uint32_t flags = 0;
  std::uint32_t multipleItems = 0; // select: number of items
  std::string shortName;
  std::string name;
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
  std::vector<std::string> itemNames; // select: one per item, in source order
};

class MixerDevice {
public:
  virtual ~MixerDevice() = default;
  // Identifies this open mixer in its notices.
  virtual std::uint64_t Handle() const = 0;
  virtual std::string ProductName() const = 0;
  virtual std::uint32_t DestinationCount() const = 0;
  // source -1: the destination line itself. kMixerInvalidLine when absent.
  virtual MMResult GetLine(std::uint32_t destination, int source, TMixerLineRecord &line) = 0;
  // The line's control of `controlType` (a code of kMixerControlTypeCodes);
  // kMixerInvalidControl when it has none.
  virtual MMResult GetControl(std::uint32_t lineId, std::uint32_t controlType,
                              TMixerControlRecord &control) = 0;
  virtual MMResult GetValues(std::uint32_t controlId, std::vector<std::uint32_t> &values) = 0;
  // Volume: one value for all channels or one per channel. Mute: one value.
  // Select: one Boolean per item, exactly one of them set.
  virtual MMResult SetValues(std::uint32_t controlId, const std::vector<std::uint32_t> &values) = 0;
};

// GetLine of a device that keeps its lines as destinations, each with its
// `line` and its `sources` (a line: id, componentType, channels, controls,
// name): the record of destination `destination`'s line (source -1) or of
// one of its sources; kMixerInvalidLine when there is no such line.
template <class Destination>
MMResult FillMixerLine(const std::vector<Destination> &destinations, std::uint32_t destination,
                       int source, TMixerLineRecord &rec) {
  if (destination >= destinations.size()) {
    return mmr::kMixerInvalidLine;
  }
  const Destination &d = destinations[destination];
  const auto *l = &d.line;
  if (source >= 0) {
    if (static_cast<std::size_t>(source) >= d.sources.size()) {
      return mmr::kMixerInvalidLine;
    }
    l = &d.sources[static_cast<std::size_t>(source)];
  }
  rec = TMixerLineRecord{};
  rec.destination = destination;
  rec.source = source >= 0 ? static_cast<std::uint32_t>(source) : 0;
  rec.lineId = l->id;
  rec.componentType = l->componentType;
  rec.channels = l->channels;
  rec.connections = source < 0 ? static_cast<std::uint32_t>(d.sources.size()) : 0;
  rec.controls = static_cast<std::uint32_t>(l->controls.size());
  rec.name = l->name;
  rec.shortName = l->name.substr(0, 15);
  return mmr::kNoError;
}

// A notice: (kMixerLineChange, line id) or (kMixerControlChange, control id),
// with the handle of the device it came from.
using MixerNoticeFn =
    std::function<void(std::uint32_t message, std::uint64_t handle, std::uint32_t id)>;

class MixerBackend {
public:
  virtual ~MixerBackend() = default;
  virtual std::vector<std::string> MixerNames() = 0;
  // Without a dispatcher no notices are sent.
  virtual MMResult Open(std::uint32_t mixerId, UiDispatcher *dispatcher, MixerNoticeFn notice,
                        std::unique_ptr<MixerDevice> &device) = 0;
};

// The process-wide ALSA mixer backend.
MixerBackend &DefaultMixerBackend();

} // namespace zarvelin
