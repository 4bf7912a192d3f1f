/*
 * Decides which wizard pages appear, which devices are tested and what is saved. Each device list
 * starts with an entry for no device, so item numbers are one higher than device numbers. On a
 * page change the page number moves first, LeavePage then releases the camera, the mixers and the
 * audio test, and an Enter method skips pages with nothing to test and opens what the new page
 * needs. Device choices are written to the settings only from the last page, while slider volumes
 * and a chosen capture format are saved at once. Results reach the owner through optional
 * callbacks.
 */
#include "client/media/av_wizard_logic.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/media/video_audio_settings.h"
#include "client/session/client_ini.h"

namespace zarvelin {

// Only the dispatcher's address is kept, so it must outlive any wizard that uses these services.
AVWizardServices DefaultAVWizardServices(UiDispatcher &dispatcher, std::filesystem::path appDir,
                                         std::function<void()> selectMicRecordSource) {
  AVWizardServices s;
  s.camera = &DefaultCameraBackend();
  s.audio = &DefaultAudioBackend();
  s.mixer = &DefaultMixerBackend();
  s.dispatcher = &dispatcher;
  s.appDir = std::move(appDir);
  s.selectMicRecordSource = std::move(selectMicRecordSource);
  return s;
}

std::vector<QColor> LevelCells(std::int32_t value) {
  // Negative values give no cells. The first 19 cells are green, the next 7 yellow and the last 6
  // red: 27000 / 1024 = 26 cells, so 19 green and 7 yellow.
  const int cells = std::clamp(value / 1024, 0, 32);
  std::vector<QColor> out;
  for (int i = 0; i < cells; ++i) {
    out.push_back(i <= 18 ? QColor(Qt::green) : i <= 25 ? QColor(Qt::yellow) : QColor(Qt::red));
  }
  return out;
}

std::int32_t PeakOf(const std::uint8_t *data, std::uint32_t size) {
  std::int32_t peak = 0;
  // Stops before an odd last byte. memcpy is used because data need not be aligned for 16-bit
  // reads.
  for (std::uint32_t i = 0; i + 1 < size; i += 2) {
    std::int16_t s;
    std::memcpy(&s, data + i, 2);
    // The magnitude of -32768 is 32768, which would light a 32nd cell. The cap gives both
    // polarities the same greatest level, 31 cells.
    peak = std::max(peak, std::min<std::int32_t>(std::abs(static_cast<std::int32_t>(s)), 32767));
  }
  return peak;
}

namespace {

std::vector<std::string> WithNone(std::vector<std::string> names) {
  // Moves every device up by one: item 0 is none, and item i is device i - 1.
  names.insert(names.begin(), AVWizardLogic::kNone);
  return names;
}

// The first volume control with the full range on `line`, or 0.
std::uint32_t VolumeOf(MixerDevice &m, const TMixerLineRecord &line) {
  TMixerControlRecord c;
  // Slider values go to the mixer unscaled, so only a control that reaches 65535 will do.
  if (m.GetControl(line.lineId, kMixerControlTypeCodes[mcVolume], c) == mmr::kNoError &&
      c.maximum == 65535) {
    return c.controlId;
  }
  return 0;
}

std::uint32_t FindMicControl(MixerDevice &m) {
  // The recording destination first, then the others.
  std::vector<std::uint32_t> order;
  for (std::uint32_t d = 0; d < m.DestinationCount(); ++d) {
    TMixerLineRecord dest;
    if (m.GetLine(d, -1, dest) != mmr::kNoError)
      continue;
    // With speakers as destination 0 and recording as destination 1, the search order becomes 1,
    // 0.
    if (dest.componentType == mixer_line::kDstWaveIn) {
      order.insert(order.begin(), d);
    } else {
      order.push_back(d);
    }
  }
  for (std::uint32_t d : order) {
    TMixerLineRecord dest;
    m.GetLine(d, -1, dest);
    for (std::uint32_t s = 0; s < dest.connections; ++s) {
      TMixerLineRecord src;
      if (m.GetLine(d, static_cast<int>(s), src) == mmr::kNoError &&
          src.componentType == mixer_line::kSrcMicrophone) {
        if (std::uint32_t id = VolumeOf(m, src))
          return id;
        // Only the first microphone line of a destination counts. If it has no usable volume, the
        // search goes on with the next destination.
        break;
      }
    }
  }
  return 0;
}

std::uint32_t FindSpeakerControl(MixerDevice &m) {
  for (std::uint32_t d = 0; d < m.DestinationCount(); ++d) {
    TMixerLineRecord dest;
    if (m.GetLine(d, -1, dest) == mmr::kNoError && dest.componentType == mixer_line::kDstSpeakers) {
      // The first speakers destination decides: without a usable volume there the result is 0, and
      // later destinations are not tried.
      return VolumeOf(m, dest);
    }
  }
  return 0;
}

} // namespace

AVWizardLogic::AVWizardLogic(AVWizardServices services) : s_(std::move(services)) {
  cameraItems_ =
      WithNone(s_.camera != nullptr ? s_.camera->DeviceNames() : std::vector<std::string>{});
  micItems_ = WithNone(s_.audio != nullptr ? s_.audio->DeviceNames(AudioDirection::Input)
                                           : std::vector<std::string>{});
  speakerItems_ = WithNone(s_.audio != nullptr ? s_.audio->DeviceNames(AudioDirection::Output)
                                               : std::vector<std::string>{});
  cameraItem_ = Preselect(cameraItems_, ReadCamDriver(s_.appDir));
  micItem_ = Preselect(micItems_, ReadWaveInDriver(s_.appDir));
  speakerItem_ = Preselect(speakerItems_, ReadWaveOutDriver(s_.appDir));
  // Gives -1 for none and -2 when nothing is selected; OpenPreview refuses both.
  previewIndex_ = cameraItem_ - 1;

  // The three audio objects are made together or not at all, which is why the start and stop
  // methods test just audioIn_.
  if (s_.audio != nullptr && s_.dispatcher != nullptr) {
    const TdeWaveFormat pcm = TdeWaveFormat::Pcm(2, 11025, 8);
    audioIn_ = std::make_unique<TdeAudioIn>(*s_.audio, *s_.dispatcher);
    audioIn_->SetAutoOpen(false);
    audioIn_->SetFormat(pcm);
    audioIn_->SetBufferSize(320);
    audioOut_ = std::make_unique<TdeAudioOut>(*s_.audio, *s_.dispatcher);
    audioOut_->SetAutoOpen(false);
    audioOut_->SetFormat(pcm);
    // One input feeds two consumers: the output plays it back, and the convertor turns it into
    // samples that AudioConverted measures.
    audioOut_->SetAudioSource(audioIn_.get());
    convertor_ = std::make_unique<TdeAudioConvertor>();
    convertor_->SetAudioSource(audioIn_.get());
    // 16-bit output: the level bars read 16-bit samples.
    convertor_->SetFormatOut(TdeWaveFormat::Pcm(1, 8000, 16));
    convertor_->SetRequestRealTime(false);
    convertor_->OnAudioConverted = [this](TdeAudioComponent *, const std::uint8_t *d,
                                          std::uint32_t n, bool &) { AudioConverted(d, n); };
  }
}

// Close may have released everything already. Repeating it is fine, since ClosePreview tests
// preview_ and resetting an empty pointer does nothing.
AVWizardLogic::~AVWizardLogic() {
  StopAudioTest();
  CloseMixer();
  ClosePreview();
}

// Turns a saved device number into an item. With three devices, so four items, a saved 2 selects
// item 3 and -1 selects none; a saved 3 would be item 4, which does not exist, so the result is
// -1, nothing selected. With no devices the answer is the none entry.
int AVWizardLogic::Preselect(const std::vector<std::string> &items, std::int32_t saved) {
  if (items.size() <= 1)
    return 0;
  // Computed in 64 bits, so adding 1 to the largest saved value cannot overflow.
  const std::int64_t item = std::int64_t(saved) + 1;
  return item >= 0 && item < static_cast<std::int64_t>(items.size()) ? static_cast<int>(item) : -1;
}

void AVWizardLogic::SetCameraItem(int item) {
  cameraItem_ = item;
  // Choosing none leaves the old index in place until LeavePage derives it from the item again.
  if (item > 0)
    previewIndex_ = item - 1;
}

// Runs after page_ has moved but before the new page opens anything, so a device held for the old
// page is released before it may be opened again.
void AVWizardLogic::LeavePage() {
  ClosePreview();
  previewIndex_ = cameraItem_ - 1;
  CloseMixer();
  StopAudioTest();
}

void AVWizardLogic::Next() {
  if (page_ == kPageFinish) {
    // Items become device numbers again. None is saved as -1, which Preselect turns back into item
    // 0.
    WriteCamDriver(s_.appDir, cameraItem_ - 1);
    WriteWaveInDriver(s_.appDir, micItem_ - 1);
    WriteWaveOutDriver(s_.appDir, speakerItem_ - 1);
    Close();
    return;
  }
  ++page_;
  LeavePage();
  EnterForward();
}

void AVWizardLogic::Previous() {
  if (page_ == kPageWelcome)
    return;
  --page_;
  LeavePage();
  EnterBackward();
}

// The checks follow one another, so several pages can be skipped in one step. With only a camera
// chosen, leaving the device page passes over the audio test and opens the preview; with nothing
// chosen it ends on the finish page.
void AVWizardLogic::EnterForward() {
  if (page_ == kPageATest) {
    if (micItem_ > 0 || speakerItem_ > 0) {
      FindVolumes();
      StartAudioTest();
      return;
    }
    page_ = kPageVTest;
  }
  if (page_ == kPageVTest) {
    if (cameraItem_ <= 0) {
      page_ = kPageFinish;
      return;
    }
    OpenPreview(true);
  }
}

// EnterForward in reverse: going back from the finish page with nothing chosen passes over both
// tests and ends on the device page.
void AVWizardLogic::EnterBackward() {
  if (page_ == kPageVTest) {
    if (cameraItem_ > 0) {
      OpenPreview(false);
      return;
    }
    page_ = kPageATest;
  }
  if (page_ == kPageATest) {
    if (micItem_ > 0 || speakerItem_ > 0) {
      FindVolumes();
      StartAudioTest();
      return;
    }
    page_ = kPageDriverSelect;
  }
}

bool AVWizardLogic::OpenPreview(bool applySavedFormat) {
  const int count = static_cast<int>(cameraItems_.size()) - 1;
  if (s_.camera == nullptr || previewIndex_ < 0 || previewIndex_ >= count)
    return false;
  std::string error;
  preview_ = s_.camera->Open(previewIndex_, &error);
  bool ok = preview_ != nullptr;
  if (ok && applySavedFormat) {
    const auto current = preview_->CurrentFormat();
    // The height is used without its sign, because a bitmap header may carry a negative one for
    // rows stored top-down.
    const TBitmapInfoHeader saved = ReadCaptureFormat(s_.appDir);
    // A format the driver refuses leaves the current one.
    if (!preview_->SetFormatSize(saved.biWidth, std::abs(saved.biHeight)) && current) {
      preview_->SetFormatSize(current->width, current->height);
    }
  }
  if (ok) {
    // Frames are delivered on the capture thread, so onPreviewFrame must be set before a preview
    // opens and left alone while it runs.
    ok = preview_->Start([this](const CameraFrame &f) {
      if (onPreviewFrame)
        onPreviewFrame(f);
    });
  }
  if (!ok) {
    preview_.reset();
    if (onMessage)
      onMessage(kOpenVideoError);
  }
  return ok;
}

void AVWizardLogic::ClosePreview() {
  if (preview_) {
    preview_->Stop();
    preview_.reset();
  }
}

std::unique_ptr<MixerDevice> AVWizardLogic::OpenCardOf(const std::string &deviceName) {
  if (s_.mixer == nullptr)
    return nullptr;
  const auto names = s_.mixer->MixerNames();
  if (names.empty())
    return nullptr;
  // Card 0 is the fallback when no mixer name occurs inside the device name. Empty names are
  // passed over, because an empty string is found in any text.
  std::uint32_t id = 0;
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty() && deviceName.find(names[i]) != std::string::npos) {
      id = i;
      break;
    }
  }
  std::unique_ptr<MixerDevice> device;
  // A notice can come after this object is gone. The weak reference to alive_ then no longer
  // locks, and the notice does nothing.
  std::weak_ptr<int> alive = alive_;
  auto notice = [this, alive](std::uint32_t message, std::uint64_t, std::uint32_t controlId) {
    if (alive.lock() && message == kMixerControlChange)
      MixerControlChanged(controlId);
  };
  if (s_.mixer->Open(id, s_.dispatcher, notice, device) != mmr::kNoError)
    return nullptr;
  return device;
}

