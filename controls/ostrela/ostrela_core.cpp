/*
 * Runs the camera, the encoder and the microphone for the capture control. StartVideo builds the
 * camera graph, writes and announces the picture header, and posts the run to the control's queue.
 * From then on each frame goes to the preview, then through pacing and the key-frame choice to the
 * encoder, and the bitstream leaves through the buffer event. GetBitmaphead uses the same graph
 * steps, so with a camera present it ends a running capture. The frame handler takes no lock, so
 * the graph has to be cleared before the encoder or the header fields change.
 */
#include "controls/ostrela/ostrela_core.h"

#include <cstdlib>

namespace zarvelin {

// For a wanted width of 176, the widths 640, 320 and 160 are 464, 144 and 16 away, so index 2 is
// returned. An empty list gives 0 as well, so callers must check for formats before using the
// result.
std::size_t ChooseCaptureFormat(const std::vector<CameraFormat> &formats, int bitmapWidth) {
  int best = 1000;
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    int d = std::abs(formats[i].width - bitmapWidth);
    if (d < best) {
      best = d;
      chosen = i;
    }
  }
  return chosen;
}

TBitmapInfoHeader CaptureHeader(int width, int height) {
  TBitmapInfoHeader h;
  h.biSize = kBitmapInfoHeaderSize;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = kBiRgb;
  // Three bytes per pixel: 176 x 144 gives 76032. The casts come before the multiplication so that
  // it is done in unsigned arithmetic.
  h.biSizeImage = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 3;
  return h;
}

OstrelaCore::OstrelaCore(OstrelaDeps deps, OstrelaEvents events)
    : deps_(std::move(deps)), events_(std::move(events)) {
  if (deps_.makeEncoder)
    encoder_ = deps_.makeEncoder();
  if (encoder_) {
    // Without the codec library the object stays closed and frames are
    // dropped; the preview still runs.
    if (encoder_->Open(176, 144, 5))
      encoder_->Resize(176, 144, 5);
  }
  // Without a backend or a dispatcher audioIn_ stays null; Audio then reads 0 and SetAudio does
  // nothing.
  if (deps_.audio != nullptr && deps_.dispatcher != nullptr) {
    audioIn_ = std::make_unique<TdeAudioIn>(*deps_.audio, *deps_.dispatcher);
    audioIn_->SetAutoOpen(false);
    audioIn_->SetFormat(TdeWaveFormat::Gsm610(11025));
    audioIn_->SetBufferSize(1000);
    audioIn_->OnAudioRecorded = [this](TdeAudioComponent *, const std::uint8_t *data,
                                       std::uint32_t size) { AudioRecorded(data, size); };
  }
}

OstrelaCore::~OstrelaCore() {
  DestroyActive();
}

void OstrelaCore::ClearGraph() {
  ++generation_; // a run still queued for the old graph does nothing
  if (device_) {
    device_->Stop();
    device_.reset();
  }
}

// True means only that a camera is listed. delivered stays empty when the device did not open or
// does not deliver BGR24, so callers must check it too. On false an earlier graph is left as it
// was.
bool OstrelaCore::BuildGraph(std::optional<CameraFormat> &delivered) {
  delivered.reset();
  if (deps_.camera == nullptr)
    return false;
  const auto names = deps_.camera->DeviceNames();
  if (names.empty())
    return false;
  // The fallback is stored: with two cameras, index 5 becomes 0, and VideoIndex reads 0 from then
  // on.
  if (videoIndex_ < 0 || videoIndex_ >= static_cast<std::int32_t>(names.size()))
    videoIndex_ = 0;
  // The old device is released first because it may be the very one about to be opened.
  ClearGraph();
  std::string error;
  device_ = deps_.camera->Open(videoIndex_, &error);
  if (!device_)
    return true;
  const auto formats = device_->Formats();
  if (!formats.empty())
    device_->SetFormat(ChooseCaptureFormat(formats, bitmapWidth_));
  delivered = device_->DeliveredFormat();
  if (delivered && delivered->pixelFormat != kCameraBgr24)
    delivered.reset();
  return true;
}

