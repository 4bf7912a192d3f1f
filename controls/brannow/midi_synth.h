#pragma once
// MIDI files through FluidSynth: one synth per control (made on its first
// MIDI file with the General MIDI sound font, kept until DestroyActive) and
// a player per file, timed by the samples it renders. 44100 Hz stereo
// 16-bit.
//
// Thread: the synth is made on the control's thread, where OpenMidiMedia
// renders the first 64 frames; afterwards the sound streaming thread
// renders. The control joins that thread before the next file, so the
// synth is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controls/brannow/media_file_source.h"

namespace zarvelin {

class MidiSynth {
public:
  // The synth with the sound font at `soundFont`; null (with a reason)
  // when either cannot be made.
  static std::unique_ptr<MidiSynth> Make(const std::string &soundFont, std::string *error);
  ~MidiSynth();
  MidiSynth(const MidiSynth &) = delete;
  MidiSynth &operator=(const MidiSynth &) = delete;

  struct Parts;
  Parts &Get() { return *parts_; }

private:
  explicit MidiSynth(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

inline constexpr const char *kGeneralMidiSoundFont = "/usr/share/sounds/sf2/default-GM.sf2";
// MIDI files larger than this cannot be rendered.
inline constexpr std::size_t kMaxMidiFileBytes = 16u << 20;

// Whether `head` (the file's first bytes) starts a MIDI file.
bool LooksLikeMidi(const std::uint8_t *head, std::size_t size);

// Opens the MIDI file `bytes` on `synth` and renders its first 64 frames:
// a player that is not playing then, or a file of no ticks, cannot render.
std::unique_ptr<MediaSourceImpl> OpenMidiMedia(MidiSynth &synth, std::vector<std::uint8_t> bytes,
                                               MediaProbe &probe, std::string *error);

} // namespace zarvelin