void AVWizardLogic::FindVolumes() {
  if (s_.selectMicRecordSource)
    s_.selectMicRecordSource();
  micControl_ = speakerControl_ = 0;
  if (micItem_ > 0 && micItem_ < static_cast<int>(micItems_.size())) {
    micMixer_ = OpenCardOf(micItems_[micItem_]);
    if (micMixer_)
      micControl_ = FindMicControl(*micMixer_);
  }
  if (speakerItem_ > 0 && speakerItem_ < static_cast<int>(speakerItems_.size())) {
    speakerMixer_ = OpenCardOf(speakerItems_[speakerItem_]);
    if (speakerMixer_)
      speakerControl_ = FindSpeakerControl(*speakerMixer_);
  }
  // The sliders show the mixer's values, then both go to the middle.
  updating_ = true;
  std::vector<std::uint32_t> v;
  if (speakerControl_ != 0 && speakerMixer_->GetValues(speakerControl_, v) == mmr::kNoError &&
      !v.empty()) {
    speakerSlider_ = static_cast<std::int32_t>(v[0]);
  }
  if (micControl_ != 0 && micMixer_->GetValues(micControl_, v) == mmr::kNoError && !v.empty()) {
    micSlider_ = static_cast<std::int32_t>(v[0]);
  }
  updating_ = false;
  // updating_ is off again, so these calls really write 32767, half of 65535, to the mixer and the
  // settings. The values just read are replaced each time the audio page is entered.
  MicSliderChanged(32767);
  SpeakerSliderChanged(32767);
}

