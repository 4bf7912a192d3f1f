/*
 * Shows a web page that can ask for native controls, and carries out what it asks. The constructor
 * injects the scripts and publishes the bridge; a document then announces its token through hello,
 * gets a handle from create, and uses that handle in invoke and place. create checks the token and
 * the origin before it loads a library, then ties the control to a sink whose events go back by
 * controlEvent. Host and bridge share the map controls_, which EndControls empties for a new
 * document and for the destructor.
 */
#include "controls/pagehost/page_host.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWidget>

#include <map>
#include <set>

#include "controls/axframe/active_form.h"
#include "controls/axframe/ax_loader.h"
#include "controls/pagehost/page_bridge.h"
#include "controls/pagehost/page_origins.h"
#include "controls/pagehost/page_script.h"
#include "controls/pagehost/page_sink.h"
#include "controls/pagehost/page_values.h"

namespace zarvelin::pagehost {

namespace {

// The page: console lines go to the host's report; only http and https
// documents load; no window opens from it.
class HostPage final : public QWebEnginePage {
public:
  HostPage(QWebEngineProfile *profile, PageHost::LineFn console, QObject *parent)
      : QWebEnginePage(profile, parent), console_(std::move(console)) {}

protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int,
                                const QString &) override {
    console_("console " + message);
  }
  // The flag that tells the main frame from others is ignored, so frames are held to the same
  // rule. Addresses without an origin, such as about:blank, are refused.
  bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override {
    return OriginOf(url).has_value();
  }
  QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }

private:
  PageHost::LineFn console_;
};

// The script runs before the page's own scripts and in their world, so what it defines is there
// for them from the start.
QWebEngineScript MakeScript(const QString &name, const QString &source) {
  QWebEngineScript s;
  s.setName(name);
  s.setSourceCode(source);
  s.setInjectionPoint(QWebEngineScript::DocumentCreation);
  s.setWorldId(QWebEngineScript::MainWorld);
  s.setRunsOnSubFrames(false);
  return s;
}

// Reads a resource of Qt's WebChannel library. If it cannot be opened the result is empty, and the
// constructor inserts an empty script.
QString ChannelScript() {
  QFile file(":/qtwebchannel/qwebchannel.js");
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return QString::fromUtf8(file.readAll());
}

// The loaded control libraries: one per file and process, as a browser
// keeps them (Quillet's module, its login and its sessions are shared by its
// controls), and never unloaded: a library's sound and codec libraries keep
// process-wide state that unloading them would strand.
ax::ControlLibrary *LoadedLibrary(const std::filesystem::path &path, std::string *error) {
  // The map is allocated and never deleted, so no static destructor unloads the libraries at exit.
  static auto *libraries = new std::map<std::filesystem::path, std::unique_ptr<ax::ControlLibrary>>;
  // The lookup makes an empty slot for a new path. A failed load erases it again, so the next
  // request tries afresh; `lib` refers into that slot and must not be used after the erase.
  auto &lib = (*libraries)[path];
  if (!lib)
    lib = ax::ControlLibrary::Load(path, error);
  if (!lib) {
    libraries->erase(path);
    return nullptr;
  }
  return lib.get();
}

// A string_view need not end in a zero, so its length is passed along.
QString Text(std::string_view s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

} // namespace

// One created control with its element and its sink.
struct PageHost::Control {
  std::unique_ptr<ax::IControl> control;
  std::shared_ptr<PageEventSink> sink;
  std::unique_ptr<QObject> receiver; // the sink's deliveries run in its context
  QString element;
  QRectF rect;
  bool shown = false;
};

