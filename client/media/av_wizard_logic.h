#pragma once
// What the audio/video setup wizard decides, without widgets: the three
// device lists with their choices, the page moves and what each move opens
// and closes (the camera preview only on "VTest"; wave-in, wave-out, the
// converter and the mixer only on "ATest"), the volume controls of the
// chosen devices' card, the level of the microphone, the camera's format
// and controls, and what is saved to Videoandaudio.ini and client.ini.
//
// Thread: the UI thread. Preview frames arrive on the camera's capture
// thread (onPreviewFrame); audio completions through the dispatcher.
#include <QColor>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/ui_dispatcher.h"
#include "shared/deaudio/audio_convertor.h"
#include "shared/deaudio/audio_device.h"
#include "shared/deaudio/audio_io.h"
#include "shared/deaudio/mixer_device.h"
#include "shared/platform/camera_device.h"

namespace zarvelin {

struct AVWizardServices {
  CameraBackend *camera = nullptr;
  AudioBackend *audio = nullptr;
  MixerBackend *mixer = nullptr;
  UiDispatcher *dispatcher = nullptr;
  std::filesystem::path appDir;
  // Makes the microphone the recording source (the main window's routine).
  std::function<void()> selectMicRecordSource;
};

// The client's services: the process's camera, audio and mixer backends.
AVWizardServices DefaultAVWizardServices(UiDispatcher &dispatcher, std::filesystem::path appDir,
                                         std::function<void()> selectMicRecordSource);

enum AVWizardPage {
  kPageWelcome = 0,
  kPageDriverSelect,
  kPageATest,
  kPageVTest,
  kPageFinish,
  kPageCount
};

// The colours of the level bar's cells for a value: one cell per whole
// 1024, at most 32; cells 0..18 green, 19..25 yellow, the rest red.
std::vector<QColor> LevelCells(std::int32_t value);
// The peak magnitude of 16-bit mono PCM, at most 32767.
std::int32_t PeakOf(const std::uint8_t *data, std::uint32_t size);

class AVWizardLogic {
public:
  static constexpr const char *kNone = "无";
  static constexpr const char *kOpenVideoError = "打开视频设备错误！";
  static constexpr const char *kVideoSettingsError = "打开视频设置错误！";
  static constexpr const char *kNextCaption = "下一步(&N) >";
  static constexpr const char *kFinishCaption = "结束";

  explicit AVWizardLogic(AVWizardServices services);
  ~AVWizardLogic();

  // Shown to the user (message boxes in the form).
  std::function<void(const std::string &text)> onMessage;
  // The form's window closes.
  std::function<void()> onClose;
  // Capture thread: a preview picture.
  std::function<void(const CameraFrame &frame)> onPreviewFrame;
  // The level changed by a whole 1024 (both bars repaint).
  std::function<void(std::int32_t level)> onLevel;
  // A slider follows the mixer (while the updating flag is set).
  std::function<void(bool microphone, std::int32_t value)> onSliderMoved;

  // The three boxes: item texts ("无" first) and the chosen item (-1: none).
  const std::vector<std::string> &CameraItems() const { return cameraItems_; }
  const std::vector<std::string> &MicItems() const { return micItems_; }
  const std::vector<std::string> &SpeakerItems() const { return speakerItems_; }
  int CameraItem() const { return cameraItem_; }
  int MicItem() const { return micItem_; }
  int SpeakerItem() const { return speakerItem_; }
  void SetCameraItem(int item);
  void SetMicItem(int item) { micItem_ = item; }
  void SetSpeakerItem(int item) { speakerItem_ = item; }

  int Page() const { return page_; }
  void Next();
  void Previous();
  bool PreviousEnabled() const { return page_ > 0; }
  bool MicSliderEnabled() const { return micItem_ > 0; }
  bool SpeakerSliderEnabled() const { return speakerItem_ > 0; }

  // The sliders (0..65535).
  std::int32_t MicSlider() const { return micSlider_; }
  std::int32_t SpeakerSlider() const { return speakerSlider_; }
  void MicSliderChanged(std::int32_t value);
  void SpeakerSliderChanged(std::int32_t value);
  // A mixer change notice (977) for control `id`.
  void MixerControlChanged(std::uint32_t id);
  std::uint32_t MicControl() const { return micControl_; }
  std::uint32_t SpeakerControl() const { return speakerControl_; }

  // The converter's output (16-bit mono 8000 Hz).
  void AudioConverted(const std::uint8_t *data, std::uint32_t size);
  std::int32_t Level() const { return level_; }
  int LevelRepaints() const { return levelRepaints_; }

  bool AudioTestRunning() const;
  bool PreviewOpen() const { return preview_ != nullptr; }
  bool PreviewRunning() const { return preview_ && preview_->Running(); }

  // "格式选择": the camera's sizes, and choosing one (saved as the capture
  // format). False with the settings error shown on failure.
  std::vector<CameraFormat> CameraFormats();
  std::optional<CameraFormat> PreviewFormat() {
    return preview_ ? preview_->CurrentFormat() : std::nullopt;
  }
  bool ChooseFormat(std::size_t index);
  // "高级": the camera's controls, and setting one.
  std::vector<CameraControl> CameraControls();
  bool SetCameraControl(std::uint32_t id, std::int32_t value);

  void Close();
  const std::filesystem::path &AppDirPath() const { return s_.appDir; }

private:
  void EnterForward();
  void EnterBackward();
  void LeavePage();
  bool OpenPreview(bool applySavedFormat);
  void ClosePreview();
  void FindVolumes();
  std::unique_ptr<MixerDevice> OpenCardOf(const std::string &deviceName);
  void CloseMixer();
  void StartAudioTest();
  void StopAudioTest();
  void ApplySlider(bool microphone, std::int32_t value);
  static int Preselect(const std::vector<std::string> &items, std::int32_t saved);

  AVWizardServices s_;
  std::vector<std::string> cameraItems_, micItems_, speakerItems_;
  int cameraItem_ = 0, micItem_ = 0, speakerItem_ = 0;
  int page_ = kPageWelcome;
  int previewIndex_ = -1;
  std::unique_ptr<CameraDevice> preview_;
  // The microphone's and the speaker's card, each opened for its control.
  std::unique_ptr<MixerDevice> micMixer_;
  std::unique_ptr<MixerDevice> speakerMixer_;
  std::uint32_t micControl_ = 0;
  std::uint32_t speakerControl_ = 0;
  bool updating_ = false;
  std::int32_t micSlider_ = 0;
  std::int32_t speakerSlider_ = 0;
  std::int32_t level_ = 0;
  int levelRepaints_ = 0;
  std::unique_ptr<TdeAudioIn> audioIn_;
  std::unique_ptr<TdeAudioOut> audioOut_;
  std::unique_ptr<TdeAudioConvertor> convertor_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace zarvelin
