#pragma once
// The active form: a QWidget that is its own control. It holds the 20
// standard form properties behind the 38 standard accessors, raises the
// eight standard events, keeps the connected event sink and runs late-bound
// calls against its control's member table.
//
// Thread: the control's thread (the one that created it) for every member.
// Events may be raised from any thread: the sink is held by shared
// ownership, so a sink disconnected while a streaming thread raises an event
// stays alive until that call returns. A sink must not wait for the
// control's thread while it handles an event raised elsewhere.
#include <QColor>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controls/axframe/ax_tables.h"
#include "controls/axframe/ax_types.h"

namespace zarvelin::ax {

// The frame's own interface ids: the control object and the late-bound
// dispatch interface every control answers.
inline constexpr Guid IID_IUnknown = MakeGuid("{00000000-0000-0000-C000-000000000046}");
inline constexpr Guid IID_IDispatch = MakeGuid("{00020400-0000-0000-C000-000000000046}");
inline constexpr Guid IID_IAxControl = MakeGuid("{6F0C7B41-9D52-4C8E-A1F3-2B7E5D40C913}");

// The container's side of the event interface: events arrive late-bound,
// with their arguments in table order. A by-reference argument may be
// changed in place.
class IEventSink {
public:
  virtual ~IEventSink() = default;
  virtual HRESULT Invoke(std::int32_t dispid, std::vector<Variant> &args) = 0;
};

// What a host holds of a control. Deleting it destroys the control.
class IControl {
public:
  virtual ~IControl() = default;
  virtual const ControlClassEntry &ClassEntry() const = 0;
  virtual const ControlTables &Tables() const = 0;
  // A late-bound call: the arguments are converted to the member's types;
  // DISP_E_MEMBERNOTFOUND for a dispid or kind the table lacks,
  // DISP_E_BADPARAMCOUNT or DISP_E_TYPEMISMATCH for bad arguments, E_FAIL
  // when the member threw (the control stays usable).
  virtual HRESULT Invoke(std::int32_t dispid, InvokeKind kind, std::vector<Variant> &args,
                         Variant *result) = 0;
  // The typed interface (the dual IID) or this object (IID_IAxControl,
  // IID_IDispatch, IID_IUnknown); not owning.
  virtual HRESULT QueryInterface(const Guid &iid, void **out) = 0;
  // Connects (or with nullptr disconnects) the container's sink.
  virtual void Advise(std::shared_ptr<IEventSink> sink) = 0;
  virtual QWidget *Widget() = 0;
};

// The typed form of the 38 standard accessors, in method-table order. Every
// control's typed interface begins with it.
class IActiveFormDisp {
public:
  virtual ~IActiveFormDisp() = default;
  virtual HRESULT get_Visible(VARIANT_BOOL *value) = 0;
  virtual HRESULT put_Visible(VARIANT_BOOL value) = 0;
  virtual HRESULT get_AutoScroll(VARIANT_BOOL *value) = 0;
  virtual HRESULT put_AutoScroll(VARIANT_BOOL value) = 0;
  virtual HRESULT get_AutoSize(VARIANT_BOOL *value) = 0;
  virtual HRESULT put_AutoSize(VARIANT_BOOL value) = 0;
  virtual HRESULT get_AxBorderStyle(std::int32_t *value) = 0;
  virtual HRESULT put_AxBorderStyle(std::int32_t value) = 0;
  virtual HRESULT get_Caption(std::string *value) = 0;
  virtual HRESULT put_Caption(const std::string &value) = 0;
  virtual HRESULT get_Color(std::int32_t *value) = 0;
  virtual HRESULT put_Color(std::int32_t value) = 0;
  virtual HRESULT get_Font(std::string *value) = 0;
  virtual HRESULT put_Font(const std::string &value) = 0;
  virtual HRESULT putref_Font(const std::string &value) = 0;
  virtual HRESULT get_KeyPreview(VARIANT_BOOL *value) = 0;
  virtual HRESULT put_KeyPreview(VARIANT_BOOL value) = 0;
  virtual HRESULT get_PixelsPerInch(std::int32_t *value) = 0;
  virtual HRESULT put_PixelsPerInch(std::int32_t value) = 0;
  virtual HRESULT get_PrintScale(std::int32_t *value) = 0;
  virtual HRESULT put_PrintScale(std::int32_t value) = 0;
  virtual HRESULT get_Scaled(VARIANT_BOOL *value) = 0;
  virtual HRESULT put_Scaled(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Active(VARIANT_BOOL *value) = 0;
  virtual HRESULT get_DropTarget(VARIANT_BOOL *value) = 0;
  virtual HRESULT put_DropTarget(VARIANT_BOOL value) = 0;
  virtual HRESULT get_HelpFile(std::string *value) = 0;
  virtual HRESULT put_HelpFile(const std::string &value) = 0;
  virtual HRESULT get_ScreenSnap(VARIANT_BOOL *value) = 0;
  virtual HRESULT put_ScreenSnap(VARIANT_BOOL value) = 0;
  virtual HRESULT get_SnapBuffer(std::int32_t *value) = 0;
  virtual HRESULT put_SnapBuffer(std::int32_t value) = 0;
  virtual HRESULT get_DoubleBuffered(VARIANT_BOOL *value) = 0;
  virtual HRESULT put_DoubleBuffered(VARIANT_BOOL value) = 0;
  virtual HRESULT get_AlignDisabled(VARIANT_BOOL *value) = 0;
  virtual HRESULT get_VisibleDockClientCount(std::int32_t *value) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL *value) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL value) = 0;
};

