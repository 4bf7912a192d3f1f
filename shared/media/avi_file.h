#pragma once
// RIFF AVI 1.0 files of our own: the writer the frame display control
// records with, and the reader the media-file player plays from.
//
// The writer lays out RIFF "AVI " with a header list (avih, then per stream
// strl with strh, strf and an optional strn), a movi list whose chunks are
// named by stream number ("00dc" video, "01wb" sound) and padded to even
// length, and an idx1 index; the header counts are written at Close. A file
// never grows past its size limit: a sample that would take it there is
// refused and the file stays complete.
//
// The reader checks every chunk size against its parent list and the file
// before it is used, and takes only what the player can render: 24-bit
// uncompressed or XviD/DivX video up to 2048 x 2048, and PCM or GSM 6.10
// sound. Samples come from idx1, or from walking movi when there is none.
//
// Thread: one object is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shared/media/bitmap_info_header.h"

namespace zarvelin {

inline constexpr std::uint32_t kAviStreamVideo = FourCC('v', 'i', 'd', 's');
inline constexpr std::uint32_t kAviStreamAudio = FourCC('a', 'u', 'd', 's');
inline constexpr std::uint32_t kAviIndexKeyFrame = 0x10; // AVIIF_KEYFRAME
inline constexpr std::uint32_t kAviHasIndex = 0x10;      // AVIF_HASINDEX

// The largest picture and sample the reader accepts.
inline constexpr int kAviMaxPictureSide = 2048;
inline constexpr std::uint32_t kAviMaxSampleBytes = 16u << 20;

// One stream as the writer declares it and the reader finds it.
struct AviStreamHeader {
  std::uint32_t type = 0;    // kAviStreamVideo or kAviStreamAudio (or other)
  std::uint32_t handler = 0; // FOURCC of the codec, 0 for none
  std::uint32_t scale = 1;
  std::uint32_t rate = 1;
  std::uint32_t length = 0;     // samples (written by Close; read as found)
  std::uint32_t sampleSize = 0; // 0: every sample is one chunk (video)
  std::uint32_t suggestedBufferSize = 0;
  std::int16_t frameLeft = 0, frameTop = 0, frameRight = 0, frameBottom = 0;
  std::vector<std::uint8_t> format; // the strf body
  std::string name;                 // strn; empty: none written
};

class AviWriter {
public:
  static constexpr std::uint64_t kDefaultMaxBytes = 1ull << 30; // 1 GiB

  AviWriter() = default;
  ~AviWriter(); // closes (writing the index) when still open
  AviWriter(const AviWriter &) = delete;
  AviWriter &operator=(const AviWriter &) = delete;

  // Creates `path` (exclusive: fails when it exists) and writes the
  // headers of `streams` (at most 99). False with a reason on failure.
  bool Open(const std::filesystem::path &path, std::vector<AviStreamHeader> streams, bool exclusive,
            std::string *error = nullptr);
  bool IsOpen() const { return file_ != nullptr; }
  // Writes one sample of stream `stream`; `samples` is how many stream
  // samples it holds (1 for a video frame, bytes / sample size for sound).
  // False when it is not open, the stream does not exist, the sample is
  // larger than the reader takes, the size limit would be passed, or the
  // disk refused the write (the file is then closed as far as it got).
  bool WriteSample(std::size_t stream, std::span<const std::uint8_t> data, bool keyFrame,
                   std::uint32_t samples = 1);
  // Changes a stream's scale before Close writes the headers.
  void SetScale(std::size_t stream, std::uint32_t scale);
  // Writes idx1, patches avih and every strh with the final counts, and
  // closes. False when a write failed.
  bool Close();

  void SetMaxBytes(std::uint64_t bytes) { maxBytes_ = bytes; }
  std::uint64_t BytesWritten() const { return size_; }
  std::uint32_t SamplesWritten(std::size_t stream) const;
  std::size_t IndexEntries() const { return index_.size(); }

private:
  struct IndexEntry {
    std::uint32_t ckid;
    std::uint32_t flags;
    std::uint32_t offset; // from the "movi" tag
    std::uint32_t size;
  };
  bool Put(const void *data, std::size_t n);
  bool PutAt(std::uint64_t at, const void *data, std::size_t n);
  std::vector<std::uint8_t> HeaderList() const;

  std::FILE *file_ = nullptr;
  std::vector<AviStreamHeader> streams_;
  std::vector<std::uint32_t> samples_;
  std::vector<std::uint32_t> chunks_;
  std::vector<IndexEntry> index_;
  std::uint64_t size_ = 0;
  std::uint64_t moviTagAt_ = 0; // offset of the "movi" tag
  std::uint32_t maxChunk_ = 0;
  std::uint64_t maxBytes_ = kDefaultMaxBytes;
  bool failed_ = false;
};

// Where the reader takes its bytes from: a whole file in memory (tests,
// fuzzing) or a file read as needed (playback).
class AviByteSource {
public:
  virtual ~AviByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Exactly `n` bytes at `at`; false when they are not there.
  virtual bool Read(std::uint64_t at, void *out, std::size_t n) = 0;
};
std::unique_ptr<AviByteSource> AviMemorySource(std::vector<std::uint8_t> bytes);
std::unique_ptr<AviByteSource> AviFileSource(const std::filesystem::path &path,
                                             std::string *error = nullptr);

struct AviSampleRef {
  std::uint64_t offset = 0; // of the sample's data in the file
  std::uint32_t size = 0;
  bool keyFrame = false;
};

// What a stream's format says, once checked.
enum class AviVideoCodec { None, Rgb24, Xvid };

struct AviStream {
  AviStreamHeader header;
  // Video: the picture header; sound: the format tag and fields.
  TBitmapInfoHeader picture{};
  AviVideoCodec codec = AviVideoCodec::None;
  std::uint16_t formatTag = 0, channels = 0, blockAlign = 0, bitsPerSample = 0;
  std::uint32_t samplesPerSec = 0, avgBytesPerSec = 0;
  std::vector<AviSampleRef> samples;
};

class AviReader {
public:
  // Parses the headers and the sample table. False with a reason when the
  // file is not one the player can render.
  bool Open(std::unique_ptr<AviByteSource> source, std::string *error = nullptr);
  const std::vector<AviStream> &Streams() const { return streams_; }
  // The first video / sound stream, or -1.
  int VideoStream() const { return video_; }
  int AudioStream() const { return audio_; }
  std::uint32_t MicroSecPerFrame() const { return usPerFrame_; }
  // Reads a sample's bytes into `out` (resized, capacity kept).
  bool ReadSample(std::size_t stream, std::size_t index, std::vector<std::uint8_t> &out);

private:
  std::unique_ptr<AviByteSource> src_;
  std::vector<AviStream> streams_;
  int video_ = -1;
  int audio_ = -1;
  std::uint32_t usPerFrame_ = 0;
};

} // namespace zarvelin
