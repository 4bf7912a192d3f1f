/*
 * Renders a MIDI file to PCM through a FluidSynth synth that outlives the single file.
 * OpenMidiMedia starts a player on the synth and renders a few frames to prove that the file
 * plays; those frames travel with the player through MidiMedia into MidiSoundReader, which puts
 * them at the head of its first block. The player moves along that path and is never shared, and
 * its destructor quiets the synth for the next file. All rendering advances the one synth, so
 * calls on it must not overlap.
 */
#include "controls/brannow/midi_synth.h"

#include <fluidsynth.h>

#include <QDebug>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zarvelin {

struct MidiSynth::Parts {
  fluid_settings_t *settings = nullptr;
  fluid_synth_t *synth = nullptr;
  ~Parts() {
    // The synth was created from the settings, so it has to go before them.
    if (synth != nullptr)
      delete_fluid_synth(synth);
    if (settings != nullptr)
      delete_fluid_settings(settings);
  }
};

namespace {

constexpr int kMidiRate = 44100;
constexpr int kMidiBlockFrames = kMidiRate / 10;
constexpr int kFirstFrames = 64;
// Sound after the last tick, at most: a voice held for ever ends here.
constexpr int kMaxTailBlocks = 100;
// A block whose loudest sample stays under this is silence (-54 dB).
constexpr int kSilentPeak = 64;

void FluidLogLine(int level, const char *message, void *) {
  // FluidSynth's levels grow less severe as the number rises, so this keeps panics, errors and
  // warnings and drops info and debug lines.
  if (level <= FLUID_WARN)
    qDebug().noquote() << "fluidsynth:" << QString::fromUtf8(message ? message : "");
}

void RouteFluidLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
      fluid_set_log_function(level, &FluidLogLine, nullptr);
  });
}

bool MidiFail(std::string *error, std::string why) {
  if (error != nullptr)
    *error = std::move(why);
  return false;
}

// Appends to `out`. Both channels write into one buffer, left from sample 0 and right from sample
// 1, each stepping by 2, which interleaves them. A frame is 4 bytes, so 64 frames add 256.
void RenderFrames(fluid_synth_t *synth, int frames, std::vector<std::uint8_t> &out) {
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(frames) * 4);
  fluid_synth_write_s16(synth, frames, out.data() + at, 0, 2, out.data() + at, 1, 2);
}

// One file's player; the synth is left quiet when it goes.
class MidiPlayer {
public:
  explicit MidiPlayer(fluid_synth_t *synth) : synth_(synth), player_(new_fluid_player(synth)) {}
  ~MidiPlayer() {
    // The player feeds events into the synth, so it is stopped and deleted before the reset
    // silences the voices it left sounding.
    if (player_ != nullptr) {
      fluid_player_stop(player_);
      delete_fluid_player(player_);
    }
    fluid_synth_system_reset(synth_);
  }
  MidiPlayer(const MidiPlayer &) = delete;
  MidiPlayer &operator=(const MidiPlayer &) = delete;

  fluid_player_t *Get() const { return player_; }
  fluid_synth_t *Synth() const { return synth_; }

private:
  fluid_synth_t *synth_;
  fluid_player_t *player_;
};

class MidiSoundReader final : public MediaSoundReader {
public:
  MidiSoundReader(std::unique_ptr<MidiPlayer> player, std::vector<std::uint8_t> first)
      : player_(std::move(player)), first_(std::move(first)) {}

  bool NextBlock(std::vector<std::uint8_t> &out) override {
    fluid_synth_t *synth = player_->Synth();
    // The player lingers a while after the last tick before it reports
    // the end: the last tick counts.
    fluid_player_t *player = player_->Get();
    const bool playing =
        fluid_player_get_status(player) == FLUID_PLAYER_PLAYING &&
        fluid_player_get_current_tick(player) <= fluid_player_get_total_ticks(player);
    if (!playing) {
      // Past the last tick: tails are kept, trailing silence is not (a
      // voice fading below hearing still counts as active).
      if (fluid_synth_get_active_voice_count(synth) == 0 || lastPeak_ < kSilentPeak ||
          ++tailBlocks_ > kMaxTailBlocks)
        return false;
    }
    out.clear();
    int frames = kMidiBlockFrames;
    // The frames rendered while opening come first and count towards the block: 4410 - 64 = 4346
    // more are rendered. The swap leaves first_ empty, so this happens once.
    if (!first_.empty()) {
      out.swap(first_);
      frames -= static_cast<int>(out.size() / 4);
    }
    RenderFrames(synth, frames, out);
    lastPeak_ = 0;
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
      const auto v = static_cast<std::int16_t>(out[i] | (out[i + 1] << 8));
      lastPeak_ = std::max(lastPeak_, std::abs(static_cast<int>(v)));
    }
    return true;
  }