void OstrelaCore::StartVideo() {
  try {
    std::optional<CameraFormat> delivered;
    if (!BuildGraph(delivered))
      return;
    // The old capture thread has been joined: its pacing state is ours now.
    lastFrame_.reset();
    if (!device_ || !delivered)
      return;
    headerFields_ = CaptureHeader(delivered->width, delivered->height);
    WriteBitmapInfoHeader(headerFields_, header_);
    if (encoder_ && encoder_->Opened())
      encoder_->Resize(delivered->width, delivered->height, 15);
    if (events_.onBitmapHead) {
      // Caught here and not by the outer handler, so a throwing sink does not keep the run from
      // being posted.
      try {
        events_.onBitmapHead(delivered->plain ? header_ : nullptr);
      } catch (...) {
      }
    }
    // The graph runs from the control's queue, after StartVideo returned.
    const std::uint64_t generation = generation_;
    // The weak pointer tells the posted call whether the core still exists before it touches any
    // member; the generation tells whether the graph is still the one it was posted for.
    std::weak_ptr<int> alive = alive_;
    if (deps_.dispatcher != nullptr) {
      deps_.dispatcher->Post([this, alive, generation] {
        if (alive.lock())
          RunGraph(generation);
      });
    }
  } catch (...) {
  }
}

void OstrelaCore::RunGraph(std::uint64_t generation) {
  // A header handler that calls StartVideo again leaves two runs queued with the same generation;
  // the Running check lets only the first start the device.
  if (generation != generation_ || !device_ || device_->Running())
    return;
  device_->Start([this](const CameraFrame &frame) { SampleGrabberBuffer(frame); });
}

void OstrelaCore::StopVideo() {
  try {
    ClearGraph();
  } catch (...) {
  }
}

std::optional<const std::uint8_t *> OstrelaCore::GetBitmaphead() {
  std::optional<CameraFormat> delivered;
  if (!BuildGraph(delivered))
    return std::nullopt;
  const std::uint8_t *result = nullptr;
  if (delivered) {
    headerFields_ = CaptureHeader(delivered->width, delivered->height);
    WriteBitmapInfoHeader(headerFields_, header_);
    if (delivered->plain)
      result = header_;
  }
  // The graph was needed just to learn the format. header_ is a member, so the returned address
  // outlives the device.
  ClearGraph();
  return result;
}

// Can be called again, as the destructor does, because each step checks its pointer. The encoder
// is not made anew, so a later StartVideo gives the preview without buffer events.
void OstrelaCore::DestroyActive() {
  try {
    if (audioIn_)
      audioIn_->Close();
  } catch (...) {
  }
  ClearGraph();
  if (encoder_) {
    encoder_->Close();
    encoder_.reset();
  }
}

std::int32_t OstrelaCore::Audio() const {
  return audioIn_ && audioIn_->Active() ? 1 : 0;
}

void OstrelaCore::SetAudio(std::int32_t v) {
  if (!audioIn_ || (v != 0) == audioIn_->Active())
    return;
  if (v != 0) {
    audioIn_->Open();
  } else {
    audioIn_->Close();
  }
}

void OstrelaCore::AudioRecorded(const std::uint8_t *data, std::uint32_t size) {
  if (!events_.onAudioData)
    return;
  try {
    events_.onAudioData(data, static_cast<std::int32_t>(size));
  } catch (...) {
  }
}

void OstrelaCore::SampleGrabberBuffer(const CameraFrame &frame) {
  if (events_.onPreview)
    events_.onPreview(frame);
  const Millis now = deps_.clock->NowMs();
  // With frames at 0, 50 and 100 ms, the first and third go on and the second is only previewed.
  // The time is noted before the encoder is checked, so frames dropped further down count towards
  // the pace too.
  if (lastFrame_ && now - *lastFrame_ < kFrameIntervalMs)
    return;
  lastFrame_ = now;
  if (!encoder_ || !encoder_->Opened())
    return;
  XvidEncodeInput in;
  // Frames arrive top-down: the rows go in as they are, the same upright
  // picture the bottom-up header describes to the peer.
  in.csp = headerFields_.biCompression == kBiRgb ? XVID_CSP_BGR : 0;
  in.picture = frame.data;
  in.stride = frame.stride;
  in.length = static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(frame.height);
  // A buffer shorter than stride times height is dropped, so the encoder is not pointed at bytes
  // the frame does not have.
  if (in.length > frame.length)
    return;
  // The comparison is strict: after a forced key at 0, a frame at 3000 ms is not forced but one at
  // 3100 is. Key frames the encoder chooses itself do not move lastKey_.
  if (!lastKey_ || now - *lastKey_ > kKeyIntervalMs) {
    in.type = XVID_TYPE_IVOP;
    lastKey_ = now;
  }
  bool key = false;
  int length = 0;
  try {
    length = encoder_->Encode(in, &key);
  } catch (...) {
    return;
  }
  if (length <= 0 || !events_.onBufferData)
    return;
  try {
    events_.onBufferData(encoder_->Output(), length, key ? 1 : 0);
  } catch (...) {
  }
}

} // namespace zarvelin
