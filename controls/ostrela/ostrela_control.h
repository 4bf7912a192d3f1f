#pragma once
// TOstrela: the camera and microphone capture control. A 252 x 175 form
// whose black video window shows the live picture letter-boxed; the logic
// is OstrelaCore.
//
// Thread: members on the control's thread (the Qt thread that created it).
// OnBufferData is raised on the camera's capture thread; OnBitmapHead and
// OnAudioData on the control's thread. A sink must not wait for the
// control's thread while handling OnBufferData: StopVideo joins the capture
// thread.
#include <QImage>
#include <QWidget>

#include <memory>
#include <mutex>

#include "controls/axframe/active_form.h"
#include "controls/ostrela/ostrela_core.h"
#include "shared/base/qt_ui_dispatcher.h"

namespace zarvelin {

// The typed dual interface: the standard accessors, then the own members in
// method-table order.
class IOstrela : public ax::IActiveFormDisp {
public:
  virtual ax::HRESULT StartVideo() = 0;
  virtual ax::HRESULT StopVideo() = 0;
  virtual ax::HRESULT get_VideoIndex(std::int32_t *value) = 0;
  virtual ax::HRESULT put_VideoIndex(std::int32_t value) = 0;
  // A pointer-sized integer holding the 40-byte header's address, 0, or
  // empty without a camera.
  virtual ax::HRESULT GetBitmaphead(ax::Variant *result) = 0;
  virtual ax::HRESULT get_BitmapWidth(std::int32_t *value) = 0;
  virtual ax::HRESULT put_BitmapWidth(std::int32_t value) = 0;
  virtual ax::HRESULT get_Audio(std::int32_t *value) = 0;
  virtual ax::HRESULT put_Audio(std::int32_t value) = 0;
  virtual ax::HRESULT get_VideoActivex(ax::Variant *value) = 0;
  virtual ax::HRESULT DestroyActive() = 0;
};

namespace ostrela_dispid {
inline constexpr std::int32_t kGetBitmaphead = 217;
inline constexpr std::int32_t kStartVideo = 218;
inline constexpr std::int32_t kStopVideo = 219;
inline constexpr std::int32_t kVideoIndex = 220;
inline constexpr std::int32_t kBitmapWidth = 221;
inline constexpr std::int32_t kAudio = 222;
inline constexpr std::int32_t kVideoActivex = 223;
inline constexpr std::int32_t kDestroyActive = 224;
inline constexpr std::int32_t kOnBufferData = 209;
inline constexpr std::int32_t kOnAudioData = 210;
inline constexpr std::int32_t kOnBitmapHead = 211;
} // namespace ostrela_dispid

const ax::ControlTables &OstrelaTables();
const ax::ControlClassEntry &OstrelaClass();

// The black video window: the latest frame, letter-boxed. Frames arrive
// from the capture thread (SetFrame) and are drawn on the control's thread.
class OstrelaVideoWindow final : public QWidget {
public:
  explicit OstrelaVideoWindow(QWidget *parent);
  void SetFrame(const CameraFrame &frame);
  QImage Frame() const;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  mutable std::mutex mu_;
  QImage frame_;
};

class TOstrela final : public ax::TActiveFormImpl<IOstrela> {
public:
  // The process's camera and audio backends, the system clock and XviD.
  explicit TOstrela(QWidget *parent = nullptr);
  // Injected parts (tests); a null dispatcher means the control's own.
  TOstrela(OstrelaDeps deps, QWidget *parent = nullptr);
  ~TOstrela() override;

  ax::HRESULT StartVideo() override;
  ax::HRESULT StopVideo() override;
  ax::HRESULT get_VideoIndex(std::int32_t *value) override;
  ax::HRESULT put_VideoIndex(std::int32_t value) override;
  ax::HRESULT GetBitmaphead(ax::Variant *result) override;
  ax::HRESULT get_BitmapWidth(std::int32_t *value) override;
  ax::HRESULT put_BitmapWidth(std::int32_t value) override;
  ax::HRESULT get_Audio(std::int32_t *value) override;
  ax::HRESULT put_Audio(std::int32_t value) override;
  ax::HRESULT get_VideoActivex(ax::Variant *value) override;
  ax::HRESULT DestroyActive() override;

  OstrelaCore &Core() { return *core_; }
  OstrelaVideoWindow &VideoWindow() { return *video_; }

protected:
  ax::HRESULT InvokeOwn(const ax::MemberInfo &member, std::vector<ax::Variant> &args,
                        ax::Variant &result) override;

private:
  std::unique_ptr<QtUiDispatcher> ownDispatcher_;
  OstrelaVideoWindow *video_ = nullptr;
  std::unique_ptr<OstrelaCore> core_;
};

} // namespace zarvelin
