// The page host with Qt WebEngine: a page served by the stand-in web server
// creates and scripts controls. Each case starts the engine's processes,
// so the cases are few and each checks a whole story.
#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "controls/axframe/ax_registry.h"
#include "controls/pagehost/page_host.h"
#include "controls/pagehost/page_origins.h"
#include "servers/web/web_server.h"
#include "shared/base/app_dir.h"
#include "tests/support/qt_pump.h"
#include "tests/support/temp_dir.h"

namespace zarvelin::pagehost {
namespace {

using namespace std::chrono_literals;

// The folder of the built program, from which the control libraries and zarvelin-page are taken.
const std::filesystem::path kAppDir = ZARVELIN_TEST_APP_DIR;

// Qt WebEngine shares its contexts with the widgets only when asked before
// the application object exists.
[[maybe_unused]] const bool kShareContexts = [] {
  // Run by the initialiser of a namespace-scope constant, so it happens before main can create the
  // application object.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  return true;
}();

// Class ids without braces, as they follow "clsid:" in a page. SetUp registers only the first two;
// the others serve the refusals.
constexpr const char *kZarvelin = "4357707B-32B8-40EA-83C8-C1B5A712304E";
constexpr const char *kLumbrix = "13777990-8BA9-46DD-964E-A58A18D4F7D9";
constexpr const char *kQuillet = "0E9665E0-E7F5-4F98-A5DF-B7CA4E7A9927";
constexpr const char *kOstrela = "7CFD0ABC-14FD-45DE-A935-AFD3B95CC29E";

// A web server on a temporary folder, a registry with WebZarvelin and
// Lumbrix registered and the server's 127.0.0.1 origin allowed, and a host
// whose lines are kept.
class PageHostTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetAppDirForTest(kAppDir);
    // Port 0 lets the system choose a free one, so URLs must be built with Url() after this.
    ASSERT_TRUE(server_.Start(0));
    // Registration writes to the temporary registry file, so the cases do not depend on what the
    // machine has registered.
    for (const char *name : {"WebZarvelin", "Lumbrix"}) {
      const ax::ControlClassEntry *e = ax::FindClassByName(name);
      ASSERT_EQ(ax::RegisterControlClass(*e, kAppDir / std::string(e->libraryFile), registry_),
                ax::S_OK);
    }
    ASSERT_TRUE(SetOriginAllowed(registry_, *OriginOf(QUrl(Url("/"))), true));
    // Every line the host reports lands in lines_, which is how the cases observe both host
    // actions and page console output.
    host_ = std::make_unique<PageHost>(registry_, [this](const QString &l) { lines_ << l; });
    host_->View()->resize(800, 600);
    host_->View()->show();
  }
  void TearDown() override {
    // The host goes first, while the server its page may still be talking to and the application
    // folder are in place.
    host_.reset();
    server_.Stop();
    SetAppDirForTest({});
  }

  // Writes into the folder the server serves; call it before loading the page.
  void Page(const std::string &name, const std::string &html) {
    std::ofstream(dir_ / name) << html;
  }
  QString Url(const std::string &path) const { return QString::fromStdString(server_.Url(path)); }

  // Waits for a line that starts with `prefix` and returns it.
  QString WaitLine(const QString &prefix, std::chrono::milliseconds limit = 60s) {
    QString found;
    // The lines arrive through the Qt event loop, so a plain sleep would block the very thing
    // being waited for.
    test::PumpQtUntil(
        [&] {
          // The search starts at the oldest line, so a line that came before the call is found at
          // once. With several matches the earliest wins, so a prefix should be specific.
          for (const QString &l : lines_)
            if (l.startsWith(prefix)) {
              found = l;
              return true;
            }
          return false;
        },
        limit);
    // A timeout prints everything received, which usually shows how far the page got.
    EXPECT_FALSE(found.isEmpty()) << "no line " << prefix.toStdString() << " in:\n"
                                  << lines_.join('\n').toStdString();
    return found;
  }

