#include "client/link/socket_listen.h"

#include <QLoggingCategory>
#include <exception>
#include <thread>

Q_LOGGING_CATEGORY(lcListen, "zarvelin.link.reader")

namespace zarvelin {

namespace {

// The readers alive in the process. Never destroyed: a reader thread may
// still be on its way out while the program ends.
struct LiveReaders {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

LiveReaders &Live() {
  union Storage {
    Storage() : value() {}
    ~Storage() {}
    LiveReaders value;
  };
  static Storage storage;
  return storage.value;
}

constexpr std::size_t kInputBufferSize = 64 * 1024;
// The largest body of a list item (a contact, 372 bytes).
constexpr std::size_t kMaxListItemBody = 372;

} // namespace

// ---- TDispatchTable ----

void TDispatchTable::Register(std::uint8_t code, THandler handler) {
  handlers_[code] = std::move(handler);
}

void TDispatchTable::Unregister(std::uint8_t code) {
  handlers_[code] = nullptr;
}

bool TDispatchTable::Dispatch(std::uint8_t code, std::span<const std::uint8_t> body) {
  if ((code == 7 || code == 8) && silentLogin_ && silentLogin_()) {
    return false;
  }
  const THandler &handler = handlers_[code];
  if (!handler) {
    return false;
  }
  try {
    handler(body);
  } catch (const std::exception &e) {
    qCDebug(lcListen) << "handler of code" << code << "failed:" << e.what();
  } catch (...) {
    qCDebug(lcListen) << "handler of code" << code << "failed";
  }
  return true;
}

// ---- TSocketListen ----

TSocketListen::TSocketListen(std::shared_ptr<LinkSocket> socket, UiDispatcher &ui, Hooks hooks)
    : socket_(std::move(socket)), ui_(ui), hooks_(std::move(hooks)), input_(kInputBufferSize) {
  batch_ = NewBatch();
}

TSocketListen::~TSocketListen() = default;

std::shared_ptr<TSocketListen> TSocketListen::Create(std::shared_ptr<LinkSocket> socket,
                                                     UiDispatcher &ui, Hooks hooks) {
  std::shared_ptr<TSocketListen> self(new TSocketListen(std::move(socket), ui, std::move(hooks)));
  {
    std::lock_guard lock(Live().mu);
    ++Live().count;
  }
  // The thread owns the reader while it runs; nothing joins it.
  std::thread(&TSocketListen::Run, self).detach();
  return self;
}

void TSocketListen::Run(std::shared_ptr<TSocketListen> self) {
  self->Loop();
  // From here on the thread touches neither the dispatcher nor anything
  // global once the waiters have been told, so the program may tear those
  // down as soon as WaitAllEnded or WaitEnded returns.
  {
    std::lock_guard lock(Live().mu);
    --Live().count;
    Live().cv.notify_all();
  }
  {
    std::lock_guard lock(self->endMu_);
    self->ended_ = true;
  }
  self->endCv_.notify_all();
}

void TSocketListen::Terminate() {
  terminated_.store(true);
}

bool TSocketListen::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(endMu_);
  return endCv_.wait_for(lock, timeout, [this] { return ended_; });
}

bool TSocketListen::WaitAllEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(Live().mu);
  return Live().cv.wait_for(lock, timeout, [] { return Live().count == 0; });
}

int TSocketListen::LiveCount() {
  std::lock_guard lock(Live().mu);
  return Live().count;
}

bool TSocketListen::HandOff(const std::function<void()> &work) {
  std::shared_ptr<TSocketListen> self = shared_from_this();
  UiDispatcher::Result r = UiDispatcher::Result::Cancelled;
  try {
    r = ui_.Invoke([self, &work] {
      // Terminate() runs on this same thread, so this test is exact.
      if (!self->terminated_.load()) {
        work();
      }
    });
  } catch (...) {
    // A hook that throws is swallowed like a handler's error.
    r = UiDispatcher::Result::Done;
  }
  return r == UiDispatcher::Result::Done;
}

