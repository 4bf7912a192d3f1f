/*
 * Checks the control libraries and the host that loads and scripts them. The ControlLibraries
 * fixture gives a test its own registry file and folder; its tests load the built libraries
 * directly through ControlLibrary, or parse a command line with ParseHostArgs and pass the options
 * to RunHost, then compare the return value and the text in the two streams. The AxHostArgs tests
 * cover the parsing and the choice of platform alone, and AxHostProgram starts the real program in
 * a process of its own. The tests that create controls in this process need a running
 * QApplication.
 */
#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "controls/axframe/active_form.h"
#include "controls/axframe/ax_loader.h"
#include "controls/axframe/ax_registry.h"
#include "controls/axhost/ax_host.h"
#include "shared/base/app_dir.h"
#include "shared/deaudio/wav_file.h"
#include "shared/media/avi_file.h"
#include "shared/media/xvid_codec.h"
#include "tests/support/temp_dir.h"

namespace zarvelin {
namespace {

using namespace ax;

// Folder with the built libraries and the axhost program, set by the build; the tests load the
// real files from here.
const std::filesystem::path kAppDir = ZARVELIN_TEST_APP_DIR;

// Points the registry at a fresh temporary file for one test.
class ControlLibraries : public ::testing::Test {
protected:
  // The environment has to be in place before a test loads a library, since registration and the
  // visitor control's files are directed by it.
  void SetUp() override {
    registry_ = dir_ / "controls.reg";
    setenv(kRegistryEnv, registry_.c_str(), 1);
    // The web visitor's control keeps its files here, not in the home folder.
    setenv("ZARVELIN_QUILLET_DIR", (dir_.path() / "quillet").c_str(), 1);
    SetAppDirForTest(kAppDir);
  }
  // Undoes the process-wide settings, so a later test in the same run does not inherit them.
  // kOpenFileEnv is cleared as well, although SetUp does not set it, because a test may run the
  // host with a named file.
  void TearDown() override {
    unsetenv(kRegistryEnv);
    unsetenv(kOpenFileEnv);
    unsetenv("ZARVELIN_QUILLET_DIR");
    SetAppDirForTest({});
  }

