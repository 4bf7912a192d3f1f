#pragma once
// The widget-free parts of the frame display control: page reassembly, the
// video and sound recorders, the level peaks, the window region, saved file
// names and the daily log.
//
// Thread: the control's thread, except the video recorder, CreateUniqueFile
// and WriteNewFile, which run on the control's file writer thread.
#include <QDate>
#include <QDateTime>
#include <QPolygon>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/clock.h"
#include "shared/deaudio/wave_format.h"
#include "shared/media/avi_file.h"
#include "shared/media/bitmap_info_header.h"

namespace zarvelin {

// The converter's output format as the recordings write it: the 18-byte
// PCM mono 11025 Hz 16-bit header followed by the 16-bit value 320.
const std::array<std::uint8_t, 20> &LumbrixPcmFormat20();

// Collects the pages of one encoded frame at a time. A lost or reordered
// page drops the frame and every following one until a key frame.
class FrameAssembler {
public:
  // The largest frame the page may announce.
  static constexpr std::int32_t kMaxFrameBytes = 2097152;

  enum class Page { Ignored, Dropped, Partial, Complete };

  Page Add(const std::uint8_t *data, std::int32_t length, std::int32_t countData,
           std::int32_t pageNo, std::int32_t pageCount, std::int32_t sampleNum, std::int32_t type);
  void Wait() { waiting_ = true; }
  bool Waiting() const { return waiting_; }
  // The completed frame (CountData bytes) and whether it began as a key
  // frame.
  std::span<const std::uint8_t> Frame() const { return frame_; }
  bool KeyFrame() const { return key_; }

private:
  bool waiting_ = true;
  std::int32_t current_ = 0;
  std::int32_t lastPage_ = 0;
  std::size_t written_ = 0;
  bool key_ = false;
  std::vector<std::uint8_t> frame_;
};

// The video recording: an AVI with the XviD stream and the converted sound.
// One frame per stream position; the frame time is measured from the
// frames written.
class LumbrixVideoRecorder {
public:
  static constexpr std::uint32_t kDefaultScale = 40000;

  // Creates the file (exclusive). False with a reason.
  bool Start(const std::filesystem::path &path, const TBitmapInfoHeader &picture,
             std::string *error = nullptr);
  bool Recording() const { return writer_.IsOpen(); }
  // The first frame written must be a key frame; earlier ones are skipped.
  void WriteFrame(std::span<const std::uint8_t> frame, bool keyFrame, Millis now);
  void WriteSound(std::span<const std::uint8_t> pcm);
  // Sets the measured frame time and closes; true when the file was
  // finished (or none was open).
  bool Stop();

  std::uint32_t FramesWritten() const { return frames_; }
  std::uint32_t MicrosPerFrame() const { return usPerFrame_; }
  AviWriter &Writer() { return writer_; }

private:
  AviWriter writer_;
  std::uint32_t frames_ = 0;
  std::optional<Millis> firstFrame_;
  std::uint32_t usPerFrame_ = kDefaultScale;
};

// Per channel, the first sample whose size passes the running maximum, as
// the signed sample (8-bit: the byte); mono gives it for both.
std::pair<int, int> PeakLevels(const TdeWaveFormat &format, const std::uint8_t *data,
                               std::size_t size);

// The window outline: a 172-pixel-wide rectangle of height `h` with each
// corner cut in two one-pixel steps.
QPolygon LumbrixRegionPolygon(int h);

// A name from the page reduced to a safe part of a file name: path
// separators, ".." and control characters go; other text stays.
std::string SafeNamePart(const std::string &name);

// Creates `dir` when missing and a new file named base + ext there, or
// base_1 + ext, base_2 + ext, ... when taken; `create` makes the file and
// returns false when it exists already (it must open exclusively). The path
// made, or nullopt.
std::optional<std::filesystem::path>
CreateUniqueFile(const std::filesystem::path &dir, const std::string &base, const std::string &ext,
                 const std::function<bool(const std::filesystem::path &)> &create);

// Writes `bytes` to a new file (exclusive); false when it exists or fails
// (a file it created and could not fill is removed).
bool WriteNewFile(const std::filesystem::path &path, std::span<const std::uint8_t> bytes);

// "Logs/<year>-<month>-<day>kx.log" under `appDir`, without leading zeros.
std::filesystem::path LogFilePath(const std::filesystem::path &appDir, const QDate &date);
// "[" + the date and time in the system's short format + "] " + message +
// CR LF.
std::string LogLine(const QDateTime &when, const std::string &message);
// Appends one line to the day's log, creating the folder and file; every
// error is swallowed.
void WriteLogLine(const std::filesystem::path &appDir, const QDateTime &when,
                  const std::string &message);

} // namespace zarvelin
