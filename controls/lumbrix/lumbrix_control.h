#pragma once
// TLumbrix: the frame display control. The page hands it the pages of
// encoded video frames, the picture header and GSM voice blocks; it
// reassembles and decodes the frames and draws them into its small panel
// or a large window, plays the voice, records photos, video and sound, and
// reports its toolbar and microphone buttons to the page.
//
// Thread: everything on the control's thread: members, events, Timer1 and
// the large window's close. Only the recordings' and photos' file writes run
// on the control's file writer thread (LumbrixFileWriter); the events that
// report a written file are raised back on the control's thread.
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "controls/axframe/active_form.h"
#include "controls/lumbrix/lumbrix_file_writer.h"
#include "controls/lumbrix/lumbrix_parts.h"
#include "shared/base/clock.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/deaudio/audio_convertor.h"
#include "shared/deaudio/audio_device.h"
#include "shared/deaudio/audio_io.h"
#include "shared/media/xvid_codec.h"

namespace zarvelin {

class ILumbrix : public ax::IActiveFormDisp {
public:
  // Addresses are pointer-sized.
  virtual ax::HRESULT get_VideoInfoHead(std::intptr_t *value) = 0;
  virtual ax::HRESULT put_VideoInfoHead(std::intptr_t value) = 0;
  virtual ax::HRESULT SetVideoDate(std::intptr_t buffer, std::int32_t bufferLen,
                                   std::int32_t countData, std::int32_t pageNo,
                                   std::int32_t pageCount, std::int32_t sampleNum,
                                   std::int32_t type) = 0;
  virtual ax::HRESULT get_BigVideo(std::int32_t *value) = 0;
  virtual ax::HRESULT put_BigVideo(std::int32_t value) = 0;
  virtual ax::HRESULT get_XSName(ax::Variant *value) = 0;
  virtual ax::HRESULT put_XSName(const ax::Variant &value) = 0;
  virtual ax::HRESULT get_PicturePath(ax::Variant *value) = 0;
  virtual ax::HRESULT put_PicturePath(const ax::Variant &value) = 0;
  virtual ax::HRESULT SetAudioMacDate(std::intptr_t buffer, std::int32_t bufferLen,
                                      std::int32_t pageNo, std::int32_t pageCount,
                                      std::int32_t countData, std::int32_t sampleNum) = 0;
  virtual ax::HRESULT SetAudioFileDate(std::intptr_t buffer, std::int32_t bufferLen,
                                       std::int32_t toPlay) = 0;
  virtual ax::HRESULT get_HaveManage(std::int32_t *value) = 0;
  virtual ax::HRESULT put_HaveManage(std::int32_t value) = 0;
  virtual ax::HRESULT get_TimerCaption(ax::Variant *value) = 0;
  virtual ax::HRESULT put_TimerCaption(const ax::Variant &value) = 0;
  virtual ax::HRESULT DestroyActive() = 0;
};

namespace lumbrix_dispid {
inline constexpr std::int32_t kVideoInfoHead = 217;
inline constexpr std::int32_t kSetVideoDate = 218;
inline constexpr std::int32_t kBigVideo = 219;
inline constexpr std::int32_t kXSName = 220;
inline constexpr std::int32_t kPicturePath = 221;
inline constexpr std::int32_t kSetAudioMacDate = 222;
inline constexpr std::int32_t kSetAudioFileDate = 223;
inline constexpr std::int32_t kHaveManage = 224;
inline constexpr std::int32_t kTimerCaption = 225;
inline constexpr std::int32_t kDestroyActive = 226;
inline constexpr std::int32_t kOnVideoEven = 209;
inline constexpr std::int32_t kOnAirgraph = 210;
inline constexpr std::int32_t kOnRecord = 211;
inline constexpr std::int32_t kOnKinescope = 212;
inline constexpr std::int32_t kOnAudioEven = 213;
inline constexpr std::int32_t kOnreceive = 214;
inline constexpr std::int32_t kOnWrench = 215;
inline constexpr std::int32_t kOnSubmit = 216;
inline constexpr std::int32_t kOnTurnoff = 217;
} // namespace lumbrix_dispid

const ax::ControlTables &LumbrixTables();
const ax::ControlClassEntry &LumbrixClass();

// A picture or label that reports presses, releases and clicks.
class LumbrixImage final : public QLabel {
  Q_OBJECT
public:
  explicit LumbrixImage(QWidget *parent) : QLabel(parent) {}
signals:
  void pressed();
  void released();
  void clicked();

protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
};

// Where decoded pictures are drawn, stretched over the whole widget: the
// video panel and the large window's face.
class LumbrixPicture final : public QWidget {
public:
  explicit LumbrixPicture(QWidget *parent);
  void SetPicture(const QImage &picture);
  const QImage &Picture() const { return picture_; }
  int Drawn() const { return drawn_; }

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  QImage picture_;
  int drawn_ = 0;
};

// The level meter over Image9.
class LumbrixMeter final : public QWidget {
public:
  LumbrixMeter(QWidget *parent, QPixmap meter);
  void SetValue(int value);
  int Value() const { return value_; }
  // Repaints asked for since creation.
  int Repaints() const { return repaints_; }
  // The off-screen bitmap as last painted.
  QImage Render() const;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  QPixmap meter_;
  int value_ = 0;
  int repaints_ = 0;
};

class TLumbrix;

// "大视频": the large window. Its close hands the control the queued call
// that puts drawing back into the panel.
class TBigVideoForm final : public QWidget {
public:
  explicit TBigVideoForm(TLumbrix *owner);
  LumbrixPicture &Face() { return *face_; }

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  QPointer<TLumbrix> owner_;
  LumbrixPicture *face_ = nullptr;
};

struct LumbrixDeps {
  AudioBackend *audio = nullptr;
  UiDispatcher *dispatcher = nullptr; // null: the control's own
  Clock *clock = nullptr;
  TimerService *timers = nullptr; // null: a Qt timer service
  std::filesystem::path appDir;   // empty: AppDir
  XvidConfig xvid;                // the library file; sizes are the control's
  // The message box; by default a non-modal box.
  std::function<void(const std::string &text)> showMessage;
  // The wall clock of the log; by default now.
  std::function<QDateTime()> now;
  // Called before each step of DestroyActive with its name; may throw
  // (tests).
  std::function<void(const std::string &step)> beforeDestroyStep;
  // Where recordings and photos are written, on the writer thread; null:
  // the disk.
  std::shared_ptr<LumbrixFileSink> files;
};

class TLumbrix final : public ax::TActiveFormImpl<ILumbrix> {
  Q_OBJECT
public:
  static constexpr std::size_t kCodecBufferSize = 230400;
  static constexpr Millis kRecentFrameMs = 5000;
  static constexpr Millis kPanelIdleMs = 3000;
  static constexpr Millis kTimerMs = 200;

