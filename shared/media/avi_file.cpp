/*
 * Writes AVI files sample by sample, and parses them back into streams and sample positions.
 * AviWriter wants Open, then WriteSample for each sample, then Close: Open lays down headers with
 * provisional sizes and counts, and Close appends the index and writes the headers again in place
 * with the final figures. AviReader works on an AviByteSource, held in memory or read from a file.
 * Its Open checks the chunk structure and the formats and builds a list of sample positions for
 * each stream, through which ReadSample later fetches the bytes.
 */
#include "shared/media/avi_file.h"
#include "shared/media/le_bytes.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace zarvelin {

namespace {

void PutTag(std::vector<std::uint8_t> &v, const char *tag) {
  v.insert(v.end(), tag, tag + 4);
}
// The stored size leaves out the zero byte that pads an odd body.
void PutChunk(std::vector<std::uint8_t> &v, const char *tag, std::span<const std::uint8_t> body) {
  PutTag(v, tag);
  LeAppend32(v, static_cast<std::uint32_t>(body.size()));
  v.insert(v.end(), body.begin(), body.end());
  if (body.size() & 1)
    v.push_back(0);
}

// Lets callers report and return false in one statement, with or without a place for the reason.
bool Fail(std::string *error, std::string why) {
  if (error != nullptr)
    *error = std::move(why);
  return false;
}

constexpr std::uint32_t Tag(const char *s) {
  return FourCC(s[0], s[1], s[2], s[3]);
}

// "NNxx": the stream number of a movi chunk id, or -1.
int StreamOfChunk(std::uint32_t ckid) {
  // The id is read little-endian, so its first character is the lowest byte: "01wb" gives stream
  // 1. The last two characters are not looked at.
  const int a = static_cast<int>(ckid & 0xFF) - '0';
  const int b = static_cast<int>((ckid >> 8) & 0xFF) - '0';
  if (a < 0 || a > 9 || b < 0 || b > 9)
    return -1;
  return a * 10 + b;
}

// Changes the four characters one by one, so "xvid" and "XviD" both become "XVID". Going through
// unsigned char keeps bytes above 127 in the range toupper accepts.
std::uint32_t UpperFourCC(std::uint32_t v) {
  std::uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>(v >> (8 * i));
    out |= static_cast<std::uint32_t>(std::toupper(c)) << (8 * i);
  }
  return out;
}

} // namespace

// ---------------------------------------------------------------- writer

AviWriter::~AviWriter() {
  // Completes a file that is still open, so the index and final sizes are attempted even without
  // an explicit Close; the result is lost here.
  if (file_ != nullptr)
    Close();
}

// Creates the file and writes everything up to the movi tag. The counts are reset before
// HeaderList runs, since it reads them. If the headers cannot be written, the file is closed and
// file_ cleared, so Open can be tried again.
bool AviWriter::Open(const std::filesystem::path &path, std::vector<AviStreamHeader> streams,
                     bool exclusive, std::string *error) {
  if (file_ != nullptr)
    return Fail(error, "already open");
  // Chunk ids carry the stream number as two decimal digits.
  if (streams.empty() || streams.size() > 99)
    return Fail(error, "bad stream count");
  // With "x" fopen fails when the file already exists, where plain "wb" would empty it.
  file_ = std::fopen(path.c_str(), exclusive ? "wbx" : "wb");
  if (file_ == nullptr)
    return Fail(error, std::string("cannot create file: ") + std::strerror(errno));
  streams_ = std::move(streams);
  samples_.assign(streams_.size(), 0);
  chunks_.assign(streams_.size(), 0);
  index_.clear();
  size_ = 0;
  maxChunk_ = 0;
  failed_ = false;
  std::vector<std::uint8_t> head;
  PutTag(head, "RIFF");
  LeAppend32(head, 0); // patched at Close
  PutTag(head, "AVI ");
  const std::vector<std::uint8_t> hdrl = HeaderList();
  head.insert(head.end(), hdrl.begin(), hdrl.end());
  PutTag(head, "LIST");
  LeAppend32(head, 0); // patched at Close
  // Index offsets count from this position, and the size field of the movi list is the four bytes
  // before it.
  moviTagAt_ = head.size();
  PutTag(head, "movi");
  if (!Put(head.data(), head.size())) {
    std::fclose(file_);
    file_ = nullptr;
    return Fail(error, "cannot write the headers");
  }
  return true;
}

