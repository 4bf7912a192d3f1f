/*
 * Builds the A/V window and ties its labels, volume sliders, picture areas and wave components
 * together. Label clicks, the window's close and recorded buffers go out through the handlers in
 * deps_, while pictures and voice blocks come in by direct calls. Volume runs both ways: a drag
 * goes through SliderChanged to a mixer line, and a mixer change comes back through
 * MixerControlChanged, with updating_ breaking the loop. The mixer lines are looked up on the
 * first show, so until then a drag moves just the drawing. The wave components exist only when a
 * dispatcher was given.
 */
#include "controls/quillet/quillet_av_form.h"

#include <QCloseEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <cmath>

#include "shared/base/app_dir.h"
#include "shared/base/ini_file.h"
#include "shared/deaudio/audio_io.h"
#include "shared/deaudio/audio_mixer.h"
#include "shared/deaudio/mixer_device.h"
#include "shared/deaudio/wave_format.h"
#include "shared/media/video_disp.h"

namespace zarvelin::quillet {

namespace {

// Takes red from the high byte, so 0x0000FF is blue here and not red as in a 0x00BBGGRR value.
QColor Rgb(std::uint32_t rgb) {
  return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

void StyleLabel(QLabel *label, std::uint32_t rgb, bool link) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, Rgb(rgb));
  label->setPalette(p);
  label->setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // The texts come from the language file: shown as they stand.
  label->setTextFormat(Qt::PlainText);
}

constexpr int kPeerWidth = 160;
constexpr int kPeerHeight = 120;

} // namespace

// ---- TRxSlider ----

TRxSlider::TRxSlider(QWidget *parent) : QWidget(parent) {
  setFixedSize(kWidth, kHeight);
}

// Does not call OnUserChange, so a level read from the mixer can be shown without being written
// back.
void TRxSlider::SetValue(std::uint32_t value) {
  value_ = std::min<std::uint32_t>(value, 65535);
  update();
}

// Counts the multiples of 7500, from 0 up, that lie below the value: 0 gives no bar, 7500 gives
// one, 7501 gives two, and 60001 and above give nine.
int TRxSlider::BarCount(std::uint32_t value) {
  int bars = 0;
  while (bars < 9 && static_cast<std::uint64_t>(bars) * kUnitsPerBar < value) {
    ++bars;
  }
  return bars;
}

// Both edges count as inside, so the full range can be reached: x = 48 at width 48 gives 65535,
// and x = 12 gives 16383.75, rounded to 16384. On false the output is left untouched.
bool TRxSlider::ValueAt(int x, int width, std::uint32_t &value) {
  if (width <= 0 || x < 0 || x > width) {
    return false;
  }
  value = static_cast<std::uint32_t>(std::lround(static_cast<double>(x) / width * 65535.0));
  return true;
}

QImage TRxSlider::Paint(std::uint32_t value, int width, int height) {
  // Drawn off screen and then copied, as the original does.
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Rgb(kSliderFillColour));
  QPainter p(&image);
  p.setPen(Qt::black);
  // An outline drawn with a one-pixel pen covers one pixel more than its given size, hence the
  // minus one on both sides.
  p.drawRect(0, 0, width - 1, height - 1);
  const QColor bar = Rgb(kSliderBarColour);
  const int bars = BarCount(value);
  for (int b = 0; b < bars; ++b) {
    // Bar b: 4 pixels wide at x = 5b + 1, b + 1 pixels tall, on the bottom
    // of the inner area.
    const int h = std::min(b + 1, height - 1);
    // A value of 20000 gives three bars at x = 1, 6 and 11, with heights 1, 2 and 3, all ending
    // just above the bottom border row.
    p.fillRect(5 * b + 1, height - 1 - h, 4, h, bar);
  }
  p.end();
  return image;
}

void TRxSlider::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.drawImage(0, 0, Paint(value_, width(), height()));
}

// A press alone leaves the value as it is; it takes a move with the drag on to change it.
void TRxSlider::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) {
    dragging_ = true;
  }
}

void TRxSlider::mouseMoveEvent(QMouseEvent *event) {
  if (!dragging_) {
    return;
  }
  std::uint32_t value = 0;
  // Qt keeps sending moves to the pressed widget after the pointer has left it. Those positions
  // are refused, so a fast drag off the edge keeps the last value seen inside instead of jumping
  // to 0 or 65535.
  if (!ValueAt(static_cast<int>(event->position().x()), width(), value)) {
    return;
  }
  value_ = value;
  update();
  if (OnUserChange) {
    OnUserChange(value_);
  }
}