  test::TempDir dir_{"axhost"};
  std::filesystem::path registry_;
};

// What one library must report about itself and write into the registry when it registers.
struct Expected {
  const char *file;
  const char *clsid;
  const char *progId;
  const char *threading;
  const char *libid;
};

// The table drives the loops over the libraries; a new row is picked up by the registration,
// unload and address tests without further changes.
const Expected kLibraries[] = {
    {"WebZarvelin.so", "{4357707B-32B8-40EA-83C8-C1B5A712304E}", "WebZarvelin.Zarvelin", "Both",
     "{E8888AD6-9DD6-4BFA-AEBE-3D3C9441155C}"},
    {"Ostrela.so", "{7CFD0ABC-14FD-45DE-A935-AFD3B95CC29E}", "Ostrela.Ostrela", "Apartment",
     "{17F0BF7B-C3A7-4FE8-840A-92304548C81C}"},
    {"Brannow.so", "{C4D5318C-3C23-4A06-B6D2-AD32726C542B}", "Brannow.ZVPlayFile", "Apartment",
     "{3E2612F4-4B2E-456A-93CA-1BE714247878}"},
    {"Lumbrix.so", "{13777990-8BA9-46DD-964E-A58A18D4F7D9}", "Lumbrix.Lumbrix", "Apartment",
     "{A6A35410-211F-49FA-8C95-52F94C1DADDA}"},
    {"Quillet.so", "{0E9665E0-E7F5-4F98-A5DF-B7CA4E7A9927}", "Quillet.Quillet", "Apartment",
     "{96C686F7-C804-452C-AEEA-296BAE6E58D3}"},
};

TEST_F(ControlLibraries, RegisterWritesTheKeysAndUnregisterRemovesThem) {
  for (const Expected &x : kLibraries) {
    SCOPED_TRACE(x.file);
    // The registry values are compared as text with this path, so links and relative parts are
    // resolved before the library is loaded from it.
    const std::filesystem::path path = std::filesystem::canonical(kAppDir / x.file);
    std::string error;
    auto lib = ControlLibrary::Load(path, &error);
    ASSERT_TRUE(lib) << error;
    const std::string key = std::string("CLSID\\") + x.clsid;
    // The second round shows that registering works again after a removal and that nothing left
    // from the first round gets in the way.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(lib->RegisterServer(), S_OK);
      RegistryFile reg(registry_);
      EXPECT_EQ(reg.Value(key + "\\InprocServer32"), path.string());
      EXPECT_EQ(reg.Value(key + "\\InprocServer32", "ThreadingModel"), x.threading);
      EXPECT_EQ(reg.Value(key + "\\ProgID"), x.progId);
      EXPECT_EQ(reg.Value(key + "\\MiscStatus"), "0");
      EXPECT_EQ(reg.Value(key + "\\MiscStatus\\1"), "73728");
      EXPECT_EQ(reg.Value(key + "\\ToolboxBitmap32"), path.string() + ",1");
      EXPECT_EQ(reg.Value(key + "\\TypeLib"), x.libid);
      EXPECT_TRUE(reg.KeyExists(key + "\\Control"));
      EXPECT_EQ(reg.Value(std::string(x.progId) + "\\CLSID"), x.clsid);
      EXPECT_EQ(reg.Value(std::string("TypeLib\\") + x.libid + "\\1.0\\0\\win32"), path.string());

      ASSERT_EQ(lib->UnregisterServer(), S_OK);
      // A new RegistryFile is opened after the removal, so the checks look at what the call left
      // in the file and not at the object used before it.
      RegistryFile after(registry_);
      EXPECT_FALSE(after.KeyExists(key));
      EXPECT_FALSE(after.KeyExists(key + "\\InprocServer32"));
      EXPECT_FALSE(after.KeyExists(std::string(x.progId) + "\\CLSID"));
      EXPECT_FALSE(after.KeyExists(std::string("TypeLib\\") + x.libid + "\\1.0"));
    }
    ASSERT_EQ(lib->RegisterServer(), S_OK); // restores
    // Looks the library up the other way round, from class id to path, which is how a host finds
    // it.
    EXPECT_EQ(RegisteredLibrary(*Guid::Parse(x.clsid), registry_), path);
  }
}

TEST_F(ControlLibraries, CanUnloadNowOnlyWithoutLiveControls) {
  for (const Expected &x : kLibraries) {
    SCOPED_TRACE(x.file);
    std::string error;
    auto lib = ControlLibrary::Load(kAppDir / x.file, &error);
    ASSERT_TRUE(lib) << error;
    ASSERT_NE(lib->ClassEntry(), nullptr);
    EXPECT_EQ(lib->ClassEntry()->progId, x.progId);
    // S_OK means the library may be unloaded. The answer has to turn to S_FALSE while a control
    // lives and return to S_OK once it is destroyed; otherwise a host could unload code that is
    // still in use, or could never unload it.
    EXPECT_EQ(lib->CanUnloadNow(), S_OK);
    std::unique_ptr<IControl> control;
    ASSERT_EQ(lib->CreateControl(nullptr, control), S_OK);
    EXPECT_EQ(lib->CanUnloadNow(), S_FALSE);
    control.reset();
    EXPECT_EQ(lib->CanUnloadNow(), S_OK);
  }
}

// Two controls of one library work on the same module: a value put through the first is read back
// through the second. The members are called by number, as a caller without names would do.
TEST_F(ControlLibraries, QuilletModuleStartsWithTheLibraryAndIsSharedByItsControls) {
  std::string error;
  auto lib = ControlLibrary::Load(kAppDir / "Quillet.so", &error);
  ASSERT_TRUE(lib) << error;
  std::unique_ptr<IControl> first, second;
  ASSERT_EQ(lib->CreateControl(nullptr, first), S_OK);
  ASSERT_EQ(lib->CreateControl(nullptr, second), S_OK);
  std::vector<Variant> id{Variant::I4(1234)};
  ASSERT_EQ(first->Invoke(221, InvokeKind::PropertyPut, id, nullptr), S_OK);
  std::vector<Variant> none;
  Variant got, logged, port;
  ASSERT_EQ(second->Invoke(221, InvokeKind::PropertyGet, none, &got), S_OK);
  EXPECT_EQ(got.num, 1234);
  ASSERT_EQ(second->Invoke(223, InvokeKind::Method, none, &logged), S_OK);
  // VARIANT_FALSE: setting the number on the first control has not logged the module in.
  EXPECT_EQ(logged.num, VARIANT_FALSE);
  ASSERT_EQ(second->Invoke(226, InvokeKind::PropertyGet, none, &port), S_OK);
  EXPECT_EQ(port.num, 8888);
  // The controls go before the library, because their destructors are code inside it.
  first.reset();
  second.reset();
  lib.reset(); // AxModuleFini stops the module's threads before the unload
  // The folder comes from the variable set in SetUp, so the file's presence also shows that the
  // module kept away from the home folder.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "quillet" / "Quillet.ini"));
}

// Nothing is registered at the start, so both the name and the class must be found by looking
// through the libraries in the application folder. The second half then writes a registry entry to
// show which source comes first.
TEST_F(ControlLibraries, UnregisteredClassIsFoundInAppDir) {
  auto clsid = ControlLibrary::ResolveProgId("WebZarvelin.Zarvelin", registry_);
  ASSERT_TRUE(clsid);
  std::string error;
  auto lib = ControlLibrary::LoadClass(*clsid, registry_, &error);
  ASSERT_TRUE(lib) << error;
  std::unique_ptr<IControl> control;
  ASSERT_EQ(lib->CreateControl(nullptr, control), S_OK);
  EXPECT_EQ(control->Widget()->size(), QSize(198, 127));
  // A registered library wins; one that cannot be loaded is an error.
  RegistryFile reg(registry_);
  // The entry names a file that does not exist. Were the application folder still tried after a
  // failed registered path, the load below would succeed and hide the broken registration.
  reg.SetValue("CLSID\\" + clsid->ToString() + "\\InprocServer32", "",
               (dir_ / "missing.so").string());
  ASSERT_TRUE(reg.Save());
  EXPECT_FALSE(ControlLibrary::LoadClass(*clsid, registry_, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ControlLibrary::ResolveProgId("No.Such", registry_));
}

TEST(AxHostArgs, ParsesCommandsAndSteps) {
  axhost::HostOptions o;
  std::string error;
  ASSERT_TRUE(axhost::ParseHostArgs({"--progid", "Ostrela.Ostrela", "--run", "3", "--screenshot",
                                     "o.png", "put", "BitmapWidth", "320", "get", "BitmapWidth",
                                     "call", "StartVideo"},
                                    o, &error))
      << error;
  EXPECT_EQ(o.progId, "Ostrela.Ostrela");
  EXPECT_EQ(o.runSeconds, 3);
  // Steps are kept as plain words, not grouped: three for the put, two for the get and two for the
  // call make seven.
  EXPECT_EQ(o.steps.size(), 7u);
  axhost::HostOptions r;
  ASSERT_TRUE(axhost::ParseHostArgs({"register", "x.so", "--registry", "f.reg"}, r, &error));
  EXPECT_EQ(r.command, "register");
  EXPECT_EQ(r.registry, "f.reg");
  axhost::HostOptions r2;
  // An option may also stand before the command; the word after the command is still taken as the
  // library.
  ASSERT_TRUE(axhost::ParseHostArgs({"--registry", "f.reg", "unregister", "x.so"}, r2, &error));
  EXPECT_EQ(r2.command, "unregister");
  EXPECT_EQ(r2.library, "x.so");
  // Refused lines: nothing to load, two ways of naming the control at once, a malformed class id,
  // a negative run time, a command without its library, options without their value and an unknown
  // word.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {},
           {"--progid", "A", "--clsid", "{4357707B-32B8-40EA-83C8-C1B5A712304E}"},
           {"--clsid", "nope"},
           {"--library", "x.so", "--run", "-1"},
           {"register"},
           {"--progid"},
           {"--library", "x.so", "--open-file"},
           {"bogus"}}) {
    axhost::HostOptions b;
    EXPECT_FALSE(axhost::ParseHostArgs(bad, b, &error)) << (bad.empty() ? "" : bad[0]);
  }
}