// Builds the header list for both Open and Close. Its length depends on the number of streams,
// their formats and names, none of which WriteSample or SetScale changes, so the copy made at
// Close exactly covers the first one. Counts, scale and largest chunk sit in fields of fixed
// width.
std::vector<std::uint8_t> AviWriter::HeaderList() const {
  std::uint32_t usPerFrame = 0;
  std::uint32_t width = 0, height = 0, frames = 0;
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const AviStreamHeader &s = streams_[i];
    // The first video stream with a rate supplies frame time, picture size and frame count; with
    // sound alone they stay 0.
    if (s.type == kAviStreamVideo && s.rate != 0) {
      // Microseconds per frame, rounded down: scale 1001 and rate 30000 give 33366. The product is
      // taken in 64 bits because it can exceed 32.
      usPerFrame =
          static_cast<std::uint32_t>(static_cast<std::uint64_t>(s.scale) * 1000000u / s.rate);
      width = static_cast<std::uint32_t>(std::max(0, s.frameRight - s.frameLeft));
      height = static_cast<std::uint32_t>(std::max(0, s.frameBottom - s.frameTop));
      frames = samples_.empty() ? 0 : samples_[i];
      break;
    }
  }
  std::vector<std::uint8_t> avih;
  LeAppend32(avih, usPerFrame);
  LeAppend32(avih, 0); // max bytes per second
  LeAppend32(avih, 0); // padding granularity
  LeAppend32(avih, kAviHasIndex);
  LeAppend32(avih, frames);
  LeAppend32(avih, 0); // initial frames
  LeAppend32(avih, static_cast<std::uint32_t>(streams_.size()));
  LeAppend32(avih, maxChunk_);
  LeAppend32(avih, width);
  LeAppend32(avih, height);
  // These four words bring avih to 56 bytes, the least that AviReader accepts.
  for (int i = 0; i < 4; ++i)
    LeAppend32(avih, 0);

  std::vector<std::uint8_t> body;
  PutTag(body, "hdrl");
  PutChunk(body, "avih", avih);
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const AviStreamHeader &s = streams_[i];
    std::vector<std::uint8_t> strh;
    LeAppend32(strh, s.type);
    LeAppend32(strh, s.handler);
    LeAppend32(strh, 0); // flags
    LeAppend16(strh, 0); // priority
    LeAppend16(strh, 0); // language
    LeAppend32(strh, 0); // initial frames
    LeAppend32(strh, s.scale);
    LeAppend32(strh, s.rate);
    LeAppend32(strh, 0); // start
    LeAppend32(strh, samples_.empty() ? 0 : samples_[i]);
    // The largest chunk of this stream so far, which the reader takes as its suggested buffer
    // size.
    LeAppend32(strh, chunks_.empty() ? 0 : chunks_[i]);
    LeAppend32(strh, 0xFFFFFFFFu); // quality: default
    LeAppend32(strh, s.sampleSize);
    // The rectangle fills bytes 48 to 55 with 16 bits per side, so wider values are cut to their
    // low half.
    LeAppend16(strh, static_cast<std::uint16_t>(s.frameLeft));
    LeAppend16(strh, static_cast<std::uint16_t>(s.frameTop));
    LeAppend16(strh, static_cast<std::uint16_t>(s.frameRight));
    LeAppend16(strh, static_cast<std::uint16_t>(s.frameBottom));
    std::vector<std::uint8_t> strl;
    PutTag(strl, "strl");
    PutChunk(strl, "strh", strh);
    PutChunk(strl, "strf", s.format);
    // The name is stored with a closing zero, at which the reader stops.
    if (!s.name.empty()) {
      std::vector<std::uint8_t> name(s.name.begin(), s.name.end());
      name.push_back(0);
      PutChunk(strl, "strn", name);
    }
    PutChunk(body, "LIST", strl);
  }
  std::vector<std::uint8_t> list;
  PutTag(list, "LIST");
  LeAppend32(list, static_cast<std::uint32_t>(body.size()));
  list.insert(list.end(), body.begin(), body.end());
  return list;
}

