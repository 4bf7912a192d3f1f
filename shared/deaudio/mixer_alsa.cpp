/*
 * Presents an ALSA card as a mixer of destinations, source lines and controls, the form
 * TAudioMixer works with. Open loads the card's simple mixer elements, and Build turns them once
 * into lines and controls with fixed ids, which the get and set calls look up under one mutex.
 * With a dispatcher, a monitor thread polls the card, collects the ids of what changed through the
 * element callback and posts them as notices. Once the card is gone, the get and set calls answer
 * with an invalid handle for the rest of the device's life.
 */
#include "shared/deaudio/mixer_alsa.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zarvelin {

namespace {

// A mixer id is a position in this list, not a card number: with cards 0 and 2 present, mixer 1 is
// card 2. snd_card_next sets the number back to -1 after the last card, which ends the loop.
std::vector<int> Cards() {
  std::vector<int> cards;
  int card = -1;
  while (snd_card_next(&card) >= 0 && card >= 0) {
    cards.push_back(card);
  }
  return cards;
}

bool Contains(const std::string &s, const char *what) {
  return s.find(what) != std::string::npos;
}

// Guesses the component type from the element's name. The tests are case-sensitive and the first
// hit wins, so their order matters: "Digital Mic" is a microphone, not a digital source, and
// "Headphone" matches nothing, as "Phone" needs the capital.
std::uint32_t SourceTypeFor(const std::string &name) {
  using namespace mixer_line;
  if (Contains(name, "Mic")) {
    return kSrcMicrophone;
  }
  if (Contains(name, "PCM") || Contains(name, "Wave")) {
    return kSrcWaveOut;
  }
  if (Contains(name, "CD")) {
    return kSrcCompactDisc;
  }
  if (Contains(name, "Line")) {
    return kSrcLine;
  }
  if (Contains(name, "Beep") || Contains(name, "PC Speaker")) {
    return kSrcPcSpeaker;
  }
  if (Contains(name, "Aux")) {
    return kSrcAuxiliary;
  }
  if (Contains(name, "Phone")) {
    return kSrcTelephone;
  }
  if (Contains(name, "Synth") || Contains(name, "MIDI")) {
    return kSrcSynthesizer;
  }
  if (Contains(name, "IEC958") || Contains(name, "SPDIF") || Contains(name, "Digital")) {
    return kSrcDigital;
  }
  return kSrcUndefined;
}

// Numbers start at 1 and are not used twice in a process, so a late notice of a closed device
// cannot match the handle of the one opened after it.
std::uint64_t NextHandle() {
  static std::atomic<std::uint64_t> next{0};
  return ++next;
}

class AlsaMixerDevice final : public MixerDevice {
public:
  // A select control comes in two forms, told apart by elem: set for an enumerated element, null
  // when the choice is spread over `switches`, where switches[i] belongs to items[i].
  struct Control {
    TMixerControlType type;
    snd_mixer_elem_t *elem = nullptr; // volume, mute, enumerated select
    bool capture = false;
    std::vector<snd_mixer_elem_t *> switches; // select over exclusive capture switches
    std::vector<std::string> items;
    std::uint32_t id = 0;
    std::uint32_t channels = 1;
  };
  // Controls are held as indexes because controls_ still grows while the lines are built, which
  // would invalidate pointers into it.
  struct Line {
    std::string name;
    std::uint32_t componentType = 0;
    std::uint32_t channels = 1;
    std::uint32_t id = 0;
    std::vector<std::size_t> controls; // indexes into controls_
  };
  // When the line has a select control, sources[i] is the line of its item i; callers choose a
  // source by that position.
  struct Destination {
    Line line;
    std::vector<Line> sources;
  };

  // Takes over `mixer`, which must already be loaded; the destructor closes it.
  AlsaMixerDevice(snd_mixer_t *mixer, std::string product)
      : mixer_(mixer), product_(std::move(product)) {
    Build();
  }

