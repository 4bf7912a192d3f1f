// Message latency through the stand-in messaging server on loopback, over
// the very packet that a chat window sends for a short message: a 104 of 8
// cipher bytes to the two-member set {alice, bob}, 237 bytes from client to
// server and 229 from server to client.
//
// One server runs in this process for every measurement (Server()), so the
// raw half and the client half go through the same server, the same
// delivery code and the same loopback. The packet log is off so that the
// long runs do not make the server slower as they go.
//
//   BM_RawRelay  two bare clients logged in as alice and bob: alice sends,
//                the server delivers to bob, bob sends his own copy back,
//                the server delivers to alice. 10,000 round trips after 200
//                unmeasured ones. Counters, in microseconds: oneway_*  from
//                alice's send until bob holds the whole command (the figure
//                to set against the client half), rtt_* the round trip.
//   BM_RawEcho   the plain TCP echo of the same packet through the same
//                server process: the server writes alice's packet straight
//                back to her as a command (a scripted reply; no routing).
//                Counters rtt_*.
//
//   BM_ClientToClient  two whole clients in this process (below): Send in
//                client A's chat window until client B's chat window holds
//                the message in its view. Counters oneway_* (that), settled_*
//                (until B's view is rendered), the ratios to BM_RawRelay's
//                oneway figures of the same run, and the archive rows written.
//
// Every counter comes as *_median_us and *_p99_us (nearest rank); the
// program prints a summary with the ratios at the end. Take the figures from
// a release build.
#include "client/chat/archive_store.h"
#include "client/chat/chat_client.h"
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_view.h"
#include "client/link/socket_listen.h"
#include "client/session/client_globals.h"
#include "client/session/login_controller.h"
#include "client/session/session_core.h"
#include "client/session/system_set.h"
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/base/ini_file.h"
#include "shared/base/md5.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/protocol/session_records.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace zarvelin::bench {

using messaging::MessagingServer;
using messaging::testing::RawClient;
using Clock = std::chrono::steady_clock;

// 10,000 measured samples; ZARVELIN_BENCH_ROUNDS sets another count for
// every run (a quick look); the summary says how many were taken.
// The measured count of a run: `rounds`, or ZARVELIN_BENCH_ROUNDS when set.
int RoundsOr(int rounds) {
  const char *v = std::getenv("ZARVELIN_BENCH_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : rounds;
}
const int kRounds = RoundsOr(10000);
constexpr int kWarmUp = 200;
constexpr std::int32_t kAlice = 10001;
constexpr std::int32_t kBob = 10002;

// The figures of the raw half in this run, for the ratios.
struct RawFigures {
  double oneWayMedian = 0;
  double oneWayP99 = 0;
  double echoRttMedian = 0;
  double echoRttP99 = 0;
  bool relay = false;
  bool echo = false;
};
RawFigures &Raw() {
  static RawFigures figures;
  return figures;
}

// The one server of the process: the demo accounts alice and bob.
MessagingServer &Server() {
  static MessagingServer *server = [] {
    static MessagingServer s(messaging::DemoFixture());
    s.KeepPacketLog(false);
    if (!s.Start()) {
      std::fprintf(stderr, "message_latency_bench: the server does not start\n");
      std::exit(1);
    }
    return &s;
  }();
  return *server;
}

// The body of the measured message from `sender` (228 bytes).
std::vector<std::uint8_t> MessageBody(std::int32_t sender) {
  TChatMessage m;
  m.SendTime = "2026-12-17 08:00:00";
  m.SenderId = sender;
  m.FontName = "宋体";
  m.FontSize = 9;
  m.Members = *MakeChatMembers({kAlice, kBob});
  EncipherChatText(m, "你好");
  return EncodeChatMessageBody(m);
}

// The value at quantile `q` of `samples` by nearest rank, in microseconds.
double QuantileMicros(std::vector<Clock::duration> samples, double q) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  return std::chrono::duration<double, std::micro>(samples[rank - 1]).count();
}

