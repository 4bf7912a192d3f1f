// A dialog's answer callback that runs at most once, whichever way the
// dialog ends (a button, a close, the owner's destruction). UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace zarvelin {

template <typename T> using OnceCallback = std::shared_ptr<std::function<void(T)>>;

template <typename T> OnceCallback<T> Once(std::function<void(T)> done) {
  return std::make_shared<std::function<void(T)>>(std::move(done));
}

// Runs the callback if it has not run yet; later calls do nothing.
template <typename T> void RunOnce(const OnceCallback<T> &callback, T v) {
  if (!*callback) {
    return;
  }
  auto run = std::move(*callback);
  *callback = nullptr;
  run(std::move(v));
}

} // namespace zarvelin