private:
  std::unique_ptr<MidiPlayer> player_;
  std::vector<std::uint8_t> first_;
  int tailBlocks_ = 0;
  // Starts at full scale so that a tune already past its last tick is not taken for silence before
  // a block has been measured.
  int lastPeak_ = 32767;
};

class MidiMedia final : public MediaSourceImpl {
public:
  MidiMedia(std::unique_ptr<MidiPlayer> player, std::vector<std::uint8_t> first)
      : player_(std::move(player)), first_(std::move(first)) {}
  std::unique_ptr<MediaSoundReader> OpenSound() override {
    // The player moves into the first reader, so a second call gets null.
    if (!player_)
      return nullptr;
    return std::make_unique<MidiSoundReader>(std::move(player_), std::move(first_));
  }

private:
  std::unique_ptr<MidiPlayer> player_;
  std::vector<std::uint8_t> first_;
};

} // namespace

MidiSynth::MidiSynth(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
MidiSynth::~MidiSynth() = default;

std::unique_ptr<MidiSynth> MidiSynth::Make(const std::string &soundFont, std::string *error) {
  RouteFluidLog();
  auto parts = std::make_unique<Parts>();
  parts->settings = new_fluid_settings();
  if (parts->settings == nullptr) {
    MidiFail(error, "no synth settings");
    return nullptr;
  }
  fluid_settings_setnum(parts->settings, "synth.sample-rate", kMidiRate);
  // Ticks follow the rendered samples and not a system timer, so the tempo stays right however
  // fast the blocks are rendered.
  fluid_settings_setstr(parts->settings, "player.timing-source", "sample");
  parts->synth = new_fluid_synth(parts->settings);
  if (parts->synth == nullptr) {
    MidiFail(error, "no synth");
    return nullptr;
  }
  if (fluid_synth_sfload(parts->synth, soundFont.c_str(), 1) == FLUID_FAILED) {
    MidiFail(error, "the sound font " + soundFont + " does not load");
    return nullptr;
  }
  return std::unique_ptr<MidiSynth>(new MidiSynth(std::move(parts)));
}

bool LooksLikeMidi(const std::uint8_t *head, std::size_t size) {
  return size >= 4 && std::memcmp(head, "MThd", 4) == 0;
}

std::unique_ptr<MediaSourceImpl> OpenMidiMedia(MidiSynth &synth, std::vector<std::uint8_t> bytes,
                                               MediaProbe &probe, std::string *error) {
  fluid_synth_t *s = synth.Get().synth;
  auto player = std::make_unique<MidiPlayer>(s);
  if (player->Get() == nullptr) {
    MidiFail(error, "no MIDI player");
    return nullptr;
  }
  // FluidSynth keeps its own copy of the bytes, so the vector may go when this function returns.
  if (fluid_player_add_mem(player->Get(), bytes.data(), bytes.size()) != FLUID_OK ||
      fluid_player_play(player->Get()) != FLUID_OK) {
    MidiFail(error, "the MIDI player refuses the file");
    return nullptr;
  }
  std::vector<std::uint8_t> first;
  // The player loads the file only once rendering runs, so a damaged file shows up in the checks
  // after this and not in the calls before it.
  RenderFrames(s, kFirstFrames, first);
  if (fluid_player_get_status(player->Get()) != FLUID_PLAYER_PLAYING ||
      fluid_player_get_total_ticks(player->Get()) <= 0) {
    MidiFail(error, "not a playable MIDI file");
    return nullptr;
  }
  probe.audio = true;
  probe.pcm = PcmSpec{kMidiRate, 2, 16};
  return std::make_unique<MidiMedia>(std::move(player), std::move(first));
}

} // namespace zarvelin