void TRxSlider::mouseReleaseEvent(QMouseEvent *) {
  dragging_ = false;
}

// ---- TMainForm ----

TMainForm::TMainForm(TMainFormDeps deps) : QWidget(nullptr), deps_(std::move(deps)) {
  // The object names are also keys: ApplyLanguage reads the section with the window's name and the
  // entries LabelN.Caption, so renaming one here loses its translation.
  setObjectName("QuilletAvForm");
  setWindowTitle(QStringLiteral("语音和视频"));
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(kClientWidth, kClientHeight);
  setAutoFillBackground(true);
  QPalette bg = palette();
  bg.setColor(QPalette::Window, Rgb(kWindowColour));
  setPalette(bg);

  videoDisp_ = new TVideoDisp(this);
  videoDisp_->setObjectName("VideoDisp");
  videoDisp_->setGeometry(9, 8, kPeerWidth, kPeerHeight);
  // Stays hidden until ShowPeerPicture has drawn a first frame.
  videoDisp_->hide();

  videoCap_ = new QLabel(this);
  videoCap_->setObjectName("VideoCap");
  videoCap_->setGeometry(9, 136, 161, 120);
  videoCap_->setScaledContents(true);
  videoCap_->hide();

  label1_ = new QLabel(QStringLiteral("音量："), this);
  label1_->setObjectName("Label1");
  label1_->setGeometry(9, 264, 90, 14);
  sliderSpk_ = new TRxSlider(this);
  sliderSpk_->setObjectName("RxSliderSpk");
  sliderSpk_->move(100, 266);
  label2_ = new QLabel(QStringLiteral("麦克风音量："), this);
  label2_->setObjectName("Label2");
  label2_->setGeometry(9, 282, 90, 14);
  sliderMic_ = new TRxSlider(this);
  sliderMic_->setObjectName("RxSliderMic");
  sliderMic_->move(100, 284);

  label3_ = new QLabel(QStringLiteral("接受"), this);
  label3_->setObjectName("Label3");
  label3_->setGeometry(40, 304, 40, 16);
  StyleLabel(label3_, kLabelColour, true);
  // QLabel has no click signal, so eventFilter watches for the mouse release.
  label3_->installEventFilter(this);
  label4_ = new QLabel(QStringLiteral("取消"), this);
  label4_->setObjectName("Label4");
  label4_->setGeometry(100, 304, 40, 16);
  StyleLabel(label4_, kLabelColour, true);
  label4_->installEventFilter(this);

  sliderSpk_->OnUserChange = [this](std::uint32_t v) { SliderChanged(sliderSpk_, v); };
  sliderMic_->OnUserChange = [this](std::uint32_t v) { SliderChanged(sliderMic_, v); };

  // The visitor's window follows the language the client's files name.
  if (auto file = CurrentLanguageFile()) {
    ApplyLanguage(*file);
  }

  AudioBackend &audio = deps_.audio != nullptr ? *deps_.audio : DefaultAudioBackend();
  // Without a dispatcher both wave pointers stay null; opening then returns false and Play does
  // nothing.
  if (deps_.dispatcher != nullptr) {
    const TdeWaveFormat gsm = TdeWaveFormat::Gsm610(8000);
    audioIn_ = std::make_unique<TdeAudioIn>(audio, *deps_.dispatcher);
    audioIn_->SetAutoOpen(false);
    audioIn_->SetFormat(gsm);
    audioIn_->SetBufferSize(kWaveInBufferSize);
    audioIn_->OnAudioRecorded = [this](TdeAudioComponent *, const std::uint8_t *data,
                                       std::uint32_t size) {
      if (deps_.onRecorded) {
        deps_.onRecorded(data, size);
      }
    };
    audioOut_ = std::make_unique<TdeAudioOut>(audio, *deps_.dispatcher);
    audioOut_->SetAutoOpen(false);
    audioOut_->SetFormat(gsm);
  }
}

TMainForm::~TMainForm() {
  closing_ = true;
  CloseWaves();
}

// A language named X leads to Lang/X.ini. The name becomes part of a path, so it must first pass
// SafeFileName; an empty or refused name, or an exception, gives nothing and the built-in texts
// stay.
std::optional<std::filesystem::path> TMainForm::CurrentLanguageFile() {
  try {
    IniFile lang(AppPath("Lang/Lang.ini"));
    const std::string name = lang.ReadString("Default", "Language", "");
    if (name.empty() || !SafeFileName(name + ".ini")) {
      return std::nullopt;
    }
    return AppPath("Lang/" + name + ".ini");
  } catch (...) {
    return std::nullopt;
  }
}