TEST(AxHostArgs, DisplayUnlessOffscreenIsAskedFor) {
  axhost::HostOptions o;
  std::string error;
  ASSERT_TRUE(axhost::ParseHostArgs({"--library", "q.so", "--offscreen", "--open-file", "a.txt",
                                     "call", "ZVTransmiFile", "5", "bob"},
                                    o, &error))
      << error;
  EXPECT_TRUE(o.offscreen);
  EXPECT_EQ(o.openFile, "a.txt");
  // The arguments of a call stay among the step words, so the member's two arguments count along
  // with the call and its name.
  EXPECT_EQ(o.steps.size(), 4u);

  // Three kinds of run: one that shows a control, one that only prints a type library, and one
  // with the offscreen option set. They are filled in by hand to test HostPlatform apart from the
  // parser.
  axhost::HostOptions control, command, offscreen;
  control.library = command.library = offscreen.library = "q.so";
  command.command = "typelib";
  offscreen.offscreen = true;
  struct Case {
    const axhost::HostOptions *options;
    axhost::HostEnvironment env;
    std::optional<std::string> platform;
  };
  // An empty string means that the environment is left as it is and Qt chooses; a name is the
  // platform to set; nullopt means the host has to give up. The environment fields are platform,
  // display and Wayland display, in that order.
  const Case cases[] = {
      {&control, {"", ":5", ""}, ""},               // the display
      {&control, {"", "", "wayland-0"}, ""},        // the display
      {&control, {"offscreen", ":5", ""}, ""},      // QT_QPA_PLATFORM as Qt reads it
      {&control, {"xcb", "", ""}, ""},              // a platform named
      {&offscreen, {"", ":5", ""}, "offscreen"},    // asked for
      {&offscreen, {"xcb", ":5", ""}, "offscreen"}, // asked for on the command line
      {&command, {"", "", ""}, "offscreen"},        // shows nothing
      {&control, {"", "", ""}, std::nullopt},       // nowhere to show
  };
  for (const Case &c : cases) {
    EXPECT_EQ(axhost::HostPlatform(*c.options, c.env), c.platform)
        << c.env.qpaPlatform << "|" << c.env.display << "|" << c.env.waylandDisplay;
  }
}

