#pragma once
// The video path of a video session: the sending side (captured frames go
// out through the current video socket) and the receiving side (chunks are
// gated, reassembled, metered, decoded and drawn into the chat window).
//
// Sending (TVideoSender, one per media context: only one video session is
// active at a time). The capture source's frame handler runs on its capture
// thread; it reads the current socket under a lock (a shared reference, so
// the socket cannot go while a frame is on its way) and counts the frame
// whether it was sent or not. Stop takes the socket away, ends a frame that
// is being paced out, stops the capture and unhooks the handler: nothing is
// sent after Stop returns.
//
// Receiving (TVideoReceiver, one per video session; UI thread). The frame
// length of a chunk must be 0 < length <= 1024 x ChunkSize before any
// buffer is sized; a frame is complete when its last index arrives and
// exactly its length has been written; the gate works on the wrapping
// difference of frame numbers, so a receiver that missed a whole frame waits
// for the next key frame. Complete frames go through the decoder into BGR
// at the stream's own size and are drawn at that size, stretched to the
// panel; the peer's header picks no colour space.
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "shared/base/clock.h"
#include "shared/media/bitmap_info_header.h"
#include "shared/protocol/media_datagrams.h"

class QLabel;

namespace zarvelin {

class TCaptureSource;
class TMySocket;
class TVideoDisp;
class TZarvelinXVIDClass;

// ---- Sending ----

class TVideoSender {
public:
  explicit TVideoSender(std::int32_t ownId);
  ~TVideoSender();
  TVideoSender(const TVideoSender &) = delete;
  TVideoSender &operator=(const TVideoSender &) = delete;

  // UI thread (Accept): the frame counter to 0, `socket` becomes the current
  // video socket, and `capture` (optional; it outlives this sender or the
  // next Stop) has its frame handler bound to Ostrela1BufferData. The
  // capture is not started here.
  void Start(std::shared_ptr<TMySocket> socket, TCaptureSource *capture = nullptr);
  // UI thread: no current socket, the capture stopped and unhooked, and no
  // frame under way. Safe when not started, also twice.
  void Stop();

  // The capture thread's frame handler (public for the benchmark and
  // tests): one encoded frame, its length, 1 for a key frame.
  void Ostrela1BufferData(const std::uint8_t *buffer, std::int32_t length, std::int32_t type);

  std::shared_ptr<TMySocket> CurrentVideoSocket() const;
  // The number of the next own frame.
  std::int32_t VideoFrameCount() const { return frameCount_.load(); }
  std::int64_t FramesSent() const { return framesSent_.load(); }

private:
  std::int32_t ownId_;
  TCaptureSource *capture_ = nullptr; // UI thread
  mutable std::mutex socketMu_;
  std::shared_ptr<TMySocket> socket_;
  std::condition_variable idleCv_;
  int inFlight_ = 0; // under socketMu_
  std::atomic<std::int32_t> frameCount_{0};
  std::atomic<std::int64_t> framesSent_{0};
};

// ---- Receiving ----

// One decoded picture: bottom-up BGR rows padded to 4 bytes, as a 24-bit
// uncompressed picture of width x height. Valid until the next decode.
struct TDecodedPicture {
  const std::uint8_t *Bits = nullptr;
  std::size_t Length = 0;
  int Width = 0;
  int Height = 0;
};

class TFrameDecoder {
public:
  virtual ~TFrameDecoder() = default;
  // False when nothing is to be drawn (not open, headers only, refused).
  virtual bool Decode(std::span<const std::uint8_t> frame, TDecodedPicture &out) = 0;
};

// The XviD wrapper's checked decode into BGR at the stream's own size. The
// codec is the media context's; it may be closed at any time (then frames
// are dropped).
class TXvidFrameDecoder final : public TFrameDecoder {
public:
  explicit TXvidFrameDecoder(TZarvelinXVIDClass &codec) : codec_(codec) {}
  bool Decode(std::span<const std::uint8_t> frame, TDecodedPicture &out) override;

private:
  TZarvelinXVIDClass &codec_;
  int streamWidth_ = 0; // learnt from the stream; 0 before its first header
  std::vector<std::uint8_t> picture_;
};

class TVideoReceiver {
public:
  // The largest frame is this many chunks of ChunkSize.
  static constexpr std::int64_t kMaxChunksPerFrame = 1024;
  static constexpr Millis kRateIntervalMs = 1000;

