#pragma once
// What the loopback tests share besides the accounts and byte vector of
// media_test_support.h: turning the Qt event loop, which plays the UI
// thread the real sockets hand their datagrams to.
//
// Thread: the test's thread (the Qt main thread).
#include "client/media/my_socket.h"
#include "client/media/tests/media_test_support.h"
#include "shared/base/clock.h"
#include "tests/support/qt_pump.h"

#include <chrono>
#include <functional>

namespace zarvelin::testing {

// Runs the event loop until `done` holds; false when `timeoutMs` passed
// first (a guard, not a timing check).
inline bool PumpUntil(const std::function<bool()> &done, int timeoutMs = 10000) {
  return zarvelin::test::PumpQtUntil(done, std::chrono::milliseconds(timeoutMs));
}

// The options of a media socket from `own` to `peer` through the stand-in
// server on loopback port `serverPort`, on the system clock.
inline TMySocketOptions LoopbackSocketOptions(std::int32_t own, std::int32_t peer,
                                              std::uint16_t serverPort, TimerService &timers,
                                              UiDispatcher &ui, TMediaSink &sink) {
  TMySocketOptions o;
  o.OwnId = own;
  o.PeerId = peer;
  o.Network.CurrentServer = "127.0.0.1";
  o.Network.CurrentPort = serverPort;
  o.TimeSource = &SystemClock();
  o.Timers = &timers;
  o.Ui = &ui;
  o.Sink = &sink;
  return o;
}

} // namespace zarvelin::testing