// Runs `fn` and turns an exception into E_FAIL, as every member does.
template <class Fn> HRESULT Guarded(Fn &&fn) {
  try {
    if constexpr (std::is_same_v<decltype(fn()), HRESULT>) {
      return fn();
    } else {
      fn();
      return S_OK;
    }
  } catch (...) {
    return E_FAIL;
  }
}

// Live control objects and server locks of this library, for
// DllCanUnloadNow.
long LiveObjectCount();
void LockServer(bool lock);
long ServerLockCount();

// A scripted host names, in this variable, the file that a control's
// open-file dialog returns (axhost --open-file): no dialog opens then.
inline constexpr const char *kOpenFileEnv = "ZARVELIN_AX_OPEN_FILE";

// Whether a person can see and answer a dialog: false on the offscreen (and
// minimal) platform, where a modal dialog would wait forever.
bool CanAskPerson();

// The file a control's open-file dialog gives: the host's named file when
// there is one, else the file a person picks in the dialog (nullopt when
// they cancel). Throws std::runtime_error when neither can be had (no file
// named and no person to ask), so the member fails instead of hanging.
std::optional<std::string> ChooseFileToOpen(QWidget *parent);

class TActiveForm : public QWidget, public IControl {
  Q_OBJECT
public:
  TActiveForm(const ControlClassEntry &entry, const ControlTables &tables,
              QWidget *parent = nullptr);
  ~TActiveForm() override;

  // IControl
  const ControlClassEntry &ClassEntry() const override { return entry_; }
  const ControlTables &Tables() const override { return tables_; }
  HRESULT Invoke(std::int32_t dispid, InvokeKind kind, std::vector<Variant> &args,
                 Variant *result) override;
  HRESULT QueryInterface(const Guid &iid, void **out) override;
  void Advise(std::shared_ptr<IEventSink> sink) override { EventSinkChanged(std::move(sink)); }
  QWidget *Widget() override { return this; }

  // Hooks the form's events to the forwarders and raises OnCreate (dropped
  // unless a sink is already connected). The class factory calls it once
  // after construction.
  virtual void Initialize();
  // Keeps the new sink.
  virtual void EventSinkChanged(std::shared_ptr<IEventSink> sink);
  bool HasSink() const;

  // Raises an event on the connected sink, late-bound by its dispid; does
  // nothing without a sink, and swallows the sink's exceptions. Returns the
  // sink's result (S_OK without sink).
  HRESULT Fire(std::int32_t dispid, std::vector<Variant> &args);
  HRESULT Fire(std::int32_t dispid) {
    std::vector<Variant> none;
    return Fire(dispid, none);
  }

  // A black face that `view` (a video window, made with this form as its
  // parent) fills edge to edge.
  void FillWithVideoView(QWidget *view);

  // The standard forwarders.
  void FireOnActivate() { Fire(dispid::kOnActivate); }
  void FireOnClick() { Fire(dispid::kOnClick); }
  void FireOnCreate() { Fire(dispid::kOnCreate); }
  void FireOnDblClick() { Fire(dispid::kOnDblClick); }
  void FireOnDeactivate() { Fire(dispid::kOnDeactivate); }
  void FireOnDestroy() { Fire(dispid::kOnDestroy); }
  void FireOnPaint() { Fire(dispid::kOnPaint); }
  // Passes the key by reference and takes back all 16 bits; 0 suppresses.
  void FireOnKeyPress(char16_t &key);