  explicit TLumbrix(QWidget *parent = nullptr);
  TLumbrix(LumbrixDeps deps, QWidget *parent = nullptr);
  ~TLumbrix() override;

  ax::HRESULT get_VideoInfoHead(std::intptr_t *value) override;
  ax::HRESULT put_VideoInfoHead(std::intptr_t value) override;
  ax::HRESULT SetVideoDate(std::intptr_t buffer, std::int32_t bufferLen, std::int32_t countData,
                           std::int32_t pageNo, std::int32_t pageCount, std::int32_t sampleNum,
                           std::int32_t type) override;
  ax::HRESULT get_BigVideo(std::int32_t *value) override;
  ax::HRESULT put_BigVideo(std::int32_t value) override;
  ax::HRESULT get_XSName(ax::Variant *value) override;
  ax::HRESULT put_XSName(const ax::Variant &value) override;
  ax::HRESULT get_PicturePath(ax::Variant *value) override;
  ax::HRESULT put_PicturePath(const ax::Variant &value) override;
  ax::HRESULT SetAudioMacDate(std::intptr_t buffer, std::int32_t bufferLen, std::int32_t pageNo,
                              std::int32_t pageCount, std::int32_t countData,
                              std::int32_t sampleNum) override;
  ax::HRESULT SetAudioFileDate(std::intptr_t buffer, std::int32_t bufferLen,
                               std::int32_t toPlay) override;
  ax::HRESULT get_HaveManage(std::int32_t *value) override;
  ax::HRESULT put_HaveManage(std::int32_t value) override;
  ax::HRESULT get_TimerCaption(ax::Variant *value) override;
  ax::HRESULT put_TimerCaption(const ax::Variant &value) override;
  ax::HRESULT DestroyActive() override;

  // The large window closed (its queued call).
  void BigVideoClosed();