// The program itself: it draws on the display it is given and offscreen
// only when asked.
TEST(AxHostProgram, ShowsOnTheDisplayAndOffscreenOnlyWhenAsked) {
  // Runs the built program and not RunHost, because the platform is chosen in main before the
  // QApplication exists and cannot be changed in this process.
  const QString program = QString::fromStdString((kAppDir / "axhost").string());
  const QString library = QString::fromStdString((kAppDir / "WebZarvelin.so").string());
  // A display no server listens on: a host that uses it cannot start.
  const QString noServer = QStringLiteral(":65123");
  struct Case {
    const char *why;
    QStringList args;
    QString platform;
    QString display;
    bool ok;
    const char *text; // in the output when ok, in the errors otherwise
  };
  // Using a display that cannot be reached makes the choice visible: a run that goes to it fails
  // with the connection error, while an offscreen run does not touch it and succeeds.
  const Case cases[] = {
      {"offscreen asked for in the environment",
       {"--library", library, "get", "Caption"},
       "offscreen",
       noServer,
       true,
       "Zarvelin"},
      {"offscreen asked for on the command line",
       {"--library", library, "--offscreen", "get", "Caption"},
       "",
       noServer,
       true,
       "Zarvelin"},
      {"a display: the host goes to it",
       {"--library", library, "get", "Caption"},
       "",
       noServer,
       false,
       "could not connect to display"},
      {"no display and nothing asked for",
       {"--library", library, "get", "Caption"},
       "",
       "",
       false,
       "no display to show the control on"},
      {"a command shows nothing",
       {"typelib", library},
       "",
       "",
       true,
       "member -518 Caption get -> BSTR"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // Keeps the rest of the environment but removes the three variables that decide the platform,
    // so the result does not depend on the desktop the test runs on. An empty field in a case
    // leaves its variable unset.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
      env.remove(QString::fromLatin1(name));
    if (!c.platform.isEmpty())
      env.insert("QT_QPA_PLATFORM", c.platform);
    if (!c.display.isEmpty())
      env.insert("DISPLAY", c.display);
    // Leaks of the desktop libraries at the program's exit are not the
    // host's; the host's own run is checked in this process.
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, c.args);
    ASSERT_TRUE(p.waitForFinished(120000)) << p.errorString().toStdString();
    const std::string out = p.readAllStandardOutput().toStdString();
    const std::string err = p.readAllStandardError().toStdString();
    // The exit code has a meaning only after a normal exit, so a crash is counted as a failure
    // through the status.
    const bool ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    EXPECT_EQ(ok, c.ok) << out << err;
    EXPECT_NE((c.ok ? out : err).find(c.text), std::string::npos) << out << err;
  }
}

