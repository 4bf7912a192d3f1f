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
// Every counter comes as *_median_us and *_p99_us (nearest rank). Take the
// figures from the release preset (build/release/bin/...).
//
// The client half (Send in client A until the message is rendered in
// client B) is added by the integrator through MeasureClientToClient below,
// once the client can send.
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/base/md5.h"
#include "shared/protocol/session_records.h"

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

constexpr int kRounds = 10000;
constexpr int kWarmUp = 200;
constexpr std::int32_t kAlice = 10001;
constexpr std::int32_t kBob = 10002;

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
}
BENCHMARK(BM_RawEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

// ==== Client to client: the integrator's part ====
//
// One sample of the client half: client A (logged in as alice against
// Server()) sends the message of MessageBody's text "你好" from its chat
// window to the set {alice, bob}, and the callback returns the time from
// that Send until client B (bob) has rendered it in his chat view.
using ClientToClientSample = std::function<Clock::duration()>;

// Takes kWarmUp unmeasured and kRounds measured samples and reports them as
// the raw half reports its one-way leg (counters oneway_*), so that the two
// sit side by side. Register the client half as
//
//   void BM_ClientToClient(benchmark::State &state) {
//     ... build clients A and B against Server(), log them in, open A's
//     window to bob ...
//     MeasureClientToClient(state, [&] { ... one Send, wait for B's render,
//                                        return the elapsed time ... });
//   }
//   BENCHMARK(BM_ClientToClient)->Iterations(1)->Unit(benchmark::kMillisecond);
//
// Nothing is registered here until the client can send.
void MeasureClientToClient(benchmark::State &state, const ClientToClientSample &sample) {
  std::vector<Clock::duration> oneWay;
  oneWay.reserve(kRounds);
  for (auto _ : state) {
    for (int i = 0; i < kWarmUp + kRounds; ++i) {
      const Clock::duration d = sample();
      if (i >= kWarmUp) {
        oneWay.push_back(d);
      }
    }
  }
  Report(state, "oneway", oneWay);
}

} // namespace zarvelin::bench

BENCHMARK_MAIN();