  // The order matters: the thread uses both wakeFd_ and mixer_, so it is woken and joined before
  // either is closed. Notices already posted may still run afterwards; they hold copies and do not
  // touch this object.
  ~AlsaMixerDevice() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      ssize_t r = write(wakeFd_, &one, sizeof one);
      (void)r;
      thread_.join();
    }
    if (wakeFd_ >= 0) {
      close(wakeFd_);
    }
    snd_mixer_close(mixer_);
  }

  // Called once, before the device is handed out. Without a dispatcher, a notice function or an
  // eventfd the device still works, only without notices, and GetValues then fetches changes
  // itself.
  void StartMonitor(UiDispatcher *dispatcher, MixerNoticeFn notice) {
    if (dispatcher == nullptr || !notice) {
      return;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      return;
    }
    // Set before the thread starts, because the thread reads them without the mutex.
    dispatcher_ = dispatcher;
    notice_ = std::move(notice);
    for (snd_mixer_elem_t *e = snd_mixer_first_elem(mixer_); e; e = snd_mixer_elem_next(e)) {
      snd_mixer_elem_set_callback_private(e, this);
      snd_mixer_elem_set_callback(e, &AlsaMixerDevice::ElemEvent);
    }
    thread_ = std::thread([this] { Monitor(); });
  }

  std::uint64_t Handle() const override { return handle_; }
  std::string ProductName() const override { return product_; }
  // Needs no lock: dests_ does not change after the constructor.
  std::uint32_t DestinationCount() const override {
    return static_cast<std::uint32_t>(dests_.size());
  }

  MMResult GetLine(std::uint32_t destination, int source, TMixerLineRecord &rec) override {
    std::lock_guard lock(mu_);
    if (gone_) {
      return mmr::kInvalidHandle;
    }
    return FillMixerLine(dests_, destination, source, rec);
  }

  // Finds the line's first control of the given type code; `rec` is left alone when the line or
  // the control is not found.
  MMResult GetControl(std::uint32_t lineId, std::uint32_t controlType,
                      TMixerControlRecord &rec) override {
    std::lock_guard lock(mu_);
    if (gone_) {
      return mmr::kInvalidHandle;
    }
    const Line *l = FindLine(lineId);
    if (l == nullptr) {
      return mmr::kMixerInvalidLine;
    }
    for (std::size_t ci : l->controls) {
      const Control &c = controls_[ci];
      if (kMixerControlTypeCodes[c.type] != controlType) {
        continue;
      }
      rec = TMixerControlRecord{};
      rec.controlId = c.id;
      rec.controlType = controlType;
      rec.multipleItems = c.type == mcSelect ? static_cast<std::uint32_t>(c.items.size()) : 0;
      rec.name = l->name + (c.type == mcVolume ? " Volume"
                            : c.type == mcMute ? " Mute"
                                               : " Select");
      // Cut to 15 characters: "Headphone Volume" has 16 and becomes "Headphone Volum".
      rec.shortName = rec.name.substr(0, 15);
      rec.minimum = 0;
      rec.maximum = c.type == mcVolume ? 65535 : 1;
      rec.itemNames = c.items;
      return mmr::kNoError;
    }
    return mmr::kMixerInvalidControl;
  }

  // Volume gives one value per channel, mute a single value, and select one 0 or 1 per item in
  // item order.
  MMResult GetValues(std::uint32_t controlId, std::vector<std::uint32_t> &values) override {
    std::lock_guard lock(mu_);
    if (gone_) {
      return mmr::kInvalidHandle;
    }
    Control *c = FindControl(controlId);
    if (c == nullptr) {
      return mmr::kMixerInvalidControl;
    }
    if (!thread_.joinable()) {
      // No monitor keeps the cached values fresh: take in what changed.
      snd_mixer_handle_events(mixer_);
    }
    values.clear();
    switch (c->type) {
    case mcVolume: {
      long lo = 0, hi = 0;
      if (c->capture) {
        snd_mixer_selem_get_capture_volume_range(c->elem, &lo, &hi);
      } else {
        snd_mixer_selem_get_playback_volume_range(c->elem, &lo, &hi);
      }
      for (std::uint32_t ch = 0; ch < c->channels; ++ch) {
        long v = 0;
        auto chan = static_cast<snd_mixer_selem_channel_id_t>(ch);
        int err = c->capture ? snd_mixer_selem_get_capture_volume(c->elem, chan, &v)
                             : snd_mixer_selem_get_playback_volume(c->elem, chan, &v);
        if (err < 0) {
          return mmr::kError;
        }
        // Maps the card's own range to 0..65535, rounding down: 64 in a range of 0..87 gives 64 *
        // 65535 / 87 = 48209. An empty range reads as 0, which also avoids a division by zero.
        values.push_back(hi > lo ? static_cast<std::uint32_t>((v - lo) * 65535 / (hi - lo)) : 0);
      }
      return mmr::kNoError;
    }
    case mcMute: {
      int on = 1;
      int err = c->capture
                    ? snd_mixer_selem_get_capture_switch(c->elem, SND_MIXER_SCHN_FRONT_LEFT, &on)
                    : snd_mixer_selem_get_playback_switch(c->elem, SND_MIXER_SCHN_FRONT_LEFT, &on);
      if (err < 0) {
        return mmr::kError;
      }
      // The ALSA switch is on when sound passes, the opposite of mute. The front left channel
      // stands for all of them.
      values.push_back(on ? 0 : 1);
      return mmr::kNoError;
    }
    case mcSelect:
      if (c->elem != nullptr) {
        unsigned item = 0;
        if (snd_mixer_selem_get_enum_item(c->elem, SND_MIXER_SCHN_FRONT_LEFT, &item) < 0) {
          return mmr::kError;
        }
        // With item 2 of 4 chosen the values are 0, 0, 1, 0.
        for (std::size_t i = 0; i < c->items.size(); ++i) {
          values.push_back(i == item ? 1 : 0);
        }
      } else {
        for (snd_mixer_elem_t *e : c->switches) {
          // A switch that cannot be read counts as not chosen, so the list keeps one value per
          // item.
          int on = 0;
          snd_mixer_selem_get_capture_switch(e, SND_MIXER_SCHN_FRONT_LEFT, &on);
          values.push_back(on ? 1 : 0);
        }
      }
      return mmr::kNoError;
    }
    return mmr::kError;
  }

  // Takes values in the same form as GetValues returns them, and checks their number before
  // anything is written to the card.
  MMResult SetValues(std::uint32_t controlId, const std::vector<std::uint32_t> &values) override {
    std::lock_guard lock(mu_);
    if (gone_) {
      return mmr::kInvalidHandle;
    }
    Control *c = FindControl(controlId);
    if (c == nullptr) {
      return mmr::kMixerInvalidControl;
    }
    switch (c->type) {
    case mcVolume: {
      // Either one value for all channels or exactly one per channel.
      if (values.size() != 1 && values.size() != c->channels) {
        return mmr::kInvalidParam;
      }
      long lo = 0, hi = 0;
      if (c->capture) {
        snd_mixer_selem_get_capture_volume_range(c->elem, &lo, &hi);
      } else {
        snd_mixer_selem_get_playback_volume_range(c->elem, &lo, &hi);
      }
      for (std::uint32_t ch = 0; ch < c->channels; ++ch) {
        std::uint32_t v =
            std::min<std::uint32_t>(values.size() == 1 ? values[0] : values[ch], 65535);
        // The inverse of the scaling in GetValues, but rounded to the nearest step, so a value
        // read there leads back to its step: 48209 in 0..87 gives (48209 * 87 + 32767) / 65535 =
        // 64. Rounding down here as well would give 63. The product is taken in 64 bits because
        // long may have only 32.
        long raw = lo + static_cast<long>((static_cast<long long>(v) * (hi - lo) + 32767) / 65535);
        auto chan = static_cast<snd_mixer_selem_channel_id_t>(ch);
        int err = c->capture ? snd_mixer_selem_set_capture_volume(c->elem, chan, raw)
                             : snd_mixer_selem_set_playback_volume(c->elem, chan, raw);
        // Stops at the first channel that fails; channels before it keep their new volume.
        if (err < 0) {
          return mmr::kError;
        }
      }
      return mmr::kNoError;
    }
    case mcMute: {
      if (values.size() != 1) {
        return mmr::kInvalidParam;
      }
      int on = values[0] ? 0 : 1;
      int err = c->capture ? snd_mixer_selem_set_capture_switch_all(c->elem, on)
                           : snd_mixer_selem_set_playback_switch_all(c->elem, on);
      return err < 0 ? mmr::kError : mmr::kNoError;
    }
    case mcSelect: {
      // A selection needs one value per item and exactly one that is not 0; none or several are
      // refused, so the source cannot be left undefined.
      if (values.size() != c->items.size() ||
          std::count_if(values.begin(), values.end(), [](std::uint32_t v) { return v != 0; }) !=
              1) {
        return mmr::kInvalidParam;
      }
      auto chosen = static_cast<unsigned>(
          std::find_if(values.begin(), values.end(), [](std::uint32_t v) { return v != 0; }) -
          values.begin());
      if (c->elem != nullptr) {
        if (snd_mixer_selem_set_enum_item(c->elem, SND_MIXER_SCHN_FRONT_LEFT, chosen) < 0) {
          return mmr::kError;
        }
        // Only the left channel decides the result, so a selector without a right channel still
        // succeeds.
        snd_mixer_selem_set_enum_item(c->elem, SND_MIXER_SCHN_FRONT_RIGHT, chosen);
      } else {
        // Writes all the switches, not just the chosen one: with item 1 of 3 chosen they get 0, 1,
        // 0.
        for (std::size_t i = 0; i < c->switches.size(); ++i) {
          snd_mixer_selem_set_capture_switch_all(c->switches[i], i == chosen ? 1 : 0);
        }
      }
      return mmr::kNoError;
    }
    }
    return mmr::kError;
  }

