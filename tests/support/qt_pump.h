#pragma once
// Runs the Qt event loop of the calling thread until a condition holds.
#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <thread>

namespace zarvelin::test {

// Pumps events until `done` holds; false when `limit` passed first (a guard
// against a broken build, not a timing check).
inline bool PumpQtUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace zarvelin::test
