/*
 * Shares the local screen with a peer, or shows the peer's screen, over a media socket handed in
 * by the owner. On the sharing side a thread grabs the screen, shrinks it to the agreed size,
 * encodes it, keeps a copy of the encoded frame and sends it in chunks; resend requests are
 * answered from that copy on the UI thread, so the copy has its own lock. On the viewing side
 * arriving chunks are checked and collected, gaps are asked for again, and a full frame is decoded
 * and drawn. One session runs at a time: accepting another stops the current one first, and
 * stopping joins the thread before the codec and the socket are let go.
 */
#include "client/media/remote_desktop.h"

#include "client/media/reost_form.h"
#include "client/media/video_path.h"
#include "shared/media/video_disp.h"
#include "shared/media/xvid_codec.h"
#include "shared/platform/screen_grabber.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace zarvelin {

namespace {

// Half the minimum, so that now - kNever does not overflow for ordinary clock values yet exceeds
// the resend interval: an index not asked for so far counts as overdue at once.
constexpr Millis kNever = std::numeric_limits<Millis>::min() / 2;
// How long a wait sleeps before it looks at the clock again: a manual
// clock moves while the thread sleeps.
constexpr Millis kWaitSliceMs = 10;

// The sides are tested before the product is formed, so w * h * 3 is computed for bounded numbers
// and in 64 bits.
bool FitsCodec(std::int64_t w, std::int64_t h) {
  return w <= TZarvelinXVIDClass::kMaxPictureWidth && h <= TZarvelinXVIDClass::kMaxPictureHeight &&
         w * h * 3 <= static_cast<std::int64_t>(kScreenDecodedBytes);
}

// How many halvings the screen of width x height takes.
int Halvings(int width, int height) {
  // Each halving drops the fraction, which gives the same result as the right shift in
  // ScreenShareSize. The loop also ends when a side reaches 0 (3 goes to 1, then to 0);
  // ScreenShareSize refuses such a result.
  int n = 0;
  std::int64_t w = width;
  std::int64_t h = height;
  while (!FitsCodec(w, h) && w > 0 && h > 0) {
    w /= 2;
    h /= 2;
    ++n;
  }
  return n;
}

// Rounds a row of 3-byte pixels up to a multiple of 4: width 1366 gives 4098 bytes, padded to
// 4100.
std::size_t PaddedRow(int width) {
  return (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
}

} // namespace

// Halves both sides until the codec takes them, then clears the lowest bit because
// ScreenSizeAllowed wants even sides. If one halving is needed, 2734 x 1538 becomes 1367 x 769 and
// then 1366 x 768. Sides that are not positive, or that shrink to 0, give a default TShareSize.
TShareSize ScreenShareSize(int width, int height) {
  if (width <= 0 || height <= 0) {
    return {};
  }
  const int n = Halvings(width, height);
  int w = width >> n;
  int h = height >> n;
  w &= ~1;
  h &= ~1;
  if (w <= 0 || h <= 0) {
    return {};
  }
  return {w, h};
}

// Averages blocks of f x f pixels into one, f being 2 to the number of halvings the grab itself
// needs. The input must hold width * height * 4 bytes without row padding. The output has the size
// asked for whatever the grab's size is: a smaller picture lies in the top left corner with zeros
// around it, a larger one loses its right and bottom edges.
void ShrinkGrab(const std::uint8_t *bgrx, int width, int height, TShareSize size,
                std::vector<std::uint8_t> &out) {
  out.assign(static_cast<std::size_t>(size.Width) * static_cast<std::size_t>(size.Height) * 4, 0);
  if (bgrx == nullptr || width <= 0 || height <= 0) {
    return;
  }
  const int n = Halvings(width, height);
  const int f = 1 << n;
  // Bounding by width / f keeps the blocks inside the grab, and bounding by the shared size keeps
  // the writes inside the output.
  const int w = std::min(size.Width, width / f);
  const int h = std::min(size.Height, height / f);
  const std::size_t inStride = static_cast<std::size_t>(width) * 4;
  const std::size_t outStride = static_cast<std::size_t>(size.Width) * 4;
  for (int y = 0; y < h; ++y) {
    std::uint8_t *dst = out.data() + outStride * static_cast<std::size_t>(y);
    // Without halving a block is one pixel, so whole rows are copied, the fourth byte of each
    // pixel included; the averaging below leaves that byte 0.
    if (f == 1) {
      std::memcpy(dst, bgrx + inStride * static_cast<std::size_t>(y),
                  static_cast<std::size_t>(w) * 4);
      continue;
    }
    for (int x = 0; x < w; ++x) {
      unsigned sum[3] = {0, 0, 0};
      for (int dy = 0; dy < f; ++dy) {
        const std::uint8_t *src = bgrx + inStride * static_cast<std::size_t>(y * f + dy) +
                                  static_cast<std::size_t>(x * f) * 4;
        for (int dx = 0; dx < f; ++dx) {
          sum[0] += src[dx * 4];
          sum[1] += src[dx * 4 + 1];
          sum[2] += src[dx * 4 + 2];
        }
      }
      const unsigned count = static_cast<unsigned>(f * f);
      // The division truncates: with f = 2, the values 10, 20, 30 and 41 add up to 101 and give
      // 25.
      dst[x * 4] = static_cast<std::uint8_t>(sum[0] / count);
      dst[x * 4 + 1] = static_cast<std::uint8_t>(sum[1] / count);
      dst[x * 4 + 2] = static_cast<std::uint8_t>(sum[2] / count);
    }
  }
}

// Both ends apply this rule: OpenCodec before a codec is opened, the viewer to the sizes a peer's
// chunks carry. A nonzero result of ScreenShareSize passes it.
bool ScreenSizeAllowed(int width, int height) {
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && FitsCodec(width, height);
}

TBitmapInfoHeader MakeScreenHeader(int width, int height) {
  TBitmapInfoHeader h;
  h.biSize = kBitmapInfoHeaderSize;
  h.biWidth = width;
  // A positive height means bottom-up rows in a bitmap header, which is the order
  // TXvidScreenDecoder asks for with its vertical flip.
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = kBiRgb;
  h.biSizeImage = static_cast<std::uint32_t>(width * height * 3);
  return h;
}

// ---- TXvidScreenEncoder ----

bool TXvidScreenEncoder::Opened() const {
  return codec_.Opened();
}

int TXvidScreenEncoder::Encode(const std::uint8_t *bgrx, int width, int height, int quant,
                               bool forceKey) {
  XvidEncodeInput in;
  in.csp = XVID_CSP_BGRA; // upright BGRX rows
  in.picture = bgrx;
  in.stride = width * 4;
  in.length = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  in.vol_flags = 4;
  in.vop_flags = 26;
  in.motion = 8320;
  in.quant = quant;
  // A forced intra frame refers to no earlier frame. Otherwise the codec picks the type itself,
  // and the result may depend on frames the viewer must already have.
  in.type = forceKey ? XVID_TYPE_IVOP : XVID_TYPE_AUTO;
  return codec_.EncodeFrame(in);
}

const std::uint8_t *TXvidScreenEncoder::Data() const {
  return codec_.EncodedArea();
}

// ---- TReostThread ----

TReostThread::TReostThread(TReostThreadConfig config) : config_(std::move(config)) {
  if (config_.Time == nullptr) {
    config_.Time = &SystemClock();
  }
}

TReostThread::~TReostThread() {
  Stop();
}

// Does nothing while a thread is still unjoined, even one whose Run has ended. Stop's flag is not
// cleared here, so the object serves for one run: a start after a stop would end at the first
// wait.
void TReostThread::Start() {
  if (thread_.joinable()) {
    return;
  }
  running_ = true;
  thread_ = std::thread([this] {
    Run();
    running_ = false;
  });
}

void TReostThread::Stop() {
  {
    // Set under the mutex that Wait holds between testing the flag and going to sleep; otherwise
    // the notification could fall into that gap and be lost until the slice runs out.
    std::lock_guard lock(waitMu_);
    stop_ = true;
  }
  waitCv_.notify_all();
  // A chunk being paced out ends at once.
  if (config_.Socket != nullptr) {
    config_.Socket->StopSending();
  }
  // A thread cannot join itself, so a call from the sharing thread just leaves the request to
  // stop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

// Waits until config_.Time has moved on by ms; false means a stop was requested. The time left is
// computed anew after each slice, so early wake-ups do no harm: with a system clock, 25 ms is
// slept as about 10, 10 and 5. Zero ms returns at once, still reporting a stop.
bool TReostThread::Wait(Millis ms) {
  const Millis start = config_.Time->NowMs();
  std::unique_lock lock(waitMu_);
  for (;;) {
    if (stop_.load()) {
      return false;
    }
    const Millis left = ms - (config_.Time->NowMs() - start);
    if (left <= 0) {
      return true;
    }
    waitCv_.wait_for(lock, std::chrono::milliseconds(std::min(left, kWaitSliceMs)));
  }
}

// Returns a copy, since the sharing thread replaces the list after encoding. It starts with
// kQuant, followed by the retries that picture needed.
std::vector<int> TReostThread::LastQuants() const {
  std::lock_guard lock(quantsMu_);
  return lastQuants_;
}

void TReostThread::Run() {
  std::unique_ptr<TScreenGrabber> grabber;
  if (config_.MakeGrabber) {
    // Made, used and destroyed on the sharing thread, so the grabber's resources stay with one
    // thread.
    grabber = config_.MakeGrabber();
  }
  if (grabber == nullptr) {
    qDebug() << "no screen to share: the sharing thread ends";
    return;
  }
  if (!Wait(kStartDelayMs)) {
    return;
  }
  while (!StopRequested()) {
    const StepResult r = Step(*grabber);
    if (r == StepResult::End) {
      return;
    }
    // An idle step means no open encoder or no picture, so the loop pauses before trying again.
    // After a sent frame the next grab follows directly, because SendScreenFrame has already
    // spaced the chunks on this thread.
    if (r == StepResult::Idle && !Wait(kIdleMs)) {
      return;
    }
  }
}

// One pass of grab, encode, keep and send. Idle asks Run for a pause, Skipped and Sent go straight
// on to the next pass, End leaves the thread.
TReostThread::StepResult TReostThread::Step(TScreenGrabber &grabber) {
  TScreenEncoder &encoder = *config_.Encoder;
  if (StopRequested()) {
    return StepResult::End;
  }
  if (!encoder.Opened()) {
    return StepResult::Idle;
  }
  // One grab buffer for the thread's life; a screen of the shared size is
  // encoded from it as it is.
  TScreenGrab &grab = grab_;
  if (!grabber.Grab(grab)) {
    return StepResult::Idle;
  }
  const std::uint8_t *picture = grab.Bgrx.data();
  if (grab.Width != config_.Size.Width || grab.Height != config_.Size.Height ||
      grab.Bgrx.size() != static_cast<std::size_t>(grab.Width) * grab.Height * 4) {
    // A desktop that changed its size since the session began is fitted to the agreed size here,
    // because the codec was opened for that size.
    ShrinkGrab(grab.Bgrx.data(), grab.Width, grab.Height, config_.Size, picture_);
    picture = picture_.data();
  }
  // The viewer refuses frames of more than kMaxScreenChunks chunks, so a longer result would be
  // sent in vain.
  const std::int64_t limit =
      static_cast<std::int64_t>(kMaxScreenChunks) * config_.Socket->ChunkSize();
  std::vector<int> quants;
  quants.push_back(kQuant);
  int length = encoder.Encode(picture, config_.Size.Width, config_.Size.Height, kQuant, forceKey_);
  // Each retry encodes the same picture with the next quantizer until it fits or the list is used
  // up. Retries are forced key frames: the rejected attempt has already become the encoder's
  // reference, and the viewer will not get it. A negative length, meaning failure, is below the
  // limit and ends the loop as well.
  for (std::size_t i = 0; length > limit && i < std::size(kRetryQuants); ++i) {
    if (StopRequested()) {
      return StepResult::End;
    }
    quants.push_back(kRetryQuants[i]);
    length =
        encoder.Encode(picture, config_.Size.Width, config_.Size.Height, kRetryQuants[i], true);
  }
  {
    std::lock_guard lock(quantsMu_);
    lastQuants_ = quants;
  }
  if (length < 0) {
    qDebug() << "the screen encoder failed:" << length << "- the sharing ends";
    return StepResult::End;
  }
  if (length > limit) {
    // Never fits: skipped; the decoder needs a key frame next.
    forceKey_ = true;
    ++skipped_;
    return StepResult::Skipped;
  }
  // Nothing came out for this picture. The frame number and forceKey_ stay as they are, so a key
  // frame still owed is asked for again in the next pass.
  if (length == 0) {
    return StepResult::Skipped;
  }
  forceKey_ = false;
  const std::int32_t number = frame_.load();
  const std::uint8_t *data = encoder.Data();
  {
    // Kept before the first chunk goes out, because requests for this frame can arrive while its
    // later chunks are still being paced. Bytes and number change under one lock, so an answer
    // cannot mix two frames.
    std::lock_guard lock(config_.Last->Mu);
    config_.Last->Bytes.assign(data, data + length);
    config_.Last->Number = number;
  }
  TScreenChunkHeader header;
  header.ReceiverId = config_.PeerId;
  header.SenderId = config_.OwnId;
  header.Width = config_.Size.Width;
  header.Height = config_.Size.Height;
  header.FrameLength = length;
  header.FrameNumber = number;
  // The encoder's area stays as it is until this thread encodes again.
  config_.Socket->SendScreenFrame(
      header, std::span(data, static_cast<std::size_t>(length)),
      [this, &encoder] { return !StopRequested() && encoder.Opened(); });
  // The number moves on even when the send failed, since the viewer takes a repeated number for a
  // frame it has already finished.
  frame_.store(number + 1);
  ++sent_;
  return StopRequested() ? StepResult::End : StepResult::Sent;
}

// Cuts the requested chunk out of the last kept frame and sends it back. False when no frame is
// kept, when the request names an older frame, or when the index is outside it. With chunks of
// 1024 and a frame of 2500 bytes, index 3 starts at 2048 and has 452 bytes, while index 4 would
// start at 3072 and is refused.
bool AnswerScreenResend(const TScreenChunkHeader &request, const TLastScreenFrame &last,
                        TMySocket &socket) {
  const std::int64_t chunk = socket.ChunkSize();
  TScreenChunkHeader h = request;
  std::vector<std::uint8_t> data;
  {
    std::lock_guard lock(last.Mu);
    if (last.Number < 0 || request.FrameNumber != last.Number || request.ChunkIndex < 1) {
      return false;
    }
    const std::int64_t offset = (static_cast<std::int64_t>(request.ChunkIndex) - 1) * chunk;
    const auto size = static_cast<std::int64_t>(last.Bytes.size());
    if (offset >= size) {
      return false; // beyond the kept frame
    }
    const std::int64_t length = std::min(chunk, size - offset);
    data.assign(last.Bytes.begin() + offset, last.Bytes.begin() + offset + length);
    // The real frame length replaces the one in the request, which is 0 for an ordinary gap; the
    // viewer drops chunks whose length differs from that of the frame it collects.
    h.FrameLength = static_cast<std::int32_t>(size);
    h.ChunkLength = static_cast<std::int32_t>(length);
  }
  // The two ids trade places, as the asker is now the receiver. The lock is already released, so
  // sending does not hold up the sharing thread.
  h.ReceiverId = request.SenderId;
  h.SenderId = request.ReceiverId;
  return socket.SendScreenChunk(h, data);
}

// ---- TXvidScreenDecoder ----

bool TXvidScreenDecoder::Decode(std::span<const std::uint8_t> frame, int width, int height,
                                std::vector<std::uint8_t> &picture) {
  if (frame.empty() || !codec_.Opened() || !ScreenSizeAllowed(width, height)) {
    return false;
  }
  const std::size_t row = PaddedRow(width);
  const XvidDecodeResult r = codec_.DecodeFrame(
      frame.data(), frame.size(), XVID_CSP_BGR | XVID_CSP_VFLIP, static_cast<int>(row));
  // The size inside the stream must equal the announced one, because the copy below reads row *
  // height bytes computed from the announced size.
  if (r.status != XvidDecodeStatus::Decoded || r.width != width || r.height != height) {
    return false;
  }
  const std::uint8_t *src = codec_.DecodedArea();
  // Copied out so that the caller's picture does not depend on the codec's own buffer, which
  // belongs to the codec.
  picture.assign(src, src + row * static_cast<std::size_t>(height));
  return true;
}

// ---- TScreenViewer ----

TScreenViewer::TScreenViewer(TScreenViewerConfig config)
    : config_(std::move(config)), display_(config_.Display),
      arrived_(static_cast<std::size_t>(kMaxScreenChunks) + 1, false),
      requestTicks_(static_cast<std::size_t>(kMaxScreenChunks) + 1, kNever) {
  // The rate is measured from here on. Both tables have one entry more than kMaxScreenChunks
  // because chunk indexes start at 1 and are used directly.
  meterStart_ = config_.Time->NowMs();
}

void TScreenViewer::AskFor(const TScreenChunkHeader &h, std::int32_t index,
                           std::int32_t frameLength) {
  // The request goes to the session's peer whatever the chunk's header
  // says.
  TScreenChunkHeader r;
  r.ReceiverId = config_.Socket->PeerId();
  r.SenderId = config_.Socket->OwnId();
  r.ChunkCount = h.ChunkCount;
  r.ChunkIndex = index;
  r.ChunkLength = 0;
  r.FrameLength = frameLength;
  r.Width = h.Width;
  r.Height = h.Height;
  r.FrameNumber = h.FrameNumber;
  config_.Socket->SendScreenResendRequest(r);
  // Noted whether or not the send succeeded, so a failed request is also repeated no sooner than
  // kResendIntervalMs later. The index must lie within 1 and kMaxScreenChunks.
  requestTicks_[static_cast<std::size_t>(index)] = config_.Time->NowMs();
  ++requestsThisFrame_;
}

// Places a chunk into the frame under way, asks for missing ones before it and completes the frame
// when no gap is left. Index 1 must come first: chunks of a frame that is not open are dropped and
// not asked for. If 2, 1 and 3 arrive in that order, 2 is dropped, 1 opens the frame and 3 causes
// a request for 2.
void TScreenViewer::HandleScreenChunk(const TScreenChunkHeader &h,
                                      std::span<const std::uint8_t> data) {
  // Offsets are computed from the local chunk size, so both ends must use the same one. The test
  // of offset plus length keeps the copy further down inside the frame: with 1024 and a frame of
  // 2500 bytes, index 3 may bring up to 452 bytes.
  const std::int64_t chunk = config_.Socket->ChunkSize();
  // A peer's numbers are checked before they size or move anything.
  if (h.ChunkIndex < 1 || h.ChunkCount < h.ChunkIndex || h.ChunkCount > kMaxScreenChunks ||
      h.SenderId != config_.Socket->PeerId() || h.FrameLength <= 0 ||
      h.FrameLength > kMaxScreenChunks * chunk || h.ChunkLength < 0 || h.ChunkLength > chunk ||
      static_cast<std::size_t>(h.ChunkLength) != data.size() ||
      (static_cast<std::int64_t>(h.ChunkIndex) - 1) * chunk + h.ChunkLength > h.FrameLength ||
      !ScreenSizeAllowed(h.Width, h.Height)) {
    Drop();
    return;
  }
  const Millis now = config_.Time->NowMs();
  // Index 1 starts a frame; a resent first chunk of the frame under way
  // only fills its place.
  if (h.ChunkIndex == 1 && h.ChunkLength > 0 && (h.FrameNumber != currentFrame_ || !frameOpen_) &&
      h.FrameNumber != lastShownFrame_) {
    // An unfinished older frame is given up here. requestTicks_ is not reset, so an index that was
    // asked for or received a moment ago is not requested for the new frame until
    // kResendIntervalMs has passed.
    std::fill(arrived_.begin(), arrived_.end(), false);
    currentFrame_ = h.FrameNumber;
    frame_.assign(static_cast<std::size_t>(h.FrameLength), 0);
    bytesTaken_ = 0;
    lastIndex_ = 0;
    requestsThisFrame_ = 0;
    frameOpen_ = true;
  }
  if (!frameOpen_ || h.FrameNumber != currentFrame_ ||
      static_cast<std::size_t>(h.FrameLength) != frame_.size()) {
    Drop();
    return;
  }
  const auto idx = [](std::int32_t i) { return static_cast<std::size_t>(i); };
  // A chunk far ahead of the last one would otherwise ask for every index
  // below it at once: a few per arrival, and no more than the frame has
  // chunks, so one datagram never makes the sharer send a whole frame.
  int budget = std::min(kMaxResendsPerChunk, h.ChunkCount - requestsThisFrame_);
  for (std::int32_t j = 1; j < h.ChunkIndex && budget > 0; ++j) {
    if (!arrived_[idx(j)] && now - requestTicks_[idx(j)] > kResendIntervalMs) {
      AskFor(h, j, 0);
      --budget;
    }
  }
  if (h.ChunkLength == 0) {
    // The end-of-frame marker: its own index too, with the frame length.
    if (budget > 0 && h.ChunkIndex == h.ChunkCount && !arrived_[idx(h.ChunkIndex)] &&
        now - requestTicks_[idx(h.ChunkIndex)] > kResendIntervalMs) {
      AskFor(h, h.ChunkIndex, h.FrameLength);
    }
    return;
  }
  const std::size_t offset = idx(h.ChunkIndex - 1) * static_cast<std::size_t>(chunk);
  std::memcpy(frame_.data() + offset, data.data(), data.size());
  if (!arrived_[idx(h.ChunkIndex)]) {
    // A duplicate overwrites its place with its own bytes but is not counted twice.
    bytesTaken_ += h.ChunkLength;
  }
  lastIndex_ = h.ChunkIndex;
  arrived_[idx(h.ChunkIndex)] = true;
  requestTicks_[idx(h.ChunkIndex)] = now;
  Meter(data.size());
  // The frame is complete when all indexes up to this chunk's count have arrived, in whatever
  // order they came after the first.
  for (std::int32_t j = 1; j <= h.ChunkCount; ++j) {
    if (!arrived_[idx(j)]) {
      return;
    }
  }
  Complete(h);
}

// Counts the data bytes of stored chunks, duplicates included. The text changes on an arrival
// only, so after a pause the elapsed time covers the pause and the rate comes out lower.
void TScreenViewer::Meter(std::size_t bytes) {
  meterBytes_ += static_cast<std::int64_t>(bytes);
  meterChunks_ += 1;
  const Millis elapsed = config_.Time->NowMs() - meterStart_;
  if (elapsed <= kRateIntervalMs) {
    return;
  }
  rateText_ = TVideoReceiver::RateText(meterChunks_, meterBytes_, elapsed);
  if (config_.OnRate) {
    config_.OnRate(rateText_);
  }
  meterStart_ = config_.Time->NowMs();
  meterBytes_ = 0;
  meterChunks_ = 0;
}

// Marks the frame as finished before decoding, so one that fails to decode is not collected again.
// picture_ is replaced only after a successful decode and thus keeps the last good picture for
// Redraw.
void TScreenViewer::Complete(const TScreenChunkHeader &h) {
  frameOpen_ = false; // shown once; later copies of its chunks are dropped
  lastShownFrame_ = h.FrameNumber;
  if (config_.Decoder == nullptr) {
    return;
  }
  std::vector<std::uint8_t> picture;
  if (!config_.Decoder->Decode(frame_, h.Width, h.Height, picture)) {
    if (display_) {
      display_->update();
    }
    return;
  }
  ++framesDecoded_;
  picture_ = std::move(picture);
  pictureWidth_ = h.Width;
  pictureHeight_ = h.Height;
  if (!display_) {
    return;
  }
  if (display_->Format().biWidth != h.Width || display_->Format().biHeight != h.Height) {
    // The display must know the new format before it gets a picture of that size. If it refuses,
    // the picture stays in picture_ undrawn, and Redraw leaves it alone because the formats
    // differ.
    if (!display_->SetFormat(MakeScreenHeader(h.Width, h.Height))) {
      return;
    }
    display_->resize(h.Width, h.Height);
    if (config_.OnResize) {
      config_.OnResize(h.Width, h.Height);
    }
  }
  if (!display_->DrawFrame(picture_.data(), picture_.size(), true)) {
    display_->update();
  }
}

// Draws the last good picture again, provided the display still has the format those bytes were
// laid out for.
void TScreenViewer::Redraw() {
  if (display_ && !picture_.empty() && display_->Format().biWidth == pictureWidth_ &&
      display_->Format().biHeight == pictureHeight_) {
    display_->DrawFrame(picture_.data(), picture_.size(), true);
  }
}

// ---- TRemoteDesktop ----

class TRemoteDesktop::ScreenSink final : public TMediaSink {
public:
  explicit ScreenSink(TRemoteDesktop &owner) : owner_(owner) {}
  void ScreenChunk(const TScreenChunkHeader &header, std::span<const std::uint8_t> data) override {
    owner_.HandleScreenChunk(header, data);
  }
  void ScreenResend(const TScreenChunkHeader &header) override {
    owner_.HandleScreenResendRequest(header);
  }

private:
  TRemoteDesktop &owner_;
};

// The sink merely stores the reference to this object, so it can be built before the constructor
// has finished. The default encoder works on the codec it is given, which therefore has to outlive
// it.
TRemoteDesktop::TRemoteDesktop(TRemoteDesktopDeps deps)
    : deps_(std::move(deps)), sink_(std::make_unique<ScreenSink>(*this)) {
  makeGrabber_ = [] { return std::unique_ptr<TScreenGrabber>(TX11ScreenGrabber::Open()); };
  makeEncoder_ = [](TZarvelinXVIDClass &codec) {
    return std::make_unique<TXvidScreenEncoder>(codec);
  };
}

TMediaSink *TRemoteDesktop::Sink() {
  return sink_.get();
}

TRemoteDesktop::~TRemoteDesktop() {
  Stop(socket_.get());
}

void TRemoteDesktop::SetMakeGrabber(std::function<std::unique_ptr<TScreenGrabber>()> make) {
  makeGrabber_ = std::move(make);
}

void TRemoteDesktop::SetMakeEncoder(
    std::function<std::unique_ptr<TScreenEncoder>(TZarvelinXVIDClass &)> make) {
  makeEncoder_ = std::move(make);
}

// Opens a grabber just long enough to read the screen size. Without one, or when its size cannot
// be shared, the fallback goes through the same calculation and may itself yield no usable size.
TShareSize TRemoteDesktop::InviteSize(TShareSize fallback) {
  if (makeGrabber_) {
    if (auto grabber = makeGrabber_()) {
      const TShareSize s = ScreenShareSize(grabber->Width(), grabber->Height());
      if (s.Width > 0) {
        return s;
      }
    }
  }
  return ScreenShareSize(fallback.Width, fallback.Height);
}

void TRemoteDesktop::OpenCodec(TShareSize size, int rate) {
  // Created before the size check, because the callers bind an encoder or decoder to *codec_ in
  // any case. With a codec left unopened the sharing thread idles and the decoder returns false.
  codec_ = std::make_unique<TZarvelinXVIDClass>();
  if (!ScreenSizeAllowed(size.Width, size.Height)) {
    qDebug() << "a screen of" << size.Width << "x" << size.Height << "is not shared";
    return;
  }
  if (!codec_->Opened() && !codec_->Open(size.Width, size.Height, rate)) {
    qDebug() << "the screen codec did not open";
    return;
  }
  codec_->ResizeEncoder(size.Width, size.Height, rate);
}

void TRemoteDesktop::AcceptSharer(std::shared_ptr<TMySocket> socket, std::int32_t peerId,
                                  TShareSize size) {
  // Ends the running session first, so the old thread is joined before the codec, the encoder and
  // the kept frame it uses are replaced.
  Stop(socket_.get());
  socket_ = std::move(socket);
  peerId_ = peerId;
  sharing_ = true;
  header_ = MakeScreenHeader(size.Width, size.Height);
  OpenCodec(size, kSharerRate);
  {
    std::lock_guard lock(last_.Mu);
    last_.Bytes.clear();
    // No frame is kept yet: AnswerScreenResend refuses requests while the number is negative, so
    // nothing of an earlier session is sent to this peer.
    last_.Number = -1;
  }
  encoder_ = makeEncoder_(*codec_);
  TReostThreadConfig c;
  c.OwnId = deps_.OwnId ? deps_.OwnId() : 0;
  c.PeerId = peerId;
  c.Size = size;
  c.Socket = socket_;
  // The thread gets bare pointers to the encoder and the kept frame, both owned here, so Stop has
  // to join it before either goes away. The socket is shared instead.
  c.Encoder = encoder_.get();
  c.Last = &last_;
  c.MakeGrabber = makeGrabber_;
  c.Time = deps_.Time;
  sharer_ = std::make_unique<TReostThread>(std::move(c));
  sharer_->Start();
}

void TRemoteDesktop::AcceptViewer(std::shared_ptr<TMySocket> socket, std::int32_t peerId,
                                  TShareSize size) {
  Stop(socket_.get());
  socket_ = std::move(socket);
  peerId_ = peerId;
  sharing_ = false;
  header_ = MakeScreenHeader(size.Width, size.Height);
  OpenCodec(size, kViewerRate);
  decoder_ = std::make_unique<TXvidScreenDecoder>(*codec_);
  // The callback tests viewer_ and codec_ because the window can ask for a redraw before the
  // viewer exists or after it was taken down.
  auto *form = new TReostForm(*deps_.Timers, [this] {
    if (viewer_ != nullptr && codec_ != nullptr) {
      viewer_->Redraw();
    }
  });
  form_ = form;
  form->PeerId = peerId;
  if (ScreenSizeAllowed(size.Width, size.Height)) {
    form->VideoDisp()->SetFormat(header_);
    form->SizeDisplay(size.Width, size.Height);
  }
  TScreenViewerConfig vc;
  vc.Time = deps_.Time;
  // Bare pointers to the socket and the decoder: the viewer has to be destroyed before them, which
  // is the order Stop keeps.
  vc.Socket = socket_.get();
  vc.Decoder = decoder_.get();
  vc.Display = form->VideoDisp();
  // Goes null when the window is deleted, so a rate text arriving later is discarded.
  QPointer<TReostForm> guarded(form);
  vc.OnRate = [guarded](const std::string &text) {
    if (guarded) {
      guarded->ShowRate(text);
    }
  };
  viewer_ = std::make_unique<TScreenViewer>(std::move(vc));
  form->OnClosed = [this, peerId] {
    // The window goes by itself; the session's stop must not close it again.
    form_ = nullptr;
    if (deps_.ViewerClosed) {
      deps_.ViewerClosed(peerId);
    }
  };
  form->show();
}

void TRemoteDesktop::CloseViewer() {
  // The viewer goes first, as it draws into the window's display.
  viewer_.reset();
  if (form_) {
    TReostForm *form = form_.data();
    form_ = nullptr;
    // Cleared before closing, so taking the window down from here does not report to the owner
    // that the user closed it.
    form->OnClosed = nullptr;
    form->CloseQuietly();
    // Never under the window's own events here (its close clears form_
    // first), so it goes at once, also when no event loop turns again.
    delete form;
  }
}

// Acts only for the socket of the current session, so a late stop for a session already replaced
// leaves the new one running. A second call finds no socket and returns.
void TRemoteDesktop::Stop(const TMySocket *socket) {
  if (socket == nullptr || socket != socket_.get()) {
    return;
  }
  // The thread first: it encodes with the codec and sends through the
  // socket until it is joined.
  if (sharer_ != nullptr) {
    sharer_->Stop();
    sharer_.reset();
  }
  CloseViewer();
  // Both work on the codec, so they are released before it is closed.
  encoder_.reset();
  decoder_.reset();
  if (codec_ != nullptr) {
    codec_->Close();
    codec_.reset();
  }
  socket_.reset();
  peerId_ = 0;
  sharing_ = false;
}

void TRemoteDesktop::HandleScreenChunk(const TScreenChunkHeader &header,
                                       std::span<const std::uint8_t> data) {
  // Chunks count only while viewing, with the window open, and from the session's peer.
  if (viewer_ == nullptr || sharing_ || !form_ || header.SenderId != peerId_) {
    return;
  }
  viewer_->HandleScreenChunk(header, data);
}

// Answers only while sharing and only the session's peer. This runs beside the sharing thread; the
// lock in last_ keeps the two apart.
void TRemoteDesktop::HandleScreenResendRequest(const TScreenChunkHeader &header) {
  if (!sharing_ || socket_ == nullptr || header.SenderId != peerId_) {
    return;
  }
  AnswerScreenResend(header, last_, *socket_);
}

} // namespace zarvelin