// Appends at the current file position. size_ grows only after a complete write, and a short one
// sets failed_, which blocks later calls.
bool AviWriter::Put(const void *data, std::size_t n) {
  if (failed_ || file_ == nullptr)
    return false;
  if (n != 0 && std::fwrite(data, 1, n, file_) != n) {
    failed_ = true;
    return false;
  }
  size_ += n;
  return true;
}

// Overwrites bytes already in the file, so size_ is left alone. The file position moves, which is
// why Close patches only after the index has been appended.
bool AviWriter::PutAt(std::uint64_t at, const void *data, std::size_t n) {
  if (std::fseek(file_, static_cast<long>(at), SEEK_SET) != 0 ||
      std::fwrite(data, 1, n, file_) != n) {
    failed_ = true;
    return false;
  }
  return true;
}

// Appends one sample as a chunk, then records it in the index and the counts. A bad stream number
// or an oversized sample is refused before anything is written; once a write has failed, every
// later call is refused until the file is opened anew.
bool AviWriter::WriteSample(std::size_t stream, std::span<const std::uint8_t> data, bool keyFrame,
                            std::uint32_t samples) {
  if (file_ == nullptr || failed_ || stream >= streams_.size() ||
      data.size() > kAviMaxSampleBytes) {
    return false;
  }
  const std::uint64_t padded = data.size() + (data.size() & 1);
  // The chunk, its index entry and the idx1 header must all fit.
  const std::uint64_t after = size_ + 8 + padded + 8 + (index_.size() + 1) * 16;
  // With 1000 bytes written, 2 index entries and a 5-byte sample, the total is 1000 + 8 + 6 + 8 +
  // 3 * 16 = 1070. A refusal here does not set failed_, so a smaller sample may still fit and
  // Close can still succeed.
  if (after > maxBytes_)
    return false;
  // Sound chunks end in "wb" and all others in "dc", so sound in stream 1 gets "01wb".
  const char kind[2] = {streams_[stream].type == kAviStreamAudio ? 'w' : 'd',
                        streams_[stream].type == kAviStreamAudio ? 'b' : 'c'};
  const std::uint32_t ckid = FourCC(static_cast<char>('0' + stream / 10),
                                    static_cast<char>('0' + stream % 10), kind[0], kind[1]);
  std::vector<std::uint8_t> head;
  LeAppend32(head, ckid);
  LeAppend32(head, static_cast<std::uint32_t>(data.size()));
  // Taken before the chunk is written, so it points at the chunk's header. The first chunk gets 4,
  // because the movi tag itself takes four bytes.
  const auto offset = static_cast<std::uint32_t>(size_ - moviTagAt_);
  static const std::uint8_t zero = 0;
  if (!Put(head.data(), head.size()) || !Put(data.data(), data.size()) ||
      ((data.size() & 1) != 0 && !Put(&zero, 1))) {
    return false;
  }
  // Index and counts change only once header, data and pad are all written, so a broken chunk is
  // not listed.
  index_.push_back(
      {ckid, keyFrame ? kAviIndexKeyFrame : 0u, offset, static_cast<std::uint32_t>(data.size())});
  // The caller says how many samples the chunk holds, so the stream length can differ from the
  // number of chunks.
  samples_[stream] += samples;
  chunks_[stream] = std::max(chunks_[stream], static_cast<std::uint32_t>(data.size()));
  maxChunk_ = std::max(maxChunk_, static_cast<std::uint32_t>(data.size()));
  return true;
}

