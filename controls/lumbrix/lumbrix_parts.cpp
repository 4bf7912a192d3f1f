/*
 * Rebuilds encoded frames from numbered pages and supplies recording, level, outline and file
 * helpers. FrameAssembler holds one frame's state between calls, and the result of Add tells the
 * caller when Frame() is complete. The recorder runs Start, then WriteFrame and WriteSound, then
 * Stop; its video time base starts as a default and is replaced at the end by the measured
 * average. The other functions carry nothing from one call to the next.
 */
#include "controls/lumbrix/lumbrix_parts.h"

#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace zarvelin {

const std::array<std::uint8_t, 20> &LumbrixPcmFormat20() {
  static const std::array<std::uint8_t, 20> format = {0x01, 0x00, 0x01, 0x00, 0x11, 0x2B, 0x00,
                                                      0x00, 0x22, 0x56, 0x00, 0x00, 0x02, 0x00,
                                                      0x10, 0x00, 0x00, 0x00, 0x40, 0x01};
  return format;
}

// ---------------------------------------------------------------- pages

FrameAssembler::Page FrameAssembler::Add(const std::uint8_t *data, std::int32_t length,
                                         std::int32_t countData, std::int32_t pageNo,
                                         std::int32_t pageCount, std::int32_t sampleNum,
                                         std::int32_t type) {
  // While waiting, only type 1 pages get through, and only page 1 clears the flag. After that,
  // frames of other types pass too.
  if (waiting_ && type != 1)
    return Page::Ignored;
  if (pageNo == 1) {
    waiting_ = false;
    current_ = sampleNum;
    // The announced size is clamped, so a negative count gives an empty frame. Bytes that no page
    // supplies stay 0.
    frame_.assign(static_cast<std::size_t>(std::clamp(countData, 0, kMaxFrameBytes)), 0);
    written_ = 0;
    lastPage_ = 0;
    key_ = type == 1;
  }
  // One comparison catches lost, repeated and reordered pages: after pages 1 and 2, a second page
  // 2 or a page 4 fails, since 3 is expected.
  if (sampleNum < 0 || sampleNum != current_ || pageNo != lastPage_ + 1) {
    waiting_ = true;
    return Page::Dropped;
  }
  // Never past the frame's end, whatever the pages add up to.
  if (data != nullptr && length > 0 && written_ < frame_.size()) {
    const std::size_t n = std::min(static_cast<std::size_t>(length), frame_.size() - written_);
    std::memcpy(frame_.data() + written_, data, n);
  }
  // The full length counts even when less was copied. In a 10-byte frame, the third of three
  // 4-byte pages copies 2 bytes and written_ becomes 12; the size test above then keeps the
  // subtraction from wrapping on a further page.
  written_ += static_cast<std::size_t>(std::max(0, length));
  lastPage_ = pageNo;
  return pageNo == pageCount ? Page::Complete : Page::Partial;
}

// ---------------------------------------------------------------- recorder

bool LumbrixVideoRecorder::Start(const std::filesystem::path &path,
                                 const TBitmapInfoHeader &picture, std::string *error) {
  AviStreamHeader v;
  v.type = kAviStreamVideo;
  v.handler = FourCC('x', 'v', 'i', 'd');
  // Scale over rate is the frame time in seconds, so this rate puts the scale in microseconds:
  // 40000 means 25 frames a second.
  v.scale = kDefaultScale;
  v.rate = 1000000;
  v.frameRight = static_cast<std::int16_t>(picture.biWidth);
  v.frameBottom = static_cast<std::int16_t>(picture.biHeight);
  v.name = "XVID ENCODER";
  TBitmapInfoHeader h = picture;
  h.biCompression = FourCC('X', 'V', 'I', 'D');
  v.format.resize(kBitmapInfoHeaderSize);
  WriteBitmapInfoHeader(h, v.format.data());
  AviStreamHeader a;
  a.type = kAviStreamAudio;
  a.scale = 2;
  a.rate = 22050;
  a.sampleSize = 2;
  a.format.assign(LumbrixPcmFormat20().begin(), LumbrixPcmFormat20().end());
  frames_ = 0;
  firstFrame_.reset();
  usPerFrame_ = kDefaultScale;
  // The list order fixes the stream numbers: WriteFrame and Stop use 0 for video, WriteSound uses
  // 1.
  return writer_.Open(path, {v, a}, true, error);
}

void LumbrixVideoRecorder::WriteFrame(std::span<const std::uint8_t> frame, bool keyFrame,
                                      Millis now) {
  // Only successful writes are counted, so if writing the first key frame fails, the next frame
  // must again be a key frame.
  if (!writer_.IsOpen() || (frames_ == 0 && !keyFrame))
    return;
  if (!writer_.WriteSample(0, frame, keyFrame))
    return; // swallowed per frame, as sound blocks are
  ++frames_;
  if (!firstFrame_)
    firstFrame_ = now;
  if (frames_ > 1) {
    // N frames span N - 1 intervals: frames at 0, 50 and 100 ms give 100 * 1000 / 2 = 50000. The
    // lower bound keeps the scale from becoming 0 when frames share a timestamp.
    const auto us = (now - *firstFrame_) * 1000 / static_cast<Millis>(frames_ - 1);
    usPerFrame_ = static_cast<std::uint32_t>(std::clamp<Millis>(us, 1, 0xFFFFFFFFll));
  }
}

