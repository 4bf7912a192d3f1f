/*
 * Keeps scripted mixers in memory and serves them through the MixerDevice interface. AddMixer
 * stores a mixer and numbers its lines and controls, and Open then hands out a device that holds
 * just the mixer's index. Values live in the backend, so devices opened on the same mixer share
 * them. A write, whether by a device's SetValues or by ChangeValues, updates the stored control
 * and goes through Notify, which has each open device of that mixer post the notice to its own
 * dispatcher.
 */
#include "shared/deaudio/mixer_fake.h"

#include <algorithm>

namespace zarvelin {

class FakeMixerBackend::Device final : public MixerDevice {
public:
  Device(FakeMixerBackend &backend, std::uint32_t mixerId, UiDispatcher *dispatcher,
         MixerNoticeFn notice, std::uint64_t handle)
      : backend_(backend), mixerId_(mixerId), dispatcher_(dispatcher), notice_(std::move(notice)),
        handle_(handle) {
    // The backend keeps a raw pointer for Notify; the destructor takes it out again, so the list
    // holds living devices only.
    backend_.open_.push_back(this);
  }
  ~Device() override {
    auto &v = backend_.open_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }

  std::uint32_t MixerId() const { return mixerId_; }
  void Post(std::uint32_t message, std::uint32_t id) {
    if (dispatcher_ != nullptr && notice_) {
      // The closure copies the callback and the handle instead of capturing the device, so a
      // notice still queued when the device is destroyed touches no freed memory.
      dispatcher_->Post([fn = notice_, message, h = handle_, id] { fn(message, h, id); });
    }
  }

  std::uint64_t Handle() const override { return handle_; }
  std::string ProductName() const override { return Mix().name; }
  std::uint32_t DestinationCount() const override {
    return static_cast<std::uint32_t>(Mix().destinations.size());
  }

  MMResult GetLine(std::uint32_t destination, int source, TMixerLineRecord &rec) override {
    return FillMixerLine(Mix().destinations, destination, source, rec);
  }

  // The result tells two failures apart: kMixerInvalidControl when the line exists but has no
  // control of this type, kMixerInvalidLine when no line of the mixer has the id.
  MMResult GetControl(std::uint32_t lineId, std::uint32_t controlType,
                      TMixerControlRecord &rec) override {
    for (const Destination &d : Mix().destinations) {
      auto match = [&](const Line &l) -> MMResult {
        for (const Control &c : l.controls) {
          // The enum value indexes the code table, so mcMute (1) compares with 0x20010002; the
          // table must stay in enum order.
          if (kMixerControlTypeCodes[c.type] == controlType) {
            rec = TMixerControlRecord{};
            rec.controlId = c.id;
            rec.controlType = controlType;
            rec.multipleItems =
                c.type == mcSelect ? static_cast<std::uint32_t>(c.itemNames.size()) : 0;
            rec.name = l.name + (c.type == mcVolume ? " Volume"
                                 : c.type == mcMute ? " Mute"
                                                    : " Select");
            // Cut at 15 characters: "Volume Control Volume" becomes "Volume Control " with the
            // trailing space, while "Wave Volume" stays whole.
            rec.shortName = rec.name.substr(0, 15);
            rec.minimum = 0;
            rec.maximum = c.type == mcVolume ? 65535 : 1;
            rec.itemNames = c.itemNames;
            return mmr::kNoError;
          }
        }
        return mmr::kMixerInvalidControl;
      };
      if (d.line.id == lineId) {
        return match(d.line);
      }
      for (const Line &s : d.sources) {
        if (s.id == lineId) {
          return match(s);
        }
      }
    }
    return mmr::kMixerInvalidLine;
  }

  MMResult GetValues(std::uint32_t controlId, std::vector<std::uint32_t> &values) override {
    Control *c = backend_.FindControl(mixerId_, controlId);
    if (c == nullptr) {
      return mmr::kMixerInvalidControl;
    }
    values = c->values;
    return mmr::kNoError;
  }