bool TMainForm::ApplyLanguage(const std::filesystem::path &langFile) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(langFile, ec)) {
    return false;
  }
  IniFile file(langFile);
  const std::string section = objectName().toStdString();
  if (!file.SectionExists(section)) {
    return false;
  }
  // ReadString's default is empty, so a missing entry and an empty one are treated alike: the
  // present text stays.
  auto text = [&](const std::string &key, auto &&apply) {
    const std::string v = file.ReadString(section, key, "");
    if (!v.empty()) {
      apply(QString::fromStdString(v));
    }
  };
  text("Caption", [&](const QString &v) { setWindowTitle(v); });
  for (QLabel *label : {label1_, label2_, label3_, label4_}) {
    text(label->objectName().toStdString() + ".Caption", [&](const QString &v) {
      // Label1 and Label2 do not pass through StyleLabel; without this, Qt could take markup in
      // their texts for rich text.
      label->setTextFormat(Qt::PlainText);
      label->setText(v);
    });
  }
  return true;
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    if (watched == label3_ && acceptEnabled_) {
      Label3Click();
      return true;
    }
    if (watched == label4_) {
      Label4Click();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TMainForm::Label3Click() {
  if (!acceptEnabled_) {
    return;
  }
  // Disabled before the handler runs, so a second click arriving meanwhile cannot accept twice.
  // Nothing sets acceptEnabled_ back to true.
  DisableAccept();
  if (deps_.onAccept) {
    deps_.onAccept();
  }
}

void TMainForm::Label4Click() {
  if (deps_.onCancel) {
    deps_.onCancel();
  }
}

void TMainForm::DisableAccept() {
  acceptEnabled_ = false;
  StyleLabel(label3_, kLabelDisabledColour, false);
}

bool TMainForm::OpenWaveIn() {
  if (!audioIn_) {
    return false;
  }
  try {
    audioIn_->Open();
  } catch (...) {
    return false;
  }
  // Success is judged by the component's state, not by Open having returned without an exception.
  return audioIn_->Active();
}

bool TMainForm::OpenWaveOut() {
  if (!audioOut_) {
    return false;
  }
  try {
    audioOut_->Open();
  } catch (...) {
    return false;
  }
  return audioOut_->Active();
}

void TMainForm::CloseWaves() {
  for (TdeAudioIO *io :
       {static_cast<TdeAudioIO *>(audioIn_.get()), static_cast<TdeAudioIO *>(audioOut_.get())}) {
    if (io == nullptr) {
      continue;
    }
    // Each component has its own try, so a failure in closing the input does not keep the output
    // from being closed.
    try {
      io->Close();
    } catch (...) {
    }
  }
}

bool TMainForm::WaveInOpen() const {
  return audioIn_ && audioIn_->Active();
}

bool TMainForm::WaveOutOpen() const {
  return audioOut_ && audioOut_->Active();
}

// Blocks arriving while the output is closed are dropped, not queued, and one whose write throws
// is not counted.
void TMainForm::Play(const std::uint8_t *data, std::uint32_t size) {
  if (!audioOut_ || !audioOut_->Active() || size == 0) {
    return;
  }
  try {
    audioOut_->WriteBuffer(data, size);
    ++blocksPlayed_;
  } catch (...) {
  }
}

void TMainForm::PrepareDisplay() {
  TBitmapInfoHeader h;
  h.biSize = kBitmapInfoHeaderSize;
  h.biWidth = kPeerWidth;
  // A positive height marks the rows as bottom-up. A row is 160 * 3 = 480 bytes, already a
  // multiple of four, so 480 * 120 = 57600 needs no padding.
  h.biHeight = kPeerHeight;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = kBiRgb;
  h.biSizeImage = kPeerWidth * kPeerHeight * 3;
  videoDisp_->SetFormat(h);
}

void TMainForm::ShowPeerPicture(const std::vector<std::uint8_t> &bgrBottomUp) {
  if (!videoDisp_->HasFormat()) {
    PrepareDisplay();
  }
  if (videoDisp_->DrawFrame(bgrBottomUp.data(), bgrBottomUp.size(), false) &&
      videoDisp_->isHidden()) {
    videoDisp_->show();
  }
}

void TMainForm::ShowPreview(const QImage &picture) {
  videoCap_->setPixmap(QPixmap::fromImage(picture));
  if (videoCap_->isHidden()) {
    videoCap_->show();
    videoCap_->raise();
  }
}

void TMainForm::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // Centring and the mixer lookup happen on the first show; showing the window again keeps its
  // position and does not repeat a lookup that found nothing.
  if (!mixerLooked_) {
    mixerLooked_ = true;
    if (QScreen *s = screen()) {
      move(s->availableGeometry().center() - rect().center());
    }
    FormShow();
  }
}