TEST_F(ControlLibraries, NumbersAreRefusedForEveryAddressArgument) {
  // Every member of every library that takes an address, called late-bound
  // as a script calls it (text), with a number where the address goes: it
  // is refused before the member could read memory there.
  std::vector<std::string> found;
  for (const Expected &x : kLibraries) {
    SCOPED_TRACE(x.file);
    std::string error;
    auto lib = ControlLibrary::Load(kAppDir / x.file, &error);
    ASSERT_TRUE(lib) << error;
    std::unique_ptr<IControl> control;
    ASSERT_EQ(lib->CreateControl(nullptr, control), S_OK);
    for (const MemberInfo &m : control->Tables().Members()) {
      // Members without an address argument are passed over; one address among several arguments
      // is enough to be tested.
      if (std::none_of(m.args.begin(), m.args.end(),
                       [](const ArgInfo &a) { return a.type == VarType::IntPtr; }))
        continue;
      found.push_back(std::string(x.file) + " " + std::string(m.name));
      // Text in decimal and hexadecimal, zero and a negative number: neither a null address nor
      // one outside the positive range may slip through the conversion.
      for (const char *number : {"4096", "0x1000", "0", "-1"}) {
        std::vector<Variant> args;
        for (const ArgInfo &a : m.args)
          args.push_back(Variant::Str(a.type == VarType::IntPtr ? number : "1"));
        // The other arguments are given as "1", so that the address is the one that causes the
        // type mismatch. The member's own kind is used, which covers property puts as well as
        // methods.
        EXPECT_EQ(control->Invoke(m.dispid, m.kind, args, nullptr), DISP_E_TYPEMISMATCH)
            << m.name << " " << number;
      }
    }
  }
  // Without this the test would also pass if no member were found at all, for instance after an
  // argument type had changed in the tables.
  for (const char *member : {"Lumbrix.so VideoInfoHead", "Lumbrix.so SetVideoDate",
                             "Lumbrix.so SetAudioMacDate", "Lumbrix.so SetAudioFileDate"}) {
    EXPECT_NE(std::find(found.begin(), found.end(), member), found.end()) << member;
  }
}