  // Parts, for tests and the host.
  LumbrixPicture &Panel() { return *panel_; }
  TBigVideoForm *BigForm() const { return bigForm_.data(); }
  LumbrixMeter &MeterBox() { return *meter_; }
  QWidget *Part(const char *name) const;
  // A video recording is on (its file may still be opening on the writer).
  bool VideoRecording() const { return videoRecording_; }
  LumbrixFileWriter &FileWriter() { return *writer_; }
  TdeAudioOut *AudioOut() { return audioOut_.get(); }
  TdeAudioConvertor *Convertor() { return convertor_.get(); }
  TZarvelinXVIDClass *Codec() { return codec_.get(); }
  bool PictureOff() const { return pictureOff_; }
  bool Muted() const { return muted_; }
  bool SoundRecording() const { return soundRecording_.has_value(); }
  // The last decoded picture: bottom-up BGR of the header's size.
  const std::vector<std::uint8_t> &LastPicture() const { return lastPicture_; }
  int ToolbarState(const char *image) const;
  // Voice blocks handed to the wave-out component.
  int PlayedBlocks() const { return playedBlocks_; }

protected:
  ax::HRESULT InvokeOwn(const ax::MemberInfo &member, std::vector<ax::Variant> &args,
                        ax::Variant &result) override;

private:
  void BuildParts();
  void Layout();
  void SetTool(LumbrixImage *image, int index);
  void SetButton(LumbrixImage *image, int index);
  LumbrixImage *MakeImage(const char *name, int x, int y, int w, int h);
  void DecodeAndDraw(std::span<const std::uint8_t> frame);
  LumbrixPicture &Target();
  bool RecentFrame() const;
  void Converted(const std::uint8_t *data, std::uint32_t size);
  void TimerTick();

  void ClickPicture();
  void ClickSound();
  void ClickVideoRecording();
  void ClickPhoto();
  void ClickSoundRecording();
  void StartVideoRecording();
  void StopVideoRecording();
  void StartAudioRecording();
  void StopAudioRecording();
  void QueueFrame(std::span<const std::uint8_t> frame, bool keyFrame, Millis now);
  std::filesystem::path PhotoFolder() const;
  std::string FileBase() const;
  void Log(const std::string &message);
  void FireText(std::int32_t dispid, const std::string &text);
  void FireInt(std::int32_t dispid, std::int32_t value);

  LumbrixDeps deps_;
  std::unique_ptr<QtUiDispatcher> ownDispatcher_;
  std::unique_ptr<QtTimerService> ownTimers_;
  TimerId timer_ = 0;

  LumbrixImage *image1_ = nullptr;
  LumbrixImage *image10_ = nullptr;
  LumbrixPicture *panel_ = nullptr;
  QLabel *label1_ = nullptr;
  QLabel *label2_ = nullptr;
  LumbrixImage *image2_ = nullptr;
  LumbrixImage *tools_[6] = {}; // Image3 .. Image8
  LumbrixImage *image9_ = nullptr;
  LumbrixMeter *meter_ = nullptr;
  LumbrixImage *buttons_[4] = {}; // Image11 .. Image14
  LumbrixImage *labels_[4] = {};  // Label3 .. Label6
  std::vector<QPixmap> toolImages_;
  std::vector<QPixmap> buttonImages_;
  std::map<const QWidget *, int> toolState_;

  std::uint8_t header_[kBitmapInfoHeaderSize] = {};
  TBitmapInfoHeader headerFields_{};
  std::unique_ptr<TZarvelinXVIDClass> codec_;
  FrameAssembler assembler_;
  std::optional<Millis> lastDecoded_;
  Millis panelLastPage_ = 0;
  std::vector<std::uint8_t> lastPicture_;

  bool pictureOff_ = true;
  bool muted_ = false;
  std::int32_t bigVideo_ = 0;
  QPointer<TBigVideoForm> bigForm_;
  std::string picturePath_;
  std::int32_t haveManage_ = 0;

  std::unique_ptr<TdeAudioOut> audioOut_;
  std::unique_ptr<TdeAudioConvertor> convertor_;
  std::unique_ptr<LumbrixFileWriter> writer_;
  bool videoRecording_ = false;
  std::uint64_t videoSession_ = 0;
  // Frames are queued again from the next key frame on (recording start,
  // or a frame refused by a full queue).
  bool frameNeedsKey_ = false;
  std::optional<std::vector<std::uint8_t>> soundRecording_;
  int playedBlocks_ = 0;
};

} // namespace zarvelin