  // Declaration order matters: registry_ is built from regDir_ and server_ from dir_, so the
  // folders must come first.
  test::TempDir dir_{"pagehost-web"};
  test::TempDir regDir_{"pagehost-reg"};
  std::filesystem::path registry_ = regDir_ / "controls.reg";
  web::WebServer server_{dir_.path()};
  QStringList lines_;
  // Declared last because its callback writes to lines_, which must outlive it.
  std::unique_ptr<PageHost> host_;
};

// Follows two controls through a whole page life: creation, property access, bytes, events,
// placement, scrolling, hiding and navigation.
TEST_F(PageHostTest, PageCreatesScriptsAndPlacesWebZarvelinUntilItNavigates) {
  // The 150 pixel block fixes the expected top of the first control, and the 3000 pixel body
  // leaves room to scroll in a 600 pixel view. The script awaits each step, so its console lines
  // come in a fixed order, apart from "painted", which an event prints.
  Page("zv.html", std::string(R"(<!DOCTYPE html><html><body style="margin:0;height:3000px">
<div style="height:150px"></div>
<object id="zv" classid="clsid:)") +
                      kZarvelin +
                      R"(" style="display:block;width:198px;height:127px"></object>
<object id="lx" classid="clsid:)" +
                      kLumbrix +
                      R"(" style="display:block;width:180px;height:215px"></object>
<script>
const zv = document.getElementById('zv'), lx = document.getElementById('lx');
(async () => {
  await zv.controlReady;
  console.log('caption ' + await zv.Caption);
  await zv.put('Caption', '页面一');
  console.log('caption ' + await zv.get('Caption'));
  let painted = false;
  zv.OnPaint.connect(() => { if (!painted) { painted = true; console.log('painted'); } });
  await zv.put('Color', 255);
  await lx.controlReady;
  try { await lx.put('VideoInfoHead', 4096); console.log('number taken'); }
  catch (e) { console.log('number refused ' + e.message); }
  const head = new Uint8Array(40);
  new DataView(head.buffer).setInt32(0, 40, true);
  new DataView(head.buffer).setInt32(4, 320, true);
  new DataView(head.buffer).setInt32(8, 240, true);
  await lx.put('VideoInfoHead', head);
  const back = await lx.VideoInfoHead;
  console.log('header ' + (back instanceof Uint8Array && back.join() === head.join() ? 'equal' : 'differs'));
  try { await lx.put('VideoInfoHead', head.slice(0, 39)); console.log('short taken'); }
  catch (e) { console.log('short refused'); }
  const r = zv.getBoundingClientRect();
  console.log('ready ' + r.left + ' ' + r.top);
})().catch(e => console.log('failed ' + e.message));
</script></body></html>)");
  Page("other.html", "<html><body>other</body></html>");
  ASSERT_TRUE(host_->Load(QUrl(Url("/zv.html"))));

  EXPECT_EQ(WaitLine("control WebZarvelin"), "control WebZarvelin.Zarvelin #zv");
  // This is the script's last line, so once it is here the earlier ones are in lines_ and can be
  // checked without waiting. The numbers are the element's left and top.
  EXPECT_EQ(WaitLine("console ready"), "console ready 0 150");
  EXPECT_TRUE(lines_.contains("console caption Zarvelin"));
  EXPECT_TRUE(lines_.contains("console caption 页面一"));
  // The page tried to put 4096 where the member takes an address; exactly one refusal must have
  // come back.
  EXPECT_EQ(lines_.filter("console number refused 0x80020005 (DISP_E_TYPEMISMATCH)").size(), 1)
      << lines_.join('\n').toStdString();
  // The 40 bytes sent were read back as a Uint8Array of equal content, so the trip through base64
  // loses nothing.
  EXPECT_TRUE(lines_.contains("console header equal"));
  // One byte fewer than the header needs must be refused.
  EXPECT_TRUE(lines_.contains("console short refused"));
  // The paint event is not tied to the script's awaits and may come after "ready", so it gets a
  // wait of its own.
  WaitLine("console painted");

  QWebEngineView *view = host_->View();
  auto widgets = host_->ControlWidgets();
  ASSERT_EQ(widgets.size(), 2u);
  // The order of the widgets is not assumed; the object name decides which one is the first
  // control.
  QWidget *zv = widgets[0]->objectName() == "TZarvelin" ? widgets[0] : widgets[1];
  // Placement reaches the widget by messages after creation, so its position has to be waited for.
  ASSERT_TRUE(test::PumpQtUntil([&] { return zv->isVisible() && zv->y() == 150; }, 20s));
  EXPECT_EQ(zv->geometry(), QRect(0, 150, 198, 127));
  // The page's view shows red where the element is.
  const QImage shot = view->grab().toImage();
  // The centre of the control: half of 198 is 99, and half of 127, rounded down, is 63 below the
  // top at 150. The page had put 255 as Color, which must show as pure red.
  EXPECT_EQ(QColor(shot.pixel(99, 150 + 63)), QColor(Qt::red));

  // The widget follows the page's scrolling and hides with its element.
  view->page()->runJavaScript("scrollBy(0, 100)");
  // The element's top in the viewport goes from 150 to 150 - 100 = 50.
  EXPECT_TRUE(test::PumpQtUntil([&] { return zv->y() == 50; }, 20s)) << zv->y();
  // An element without display has a zero-sized rectangle, which the page script reports as not
  // shown. The control stays alive and is shown again below.
  view->page()->runJavaScript("zv.style.display = 'none'");
  EXPECT_TRUE(test::PumpQtUntil([&] { return !zv->isVisible(); }, 20s));
  view->page()->runJavaScript("zv.style.display = 'block'");
  EXPECT_TRUE(test::PumpQtUntil([&] { return zv->isVisible(); }, 20s));

  // Another document ends the controls.
  QPointer<QWidget> gone = zv;
  // Loaded through the view, as a link in the page would do, not through the host's Load. From
  // here on only the QPointer may be used, since it turns null when the widget is deleted while zv
  // would dangle.
  view->load(QUrl(Url("/other.html")));
  EXPECT_TRUE(test::PumpQtUntil([&] { return gone.isNull(); }, 20s));
  EXPECT_TRUE(host_->ControlWidgets().empty());
}