// The new scale reaches the file when Close builds the headers again. Zero and unknown streams are
// ignored.
void AviWriter::SetScale(std::size_t stream, std::uint32_t scale) {
  if (stream < streams_.size() && scale != 0)
    streams_[stream].scale = scale;
}

// The counts stay readable after Close, since they are reset by the next Open.
std::uint32_t AviWriter::SamplesWritten(std::size_t stream) const {
  return stream < samples_.size() ? samples_[stream] : 0;
}

// Appends the index, patches the RIFF size, the header list and the movi size, and closes the
// file. After an earlier write failure it still tries all this, but returns false.
bool AviWriter::Close() {
  if (file_ == nullptr)
    return false;
  // A failed write leaves the file position unknown: the index goes after
  // the last whole chunk.
  const bool hadFailure = failed_;
  // Put refuses to write while failed_ is set, so it is cleared for the index; hadFailure keeps
  // the verdict.
  failed_ = false;
  if (hadFailure)
    std::fseek(file_, static_cast<long>(size_), SEEK_SET);
  // Noted before the index is appended, because idx1 lies outside the movi list.
  const std::uint64_t moviEnd = size_;
  std::vector<std::uint8_t> idx;
  PutTag(idx, "idx1");
  LeAppend32(idx, static_cast<std::uint32_t>(index_.size() * 16));
  for (const IndexEntry &e : index_) {
    LeAppend32(idx, e.ckid);
    LeAppend32(idx, e.flags);
    LeAppend32(idx, e.offset);
    LeAppend32(idx, e.size);
  }
  bool ok = Put(idx.data(), idx.size());
  std::vector<std::uint8_t> word;
  // By now size_ includes the index. The RIFF size leaves out its own tag and size field, hence
  // the 8.
  LeAppend32(word, static_cast<std::uint32_t>(size_ - 8));
  ok = ok && PutAt(4, word.data(), 4);
  const std::vector<std::uint8_t> hdrl = HeaderList();
  // The header list starts right after the 12 bytes of "RIFF", size and "AVI ".
  ok = ok && PutAt(12, hdrl.data(), hdrl.size());
  word.clear();
  // A list size includes the list type, so a file without samples gets 4.
  LeAppend32(word, static_cast<std::uint32_t>(moviEnd - moviTagAt_));
  ok = ok && PutAt(moviTagAt_ - 4, word.data(), 4);
  // fclose stands first so that it runs even when an earlier step failed. Its result counts
  // because buffered bytes may reach the file only now.
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok && !hadFailure;
}

// ---------------------------------------------------------------- sources

namespace {

class MemorySource final : public AviByteSource {
public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t at, void *out, std::size_t n) override {
    // Comparing with what is left, not with at + n, keeps a large n from wrapping the sum.
    if (at > bytes_.size() || n > bytes_.size() - at)
      return false;
    // An empty vector may hand out a null pointer, which memcpy must not be given even for no
    // bytes.
    if (n != 0)
      std::memcpy(out, bytes_.data() + at, n);
    return true;
  }

private:
  std::vector<std::uint8_t> bytes_;
};

// pread on one descriptor: the player's video and sound threads read the
// same file at once.
class FileSource final : public AviByteSource {
public:
  // Takes ownership of the descriptor, which the destructor closes.
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t at, void *out, std::size_t n) override {
    if (at > size_ || n > size_ - at)
      return false;
    auto *p = static_cast<std::uint8_t *>(out);
    while (n > 0) {
      // pread may deliver fewer bytes than asked, so the loop moves on by what it got until n
      // reaches 0.
      const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(at));
      // A call interrupted by a signal is simply repeated.
      if (got < 0 && errno == EINTR)
        continue;
      // Zero means the file now ends before the size noted at opening; that fails like a read
      // error.
      if (got <= 0)
        return false;
      p += got;
      at += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

private:
  int fd_;
  std::uint64_t size_;
};

} // namespace

