#pragma once
// The web visitor's A/V window "语音和视频": the peer's picture, the own
// camera's preview, the labels "接受" and "取消", the speaker and microphone
// volume sliders over the system mixer, and the wave-in and wave-out
// components of the voice path (GSM 6.10, mono, 8000 Hz).
//
// The window decides nothing about sessions: its label clicks, its close
// and every recorded microphone buffer go to the handlers it is given; the
// sessions call back into it to disable the accept label, open the wave
// components, show pictures and play voice.
//
// Thread: the hub's thread only (the module's thread that creates and frees
// it); the audio components and the mixer report through the hub's
// dispatcher.
#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "shared/base/ui_dispatcher.h"

class QImage;

namespace zarvelin {
class AudioBackend;
class MixerBackend;
class TAudioMixer;
class TAudioMixerLine;
class TdeAudioIn;
class TdeAudioOut;
class TVideoDisp;
} // namespace zarvelin

namespace zarvelin::quillet {

// Colours of the window, from the original's 0x00BBGGRR values.
inline constexpr std::uint32_t kSliderFillColour = 0xEEF3F6;    // 16184302
inline constexpr std::uint32_t kSliderBarColour = 0x5FB401;     // 111711
inline constexpr std::uint32_t kLabelDisabledColour = 0x408080; // 8421440
inline constexpr std::uint32_t kLabelColour = 0x0000FF;
inline constexpr std::uint32_t kWindowColour = 0xFFF7F9; // 16381951

// A volume slider: a 48 x 10 paint box showing 0..65535 as up to nine bars.
// Dragging with the left button sets the value from the pointer's x.
class TRxSlider final : public QWidget {
public:
  static constexpr int kWidth = 48;
  static constexpr int kHeight = 10;
  static constexpr std::uint32_t kUnitsPerBar = 7500;

  explicit TRxSlider(QWidget *parent);

  std::uint32_t Value() const { return value_; }
  // Sets the value and repaints; no change notice.
  void SetValue(std::uint32_t value);
  // A drag's change (not SetValue's).
  std::function<void(std::uint32_t value)> OnUserChange;

  // Bars shown for a value: one per started 7500 units.
  static int BarCount(std::uint32_t value);
  // The value for a pointer at x in a slider `width` wide; nothing outside.
  static bool ValueAt(int x, int width, std::uint32_t &value);
  // The slider's picture for a value.
  static QImage Paint(std::uint32_t value, int width = kWidth, int height = kHeight);

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  std::uint32_t value_ = 0;
  bool dragging_ = false;
};

struct TMainFormDeps {
  AudioBackend *audio = nullptr;      // null: the system's
  MixerBackend *mixer = nullptr;      // null: the system's
  UiDispatcher *dispatcher = nullptr; // the hub's
  // Label3 ("接受"), Label4 ("取消"), the window's close, a recorded buffer.
  std::function<void()> onAccept;
  std::function<void()> onCancel;
  std::function<void()> onClose;
  std::function<void(const std::uint8_t *data, std::uint32_t size)> onRecorded;
};

class TMainForm final : public QWidget {
public:
  static constexpr int kClientWidth = 178;
  static constexpr int kClientHeight = 328;
  static constexpr std::uint32_t kWaveInBufferSize = 1000;

  explicit TMainForm(TMainFormDeps deps);
  ~TMainForm() override;

  // ---- The sessions' calls ----
  void SetVoiceMode(bool on) { voiceMode_ = on; }
  bool VoiceMode() const { return voiceMode_; }
  // The accept label greyed, without its click.
  void DisableAccept();
  bool AcceptEnabled() const { return acceptEnabled_; }
  // Opens the wave component when closed; false when it cannot.
  bool OpenWaveIn();
  bool OpenWaveOut();
  void CloseWaves();
  bool WaveInOpen() const;
  bool WaveOutOpen() const;
  // Plays one block of GSM when the wave-out component is open.
  void Play(const std::uint8_t *data, std::uint32_t size);
  // Blocks handed to the wave-out component so far.
  std::uint64_t BlocksPlayed() const { return blocksPlayed_; }
  // A 160 x 120 bottom-up BGR picture (57,600 bytes) of the peer.
  void ShowPeerPicture(const std::vector<std::uint8_t> &bgrBottomUp);
  // The own camera's picture (any size, shown at 161 x 120).
  void ShowPreview(const QImage &picture);
  // The peer's display gets its fixed 160 x 120 24-bit format (5123).
  void PrepareDisplay();

  // ---- Parts, for the tests ----
  TVideoDisp *VideoDisp() const { return videoDisp_; }
  QLabel *VideoCap() const { return videoCap_; }
  QLabel *Label3() const { return label3_; }
  QLabel *Label4() const { return label4_; }
  TRxSlider *RxSliderMic() const { return sliderMic_; }
  TRxSlider *RxSliderSpk() const { return sliderSpk_; }
  TdeAudioIn *DeAudioIn1() const { return audioIn_.get(); }
  TdeAudioOut *DeAudioOut1() const { return audioOut_.get(); }
  // Whether FormShow found the mixer's controls.
  bool HasSpeakerControl() const;
  bool HasMicrophoneControl() const;

  // Takes the window's texts from its section of a language file (the
  // client's files: section QuilletAvForm, caption and LabelN.Caption);
  // texts missing there keep the design's. False when the file has no
  // such section.
  bool ApplyLanguage(const std::filesystem::path &langFile);
  // The language file Lang/Lang.ini names ([Default] Language) in the
  // program's folder, or nothing.
  static std::optional<std::filesystem::path> CurrentLanguageFile();

  // Label handlers (public: the tests click through them too).
  void Label3Click();
  void Label4Click();

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void FormShow();
  void MixerControlChanged(TAudioMixer *mixer, TAudioMixerLine *line);
  void SliderChanged(TRxSlider *slider, std::uint32_t value);

  TMainFormDeps deps_;
  TVideoDisp *videoDisp_ = nullptr;
  QLabel *videoCap_ = nullptr;
  QLabel *label3_ = nullptr;
  QLabel *label4_ = nullptr;
  TRxSlider *sliderMic_ = nullptr;
  TRxSlider *sliderSpk_ = nullptr;
  QLabel *label1_ = nullptr;
  QLabel *label2_ = nullptr;
  std::unique_ptr<TdeAudioIn> audioIn_;
  std::unique_ptr<TdeAudioOut> audioOut_;
  std::unique_ptr<TAudioMixer> spkMixer_;
  std::unique_ptr<TAudioMixer> micMixer_;
  TAudioMixerLine *spkLine_ = nullptr;
  TAudioMixerLine *micLine_ = nullptr;
  bool mixerLooked_ = false;
  bool updating_ = false;
  bool voiceMode_ = false;
  bool acceptEnabled_ = true;
  bool closing_ = false;
  std::uint64_t blocksPlayed_ = 0;
};

} // namespace zarvelin::quillet
