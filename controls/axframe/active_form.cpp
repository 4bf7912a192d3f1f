/*
 * Implements the common base of the embeddable controls: a widget that a host drives by member
 * number and that reports back through an event sink. Calls enter through Invoke, which finds the
 * member in the control's tables, converts the arguments and hands them to InvokeStandard or
 * InvokeOwn. Keys, clicks, painting and activation go the other way, as events to the sink. The
 * sink can be replaced while another thread is firing, so sinkMu_ guards the pointer.
 */
#include "controls/axframe/active_form.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPalette>
#include <QVBoxLayout>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace zarvelin::ax {

namespace {
// Counts for the whole process, atomic so that threads can change them without a lock. Forms count
// themselves in the constructor and destructor.
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
} // namespace

long LiveObjectCount() {
  return g_objects.load();
}
void LockServer(bool lock) {
  lock ? ++g_locks : --g_locks;
}
long ServerLockCount() {
  return g_locks.load();
}

// Qt's offscreen and minimal platforms show nothing on a screen, so a dialog there would wait for
// an answer that nobody can give.
bool CanAskPerson() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// A path named in the environment wins over the dialog, and an empty variable counts as unset.
// Cancelling the dialog gives nullopt, while having no one to ask throws, so callers can tell the
// two apart.
std::optional<std::string> ChooseFileToOpen(QWidget *parent) {
  if (const char *named = std::getenv(kOpenFileEnv); named != nullptr && *named != '\0')
    return std::string(named);
  if (!CanAskPerson())
    throw std::runtime_error("no file named and no one to ask for one");
  const QString path = QFileDialog::getOpenFileName(parent);
  if (path.isEmpty())
    return std::nullopt;
  return path.toStdString();
}

TActiveForm::TActiveForm(const ControlClassEntry &entry, const ControlTables &tables,
                         QWidget *parent)
    : QWidget(parent), entry_(entry), tables_(tables) {
  ++g_objects;
  // Pointer and size are passed together, so the names need no terminating zero.
  setObjectName(QString::fromUtf8(entry.controlClass.data(), qsizetype(entry.controlClass.size())));
  setWindowTitle(QString::fromUtf8(entry.coclassName.data(), qsizetype(entry.coclassName.size())));
  resize(entry.width, entry.height);
  setFocusPolicy(Qt::StrongFocus);
  fontText_ = font().toString().toStdString();
  // The face is filled from the start: over a web page an unfilled form
  // would show the page through it, and a page that redraws itself on
  // OnPaint would repaint the form again and again.
  setAutoFillBackground(true);
}

// OnDestroy fires only after Initialize has run, so a host does not hear of the end of a form
// whose creation was never announced.
TActiveForm::~TActiveForm() {
  if (initialized_)
    FireOnDestroy();
  --g_objects;
}

// Kept apart from the constructor so that a sink can be attached first; without one the OnCreate
// event would be dropped.
void TActiveForm::Initialize() {
  initialized_ = true;
  FireOnCreate();
}

// A null sink detaches the host, and later events then count as delivered.
void TActiveForm::EventSinkChanged(std::shared_ptr<IEventSink> sink) {
  std::shared_ptr<IEventSink> old;
  {
    std::lock_guard lock(sinkMu_);
    old = std::exchange(sink_, std::move(sink));
  }
  // `old` is released here, outside the lock: a streaming thread that holds
  // its own reference finishes its call first.
}

bool TActiveForm::HasSink() const {
  std::lock_guard lock(sinkMu_);
  return sink_ != nullptr;
}

// Copies the pointer under the lock and makes the call outside it. A handler may therefore replace
// the sink without a deadlock, and the old one lives until its call returns. Exceptions become
// E_FAIL, so none escapes into Qt's event handling. The arguments go by reference, which lets a
// handler change them.
HRESULT TActiveForm::Fire(std::int32_t id, std::vector<Variant> &args) {
  std::shared_ptr<IEventSink> sink;
  {
    std::lock_guard lock(sinkMu_);
    sink = sink_;
  }
  if (!sink)
    return S_OK;
  try {
    return sink->Invoke(id, args);
  } catch (...) {
    return E_FAIL;
  }
}

// The key travels both ways, as the handler may replace it. The casts keep its 16 bits: 0xFF01
// goes out as -255 and comes back as 0xFF01.
void TActiveForm::FireOnKeyPress(char16_t &key) {
  std::vector<Variant> args{Variant::I2(static_cast<std::int16_t>(key))};
  Fire(dispid::kOnKeyPress, args);
  // A replacement that cannot be converted leaves the key as it was.
  if (auto v = Coerce(args[0], VarType::I2)) {
    key = static_cast<char16_t>(static_cast<std::uint16_t>(v->num));
  }
}