private:
  // Counts channels from 0 up to the first one missing, so ids 0 to n-1 all exist and the volume
  // loops can use them directly. The result is at least 1.
  static std::uint32_t Channels(snd_mixer_elem_t *e, bool capture) {
    std::uint32_t n = 0;
    for (int ch = 0; ch <= SND_MIXER_SCHN_LAST; ++ch) {
      auto chan = static_cast<snd_mixer_selem_channel_id_t>(ch);
      bool has = capture ? snd_mixer_selem_has_capture_channel(e, chan)
                         : snd_mixer_selem_has_playback_channel(e, chan);
      if (!has) {
        break;
      }
      ++n;
    }
    return std::max<std::uint32_t>(n, 1);
  }

  static std::string Name(snd_mixer_elem_t *e) {
    const char *n = snd_mixer_selem_get_name(e);
    return n ? n : "";
  }

  // The control's index is taken after the push, so it is the last one. One element may carry
  // several controls, and byElem_ lists them all.
  void AddControl(Line &line, TMixerControlType type, snd_mixer_elem_t *e, bool capture) {
    Control c;
    c.type = type;
    c.elem = e;
    c.capture = capture;
    c.channels = Channels(e, capture);
    c.id = nextControl_++;
    byElem_[e].push_back(c.id);
    controls_.push_back(std::move(c));
    line.controls.push_back(controls_.size() - 1);
  }

  // Gives the line its id and, from the element, a volume and a mute control where the card has
  // them. With a null element the line keeps one channel and no controls.
  Line MakeLine(const std::string &name, std::uint32_t type, snd_mixer_elem_t *e, bool capture) {
    Line l;
    l.name = name;
    l.componentType = type;
    l.id = nextLine_++;
    if (e != nullptr) {
      l.channels = Channels(e, capture);
      lineByElem_[e].push_back(l.id);
      bool vol =
          capture ? snd_mixer_selem_has_capture_volume(e) : snd_mixer_selem_has_playback_volume(e);
      bool sw =
          capture ? snd_mixer_selem_has_capture_switch(e) : snd_mixer_selem_has_playback_switch(e);
      if (vol) {
        AddControl(l, mcVolume, e, capture);
      }
      if (sw) {
        AddControl(l, mcMute, e, capture);
      }
    }
    return l;
  }

  // Runs in the constructor, before there is a second thread, so it takes no lock. It alone
  // creates lines and controls; their ids and order stay as they are until the device is closed.
  void Build() {
    std::vector<snd_mixer_elem_t *> playback, capture, captureEnums;
    for (snd_mixer_elem_t *e = snd_mixer_first_elem(mixer_); e; e = snd_mixer_elem_next(e)) {
      if (!snd_mixer_selem_is_active(e)) {
        continue;
      }
      // Enumerated elements are handled first and never reach the volume lists. Some input
      // selectors are not flagged as capture enums, so two usual names are accepted as well.
      if (snd_mixer_selem_is_enumerated(e)) {
        std::string n = Name(e);
        if (snd_mixer_selem_is_enum_capture(e) || Contains(n, "Capture Source") ||
            Contains(n, "Input Source")) {
          captureEnums.push_back(e);
        }
        continue;
      }
      if (snd_mixer_selem_has_playback_volume(e) || snd_mixer_selem_has_playback_switch(e)) {
        playback.push_back(e);
      }
      // Not an else: an element with both directions, such as a microphone with playback and
      // capture volume, goes into both lists and becomes a line under each destination.
      if (snd_mixer_selem_has_capture_volume(e) || snd_mixer_selem_has_capture_switch(e)) {
        capture.push_back(e);
      }
    }
    // Destination 0: playback.
    if (!playback.empty()) {
      // Only the exact name "Master" counts; without it the first playback element becomes the
      // destination and the rest its sources.
      auto master = std::find_if(playback.begin(), playback.end(),
                                 [](snd_mixer_elem_t *e) { return Name(e) == "Master"; });
      if (master == playback.end()) {
        master = playback.begin();
      }
      Destination d;
      d.line = MakeLine(Name(*master), mixer_line::kDstSpeakers, *master, false);
      for (snd_mixer_elem_t *e : playback) {
        if (e != *master) {
          d.sources.push_back(MakeLine(Name(e), SourceTypeFor(Name(e)), e, false));
        }
      }
      dests_.push_back(std::move(d));
    }
    // Destination 1: capture.
    if (!capture.empty() || !captureEnums.empty()) {
      auto line = std::find_if(capture.begin(), capture.end(),
                               [](snd_mixer_elem_t *e) { return Name(e) == "Capture"; });
      Destination d;
      if (line != capture.end()) {
        d.line = MakeLine(Name(*line), mixer_line::kDstWaveIn, *line, true);
      } else {
        // No element stands behind this line, so it has no volume or mute, but it can still carry
        // the select control.
        d.line = MakeLine("Capture", mixer_line::kDstWaveIn, nullptr, true);
      }
      if (!captureEnums.empty()) {
        // Only the first input selector is used.
        snd_mixer_elem_t *sel = captureEnums.front();
        Control c;
        c.type = mcSelect;
        c.elem = sel;
        c.capture = true;
        c.id = nextControl_++;
        int n = snd_mixer_selem_get_enum_items(sel);
        for (int i = 0; i < n; ++i) {
          char buf[64] = {};
          // The buffer is zeroed and its last byte is held back, so the name always ends. An item
          // whose name cannot be read stays in the list as an empty string, which keeps the
          // positions in step with the card's item numbers.
          snd_mixer_selem_get_enum_item_name(sel, static_cast<unsigned>(i), sizeof buf - 1, buf);
          c.items.emplace_back(buf);
        }
        byElem_[sel].push_back(c.id);
        for (const std::string &item : c.items) {
          // The element of the same name, when there is one, gives the
          // source line its capture volume.
          snd_mixer_elem_t *match = nullptr;
          for (snd_mixer_elem_t *e : capture) {
            // The destination's own element is left out, so that it does not also serve as one of
            // its sources. Of several elements with the same name the last is taken.
            if (Name(e) == item && (line == capture.end() || e != *line)) {
              match = e;
            }
          }
          d.sources.push_back(MakeLine(item, SourceTypeFor(item), match, true));
        }
        // Stored only now, because MakeLine adds the source lines' own controls to controls_ in
        // the loop above.
        controls_.push_back(std::move(c));
        d.line.controls.push_back(controls_.size() - 1);
      } else {
        Control c;
        c.type = mcSelect;
        c.capture = true;
        for (snd_mixer_elem_t *e : capture) {
          if (line != capture.end() && e == *line) {
            continue;
          }
          d.sources.push_back(MakeLine(Name(e), SourceTypeFor(Name(e)), e, true));
          if (snd_mixer_selem_has_capture_switch_exclusive(e)) {
            c.switches.push_back(e);
            c.items.push_back(Name(e));
          }
        }
        // Exclusive capture switches make a selector only when every source
        // belongs to it, so that items and source lines stay in one order.
        if (!c.switches.empty() && c.switches.size() == d.sources.size()) {
          c.id = nextControl_++;
          for (snd_mixer_elem_t *e : c.switches) {
            byElem_[e].push_back(c.id);
          }
          controls_.push_back(std::move(c));
          d.line.controls.push_back(controls_.size() - 1);
        }
      }
      dests_.push_back(std::move(d));
    }
  }

  // The pointer stays good for the device's life, as dests_ is fixed after Build.
  const Line *FindLine(std::uint32_t lineId) const {
    for (const Destination &d : dests_) {
      if (d.line.id == lineId) {
        return &d.line;
      }
      for (const Line &s : d.sources) {
        if (s.id == lineId) {
          return &s;
        }
      }
    }
    return nullptr;
  }

  Control *FindControl(std::uint32_t id) {
    for (Control &c : controls_) {
      if (c.id == id) {
        return &c;
      }
    }
    return nullptr;
  }

  // Called by alsa-lib for each changed element; the private pointer set in StartMonitor leads
  // back to the device.
  static int ElemEvent(snd_mixer_elem_t *elem, unsigned int mask) {
    auto *self = static_cast<AlsaMixerDevice *>(snd_mixer_elem_get_callback_private(elem));
    if (self != nullptr) {
      self->Changed(elem, mask);
    }
    return 0;
  }

  // Thread: the monitor thread, inside snd_mixer_handle_events (mu_ held).
  void Changed(snd_mixer_elem_t *elem, unsigned int mask) {
    // Must be tested first and by equality: the remove mask has all bits set, so the bit tests
    // below would match it too.
    if (mask == SND_CTL_EVENT_MASK_REMOVE) {
      // The card went away: its elements are no longer ours to touch.
      gone_ = true;
      for (std::uint32_t id : lineByElem_[elem]) {
        pendingLines_.insert(id);
      }
      return;
    }
    if (mask & SND_CTL_EVENT_MASK_VALUE) {
      // The event does not say which value changed, so an element with volume and mute reports
      // both controls.
      for (std::uint32_t id : byElem_[elem]) {
        pendingControls_.insert(id);
      }
    }
    if (mask & SND_CTL_EVENT_MASK_INFO) {
      for (std::uint32_t id : lineByElem_[elem]) {
        pendingLines_.insert(id);
      }
    }
  }

  // Thread: the monitor thread.
  void Monitor() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // The descriptors are asked for anew on each pass, after the wake descriptor in slot 0.
        int n = gone_ ? 0 : snd_mixer_poll_descriptors_count(mixer_);
        fds.assign(1 + std::max(n, 0), pollfd{});
        if (n > 0) {
          snd_mixer_poll_descriptors(mixer_, fds.data() + 1, static_cast<unsigned>(n));
        }
      }
      fds[0] = pollfd{wakeFd_, POLLIN, 0};
      // Waits without the mutex; holding it here would block every get and set call until the card
      // changed.
      int pr = poll(fds.data(), fds.size(), -1);
      if (pr < 0 && errno != EINTR) {
        return;
      }
      if (fds[0].revents & POLLIN) {
        return; // closing
      }
      // Sets, so several events for one control in a pass become a single notice.
      std::set<std::uint32_t> lines, controls;
      {
        std::lock_guard lock(mu_);
        if (!gone_) {
          unsigned short revents = 0;
          snd_mixer_poll_descriptors_revents(mixer_, fds.data() + 1,
                                             static_cast<unsigned>(fds.size() - 1), &revents);
          // The descriptors can fail without a remove event for the elements; that also counts as
          // the card being gone.
          if (revents & (POLLERR | POLLNVAL | POLLHUP)) {
            gone_ = true;
          } else {
            snd_mixer_handle_events(mixer_);
          }
        }
        // Taken out under the lock and posted after it is released, because a notice may lead back
        // into GetLine or GetValues, which lock the same mutex, and it is not recursive.
        lines.swap(pendingLines_);
        controls.swap(pendingControls_);
      }
      for (std::uint32_t id : lines) {
        Post(kMixerLineChange, id);
      }
      for (std::uint32_t id : controls) {
        Post(kMixerControlChange, id);
      }
      // Read without the lock, which is fine here because only this thread ever sets it.
      if (gone_) {
        // Nothing more will come; wait for the close.
        pollfd w{wakeFd_, POLLIN, 0};
        poll(&w, 1, -1);
        return;
      }
    }
  }

  void Post(std::uint32_t message, std::uint32_t id) {
    // Captures copies and not `this`, since the notice runs later and the device may be destroyed
    // by then; the handle lets the receiver recognise a stale one.
    dispatcher_->Post([fn = notice_, message, h = handle_, id] { fn(message, h, id); });
  }

  // Guards mixer_, gone_ and the pending sets, which the monitor thread and the callers share.
  std::mutex mu_;
  snd_mixer_t *mixer_;
  std::string product_;
  std::uint64_t handle_ = NextHandle();
  std::vector<Destination> dests_;
  std::vector<Control> controls_;
  // Line ids start far above the control ids, so the two kinds are easy to tell apart.
  std::uint32_t nextLine_ = 0x10000;
  std::uint32_t nextControl_ = 1;
  std::map<snd_mixer_elem_t *, std::vector<std::uint32_t>> byElem_;
  std::map<snd_mixer_elem_t *, std::vector<std::uint32_t>> lineByElem_;
  std::set<std::uint32_t> pendingLines_;
  std::set<std::uint32_t> pendingControls_;
  // Set once and never cleared; a card that returns needs a new Open.
  bool gone_ = false;
  UiDispatcher *dispatcher_ = nullptr;
  MixerNoticeFn notice_;
  int wakeFd_ = -1;
  // Being joinable also tells GetValues that cached values are kept fresh.
  std::thread thread_;
};

} // namespace

