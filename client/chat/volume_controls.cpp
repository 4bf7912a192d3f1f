/*
 * Draws and drags the volume sliders and keeps them in step with the mixer and the saved volumes.
 * Moves inside a slider emit Dragged, which writes the mixer; the release emits DragEnded, which
 * saves. In the other direction Init and MixerNotice read the mixer into the sliders with
 * updating_ set, and while it is set the volume setters and drag handlers write nothing. A control
 * id of 0 stands for a control that was not found, and Read and Write skip it.
 */
#include "client/chat/volume_controls.h"

#include "client/session/client_ini.h"
#include "shared/deaudio/mixer_device.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zarvelin {

// Counts the steps that lie strictly below the value: 0 gives no bar, 1 and 7500 give one, 7501
// gives two, and 65535 gives nine because 8 x 7500 = 60000 is still below it.
int VolumeSliderBars(std::uint32_t value) {
  int bars = 0;
  while (bars < kVolumeBarsMax && static_cast<std::uint64_t>(bars) * kVolumeBarStep < value) {
    ++bars;
  }
  return bars;
}

std::optional<std::uint32_t> VolumeAtX(int x, int width) {
  // x equal to width is let in so that the full 65535 can be reached; the width test also keeps
  // the division below from dividing by zero.
  if (width <= 0 || x < 0 || x > width) {
    return std::nullopt;
  }
  // At width 50, x = 10 gives 13107, and x = 25 gives 32767.5, which lround takes up to 32768.
  return static_cast<std::uint32_t>(
      std::lround(static_cast<double>(x) / width * static_cast<double>(kVolumeMaximum)));
}

// ---- the slider ----

TVolumeSlider::TVolumeSlider(QWidget *parent) : QWidget(parent) {
  setFixedSize(kWidth, kHeight);
  setCursor(Qt::PointingHandCursor);
}

void TVolumeSlider::SetValue(std::uint32_t value) {
  value_ = std::min(value, kVolumeMaximum);
  update();
}

void TVolumeSlider::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), QColor(kVolumeGround));
  const int bottom = height() - 1;
  for (int i = 0; i < VolumeSliderBars(value_); ++i) {
    // Bar i: x 5i + 1 .. 5i + 5, from (height - 1) - i down to the bottom.
    const int top = bottom - i;
    // A QRect made from two corner points includes both, so a bar is 5 pixels wide and i + 1 high.
    // At height 12, bar 8 covers x 41 to 45 and y 3 to 11.
    p.fillRect(QRect(QPoint(5 * i + 1, top), QPoint(5 * i + 5, bottom)), QColor(kVolumeBar));
  }
}

// A press alone sets no value: a click without a move leaves the volume as it was and saves
// nothing.
void TVolumeSlider::mousePressEvent(QMouseEvent *event) {
  dragging_ = true;
  moved_ = false;
  event->accept();
}

void TVolumeSlider::mouseMoveEvent(QMouseEvent *event) {
  if (!dragging_) {
    return;
  }
  // With the pointer outside the slider's width the last value stays, and the drag goes on when it
  // comes back.
  if (const auto value = VolumeAtX(event->position().toPoint().x(), width())) {
    SetValue(*value);
    moved_ = true;
    // Emitted here and not in SetValue, so that values coming from the mixer or from client.ini
    // are not taken for drags.
    emit Dragged(value_);
  }
}

void TVolumeSlider::mouseReleaseEvent(QMouseEvent *) {
  // Taken before the flags are reset. They are reset before the signal, so a DragEnded handler
  // already finds Dragging() false.
  const bool moved = dragging_ && moved_;
  dragging_ = false;
  moved_ = false;
  if (moved) {
    emit DragEnded(value_);
  }
}

// ---- the mixer controls ----

namespace {

// The line's volume control when its maximum is 65535 (a fader); 0 else.
std::uint32_t FaderOf(MixerDevice &m, const TMixerLineRecord &line) {
  // Slider and mixer values are exchanged unscaled, hence the demand for the same maximum on both
  // sides.
  TMixerControlRecord c;
  if (m.GetControl(line.lineId, kMixerControlTypeCodes[mcVolume], c) == mmr::kNoError &&
      c.maximum == kVolumeMaximum) {
    return c.controlId;
  }
  return 0;
}

} // namespace

TChatVolumeControls::TChatVolumeControls(TVolumeSlider &mic, TVolumeSlider &speaker,
                                         std::filesystem::path appDir, MixerBackend *mixer,
                                         UiDispatcher *notices)
    : mic_(mic), speaker_(speaker), appDir_(std::move(appDir)), mixer_(mixer), notices_(notices) {
  QObject::connect(&mic_, &TVolumeSlider::Dragged, &mic_,
                   [this](std::uint32_t v) { Dragged(true, v); });
  QObject::connect(&speaker_, &TVolumeSlider::Dragged, &speaker_,
                   [this](std::uint32_t v) { Dragged(false, v); });
  QObject::connect(&mic_, &TVolumeSlider::DragEnded, &mic_,
                   [this](std::uint32_t v) { Store(true, v); });
  QObject::connect(&speaker_, &TVolumeSlider::DragEnded, &speaker_,
                   [this](std::uint32_t v) { Store(false, v); });
}

