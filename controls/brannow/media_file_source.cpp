/*
 * Turns a name into one playable source. Open sorts names into disc addresses and files, then uses
 * a file's first bytes, not its extension, to choose between a CD stub, a MIDI tune and the FFmpeg
 * decoder. The chosen opener returns the implementation kept in impl_ and fills a MediaProbe, from
 * which Open derives the picture header and the sound format. OpenVideo and OpenSound forward to
 * impl_, so they give null until an Open has succeeded. PcmBlocker is independent of that path and
 * cuts decoded PCM into blocks of whole frames.
 */
#include "controls/brannow/media_file_source.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "controls/brannow/cd_track.h"
#include "controls/brannow/media_av_file.h"
#include "controls/brannow/midi_synth.h"

namespace zarvelin {

namespace {

bool SourceFail(std::string *error, std::string why) {
  if (error != nullptr)
    *error = std::move(why);
  return false;
}

void PutLe16(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLe32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A file shorter than `count` still succeeds, with `out` cut to what was read. Running into the
// end sets eofbit and failbit, so only bad() is taken as a failure; a caller that needs exactly
// `count` bytes must compare the size itself, as Open does for MIDI.
bool ReadHead(const std::filesystem::path &path, std::vector<std::uint8_t> &out,
              std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out.resize(count);
  in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(count));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return !in.bad();
}

} // namespace

MediaNameKind MediaNameKindOf(const std::string &name) {
  constexpr std::string_view kScheme = "cdda://";
  if (name.size() >= kScheme.size() &&
      std::equal(kScheme.begin(), kScheme.end(), name.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return MediaNameKind::CdAddress;
  return MediaNameKind::File;
}

void PcmBlocker::SetSpec(const PcmSpec &spec) {
  // With 4-byte frames at 44100 Hz a block is 4410 * 4 = 17640 bytes. The floors of 1 keep Take
  // from dividing by zero and keep the block above zero for rates under 10.
  frame_ = std::max<std::size_t>(1, spec.FrameBytes());
  block_ = std::max<std::size_t>(1, spec.rate / 10) * frame_;
  pending_.clear();
  pos_ = 0;
}

void PcmBlocker::Append(const std::uint8_t *data, std::size_t size) {
  // Bytes already taken are dropped only once they make up half the buffer, so the remainder is
  // not moved on every call: with pos_ 17640 of 30000, the erase runs.
  if (pos_ > 0 && pos_ >= pending_.size() / 2) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  pending_.insert(pending_.end(), data, data + size);
}

bool PcmBlocker::Take(std::vector<std::uint8_t> &out, bool atEnd) {
  std::size_t n = pending_.size() - pos_;
  if (n < block_ && !atEnd)
    return false;
  n = std::min(n, block_);
  // Only whole frames leave the buffer. With 10 bytes left at the end and 4-byte frames, this call
  // gives 8 and the next finds 2, rounds to 0 and returns false, which ends a draining loop.
  n -= n % frame_;
  if (n == 0)
    return false;
  out.assign(pending_.begin() + static_cast<std::ptrdiff_t>(pos_),
             pending_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return true;
}

MediaFileSource::MediaFileSource() = default;
MediaFileSource::~MediaFileSource() = default;

bool MediaFileSource::Open(const std::string &name, const Options &options, std::string *error,
                           bool *missing) {
  MediaProbe probe;
  if (MediaNameKindOf(name) == MediaNameKind::CdAddress) {
    CdTrackAddress address;
    if (!ParseCdAddress(name, address, error))
      return false;
    impl_ = OpenCdTrack(address, probe, error, missing);
  } else {
    const std::filesystem::path path(name);
    std::error_code ec;
    if (name.empty() || !std::filesystem::is_regular_file(path, ec)) {
      if (missing != nullptr)
        *missing = true;
      return SourceFail(error, "no such file");
    }
    std::vector<std::uint8_t> head;
    // One byte more than a stub holds, so that the head of a longer file differs in size from a
    // stub.
    if (!ReadHead(path, head, kCdaStubBytes + 1))
      return SourceFail(error, "the file cannot be read");
    CdTrackAddress address;
    if (ParseCdaStub(head.data(), head.size(), address, nullptr)) {
      address.device = options.cdDevice;
      impl_ = OpenCdTrack(address, probe, error, nullptr);
    } else if (LooksLikeMidi(head.data(), head.size())) {
      const auto size = std::filesystem::file_size(path, ec);
      if (ec || size > kMaxMidiFileBytes)
        return SourceFail(error, "a MIDI file over 16 MiB");
      std::vector<std::uint8_t> bytes;
      if (!ReadHead(path, bytes, size) || bytes.size() != size)
        return SourceFail(error, "the file cannot be read");
      if (options.synth == nullptr)
        return SourceFail(error, "no synth for MIDI files");
      // The synth is stored through the caller's pointer, so later MIDI files reuse it and the
      // sound font is loaded once.
      if (!*options.synth) {
        *options.synth = MidiSynth::Make(kGeneralMidiSoundFont, error);
        if (!*options.synth)
          return false;
      }
      impl_ = OpenMidiMedia(**options.synth, std::move(bytes), probe, error);
    } else {
      impl_ = OpenAvMedia([name](std::string *e) { return OpenAvFileBytes(name, e); }, name,
                          bytesRead_, probe, error);
    }
  }
  if (!impl_)
    return false;
  hasVideo_ = probe.video;
  if (hasVideo_) {
    input_ = TBitmapInfoHeader{};
    input_.biSize = kBitmapInfoHeaderSize;
    input_.biWidth = probe.width;
    input_.biHeight = probe.height;
    input_.biPlanes = 1;
    input_.biBitCount = 24;
    input_.biCompression = kBiRgb;
    input_.biSizeImage = static_cast<std::uint32_t>(probe.width * probe.height * 3);
  }
  hasAudio_ = probe.audio;
  if (hasAudio_)
    SetAudio(probe.pcm);
  return true;
}

void MediaFileSource::SetAudio(const PcmSpec &pcm) {
  pcm_ = pcm;
  audioFormat_.fill(0); // cbSize 0 and the two bytes after it
  std::uint8_t *p = audioFormat_.data();
  PutLe16(p, 1); // PCM
  PutLe16(p + 2, pcm.channels);
  PutLe32(p + 4, pcm.rate);
  PutLe32(p + 8, pcm.rate * pcm.FrameBytes());
  PutLe16(p + 12, pcm.FrameBytes());
  PutLe16(p + 14, pcm.bits);
}

std::unique_ptr<MediaVideoReader> MediaFileSource::OpenVideo() {
  return impl_ && hasVideo_ ? impl_->OpenVideo() : nullptr;
}

std::unique_ptr<MediaSoundReader> MediaFileSource::OpenSound() {
  return impl_ && hasAudio_ ? impl_->OpenSound() : nullptr;
}

} // namespace zarvelin