// Checks the member, then the argument count, then the types, and runs the member only when all of
// them fit. It works on converted copies, so the caller's arguments stay untouched when a call
// fails.
HRESULT TActiveForm::Invoke(std::int32_t id, InvokeKind kind, std::vector<Variant> &args,
                            Variant *result) {
  const MemberInfo *m = tables_.Find(id, kind);
  if (m == nullptr)
    return DISP_E_MEMBERNOTFOUND;
  if (args.size() != m->args.size())
    return DISP_E_BADPARAMCOUNT;
  std::vector<Variant> converted;
  converted.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = Coerce(args[i], m->args[i].type);
    if (!v)
      return DISP_E_TYPEMISMATCH;
    converted.push_back(std::move(*v));
  }
  Variant r;
  // Setters further down throw on values out of range, and the HRESULT from Guarded is what the
  // host gets to see.
  HRESULT hr = Guarded([&] {
    bool standard = id < dispid::kFirstOwnMember;
    return standard ? InvokeStandard(*m, converted, r) : InvokeOwn(*m, converted, r);
  });
  if (Succeeded(hr)) {
    // Only by-reference parameters are copied back, and they come back in the member's declared
    // type.
    for (size_t i = 0; i < args.size(); ++i) {
      if (m->args[i].byRef)
        args[i] = converted[i];
    }
    if (result != nullptr)
      *result = std::move(r);
  }
  return hr;
}

HRESULT TActiveForm::QueryInterface(const Guid &iid, void **out) {
  if (out == nullptr)
    return E_POINTER;
  *out = nullptr;
  if (iid == entry_.iid) {
    *out = TypedInterface();
  } else if (iid == IID_IAxControl || iid == IID_IDispatch || iid == IID_IUnknown) {
    *out = static_cast<IControl *>(this);
  }
  // A control whose TypedInterface() gives null ends here as well, with E_NOINTERFACE.
  return *out != nullptr ? S_OK : E_NOINTERFACE;
}

HRESULT TActiveForm::InvokeOwn(const MemberInfo &, std::vector<Variant> &, Variant &) {
  return DISP_E_MEMBERNOTFOUND;
}

// Each property case serves both directions: a get puts the value into r, and any other kind
// passes args[0] to the setter. The setters index args[0] without a check, relying on Invoke
// having matched the argument count against the tables.
HRESULT TActiveForm::InvokeStandard(const MemberInfo &m, std::vector<Variant> &args, Variant &r) {
  const bool get = m.kind == InvokeKind::PropertyGet;
  auto b = [&](bool v) { r = Variant::Bool(v); };
  auto i = [&](std::int32_t v) { r = Variant::I4(v); };
  auto s = [&](std::string v) { r = Variant::Str(std::move(v)); };
  // Worked out before the switch, so it must cope with the empty list of a get. `pi` is a lambda
  // instead and reads args[0] only when a setter calls it.
  bool pb = !args.empty() && args[0].num != 0;
  auto pi = [&] { return static_cast<std::int32_t>(args[0].num); };
  switch (m.dispid) {
  case 201:
    get ? b(FormVisible()) : SetFormVisible(pb);
    break;
  case 202:
    get ? b(AutoScroll()) : SetAutoScroll(pb);
    break;
  case 203:
    get ? b(AutoSize()) : SetAutoSize(pb);
    break;
  case 204:
    get ? i(AxBorderStyle()) : SetAxBorderStyle(pi());
    break;
  case dispid::kCaption:
    get ? s(Caption()) : SetCaption(args[0].str);
    break;
  case dispid::kColor:
    get ? i(Color()) : SetColor(pi());
    break;
  case dispid::kFont:
    if (get) {
      r = Variant{VarType::Font, 0, FontText()};
    } else {
      SetFontText(args[0].str);
    }
    break;
  case 205:
    get ? b(KeyPreview()) : SetKeyPreview(pb);
    break;
  case 206:
    get ? i(PixelsPerInch()) : SetPixelsPerInch(pi());
    break;
  case 207:
    get ? i(PrintScale()) : SetPrintScale(pi());
    break;
  case 208:
    get ? b(Scaled()) : SetScaled(pb);
    break;
  case 209:
    // No setter branch here, nor for 215 and 216. The lookup by number and kind in Invoke decides
    // which calls get this far.
    b(FormActive());
    break;
  case 210:
    get ? b(DropTarget()) : SetDropTarget(pb);
    break;
  case 211:
    get ? s(HelpFile()) : SetHelpFile(args[0].str);
    break;
  case 212:
    get ? b(ScreenSnap()) : SetScreenSnap(pb);
    break;
  case 213:
    get ? i(SnapBuffer()) : SetSnapBuffer(pi());
    break;
  case 214:
    get ? b(DoubleBuffered()) : SetDoubleBuffered(pb);
    break;
  case 215:
    b(AlignDisabled());
    break;
  case 216:
    i(VisibleDockClientCount());
    break;
  case dispid::kEnabled:
    get ? b(FormEnabled()) : SetFormEnabled(pb);
    break;
  default:
    return DISP_E_MEMBERNOTFOUND;
  }
  return S_OK;
}

