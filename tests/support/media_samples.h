#pragma once
// Media files made for the player's tests, the demo and the benchmark:
// clips encoded through libavformat/libavcodec (MP3 by libmp3lame, MPEG-1
// program streams with mp2, MJPEG and MPEG-4 AVIs), and our own MIDI
// bytes, BIN/CUE disc images, .cda stubs and WAV files. A missing encoder
// is an error, never a skip: nothing is checked in or downloaded.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zarvelin::samples {

// B, G, R of pixel (x, y from the top) of frame t.
using PixelFn = std::function<std::array<std::uint8_t, 3>(int x, int y, int t)>;
// The sound at `seconds` on `channel`, -1 to 1.
using SoundFn = std::function<double(double seconds, int channel)>;

struct ClipSpec {
  std::string container; // libavformat's muxer name: "mp3", "mpeg", "avi"
  // Video: an encoder name ("mpeg1video", "mpeg4", "mjpeg"); empty: none.
  std::string videoEncoder;
  int width = 0, height = 0, frames = 0, fps = 25;
  PixelFn pixel;
  int quantizer = 0; // fixed quantizer when > 0
  // Sound: an encoder name ("libmp3lame", "mp2"); empty: none.
  std::string audioEncoder;
  int rate = 44100, channels = 2;
  double seconds = 0;
  SoundFn sound;
  // An MP3's cover: an attached 64 x 64 JPEG picture.
  bool cover = false;
};

// Writes the clip; false with a reason (an encoder missing, a write failed).
bool WriteClip(const std::filesystem::path &path, const ClipSpec &spec, std::string *error);

SoundFn Tone(double hz, double amplitude = 0.5);
// The four quadrants: top-left red, top-right green, bottom-left blue,
// bottom-right white.
std::array<std::uint8_t, 3> QuadrantPixel(int x, int y, int width, int height);
// A textured, moving picture (costly enough to encode like real video).
std::array<std::uint8_t, 3> TexturedPixel(int x, int y, int t);

// Two seconds of a 440 Hz stereo tone, 44100 Hz, as MP3.
bool WriteToneMp3(const std::filesystem::path &path, std::string *error, bool cover = false,
                  double seconds = 2.0);

// A format-0 MIDI file: `notes` one after the other, each `noteTicks` long
// at 480 ticks per quarter note, 120 beats per minute (0.5 s per 480).
std::vector<std::uint8_t> MidiNotes(const std::vector<int> &notes, int noteTicks = 480);

// A disc image: disc.bin and disc.cue in `dir`, one audio track per tone
// (seconds, hz), 44100 Hz stereo 16-bit. Returns the .cue path.
std::filesystem::path WriteCdImage(const std::filesystem::path &dir,
                                   const std::vector<std::pair<double, double>> &tracks);
// A track's first sector in such an image.
std::uint32_t CdTrackStart(const std::vector<std::pair<double, double>> &tracks, int track);
// The 44-byte .cda stub of a track.
std::vector<std::uint8_t> CdaStub(int track, std::uint32_t firstSector, std::uint32_t sectors);

// A WAV header for `dataBytes` of PCM, the rest of the file left sparse.
void WriteSparseWav(const std::filesystem::path &path, std::uint64_t dataBytes,
                    std::uint16_t channels = 2, std::uint32_t rate = 44100);

void WriteBytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes);

// Sign changes of a channel of 16-bit interleaved PCM.
std::size_t ZeroCrossings(const std::vector<std::uint8_t> &pcm16, int channels = 1);
double Rms(const std::uint8_t *pcm16, std::size_t bytes);

} // namespace zarvelin::samples