bool TSocketListen::FlushBatch() {
  if (batch_->Items.empty()) {
    return true;
  }
  // The batch owns its bodies, so the reader need not wait for it: it goes
  // on framing while the UI thread handles the items. The queue of the UI
  // thread keeps the order against every later hand-off. At most
  // kMaxBatchesInFlight wait there, so a slow UI thread holds the reader
  // back instead of letting it read the whole stream into memory.
  {
    std::unique_lock lock(flightMu_);
    while (inFlight_ >= kMaxBatchesInFlight) {
      if (terminated_.load() || ui_.Stopping()) {
        return !ui_.Stopping();
      }
      // Posted work that the dispatcher drops when it stops is freed without
      // running; the bounded wait notices the stop.
      flightCv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    ++inFlight_;
  }
  std::shared_ptr<Batch> batch = std::move(batch_);
  batch_ = NewBatch();
  // Counts the batch out when the posted work is freed, run or dropped.
  struct FlightToken {
    std::shared_ptr<TSocketListen> Self;
    FlightToken() = default;
    FlightToken(const FlightToken &) = delete;
    FlightToken &operator=(const FlightToken &) = delete;
    ~FlightToken() {
      if (!Self) {
        return;
      }
      {
        std::lock_guard lock(Self->flightMu_);
        --Self->inFlight_;
      }
      Self->flightCv_.notify_all();
    }
  };
  auto token = std::make_shared<FlightToken>();
  token->Self = shared_from_this();
  ui_.Post([token, batch] {
    TSocketListen &self = *token->Self;
    // Terminate() runs on this same thread, so these tests are exact.
    if (self.terminated_.load()) {
      return;
    }
    if (self.hooks_.BatchBegin) {
      self.hooks_.BatchBegin();
    }
    for (const BatchItem &item : batch->Items) {
      // An item may end the link (its handler terminates the reader): the
      // items after it are dropped, as if they had been handed on their own.
      if (self.terminated_.load()) {
        break;
      }
      try {
        if (self.hooks_.Dispatch) {
          self.hooks_.Dispatch(item.Code, std::span<const std::uint8_t>(
                                              batch->Bytes.data() + item.Offset, item.Size));
        }
      } catch (const std::exception &e) {
        qCDebug(lcListen) << "list item" << item.Code << "failed:" << e.what();
      } catch (...) {
        qCDebug(lcListen) << "list item" << item.Code << "failed";
      }
    }
    if (self.hooks_.BatchEnd) {
      self.hooks_.BatchEnd();
    }
  });
  return !ui_.Stopping();
}

std::shared_ptr<TSocketListen::Batch> TSocketListen::NewBatch() {
  auto batch = std::make_shared<Batch>();
  batch->Items.reserve(kMaxBatchItems);
  batch->Bytes.reserve(kMaxBatchItems * kMaxListItemBody);
  return batch;
}

void TSocketListen::Loop() {
  // Each complete command goes to the UI thread while this thread waits, so
  // the frame's body (the reader's buffer) stays put while its handler runs.
  // Once a hand-off is refused (the UI thread is closing) or the link was
  // terminated, the rest of what was read is dropped unhandled.
  bool closing = false;
  auto dispatch = [this, &closing](const FrameReader::Frame &frame) {
    if (closing || terminated_.load()) {
      return;
    }
    if (IsListItem(frame.code) && frame.body.size() <= kMaxListItemBody) {
      // Gathered while the input holds more; handed on before any other
      // command, when the batch is full and when the input is used up.
      batch_->Items.push_back({frame.code, batch_->Bytes.size(), frame.body.size()});
      batch_->Bytes.insert(batch_->Bytes.end(), frame.body.begin(), frame.body.end());
      if (batch_->Items.size() >= kMaxBatchItems && !FlushBatch()) {
        closing = true;
      }
      return;
    }
    if (!FlushBatch()) {
      closing = true;
      return;
    }
    if (!HandOff([this, &frame] {
          if (hooks_.Dispatch) {
            hooks_.Dispatch(frame.code, frame.body);
          }
        })) {
      closing = true;
    }
  };
  bool lost = false;
  while (!terminated_.load()) {
    LinkSocket::RecvResult r = socket_->RecvSome(input_.data(), input_.size());
    if (r.status != LinkSocket::RecvStatus::Data) {
      // End of stream, a failed read, or our own shutdown (then terminated
      // is set and nothing is reported): also inside a body.
      lost = true;
      break;
    }
    const std::size_t skippedBefore = frames_.skippedCodes();
    const FrameError error =
        frames_.Feed(std::span<const std::uint8_t>(input_.data(), r.count), dispatch);
    // What the input held is handed on before the next read waits.
    if (!closing && !terminated_.load() && !FlushBatch()) {
      closing = true;
    }
    batch_->Items.clear();
    batch_->Bytes.clear();
    if (frames_.skippedCodes() != skippedBefore) {
      // Unknown codes: no body was read; the next byte was taken as a code.
      qCDebug(lcListen) << "unknown server command codes skipped:"
                        << frames_.skippedCodes() - skippedBefore;
    }
    if (closing) {
      return; // the UI thread is closing
    }
    if (error != FrameError::None) {
      // A length outside its bounds: the stream cannot be trusted any more.
      qCDebug(lcListen) << "server link broken:" << FrameErrorText(error).data();
      socket_->Shutdown();
      lost = true;
      break;
    }
  }
  if (lost && !terminated_.load()) {
    socket_->Shutdown();
    HandOff([this] {
      if (hooks_.ConnectionLost) {
        hooks_.ConnectionLost();
      }
    });
  }
}

} // namespace zarvelin
