#include "client/media/video_path.h"

#include <QLabel>

#include <algorithm>
#include <cstring>

#include "client/media/capture_source.h"
#include "client/media/my_socket.h"
#include "shared/media/video_disp.h"
#include "shared/media/xvid_codec.h"

namespace zarvelin {

// ---- TVideoSender ----

TVideoSender::TVideoSender(std::int32_t ownId) : ownId_(ownId) {}

TVideoSender::~TVideoSender() {
  Stop();
}

void TVideoSender::Start(std::shared_ptr<TMySocket> socket, TCaptureSource *capture) {
  Stop();
  frameCount_ = 0; // before the capture starts: the capture thread is not running yet
  {
    std::lock_guard lock(socketMu_);
    socket_ = std::move(socket);
  }
  capture_ = capture;
  if (capture_ != nullptr) {
    capture_->SetOnBufferData(
        [this](const std::uint8_t *buffer, std::int32_t length, std::int32_t type) {
          Ostrela1BufferData(buffer, length, type);
        });
  }
}

void TVideoSender::Stop() {
  // The socket first: a frame being paced out ends at its next pause, and
  // no later frame finds a socket.
  std::shared_ptr<TMySocket> gone;
  {
    std::lock_guard lock(socketMu_);
    gone = std::move(socket_);
    socket_.reset();
    if (gone && inFlight_ > 0) {
      gone->StopSending();
    }
  }
  if (capture_ != nullptr) {
    capture_->StopVideo();
    capture_->SetOnBufferData(nullptr); // waits for a handler still running
    capture_ = nullptr;
  }
  // Frames handed in by a caller other than the capture source.
  std::unique_lock lock(socketMu_);
  idleCv_.wait(lock, [this] { return inFlight_ == 0; });
}

std::shared_ptr<TMySocket> TVideoSender::CurrentVideoSocket() const {
  std::lock_guard lock(socketMu_);
  return socket_;
}

void TVideoSender::Ostrela1BufferData(const std::uint8_t *buffer, std::int32_t length,
                                      std::int32_t type) {
  std::shared_ptr<TMySocket> socket;
  {
    std::lock_guard lock(socketMu_);
    socket = socket_;
    if (socket) {
      ++inFlight_;
    }
  }
  if (socket && buffer != nullptr && length > 0) {
    TVideoChunkHeader header;
    header.SenderId = ownId_;
    header.FrameLength = length;
    header.FrameNumber = frameCount_.load();
    header.KeyFrame = static_cast<std::uint8_t>(type);
    // A failed send loses the frame; the peer waits for the next key frame.
    if (socket->SendVideoFrame(header, std::span(buffer, static_cast<std::size_t>(length)))) {
      ++framesSent_;
    }
  }
  if (socket) {
    std::lock_guard lock(socketMu_);
    --inFlight_;
    // The owner's reference outlives this one: Stop waits for it here.
    socket.reset();
    idleCv_.notify_all();
  }
  ++frameCount_;
}

// ---- TXvidFrameDecoder ----

bool TXvidFrameDecoder::Decode(std::span<const std::uint8_t> frame, TDecodedPicture &out) {
  if (frame.empty() || !codec_.Opened()) {
    return false;
  }
  // Until the stream's width is known the output rows are as wide as the
  // widest picture the wrapper decodes; the wrapper checks the whole
  // picture against its area before writing.
  const int rowWidth = streamWidth_ > 0 ? streamWidth_ : TZarvelinXVIDClass::kMaxPictureWidth;
  const int stride = rowWidth * 3;
  const XvidDecodeResult r =
      codec_.DecodeFrame(frame.data(), frame.size(), XVID_CSP_BGR | XVID_CSP_VFLIP, stride);
  if (r.width > 0 && r.width <= TZarvelinXVIDClass::kMaxPictureWidth) {
    streamWidth_ = r.width; // a new stream header: the next call's rows fit it
  }
  if (r.status != XvidDecodeStatus::Decoded || r.width <= 0 || r.height <= 0 ||
      r.width > rowWidth) {
    return false;
  }
  // Repacked into a bottom-up picture with rows padded to 4 bytes.
  const std::size_t row = static_cast<std::size_t>(r.width) * 3;
  const std::size_t padded = (row + 3) & ~std::size_t{3};
  picture_.assign(padded * static_cast<std::size_t>(r.height), 0);
  const std::uint8_t *src = codec_.DecodedArea();
  for (int y = 0; y < r.height; ++y) {
    std::memcpy(picture_.data() + padded * static_cast<std::size_t>(y),
                src + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y), row);
  }
  out.Bits = picture_.data();
  out.Length = picture_.size();
  out.Width = r.width;
  out.Height = r.height;
  return true;
}

// ---- TVideoReceiver ----

TVideoReceiver::TVideoReceiver(const Clock &clock) : clock_(clock) {
  meterStart_ = clock_.NowMs();
  SetDefaultPeerFormat(false);
}

void TVideoReceiver::SetChunkSize(std::int32_t size) {
  chunkSize_ = size == 512 ? 512 : 1024;
}

void TVideoReceiver::SetPanel(TVideoDisp *panel) {
  panel_ = panel;
}

void TVideoReceiver::SetRateLabel(QLabel *label) {
  rateLabel_ = label;
}

void TVideoReceiver::SetDefaultPeerFormat(bool smallPicture) {
  TBitmapInfoHeader h;
  h.biSize = kBitmapInfoHeaderSize;
  h.biWidth = smallPicture ? 160 : 320;
  h.biHeight = smallPicture ? 120 : 240;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = kBiRgb;
  h.biSizeImage = static_cast<std::uint32_t>(h.biWidth * h.biHeight * 3);
  peerFormat_ = h;
}

