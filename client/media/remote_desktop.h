#pragma once
// Remote desktop's media: the sharer's thread (TReostThread) that grabs the
// screen, encodes it and sends it in screen chunks; the viewer's
// reassembly with its resend requests (TScreenViewer); the sharer's answer
// to those requests from the last frame it sent; and TRemoteDesktop, the
// media context of one client that holds what one running session needs
// (ScreenSocket, ScreenCodec, ScreenHeader, LastScreenFrame, ReostSharer,
// ReostViewer). Two clients in one process each have their own context.
//
// The sharer halves the screen until its 24-bit picture fits the decoded
// half of the codec buffer and the codec's largest picture, then crops it
// to even sides (ScreenShareSize); the invitation carries that size. A
// frame that needs more than 1024 chunks is encoded again as a forced key
// frame at coarser quantizers; one that never fits is skipped and the next
// frame is a key frame.
//
// The viewer checks every number of a chunk before it sizes or writes
// anything (index, count, lengths, offsets, picture size). A missing chunk
// is asked for again (184) by later chunks of its frame and by the frame's
// end marker, at most once per index per 100 ms.
//
// Screen content crosses the relay unencrypted, as all media do.
//
// Thread: TReostThread's loop runs on its own std::thread and touches only
// the grabber it made there, the encoder, LastScreenFrame (under its lock)
// and the socket's senders. Everything else is the UI thread's. Stop joins
// the sharing thread before the codec is closed and freed.
#include "client/media/my_socket.h"
#include "client/media/reost_form.h"
#include "shared/base/clock.h"
#include "shared/media/bitmap_info_header.h"
#include "shared/platform/screen_grabber.h"
#include "shared/protocol/media_datagrams.h"

#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zarvelin {

class TReostForm;
class TVideoDisp;
class TZarvelinXVIDClass;

inline constexpr int kMaxScreenChunks = 1024;
// The decoded half of the client's codec buffer (15,040,512 bytes).
inline constexpr std::size_t kScreenDecodedBytes = 15040512 / 2;

struct TShareSize {
  int Width = 0;
  int Height = 0;
  bool operator==(const TShareSize &) const = default;
};

// The size a screen of width x height is shared at: halved until its
// 24-bit picture fits kScreenDecodedBytes and 2048 x 2048, then cropped to
// even sides; 0 x 0 for a screen too small to share.
TShareSize ScreenShareSize(int width, int height);

// A grab (BGRX, top-down) as a BGRX picture of `size`: shrunk by the same
// halving as ScreenShareSize (2 x 2 averages per halving) and cropped, or
// padded with black when the screen has shrunk since.
void ShrinkGrab(const std::uint8_t *bgrx, int width, int height, TShareSize size,
                std::vector<std::uint8_t> &out);

// A picture size the viewer accepts from a peer: the codec's check
// (positive, even, at most 2048 x 2048) and its 24-bit picture fits the
// decoded half of the buffer.
bool ScreenSizeAllowed(int width, int height);

// The BITMAPINFOHEADER of a shared screen: 24 bits, uncompressed.
TBitmapInfoHeader MakeScreenHeader(int width, int height);

// ---- Sharing ----

// What the sharer encodes with: the session's codec, or a fake in tests.
class TScreenEncoder {
public:
  virtual ~TScreenEncoder() = default;
  // The codec is open (false: the sharer idles).
  virtual bool Opened() const = 0;
  // Encodes one BGRX picture (top-down, stride width x 4). The encoded
  // length, 0 for nothing to send, or negative for an encoder error;
  // Data() holds the bytes until the next call.
  virtual int Encode(const std::uint8_t *bgrx, int width, int height, int quant, bool forceKey) = 0;
  virtual const std::uint8_t *Data() const = 0;
};

// The XviD wrapper: BGRX as XVID_CSP_BGRA, unflipped; volume flags 4,
// frame flags 26, motion flags 8320.
class TXvidScreenEncoder final : public TScreenEncoder {
public:
  explicit TXvidScreenEncoder(TZarvelinXVIDClass &codec) : codec_(codec) {}
  bool Opened() const override;
  int Encode(const std::uint8_t *bgrx, int width, int height, int quant, bool forceKey) override;
  const std::uint8_t *Data() const override;

private:
  TZarvelinXVIDClass &codec_;
};

// The sharer's last sent frame; replaced and read under its lock so that a
// resend never mixes two frames.
struct TLastScreenFrame {
  mutable std::mutex Mu;
  std::vector<std::uint8_t> Bytes;
  std::int32_t Number = -1; // none yet
};

struct TReostThreadConfig {
  std::int32_t OwnId = 0;
  std::int32_t PeerId = 0;
  TShareSize Size;                   // the size the invitation carried
  std::shared_ptr<TMySocket> Socket; // required
  TScreenEncoder *Encoder = nullptr; // required; outlives the thread
  TLastScreenFrame *Last = nullptr;  // required; outlives the thread
  // Called on the sharing thread: its own grabber; null or nothing made
  // ends the thread at once.
  std::function<std::unique_ptr<TScreenGrabber>()> MakeGrabber;
  const Clock *Time = nullptr; // the waits' clock; null: the system clock
};