void LumbrixVideoRecorder::WriteSound(std::span<const std::uint8_t> pcm) {
  if (writer_.IsOpen() && !pcm.empty())
    writer_.WriteSample(1, pcm, true, static_cast<std::uint32_t>(pcm.size() / 2));
}

bool LumbrixVideoRecorder::Stop() {
  if (!writer_.IsOpen())
    return true;
  // A single frame has no interval to measure, so the default scale stays.
  if (frames_ > 1)
    writer_.SetScale(0, usPerFrame_);
  return writer_.Close();
}

// ---------------------------------------------------------------- peaks

std::pair<int, int> PeakLevels(const TdeWaveFormat &format, const std::uint8_t *data,
                               std::size_t size) {
  const bool stereo = format.Channels() == 2;
  const std::size_t channels = stereo ? 2 : 1;
  int peak[2] = {0, 0};
  int best[2] = {0, 0};
  if (data == nullptr)
    return {0, 0};
  if (format.BitsPerSample() == 16) {
    const std::size_t count = size / 2;
    for (std::size_t i = 0; i < count; ++i) {
      const auto s = static_cast<std::int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
      const std::size_t c = i % channels;
      const int a = std::abs(static_cast<int>(s));
      // The strict comparison keeps the earliest of equally loud samples. The signed value and its
      // size are kept apart: -500 after 300 gives a peak of -500 and a new bar of 500.
      if (a > best[c]) {
        peak[c] = s;
        best[c] = std::min(a, 32767);
      }
    }
  } else {
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t c = i % channels;
      const int a = std::abs(static_cast<int>(data[i]) - 128);
      if (a > best[c]) {
        peak[c] = data[i];
        best[c] = std::min(a, 127);
      }
    }
  }
  if (!stereo)
    peak[1] = peak[0];
  return {peak[0], peak[1]};
}

// ---------------------------------------------------------------- region

QPolygon LumbrixRegionPolygon(int h) {
  QPolygon p;
  // The points are pixel edges, so 172 and h lie just past the last column and row. Row 0 spans
  // columns 2 to 169, row 1 spans 1 to 170, and full width starts at row 2.
  p << QPoint(2, 0) << QPoint(2, 1) << QPoint(1, 1) << QPoint(1, 2) << QPoint(0, 2)
    << QPoint(0, h - 2) << QPoint(1, h - 2) << QPoint(1, h - 1) << QPoint(2, h - 1) << QPoint(2, h)
    << QPoint(170, h) << QPoint(170, h - 1) << QPoint(171, h - 1) << QPoint(171, h - 2)
    << QPoint(172, h - 2) << QPoint(172, 2) << QPoint(171, 2) << QPoint(171, 1) << QPoint(170, 1)
    << QPoint(170, 0);
  return p;
}

// ---------------------------------------------------------------- files

std::string SafeNamePart(const std::string &name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
      continue;
    out.push_back(static_cast<char>(c));
  }
  // This must follow the removal of separators, which can join dots: "a./.b" becomes "a..b" and
  // then "ab". The result may be empty.
  for (std::size_t at; (at = out.find("..")) != std::string::npos;)
    out.erase(at, 2);
  // A file name part of at most 200 bytes, cut before a UTF-8 continuation.
  if (out.size() > 200) {
    std::size_t n = 200;
    // out[n] is the first byte cut off. If a three-byte character starts at 199, out[200] is a
    // continuation, so n drops to 199 and the whole character goes.
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80)
      --n;
    out.resize(n);
  }
  return out;
}

std::optional<std::filesystem::path>
CreateUniqueFile(const std::filesystem::path &dir, const std::string &base, const std::string &ext,
                 const std::function<bool(const std::filesystem::path &)> &create) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (int i = 0; i < 1000; ++i) {
    const std::string name = base + (i == 0 ? "" : "_" + std::to_string(i)) + ext;
    const std::filesystem::path p = dir / name;
    if (std::filesystem::exists(p, ec))
      continue;
    if (create(p))
      return p;
    // If the name exists now, it was taken after the check above, and the next number is tried. A
    // folder that could not be made ends the search here.
    if (!std::filesystem::exists(p, ec))
      return std::nullopt; // failed for another reason than the name
  }
  return std::nullopt;
}

bool WriteNewFile(const std::filesystem::path &path, std::span<const std::uint8_t> bytes) {
  // O_EXCL joins the existence check and the creation in one step. Failure returns before the
  // unlink below, so a file already there is not removed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  const std::uint8_t *p = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // close stands first so that the descriptor is released even after a failed write. Its own error
  // counts too, since a write error may surface only then.
  ok = ::close(fd) == 0 && ok;
  if (!ok)
    ::unlink(path.c_str()); // no truncated file is left behind as if saved
  return ok;
}

std::filesystem::path LogFilePath(const std::filesystem::path &appDir, const QDate &date) {
  return appDir / "Logs" /
         (std::to_string(date.year()) + "-" + std::to_string(date.month()) + "-" +
          std::to_string(date.day()) + "kx.log");
}

std::string LogLine(const QDateTime &when, const std::string &message) {
  return "[" + QLocale::system().toString(when, QLocale::ShortFormat).toStdString() + "] " +
         message + "\r\n";
}

void WriteLogLine(const std::filesystem::path &appDir, const QDateTime &when,
                  const std::string &message) {
  // Building the path and the line can throw, while a failed open or write only sets the stream's
  // state; neither reaches the caller.
  try {
    const std::filesystem::path path = LogFilePath(appDir, when.date());
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const std::string line = LogLine(when, message);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  } catch (...) {
  }
}

} // namespace zarvelin