// One entry per card in the order of Cards, so an index here is a mixer id; a card without a
// readable name gets its "hw:" name rather than being skipped.
std::vector<std::string> AlsaMixerBackend::MixerNames() {
  std::vector<std::string> names;
  for (int card : Cards()) {
    char *name = nullptr;
    if (snd_card_get_name(card, &name) >= 0 && name != nullptr) {
      names.emplace_back(name);
      // snd_card_get_name allocates the string with malloc and leaves it to the caller.
      free(name);
    } else {
      names.push_back("hw:" + std::to_string(card));
    }
  }
  return names;
}

// `device` is assigned only on success; on an error it keeps what it held.
MMResult AlsaMixerBackend::Open(std::uint32_t mixerId, UiDispatcher *dispatcher,
                                MixerNoticeFn notice, std::unique_ptr<MixerDevice> &device) {
  std::vector<int> cards = Cards();
  if (mixerId >= cards.size()) {
    return mmr::kBadDeviceId;
  }
  std::string hw = "hw:" + std::to_string(cards[mixerId]);
  snd_mixer_t *mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) {
    return mmr::kNoMemory;
  }
  // The order is fixed: attach the card, register the simple element class, then load the
  // elements. On failure the mixer is closed here, as no device owns it yet.
  if (snd_mixer_attach(mixer, hw.c_str()) < 0 ||
      snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 || snd_mixer_load(mixer) < 0) {
    snd_mixer_close(mixer);
    return mmr::kNoDriver;
  }
  std::vector<std::string> names = MixerNames();
  // MixerNames lists the cards again, and one may have gone since the first listing, hence the
  // bounds check.
  auto dev = std::make_unique<AlsaMixerDevice>(mixer, mixerId < names.size() ? names[mixerId] : hw);
  dev->StartMonitor(dispatcher, std::move(notice));
  device = std::move(dev);
  return mmr::kNoError;
}

MixerBackend &DefaultMixerBackend() {
  static AlsaMixerBackend backend;
  return backend;
}

} // namespace zarvelin