  // The standard properties, as the accessors see them.
  bool FormVisible() const { return visible_; }
  void SetFormVisible(bool v);
  bool AutoScroll() const { return autoScroll_; }
  void SetAutoScroll(bool v) { autoScroll_ = v; }
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool v) { autoSize_ = v; }
  std::int32_t AxBorderStyle() const { return axBorderStyle_; }
  void SetAxBorderStyle(std::int32_t v);
  std::string Caption() const;
  void SetCaption(const std::string &v);
  // OLE colour: 0x00BBGGRR.
  std::int32_t Color() const;
  void SetColor(std::int32_t v);
  std::string FontText() const;
  void SetFontText(const std::string &v);
  bool KeyPreview() const { return keyPreview_; }
  void SetKeyPreview(bool v) { keyPreview_ = v; }
  std::int32_t PixelsPerInch() const { return pixelsPerInch_; }
  void SetPixelsPerInch(std::int32_t v);
  std::int32_t PrintScale() const { return printScale_; }
  void SetPrintScale(std::int32_t v);
  bool Scaled() const { return scaled_; }
  void SetScaled(bool v) { scaled_ = v; }
  bool FormActive() const { return active_; }
  bool DropTarget() const { return dropTarget_; }
  void SetDropTarget(bool v) { dropTarget_ = v; }
  std::string HelpFile() const { return helpFile_; }
  void SetHelpFile(const std::string &v) { helpFile_ = v; }
  bool ScreenSnap() const { return screenSnap_; }
  void SetScreenSnap(bool v) { screenSnap_ = v; }
  std::int32_t SnapBuffer() const { return snapBuffer_; }
  void SetSnapBuffer(std::int32_t v) { snapBuffer_ = v; }
  bool DoubleBuffered() const { return doubleBuffered_; }
  void SetDoubleBuffered(bool v) { doubleBuffered_ = v; }
  bool AlignDisabled() const { return false; }
  std::int32_t VisibleDockClientCount() const { return 0; }
  bool FormEnabled() const { return isEnabled(); }
  void SetFormEnabled(bool v) { setEnabled(v); }

signals:
  // A key press that the page did not suppress, after the page's change.
  void keyPressed(QChar key);

protected:
  // Own members of a control: called with arguments already converted to
  // the table's types. The default has no own member.
  virtual HRESULT InvokeOwn(const MemberInfo &member, std::vector<Variant> &args, Variant &result);
  // The typed interface of the control (its dual IID).
  virtual void *TypedInterface() = 0;

  void keyPressEvent(QKeyEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void changeEvent(QEvent *event) override;

private:
  HRESULT InvokeStandard(const MemberInfo &member, std::vector<Variant> &args, Variant &result);

  const ControlClassEntry &entry_;
  const ControlTables &tables_;
  mutable std::mutex sinkMu_;
  std::shared_ptr<IEventSink> sink_;
  bool initialized_ = false;

  bool visible_ = true;
  bool autoScroll_ = false;
  bool autoSize_ = false;
  std::int32_t axBorderStyle_ = 0; // afbNone
  std::string fontText_;
  bool keyPreview_ = false;
  std::int32_t pixelsPerInch_ = 96;
  std::int32_t printScale_ = 1; // poProportional
  bool scaled_ = true;
  bool active_ = false;
  bool dropTarget_ = false;
  std::string helpFile_;
  bool screenSnap_ = false;
  std::int32_t snapBuffer_ = 10;
  bool doubleBuffered_ = false;
};

