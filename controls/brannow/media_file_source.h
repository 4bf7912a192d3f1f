#pragma once
// What the media-file player plays from. Three kinds of source behind one
// interface:
//   - files that FFmpeg's libraries decode (MediaAvFile), read through our
//     own opened file: no name the file holds reaches another file or the
//     network;
//   - MIDI files ("MThd"), rendered by the control's FluidSynth synth;
//   - CD audio tracks (cdda://DEVICE/TRACK and .cda stubs) read through
//     libcdio-paranoia.
// Open probes the source and checks that each stream it reports decodes.
// The streams are then read by readers of their own, one per streaming
// thread, so the video and sound threads never wait for each other.
//
// Thread: Open on the control's thread; OpenVideo on the video streaming
// thread and OpenSound on the sound streaming thread, each reader used only
// there. The source outlives its readers.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/deaudio/pcm_convert.h"
#include "shared/media/bitmap_info_header.h"

namespace zarvelin {

class MidiSynth;

// The next video frame, scaled. Thread: the video streaming thread.
class MediaVideoReader {
public:
  virtual ~MediaVideoReader() = default;
  // Decodes the next frame and scales it (nearest neighbour) into `out`, a
  // bottom-up 24-bit picture of outWidth x outHeight; `dueMicros` is its
  // time from the first frame. False at the end.
  virtual bool Next(std::uint8_t *out, int outWidth, int outHeight, double &dueMicros) = 0;
};

// The sound in blocks. Thread: the sound streaming thread.
class MediaSoundReader {
public:
  virtual ~MediaSoundReader() = default;
  // The next block of PCM in the source's sound format: 100 ms, the last
  // one shorter. False at the end.
  virtual bool NextBlock(std::vector<std::uint8_t> &out) = 0;
};

class MediaSourceImpl;

class MediaFileSource {
public:
  struct Options {
    // The drive or disc image a .cda stub's track plays from; empty: the
    // default drive.
    std::string cdDevice;
    // The control's synth for MIDI files; made on the first MIDI file.
    std::unique_ptr<MidiSynth> *synth = nullptr;
  };

  MediaFileSource();
  ~MediaFileSource();
  MediaFileSource(const MediaFileSource &) = delete;
  MediaFileSource &operator=(const MediaFileSource &) = delete;

  // Opens `name`: a file path or a cdda:// address. False with a reason when
  // the source cannot be rendered; `missing` is set when the file or drive
  // does not exist at all.
  bool Open(const std::string &name, const Options &options, std::string *error = nullptr,
            bool *missing = nullptr);

  bool HasVideo() const { return hasVideo_; }
  // The input picture header: the decoder's size, 24 bits.
  const TBitmapInfoHeader &InputHeader() const { return input_; }

  bool HasAudio() const { return hasAudio_; }
  // The sound format handed to the page: the 18-byte header with cbSize 0
  // and two more zero bytes.
  const std::array<std::uint8_t, 20> &AudioFormat() const { return audioFormat_; }
  const PcmSpec &AudioSpec() const { return pcm_; }

  // Null when the source has no such stream or it cannot be opened again.
  std::unique_ptr<MediaVideoReader> OpenVideo();
  std::unique_ptr<MediaSoundReader> OpenSound();

  // Bytes read from the file so far, by every reader of this source.
  std::uint64_t BytesRead() const { return bytesRead_->load(); }
  std::shared_ptr<std::atomic<std::uint64_t>> BytesReadCounter() const { return bytesRead_; }

private:
  void SetAudio(const PcmSpec &pcm);

  std::unique_ptr<MediaSourceImpl> impl_;
  bool hasVideo_ = false;
  bool hasAudio_ = false;
  TBitmapInfoHeader input_{};
  PcmSpec pcm_{};
  std::array<std::uint8_t, 20> audioFormat_{};
  std::shared_ptr<std::atomic<std::uint64_t>> bytesRead_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The kind of source a name is, before anything is opened.
enum class MediaNameKind { File, CdAddress };
MediaNameKind MediaNameKindOf(const std::string &name);

// What opening a source found.
struct MediaProbe {
  bool video = false;
  int width = 0;
  int height = 0;
  bool audio = false;
  PcmSpec pcm{};
};

// One implementation per kind of source.
class MediaSourceImpl {
public:
  virtual ~MediaSourceImpl() = default;
  virtual std::unique_ptr<MediaVideoReader> OpenVideo() { return nullptr; }
  virtual std::unique_ptr<MediaSoundReader> OpenSound() = 0;
};

// Gathers decoded PCM and hands it out in 100 ms blocks.
class PcmBlocker {
public:
  void SetSpec(const PcmSpec &spec);
  void Append(const std::uint8_t *data, std::size_t size);
  // A whole block when one is there, or (`atEnd`) what is left.
  bool Take(std::vector<std::uint8_t> &out, bool atEnd);
  std::size_t BlockBytes() const { return block_; }

private:
  std::vector<std::uint8_t> pending_;
  std::size_t pos_ = 0;
  std::size_t block_ = 0;
  std::size_t frame_ = 1;
};

} // namespace zarvelin