void AVWizardLogic::CloseMixer() {
  micMixer_.reset();
  speakerMixer_.reset();
  micControl_ = speakerControl_ = 0;
}

void AVWizardLogic::ApplySlider(bool microphone, std::int32_t value) {
  // Set while a value is being taken from the mixer; writing then would send the same change
  // straight back.
  if (updating_)
    return;
  MixerDevice *m = microphone ? micMixer_.get() : speakerMixer_.get();
  const std::uint32_t id = microphone ? micControl_ : speakerControl_;
  // With no mixer or control the value is not applied, but it is still saved below.
  if (m != nullptr && id != 0)
    m->SetValues(id, {static_cast<std::uint32_t>(value)});
  if (microphone) {
    WriteMicVolume(s_.appDir, value);
  } else {
    WriteWaveVolume(s_.appDir, value);
  }
}

void AVWizardLogic::MicSliderChanged(std::int32_t value) {
  micSlider_ = std::clamp(value, 0, 65535);
  ApplySlider(true, micSlider_);
}

void AVWizardLogic::SpeakerSliderChanged(std::int32_t value) {
  speakerSlider_ = std::clamp(value, 0, 65535);
  ApplySlider(false, speakerSlider_);
}

void AVWizardLogic::MixerControlChanged(std::uint32_t id) {
  // 0 stands for no control. micControl_ can be 0 while its mixer is open, so a 0 must not get as
  // far as the comparison.
  if (id == 0)
    return;
  const bool mic = id == micControl_ && micMixer_;
  const bool spk = id == speakerControl_ && speakerMixer_;
  if (!mic && !spk)
    return;
  std::vector<std::uint32_t> v;
  MixerDevice &m = mic ? *micMixer_ : *speakerMixer_;
  if (m.GetValues(id, v) != mmr::kNoError || v.empty())
    return;
  // Stays set during the callback, so if the owner's slider reports the new value back,
  // ApplySlider ignores it.
  updating_ = true;
  (mic ? micSlider_ : speakerSlider_) = static_cast<std::int32_t>(v[0]);
  if (onSliderMoved)
    onSliderMoved(mic, static_cast<std::int32_t>(v[0]));
  updating_ = false;
}