void Report(benchmark::State &state, const std::string &prefix,
            const std::vector<Clock::duration> &samples) {
  state.counters[prefix + "_median_us"] = QuantileMicros(samples, 0.5);
  state.counters[prefix + "_p99_us"] = QuantileMicros(samples, 0.99);
  state.counters[prefix + "_samples"] = static_cast<double>(samples.size());
}

// A bare client logged in as `name`, with everything its login brought read.
bool LogIn(RawClient &c, const std::string &name, const std::string &password) {
  TLoginRequest r;
  r.LoginName = name;
  r.PasswordDigest = Md5HexLower(password);
  r.State = "联机";
  if (!c.Connected() || !c.SendRecord(cmdLogin, r)) {
    return false;
  }
  TNameCheck probe; // answered after everything the login sends
  probe.LoginName = "probe";
  c.SendRecord(cmdCheckName, probe);
  for (auto cmd = c.Next(); cmd; cmd = c.Next()) {
    if (cmd->code == cmdCheckNameReply) {
      return true;
    }
  }
  return false;
}

// Waits for the next 104, passing over presence and other pushes.
bool NextMessage(RawClient &c) {
  for (auto cmd = c.Next(); cmd; cmd = c.Next()) {
    if (cmd->code == cmdChatMessage) {
      return true;
    }
  }
  return false;
}

