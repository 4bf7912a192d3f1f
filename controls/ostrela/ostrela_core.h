#pragma once
// What the capture control decides, without a widget: the camera choice and
// format negotiation, the picture header, the encoding of grabbed frames (at
// most one per 100 ms, a forced key frame at least every 3000 ms) and the
// microphone as GSM 6.10 blocks at 11025 Hz.
//
// Thread: every member on the control's thread. The frame handler
// (SampleGrabberBuffer) runs on the camera layer's capture thread and raises
// OnBufferData there. The capture thread starts only from the posted run
// (RunGraph), after StartVideo has returned; StopVideo, DestroyActive and a
// new StartVideo join it before the encoder changes, so nothing is raised
// after StopVideo returns.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "controls/ostrela/capture_encoder.h"
#include "shared/base/clock.h"
#include "shared/base/ui_dispatcher.h"
#include "shared/deaudio/audio_device.h"
#include "shared/deaudio/audio_io.h"
#include "shared/media/bitmap_info_header.h"
#include "shared/platform/camera_device.h"

namespace zarvelin {

struct OstrelaDeps {
  CameraBackend *camera = nullptr;
  AudioBackend *audio = nullptr;
  // The control's thread: wave-in completions and the posted run.
  UiDispatcher *dispatcher = nullptr;
  Clock *clock = nullptr;
  std::function<std::unique_ptr<CaptureEncoder>()> makeEncoder;
};

struct OstrelaEvents {
  // Capture thread: the encoded frame, its length, 1 for a key frame.
  std::function<void(const std::uint8_t *data, std::int32_t length, std::int32_t type)>
      onBufferData;
  // Control's thread: recorded GSM bytes.
  std::function<void(const std::uint8_t *data, std::int32_t length)> onAudioData;
  // Control's thread: the picture header, or nullptr when the format is not plain.
  std::function<void(const std::uint8_t *header)> onBitmapHead;
  // Capture thread: every delivered frame, for the preview.
  std::function<void(const CameraFrame &frame)> onPreview;
};

// The format whose width is nearest to `bitmapWidth`: a format is taken only
// when strictly nearer than the best so far (starting at 1000), so the first
// of equally near ones wins and the first stays chosen when none is within
// 999 pixels.
std::size_t ChooseCaptureFormat(const std::vector<CameraFormat> &formats, int bitmapWidth);

// The 40-byte header of a BGR24 picture: bottom-up (positive height) as the
// peers expect it.
TBitmapInfoHeader CaptureHeader(int width, int height);

class OstrelaCore {
public:
  static constexpr int kMaxBitmapWidth = 176;
  static constexpr Millis kFrameIntervalMs = 100;
  static constexpr Millis kKeyIntervalMs = 3000;

  OstrelaCore(OstrelaDeps deps, OstrelaEvents events);
  ~OstrelaCore();
  OstrelaCore(const OstrelaCore &) = delete;
  OstrelaCore &operator=(const OstrelaCore &) = delete;

  void StartVideo();
  void StopVideo();
  // nullopt: no camera (an empty variant); nullptr: the format is not plain
  // or could not be negotiated; else the 40-byte header, valid until the
  // next call into the control.
  std::optional<const std::uint8_t *> GetBitmaphead();
  void DestroyActive();

  std::int32_t VideoIndex() const { return videoIndex_; }
  void SetVideoIndex(std::int32_t v) { videoIndex_ = v; }
  std::int32_t BitmapWidth() const { return bitmapWidth_; }
  void SetBitmapWidth(std::int32_t v) { bitmapWidth_ = std::min(kMaxBitmapWidth, v); }
  std::int32_t Audio() const;
  void SetAudio(std::int32_t v);
  bool VideoActivex() const { return device_ != nullptr; }
  bool CaptureRunning() const { return device_ != nullptr && device_->Running(); }
  const std::uint8_t *Header() const { return header_; }

  // The frame handler (capture thread).
  void SampleGrabberBuffer(const CameraFrame &frame);

private:
  // Steps shared by StartVideo and GetBitmaphead: opens the camera and
  // negotiates the format; false when there is no camera.
  bool BuildGraph(std::optional<CameraFormat> &delivered);
  void ClearGraph();
  void RunGraph(std::uint64_t generation);
  void AudioRecorded(const std::uint8_t *data, std::uint32_t size);

  OstrelaDeps deps_;
  OstrelaEvents events_;
  std::unique_ptr<CaptureEncoder> encoder_;
  std::unique_ptr<CameraDevice> device_;
  std::unique_ptr<TdeAudioIn> audioIn_;
  std::int32_t videoIndex_ = 0;
  std::int32_t bitmapWidth_ = kMaxBitmapWidth;
  std::uint8_t header_[kBitmapInfoHeaderSize] = {};
  TBitmapInfoHeader headerFields_{};
  std::uint64_t generation_ = 0;
  // Capture thread while it runs; reset on the control's thread while none
  // runs (the thread's start and join order the two).
  std::optional<Millis> lastFrame_;
  std::optional<Millis> lastKey_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace zarvelin
