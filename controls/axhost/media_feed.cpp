/*
 * Feeds a control with video frames and voice as a running call would. Start looks up the
 * control's members, prepares either an AVI file or the test picture encoder, hands over the
 * picture header and starts the timer. From then on Tick compares the elapsed clock with the
 * counts of frames and voice blocks already handed out, and sends what has fallen due. Frames pass
 * through SendFrame, which cuts them into pages, and tone blocks through SendVoiceBlock.
 */
#include "controls/axhost/media_feed.h"

#include <cmath>

#include "shared/media/bitmap_info_header.h"
#include "shared/media/test_pattern.h"

namespace zarvelin::axhost {

using namespace ax;

MediaFeed::MediaFeed(IControl &control) : control_(control) {
  QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
}

MediaFeed::~MediaFeed() = default;

bool MediaFeed::Start(const std::string &aviPath, std::string *error) {
  auto fail = [&](std::string why) {
    if (error != nullptr)
      *error = std::move(why);
    return false;
  };
  const ControlTables &t = control_.Tables();
  auto video = t.MemberId("SetVideoDate");
  auto voice = t.MemberId("SetAudioFileDate");
  auto head = t.MemberId("VideoInfoHead");
  if (!video || !voice || !head)
    return fail("the control takes no frames");
  setVideoDate_ = *video;
  setAudioFileDate_ = *voice;

  TBitmapInfoHeader h;
  h.biSize = kBitmapInfoHeaderSize;
  h.biWidth = kWidth;
  h.biHeight = kHeight;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biSizeImage = kWidth * kHeight * 3;
  if (!aviPath.empty()) {
    avi_ = std::make_unique<AviReader>();
    std::string why;
    if (!avi_->Open(AviFileSource(aviPath, &why), &why))
      return fail(aviPath + ": " + why);
    if (avi_->VideoStream() < 0)
      return fail(aviPath + ": no video");
    const AviStream &s = avi_->Streams()[static_cast<std::size_t>(avi_->VideoStream())];
    if (s.codec != AviVideoCodec::Xvid)
      return fail(aviPath + ": the video is not XviD");
    h.biWidth = s.picture.biWidth;
    h.biHeight = s.picture.biHeight;
    h.biSizeImage = static_cast<std::uint32_t>(h.biWidth * h.biHeight * 3);
    // Scale over rate is the length of one frame in seconds: scale 40000 and rate 1000000 give 40
    // ms.
    aviFrameMs_ = static_cast<double>(s.header.scale) * 1000.0 / s.header.rate;
  } else {
    encoder_ = std::make_unique<TZarvelinXVIDClass>(XvidConfig{kXvidLibraryFile, 3686400, 300});
    if (!encoder_->Open(kWidth, kHeight, kFramesPerSecond))
      return fail("the XviD library cannot be loaded");
    picture_.resize(static_cast<std::size_t>(kWidth) * kHeight * 3);
  }
  header_.resize(kBitmapInfoHeaderSize);
  WriteBitmapInfoHeader(h, header_.data());
  // The control receives a bare address, so the header bytes live in a member and not in a local
  // that would be gone when Start returns.
  std::vector<Variant> args{Variant::Pointer(header_.data())};
  Variant none;
  const HRESULT hr = control_.Invoke(*head, InvokeKind::PropertyPut, args, &none);
  if (!Succeeded(hr))
    return fail("VideoInfoHead refused the header");
  clock_.start();
  timer_.start(10);
  Tick();
  return true;
}

void MediaFeed::Tick() {
  const double ms = static_cast<double>(clock_.elapsed());
  const double frameMs = avi_ ? aviFrameMs_ : 1000.0 / kFramesPerSecond;
  // Catches up after a late timer: at 450 ms with 200 ms frames, frames 0, 1 and 2 (due at 0, 200
  // and 400) have gone out when the loop ends.
  while (frameNo_ * frameMs <= ms) {
    if (avi_) {
      const auto stream = static_cast<std::size_t>(avi_->VideoStream());
      const auto &samples = avi_->Streams()[stream].samples;
      if (static_cast<std::size_t>(frameNo_) >= samples.size()) {
        timer_.stop();
        return;
      }
      if (avi_->ReadSample(stream, static_cast<std::size_t>(frameNo_), sample_))
        SendFrame(sample_.data(), sample_.size(),
                  samples[static_cast<std::size_t>(frameNo_)].keyFrame);
    } else {
      MovingTestPicture(kWidth, kHeight, frameNo_, picture_.data());
      XvidEncodeInput in;
      in.picture = picture_.data();
      in.length = picture_.size();
      in.stride = kWidth * 3;
      in.type = frameNo_ % kKeyEvery == 0 ? XVID_TYPE_IVOP : XVID_TYPE_AUTO;
      bool key = false;
      const int n = encoder_->EncodeFrame(in, &key);
      if (n > 0)
        SendFrame(encoder_->EncodedArea(), static_cast<std::size_t>(n), key);
    }
    // The count moves on even when a sample could not be read or the encoder gave no bytes, so one
    // bad frame does not hold up the rest.
    ++frameNo_;
  }
  // The tone accompanies the test picture; an AVI is fed without sound. A block lasts about 29 ms,
  // so several can be due in one tick.
  if (!avi_) {
    // 320 samples per block at 11025 Hz.
    while (voiceBlocks_ * 320.0 * 1000.0 / 11025.0 <= ms)
      SendVoiceBlock();
  }
}

bool MediaFeed::SendFrame(const std::uint8_t *data, std::size_t size, bool key) {
  // Rounds up: 2500 bytes make three pages of 1024, 1024 and 452 bytes. Page numbers passed to the
  // control start at 1, while the frame number starts at 0.
  const auto pages = static_cast<std::int32_t>((size + kPageBytes - 1) / kPageBytes);
  for (std::int32_t p = 0; p < pages; ++p) {
    const std::size_t at = static_cast<std::size_t>(p) * kPageBytes;
    const std::size_t n = std::min(kPageBytes, size - at);
    std::vector<Variant> args{Variant::Pointer(data + at),
                              Variant::I4(static_cast<std::int32_t>(n)),
                              Variant::I4(static_cast<std::int32_t>(size)),
                              Variant::I4(p + 1),
                              Variant::I4(pages),
                              Variant::I4(frameNo_),
                              Variant::I4(key ? 1 : 0)};
    Variant none;
    if (!Succeeded(control_.Invoke(setVideoDate_, InvokeKind::Method, args, &none)))
      return false;
  }
  return true;
}

void MediaFeed::SendVoiceBlock() {
  std::int16_t pcm[TdeCodec::kSamplesPerBlock];
  for (int i = 0; i < TdeCodec::kSamplesPerBlock; ++i) {
    // Time runs on from the blocks already sent, so the sine continues without a jump from one
    // block to the next.
    const double t = static_cast<double>(voiceBlocks_ * TdeCodec::kSamplesPerBlock + i) / 11025.0;
    pcm[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440 * t));
  }
  std::uint8_t block[TdeCodec::kBlockBytes];
  gsm_.EncodeBlock(pcm, block);
  ++voiceBlocks_;
  std::vector<Variant> args{Variant::Pointer(block), Variant::I4(TdeCodec::kBlockBytes),
                            Variant::I4(0)};
  Variant none;
  control_.Invoke(setAudioFileDate_, InvokeKind::Method, args, &none);
}

} // namespace zarvelin::axhost