  MMResult SetValues(std::uint32_t controlId, const std::vector<std::uint32_t> &values) override {
    // Counted before any check, so rejected calls count too; ChangeValues does not count.
    ++backend_.setCalls_;
    Control *c = backend_.FindControl(mixerId_, controlId);
    if (c == nullptr) {
      return mmr::kMixerInvalidControl;
    }
    switch (c->type) {
    case mcVolume:
      // A single value spreads over all channels; otherwise the count must equal the stored one.
      // Values above the range are clamped, so 70000 is stored as 65535.
      if (values.size() == 1) {
        std::fill(c->values.begin(), c->values.end(), std::min<std::uint32_t>(values[0], 65535));
      } else if (values.size() == c->values.size()) {
        for (std::size_t i = 0; i < values.size(); ++i) {
          c->values[i] = std::min<std::uint32_t>(values[i], 65535);
        }
      } else {
        return mmr::kInvalidParam;
      }
      break;
    case mcMute:
      if (values.size() != 1) {
        return mmr::kInvalidParam;
      }
      c->values = {values[0] != 0 ? 1u : 0u};
      break;
    case mcSelect:
      // Exactly one item must be nonzero: {0, 5, 0} is stored as {0, 1, 0}, while {0, 0, 0} and
      // {1, 1, 0} are rejected with nothing changed.
      if (values.size() != c->itemNames.size() ||
          std::count_if(values.begin(), values.end(), [](std::uint32_t v) { return v != 0; }) !=
              1) {
        return mmr::kInvalidParam;
      }
      for (std::size_t i = 0; i < values.size(); ++i) {
        c->values[i] = values[i] != 0 ? 1 : 0;
      }
      break;
    }
    // Reached only after a successful write. The writing device gets the notice as well, even when
    // the new value equals the old one.
    backend_.Notify(mixerId_, kMixerControlChange, controlId);
    return mmr::kNoError;
  }

private:
  // Looked up by index on each call, because AddMixer may move the vector's elements and a kept
  // reference would dangle.
  const Mixer &Mix() const { return backend_.mixers_[mixerId_]; }