  explicit TVideoReceiver(const Clock &clock);

  // The session's chunk size (1024 or 512; another value counts as 1024).
  void SetChunkSize(std::int32_t size);
  std::int32_t ChunkSize() const { return chunkSize_; }
  // nullptr: frames are reassembled and dropped.
  void SetDecoder(TFrameDecoder *decoder) { decoder_ = decoder; }
  // The chat window's videoPanel and LblFPS; either may go at any time.
  void SetPanel(TVideoDisp *panel);
  void SetRateLabel(QLabel *label);
  // Also told every rate text (the separate video window's caption).
  void SetOnRateText(std::function<void(const std::string &)> fn) { onRateText_ = std::move(fn); }

  // The peer's picture format: the default one until the peer's 168.
  void SetDefaultPeerFormat(bool smallPicture);
  // A 168's header: taken when its size passes the codec's check
  // (positive, even, at most 2048 x 2048); false and unchanged otherwise.
  bool SetPeerFormat(const TBitmapInfoHeader &header);
  const TBitmapInfoHeader &PeerFormat() const { return peerFormat_; }
  static bool PeerFormatAllowed(const TBitmapInfoHeader &header);

  // One 167 of the session's peer (UI thread).
  void HandleVideoChunk(const TVideoChunkHeader &header, std::span<const std::uint8_t> data);

  // The rate text of `chunks` and `bytes` taken over `elapsedMs`:
  // "<n>FPS，<k>K/S".
  static std::string RateText(std::int64_t chunks, std::int64_t bytes, std::int64_t elapsedMs);

  std::int32_t CurrentFrame() const { return currentFrame_; }
  std::int64_t FramesCompleted() const { return framesCompleted_; }
  std::int64_t FramesDrawn() const { return framesDrawn_; }
  std::int32_t LastDrawnFrame() const { return lastDrawnFrame_; }
  std::int64_t ChunksDropped() const { return chunksDropped_; }
  const std::string &LastRateText() const { return lastRateText_; }
  // The frame buffer's capacity (how much was allocated for frames).
  std::size_t FrameBufferCapacity() const { return frame_.capacity(); }
  // The last picture drawn (bottom-up BGR, padded rows), for pictures of
  // the call and tests.
  const std::vector<std::uint8_t> &LastPicture() const { return lastPicture_; }
  int LastPictureWidth() const { return lastWidth_; }
  int LastPictureHeight() const { return lastHeight_; }

private:
  void Drop() { ++chunksDropped_; }
  void RestartMeter();
  void Meter(std::size_t chunkBytes);
  void FrameComplete(std::int32_t frameNumber);

  const Clock &clock_;
  std::int32_t chunkSize_ = 1024;
  TFrameDecoder *decoder_ = nullptr;
  QPointer<TVideoDisp> panel_;
  QPointer<QLabel> rateLabel_;
  std::function<void(const std::string &)> onRateText_;
  TBitmapInfoHeader peerFormat_;

  // Reassembly.
  std::int32_t currentFrame_ = 0;
  std::int32_t lastIndex_ = 0;
  std::size_t writeOffset_ = 0;
  std::vector<std::uint8_t> frame_;
  bool frameOpen_ = false; // index 1 of the current frame came and it is not finished

  // Rate meter.
  std::int64_t bytesTaken_ = 0;
  std::int64_t chunksTaken_ = 0;
  Millis meterStart_ = 0;
  std::string lastRateText_;

  std::int64_t framesCompleted_ = 0;
  std::int64_t framesDrawn_ = 0;
  std::int32_t lastDrawnFrame_ = -1;
  std::int64_t chunksDropped_ = 0;
  std::vector<std::uint8_t> lastPicture_;
  int lastWidth_ = 0;
  int lastHeight_ = 0;
};

} // namespace zarvelin
