#pragma once
// TZVPlayFile: the media-file player control. A 295 x 223 form whose black
// video window shows the playing file letter-boxed; the logic is
// ZVPlayFileCore.
//
// Thread: members on the control's thread. OnVideoData and OnAudioData are
// raised on the streaming threads; the other events on the control's
// thread. A sink must not wait for the control's thread while it handles a
// streaming event: Stop joins the streaming threads.
#include <QImage>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>

#include "controls/axframe/active_form.h"
#include "controls/brannow/zv_play_file_core.h"
#include "shared/base/qt_ui_dispatcher.h"

namespace zarvelin {

class IZVPlayFile : public ax::IActiveFormDisp {
public:
  // `fileName` as text; *result a boolean variant.
  virtual ax::HRESULT OpenFile(const ax::Variant &fileName, ax::Variant *result) = 0;
  virtual ax::HRESULT Stop() = 0;
  virtual ax::HRESULT get_OutAudioFormat(std::int32_t *value) = 0;
  virtual ax::HRESULT put_OutAudioFormat(std::int32_t value) = 0;
  virtual ax::HRESULT DestroyActive() = 0;
};

namespace brannow_dispid {
inline constexpr std::int32_t kOpenFile = 217;
inline constexpr std::int32_t kStop = 218;
inline constexpr std::int32_t kOutAudioFormat = 219;
inline constexpr std::int32_t kDestroyActive = 220;
inline constexpr std::int32_t kOnBitmapInfoHead = 209;
inline constexpr std::int32_t kOnAudioFormer = 210;
inline constexpr std::int32_t kOnVideoData = 211;
inline constexpr std::int32_t kOnAudioData = 212;
inline constexpr std::int32_t kOnCloseVideo = 213;
inline constexpr std::int32_t kOnAudioHead = 214;
} // namespace brannow_dispid

const ax::ControlTables &ZVPlayFileTables();
const ax::ControlClassEntry &ZVPlayFileClass();

// The black video window: the latest frame, letter-boxed. Frames arrive
// from the video streaming thread and are drawn on the control's thread.
class ZVVideoWindow final : public QWidget {
public:
  explicit ZVVideoWindow(QWidget *parent);
  void SetFrame(const std::uint8_t *bgrBottomUp, int width, int height);
  QImage Frame() const;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  mutable std::mutex mu_;
  QImage frame_;
  std::atomic<bool> updatePending_{false};
};

struct ZVPlayFileDeps {
  UiDispatcher *dispatcher = nullptr; // null: the control's own
  bool paced = true;
  // Where a paced player plays the sound out loud; null: ALSA's default
  // device. A player that is not paced is never heard.
  AudioBackend *audio = nullptr;
  // The drive or disc image (.cue/.toc) that .cda stubs play from; empty:
  // the default drive.
  std::string cdDevice = {};
};

class TZVPlayFile final : public ax::TActiveFormImpl<IZVPlayFile> {
public:
  explicit TZVPlayFile(QWidget *parent = nullptr);
  TZVPlayFile(ZVPlayFileDeps deps, QWidget *parent = nullptr);
  ~TZVPlayFile() override;

  ax::HRESULT OpenFile(const ax::Variant &fileName, ax::Variant *result) override;
  ax::HRESULT Stop() override;
  ax::HRESULT get_OutAudioFormat(std::int32_t *value) override;
  ax::HRESULT put_OutAudioFormat(std::int32_t value) override;
  ax::HRESULT DestroyActive() override;

  ZVPlayFileCore &Core() { return *core_; }
  ZVVideoWindow &VideoWindow() { return *video_; }

protected:
  ax::HRESULT InvokeOwn(const ax::MemberInfo &member, std::vector<ax::Variant> &args,
                        ax::Variant &result) override;

private:
  std::unique_ptr<QtUiDispatcher> ownDispatcher_;
  ZVVideoWindow *video_ = nullptr;
  std::unique_ptr<ZVPlayFileCore> core_;
};

} // namespace zarvelin