TEST_F(ControlLibraries, HostRefusesANumberForAnAddressAndGoesOn) {
  axhost::HostOptions o;
  std::string error;
  // Two refused steps come first and two good ones after them. The put and get of HaveManage leave
  // a 7 in the output as proof that the run went on.
  ASSERT_TRUE(axhost::ParseHostArgs({"--library", (kAppDir / "Lumbrix.so").string(), "put",
                                     "VideoInfoHead", "4096", "call", "SetAudioFileDate", "4096",
                                     "33", "0", "put", "HaveManage", "7", "get", "HaveManage"},
                                    o, &error))
      << error;
  std::ostringstream out, err;
  // A failed step does not stop the run but is remembered in the return value.
  EXPECT_EQ(axhost::RunHost(o, out, err), 1);
  EXPECT_NE(err.str().find("axhost: put VideoInfoHead failed 0x80020005 (DISP_E_TYPEMISMATCH)"),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("axhost: call SetAudioFileDate failed 0x80020005"), std::string::npos)
      << err.str();
  // The steps after the refused ones still ran.
  EXPECT_NE(("\n" + out.str()).find("\n7\n"), std::string::npos) << out.str();
}

TEST_F(ControlLibraries, QuilletOffersTheFileTheHostNamesWithoutADialog) {
  const std::filesystem::path file = dir_ / "note.txt";
  std::ofstream(file) << "hello";
  const std::string quillet = (kAppDir / "Quillet.so").string();

  // Offscreen no one could answer the dialog: without a named file the call
  // fails at once instead of waiting forever.
  axhost::HostOptions unnamed;
  std::string error;
  // No file is named here, and the platform of this process decides whether a dialog could be
  // answered.
  ASSERT_TRUE(axhost::ParseHostArgs({"--library", quillet, "call", "ZVTransmiFile", "5", "bob"},
                                    unnamed, &error));
  std::ostringstream out, err;
  EXPECT_EQ(axhost::RunHost(unnamed, out, err), 1);
  EXPECT_NE(err.str().find("axhost: call ZVTransmiFile failed 0x80004005 (E_FAIL)"),
            std::string::npos)
      << err.str();

  // Named by the host: the offer is made and the file window says so.
  axhost::HostOptions named;
  ASSERT_TRUE(axhost::ParseHostArgs({"--library", quillet, "--open-file", file.string(), "call",
                                     "ZVTransmiFile", "5", "bob", "wait", "1"},
                                    named, &error));
  QString shown;
  // RunHost blocks this thread, so the window is inspected from a timer that fires inside its
  // event loop. At 300 ms it falls within the one second wait; after RunHost returns, the window
  // could be gone.
  QTimer::singleShot(300, [&] {
    for (QWidget *w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->windowTitle() == QString::fromUtf8("文件传输")) {
        if (auto *label = w->findChild<QLabel *>("Label1"))
          shown = label->text();
      }
    }
  });
  std::ostringstream out2, err2;
  EXPECT_EQ(axhost::RunHost(named, out2, err2), 0) << err2.str();
  // The text must carry the file's name without its folder, and the receiver given as the second
  // argument of the call.
  EXPECT_EQ(shown.toStdString(), "您要向bob发送\"note.txt\"文件");
}