std::unique_ptr<AviByteSource> AviMemorySource(std::vector<std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

std::unique_ptr<AviByteSource> AviFileSource(const std::filesystem::path &path,
                                             std::string *error) {
  std::error_code ec;
  // With the error_code overload, a missing path gives false here and does not throw.
  if (!std::filesystem::is_regular_file(path, ec)) {
    Fail(error, "not a file");
    return nullptr;
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    Fail(error, "cannot read the file size");
    return nullptr;
  }
  // O_CLOEXEC keeps the descriptor from passing to programs started with exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail(error, std::string("cannot open file: ") + std::strerror(errno));
    return nullptr;
  }
  return std::make_unique<FileSource>(fd, size);
}

// ---------------------------------------------------------------- reader

namespace {

struct Chunk {
  std::uint32_t id = 0;
  std::uint32_t size = 0;
  std::uint64_t body = 0; // first byte after the 8-byte header
};

// Walks the chunks of [begin, end): each header and body must lie inside.
class ChunkWalker {
public:
  ChunkWalker(AviByteSource &src, std::uint64_t begin, std::uint64_t end)
      : src_(src), pos_(begin), end_(end) {}

  // False at the end; sets *error (and returns false) on a bad chunk.
  bool Next(Chunk &c, std::string *error, bool &bad) {
    // Next returns false both at the end and on an error; bad tells them apart, so callers have to
    // test it after their loop.
    bad = false;
    // Fewer than 8 bytes left cannot hold a header and count as the end, not as an error.
    if (pos_ + 8 > end_)
      return false;
    std::uint8_t h[8];
    if (!src_.Read(pos_, h, 8)) {
      bad = true;
      return Fail(error, "truncated chunk header");
    }
    c.id = LeRead32(h);
    c.size = LeRead32(h + 4);
    c.body = pos_ + 8;
    // The test above has put c.body at or before end_, so this subtraction cannot wrap.
    if (c.size > end_ - c.body) {
      bad = true;
      return Fail(error, "chunk past its parent");
    }
    // When the last odd chunk lacks its pad byte this steps one past end_, and the next call then
    // reports a normal end.
    pos_ = c.body + c.size + (c.size & 1);
    return true;
  }

private:
  AviByteSource &src_;
  std::uint64_t pos_;
  std::uint64_t end_;
};

// The walker has already held c.size against the parent chunk, which bounds this allocation by the
// size of the source.
bool ReadBody(AviByteSource &src, const Chunk &c, std::vector<std::uint8_t> &out) {
  out.resize(c.size);
  return src.Read(c.body, out.data(), c.size);
}

constexpr std::size_t kMaxStreams = 99;
constexpr std::uint32_t kMaxFormatBytes = 64 * 1024;

} // namespace

