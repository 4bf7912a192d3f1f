/*
 * Gives other threads a way to run work on the hub's thread: calls that need an answer wait
 * through Invoke, the rest are posted. A shared alive flag, cleared first on stopping, turns late
 * timer callbacks into nothing. Generation counters tie a queued window close to the window it was
 * meant for, so a close from an ended session can't take down its successor.
 */
#include "controls/quillet/quillet_hub.h"

#include <QWidget>

#include "controls/quillet/quillet_control.h"
#include "controls/quillet/quillet_module.h"
#include "controls/quillet/quillet_transport.h"

namespace zarvelin::quillet {

TTempForm::TTempForm(QuilletModule &module)
    : module_(module), thread_(std::this_thread::get_id()),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  setObjectName("TempForm");
}

TTempForm::~TTempForm() {
  StopAll();
}

void TTempForm::StartTimer() {
  if (timer1_ != 0 || !alive_->load()) {
    return;
  }
  // The callback holds its own reference to the flag, so it can test it before touching the hub,
  // even after the hub is gone.
  auto alive = alive_;
  timer1_ = module_.Timers().Start(1000, true, [this, alive] {
    if (alive->load()) {
      Timer1Timer();
    }
  });
}

void TTempForm::StopAll() {
  // The exchange lets only the first call through, so the destructor may follow an explicit stop.
  if (!alive_->exchange(false)) {
    return;
  }
  if (timer1_ != 0) {
    module_.Timers().Stop(timer1_);
    timer1_ = 0;
  }
  dispatcher_.Stop();
}

void TTempForm::Schedule(Millis delayMs, std::function<void()> fn) {
  auto alive = alive_;
  auto guarded = [alive, fn = std::move(fn)] {
    if (!alive->load()) {
      return;
    }
    try {
      fn();
    } catch (...) {
      // Every send's error is swallowed.
    }
  };
  if (OnHubThread()) {
    if (alive->load()) {
      module_.Timers().Start(delayMs, false, std::move(guarded));
    }
    return;
  }
  // Off the hub's thread the timer is started by a posted step, so the delay counts from when the
  // hub reaches it. The flag is tested there and again when the timer fires.
  dispatcher_.Post([this, alive, delayMs, guarded = std::move(guarded)]() mutable {
    if (alive->load()) {
      module_.Timers().Start(delayMs, false, std::move(guarded));
    }
  });
}

void TTempForm::Timer1Timer() {
  try {
    module_.Transport().Timer1Timer();
  } catch (...) {
  }
}

void TTempForm::CloseAvWindow() {
  const std::uint64_t generation = avGeneration_.load();
  std::uint64_t seen = avCloseRequested_.load();
  // Raises the requested generation but never lowers it: with 3 already stored, a late request for
  // 2 changes nothing.
  while (seen < generation && !avCloseRequested_.compare_exchange_weak(seen, generation)) {
  }
  dispatcher_.Post([this, generation] {
    if (avGeneration_.load() == generation) {
      avWindow_.reset();
    }
  });
}

bool TTempForm::CreateAvWindow() {
  bool made = false;
  dispatcher_.Invoke([&] {
    try {
      // Example: window 1 has a close queued when a new session asks for a window. 1 >= 1 drops it
      // here, the new one becomes generation 2, and the queued close then finds 2 instead of 1 and
      // does nothing.
      if (avWindow_ && avCloseRequested_.load() >= avGeneration_.load()) {
        avWindow_.reset(); // the ended session's close, before the new window
      }
      if (!avWindow_ && module_.Options().makeAvWindow) {
        avWindow_ = module_.Options().makeAvWindow();
        ++avGeneration_;
        if (avWindow_) {
          avWindow_->show();
        }
      }
      made = avWindow_ != nullptr;
    } catch (...) {
    }
  });
  return made;
}

void TTempForm::CloseFileWindow() {
  dispatcher_.Post([this] { fileWindow_.reset(); });
}

void TTempForm::CloseFileWindow(std::uint64_t generation) {
  dispatcher_.Post([this, generation] {
    if (generation == fileGeneration_.load()) {
      fileWindow_.reset();
    }
  });
}

bool TTempForm::CreateFileWindow() {
  bool made = false;
  dispatcher_.Invoke([&] {
    // Bumped even when the open window is reused, unlike the A/V counter, so an earlier transfer's
    // close can't shut a window a newer transfer now relies on.
    ++fileGeneration_;
    try {
      if (!fileWindow_ && module_.Options().makeFileWindow) {
        fileWindow_ = module_.Options().makeFileWindow();
        if (fileWindow_) {
          fileWindow_->show();
        }
      }
      made = fileWindow_ != nullptr;
    } catch (...) {
    }
  });
  // Stays false when the factory is absent, returns null or throws.
  return made;
}

void TTempForm::Raise(std::int32_t dispid, std::vector<std::string> texts, std::int32_t peer) {
  dispatcher_.Post([this, dispid, texts = std::move(texts), peer] {
    module_.Controls().ForEachSnapshot([&](TQuilletEventTarget &control) {
      if (control.HasEventSink()) {
        control.RaiseEvent(dispid, texts, peer);
      }
    });
  });
}

void TTempForm::FileSent(std::string path, std::int32_t peer, std::string name) {
  Raise(quillet_dispid::kOnSendFileComplete, {std::move(path), std::move(name)}, peer);
}

void TTempForm::FileReceived(std::string path, std::int32_t peer, std::string name) {
  Raise(quillet_dispid::kOnReceFileComplete, {std::move(path), std::move(name)}, peer);
}

void TTempForm::AudioStopped(std::int32_t peer, std::string name) {
  Raise(quillet_dispid::kOnStopAudio, {std::move(name)}, peer);
}

void TTempForm::VideoStopped(std::int32_t peer, std::string name) {
  Raise(quillet_dispid::kOnStopVideo, {std::move(name)}, peer);
}

} // namespace zarvelin::quillet