TEST_F(ControlLibraries, HostRunsStepsAndPrintsResults) {
  axhost::HostOptions o;
  std::string error;
  // Visible is put as 5 and read back as -1, the automation value for true, so the get shows the
  // stored boolean and not the number that was passed.
  ASSERT_TRUE(axhost::ParseHostArgs({"--progid", "WebZarvelin.Zarvelin", "get", "Caption", "put",
                                     "Visible", "5", "get", "Visible", "call", "Nothing"},
                                    o, &error));
  std::ostringstream out, err;
  EXPECT_EQ(axhost::RunHost(o, out, err), 1); // the unknown member fails the run
  // The results in step order; the events of showing the form follow.
  EXPECT_EQ(out.str().rfind("Zarvelin\n-1\n", 0), 0u) << out.str();
  // The error has to name the member, so that the failing step can be told from the others.
  EXPECT_NE(err.str().find("Nothing"), std::string::npos);

  // The typelib command needs no steps: it prints the members and events of the library and
  // returns 0.
  axhost::HostOptions t;
  ASSERT_TRUE(axhost::ParseHostArgs({"typelib", (kAppDir / "WebZarvelin.so").string()}, t, &error));
  std::ostringstream tl;
  ASSERT_EQ(axhost::RunHost(t, tl, err), 0);
  EXPECT_NE(tl.str().find("member -518 Caption get -> BSTR"), std::string::npos);
  EXPECT_NE(tl.str().find("event 207 OnKeyPress Key:short&"), std::string::npos);
}

