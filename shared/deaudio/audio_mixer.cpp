/*
 * Presents a mixer device as one destination line and its source lines, each with a cached line
 * record and up to three controls: select, volume and mute. TAudioMixer owns the device and the
 * lines, and Reload rebuilds them when the mixer or destination changes. The lines fetch the
 * device from the mixer for each operation, so control values are read and written live, while
 * line records date from the last Reload. Device notices are matched by id to a line and raised as
 * events. At the end, a helper uses a temporary mixer to choose a recording source.
 */
#include "shared/deaudio/audio_mixer.h"

namespace zarvelin {

// ---------------------------------------------------------------- line

TAudioMixerLine::TAudioMixerLine(TAudioMixer &mixer, int sourceIndex)
    : mixer_(mixer), sourceIndex_(sourceIndex) {
  Reload(sourceIndex);
}

// Starts from empty records, so a failure leaves nothing of the previous line behind. A
// sourceIndex of -1 asks for the destination line itself.
void TAudioMixerLine::Reload(int sourceIndex) {
  sourceIndex_ = sourceIndex;
  line_ = TMixerLineRecord{};
  line_.destination = mixer_.DestinationID();
  for (int t = 0; t < 3; ++t) {
    present_[t] = false;
    controls_[t] = TMixerControlRecord{};
  }
  MixerDevice *dev = mixer_.Device();
  if (dev == nullptr) {
    lastResult_ = mmr::kInvalidHandle;
    return;
  }
  lastResult_ = dev->GetLine(line_.destination, sourceIndex, line_);
  if (lastResult_ != mmr::kNoError) {
    // Cleared again because the failed call may have filled part of the record.
    line_ = TMixerLineRecord{};
    line_.destination = mixer_.DestinationID();
    return;
  }
  for (int t = 0; t < 3; ++t) {
    // t is both the index into the type codes and the TMixerControlType value, so the two orders
    // must match. A missing control is normal: it clears present_[t] and leaves lastResult_ alone.
    if (dev->GetControl(line_.lineId, kMixerControlTypeCodes[t], controls_[t]) == mmr::kNoError) {
      present_[t] = true;
    } else {
      controls_[t] = TMixerControlRecord{};
    }
  }
}

// Sets type only when it returns true. Absent controls are skipped, so an id cannot match a
// cleared record.
bool TAudioMixerLine::FindControl(std::uint32_t controlId, TMixerControlType &type) const {
  for (int t = 0; t < 3; ++t) {
    if (present_[t] && controls_[t].controlId == controlId) {
      type = static_cast<TMixerControlType>(t);
      return true;
    }
  }
  return false;
}

void TAudioMixerLine::SelectSource(int index) {
  if (!present_[mcSelect]) {
    lastResult_ = mmr::kMixerInvalidControl;
    return;
  }
  const TMixerControlRecord &c = controls_[mcSelect];
  // The negative test must come before the cast, which would turn -1 into a huge unsigned number.
  if (index < 0 || static_cast<std::uint32_t>(index) >= c.multipleItems) {
    lastResult_ = mmr::kInvalidParam;
    return;
  }
  // Our layers list the select items in the order of the source lines, so
  // the index is used as it is.
  std::vector<std::uint32_t> values(c.multipleItems, 0);
  // One value per item with a single 1: index 1 of three items sends {0, 1, 0}.
  values[static_cast<std::size_t>(index)] = 1;
  MixerDevice *dev = mixer_.Device();
  lastResult_ = dev ? dev->SetValues(c.controlId, values) : mmr::kInvalidHandle;
}

// Returns the position of the first non-zero value, so {0, 0, 1} gives 2. -1 stands for no
// control, no device, a failed read or nothing selected; in the first two cases lastResult_ keeps
// its earlier value.
int TAudioMixerLine::SelectedSource() {
  if (!present_[mcSelect] || mixer_.Device() == nullptr) {
    return -1;
  }
  std::vector<std::uint32_t> values;
  lastResult_ = mixer_.Device()->GetValues(controls_[mcSelect].controlId, values);
  if (lastResult_ != mmr::kNoError) {
    return -1;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] != 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool TAudioMixerLine::GetVolume(std::uint32_t &volume) {
  if (!present_[mcVolume] || mixer_.Device() == nullptr) {
    lastResult_ = mmr::kMixerInvalidControl;
    return false;
  }
  std::vector<std::uint32_t> values;
  lastResult_ = mixer_.Device()->GetValues(controls_[mcVolume].controlId, values);
  // An empty answer returns false while lastResult_ says no error, so callers should go by the
  // return value. The volume argument is then left unchanged.
  if (lastResult_ != mmr::kNoError || values.empty()) {
    return false;
  }
  volume = values[0];
  return true;
}

bool TAudioMixerLine::SetVolume(std::uint32_t volume) {
  if (!present_[mcVolume] || mixer_.Device() == nullptr) {
    lastResult_ = mmr::kMixerInvalidControl;
    return false;
  }
  // Values above 65535 are refused without reaching the device, not clamped.
  if (volume > 65535) {
    lastResult_ = mmr::kMixerInvalidValue;
    return false;
  }
  lastResult_ = mixer_.Device()->SetValues(controls_[mcVolume].controlId, {volume});
  return lastResult_ == mmr::kNoError;
}

bool TAudioMixerLine::GetMute(bool &mute) {
  if (!present_[mcMute] || mixer_.Device() == nullptr) {
    lastResult_ = mmr::kMixerInvalidControl;
    return false;
  }
  std::vector<std::uint32_t> values;
  lastResult_ = mixer_.Device()->GetValues(controls_[mcMute].controlId, values);
  if (lastResult_ != mmr::kNoError || values.empty()) {
    return false;
  }
  mute = values[0] != 0;
  return true;
}

bool TAudioMixerLine::SetMute(bool mute) {
  if (!present_[mcMute] || mixer_.Device() == nullptr) {
    lastResult_ = mmr::kMixerInvalidControl;
    return false;
  }
  lastResult_ = mixer_.Device()->SetValues(controls_[mcMute].controlId, {mute ? 1u : 0u});
  return lastResult_ == mmr::kNoError;
}

// Packs two separate ranges into one index: destination types keep their value, source types start
// at 9, so kSrcUndefined + 2 gives 11. Unknown types give 0, the same as type 0.
int TAudioMixerLine::ComponentTypeIndex() const {
  std::uint32_t t = line_.componentType;
  if (t <= mixer_line::kDstVoiceIn) {
    return static_cast<int>(t);
  }
  if (t >= mixer_line::kSrcUndefined && t <= mixer_line::kSrcAnalog) {
    return 9 + static_cast<int>(t - mixer_line::kSrcUndefined);
  }
  return 0;
}

// ---------------------------------------------------------------- mixer

TAudioMixer::TAudioMixer(MixerBackend &backend, UiDispatcher *dispatcher)
    : backend_(backend), dispatcher_(dispatcher) {
  // Must exist before Reload, which fills it. No device is open yet, so this first load ends in
  // kInvalidHandle.
  destination_ = std::make_unique<TAudioMixerLine>(*this, -1);
  Reload(false);
}

TAudioMixer::~TAudioMixer() {
  sources_.clear();
  destination_.reset();
  device_.reset();
}

// Destroys the source lines, so pointers from GetSource are invalid afterwards; the destination
// object is refilled in place and keeps its address. With keepMixer the open device and
// openResult_ stay as they are.
void TAudioMixer::Reload(bool keepMixer) {
  sources_.clear();
  if (!keepMixer) {
    // The old device is let go before the new one is opened, which matters when both are the same
    // mixer.
    device_.reset();
    std::weak_ptr<int> alive = alive_;
    MixerNoticeFn notice = [this, alive](std::uint32_t msg, std::uint64_t handle,
                                         std::uint32_t id) {
      // Runs on the owner's thread; the component may be gone by then.
      if (!alive.expired()) {
        MixerMessage(msg, handle, id);
      }
    };
    openResult_ = backend_.Open(mixerId_, dispatcher_, std::move(notice), device_);
    if (openResult_ != mmr::kNoError) {
      device_.reset();
    }
  }
  // A destination the device does not have falls back to 0: id 3 on a mixer with two destinations
  // becomes 0. With no device the count is 0 and the id is reset too.
  if (destinationId_ >= GetDestinationCount()) {
    destinationId_ = 0;
  }
  destination_->Reload(-1);
  for (std::uint32_t i = 0; i < destination_->Line().connections; ++i) {
    sources_.push_back(std::make_unique<TAudioMixerLine>(*this, static_cast<int>(i)));
  }
}

// An id out of range is ignored, and the current id does not reopen the device, even if its last
// open failed.
void TAudioMixer::SetMixerID(std::uint32_t value) {
  if (value != mixerId_ && value < GetMixerCount()) {
    mixerId_ = value;
    Reload(false);
  }
}

std::string TAudioMixer::MixerName() const {
  return device_ ? device_->ProductName() : std::string();
}

// The first of several equal names wins; an unknown name changes nothing.
void TAudioMixer::SetMixerName(const std::string &name) {
  std::vector<std::string> names;
  GetMixerNames(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      SetMixerID(static_cast<std::uint32_t>(i));
      return;
    }
  }
}

// Not range-checked here: Reload turns an id that is too high into 0.
void TAudioMixer::SetDestinationID(std::uint32_t value) {
  if (value != destinationId_) {
    destinationId_ = value;
    Reload(true);
  }
}

void TAudioMixer::SetDestinationName(const std::string &name) {
  std::vector<std::string> names;
  GetDestinationNames(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      SetDestinationID(static_cast<std::uint32_t>(i));
      return;
    }
  }
}