TChatVolumeControls::~TChatVolumeControls() {
  *alive_ = false;
  CloseMixer();
}

void TChatVolumeControls::Init() {
  // Also resets both control ids, which a repeated Init needs: the microphone search below runs
  // only while micControl_ is 0.
  CloseMixer();
  if (mixer_ != nullptr) {
    std::weak_ptr<bool> alive = alive_;
    auto notice = [this, alive](std::uint32_t message, std::uint64_t handle, std::uint32_t id) {
      if (auto a = alive.lock(); a && *a) {
        MixerNotice(message, handle, id);
      }
    };
    std::unique_ptr<MixerDevice> device;
    if (mixer_->Open(0, notices_, notice, device) == mmr::kNoError && device != nullptr) {
      device_ = std::move(device);
    }
  }
  if (device_ != nullptr) {
    TMixerLineRecord dest;
    // Source -1 asks for the destination line itself; its connections field then bounds the source
    // numbers tried below.
    if (device_->GetLine(0, -1, dest) == mmr::kNoError) {
      // The microphone: the first microphone source of destination 0 with
      // a fader.
      for (std::uint32_t s = 0; s < dest.connections && micControl_ == 0; ++s) {
        TMixerLineRecord src;
        if (device_->GetLine(0, static_cast<int>(s), src) == mmr::kNoError &&
            src.componentType == mixer_line::kSrcMicrophone) {
          // A microphone line without a suitable fader yields 0, so the search goes on to the next
          // source.
          micControl_ = FaderOf(*device_, src);
        }
      }
      // The speakers: the destination's own fader (the master volume).
      speakerControl_ = FaderOf(*device_, dest);
    }
    updating_ = true;
    // When a control is missing or cannot be read, its slider keeps the value it had.
    if (const auto v = Read(micControl_)) {
      mic_.SetValue(*v);
    }
    if (const auto v = Read(speakerControl_)) {
      speaker_.SetValue(*v);
    }
    updating_ = false;
  }
  // updating_ has to be false again by now, or the saved volumes would move the sliders without
  // reaching the mixer. With no mixer open, Write does nothing and the sliders still show the
  // saved values.
  SetSpeakerVolume(static_cast<std::uint32_t>(ReadWaveVolume(appDir_)));
  SetMicVolume(static_cast<std::uint32_t>(ReadMicVolume(appDir_)));
}

void TChatVolumeControls::CloseMixer() {
  device_.reset();
  micControl_ = 0;
  speakerControl_ = 0;
}

void TChatVolumeControls::SetMicVolume(std::uint32_t value) {
  mic_.SetValue(value);
  if (!updating_) {
    // The value is read back from the slider because SetValue clamps it: 70000 is written as
    // 65535.
    Write(micControl_, mic_.Value());
  }
}

void TChatVolumeControls::SetSpeakerVolume(std::uint32_t value) {
  speaker_.SetValue(value);
  if (!updating_) {
    Write(speakerControl_, speaker_.Value());
  }
}

void TChatVolumeControls::MixerNotice(std::uint32_t message, std::uint64_t handle,
                                      std::uint32_t controlId) {
  // Id 0 is refused here because a control that was not found also holds 0 and would match below.
  if (message != kMixerControlChange || device_ == nullptr || handle != device_->Handle() ||
      controlId == 0) {
    return;
  }
  if (controlId != speakerControl_ && controlId != micControl_) {
    return;
  }
  // The notice names the control but carries no value, so the present one is fetched from the
  // device.
  const auto value = Read(controlId);
  if (!value) {
    return;
  }
  updating_ = true;
  if (controlId == speakerControl_) {
    speaker_.SetValue(*value);
  }
  if (controlId == micControl_) {
    mic_.SetValue(*value);
  }
  updating_ = false;
}

void TChatVolumeControls::Dragged(bool microphone, std::uint32_t value) {
  if (!updating_) {
    Write(microphone ? micControl_ : speakerControl_, value);
  }
}

void TChatVolumeControls::Store(bool microphone, std::uint32_t value) {
  if (updating_) {
    return;
  }
  if (microphone) {
    WriteMicVolume(appDir_, static_cast<std::int32_t>(value));
  } else {
    WriteWaveVolume(appDir_, static_cast<std::int32_t>(value));
  }
}

void TChatVolumeControls::Write(std::uint32_t controlId, std::uint32_t value) {
  if (device_ != nullptr && controlId != 0) {
    device_->SetValues(controlId, {value});
  }
}

std::optional<std::uint32_t> TChatVolumeControls::Read(std::uint32_t controlId) {
  std::vector<std::uint32_t> values;
  if (device_ == nullptr || controlId == 0 ||
      device_->GetValues(controlId, values) != mmr::kNoError || values.empty()) {
    return std::nullopt;
  }
  // The first value stands for the whole control, whatever number of values the device returned.
  return std::min(values[0], kVolumeMaximum);
}

} // namespace zarvelin
