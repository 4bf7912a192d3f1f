// A whole client logging in with a large contact list: the link, its
// reader thread, the session's handlers, the contact tree model and its Qt
// item model, the main window's tree view (offscreen, shown), the contact
// cache. The stand-in messaging server runs in a process of its own (forked
// at start) with three bulk accounts of 10, 1,000 and 10,000 contacts in 20
// groups; each login runs in a fresh child process of its own, so that its
// peak RSS is its own.
//
// Per size it prints, from the login reply (the first change of the tree
// after the client went online) until the tree holds every contact and the
// list end (101) has run:
//   full_tree_ms   wall time
//   cpu_ms         CPU time of the client process (every thread) over the
//                  whole login, from the request to the full tree
//   peak_rss_mb    the client process's peak resident set
//   per_1000_ms    the time the tree took for the 1,000 contacts up to 1k,
//                  up to 5k and up to 10k (a linear load gives equal figures)
//   max_ui_gap_ms  the longest wait of a 5 ms UI timer during the fill (how
//                  long the window did not answer)
//
// The reader alone against a plain recv loop is zarvelin_bench_link_reader.
//
//   zarvelin_bench_contact_list [CONTACTS ...]   (default: 10 1000 10000)
//
// Take the figures from a release build.
#include "client/app/client.h"
#include "client/link/socket_listen.h"
#include "client/session/client_globals.h"
#include "client/session/contact_tree_model.h"
#include "client/session/forms/main_form.h"
#include "client/session/login_controller.h"
#include "client/session/main_form_controller.h"
#include "client/session/session_core.h"
#include "client/session/tree_item_models.h"
#include "servers/messaging/messaging_server.h"
#include "shared/base/clock.h"
#include "shared/base/ini_file.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/base/secret_store.h"
#include "shared/deaudio/mixer_fake.h"
#include "shared/platform/hot_key.h"
#include "shared/platform/pointer_probe.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarvelin::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGroups = 20;

std::string AccountOf(int contacts) {
  return "bulk" + std::to_string(contacts);
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0) +
         (static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0);
}

double PeakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The server's process: serves the bulk accounts until its pipe closes.
[[noreturn]] void RunServer(const std::vector<int> &sizes, int portOut, int quitIn) {
  messaging::Fixture fixture;
  int max = 0;
  for (int n : sizes) {
    max = std::max(max, n);
  }
  // The largest first: its contact accounts serve the smaller ones too.
  std::vector<int> order = sizes;
  std::sort(order.rbegin(), order.rend());
  std::int32_t id = 30000;
  for (int n : order) {
    messaging::AddBulkAccount(fixture, AccountOf(n), id++, n, kGroups);
  }
  messaging::MessagingServer server(std::move(fixture));
  server.KeepPacketLog(false);
  if (!server.Start()) {
    std::_Exit(1);
  }
  const std::uint16_t port = server.Port();
  if (::write(portOut, &port, sizeof port) != sizeof port) {
    std::_Exit(1);
  }
  char byte = 0;
  while (::read(quitIn, &byte, 1) > 0) {
  }
  server.Stop();
  std::_Exit(0);
}

struct Figures {
  bool ok = false;
  double fullTreeMs = 0;
  double cpuMs = 0;
  double peakRssMb = 0;
  double maxUiGapMs = 0;
  std::map<int, double> per1000; // contacts reached -> ms for the 1,000 before
};