void BM_RawRelay(benchmark::State &state) {
  MessagingServer &server = Server();
  RawClient alice(server.Port());
  RawClient bob(server.Port());
  if (!LogIn(alice, "alice", "alice123") || !LogIn(bob, "bob", "bob123")) {
    state.SkipWithError("login failed");
    return;
  }
  const auto fromAlice = BuildClientPacket(cmdChatMessage, MessageBody(kAlice));
  const auto fromBob = BuildClientPacket(cmdChatMessage, MessageBody(kBob));
  std::vector<Clock::duration> oneWay, roundTrip;
  oneWay.reserve(kRounds);
  roundTrip.reserve(kRounds);
  for (auto _ : state) {
    for (int i = 0; i < kWarmUp + kRounds; ++i) {
      const auto start = Clock::now();
      if (!alice.SendRaw(fromAlice) || !NextMessage(bob)) {
        state.SkipWithError("alice to bob lost");
        return;
      }
      const auto atBob = Clock::now();
      if (!bob.SendRaw(fromBob) || !NextMessage(alice)) {
        state.SkipWithError("bob to alice lost");
        return;
      }
      const auto back = Clock::now();
      if (i >= kWarmUp) {
        oneWay.push_back(atBob - start);
        roundTrip.push_back(back - start);
      }
    }
  }
  state.counters["packet_bytes"] = static_cast<double>(fromAlice.size());
  Report(state, "oneway", oneWay);
  Raw().relay = true;
  Raw().oneWayMedian = QuantileMicros(oneWay, 0.5);
  Raw().oneWayP99 = QuantileMicros(oneWay, 0.99);
  Report(state, "rtt", roundTrip);
}
BENCHMARK(BM_RawRelay)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RawEcho(benchmark::State &state) {
  MessagingServer &server = Server();
  RawClient alice(server.Port());
  if (!LogIn(alice, "alice", "alice123")) {
    state.SkipWithError("login failed");
    return;
  }
  server.ScriptReply(cmdChatMessage, [](const messaging::ReceivedPacket &p) {
    return messaging::ScriptedReply{BuildServerCommand(cmdChatMessage, p.record), false};
  });
  const auto packet = BuildClientPacket(cmdChatMessage, MessageBody(kAlice));
  std::vector<Clock::duration> roundTrip;
  roundTrip.reserve(kRounds);
  for (auto _ : state) {
    for (int i = 0; i < kWarmUp + kRounds; ++i) {
      const auto start = Clock::now();
      if (!alice.SendRaw(packet) || !NextMessage(alice)) {
        state.SkipWithError("echo lost");
        break;
      }
      if (i >= kWarmUp) {
        roundTrip.push_back(Clock::now() - start);
      }
    }
  }
  server.ScriptReply(cmdChatMessage, nullptr);
  state.counters["packet_bytes"] = static_cast<double>(packet.size());
  Report(state, "rtt", roundTrip);
  Raw().echo = true;
  Raw().echoRttMedian = QuantileMicros(roundTrip, 0.5);
  Raw().echoRttP99 = QuantileMicros(roundTrip, 0.99);
}
BENCHMARK(BM_RawEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

// ==== Client to client ====
//
// Two whole clients in this process, each with its own temporary AppDir,
// client database, ClientGlobals, system.ini, TSessionCore (a QtUiDispatcher
// and QtTimerService of its own, as the program has) and TChatClient, logged
// in as alice and bob against Server(). Both chat windows of {alice, bob}
// are open and shown (offscreen), A's the active one. One sample: the text
// "你好" is put into A's input (untimed), then the clock starts and A's send
// runs (TChatingForm::bsSkinMenuSpeedButton1Click: A's own line into A's
// view, the 104 to the server, A's archive row); the UI thread then sleeps in
// its event loop and runs what comes until B's window has appended the
// message to its view (ChatView::ChatHtmlAppended, raised inside
// TChatingForm::ShowChatMessage): that is oneway_*. The UI thread then runs
// what is still queued, above all B's re-render of its view, which
// ShowChatMessage leaves for the next turn of the loop: settled_* is the
// time from the send until then.
//
// On the measured road, and kept: A's own line in A's view, the socket
// write, the server's relay, B's reader thread and its hand-over through
// QtUiDispatcher, the decoding, screening and window lookup of B's router,
// and the archive rows written on both sides for every message (A's before
// its send returns, B's right after its view holds the message). No sound
// player is installed and there is no notice center (the windows are open),
// so those do nothing, as in a client without a sound device.
//
// Both clients share the one UI thread here, unlike two programs: what A
// does after its packet is written (its archive row, then the re-render of
// its own view, queued by the send) runs before B's command can be handled
// and so lies inside oneway_*. Both are timed on their own
// (sender_after_write_*, from the send operation's write; sender_render_*,
// from an event filter on A's view) and oneway_two_programs_* leaves them
// out: the estimate for two programs on one machine.
//
// Every render lays the whole conversation out again, so the views' growth
// costs time per message. The first argument of BM_ClientToClient is how
// many messages a pair of windows takes before both are closed and opened
// anew (untimed; 0: one pair for the whole run), the second the number of
// measured messages. The counters *_fill_low_* and *_fill_high_* are the
// medians over the messages that found B's view in the first and in the
// last tenth of its fill.
namespace {

struct ClientFigures {
  std::string name;
  int windowSpan = 0;
  std::size_t samples = 0;
  double oneWayMedian = 0;
  double oneWayP99 = 0;
  double settledMedian = 0;
  double settledP99 = 0;
  double senderRenderMedian = 0;
  double senderAfterWriteMedian = 0;
  double lessSenderMedian = 0;
  double lessSenderP99 = 0;
  double fillLowMedian = 0;
  double fillHighMedian = 0;
  int fillLowUpTo = 0;
  int fillHighFrom = 0;
};
std::vector<ClientFigures> &ClientRuns() {
  static std::vector<ClientFigures> runs;
  return runs;
}

// Ends a wait of the event loop after 10 s. Started before a sample's clock
// so that its timer is not part of the measured time.
class Watchdog {
public:
  Watchdog() {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] { expired_ = true; });
    timer_.start(10000);
  }
  bool Expired() const { return expired_; }

private:
  QTimer timer_;
  bool expired_ = false;
};

// Runs the event loop until `done` holds; false once `dog` has expired (a
// broken build, not a timing check). The loop sleeps until an event comes,
// as the program's does: no spinning that a real client would not do.
bool PumpUntil(const std::function<bool()> &done, const Watchdog &dog) {
  while (!done()) {
    if (dog.Expired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}
bool PumpUntil(const std::function<bool()> &done) {
  const Watchdog dog;
  return PumpUntil(done, dog);
}

// Times the queued calls that a chat view gets (its re-render) by running
// them from this filter.
class QueuedCallTimer final : public QObject {
public:
  std::function<void(Clock::duration)> Ran;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() != QEvent::MetaCall) {
      return false;
    }
    const auto start = Clock::now();
    watched->event(event);
    if (Ran) {
      Ran(Clock::now() - start);
    }
    return true;
  }
};