void TMainForm::FormShow() {
  MixerBackend &backend = deps_.mixer != nullptr ? *deps_.mixer : DefaultMixerBackend();
  try {
    if (backend.MixerNames().empty()) {
      return;
    }
    // Two mixers, because SetDestinationID moves a mixer to another destination: the microphone
    // search can then step on without disturbing the speaker line already found.
    spkMixer_ = std::make_unique<TAudioMixer>(backend, deps_.dispatcher);
    micMixer_ = std::make_unique<TAudioMixer>(backend, deps_.dispatcher);
  } catch (...) {
    spkMixer_.reset();
    micMixer_.reset();
    return;
  }
  auto volumeOf = [](TAudioMixerLine *line) {
    // The slider's 0..65535 is passed to the line unscaled, so a control with another maximum is
    // not accepted.
    return line != nullptr && line->HasControl(mcVolume) &&
           line->Control(mcVolume).maximum == 65535;
  };
  // The speakers: a destination line of component type speakers.
  const std::uint32_t destinations = spkMixer_->GetDestinationCount();
  // The loop ends as soon as a line is found, leaving the mixer on the destination that line came
  // from.
  for (std::uint32_t d = 0; d < destinations && spkLine_ == nullptr; ++d) {
    spkMixer_->SetDestinationID(d);
    TAudioMixerLine &line = spkMixer_->Destination();
    if (line.Line().componentType == mixer_line::kDstSpeakers && volumeOf(&line)) {
      spkLine_ = &line;
    }
  }
  // The microphone: a source of the recording destination.
  for (std::uint32_t d = 0; d < destinations && micLine_ == nullptr; ++d) {
    micMixer_->SetDestinationID(d);
    if (micMixer_->Destination().Line().componentType != mixer_line::kDstWaveIn) {
      continue;
    }
    for (std::uint32_t s = 0; s < micMixer_->GetSourceCount(); ++s) {
      TAudioMixerLine *line = micMixer_->GetSource(static_cast<int>(s));
      if (line != nullptr && line->Line().componentType == mixer_line::kSrcMicrophone &&
          volumeOf(line)) {
        micLine_ = line;
        // This leaves just the source loop; the outer one then ends because micLine_ is set.
        break;
      }
    }
  }
  for (TAudioMixer *m : {spkMixer_.get(), micMixer_.get()}) {
    m->OnControlChange = [this](TAudioMixer *sender, TAudioMixerLine *line, TMixerControlType t) {
      if (t == mcVolume) {
        MixerControlChanged(sender, line);
      }
    };
  }
  std::uint32_t v = 0;
  if (spkLine_ != nullptr && spkLine_->GetVolume(v)) {
    sliderSpk_->SetValue(v);
  }
  if (micLine_ != nullptr && micLine_->GetVolume(v)) {
    sliderMic_->SetValue(v);
  }
}

bool TMainForm::HasSpeakerControl() const {
  return spkLine_ != nullptr;
}

bool TMainForm::HasMicrophoneControl() const {
  return micLine_ != nullptr;
}

void TMainForm::MixerControlChanged(TAudioMixer *, TAudioMixerLine *line) {
  // With no speaker line found, a null line would match spkLine_ here, which is why line is tested
  // again below.
  TRxSlider *slider = line == spkLine_ ? sliderSpk_ : line == micLine_ ? sliderMic_ : nullptr;
  std::uint32_t v = 0;
  if (slider == nullptr || line == nullptr || !line->GetVolume(v)) {
    return;
  }
  // Makes SliderChanged return at once, so a level just read from the mixer is not set on it
  // again.
  updating_ = true;
  slider->SetValue(v);
  SliderChanged(slider, v);
  updating_ = false;
}

void TMainForm::SliderChanged(TRxSlider *slider, std::uint32_t value) {
  if (updating_) {
    return;
  }
  // A null line means no usable control was found; the slider still moves but changes no volume.
  TAudioMixerLine *line = slider == sliderSpk_ ? spkLine_ : micLine_;
  if (line != nullptr) {
    line->SetVolume(value);
  }
}

void TMainForm::closeEvent(QCloseEvent *event) {
  // FormClose: both wave components, then every voice and video session.
  CloseWaves();
  if (!closing_ && deps_.onClose) {
    deps_.onClose();
  }
  // Accepting hides the window. WA_DeleteOnClose is not set here, so the object lives on until its
  // owner frees it.
  event->accept();
}

} // namespace zarvelin::quillet