// Works in four steps: the RIFF header, a walk that reads the stream headers and notes where movi
// and idx1 lie, a check of each stream's format, and the sample lists. Earlier results are cleared
// first, but a failed Open can leave streams partly filled, so use them only after it returned
// true.
bool AviReader::Open(std::unique_ptr<AviByteSource> source, std::string *error) {
  src_ = std::move(source);
  streams_.clear();
  video_ = audio_ = -1;
  usPerFrame_ = 0;
  if (!src_)
    return Fail(error, "no file");
  AviByteSource &src = *src_;
  std::uint8_t head[12];
  if (src.Size() < 12 || !src.Read(0, head, 12) || LeRead32(head) != Tag("RIFF") ||
      LeRead32(head + 8) != Tag("AVI ")) {
    return Fail(error, "not a RIFF AVI file");
  }
  // The size field leaves out the 8 bytes before its end. Bytes of the file beyond riffEnd are
  // ignored.
  const std::uint64_t riffEnd = 8ull + LeRead32(head + 4);
  if (riffEnd > src.Size())
    return Fail(error, "truncated: the RIFF size is past the end of the file");

  // These flags make the first header list, movi list and idx1 count; repeated ones are skipped.
  bool haveHdrl = false, haveMovi = false, haveIdx = false;
  std::uint64_t moviTag = 0, moviEnd = 0;
  Chunk idx1;
  ChunkWalker top(src, 12, riffEnd);
  Chunk c;
  bool bad = false;
  std::vector<std::uint8_t> body;
  while (top.Next(c, error, bad)) {
    if (c.id == Tag("LIST")) {
      if (c.size < 4)
        return Fail(error, "LIST without a type");
      std::uint8_t t[4];
      if (!src.Read(c.body, t, 4))
        return Fail(error, "truncated LIST");
      const std::uint32_t type = LeRead32(t);
      if (type == Tag("hdrl") && !haveHdrl) {
        haveHdrl = true;
        // The list type takes the first 4 bytes of the body, so the inner chunks begin after it.
        ChunkWalker hw(src, c.body + 4, c.body + c.size);
        Chunk h;
        bool haveAvih = false;
        while (hw.Next(h, error, bad)) {
          if (h.id == Tag("avih")) {
            if (h.size < 56 || !ReadBody(src, h, body))
              return Fail(error, "avih under 56 bytes");
            // Only the frame time is taken from avih; the streams are counted by their own lists
            // below.
            usPerFrame_ = LeRead32(body.data());
            haveAvih = true;
          } else if (h.id == Tag("LIST")) {
            std::uint8_t lt[4];
            if (h.size < 4 || !src.Read(h.body, lt, 4))
              return Fail(error, "LIST without a type");
            if (LeRead32(lt) != Tag("strl"))
              continue;
            if (streams_.size() >= kMaxStreams)
              return Fail(error, "too many streams");
            AviStream s;
            bool haveStrh = false, haveStrf = false;
            ChunkWalker sw(src, h.body + 4, h.body + h.size);
            Chunk sc;
            while (sw.Next(sc, error, bad)) {
              if (sc.id == Tag("strh")) {
                if (sc.size < 48 || !ReadBody(src, sc, body))
                  return Fail(error, "strh under 48 bytes");
                // The offsets match the order in which HeaderList writes: scale at 20, rate at 24,
                // length at 32, buffer size at 36 and sample size at 44.
                const std::uint8_t *p = body.data();
                s.header.type = LeRead32(p);
                s.header.handler = LeRead32(p + 4);
                s.header.scale = LeRead32(p + 20);
                s.header.rate = LeRead32(p + 24);
                s.header.length = LeRead32(p + 32);
                s.header.suggestedBufferSize = LeRead32(p + 36);
                s.header.sampleSize = LeRead32(p + 44);
                // A strh of 48 to 55 bytes is accepted without its rectangle, which then keeps its
                // default.
                if (sc.size >= 56) {
                  // The cast to a signed 16-bit value brings negative coordinates back.
                  s.header.frameLeft = static_cast<std::int16_t>(LeRead16(p + 48));
                  s.header.frameTop = static_cast<std::int16_t>(LeRead16(p + 50));
                  s.header.frameRight = static_cast<std::int16_t>(LeRead16(p + 52));
                  s.header.frameBottom = static_cast<std::int16_t>(LeRead16(p + 54));
                }
                haveStrh = true;
              } else if (sc.id == Tag("strf")) {
                if (sc.size > kMaxFormatBytes)
                  return Fail(error, "strf too large");
                if (!ReadBody(src, sc, s.header.format))
                  return Fail(error, "truncated strf");
                haveStrf = true;
              } else if (sc.id == Tag("strn")) {
                // A name that is too long or cannot be read is passed over without failing the
                // stream. Without a zero byte the whole body becomes the name.
                if (sc.size <= 256 && ReadBody(src, sc, body))
                  s.header.name.assign(body.begin(), std::find(body.begin(), body.end(), 0));
              }
            }
            // Tested before the outer walk goes on, because its next call to Next resets bad.
            if (bad)
              return false;
            if (!haveStrh || !haveStrf)
              return Fail(error, "stream without strh or strf");
            // The order of the lists sets the stream numbers that chunk ids refer to.
            streams_.push_back(std::move(s));
          }
        }
        if (bad)
          return false;
        if (!haveAvih)
          return Fail(error, "no avih");
      } else if (type == Tag("movi") && !haveMovi) {
        haveMovi = true;
        moviTag = c.body;
        moviEnd = c.body + c.size;
      }
    } else if (c.id == Tag("idx1") && !haveIdx) {
      // Only noted here, since its entries can be checked only once the streams and the bounds of
      // movi are known.
      haveIdx = true;
      idx1 = c;
    }
  }
  if (bad)
    return false;
  if (!haveHdrl)
    return Fail(error, "no header list");
  if (!haveMovi)
    return Fail(error, "no movi list");

  // The formats: what is not ours to render fails the whole file.
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    AviStream &s = streams_[i];
    const std::vector<std::uint8_t> &f = s.header.format;
    if (s.header.type == kAviStreamVideo) {
      if (f.size() < kBitmapInfoHeaderSize)
        return Fail(error, "video format under 40 bytes");
      // The result is dereferenced directly, so the length test above has to come first.
      s.picture = *ParseBitmapInfoHeader(f.data(), f.size());
      const TBitmapInfoHeader &b = s.picture;
      if (b.biWidth <= 0 || b.biWidth > kAviMaxPictureSide || b.biHeight <= 0 ||
          b.biHeight > kAviMaxPictureSide) {
        return Fail(error, "picture size out of range");
      }
      // Codec names match in any letter case, while the RGB test uses the value as stored.
      const std::uint32_t comp = UpperFourCC(b.biCompression);
      if (b.biCompression == kBiRgb && b.biBitCount == 24) {
        s.codec = AviVideoCodec::Rgb24;
      } else if (comp == FourCC('X', 'V', 'I', 'D') || comp == FourCC('D', 'I', 'V', 'X')) {
        s.codec = AviVideoCodec::Xvid;
      } else {
        return Fail(error, "cannot render this video format");
      }
      if (s.header.scale == 0 || s.header.rate == 0)
        return Fail(error, "video stream without a rate");
      // The first video stream is kept as the chosen one, but later ones must pass the same
      // checks.
      if (video_ < 0)
        video_ = static_cast<int>(i);
    } else if (s.header.type == kAviStreamAudio) {
      if (f.size() < 16)
        return Fail(error, "sound format under 16 bytes");
      s.formatTag = LeRead16(f.data());
      s.channels = LeRead16(f.data() + 2);
      s.samplesPerSec = LeRead32(f.data() + 4);
      s.avgBytesPerSec = LeRead32(f.data() + 8);
      s.blockAlign = LeRead16(f.data() + 12);
      s.bitsPerSample = LeRead16(f.data() + 14);
      if (s.samplesPerSec == 0 || s.samplesPerSec > 1000000)
        return Fail(error, "sound rate out of range");
      if (s.formatTag == 1) {
        // The block must agree with the other fields: 16-bit stereo needs 2 * 16 / 8 = 4 bytes.
        if ((s.channels != 1 && s.channels != 2) ||
            (s.bitsPerSample != 8 && s.bitsPerSample != 16) ||
            s.blockAlign != s.channels * s.bitsPerSample / 8) {
          return Fail(error, "cannot render this PCM format");
        }
      } else if (s.formatTag == 0x31) {
        if (s.channels != 1 || s.blockAlign != 65)
          return Fail(error, "cannot render this GSM format");
      } else {
        return Fail(error, "cannot render this sound format");
      }
      if (audio_ < 0)
        audio_ = static_cast<int>(i);
    }
  }
  // Streams of other types are let through above, but a file needs at least one of video or sound.
  if (video_ < 0 && audio_ < 0)
    return Fail(error, "no stream to play");

  // Adds a sample to the stream its id names. An id without a known stream number is skipped with
  // true, so the scan goes on; false ends Open.
  auto add = [&](std::uint32_t ckid, std::uint32_t flags, std::uint64_t dataAt,
                 std::uint32_t size) {
    const int n = StreamOfChunk(ckid);
    if (n < 0 || static_cast<std::size_t>(n) >= streams_.size())
      return true;
    if (size > kAviMaxSampleBytes)
      return Fail(error, "sample over 16 MiB");
    streams_[static_cast<std::size_t>(n)].samples.push_back(
        {dataAt, size, (flags & kAviIndexKeyFrame) != 0});
    return true;
  };

  // An index too short for one 16-byte entry is treated like none, and the movi list is walked.
  if (haveIdx && idx1.size >= 16) {
    // The division drops a trailing partial entry: 40 bytes give 2 entries.
    const std::uint64_t count = idx1.size / 16;
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(count * 16));
    if (!src.Read(idx1.body, entries.data(), entries.size()))
      return Fail(error, "truncated idx1");
    // Offsets count from the "movi" tag; some writers give file offsets.
    std::uint64_t base = moviTag;
    {
      // The first entry decides for the whole index. Only if its id is not found counting from the
      // movi tag, but is found at the plain file offset, does base become 0.
      const std::uint32_t ckid = LeRead32(entries.data());
      const std::uint64_t off = LeRead32(entries.data() + 8);
      std::uint8_t id[4];
      if (!(src.Read(moviTag + off, id, 4) && LeRead32(id) == ckid) && src.Read(off, id, 4) &&
          LeRead32(id) == ckid) {
        base = 0;
      }
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t *e = entries.data() + i * 16;
      const std::uint64_t at = base + LeRead32(e + 8);
      const std::uint32_t size = LeRead32(e + 12);
      // Each entry must lie between the end of the movi tag and the end of the list, its 8-byte
      // header included. The sums are 64-bit, so 32-bit offsets and sizes cannot wrap them.
      if (at < moviTag + 4 || at + 8 + size > moviEnd)
        return Fail(error, "idx1 entry past movi");
      // The entry points at the chunk header, so the data starts 8 bytes on. The size comes from
      // the index, not from that header.
      if (!add(LeRead32(e), LeRead32(e + 4), at + 8, size))
        return false;
    }
  } else {
    // No index: the chunks of movi (and of its "rec " lists) in order.
    std::function<bool(std::uint64_t, std::uint64_t, int)> walk = [&](std::uint64_t b,
                                                                      std::uint64_t e, int depth) {
      ChunkWalker mw(src, b, e);
      Chunk m;
      while (mw.Next(m, error, bad)) {
        if (m.id == Tag("LIST")) {
          // Lists of any type are entered, but only down to four levels, which bounds the
          // recursion; deeper ones are skipped.
          if (depth < 4 && m.size >= 4 && !walk(m.body + 4, m.body + m.size, depth + 1))
            return false;
          continue;
        }
        // Plain chunks carry no key frame mark, so without an index each sample is taken as a key
        // frame.
        if (!add(m.id, kAviIndexKeyFrame, m.body, m.size))
          return false;
      }
      // The loop also stops on a broken chunk, and that must not pass for the end of the list.
      return !bad;
    };
    if (!walk(moviTag + 4, moviEnd, 0))
      return false;
  }
  return true;
}

// Works from the positions that Open collected. An unknown stream or index gives false with out
// untouched, whereas a failed read leaves it already resized. An empty sample succeeds with an
// empty buffer.
bool AviReader::ReadSample(std::size_t stream, std::size_t index, std::vector<std::uint8_t> &out) {
  if (!src_ || stream >= streams_.size() || index >= streams_[stream].samples.size())
    return false;
  const AviSampleRef &r = streams_[stream].samples[index];
  out.resize(r.size);
  return src_->Read(r.offset, out.data(), r.size);
}

} // namespace zarvelin