PageHost::PageHost(std::filesystem::path registry, LineFn line, QObject *parent)
    : QObject(parent), registry_(std::move(registry)), line_(std::move(line)) {
  // Off the record: nothing of the page stays on disk.
  auto *profile = new QWebEngineProfile(this);
  connect(profile, &QWebEngineProfile::downloadRequested, this,
          [](QWebEngineDownloadRequest *download) { download->cancel(); });
  profile->scripts()->insert(MakeScript("qwebchannel", ChannelScript()));
  profile->scripts()->insert(MakeScript("zarvelin-page-host", PageHostScript()));

  view_ = new QWebEngineView;
  // Closing only hides the view. The destructor deletes it, so it must not delete itself before
  // that.
  view_->setAttribute(Qt::WA_DeleteOnClose, false);
  auto *page = new HostPage(
      profile, [this](const QString &l) { Print(l); }, view_);
  view_->setPage(page);
  channel_ = new QWebChannel(this);
  bridge_ = new PageBridge(*this);
  bridge_->setParent(this);
  channel_->registerObject("zarvelinHost", bridge_);
  page->setWebChannel(channel_, QWebEngineScript::MainWorld);
  // The window is named after the page, as a browser names it.
  connect(page, &QWebEnginePage::titleChanged, view_, &QWidget::setWindowTitle);
  // Another document ends the controls of the last one.
  connect(page, &QWebEnginePage::loadStarted, this, [this] {
    // While the token is empty create refuses every call, until the new document has called hello.
    document_.clear();
    EndControls();
  });
  // A filter on the application also sees the events of windows that controls open by themselves,
  // which the host has no pointer to.
  qApp->installEventFilter(this);
}

PageHost::~PageHost() {
  qApp->removeEventFilter(this);
  // The controls end while the view still exists, because their widgets are its children and would
  // be deleted along with it.
  EndControls();
  // The page goes before its profile (a child of this object).
  delete view_;
  view_ = nullptr;
}

bool PageHost::Load(const QUrl &url) {
  if (!OriginOf(url))
    return false;
  view_->load(url);
  return true;
}

std::vector<QWidget *> PageHost::ControlWidgets() const {
  std::vector<QWidget *> out;
  for (const auto &[handle, c] : controls_)
    out.push_back(c->control->Widget());
  return out;
}

void PageHost::EndControls() {
  // The map is emptied before any control is called, so a call that comes back to the host during
  // the ending finds no handles, and no control is ended twice.
  auto controls = std::move(controls_);
  controls_.clear();
  for (auto &[handle, c] : controls) {
    const ax::ControlTables &tables = c->control->Tables();
    // DestroyActive is optional: it is called when the table has it as a method, and its result is
    // not looked at.
    if (auto id = tables.MemberId("DestroyActive");
        id && tables.Find(*id, ax::InvokeKind::Method)) {
      std::vector<ax::Variant> none;
      c->control->Invoke(*id, ax::InvokeKind::Method, none, nullptr);
    }
    // The sink is cut off before the control is deleted, and the control goes before the receiver,
    // in whose context the deliveries run. Deleting the receiver last also makes Qt discard calls
    // still queued for it.
    c->sink->Detach();
    c->control->Advise(nullptr);
    if (c->sink->Dropped() > 0)
      Print("dropped " + QString::number(c->sink->Dropped()) + " events of #" + c->element);
    c->control.reset();
    c->receiver.reset();
  }
}

void PageHost::Print(const QString &line) const {
  if (line_)
    line_(line);
}

bool PageHost::eventFilter(QObject *watched, QEvent *event) {
  // The close is only noticed here. The event still goes on to the view, because the base class's
  // answer does not stop it.
  if (watched == view_ && event->type() == QEvent::Close)
    emit viewClosed();
  // A window a control opens (the voice and video window, the file
  // window) is reported once it shows.
  if (event->type() == QEvent::Show && watched->isWidgetType()) {
    auto *w = static_cast<QWidget *>(watched);
    // Menus and tool tips are windows too; the type test keeps them out of the report.
    if (w->isWindow() && w != view_ &&
        (w->windowType() == Qt::Window || w->windowType() == Qt::Dialog)) {
      Print(QString("window \"%1\" shown %2x%3")
                .arg(w->windowTitle())
                .arg(w->width())
                .arg(w->height()));
    }
  }
  return QObject::eventFilter(watched, event);
}

void PageBridge::hello(const QString &document) {
  host_.document_ = document;
}