std::uint32_t TAudioMixer::GetMixerCount() {
  return static_cast<std::uint32_t>(backend_.MixerNames().size());
}

// Appends to the list without clearing it, so callers that use positions as ids must pass an empty
// one.
void TAudioMixer::GetMixerNames(std::vector<std::string> &list) {
  for (std::string &n : backend_.MixerNames()) {
    list.push_back(std::move(n));
  }
}

std::uint32_t TAudioMixer::GetDestinationCount() const {
  return device_ ? device_->DestinationCount() : 0;
}

void TAudioMixer::GetDestinationNames(std::vector<std::string> &list) {
  if (!device_) {
    return;
  }
  for (std::uint32_t d = 0; d < device_->DestinationCount(); ++d) {
    TMixerLineRecord line;
    if (device_->GetLine(d, -1, line) == mmr::kNoError) {
      list.push_back(line.name);
    } else {
      // An empty name holds the place of a line that cannot be read, so positions still equal
      // destination ids, as SetDestinationName relies on.
      list.emplace_back();
    }
  }
}

TAudioMixerLine *TAudioMixer::GetSource(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= sources_.size()) {
    return nullptr;
  }
  return sources_[static_cast<std::size_t>(index)].get();
}

void TAudioMixer::MixerMessage(std::uint32_t message, std::uint64_t handle, std::uint32_t id) {
  // Drops notices sent for a device that has been closed or replaced since.
  if (!device_ || handle != device_->Handle()) {
    return;
  }
  if (message == kMixerLineChange) {
    if (destination_->Line().lineId == id) {
      if (OnLineChange) {
        OnLineChange(this, destination_.get());
      }
      return;
    }
    for (auto &s : sources_) {
      if (s->Line().lineId == id) {
        if (OnLineChange) {
          OnLineChange(this, s.get());
        }
        // Returns straight after the event, because the handler may have changed the destination
        // and so cleared sources_, which would invalidate this loop.
        return;
      }
    }
  } else if (message == kMixerControlChange) {
    TMixerControlType type;
    if (destination_->FindControl(id, type)) {
      if (OnControlChange) {
        OnControlChange(this, destination_.get(), type);
      }
      return;
    }
    for (auto &s : sources_) {
      if (s->FindControl(id, type)) {
        if (OnControlChange) {
          OnControlChange(this, s.get(), type);
        }
        return;
      }
    }
  }
}

void SelectMicRecordSource(MixerBackend &backend) {
  TAudioMixer mixer(backend);
  std::uint32_t count = mixer.GetDestinationCount();
  for (std::uint32_t d = 0; d < count; ++d) {
    // Reloads the lines on the same open device, so the source count and pointers below belong to
    // destination d.
    mixer.SetDestinationID(d);
    if (mixer.Destination().Line().componentType != mixer_line::kDstWaveIn) {
      continue;
    }
    for (std::uint32_t i = 0; i < mixer.GetSourceCount(); ++i) {
      TAudioMixerLine *src = mixer.GetSource(static_cast<int>(i));
      // Index 12 is 9 + 3, so this matches component type kSrcUndefined + 3.
      if (src != nullptr && src->ComponentTypeIndex() == 12) {
        // The search goes on after a match: if sources 1 and 2 of three both match, {0, 1, 0} is
        // followed by {0, 0, 1} and the last one stays selected.
        mixer.Destination().SelectSource(static_cast<int>(i));
        // Result codes are ignored: a mixer without a selector keeps its
        // recording source.
      }
    }
  }
}

} // namespace zarvelin