// Implements the typed standard accessors of `Interface` (which derives
// from IActiveFormDisp) by the form's properties.
template <class Interface> class TActiveFormImpl : public TActiveForm, public Interface {
public:
  using TActiveForm::TActiveForm;

  static VARIANT_BOOL B(bool v) { return v ? VARIANT_TRUE : VARIANT_FALSE; }

  HRESULT get_Visible(VARIANT_BOOL *v) override {
    return Get(v, [&] { return B(FormVisible()); });
  }
  HRESULT put_Visible(VARIANT_BOOL v) override {
    return Guarded([&] { SetFormVisible(v != 0); });
  }
  HRESULT get_AutoScroll(VARIANT_BOOL *v) override {
    return Get(v, [&] { return B(AutoScroll()); });
  }
  HRESULT put_AutoScroll(VARIANT_BOOL v) override {
    return Guarded([&] { SetAutoScroll(v != 0); });
  }
  HRESULT get_AutoSize(VARIANT_BOOL *v) override {
    return Get(v, [&] { return B(AutoSize()); });
  }
  HRESULT put_AutoSize(VARIANT_BOOL v) override {
    return Guarded([&] { SetAutoSize(v != 0); });
  }
  HRESULT get_AxBorderStyle(std::int32_t *v) override {
    return Get(v, [&] { return AxBorderStyle(); });
  }
  HRESULT put_AxBorderStyle(std::int32_t v) override {
    return Guarded([&] { SetAxBorderStyle(v); });
  }
  HRESULT get_Caption(std::string *v) override {
    return Get(v, [&] { return Caption(); });
  }
  HRESULT put_Caption(const std::string &v) override {
    return Guarded([&] { SetCaption(v); });
  }
  HRESULT get_Color(std::int32_t *v) override {
    return Get(v, [&] { return Color(); });
  }
  HRESULT put_Color(std::int32_t v) override {
    return Guarded([&] { SetColor(v); });
  }
  HRESULT get_Font(std::string *v) override {
    return Get(v, [&] { return FontText(); });
  }
  HRESULT put_Font(const std::string &v) override {
    return Guarded([&] { SetFontText(v); });
  }
  HRESULT putref_Font(const std::string &v) override {
    return Guarded([&] { SetFontText(v); });
  }
  HRESULT get_KeyPreview(VARIANT_BOOL *v) override {
    return Get(v, [&] { return B(KeyPreview()); });
  }
  HRESULT put_KeyPreview(VARIANT_BOOL v) override {
    return Guarded([&] { SetKeyPreview(v != 0); });
  }
  HRESULT get_PixelsPerInch(std::int32_t *v) override {
    return Get(v, [&] { return PixelsPerInch(); });
  }
  HRESULT put_PixelsPerInch(std::int32_t v) override {
    return Guarded([&] { SetPixelsPerInch(v); });
  }
  HRESULT get_PrintScale(std::int32_t *v) override {
    return Get(v, [&] { return PrintScale(); });
  }
  HRESULT put_PrintScale(std::int32_t v) override {
    return Guarded([&] { SetPrintScale(v); });
  }
  HRESULT get_Scaled(VARIANT_BOOL *v) override {
    return Get(v, [&] { return B(Scaled()); });
  }
  HRESULT put_Scaled(VARIANT_BOOL v) override {
    return Guarded([&] { SetScaled(v != 0); });
  }
  HRESULT get_Active(VARIANT_BOOL *v) override {
    return Get(v, [&] { return B(FormActive()); });
  }
  HRESULT get_DropTarget(VARIANT_BOOL *v) override {
    return Get(v, [&] { return B(DropTarget()); });
  }
  HRESULT put_DropTarget(VARIANT_BOOL v) override {
    return Guarded([&] { SetDropTarget(v != 0); });
  }
  HRESULT get_HelpFile(std::string *v) override {
    return Get(v, [&] { return HelpFile(); });
  }
  HRESULT put_HelpFile(const std::string &v) override {
    return Guarded([&] { SetHelpFile(v); });
  }
  HRESULT get_ScreenSnap(VARIANT_BOOL *v) override {
    return Get(v, [&] { return B(ScreenSnap()); });
  }
  HRESULT put_ScreenSnap(VARIANT_BOOL v) override {
    return Guarded([&] { SetScreenSnap(v != 0); });
  }
  HRESULT get_SnapBuffer(std::int32_t *v) override {
    return Get(v, [&] { return SnapBuffer(); });
  }
  HRESULT put_SnapBuffer(std::int32_t v) override {
    return Guarded([&] { SetSnapBuffer(v); });
  }
  HRESULT get_DoubleBuffered(VARIANT_BOOL *v) override {
    return Get(v, [&] { return B(DoubleBuffered()); });
  }
  HRESULT put_DoubleBuffered(VARIANT_BOOL v) override {
    return Guarded([&] { SetDoubleBuffered(v != 0); });
  }
  HRESULT get_AlignDisabled(VARIANT_BOOL *v) override {
    return Get(v, [&] { return B(AlignDisabled()); });
  }
  HRESULT get_VisibleDockClientCount(std::int32_t *v) override {
    return Get(v, [&] { return VisibleDockClientCount(); });
  }
  HRESULT get_Enabled(VARIANT_BOOL *v) override {
    return Get(v, [&] { return B(FormEnabled()); });
  }
  HRESULT put_Enabled(VARIANT_BOOL v) override {
    return Guarded([&] { SetFormEnabled(v != 0); });
  }

protected:
  template <class T, class Fn> static HRESULT Get(T *out, Fn &&fn) {
    if (out == nullptr)
      return E_POINTER;
    return Guarded([&] { *out = fn(); });
  }
  void *TypedInterface() override { return static_cast<Interface *>(this); }
};

} // namespace zarvelin::ax