void AVWizardLogic::AudioConverted(const std::uint8_t *data, std::uint32_t size) {
  const std::int32_t peak = PeakOf(data, size);
  // Compares whole cells of the bar, to avoid repaints that would change nothing. From 1100 to
  // 2000 stays at one cell and is not reported; from 2000 to 2100 goes from one to two and is.
  const bool changed = peak / 1024 != level_ / 1024;
  level_ = peak;
  if (changed) {
    ++levelRepaints_;
    if (onLevel)
      onLevel(level_);
  }
}

bool AVWizardLogic::AudioTestRunning() const {
  return (audioIn_ && audioIn_->Active()) || (audioOut_ && audioOut_->Active()) ||
         (convertor_ && convertor_->Active());
}

void AVWizardLogic::StartAudioTest() {
  if (!audioIn_)
    return;
  level_ = 0;
  if (onLevel)
    onLevel(0);
  try {
    // The consumers are started before the input that feeds them, so they are ready for its first
    // data. Subtracting one turns items into device numbers.
    convertor_->SetActive(true);
    if (speakerItem_ > 0) {
      audioOut_->SetDeviceId(static_cast<std::uint8_t>(speakerItem_ - 1));
      audioOut_->SetActive(true);
    }
    if (micItem_ > 0) {
      audioIn_->SetDeviceId(static_cast<std::uint8_t>(micItem_ - 1));
      audioIn_->SetActive(true);
    }
  } catch (const std::exception &) {
    // A device that does not open leaves its part of the test silent.
  }
}

