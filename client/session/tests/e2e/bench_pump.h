#pragma once
// Running a main window bench's UI queue until a condition holds, for the
// end-to-end tests whose bench talks to the stand-in messaging server.
#include "client/session/tests/main_form_bench.h"

#include <chrono>
#include <functional>
#include <thread>

namespace zarvelin::testing {

// Runs the bench's UI queue until `done` holds; false after ten seconds (a
// safety net for a failing test, not a timing check).
inline bool PumpUntil(MainFormBench &bench, const std::function<bool()> &done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bench.ui.RunPending();
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

} // namespace zarvelin::testing