// The chat windows' send operation of the program (the core's link), noting
// when the last packet was written.
class TimedLinkSender final : public TChatPacketSender {
public:
  explicit TimedLinkSender(TClientRequest &request) : link_(request) {}
  void SendPacket(std::span<const std::uint8_t> packet) override {
    link_.SendPacket(packet);
    SentAt = Clock::now();
  }
  bool TrySendPacket(std::span<const std::uint8_t> packet) override {
    const bool sent = link_.TrySendPacket(packet);
    SentAt = Clock::now();
    return sent;
  }
  Clock::time_point SentAt;

private:
  TClientRequestSender link_;
};

// One client as the program builds it, without its main window.
class BenchClient {
public:
  explicit BenchClient(std::uint16_t port) {
    db_ = std::make_unique<Database>(OpenClientDatabase(dir_.path()));
    InitClientGlobals(globals_, dir_.path());
    {
      IniFile ini(dir_.path() / "system.ini");
      ini.WriteString("Network", "CurrentServer", "127.0.0.1");
      ini.WriteInteger("Network", "CurrentPort", port);
      ini.WriteInteger("Network", "ProxyType", 1);
      ini.WriteBool("Common", "IsLoginSelf", false);
      ini.UpdateFile();
    }
    settings_ = std::make_unique<TSystemSet>(dir_.path(), nullptr);
    TSessionConfig c;
    c.Globals = &globals_;
    c.SystemSet = settings_.get();
    c.Db = db_.get();
    c.Ui = &ui_;
    c.Timers = &timers_;
    c.CipherKey = "Kwopjurt";
    c.PostConnectPauseMs = 0;
    core_ = std::make_unique<TSessionCore>(std::move(c));
    // Before the login, as the program does: the router's handlers must be
    // in the link's table when the first command comes.
    sender_ = std::make_unique<TimedLinkSender>(core_->ClientRequest());
    TChatClientConfig cc;
    cc.Core = core_.get();
    cc.Db = db_.get();
    cc.Sender = sender_.get();
    chat_ = std::make_unique<TChatClient>(std::move(cc));
  }

  // The program's order: the session ends (its windows close), the bundle
  // goes, the readers end, the core goes.
  ~BenchClient() {
    core_->Shutdown();
    chat_.reset();
    ui_.Stop();
    TSocketListen::WaitAllEnded(std::chrono::seconds(10));
    core_.reset();
  }
  BenchClient(const BenchClient &) = delete;
  BenchClient &operator=(const BenchClient &) = delete;

  // Logs in and waits until `contact` is in the contact list.
  bool LogIn(const std::string &name, const std::string &password, std::int32_t contact) {
    core_->LoginController().Login(BuildLoginRequest(name, password, false, core_->ClientUser()));
    return PumpUntil([&] {
      return globals_.IsOnline && core_->ClientUser().UserList.FindUser(contact) != nullptr;
    });
  }

  // The chat window of {alice, bob}, opened as a double-click on the
  // contact opens it (shown and in front).
  TChatingForm *OpenWindow() {
    chat_->Windows().OpenChat({kAlice, kBob}, false);
    return FindChatForm(chat_->Services(), *MakeChatMembers({kAlice, kBob}));
  }
  void CloseWindows() { chat_->CloseAllChatForms(); }
  Clock::time_point LastSent() const { return sender_->SentAt; }

  // The rows of the message archive.
  std::int64_t ArchivedRows() {
    auto q = db_->Prepare("SELECT COUNT(*) FROM Messages");
    return q.Step() ? q.ColumnInt64(0) : -1;
  }

private:
  test::TempDir dir_{"zv_bench"};
  QtUiDispatcher ui_;
  QtTimerService timers_;
  ClientGlobals globals_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<TSystemSet> settings_;
  std::unique_ptr<TSessionCore> core_;
  std::unique_ptr<TimedLinkSender> sender_;
  std::unique_ptr<TChatClient> chat_;
};