TEST_F(ControlLibraries, HostClicksWaitsAndFeedsTheFrameDisplay) {
  // The feed step encodes its frames with this library, so without it the test is skipped and not
  // failed.
  if (BindXvidLibrary(kXvidLibraryFile, TZarvelinXVIDClass::kVersion) == nullptr)
    GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
  const std::filesystem::path pictures = dir_ / "pictures";
  // The photo's event comes once the writer thread has saved it: the host
  // waits a moment after the click.
  axhost::HostOptions o;
  std::string error;
  // The clicks name child widgets of the control. The wait after the feed lets frames arrive
  // before the next click, and the last click names a child that does not exist to test the error
  // path.
  ASSERT_TRUE(axhost::ParseHostArgs({"--library", (kAppDir / "Lumbrix.so").string(), "put",
                                     "PicturePath", pictures.string(), "put", "XSName", "demo",
                                     "click", "Image5", "feed", "wait", "0.6", "click", "Image7",
                                     "wait", "0.5", "click", "NoSuchChild"},
                                    o, &error))
      << error;
  std::ostringstream out, err;
  EXPECT_EQ(axhost::RunHost(o, out, err), 1); // the missing child fails the run
  EXPECT_NE(err.str().find("no child NoSuchChild"), std::string::npos) << err.str();
  EXPECT_NE(out.str().find("OnVideoEven(209) Stype=0"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("OnAirgraph(210) FileName=33"), std::string::npos) << out.str();
  int bmps = 0;
  // Counts the bitmaps whose name begins with the XSName given above; the condition adds 1 or 0
  // for each file.
  for (const auto &e : std::filesystem::directory_iterator(pictures / "photo"))
    bmps += e.path().extension() == ".bmp" && e.path().filename().string().rfind("demo", 0) == 0;
  // Exactly one: the click must save a photo, and must not save it twice.
  EXPECT_EQ(bmps, 1);
}

TEST_F(ControlLibraries, HostDescribesThePlayersHeaders) {
  // A one-frame 176 x 144 uncompressed AVI.
  const std::filesystem::path avi = dir_ / "one.avi";
  {
    AviStreamHeader v;
    v.type = kAviStreamVideo;
    // Scale over rate is 0.04 s a frame, that is 25 frames a second.
    v.scale = 40000;
    v.rate = 1000000;
    TBitmapInfoHeader b;
    b.biSize = 40;
    b.biWidth = 176;
    b.biHeight = 144;
    b.biPlanes = 1;
    b.biBitCount = 24;
    v.format.resize(40);
    WriteBitmapInfoHeader(b, v.format.data());
    AviWriter w;
    ASSERT_TRUE(w.Open(avi, {v}, false));
    // 176 x 144 x 3 is 76032 bytes, the length the OnVideoData event must report below. 176 x 3 is
    // a multiple of 4, so the rows need no padding.
    ASSERT_TRUE(w.WriteSample(0, std::vector<std::uint8_t>(176 * 144 * 3, 80), true));
    ASSERT_TRUE(w.Close());
  }
  axhost::HostOptions o;
  std::string error;
  // The wait keeps the event loop running, so that the player can show the frame and reach the end
  // of the file before the host finishes.
  ASSERT_TRUE(axhost::ParseHostArgs({"--library", (kAppDir / "Brannow.so").string(), "call",
                                     "OpenFile", avi.string(), "wait", "0.5"},
                                    o, &error));
  std::ostringstream out, err;
  EXPECT_EQ(axhost::RunHost(o, out, err), 0) << err.str();
  const std::string text = out.str();
  // The address differs from run to run, so just its prefix is compared; the picture size in
  // brackets shows that the host read the header behind it.
  EXPECT_NE(text.find("OnBitmapInfoHead(209) Pbitmapinfohead=0x"), std::string::npos) << text;
  EXPECT_NE(text.find("(176x144)"), std::string::npos) << text;
  EXPECT_NE(text.find("OnVideoData(211)"), std::string::npos) << text;
  EXPECT_NE(text.find("PVideoBufferLen=76032"), std::string::npos) << text;
  EXPECT_NE(text.find("OnCloseVideo(213)"), std::string::npos) << text;
}

TEST_F(ControlLibraries, SaveSoundWritesEveryAudioBlockAsAWav) {
  // 0.3 s of a 440 Hz tone, 22050 Hz mono 16-bit.
  std::vector<std::uint8_t> pcm(6615 * 2);
  for (std::size_t i = 0; i < 6615; ++i) {
    const auto v = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440 * i / 22050.0));
    // WAV samples are stored low byte first, so the bytes are split by hand and do not depend on
    // the machine's byte order.
    pcm[2 * i] = static_cast<std::uint8_t>(v);
    pcm[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
  }
  const std::filesystem::path wav = dir_ / "tone.wav";
  const std::filesystem::path saved = dir_ / "saved.wav";
  {
    const auto bytes = BuildWav(TdeWaveFormat::Pcm(1, 22050, 16), pcm);
    std::ofstream(wav, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  axhost::HostOptions o;
  std::string error;
  ASSERT_TRUE(axhost::ParseHostArgs({"--library", (kAppDir / "Brannow.so").string(), "--save-sound",
                                     saved.string(), "call", "OpenFile", wav.string(), "wait", "1"},
                                    o, &error));
  EXPECT_EQ(o.saveSound, saved.string());
  std::ostringstream out, err;
  EXPECT_EQ(axhost::RunHost(o, out, err), 0) << err.str();
  const std::string text = out.str();
  // Adds up the lengths in the audio events; 16 is the length of the searched text, so stoul
  // starts at the first digit.
  std::size_t announced = 0;
  for (std::size_t at = text.find("PAudioBufferLen="); at != std::string::npos;
       at = text.find("PAudioBufferLen=", at + 1))
    announced += std::stoul(text.substr(at + 16));
  WavData back;
  ASSERT_TRUE(ReadWavFile(saved.string(), back, &error)) << error;
  // The sound arrives at half the rate of the source file, and the saved file must state the rate
  // of the blocks as delivered.
  EXPECT_TRUE(back.format == TdeWaveFormat::Pcm(1, 11025, 16));
  // The file holds as many bytes as the events announced, so no block was lost or written twice.
  EXPECT_EQ(back.data.size(), announced);
  // 0.3 s at 11025 Hz in 16 bits is again 6615 bytes. The tolerance is about 0.05 s of sound, for
  // rounding at the resampler and the block edges.
  EXPECT_NEAR(static_cast<double>(back.data.size()), 6615.0, 1103.0);
  EXPECT_FALSE(axhost::ParseHostArgs({"--library", "x.so", "--save-sound"}, o, &error));
}

} // namespace
} // namespace zarvelin