void AVWizardLogic::StopAudioTest() {
  if (!audioIn_)
    return;
  // The input stops first, then what it feeds. Each stop has its own try, so one that throws does
  // not keep the next from being called. The plus signs turn the lambdas into plain function
  // pointers, which gives the list a single type.
  for (auto fn : {+[](AVWizardLogic &l) { l.audioIn_->SetActive(false); },
                  +[](AVWizardLogic &l) { l.audioOut_->SetActive(false); },
                  +[](AVWizardLogic &l) { l.convertor_->SetActive(false); }}) {
    try {
      fn(*this);
    } catch (const std::exception &) {
    }
  }
}

std::vector<CameraFormat> AVWizardLogic::CameraFormats() {
  return preview_ ? preview_->Formats() : std::vector<CameraFormat>{};
}

bool AVWizardLogic::ChooseFormat(std::size_t index) {
  bool ok = false;
  if (preview_ && cameraItem_ > 0) {
    // The stream is stopped for the change and started again below whether or not the format was
    // accepted, so a refusal does not leave the preview standing still.
    preview_->Stop();
    ok = preview_->SetFormat(index);
    if (ok) {
      if (auto f = preview_->DeliveredFormat()) {
        // Saves the size the camera really delivers, as a 40-byte bitmap header with one plane of
        // 24 bits per pixel. For 640 x 480 the image size is 640 * 480 * 3 = 921600 bytes.
        // OpenPreview later uses only the width and height.
        TBitmapInfoHeader h{40,
                            f->width,
                            f->height,
                            1,
                            24,
                            0,
                            static_cast<std::uint32_t>(f->width) *
                                static_cast<std::uint32_t>(f->height) * 3,
                            0,
                            0,
                            0,
                            0};
        ok = WriteCaptureFormat(s_.appDir, h);
      } else {
        ok = false;
      }
    }
    preview_->Start([this](const CameraFrame &f) {
      if (onPreviewFrame)
        onPreviewFrame(f);
    });
  }
  if (!ok && onMessage)
    onMessage(kVideoSettingsError);
  return ok;
}

std::vector<CameraControl> AVWizardLogic::CameraControls() {
  return preview_ ? preview_->Controls() : std::vector<CameraControl>{};
}

bool AVWizardLogic::SetCameraControl(std::uint32_t id, std::int32_t value) {
  // With no preview open this counts as a failure and is reported like a control the camera
  // refuses.
  const bool ok = preview_ && preview_->SetControl(id, value);
  if (!ok && onMessage)
    onMessage(kVideoSettingsError);
  return ok;
}

void AVWizardLogic::Close() {
  StopAudioTest();
  CloseMixer();
  ClosePreview();
  // Comes last, so the devices are already released when the owner reacts by closing.
  if (onClose)
    onClose();
}

} // namespace zarvelin