// One login of the bulk account of `contacts` against the server on `port`.
Figures LogInOnce(std::uint16_t port, int contacts) {
  Figures f;
  test::TempDir dir("zv_bench_list");
  {
    IniFile ini(dir.path() / "system.ini");
    ini.WriteString("Network", "CurrentServer", "127.0.0.1");
    ini.WriteInteger("Network", "CurrentPort", port);
    ini.WriteInteger("Network", "ProxyType", 1);
    ini.WriteBool("Sound", "IsOpen", false);
    ini.UpdateFile();
  }
  std::filesystem::create_directories(dir.path() / "menu");
  QtUiDispatcher ui;
  TFakePointerProbe pointer;
  SecretStore secrets(dir.path() / "secret.key");
  FakeMixerBackend mixer;
  TMainFormDialogs formDialogs;
  int listEnds = 0;
  TZarvelinClientConfig c;
  c.AppDir = dir.path();
  c.Ui = &ui;
  c.Pointer = &pointer;
  c.Secrets = &secrets;
  c.Mixer = &mixer;
  c.HotKeys = [] { return CreateNoHotKey(); };
  c.UseTray = false;
  c.Quit = [] {};
  c.Devices.HasAudio = [] { return false; };
  c.Devices.HasVideo = [] { return false; };
  c.PostConnectPauseMs = 0;
  c.FormDialogs = &formDialogs;
  c.ListComplete = [&listEnds](std::int32_t) { ++listEnds; };
  {
    TZarvelinClient client(std::move(c));
    TfrmMainZarvelin &window = client.MainWindow();
    window.show();
    const TContactTreeModel &tree = window.Controller().Tree();
    auto *items = qobject_cast<TContactTreeItemModel *>(window.VST->model());

    bool replied = false;
    Clock::time_point replyAt;
    Clock::time_point lastMark;
    int nextMark = 1000;
    auto onChange = [&] {
      const auto now = Clock::now();
      if (!replied && client.Globals().IsOnline) {
        replied = true;
        replyAt = now;
        lastMark = now;
      }
      const int have = static_cast<int>(tree.Contacts().size());
      while (replied && have >= nextMark && nextMark <= contacts) {
        f.per1000[nextMark] = Ms(now - lastMark);
        lastMark = now;
        nextMark += 1000;
      }
    };
    QObject::connect(items, &TContactTreeItemModel::Changed, items, onChange);
    QObject::connect(items, &QAbstractItemModel::rowsInserted, items, onChange);

    // The window's answering: the longest gap between two ticks of a 5 ms
    // timer while the list comes.
    QTimer tick;
    Clock::time_point lastTick = Clock::now();
    bool filling = false;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const auto now = Clock::now();
      if (filling) {
        f.maxUiGapMs = std::max(f.maxUiGapMs, Ms(now - lastTick));
      }
      lastTick = now;
    });
    tick.start(5);

    const double cpuStart = CpuMs();
    filling = true;
    lastTick = Clock::now();
    client.Core().LoginController().Login(BuildLoginRequest(
        AccountOf(contacts), AccountOf(contacts) + "123", false, client.Core().ClientUser()));
    QElapsedTimer guard;
    guard.start();
    while (!(listEnds > 0 && static_cast<int>(tree.Contacts().size()) >= contacts)) {
      if (guard.elapsed() > 300000) {
        std::fprintf(stderr, "contact_list_bench: %d contacts did not arrive\n", contacts);
        client.EndSession();
        return f;
      }
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    const auto full = Clock::now();
    filling = false;
    if (!replied) {
      replyAt = full;
    }
    f.fullTreeMs = Ms(full - replyAt);
    f.cpuMs = CpuMs() - cpuStart;
    f.peakRssMb = PeakRssMb();
    f.ok = true;
    client.EndSession();
  }
  TSocketListen::WaitAllEnded(std::chrono::seconds(10));
  return f;
}

int RunClient(std::uint16_t port, int contacts, int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  const Figures f = LogInOnce(port, contacts);
  if (!f.ok) {
    return 1;
  }
  std::printf("%6d contacts: full_tree_ms %9.1f  cpu_ms %9.1f  peak_rss_mb %6.1f  "
              "max_ui_gap_ms %7.1f\n",
              contacts, f.fullTreeMs, f.cpuMs, f.peakRssMb, f.maxUiGapMs);
  for (int mark : {1000, 5000, 10000}) {
    auto it = f.per1000.find(mark);
    if (it != f.per1000.end()) {
      std::printf("                per_1000_ms up to %5d: %8.1f\n", mark, it->second);
    }
  }
  std::fflush(stdout);
  return 0;
}

} // namespace
} // namespace zarvelin::bench

int main(int argc, char **argv) {
  using namespace zarvelin::bench;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const int n = std::atoi(argv[i]);
    if (n <= 0) {
      std::fprintf(stderr, "usage: zarvelin_bench_contact_list [CONTACTS ...]\n");
      return 2;
    }
    sizes.push_back(n);
  }
  if (sizes.empty()) {
    sizes = {10, 1000, 10000};
  }
  int portPipe[2];
  int quitPipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(quitPipe) != 0) {
    return 1;
  }
  // Forked before any thread of this process starts.
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(portPipe[0]);
    ::close(quitPipe[1]);
    RunServer(sizes, portPipe[1], quitPipe[0]);
  }
  ::close(portPipe[1]);
  ::close(quitPipe[0]);
  std::uint16_t port = 0;
  if (::read(portPipe[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "contact_list_bench: the server did not start\n");
    return 1;
  }
  int failed = 0;
  for (int n : sizes) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(quitPipe[1]);
      std::_Exit(RunClient(port, n, argc, argv));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  ::close(quitPipe[1]);
  int status = 0;
  ::waitpid(server, &status, 0);
  return failed == 0 ? 0 : 1;
}
