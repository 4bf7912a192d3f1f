#pragma once
// The camera side of a video session: what the sessions ask of a capture
// control (the picture width, the camera index, the picture header, start
// and stop, its place in the chat window) and the encoded frames it raises.
//
// Two sources: TOstrelaCaptureSource drives the capture control through
// its typed interface (the camera layer, or the fake camera with
// ZARVELIN_CAMERA=fake); TPatternCaptureSource stands in where no capture
// control is wanted (demos, tests, benchmarks): a moving test picture of
// 176 x 144, encoded by the XviD wrapper, a key frame every 30 frames.
//
// Thread: every member on the UI thread, except that the frame handler is
// called on the source's capture thread. The handler runs under the
// source's handler lock: SetOnBufferData(nullptr) waits for a handler that
// is running and no handler runs after it returns. StopVideo joins the
// capture thread: nothing is raised after it returns.
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shared/base/clock.h"
#include "shared/media/bitmap_info_header.h"

class QWidget;

namespace zarvelin {

class TOstrela;
class TZarvelinXVIDClass;
struct OstrelaDeps;
namespace ax {
class IEventSink;
}

// What GetBitmaphead answers: no camera at all, a camera whose format is
// not plain (no header), or the 40-byte header of the captured pictures.
struct TCaptureHead {
  bool Camera = false;
  std::optional<TBitmapInfoHeader> Header;
};

class TCaptureSource {
public:
  // Capture thread: one encoded frame, its length, 1 for a key frame.
  using BufferHandler =
      std::function<void(const std::uint8_t *buffer, std::int32_t length, std::int32_t type)>;

  static constexpr std::int32_t kMaxBitmapWidth = 176;

  virtual ~TCaptureSource() = default;

  virtual std::int32_t Audio() const = 0;
  virtual void SetAudio(std::int32_t value) = 0;
  virtual std::int32_t BitmapWidth() const = 0;
  // Stored as Min(176, value).
  virtual void SetBitmapWidth(std::int32_t value) = 0;
  virtual std::int32_t VideoIndex() const = 0;
  virtual void SetVideoIndex(std::int32_t value) = 0;
  virtual TCaptureHead GetBitmaphead() = 0;
  virtual void StartVideo() = 0;
  virtual void StopVideo() = 0;
  // The source's widget (the own picture), parented where the source was
  // built; its size and visibility are the session's to set.
  virtual QWidget *Widget() = 0;
  void SetSize(int width, int height);
  void SetVisible(bool visible);

  void SetOnBufferData(BufferHandler handler);

protected:
  // Capture thread: hands one frame to the handler, if one is set.
  void RaiseBufferData(const std::uint8_t *buffer, std::int32_t length, std::int32_t type);

private:
  std::mutex handlerMu_;
  BufferHandler handler_;
};

// The capture control through its typed interface. The control is a child
// widget of `parent` and is destroyed with this object.
class TOstrelaCaptureSource final : public TCaptureSource {
public:
  // The process's camera and audio (ZARVELIN_CAMERA=fake picks the fake).
  explicit TOstrelaCaptureSource(QWidget *parent);
  // Injected camera, audio, clock and encoder (tests).
  TOstrelaCaptureSource(OstrelaDeps deps, QWidget *parent);
  ~TOstrelaCaptureSource() override;

  std::int32_t Audio() const override;
  void SetAudio(std::int32_t value) override;
  std::int32_t BitmapWidth() const override;
  void SetBitmapWidth(std::int32_t value) override;
  std::int32_t VideoIndex() const override;
  void SetVideoIndex(std::int32_t value) override;
  TCaptureHead GetBitmaphead() override;
  void StartVideo() override;
  void StopVideo() override;
  QWidget *Widget() override;

  // The control; nullptr once its parent destroyed it.
  TOstrela *Control() const { return widget_ ? control_ : nullptr; }

private:
  class Sink;
  void Attach();

  TOstrela *control_; // owned by its Qt parent; alive while widget_ is set
  QPointer<QWidget> widget_;
  std::shared_ptr<ax::IEventSink> sink_;
};

// The stand-in camera: a moving test picture, encoded on a thread of its
// own every `intervalMs` (0: as fast as the encoder goes). Without the
// XviD library it has no camera and raises nothing.
class TPatternCaptureSource final : public TCaptureSource {
public:
  static constexpr int kWidth = 176;
  static constexpr int kHeight = 144;
  static constexpr int kKeyEvery = 30;
  static constexpr Millis kDefaultIntervalMs = 100;

  explicit TPatternCaptureSource(QWidget *parent, Millis intervalMs = kDefaultIntervalMs);
  ~TPatternCaptureSource() override;

  std::int32_t Audio() const override { return audio_; }
  void SetAudio(std::int32_t value) override { audio_ = value; }
  std::int32_t BitmapWidth() const override { return bitmapWidth_; }
  void SetBitmapWidth(std::int32_t value) override;
  std::int32_t VideoIndex() const override { return videoIndex_; }
  void SetVideoIndex(std::int32_t value) override { videoIndex_ = value; }
  TCaptureHead GetBitmaphead() override;
  // Starts over at picture 0 (a key frame).
  void StartVideo() override;
  void StopVideo() override;
  QWidget *Widget() override;

  bool Running() const { return thread_.joinable(); }
  // Frames raised since the last StartVideo.
  std::int64_t FramesRaised() const { return raised_.load(); }
  // The source picture of frame `t` (bottom-up BGR, 176 x 144).
  static std::vector<std::uint8_t> Picture(int t);

private:
  struct PreviewState;
  class Preview;
  bool EnsureEncoder();
  void Run();

  Millis intervalMs_;
  std::int32_t audio_ = 0;
  std::int32_t bitmapWidth_ = kMaxBitmapWidth;
  std::int32_t videoIndex_ = 0;
  std::unique_ptr<TZarvelinXVIDClass> encoder_;
  bool encoderTried_ = false;
  std::shared_ptr<PreviewState> previewState_;
  QPointer<QWidget> preview_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread thread_;
  std::atomic<std::int64_t> raised_{0};
};

} // namespace zarvelin