bool TVideoReceiver::PeerFormatAllowed(const TBitmapInfoHeader &h) {
  return h.biWidth > 0 && h.biHeight > 0 && h.biWidth % 2 == 0 && h.biHeight % 2 == 0 &&
         h.biWidth <= TZarvelinXVIDClass::kMaxPictureWidth &&
         h.biHeight <= TZarvelinXVIDClass::kMaxPictureHeight;
}

bool TVideoReceiver::SetPeerFormat(const TBitmapInfoHeader &header) {
  if (!PeerFormatAllowed(header)) {
    return false;
  }
  peerFormat_ = header;
  return true;
}

std::string TVideoReceiver::RateText(std::int64_t chunks, std::int64_t bytes,
                                     std::int64_t elapsedMs) {
  if (elapsedMs <= 0) {
    elapsedMs = 1;
  }
  const std::int64_t n = chunks * 1000 / elapsedMs;
  const std::int64_t b = bytes * 1000 / elapsedMs;
  const std::string rate = b > 1024 ? std::to_string(b / 1024) + "K/S" : std::string("1K/S");
  return std::to_string(n) + "FPS，" + rate;
}

void TVideoReceiver::RestartMeter() {
  meterStart_ = clock_.NowMs();
  bytesTaken_ = 0;
  chunksTaken_ = 0;
}

void TVideoReceiver::Meter(std::size_t chunkBytes) {
  bytesTaken_ += static_cast<std::int64_t>(chunkBytes);
  chunksTaken_ += 1;
  const Millis elapsed = clock_.NowMs() - meterStart_;
  if (elapsed <= kRateIntervalMs) {
    return;
  }
  lastRateText_ = RateText(chunksTaken_, bytesTaken_, elapsed);
  if (rateLabel_) {
    rateLabel_->setText(QString::fromStdString(lastRateText_));
  }
  if (onRateText_) {
    onRateText_(lastRateText_);
  }
  RestartMeter();
}

void TVideoReceiver::HandleVideoChunk(const TVideoChunkHeader &h,
                                      std::span<const std::uint8_t> data) {
  // A peer's numbers are checked before they size or move anything.
  const std::int64_t maxFrame = kMaxChunksPerFrame * chunkSize_;
  if (h.FrameLength <= 0 || h.FrameLength > maxFrame || h.ChunkCount < 1 || h.ChunkIndex < 1 ||
      h.ChunkIndex > h.ChunkCount || h.ChunkLength < 0 ||
      static_cast<std::size_t>(h.ChunkLength) != data.size()) {
    Drop();
    return;
  }
  if (panel_ && !panel_->isVisible()) {
    panel_->show();
  }
  // The gate: the next frame, this one or an older one; or a key frame.
  const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(h.FrameNumber) -
                                              static_cast<std::uint32_t>(currentFrame_));
  if (diff > 1 && h.KeyFrame != 1) {
    Drop();
    return;
  }
  if (h.FrameNumber == 0) {
    RestartMeter();
  }
  if (h.ChunkIndex == 1) {
    currentFrame_ = h.FrameNumber;
    frame_.resize(static_cast<std::size_t>(h.FrameLength)); // sized once per frame
    writeOffset_ = 0;
    lastIndex_ = 0;
    frameOpen_ = true;
  }
  if (!frameOpen_ || h.FrameNumber != currentFrame_ || h.ChunkIndex != lastIndex_ + 1 ||
      static_cast<std::size_t>(h.FrameLength) != frame_.size() ||
      writeOffset_ + data.size() > frame_.size()) {
    // Lost or out of order: the frame stays incomplete and is never shown.
    Drop();
    return;
  }
  if (!data.empty()) {
    std::memcpy(frame_.data() + writeOffset_, data.data(), data.size());
  }
  writeOffset_ += data.size();
  lastIndex_ = h.ChunkIndex;
  Meter(data.size());
  if (h.ChunkIndex == h.ChunkCount) {
    frameOpen_ = false;
    if (writeOffset_ == frame_.size()) {
      FrameComplete(h.FrameNumber);
    }
  }
}

void TVideoReceiver::FrameComplete(std::int32_t frameNumber) {
  ++framesCompleted_;
  if (decoder_ == nullptr) {
    return; // no format from the peer yet, or no codec: reassembled and dropped
  }
  TDecodedPicture picture;
  if (!decoder_->Decode(frame_, picture) || picture.Bits == nullptr) {
    return;
  }
  lastPicture_.assign(picture.Bits, picture.Bits + picture.Length);
  lastWidth_ = picture.Width;
  lastHeight_ = picture.Height;
  lastDrawnFrame_ = frameNumber;
  ++framesDrawn_;
  if (!panel_) {
    return;
  }
  // Drawn at the stream's own size; the panel stretches it.
  const TBitmapInfoHeader &shown = panel_->Format();
  if (!panel_->HasFormat() || shown.biWidth != picture.Width || shown.biHeight != picture.Height) {
    TBitmapInfoHeader f;
    f.biSize = kBitmapInfoHeaderSize;
    f.biWidth = picture.Width;
    f.biHeight = picture.Height;
    f.biPlanes = 1;
    f.biBitCount = 24;
    f.biCompression = kBiRgb;
    f.biSizeImage = static_cast<std::uint32_t>(picture.Length);
    if (!panel_->SetFormat(f)) {
      return;
    }
  }
  panel_->show();
  panel_->DrawFrame(picture.Bits, picture.Length, false);
}

} // namespace zarvelin