class TReostThread {
public:
  static constexpr Millis kStartDelayMs = 2000;
  static constexpr Millis kIdleMs = 200;
  static constexpr int kQuant = 8;
  // Forced key frames for a frame over 1024 chunks, in turn.
  static constexpr int kRetryQuants[] = {12, 16, 24, 31};

  enum class StepResult { Sent, Idle, Skipped, End };

  explicit TReostThread(TReostThreadConfig config);
  // Stop.
  ~TReostThread();
  TReostThread(const TReostThread &) = delete;
  TReostThread &operator=(const TReostThread &) = delete;

  // Starts the thread: its grabber, the start delay, then frames back to
  // back until Stop.
  void Start();
  // Any thread but the sharing one: the thread is told to end, its wait
  // and the chunk being paced are cut short, and it is joined. Safe twice.
  void Stop();
  bool Running() const { return running_.load(); }

  // One frame on the calling thread (the loop's body; tests and the
  // benchmark call it directly): grab, encode (with the forced-key
  // retries), keep as LastScreenFrame, send.
  StepResult Step(TScreenGrabber &grabber);

  std::int32_t NextFrame() const { return frame_.load(); }
  std::int64_t FramesSent() const { return sent_.load(); }
  std::int64_t FramesSkipped() const { return skipped_.load(); }
  // The quantizers of every encode of the last frame, in order.
  std::vector<int> LastQuants() const;

private:
  void Run();
  // Waits `ms` on the clock; false when told to end meanwhile.
  bool Wait(Millis ms);
  bool StopRequested() const { return stop_.load(); }

  TReostThreadConfig config_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  std::atomic<std::int32_t> frame_{0};
  std::atomic<std::int64_t> sent_{0};
  std::atomic<std::int64_t> skipped_{0};
  bool forceKey_ = false; // sharing thread only
  TScreenGrab grab_;
  std::vector<std::uint8_t> picture_;
  mutable std::mutex quantsMu_;
  std::vector<int> lastQuants_;
};

// The sharer's answer to a 184 (or a 183 without frame length): one chunk
// of `last`, ids swapped, through `socket`. False when nothing was sent.
bool AnswerScreenResend(const TScreenChunkHeader &request, const TLastScreenFrame &last,
                        TMySocket &socket);

// ---- Viewing ----

// Decodes one complete frame into a bottom-up 24-bit picture (rows padded
// to 4 bytes) of width x height; false when nothing is to be drawn.
class TScreenDecoder {
public:
  virtual ~TScreenDecoder() = default;
  virtual bool Decode(std::span<const std::uint8_t> frame, int width, int height,
                      std::vector<std::uint8_t> &picture) = 0;
};

// Through the wrapper's checked DecodeFrame, only while the codec is open;
// a picture whose size differs from the frame header's is not drawn.
class TXvidScreenDecoder final : public TScreenDecoder {
public:
  explicit TXvidScreenDecoder(TZarvelinXVIDClass &codec) : codec_(codec) {}
  bool Decode(std::span<const std::uint8_t> frame, int width, int height,
              std::vector<std::uint8_t> &picture) override;

private:
  TZarvelinXVIDClass &codec_;
};

struct TScreenViewerConfig {
  const Clock *Time = nullptr;       // required
  TMySocket *Socket = nullptr;       // required: the chunk size and the 184s
  TScreenDecoder *Decoder = nullptr; // null: frames are reassembled, not shown
  TVideoDisp *Display = nullptr;     // may go at any time
  // Each rate text ("<n>FPS，<k>K/S"): the viewer's caption.
  std::function<void(const std::string &)> OnRate;
  // The display took a new picture size.
  std::function<void(int width, int height)> OnResize;
};

class TScreenViewer {
public:
  static constexpr Millis kResendIntervalMs = 100;
  // Resend requests at most per chunk or marker that arrives; a frame asks
  // at most its chunk count in all.
  static constexpr int kMaxResendsPerChunk = 8;
  static constexpr Millis kRateIntervalMs = 1000;

  explicit TScreenViewer(TScreenViewerConfig config);

  // One 183 with data, or an end-of-frame marker (chunk length 0).
  void HandleScreenChunk(const TScreenChunkHeader &header, std::span<const std::uint8_t> data);
  // The 500 ms redraw: the last picture again.
  void Redraw();

  std::int64_t FramesDecoded() const { return framesDecoded_; }
  std::int64_t ChunksDropped() const { return chunksDropped_; }
  std::int32_t CurrentFrame() const { return currentFrame_; }
  std::int32_t LastShownFrame() const { return lastShownFrame_; }
  // The last picture shown: bottom-up BGR, rows padded to 4 bytes.
  const std::vector<std::uint8_t> &LastPicture() const { return picture_; }
  int LastWidth() const { return pictureWidth_; }
  int LastHeight() const { return pictureHeight_; }
  const std::string &LastRateText() const { return rateText_; }

private:
  void Drop() { ++chunksDropped_; }
  void AskFor(const TScreenChunkHeader &h, std::int32_t index, std::int32_t frameLength);
  void Meter(std::size_t bytes);
  void Complete(const TScreenChunkHeader &h);