struct ClientSample {
  Clock::duration oneWay{-1}; // negative: the message did not arrive
  Clock::duration settled{};
  // A's view's re-render that ran before B held the message.
  Clock::duration senderRender{};
  // The rest of A's send after its packet was written (its archive row).
  Clock::duration senderAfterWrite{};
  int fill = 0; // messages in B's view before this one
};

std::vector<Clock::duration> Minus(const std::vector<Clock::duration> &a,
                                   const std::vector<Clock::duration> &b) {
  std::vector<Clock::duration> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    out[i] = a[i] - b[i];
  }
  return out;
}

} // namespace

// Takes kWarmUp unmeasured and `rounds` measured samples and reports them
// (the oneway_* counters as the raw half reports its one-way leg), with the
// ratios to the raw relay's figures of this run.
void MeasureClientToClient(benchmark::State &state, int rounds, int fillSpan,
                           const std::function<ClientSample()> &sample, ClientFigures &figures) {
  std::vector<Clock::duration> oneWay, settled, senderRender, senderRest, fillLow, fillHigh;
  oneWay.reserve(rounds);
  settled.reserve(rounds);
  senderRender.reserve(rounds);
  const int tenth = std::max(1, fillSpan / 10);
  for (auto _ : state) {
    for (int i = 0; i < kWarmUp + rounds; ++i) {
      const ClientSample s = sample();
      if (s.oneWay < Clock::duration::zero()) {
        state.SkipWithError("the message did not reach B's view");
        return;
      }
      if (i < kWarmUp) {
        continue;
      }
      oneWay.push_back(s.oneWay);
      settled.push_back(s.settled);
      senderRender.push_back(s.senderRender);
      senderRest.push_back(s.senderRender + s.senderAfterWrite);
      if (s.fill < tenth) {
        fillLow.push_back(s.oneWay);
      } else if (s.fill >= fillSpan - tenth) {
        fillHigh.push_back(s.oneWay);
      }
    }
  }
  const std::vector<Clock::duration> lessSender = Minus(oneWay, senderRest);
  Report(state, "oneway", oneWay);
  Report(state, "settled", settled);
  Report(state, "sender_render", senderRender);
  Report(state, "sender_after_write", Minus(senderRest, senderRender));
  Report(state, "oneway_two_programs", lessSender);
  figures.samples = oneWay.size();
  figures.oneWayMedian = QuantileMicros(oneWay, 0.5);
  figures.oneWayP99 = QuantileMicros(oneWay, 0.99);
  figures.settledMedian = QuantileMicros(settled, 0.5);
  figures.settledP99 = QuantileMicros(settled, 0.99);
  figures.senderRenderMedian = QuantileMicros(senderRender, 0.5);
  figures.senderAfterWriteMedian = QuantileMicros(Minus(senderRest, senderRender), 0.5);
  figures.lessSenderMedian = QuantileMicros(lessSender, 0.5);
  figures.lessSenderP99 = QuantileMicros(lessSender, 0.99);
  figures.fillLowMedian = QuantileMicros(fillLow, 0.5);
  figures.fillHighMedian = QuantileMicros(fillHigh, 0.5);
  figures.fillLowUpTo = tenth - 1;
  figures.fillHighFrom = fillSpan - tenth;
  // The warm-up may have taken every message of a fill band.
  if (!fillLow.empty()) {
    state.counters["oneway_fill_low_median_us"] = figures.fillLowMedian;
  }
  if (!fillHigh.empty()) {
    state.counters["oneway_fill_high_median_us"] = figures.fillHighMedian;
  }
  const RawFigures &raw = Raw();
  if (raw.relay && raw.oneWayMedian > 0 && raw.oneWayP99 > 0) {
    state.counters["ratio_median_to_raw"] = figures.oneWayMedian / raw.oneWayMedian;
    state.counters["ratio_p99_to_raw"] = figures.oneWayP99 / raw.oneWayP99;
  }
  // The echo's one way taken as half its round trip.
  if (raw.echo && raw.echoRttMedian > 0 && raw.echoRttP99 > 0) {
    state.counters["ratio_median_to_echo_half"] = figures.oneWayMedian / (raw.echoRttMedian / 2);
    state.counters["ratio_p99_to_echo_half"] = figures.oneWayP99 / (raw.echoRttP99 / 2);
  }
}