// Each refusal is both printed and returned to the page. A handle is used up only once a control
// exists, and a library that was loaded stays loaded even if creating the control then fails.
QJsonObject PageBridge::create(const QString &document, const QString &classid,
                               const QString &element) {
  // This parse serves the report only: a valid id is printed in its uniform form, anything else as
  // the page wrote it. DecideCreate parses the text again for itself.
  const auto guid = ax::Guid::Parse(classid.trimmed().toStdString());
  const QString named = guid ? QString::fromStdString(guid->ToString()) : classid.trimmed();
  auto refuse = [&](const QString &why) {
    host_.Print("refused " + named + " #" + element + ": " + why);
    return QJsonObject{{"ok", false}, {"error", why}};
  };
  // The test for an empty token is needed because document_ is empty between the start of a load
  // and hello, when an empty token would match it.
  if (document.isEmpty() || document != host_.document_)
    return refuse("not the current document");
  // The address comes from the view, not from the caller, so a page cannot name another origin as
  // its own.
  const CreateDecision d = DecideCreate(host_.view_->page()->url(), classid, host_.registry_);
  if (!d.refusal.isEmpty())
    return refuse(d.refusal);
  std::string error;
  ax::ControlLibrary *lib = LoadedLibrary(d.library, &error);
  if (lib == nullptr) {
    return refuse("cannot load " + QString::fromStdString(d.library.string()) + ": " +
                  QString::fromStdString(error));
  }
  auto c = std::make_unique<PageHost::Control>();
  const ax::HRESULT hr = lib->CreateControl(host_.view_, c->control, &d.entry->clsid);
  // A success code without a control is refused as well, since the lines below use the pointer.
  if (!ax::Succeeded(hr) || !c->control)
    return refuse("cannot create the control " + ResultText(hr));
  // Numbers are not used again after a control ends. invoke and place take no token, so this is
  // what keeps a late call from an earlier document from reaching a newer control.
  const int handle = host_.nextHandle_++;
  c->element = element;
  c->receiver = std::make_unique<QObject>();
  c->sink =
      std::make_shared<PageEventSink>(c->control->Tables(), c->receiver.get(),
                                      [this, handle](const QString &name, const QJsonArray &args) {
                                        emit controlEvent(handle, name, args);
                                      });
  c->control->Advise(c->sink);
  QWidget *w = c->control->Widget();
  w->hide(); // until the element's rectangle is known

  QJsonArray members;
  std::set<std::string_view> seen;
  const ax::ControlTables &tables = c->control->Tables();
  for (const ax::MemberInfo &m : tables.Members()) {
    // A name that the table lists more than once is sent once, with the kind of its first entry.
    if (!seen.insert(m.name).second)
      continue;
    members.append(
        QJsonObject{{"name", Text(m.name)}, {"method", m.kind == ax::InvokeKind::Method}});
  }
  QJsonArray events;
  for (const ax::EventInfo &e : tables.Events())
    events.append(Text(e.name));
  // `c` is empty after this move, so the report and the answer use `element`, `d` and the lists
  // made before.
  host_.controls_[handle] = std::move(c);
  host_.Print("control " + Text(d.entry->progId) + " #" + element);
  return QJsonObject{{"ok", true}, {"handle", handle}, {"members", members}, {"events", events}};
}

QJsonObject PageBridge::invoke(int handle, const QString &name, const QString &kind,
                               const QJsonArray &args) {
  auto it = host_.controls_.find(handle);
  if (it == host_.controls_.end())
    return QJsonObject{{"ok", false}, {"error", "no such control"}};
  return PageCall(*it->second->control, PageRequest{name, kind, args});
}

void PageBridge::place(int handle, double x, double y, double width, double height, bool shown) {
  auto it = host_.controls_.find(handle);
  if (it == host_.controls_.end())
    return;
  QWidget *w = it->second->control->Widget();
  if (!shown) {
    w->hide();
    return;
  }
  // CSS pixels of the view, times its zoom; the view clips its children.
  const double zoom = host_.view_->zoomFactor();
  // At zoom 1.5 an x of 10 becomes 15 and a width of 101 becomes 151.5, rounded to 152.
  const QRect r(qRound(x * zoom), qRound(y * zoom), qRound(width * zoom), qRound(height * zoom));
  // The rectangle is set before the widget shows, so it does not appear at its old place first.
  w->setGeometry(r);
  w->show();
  w->raise();
}

} // namespace zarvelin::pagehost