// Each refusal must reach the page as a rejected promise and the host's log as a line, and must
// happen before the class's library is loaded.
TEST_F(PageHostTest, RefusedObjectsLoadNothingAndRejectWithTheReason) {
  auto object = [](const char *id, const std::string &clsid) {
    return "<object id=\"" + std::string(id) + "\" classid=\"clsid:" + clsid + "\"></object>";
  };
  // Reading controlReady starts the creation if nothing has done so yet, so the script need not
  // wait for the observer. It covers only the elements parsed before it.
  const std::string script = R"(<script>
for (const el of document.querySelectorAll('object'))
  el.controlReady.then(() => console.log('created ' + el.id),
                       e => console.log('rejected ' + el.id + ': ' + e.message));
</script>)";
  // The late element is inserted by a second script after the loop above has run, so it tests an
  // object added at run time. Its controlReady is read straight after insertion.
  Page("refuse.html", "<html><body>" + object("quillet", kQuillet) + object("ostrela", kOstrela) +
                          object("unknown", "11111111-2222-3333-4444-555555555555") +
                          "<div id=later></div>" + script +
                          R"(<script>
const late = document.createElement('object');
late.id = 'late';
late.setAttribute('classid', 'clsid:)" +
                          kQuillet + R"(');
document.body.appendChild(late);
late.controlReady.catch(e => console.log('rejected late: ' + e.message));
</script></body></html>)");
  // The same server under a name that is not allowed.
  Page("elsewhere.html", "<html><body>" + object("zv", kZarvelin) + script + "</body></html>");

  ASSERT_TRUE(host_->Load(QUrl(Url("/refuse.html"))));
  struct Case {
    const char *id;
    const char *clsid;
    const char *reason;
  };
  // "ostrela" is not registered by this fixture either, yet gets another reason than "quillet":
  // the scripting check is expected to come before the registration check. "late" repeats a class
  // to show that a run-time element is judged the same way.
  const Case cases[] = {
      {"quillet", kQuillet, "class not registered"},
      {"ostrela", kOstrela, "not safe for scripting"},
      {"unknown", "11111111-2222-3333-4444-555555555555", "unknown class"},
      {"late", kQuillet, "class not registered"},
  };
  for (const Case &c : cases) {
    // The colon ends the prefix, so an id cannot match a longer one that starts alike.
    EXPECT_EQ(WaitLine(QString("console rejected %1:").arg(c.id)),
              QString("console rejected %1: %2").arg(c.id, c.reason));
    // The host's own line names the class as well, in braces, with the same reason the page was
    // given.
    EXPECT_TRUE(lines_.contains(QString("refused {%1} #%2: %3").arg(c.clsid, c.id, c.reason)))
        << lines_.join('\n').toStdString();
  }
  const QString port = QString::number(server_.Port());
  // It is the same server and port, but an origin is compared by its text, so localhost does not
  // count as 127.0.0.1. The class itself is registered, which leaves the origin as the reason.
  ASSERT_TRUE(host_->Load(QUrl("http://localhost:" + port + "/elsewhere.html")));
  EXPECT_EQ(WaitLine("console rejected zv"),
            "console rejected zv: origin not allowed: http://localhost:" + port);
  EXPECT_TRUE(host_->ControlWidgets().empty());
  // Nothing was loaded for the refused classes (no other case of this
  // program loads them).
  std::ifstream maps("/proc/self/maps");
  // On Linux this lists the files mapped into the process, so a loaded library would show up by
  // name.
  const std::string mapped((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
  EXPECT_EQ(mapped.find("Quillet.so"), std::string::npos);
  EXPECT_EQ(mapped.find("Ostrela.so"), std::string::npos);
}

// Runs the real program in a process of its own, since a signal sent to the test process would end
// the test.
TEST_F(PageHostTest, TheProgramEndsItsControlsOnSigterm) {
  // The program prints what the page creates and, on SIGTERM, ends its
  // controls and exits by itself rather than dying of the signal.
  Page("zv.html", std::string("<html><body><object id=\"zv\" classid=\"clsid:") + kZarvelin +
                      "\"></object><script>document.getElementById('zv').controlReady.then("
                      "() => console.log('ready'))</script></body></html>");
  QProcess page;
  page.setProgram(QString::fromStdString((kAppDir / "zarvelin-page").string()));
  // The program is given this fixture's registry, where the server's origin is already allowed.
  page.setArguments({"--registry", QString::fromStdString(registry_.string()), Url("/zv.html")});
  page.start();
  ASSERT_TRUE(page.waitForStarted(20000));
  QByteArray out;
  ASSERT_TRUE(test::PumpQtUntil(
      [&] {
        // Output comes in arbitrary pieces, so it is collected and the whole is searched each
        // time; one piece might hold half of the text.
        out += page.readAllStandardOutput();
        return out.contains("console ready");
      },
      60s))
      << out.toStdString() << page.readAllStandardError().toStdString();
  // The newline is part of the match, so nothing may follow the id on that line.
  EXPECT_TRUE(out.contains("control WebZarvelin.Zarvelin #zv\n"));
  ::kill(static_cast<pid_t>(page.processId()), SIGTERM);
  // Waiting with a limit turns a program that hangs while ending its controls into a failure
  // instead of a stuck test.
  ASSERT_TRUE(page.waitForFinished(30000));
  // A process killed by the signal would be reported as CrashExit, so this separates a handled
  // SIGTERM from a fatal one.
  EXPECT_EQ(page.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(page.exitCode(), 0);
}

} // namespace
} // namespace zarvelin::pagehost