  FakeMixerBackend &backend_;
  std::uint32_t mixerId_;
  UiDispatcher *dispatcher_;
  MixerNoticeFn notice_;
  std::uint64_t handle_;
};

// The ids are left 0 here; the result becomes usable for lookups once it is passed to AddMixer.
FakeMixerBackend::Mixer FakeMixerBackend::TypicalCard(const std::string &name, bool withSelect) {
  auto volume = [](std::uint32_t v) { return Control{mcVolume, {v, v}, {}, 0}; };
  auto mute = [] { return Control{mcMute, {0}, {}, 0}; };
  Mixer m;
  m.name = name;
  Destination play;
  play.line = Line{"Volume Control", mixer_line::kDstSpeakers, 2, {volume(40000), mute()}, 0};
  play.sources = {
      Line{"Wave", mixer_line::kSrcWaveOut, 2, {volume(50000), mute()}, 0},
      Line{"CD Audio", mixer_line::kSrcCompactDisc, 2, {volume(30000), mute()}, 0},
      Line{"Line In", mixer_line::kSrcLine, 2, {volume(30000), mute()}, 0},
      Line{"Microphone", mixer_line::kSrcMicrophone, 1, {volume(20000), mute()}, 0},
  };
  Destination rec;
  rec.line = Line{"Recording Control", mixer_line::kDstWaveIn, 2, {volume(45000)}, 0};
  if (withSelect) {
    // The items follow the order of the sources below, so item i stands for source i; CD Audio
    // starts selected.
    rec.line.controls.push_back(
        Control{mcSelect, {1, 0, 0}, {"CD Audio", "Line In", "Microphone"}, 0});
  }
  rec.sources = {
      Line{"CD Audio", mixer_line::kSrcCompactDisc, 2, {volume(30000)}, 0},
      Line{"Line In", mixer_line::kSrcLine, 2, {volume(30000)}, 0},
      Line{"Microphone", mixer_line::kSrcMicrophone, 1, {volume(30000)}, 0},
  };
  m.destinations = {play, rec};
  return m;
}

// Numbering restarts for each mixer, so ids are unique only within one. For TypicalCard with its
// select control, the playback line is 0x10000 with controls 1 and 2, its sources are 0x10001 to
// 0x10004, and the recording line is 0x10005 with volume 11 and select 12. Control ids start at 1
// because ControlId returns 0 for "none".
std::uint32_t FakeMixerBackend::AddMixer(Mixer mixer) {
  std::uint32_t lineId = 0x10000;
  std::uint32_t controlId = 1;
  auto number = [&](Line &l) {
    l.id = lineId++;
    for (Control &c : l.controls) {
      c.id = controlId++;
      if (c.type == mcSelect) {
        // Gives one value per item, padding with zeros: {1} with three items becomes {1, 0, 0}.
        c.values.resize(c.itemNames.size(), 0);
      }
    }
  };
  for (Destination &d : mixer.destinations) {
    number(d.line);
    for (Line &s : d.sources) {
      number(s);
    }
  }
  mixers_.push_back(std::move(mixer));
  return static_cast<std::uint32_t>(mixers_.size() - 1);
}

std::vector<std::string> FakeMixerBackend::MixerNames() {
  std::vector<std::string> names;
  for (const Mixer &m : mixers_) {
    names.push_back(m.name);
  }
  return names;
}

MMResult FakeMixerBackend::Open(std::uint32_t mixerId, UiDispatcher *dispatcher,
                                MixerNoticeFn notice, std::unique_ptr<MixerDevice> &device) {
  if (mixerId >= mixers_.size()) {
    return mmr::kBadDeviceId;
  }
  if (mixers_[mixerId].openError != mmr::kNoError) {
    return mixers_[mixerId].openError;
  }
  // One counter serves all mixers and is incremented first, so handles start at 1 and differ
  // between devices. The failure returns above leave `device` untouched.
  device = std::make_unique<Device>(*this, mixerId, dispatcher, std::move(notice), ++nextHandle_);
  return mmr::kNoError;
}

// The pointer leads into mixers_ and holds only until the next AddMixer, so callers use it at
// once.
FakeMixerBackend::Control *FakeMixerBackend::FindControl(std::uint32_t mixerId,
                                                         std::uint32_t controlId) {
  if (mixerId >= mixers_.size()) {
    return nullptr;
  }
  for (Destination &d : mixers_[mixerId].destinations) {
    for (Control &c : d.line.controls) {
      if (c.id == controlId) {
        return &c;
      }
    }
    for (Line &s : d.sources) {
      for (Control &c : s.controls) {
        if (c.id == controlId) {
          return &c;
        }
      }
    }
  }
  return nullptr;
}

std::vector<std::uint32_t> FakeMixerBackend::Values(std::uint32_t mixerId,
                                                    std::uint32_t controlId) const {
  // The cast allows sharing the non-const lookup; nothing is modified, and an unknown control
  // gives an empty vector.
  auto *self = const_cast<FakeMixerBackend *>(this);
  Control *c = self->FindControl(mixerId, controlId);
  return c ? c->values : std::vector<std::uint32_t>{};
}

void FakeMixerBackend::ChangeValues(std::uint32_t mixerId, std::uint32_t controlId,
                                    std::vector<std::uint32_t> values) {
  if (Control *c = FindControl(mixerId, controlId)) {
    // Stored as given, without the clamping and count checks of SetValues, so the caller supplies
    // the full set of values. An unknown control changes nothing and sends no notice.
    c->values = std::move(values);
    Notify(mixerId, kMixerControlChange, controlId);
  }
}

void FakeMixerBackend::SignalLineChange(std::uint32_t mixerId, std::uint32_t lineId) {
  Notify(mixerId, kMixerLineChange, lineId);
}

void FakeMixerBackend::Notify(std::uint32_t mixerId, std::uint32_t message, std::uint32_t id) {
  for (Device *d : open_) {
    // The filter is needed because ids repeat across mixers.
    if (d->MixerId() == mixerId) {
      d->Post(message, id);
    }
  }
}

// A line name can occur under both destinations. In TypicalCard with select, the "CD Audio" volume
// is 5 for playback and 13 for recording; a negative `destination` searches in order and returns
// 5, and passing 1 gives 13.
std::uint32_t FakeMixerBackend::ControlId(std::uint32_t mixerId, const std::string &lineName,
                                          TMixerControlType type, int destination) const {
  if (mixerId >= mixers_.size()) {
    return 0;
  }
  const auto &dests = mixers_[mixerId].destinations;
  for (std::size_t di = 0; di < dests.size(); ++di) {
    if (destination >= 0 && static_cast<std::size_t>(destination) != di) {
      continue;
    }
    auto find = [&](const Line &l) -> std::uint32_t {
      if (l.name != lineName) {
        return 0;
      }
      for (const Control &c : l.controls) {
        if (c.type == type) {
          return c.id;
        }
      }
      return 0;
    };
    if (std::uint32_t id = find(dests[di].line)) {
      return id;
    }
    for (const Line &s : dests[di].sources) {
      if (std::uint32_t id = find(s)) {
        return id;
      }
    }
  }
  return 0;
}

} // namespace zarvelin