void TActiveForm::SetFormVisible(bool v) {
  visible_ = v;
  // A control without a container stays a hidden top-level window; the
  // flag is what the page reads back.
  if (parentWidget() != nullptr)
    setVisible(v);
}

void TActiveForm::SetAxBorderStyle(std::int32_t v) {
  // A refused value throws before the assignment, so the old style stays in force.
  if (v < 0 || v > 3)
    throw std::out_of_range("border style");
  axBorderStyle_ = v;
}

std::string TActiveForm::Caption() const {
  return windowTitle().toStdString();
}
void TActiveForm::SetCaption(const std::string &v) {
  setWindowTitle(QString::fromStdString(v));
}

// Red sits in the lowest byte, then green, then blue. Orange with red 255, green 128 and blue 0
// gives 0x0080FF, or 33023.
std::int32_t TActiveForm::Color() const {
  QColor c = palette().color(QPalette::Window);
  return c.red() | c.green() << 8 | c.blue() << 16;
}

// Black shows wherever the view does not cover the form. The layout makes the view a child of the
// form, which then deletes it. Call this once at most, since a widget holds a single layout.
void TActiveForm::FillWithVideoView(QWidget *view) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
}

void TActiveForm::SetColor(std::int32_t v) {
  QPalette p = palette();
  // Reverses Color(). Bits above the third byte are ignored, so -1 gives white.
  p.setColor(QPalette::Window, QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF));
  setPalette(p);
  setAutoFillBackground(true);
}

std::string TActiveForm::FontText() const {
  return font().toString().toStdString();
}

void TActiveForm::SetFontText(const std::string &v) {
  // Parsed into a separate font first, so bad text throws and leaves the current font alone. The
  // expected format is the one FontText() returns.
  QFont f;
  if (!f.fromString(QString::fromStdString(v)))
    throw std::invalid_argument("font");
  setFont(f);
}

void TActiveForm::SetPixelsPerInch(std::int32_t v) {
  if (v <= 0)
    throw std::out_of_range("pixels per inch");
  pixelsPerInch_ = v;
}

void TActiveForm::SetPrintScale(std::int32_t v) {
  if (v < 0 || v > 2)
    throw std::out_of_range("print scale");
  printScale_ = v;
}

void TActiveForm::keyPressEvent(QKeyEvent *event) {
  const QString text = event->text();
  // Keys that produce no text, such as the arrows, get Qt's normal handling and fire no event.
  if (text.isEmpty()) {
    QWidget::keyPressEvent(event);
    return;
  }
  char16_t key = text.at(0).unicode();
  FireOnKeyPress(key);
  // A handler swallows the key by setting it to 0. The event is accepted in both cases, so the
  // parent widget does not see the key.
  if (key != 0)
    emit keyPressed(QChar(key));
  event->accept();
}

void TActiveForm::mouseReleaseEvent(QMouseEvent *event) {
  FireOnClick();
  QWidget::mouseReleaseEvent(event);
}

// Qt sends press, release, double click, release, so the sink gets a click event both before and
// after this one.
void TActiveForm::mouseDoubleClickEvent(QMouseEvent *event) {
  FireOnDblClick();
  QWidget::mouseDoubleClickEvent(event);
}

void TActiveForm::paintEvent(QPaintEvent *event) {
  QWidget::paintEvent(event);
  // Fired within the paint event, after the base class has run, so a slow handler holds up the
  // drawing.
  FireOnPaint();
}

void TActiveForm::changeEvent(QEvent *event) {
  if (event->type() == QEvent::ActivationChange) {
    // The event does not say which way the change went, so the window is asked. The flag is
    // updated before the event fires, so code run by a handler already finds the new state.
    active_ = isActiveWindow();
    active_ ? FireOnActivate() : FireOnDeactivate();
  }
  QWidget::changeEvent(event);
}

} // namespace zarvelin::ax
