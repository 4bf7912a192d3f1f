#pragma once
// The chat window's two volume sliders (microphone and speaker) and the
// mixer controls behind them.
//
// A slider is a small paint box holding a value 0..65535, drawn as up to
// nine green bars that rise one pixel per step on a pale ground. Dragging
// across it sets the value from the pointer's x. TChatVolumeControls finds
// the microphone's and the speakers' volume controls on mixer 0 when a
// voice or video session starts, shows their values, applies the volumes
// saved in client.ini, writes every drag to the mixer and to client.ini,
// and follows the mixer's change notices (moving a slider without writing
// back). A drag writes the mixer at every move and client.ini once, when
// the button comes up, so the disk is not written for every pixel.
//
// Thread: UI thread; the mixer's notices arrive there through the
// dispatcher given to it.
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace zarvelin {

class MixerBackend;
class MixerDevice;
class UiDispatcher;

inline constexpr std::uint32_t kVolumeMaximum = 65535;
inline constexpr std::uint32_t kVolumeBarStep = 7500;
inline constexpr int kVolumeBarsMax = 9;
// The sliders' ground and bars.
inline constexpr QRgb kVolumeGround = qRgb(238, 243, 246);
inline constexpr QRgb kVolumeBar = qRgb(95, 180, 1);

// How many bars a value shows: bar i is drawn while i x 7500 is below the
// value, at most nine.
int VolumeSliderBars(std::uint32_t value);
// The value at x of a slider `width` wide: x / width x 65535, rounded;
// nothing outside 0..width (or for an empty slider).
std::optional<std::uint32_t> VolumeAtX(int x, int width);

// RxSliderMic / RxSliderSpk.
class TVolumeSlider final : public QWidget {
  Q_OBJECT
public:
  static constexpr int kWidth = 50;
  static constexpr int kHeight = 12;
  explicit TVolumeSlider(QWidget *parent = nullptr);

  std::uint32_t Value() const { return value_; }
  // Sets the value (clamped to 65535) and repaints; writes nothing.
  void SetValue(std::uint32_t value);
  // A mouse button is down on the slider.
  bool Dragging() const { return dragging_; }

signals:
  // The user dragged the value to `value`.
  void Dragged(std::uint32_t value);
  // The button came up after a drag that changed the value.
  void DragEnded(std::uint32_t value);

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  std::uint32_t value_ = 0;
  bool dragging_ = false;
  bool moved_ = false;
};

class TChatVolumeControls {
public:
  // `mixer` may be null: the sliders then show and store the saved volumes
  // only. Notices come through `notices` (none: no notices).
  TChatVolumeControls(TVolumeSlider &mic, TVolumeSlider &speaker, std::filesystem::path appDir,
                      MixerBackend *mixer, UiDispatcher *notices);
  ~TChatVolumeControls();
  TChatVolumeControls(const TChatVolumeControls &) = delete;
  TChatVolumeControls &operator=(const TChatVolumeControls &) = delete;

  // InitVolumeControls: the controls found, the mixer opened for notices,
  // both values read into the sliders, then the saved volumes applied.
  void Init();
  // The sessions' end: the mixer handle closed.
  void CloseMixer();
  bool MixerOpen() const { return device_ != nullptr; }

  std::uint32_t MicControlID() const { return micControl_; }
  std::uint32_t SpeakerControlID() const { return speakerControl_; }

  // Set the slider and, unless a notice is being followed, the mixer.
  void SetMicVolume(std::uint32_t value);
  void SetSpeakerVolume(std::uint32_t value);
  // A control-change notice (977) of the mixer `handle`; 976 and notices of
  // other mixers or controls do nothing.
  void MixerNotice(std::uint32_t message, std::uint64_t handle, std::uint32_t controlId);

private:
  void Dragged(bool microphone, std::uint32_t value);
  void Store(bool microphone, std::uint32_t value);
  void Write(std::uint32_t controlId, std::uint32_t value);
  std::optional<std::uint32_t> Read(std::uint32_t controlId);

  TVolumeSlider &mic_;
  TVolumeSlider &speaker_;
  std::filesystem::path appDir_;
  MixerBackend *mixer_;
  UiDispatcher *notices_;
  std::unique_ptr<MixerDevice> device_;
  std::uint32_t micControl_ = 0;
  std::uint32_t speakerControl_ = 0;
  bool updating_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace zarvelin
