#include "controls/brannow/media_file_source.h"

#include <algorithm>
#include <cstring>

#include "shared/deaudio/wav_file.h"

namespace zarvelin {

namespace {

bool Fail(std::string *error, std::string why) {
  if (error != nullptr)
    *error = std::move(why);
  return false;
}

void Put16(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagGsm = 0x31;
constexpr std::size_t kGsmBlock = 65;
constexpr std::size_t kWavStep = 64 * 1024;

} // namespace

MediaFileSource::MediaFileSource() = default;
MediaFileSource::~MediaFileSource() = default;

bool MediaFileSource::Open(const std::filesystem::path &path, std::string *error) {
  auto src = AviFileSource(path, error);
  if (!src)
    return false;
  std::uint8_t head[12] = {};
  if (src->Size() < 12 || !src->Read(0, head, 12) || std::memcmp(head, "RIFF", 4) != 0)
    return Fail(error, "cannot render: not a RIFF file");
  if (std::memcmp(head + 8, "AVI ", 4) == 0)
    return OpenAvi(std::move(src), error);
  if (std::memcmp(head + 8, "WAVE", 4) == 0) {
    src.reset();
    return OpenWav(path, error);
  }
  return Fail(error, "cannot render: an unknown RIFF form");
}

bool MediaFileSource::OpenAvi(std::unique_ptr<AviByteSource> src, std::string *error) {
  if (!avi_.Open(std::move(src), error))
    return false;
  isAvi_ = true;
  if (avi_.VideoStream() >= 0) {
    videoStream_ = avi_.VideoStream();
    const AviStream &s = avi_.Streams()[static_cast<std::size_t>(videoStream_)];
    codec_ = s.codec;
    const int w = s.picture.biWidth;
    const int h = s.picture.biHeight;
    input_ = TBitmapInfoHeader{};
    input_.biSize = kBitmapInfoHeaderSize;
    input_.biWidth = w;
    input_.biHeight = h;
    input_.biPlanes = 1;
    input_.biBitCount = 24;
    input_.biCompression = kBiRgb;
    input_.biSizeImage = static_cast<std::uint32_t>(w * h * 3);
    frameMicros_ = static_cast<double>(s.header.scale) * 1e6 / s.header.rate;
    picture_.resize(static_cast<std::size_t>(w) * h * 3);
    if (codec_ == AviVideoCodec::Xvid) {
      XvidConfig config;
      config.frame_buffer_size = static_cast<std::size_t>(w) * h * 3;
      config.max_key_interval = 300;
      config.decode_at_start = true;
      xvid_ = std::make_unique<TZarvelinXVIDClass>(config);
      if (!xvid_->Open(w, h, 15))
        return Fail(error, "cannot render: the XviD decoder does not open for this picture");
    }
    hasVideo_ = true;
  }
  if (avi_.AudioStream() >= 0) {
    audioStream_ = avi_.AudioStream();
    const AviStream &s = avi_.Streams()[static_cast<std::size_t>(audioStream_)];
    if (!SetAudio(s.formatTag, s.channels, s.samplesPerSec, s.bitsPerSample, s.header.format,
                  error)) {
      return false;
    }
  }
  return true;
}

bool MediaFileSource::OpenWav(const std::filesystem::path &path, std::string *error) {
  WavData wav;
  if (!ReadWavFile(path.string(), wav, error))
    return false;
  const TdeWaveFormat &f = wav.format;
  std::vector<std::uint8_t> format(f.Buffer(), f.Buffer() + TdeWaveFormat::kHeaderSize + 2);
  if (!SetAudio(f.FormatTag(), f.Channels(), f.SamplesPerSec(), f.BitsPerSample(), format, error))
    return false;
  if (gsm_ && f.BlockAlign() != kGsmBlock)
    return Fail(error, "cannot render this GSM format");
  if (!gsm_ && f.BlockAlign() != pcm_.FrameBytes())
    return Fail(error, "cannot render this PCM format");
  wavData_ = std::move(wav.data);
  return true;
}

bool MediaFileSource::SetAudio(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                               std::uint16_t bits, const std::vector<std::uint8_t> &format,
                               std::string *error) {
  if (tag == kTagPcm) {
    pcm_ = PcmSpec{rate, channels, bits};
  } else if (tag == kTagGsm && channels == 1) {
    pcm_ = PcmSpec{rate, 1, 16};
    gsm_ = true;
    gsmCodec_ = std::make_unique<TdeCodec>();
  } else {
    return Fail(error, "cannot render this sound format");
  }
  if (!PcmSpecSupported(pcm_))
    return Fail(error, "cannot render this sound format");
  audioFormat_.fill(0);
  std::uint8_t *p = audioFormat_.data();
  Put16(p, kTagPcm);
  Put16(p + 2, pcm_.channels);
  Put32(p + 4, pcm_.rate);
  Put32(p + 8, pcm_.rate * pcm_.FrameBytes());
  Put16(p + 12, pcm_.FrameBytes());
  Put16(p + 14, pcm_.bits);
  // A PCM file's own two bytes after the header go along as they are.
  if (!gsm_ && format.size() >= 20) {
    p[18] = format[18];
    p[19] = format[19];
  }
  hasAudio_ = true;
  return true;
}

std::size_t MediaFileSource::VideoFrames() const {
  if (videoStream_ < 0)
    return 0;
  return avi_.Streams()[static_cast<std::size_t>(videoStream_)].samples.size();
}

const std::uint8_t *MediaFileSource::DecodeVideoFrame(std::size_t index) {
  if (!hasVideo_ || !avi_.ReadSample(static_cast<std::size_t>(videoStream_), index, sample_))
    return nullptr;
  const int w = input_.biWidth;
  const int h = input_.biHeight;
  const std::size_t row = static_cast<std::size_t>(w) * 3;
  if (codec_ == AviVideoCodec::Rgb24) {
    const std::size_t stride = (row + 3) & ~std::size_t{3};
    if (sample_.size() < stride * static_cast<std::size_t>(h))
      return nullptr; // shorter than a picture: dropped
    for (int y = 0; y < h; ++y)
      std::memcpy(picture_.data() + y * row, sample_.data() + y * stride, row);
    return picture_.data();
  }
  if (sample_.empty())
    return nullptr;
  const XvidDecodeResult r = xvid_->DecodeFrame(
      sample_.data(), sample_.size(), XVID_CSP_BGR | XVID_CSP_VFLIP, static_cast<int>(row));
  if (r.status != XvidDecodeStatus::Decoded)
    return nullptr;
  return xvid_->DecodedArea();
}

bool MediaFileSource::FillAudio() {
  std::span<const std::uint8_t> raw;
  if (isAvi_) {
    const auto stream = static_cast<std::size_t>(audioStream_);
    if (nextAudioSample_ >= avi_.Streams()[stream].samples.size())
      return false;
    if (!avi_.ReadSample(stream, nextAudioSample_++, audioSample_))
      return false;
    raw = audioSample_;
  } else {
    if (wavPos_ >= wavData_.size())
      return false;
    const std::size_t n = std::min(kWavStep, wavData_.size() - wavPos_);
    raw = std::span<const std::uint8_t>(wavData_.data() + wavPos_, n);
    wavPos_ += n;
  }
  if (pendingPos_ > 0 && pendingPos_ == pending_.size()) {
    pending_.clear();
    pendingPos_ = 0;
  } else if (pendingPos_ > (1u << 20)) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingPos_));
    pendingPos_ = 0;
  }
  if (!gsm_) {
    pending_.insert(pending_.end(), raw.begin(), raw.end());
    return true;
  }
  // Whole 65-byte blocks; a torn block at the end of a sample is dropped.
  std::int16_t samples[TdeCodec::kSamplesPerBlock];
  for (std::size_t at = 0; at + kGsmBlock <= raw.size(); at += kGsmBlock) {
    gsmCodec_->DecodeBlock(raw.data() + at, samples);
    const auto *b = reinterpret_cast<const std::uint8_t *>(samples);
    pending_.insert(pending_.end(), b, b + sizeof samples);
  }
  return true;
}

bool MediaFileSource::NextAudioBlock(std::vector<std::uint8_t> &out) {
  if (!hasAudio_)
    return false;
  const std::size_t frame = pcm_.FrameBytes();
  const std::size_t block = std::max<std::size_t>(1, pcm_.rate / 10) * frame;
  while (pending_.size() - pendingPos_ < block && FillAudio()) {
  }
  std::size_t n = std::min(block, pending_.size() - pendingPos_);
  n -= n % frame;
  if (n == 0)
    return false;
  out.assign(pending_.begin() + static_cast<std::ptrdiff_t>(pendingPos_),
             pending_.begin() + static_cast<std::ptrdiff_t>(pendingPos_ + n));
  pendingPos_ += n;
  return true;
}

} // namespace zarvelin
