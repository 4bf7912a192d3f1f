/*
 * Runs a scriptable host for one control: it parses a command line into options and steps, loads
 * the control's library and either registers it, lists its tables or plays the steps.
 * ParseHostArgs fills HostOptions, HostPlatform picks the display, and RunHost does the rest.
 * Events come back through PrintingSink, which also prints step results, so both share one output
 * lock. Events may arrive on a streaming thread, so the sink guards its state, and RunHost ends
 * the feed and the control before it collects the saved sound.
 */
#include "controls/axhost/ax_host.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "controls/axframe/active_form.h"
#include "controls/axframe/ax_loader.h"
#include "controls/axframe/ax_registry.h"
#include "controls/axhost/media_feed.h"
#include "shared/deaudio/wav_file.h"

namespace zarvelin::axhost {

using namespace zarvelin::ax;

namespace {

// These words mark where a step begins, for the parser and for RunHost alike. A new step word must
// be added here, or it would be swallowed as an argument of the call before it.
bool IsStepWord(const std::string &s) {
  return s == "get" || s == "put" || s == "call" || s == "click" || s == "wait" || s == "feed";
}

// Runs the event loop for `seconds`, so timers, queued calls and a feed go on.
void RunFor(double seconds) {
  QEventLoop loop;
  // The loop is the timer's context object, so the quit cannot fire after loop is gone. Callers
  // limit seconds to 86400, which is 86,400,000 ms and fits an int.
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

// A press and release of the left button in the middle of `w`.
void ClickWidget(QWidget *w) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  // The button state of a press includes the button just pressed; that of the release below does
  // not, since nothing is held any more.
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

// Widens each byte before shifting, as a byte of 0x80 or more moved 24 bits up would overflow an
// int. Reading bytewise also works at an unaligned address: 40 01 00 00 gives 320.
std::uint32_t Le32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// What a picture header or sound format handed out by address says, for
// the events of our own controls that hand them out.
std::string Describe(std::string_view event, const std::vector<Variant> &args) {
  // Only a non-null address may be read below; for other arguments the event line gets no extra
  // text.
  if (args.empty() || args[0].type != VarType::IntPtr || args[0].num == 0)
    return {};
  const auto *p = reinterpret_cast<const std::uint8_t *>(args[0].num);
  // Width is at offset 4 and height at offset 8. Both print as signed numbers, so a negative
  // height shows its minus sign.
  if (event == "OnBitmapInfoHead" || event == "OnBitmapHead") {
    return " (" + std::to_string(static_cast<std::int32_t>(Le32(p + 4))) + "x" +
           std::to_string(static_cast<std::int32_t>(Le32(p + 8))) + ")";
  }
  // Prints rate, channels and bits per sample, so 11025 Hz mono 16-bit reads "11025/1/16". The
  // last two are 16-bit little-endian values at offsets 2 and 14.
  if (event == "OnAudioHead") {
    return " (" + std::to_string(Le32(p + 4)) + "/" + std::to_string(p[2] | (p[3] << 8)) + "/" +
           std::to_string(p[14] | (p[15] << 8)) + ")";
  }
  return {};
}

const char *KindName(InvokeKind k) {
  switch (k) {
  case InvokeKind::Method:
    return "method";
  case InvokeKind::PropertyGet:
    return "get";
  case InvokeKind::PropertyPut:
    return "put";
  case InvokeKind::PropertyPutRef:
    return "putref";
  }
  return "?";
}

// "0x80020005 (DISP_E_TYPEMISMATCH)": the code, and its name when the frame
// names it.
std::string Hex(HRESULT hr) {
  // Needs 11 bytes: "0x", eight digits and the terminating zero.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  std::string text = buf;
  static const std::pair<HRESULT, const char *> kNames[] = {
      {E_NOTIMPL, "E_NOTIMPL"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_POINTER, "E_POINTER"},
      {E_FAIL, "E_FAIL"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
      {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
      {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
      {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
      {SELFREG_E_CLASS, "SELFREG_E_CLASS"},
  };
  // A code that is not in the list is returned as the bare number.
  for (const auto &[code, name] : kNames) {
    if (code == hr)
      return text + " (" + name + ")";
  }
  return text;
}

// Prints each event as "Name(dispid) Arg=value ...".
class PrintingSink final : public IEventSink {
public:
  PrintingSink(const ControlTables &tables, std::ostream &out) : tables_(tables), out_(out) {}

  HRESULT Invoke(std::int32_t id, std::vector<Variant> &args) override {
    // An id the tables do not know is still printed, as in "Event(300) Arg0=...", so no event goes
    // unseen.
    const EventInfo *e = tables_.FindEvent(id);
    std::string line = e != nullptr ? std::string(e->name) : std::string("Event");
    line += "(" + std::to_string(id) + ")";
    for (size_t i = 0; i < args.size(); ++i) {
      line += " ";
      // Also covers an event raised with more arguments than its table entry lists; the extra ones
      // get a numbered name.
      line += e != nullptr && i < e->args.size() ? std::string(e->args[i].name)
                                                 : "Arg" + std::to_string(i);
      line += "=" + args[i].ToText();
    }
    if (e != nullptr)
      line += Describe(e->name, args);
    // The first argument is the block's address and the second its length in bytes. The bytes are
    // copied during the call, so the address is not needed once the event returns.
    if (saving_ && e != nullptr && e->name == std::string_view("OnAudioData") && args.size() >= 2 &&
        args[0].num != 0 && args[1].num > 0) {
      const auto *p = reinterpret_cast<const std::uint8_t *>(args[0].num);
      // Released at the end of this block, before Print takes mu_. The two locks are never held
      // together, so they cannot deadlock.
      std::lock_guard lock(soundMu_);
      sound_.insert(sound_.end(), p, p + args[1].num);
    }
    Print(line);
    return S_OK;
  }

  // Keeps every OnAudioData block (raised on the sound thread) for SavedSound.
  void SaveSound() { saving_ = true; }
  // Returns a copy made under the lock. RunHost asks for it after the control is gone, when no
  // further block can arrive.
  std::vector<std::uint8_t> SavedSound() {
    std::lock_guard lock(soundMu_);
    return sound_;
  }

  // Events and step results both pass through here, so lines from different threads do not mix.
  // std::endl flushes each line for a reader on a pipe.
  void Print(const std::string &line) {
    std::lock_guard lock(mu_);
    out_ << line << std::endl;
  }

private:
  const ControlTables &tables_;
  std::ostream &out_;
  std::mutex mu_;
  // Read without a lock, so it must be set before the sink is given to a control, as RunHost does.
  bool saving_ = false;
  std::mutex soundMu_;
  std::vector<std::uint8_t> sound_;
};

// Writes just the four heading lines; RunHost adds members and events from the created control.
void PrintTables(const ControlLibrary &lib, std::ostream &out) {
  const ControlClassEntry *e = lib.ClassEntry();
  if (e == nullptr)
    return;
  out << "library " << e->typeLibName << " " << e->libid.ToString() << " 1.0\n";
  out << "coclass " << e->coclassName << " " << e->clsid.ToString() << " " << e->progId << "\n";
  out << "dual " << e->dualName << " " << e->iid.ToString() << "\n";
  out << "events " << e->eventsName << " " << e->eventsIid.ToString() << "\n";
}

} // namespace

std::string HostUsage() {
  return "usage: axhost register|unregister|typelib LIB [--registry FILE]\n"
         "       axhost (--progid P | --clsid G | --library LIB) [--registry FILE]\n"
         "              [--run SECONDS] [--screenshot FILE] [--offscreen]\n"
         "              [--open-file FILE] [--save-sound FILE.wav]\n"
         "              [get NAME | put NAME VALUE | call NAME [ARGS...] |\n"
         "               click CHILD | wait SECONDS | feed [FILE.avi]]...\n"
         "The control shows on the display; --offscreen (or QT_QPA_PLATFORM=offscreen)\n"
         "draws it offscreen. --open-file names the file the control's open-file\n"
         "dialog returns: no dialog opens (offscreen none could be answered).\n"
         "--save-sound writes every OnAudioData block to a WAV file (PCM mono\n"
         "11025 Hz 16-bit) when the host ends.\n";
}

// On failure the options may already be partly filled, so the caller should drop them.
bool ParseHostArgs(const std::vector<std::string> &args, HostOptions &o, std::string *error) {
  auto fail = [&](std::string why) {
    if (error != nullptr)
      *error = std::move(why);
    return false;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Takes the word after the option and moves i past it; it returns false when the option was
    // the last word.
    auto value = [&](std::string &dest) {
      if (i + 1 >= args.size())
        return false;
      dest = args[++i];
      return true;
    };
    // A command counts only before any other command or step, so "register" can still be an
    // argument inside a step.
    if (o.command.empty() && o.steps.empty() &&
        (a == "register" || a == "unregister" || a == "typelib")) {
      o.command = a;
      if (!value(o.library))
        return fail(o.command + " needs a library");
    } else if (a == "--progid") {
      if (!value(o.progId))
        return fail("--progid needs a value");
    } else if (a == "--clsid") {
      if (!value(o.clsid))
        return fail("--clsid needs a value");
    } else if (a == "--library") {
      if (!value(o.library))
        return fail("--library needs a value");
    } else if (a == "--registry") {
      if (!value(o.registry))
        return fail("--registry needs a value");
    } else if (a == "--offscreen") {
      o.offscreen = true;
    } else if (a == "--open-file") {
      if (!value(o.openFile) || o.openFile.empty())
        return fail("--open-file needs a file");
    } else if (a == "--save-sound") {
      if (!value(o.saveSound) || o.saveSound.empty())
        return fail("--save-sound needs a file");
    } else if (a == "--screenshot") {
      if (!value(o.screenshot))
        return fail("--screenshot needs a value");
    } else if (a == "--run") {
      std::string s;
      if (!value(s))
        return fail("--run needs seconds");
      char *end = nullptr;
      o.runSeconds = std::strtod(s.c_str(), &end);
      // The first test catches text with no number, the second trailing text as in "5s".
      if (end == s.c_str() || *end != '\0' || o.runSeconds < 0 || o.runSeconds > 86400) {
        return fail("bad --run value: " + s);
      }
    } else if (IsStepWord(a) || !o.steps.empty()) {
      o.steps.push_back(a);
    } else {
      return fail("unknown argument: " + a);
    }
  }
  if (o.command.empty()) {
    // Adds up the sources that were given: --progid together with --library makes 2 and is
    // refused, and so is 0. Commands skip this because they already required a library.
    int sources = !o.progId.empty() + !o.clsid.empty() + !o.library.empty();
    if (sources != 1)
      return fail("give one of --progid, --clsid, --library");
    if (!o.clsid.empty() && !Guid::Parse(o.clsid))
      return fail("bad CLSID: " + o.clsid);
  }
  return true;
}

// The order decides: --offscreen wins even over a named platform. The empty string and nullopt
// differ, the first leaving the choice to Qt and the second meaning that the control cannot be
// shown.
std::optional<std::string> HostPlatform(const HostOptions &o, const HostEnvironment &env) {
  if (o.offscreen)
    return "offscreen";
  if (!env.qpaPlatform.empty() || !env.display.empty() || !env.waylandDisplay.empty())
    return "";
  if (!o.command.empty())
    return "offscreen";
  return std::nullopt;
}

int RunHost(const HostOptions &o, std::ostream &out, std::ostream &err) {
  // The environment is set before the registry path is asked for and the library is loaded, so
  // code in the library finds the same values.
  if (!o.registry.empty())
    setenv(kRegistryEnv, o.registry.c_str(), 1);
  if (!o.openFile.empty())
    setenv(kOpenFileEnv, std::filesystem::absolute(o.openFile).c_str(), 1);
  const std::filesystem::path registry = RegistryPath();
  std::string error;
  std::unique_ptr<ControlLibrary> lib;
  std::optional<Guid> clsid;
  // A library path wins over the ids. In that case clsid stays empty and CreateControl is passed a
  // null class id.
  if (!o.library.empty()) {
    lib = ControlLibrary::Load(std::filesystem::absolute(o.library), &error);
  } else {
    clsid =
        !o.clsid.empty() ? Guid::Parse(o.clsid) : ControlLibrary::ResolveProgId(o.progId, registry);
    if (!clsid) {
      err << "axhost: unknown ProgID " << o.progId << "\n";
      return 2;
    }
    lib = ControlLibrary::LoadClass(*clsid, registry, &error);
  }
  if (!lib) {
    err << "axhost: " << error << "\n";
    return 2;
  }
  if (o.command == "register" || o.command == "unregister") {
    // Works on the loaded library alone; no control is created and no window appears.
    HRESULT hr = o.command == "register" ? lib->RegisterServer() : lib->UnregisterServer();
    if (!Succeeded(hr)) {
      err << "axhost: " << o.command << " failed " << Hex(hr) << "\n";
      return 1;
    }
    out << o.command << "ed " << lib->Path().string() << " in " << registry.string() << "\n";
    return 0;
  }

  // Declared after lib and so destroyed before it on every return: the control's code lives in the
  // library, which must still be loaded when its destructor runs.
  std::unique_ptr<IControl> control;
  HRESULT hr = lib->CreateControl(nullptr, control, clsid ? &*clsid : nullptr);
  if (!Succeeded(hr) || !control) {
    err << "axhost: cannot create the control " << Hex(hr) << "\n";
    return 2;
  }
  const ControlTables &tables = control->Tables();
  // Listing needs a live control, because the members and events are read from its own tables. It
  // returns before anything is shown.
  if (o.command == "typelib") {
    PrintTables(*lib, out);
    for (const MemberInfo &m : tables.Members()) {
      out << "member " << m.dispid << " " << m.name << " " << KindName(m.kind);
      if (m.result != VarType::Empty)
        out << " -> " << VarTypeName(m.result);
      for (const ArgInfo &a : m.args)
        out << " " << a.name << ":" << VarTypeName(a.type);
      if (m.hidden)
        out << " hidden";
      out << "\n";
    }
    for (const EventInfo &e : tables.Events()) {
      out << "event " << e.dispid << " " << e.name;
      for (const ArgInfo &a : e.args)
        out << " " << a.name << ":" << VarTypeName(a.type) << (a.byRef ? "&" : "");
      out << "\n";
    }
    return 0;
  }

  auto sink = std::make_shared<PrintingSink>(tables, out);
  // Has to come before Advise, since events may start as soon as the sink is connected.
  if (!o.saveSound.empty())
    sink->SaveSound();
  control->Advise(sink);
  QWidget *w = control->Widget();
  w->show();

  int status = 0;
  std::unique_ptr<MediaFeed> feed;
  // The body moves i itself, as each kind of step uses up a different number of words.
  for (size_t i = 0; i < o.steps.size();) {
    const std::string word = o.steps[i++];
    // Every step but feed needs at least one more word. This ends the run, because the following
    // words can no longer be matched to steps; a step that merely fails sets status to 1 and the
    // loop goes on.
    if (!IsStepWord(word) || (word != "feed" && i >= o.steps.size())) {
      err << "axhost: bad step near " << word << "\n";
      status = 1;
      break;
    }
    if (word == "feed") {
      std::string avi;
      // The file is optional, so a following step word belongs to the next step and avi stays
      // empty.
      if (i < o.steps.size() && !IsStepWord(o.steps[i]))
        avi = o.steps[i++];
      // A second feed replaces the first. The feed goes on during later steps, so it needs a wait
      // or --run to have time to play.
      feed = std::make_unique<MediaFeed>(*control);
      std::string why;
      if (!feed->Start(avi, &why)) {
        err << "axhost: feed: " << why << "\n";
        feed.reset();
        status = 1;
      }
      continue;
    }
    const std::string name = o.steps[i++];
    if (word == "click") {
      // Looks the child up by its Qt object name, at any depth below the control.
      QWidget *child = w->findChild<QWidget *>(QString::fromStdString(name));
      if (child == nullptr) {
        err << "axhost: no child " << name << "\n";
        status = 1;
        continue;
      }
      ClickWidget(child);
      // Lets calls queued by the click run before the next step starts.
      QCoreApplication::processEvents();
      continue;
    }
    if (word == "wait") {
      char *end = nullptr;
      const double seconds = std::strtod(name.c_str(), &end);
      if (end == name.c_str() || *end != '\0' || seconds < 0 || seconds > 86400) {
        err << "axhost: bad wait " << name << "\n";
        status = 1;
        continue;
      }
      RunFor(seconds);
      continue;
    }
    auto id = tables.MemberId(name);
    if (!id) {
      err << "axhost: no member " << name << "\n";
      status = 1;
      continue;
    }
    std::vector<Variant> args;
    InvokeKind kind = word == "get"   ? InvokeKind::PropertyGet
                      : word == "put" ? InvokeKind::PropertyPut
                                      : InvokeKind::Method;
    if (kind == InvokeKind::PropertyPut) {
      // The value is taken whatever it says, so a put can store a word such as "get".
      if (i >= o.steps.size()) {
        err << "axhost: put " << name << " needs a value\n";
        status = 1;
        break;
      }
      args.push_back(Variant::Str(o.steps[i++]));
    } else if (kind == InvokeKind::Method) {
      // When the name is not a method, n is 0 and no words are taken; Invoke then reports the
      // error.
      const MemberInfo *m = tables.Find(*id, kind);
      size_t n = m != nullptr ? m->args.size() : 0;
      // Stops at the method's argument count, at the end of the steps or at the next step word.
      // With two arguments declared, "call NAME 7 wait 2" passes only 7 and then waits.
      for (size_t k = 0; k < n && i < o.steps.size() && !IsStepWord(o.steps[i]); ++k) {
        args.push_back(Variant::Str(o.steps[i++]));
      }
    }
    Variant result;
    hr = control->Invoke(*id, kind, args, &result);
    if (!Succeeded(hr)) {
      err << "axhost: " << word << " " << name << " failed " << Hex(hr) << "\n";
      status = 1;
      continue;
    }
    // A get prints its value even when empty, while a method prints only when it returned
    // something.
    if (kind == InvokeKind::PropertyGet || (kind == InvokeKind::Method && !result.IsEmpty())) {
      sink->Print(result.ToText());
    }
  }

  if (o.runSeconds > 0) {
    RunFor(o.runSeconds);
  } else {
    // Without --run, events already queued are still handled once, so the screenshot shows the
    // result of the last step.
    QCoreApplication::processEvents();
  }
  if (!o.screenshot.empty()) {
    if (!w->grab().save(QString::fromStdString(o.screenshot))) {
      err << "axhost: cannot save " << o.screenshot << "\n";
      status = 1;
    }
  }
  // The feed was built on the control and must go first. Disconnecting the sink next keeps events
  // raised during the control's destruction from being printed.
  feed.reset();
  control->Advise(nullptr);
  control.reset(); // the streaming threads end here
  if (!o.saveSound.empty()) {
    // The WAV header states mono, 11025 Hz and 16 bits, so 22050 saved bytes make one second.
    const auto wav = BuildWav(TdeWaveFormat::Pcm(1, 11025, 16), sink->SavedSound());
    std::ofstream file(o.saveSound, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(wav.data()),
               static_cast<std::streamsize>(wav.size()));
    // Covers a file that could not be opened as well, since writing to such a stream leaves it in
    // a failed state.
    if (!file) {
      err << "axhost: cannot save " << o.saveSound << "\n";
      status = 1;
    }
  }
  return status;
}

} // namespace zarvelin::axhost
