#pragma once
// Helpers of the link tests: the test thread plays the UI thread and pumps
// the dispatcher's queue while it waits for something to happen.
#include "client/link/link_tcp_client.h"
#include "client/link/socket_listen.h"
#include "shared/base/manual_ui_dispatcher.h"

#include <chrono>
#include <functional>
#include <thread>

namespace zarvelin::testing {

// Runs queued UI work until `done` holds; false after `timeout` (which only
// matters when a test fails).
inline bool PumpUntil(ManualUiDispatcher &ui, const std::function<bool()> &done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ui.RunPending();
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Connects and runs the UI queue until the connect's outcome is in.
inline bool ConnectNow(ManualUiDispatcher &ui, TMyIdTCPClient &link) {
  link.Connect();
  return PumpUntil(ui, [&] { return !link.Connecting(); }) && link.Connected();
}

// Waits until `reader` has ended, running the UI work it may still be
// waiting for (a hand-off queued before it was terminated runs as a no-op).
inline bool PumpUntilEnded(ManualUiDispatcher &ui, TSocketListen &reader) {
  return PumpUntil(ui, [&] { return reader.WaitEnded(std::chrono::milliseconds(0)); });
}

} // namespace zarvelin::testing
