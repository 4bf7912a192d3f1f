/*
 * Turns the bytes of a RIFF WAVE file into a format and its sample data, and builds such bytes
 * again. ReadWavFile loads the whole file into memory and hands it to ParseWav, which walks the
 * chunks after the 12-byte header and gathers into locals. The caller's WavData is filled only
 * when both a format and data were found, so a failure leaves it as it was. In the other
 * direction, the BuildWav that takes a format chooses the length of the fmt body and lets the
 * second overload lay out the file.
 */
#include "shared/deaudio/wav_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace zarvelin {

namespace {

std::uint32_t Le32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void Put32(std::vector<std::uint8_t> &v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) {
    v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  }
}

void PutTag(std::vector<std::uint8_t> &v, const char *tag) {
  for (int i = 0; i < 4; ++i) {
    v.push_back(static_cast<std::uint8_t>(tag[i]));
  }
}

// Returns false so that a caller can give its reason and leave in one statement; a null error just
// drops the reason.
bool Fail(std::string *error, const char *why) {
  if (error != nullptr) {
    *error = why;
  }
  return false;
}

} // namespace

bool ParseWav(std::span<const std::uint8_t> bytes, WavData &out, std::string *error) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return Fail(error, "not a RIFF WAVE file");
  }
  // The RIFF size may be wrong in files from careless writers: the chunks
  // are walked within the bytes actually present.
  std::size_t pos = 12;
  bool haveFmt = false;
  bool haveData = false;
  TdeWaveFormat format;
  std::vector<std::uint8_t> data;
  // A rest of under 8 bytes cannot hold a chunk header and ends the walk. Because body is then
  // within the input, the subtraction for avail cannot wrap.
  while (pos + 8 <= bytes.size()) {
    const std::uint8_t *h = bytes.data() + pos;
    std::uint32_t size = Le32(h + 4);
    std::size_t body = pos + 8;
    std::size_t avail = bytes.size() - body;
    if (std::memcmp(h, "fmt ", 4) == 0) {
      // 16 bytes is the header without its extra size field. Unlike data, a format that runs past
      // the bytes present is refused, not cut.
      if (size < 16 || size > avail) {
        return Fail(error, "bad fmt chunk size");
      }
      std::uint8_t buf[TdeWaveFormat::kBufferSize] = {};
      std::size_t n = std::min<std::size_t>(size, TdeWaveFormat::kBufferSize);
      std::memcpy(buf, bytes.data() + body, n);
      std::uint16_t extra = 0;
      // A body of 16 or 17 bytes has no whole extra size field, so extra stays 0 and is written
      // over whatever byte 16 received.
      if (size >= 18) {
        extra = static_cast<std::uint16_t>(buf[16] | (buf[17] << 8));
        // The extra bytes must lie inside the chunk: an extra size of 2 needs at least 20 bytes.
        if (extra > TdeWaveFormat::kMaxExtraSize || 18u + extra > size) {
          return Fail(error, "bad extra size in fmt chunk");
        }
      }
      buf[16] = static_cast<std::uint8_t>(extra);
      buf[17] = static_cast<std::uint8_t>(extra >> 8);
      // Bytes past the header and its extra bytes are not part of the format.
      std::memset(buf + 18 + extra, 0, TdeWaveFormat::kBufferSize - 18 - extra);
      // Length and extra size already meet the conditions that LoadFormatBuffer throws on. A later
      // fmt chunk replaces an earlier one.
      format.LoadFormatBuffer(std::span<const std::uint8_t>(buf, sizeof buf));
      haveFmt = true;
    } else if (std::memcmp(h, "data", 4) == 0) {
      // A data chunk longer than the file is cut to what is there.
      std::size_t n = std::min<std::size_t>(size, avail);
      data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body),
                  bytes.begin() + static_cast<std::ptrdiff_t>(body + n));
      haveData = true;
      if (n < size) {
        break;
      }
    }
    // A pad byte follows an odd size: a body of 5 bytes puts the next header 6 bytes on. If that
    // lies past the input, the walk ends without an error of its own.
    std::size_t next = body + static_cast<std::size_t>(size) + (size & 1);
    if (next > bytes.size()) {
      break;
    }
    pos = next;
  }
  if (!haveFmt) {
    return Fail(error, "no fmt chunk");
  }
  if (!haveData) {
    return Fail(error, "no data chunk");
  }
  out.format = format;
  out.data = std::move(data);
  return true;
}

bool ReadWavFile(const std::string &path, WavData &out, std::string *error) {
  // Opening at the end lets tellg give the size, so the limit is applied before any buffer is
  // allocated.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return Fail(error, "cannot open file");
  }
  std::streamoff size = in.tellg();
  // A failed tellg gives -1, which is refused here too.
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxWavFileBytes) {
    return Fail(error, "file too large");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char *>(bytes.data()), size)) {
    return Fail(error, "cannot read file");
  }
  return ParseWav(bytes, out, error);
}

std::vector<std::uint8_t> BuildWav(const TdeWaveFormat &format,
                                   std::span<const std::uint8_t> data) {
  // Plain PCM gets the short body without an extra size field. Other formats include it, so GSM
  // with 2 extra bytes takes 20.
  std::uint32_t fmtSize = format.IsPcm() && format.ExtraSize() == 0
                              ? 16u
                              : static_cast<std::uint32_t>(18 + format.ExtraSize());
  return BuildWav(std::span<const std::uint8_t>(format.Buffer(), fmtSize), data);
}

std::vector<std::uint8_t> BuildWav(std::span<const std::uint8_t> fmtBody,
                                   std::span<const std::uint8_t> data) {
  const auto fmtSize = static_cast<std::uint32_t>(fmtBody.size());
  // Every chunk starts on an even offset: a chunk of odd size (a format
  // with an odd number of extra bytes, odd data) is followed by a pad byte
  // that its size does not count.
  const std::uint32_t fmtPad = fmtSize & 1;
  std::vector<std::uint8_t> v;
  v.reserve(8 + 4 + 8 + fmtSize + fmtPad + 8 + data.size() + 1);
  PutTag(v, "RIFF");
  // The RIFF size counts what follows its own field: a 16-byte format and 5 data bytes give 4 + 8
  // + 16 + 0 + 8 + 5 + 1 = 42, in a file of 50 bytes.
  Put32(v,
        static_cast<std::uint32_t>(4 + 8 + fmtSize + fmtPad + 8 + data.size() + (data.size() & 1)));
  PutTag(v, "WAVE");
  PutTag(v, "fmt ");
  Put32(v, fmtSize);
  v.insert(v.end(), fmtBody.begin(), fmtBody.end());
  if (fmtPad != 0) {
    v.push_back(0);
  }
  PutTag(v, "data");
  Put32(v, static_cast<std::uint32_t>(data.size()));
  v.insert(v.end(), data.begin(), data.end());
  if (data.size() & 1) {
    v.push_back(0);
  }
  return v;
}

} // namespace zarvelin