  TScreenViewerConfig config_;
  QPointer<TVideoDisp> display_;
  std::int32_t currentFrame_ = -1;
  bool frameOpen_ = false; // index 1 came and the frame is not shown yet
  std::int32_t lastIndex_ = 0;
  std::int64_t bytesTaken_ = 0;
  std::int32_t requestsThisFrame_ = 0;
  std::vector<std::uint8_t> frame_;
  std::vector<bool> arrived_;        // by index, 1 to 1024
  std::vector<Millis> requestTicks_; // by index; kept across frames
  std::int64_t meterBytes_ = 0;
  std::int64_t meterChunks_ = 0;
  Millis meterStart_ = 0;
  std::string rateText_;
  std::vector<std::uint8_t> picture_;
  int pictureWidth_ = 0;
  int pictureHeight_ = 0;
  std::int32_t lastShownFrame_ = -1;
  std::int64_t framesDecoded_ = 0;
  std::int64_t chunksDropped_ = 0;
};

// ---- The client's context ----

struct TRemoteDesktopDeps {
  const Clock *Time = nullptr;    // required
  TimerService *Timers = nullptr; // required: the viewer's redraw
  std::function<std::int32_t()> OwnId;
  // The user closed the viewer of the session with `peerId`.
  std::function<void(std::int32_t peerId)> ViewerClosed;
};

class TRemoteDesktop {
public:
  static constexpr int kSharerRate = 15;
  static constexpr int kViewerRate = 5;

  explicit TRemoteDesktop(TRemoteDesktopDeps deps);
  // Ends the session's media without a word (the thread joined first).
  ~TRemoteDesktop();
  TRemoteDesktop(const TRemoteDesktop &) = delete;
  TRemoteDesktop &operator=(const TRemoteDesktop &) = delete;

  // The grabber of the sharing thread (called on that thread) and of the
  // invitation's size; default: the X11 grabber of $DISPLAY.
  void SetMakeGrabber(std::function<std::unique_ptr<TScreenGrabber>()> make);
  // Tests: the sharer's encoder over the session's codec.
  void SetMakeEncoder(std::function<std::unique_ptr<TScreenEncoder>(TZarvelinXVIDClass &)> make);

  // The size an invitation offers (UI thread): the grabber's screen shared
  // at ScreenShareSize, else `fallback`'s.
  TShareSize InviteSize(TShareSize fallback);

  // Accept's media steps of the sharer (inviting side) and of the viewer.
  void AcceptSharer(std::shared_ptr<TMySocket> socket, std::int32_t peerId, TShareSize size);
  void AcceptViewer(std::shared_ptr<TMySocket> socket, std::int32_t peerId, TShareSize size);
  // Stop's media part when `socket` is the running session's: the sharing
  // thread joined, the viewer closed (no further stop from it), then the
  // codec closed and freed.
  void Stop(const TMySocket *socket);

  // Where the screen sessions' sockets hand their arrivals.
  TMediaSink *Sink();
  void HandleScreenChunk(const TScreenChunkHeader &header, std::span<const std::uint8_t> data);
  void HandleScreenResendRequest(const TScreenChunkHeader &header);

  // ---- The context's state ----
  TMySocket *ScreenSocket() const { return socket_.get(); }
  TZarvelinXVIDClass *ScreenCodec() const { return codec_.get(); }
  const TBitmapInfoHeader &ScreenHeader() const { return header_; }
  TLastScreenFrame &LastScreenFrame() { return last_; }
  TReostThread *ReostSharer() const { return sharer_.get(); }
  TReostForm *ReostViewer() const { return form_.data(); }
  TScreenViewer *Viewer() const { return viewer_.get(); }
  std::int32_t PeerId() const { return peerId_; }

private:
  class ScreenSink;
  void OpenCodec(TShareSize size, int rate);
  void CloseViewer();

  TRemoteDesktopDeps deps_;
  std::function<std::unique_ptr<TScreenGrabber>()> makeGrabber_;
  std::function<std::unique_ptr<TScreenEncoder>(TZarvelinXVIDClass &)> makeEncoder_;
  std::unique_ptr<ScreenSink> sink_;
  std::shared_ptr<TMySocket> socket_;
  std::int32_t peerId_ = 0;
  bool sharing_ = false;
  std::unique_ptr<TZarvelinXVIDClass> codec_;
  TBitmapInfoHeader header_;
  TLastScreenFrame last_;
  std::unique_ptr<TScreenEncoder> encoder_;
  std::unique_ptr<TReostThread> sharer_;
  std::unique_ptr<TScreenDecoder> decoder_;
  std::unique_ptr<TScreenViewer> viewer_;
  QPointer<TReostForm> form_;
};

} // namespace zarvelin