void BM_ClientToClient(benchmark::State &state) {
  const int windowSpan = static_cast<int>(state.range(0));
  const int rounds = RoundsOr(static_cast<int>(state.range(1)));
  MessagingServer &server = Server();
  // The bare clients of the raw half are gone before these log in.
  if (!server.WaitForOnline(kAlice, false) || !server.WaitForOnline(kBob, false)) {
    state.SkipWithError("the raw half's clients are still online");
    return;
  }
  ClientFigures figures;
  figures.name = "BM_ClientToClient/" + std::to_string(windowSpan) + "/" + std::to_string(rounds);
  figures.windowSpan = windowSpan;
  {
    BenchClient a(server.Port());
    BenchClient b(server.Port());
    if (!a.LogIn("alice", "alice123", kBob) || !b.LogIn("bob", "bob123", kAlice)) {
      state.SkipWithError("login failed");
      return;
    }
    const std::int64_t rowsA = a.ArchivedRows();
    const std::int64_t rowsB = b.ArchivedRows();

    TChatingForm *formA = nullptr;
    TChatingForm *formB = nullptr;
    bool appended = false;
    Clock::time_point appendedAt;
    Clock::duration senderRender{};
    int inWindow = 0;
    int windows = 0;
    QueuedCallTimer renderA;
    renderA.Ran = [&](Clock::duration d) {
      if (!appended) {
        senderRender += d;
      }
    };
    auto openWindows = [&] {
      formB = b.OpenWindow();
      formA = a.OpenWindow();
      if (formA == nullptr || formB == nullptr) {
        return false;
      }
      formA->activateWindow();
      formA->MsgContent()->installEventFilter(&renderA);
      QObject::connect(formB->MsgContent(), &ChatView::ChatHtmlAppended, formB, [&] {
        if (!appended) {
          appendedAt = Clock::now();
          appended = true;
        }
      });
      inWindow = 0;
      ++windows;
      // The windows show and lay out before their first message.
      QCoreApplication::processEvents();
      return true;
    };
    if (!openWindows()) {
      state.SkipWithError("no chat window");
      return;
    }
    const QString text = QString::fromUtf8("你好");

    const int fillSpan = windowSpan > 0 ? windowSpan : kWarmUp + rounds;
    MeasureClientToClient(
        state, rounds, fillSpan,
        [&]() -> ClientSample {
          ClientSample s;
          if (windowSpan > 0 && inWindow == windowSpan) {
            a.CloseWindows();
            b.CloseWindows();
            QCoreApplication::processEvents();
            if (!openWindows()) {
              return s;
            }
          }
          s.fill = inWindow++;
          formA->InputEdit()->setPlainText(text);
          QCoreApplication::processEvents(); // what typing posts
          appended = false;
          senderRender = {};
          const Watchdog dog;
          const auto start = Clock::now();
          formA->bsSkinMenuSpeedButton1Click();
          s.senderAfterWrite = Clock::now() - a.LastSent();
          if (!PumpUntil([&] { return appended; }, dog)) {
            return s;
          }
          // What the message left queued (B's render of its view) runs now.
          QCoreApplication::processEvents();
          s.settled = Clock::now() - start;
          s.oneWay = appendedAt - start;
          s.senderRender = senderRender;
          return s;
        },
        figures);

    // The windows go while what their signals reach is still here.
    a.CloseWindows();
    b.CloseWindows();
    // Every message was archived once on each side.
    const std::int64_t sentA = a.ArchivedRows() - rowsA;
    const std::int64_t gotB = b.ArchivedRows() - rowsB;
    state.counters["archived_rows_a"] = static_cast<double>(sentA);
    state.counters["archived_rows_b"] = static_cast<double>(gotB);
    state.counters["window_span"] = windowSpan;
    state.counters["window_pairs"] = windows;
    if (sentA != kWarmUp + rounds || gotB != kWarmUp + rounds) {
      state.SkipWithError("the archive rows do not match the messages");
    }
  }
  ClientRuns().push_back(figures);
}
// The figures: 10,000 messages, a fresh pair of windows every 500 (see the
// summary for the fill profile); and the growth of one pair of windows over
// 1,000 messages.
BENCHMARK(BM_ClientToClient)
    ->Args({500, 10000})
    ->Args({0, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void PrintSummary() {
  const RawFigures &raw = Raw();
  std::printf("\n== message latency, microseconds (nearest-rank quantiles), %d warm-up "
              "messages first ==\n",
              kWarmUp);
  if (raw.relay) {
    std::printf("raw relay one-way (alice -> server -> bob, bare sockets): median %.1f  p99 %.1f\n",
                raw.oneWayMedian, raw.oneWayP99);
  }
  if (raw.echo) {
    std::printf("raw echo round trip (same packet, same server):           median %.1f  p99 %.1f\n",
                raw.echoRttMedian, raw.echoRttP99);
  }
  for (const ClientFigures &c : ClientRuns()) {
    const std::string windows =
        c.windowSpan == 0 ? std::string("one pair of chat windows for the whole run")
                          : "a fresh pair of chat windows every " + std::to_string(c.windowSpan) +
                                " messages (closing and opening untimed)";
    std::printf("%s: %zu messages, %s\n", c.name.c_str(), c.samples, windows.c_str());
    std::printf("  client one-way (A's send -> B's view holds it):  median %.1f  p99 %.1f\n",
                c.oneWayMedian, c.oneWayP99);
    std::printf("  ... until B's view is rendered:                  median %.1f  p99 %.1f\n",
                c.settledMedian, c.settledP99);
    std::printf("  ... of it A's own view render (shared UI thread): median %.1f\n",
                c.senderRenderMedian);
    std::printf("  ... of it A's work after its write (archive row): median %.1f\n",
                c.senderAfterWriteMedian);
    std::printf("  ... one-way without those two (two programs):    median %.1f  p99 %.1f\n",
                c.lessSenderMedian, c.lessSenderP99);
    const auto band = [](double median) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f", median);
      return median > 0 ? std::string(text) : std::string("none measured (warm-up)");
    };
    std::printf("  one-way median with B's view holding 0-%d / %d+ messages: %s / %s\n",
                c.fillLowUpTo, c.fillHighFrom, band(c.fillLowMedian).c_str(),
                band(c.fillHighMedian).c_str());
    if (raw.relay && raw.oneWayMedian > 0 && raw.oneWayP99 > 0) {
      std::printf("  ratio client one-way / raw one-way: median %.1f  p99 %.1f\n",
                  c.oneWayMedian / raw.oneWayMedian, c.oneWayP99 / raw.oneWayP99);
      std::printf("  ratio for two programs:             median %.1f  p99 %.1f\n",
                  c.lessSenderMedian / raw.oneWayMedian, c.lessSenderP99 / raw.oneWayP99);
    }
    if (raw.echo && raw.echoRttMedian > 0 && raw.echoRttP99 > 0) {
      std::printf("  ratio client one-way / half the raw echo round trip: median %.1f  p99 %.1f\n",
                  c.oneWayMedian / (raw.echoRttMedian / 2), c.oneWayP99 / (raw.echoRttP99 / 2));
    }
  }
  std::printf("Archive rows are written per message on both sides (part of the measured road).\n");
}

} // namespace zarvelin::bench

namespace {

QtMessageHandler qtHandler = nullptr;

// The offscreen platform cannot raise a window; the windows' BringToFront
// would say so for every pair of windows opened.
void QuietOffscreenRaise(QtMsgType type, const QMessageLogContext &context, const QString &text) {
  if (text == QLatin1String("This plugin does not support raise()")) {
    return;
  }
  if (qtHandler != nullptr) {
    qtHandler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(text));
  }
}

} // namespace

int main(int argc, char **argv) {
  // Widgets without a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  qtHandler = qInstallMessageHandler(QuietOffscreenRaise);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zarvelin::bench::PrintSummary();
  return 0;
}
