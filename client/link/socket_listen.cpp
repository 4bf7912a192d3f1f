#include "client/link/socket_listen.h"

#include "client/link/link_frames.h"
#include "shared/protocol/frame_table.h"

#include <QLoggingCategory>
#include <cstring>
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
  // One buffer per body layout; codes that share a layout share a buffer.
  bufferOf_.fill(-1);
  std::array<std::int16_t, 256> byOwner{};
  byOwner.fill(-1);
  for (int code = 0; code < 256; ++code) {
    std::optional<ReceiveBuffer> buffer = ReceiveBufferOf(static_cast<std::uint8_t>(code));
    if (!buffer || buffer->size == 0) {
      continue;
    }
    std::int16_t &slot = byOwner[buffer->owner];
    if (slot < 0) {
      slot = static_cast<std::int16_t>(buffers_.size());
      buffers_.emplace_back(buffer->size);
    } else if (buffers_[slot].size() < buffer->size) {
      buffers_[slot].resize(buffer->size);
    }
    bufferOf_[code] = slot;
  }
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

bool TSocketListen::Read(std::uint8_t *dst, std::size_t size) {
  while (size > 0) {
    if (inputPos_ == inputEnd_) {
      LinkSocket::RecvResult r = socket_->RecvSome(input_.data(), input_.size());
      if (r.status != LinkSocket::RecvStatus::Data) {
        return false;
      }
      inputPos_ = 0;
      inputEnd_ = r.count;
    }
    std::size_t n = std::min(size, inputEnd_ - inputPos_);
    std::memcpy(dst, input_.data() + inputPos_, n);
    inputPos_ += n;
    dst += n;
    size -= n;
  }
  return true;
}

TSocketListen::ReadOutcome TSocketListen::ReadCommandBody(std::uint8_t code, std::size_t *length) {
  const CommandRule *rule = FindCommandRule(Direction::ServerToClient, code);
  std::uint8_t *buf = bufferOf_[code] >= 0 ? buffers_[bufferOf_[code]].data() : nullptr;
  const std::size_t fixed = rule->fixedSize;
  if (fixed > 0 && !Read(buf, fixed)) {
    return ReadOutcome::Lost;
  }
  *length = fixed;
  if (rule->shape == BodyShape::Fixed) {
    return ReadOutcome::Ok;
  }
  if (rule->shape == BodyShape::SystemNotice) {
    // The text is the bytes up to the first zero or the buffer's end: no
    // byte of an earlier notice may remain behind it.
    std::memset(buf + fixed, 0, buffers_[bufferOf_[code]].size() - fixed);
  }
  // Chat message: n at 32, then n + 3 bytes; system notice: n at 108, then
  // n bytes. A length outside its bounds breaks the link.
  SizeOrError tail =
      TailSize(Direction::ServerToClient, code, std::span<const std::uint8_t>(buf, fixed));
  if (!tail.ok()) {
    qCDebug(lcListen) << "length out of range in server command" << code;
    return ReadOutcome::Broken;
  }
  *length = fixed + tail.size;
  return Read(buf + fixed, tail.size) ? ReadOutcome::Ok : ReadOutcome::Lost;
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

void TSocketListen::Loop() {
  bool lost = false;
  while (!terminated_.load()) {
    std::uint8_t code = 0;
    if (!Read(&code, 1)) {
      lost = true;
      break;
    }
    if (FindCommandRule(Direction::ServerToClient, code) == nullptr) {
      // Unknown code: no body is read; the next byte is taken as a code.
      qCDebug(lcListen) << "unknown server command" << code;
      continue;
    }
    std::size_t length = 0;
    ReadOutcome outcome = ReadCommandBody(code, &length);
    if (outcome == ReadOutcome::Broken) {
      // A length outside its bounds: the stream cannot be trusted any more.
      socket_->Shutdown();
      lost = true;
      break;
    }
    if (outcome == ReadOutcome::Lost) {
      lost = true;
      break;
    }
    const std::uint8_t *body = bufferOf_[code] >= 0 ? buffers_[bufferOf_[code]].data() : nullptr;
    std::span<const std::uint8_t> span(body, length);
    if (!HandOff([this, code, span] {
          if (hooks_.Dispatch) {
            hooks_.Dispatch(code, span);
          }
        })) {
      return; // the UI thread is closing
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
