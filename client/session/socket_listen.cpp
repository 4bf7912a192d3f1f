/*
 * Reads the server's byte stream on a detached thread, cuts it into one-byte codes with their
 * bodies, and passes each body to the UI thread. Loop takes a code, reads its body into a buffer
 * chosen by layout, then hands both to the Dispatch hook. TDispatchTable maps a code to its
 * handler and stops the handler's exceptions. A failed read or a bad length ends the loop and is
 * reported through ConnectionLost, unless Terminate came first. Callers can wait for one reader or
 * for a process-wide count to reach zero.
 */
#include "client/session/socket_listen.h"

#include "client/session/link_frames.h"

#include <QLoggingCategory>
#include <cstring>
#include <exception>
#include <thread>

Q_LOGGING_CATEGORY(lcListen, "zarvelin.link.reader")

namespace zarvelin {

namespace {

std::mutex gLiveMu;
std::condition_variable gLiveCv;
int gLive = 0;

// Joins four bytes, lowest first, whatever the host's byte order: 05 01 00 00 gives 261. FF FF FF
// FF gives -1, so callers must test for a negative length.
std::int32_t LittleInt32(const std::uint8_t *p) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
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

// Returns false when no handler was run: none is set, or silentLogin_ holds and the code is 7 or
// 8. A handler that throws still counts as dispatched.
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
  // Maps a layout to its index in buffers_, -1 while it has none. If two codes of one layout need
  // 100 and 300 bytes, the first adds a 100-byte buffer and the second grows it to 300, so the
  // larger body fits too.
  std::array<std::int16_t, 256> byLayout{};
  byLayout.fill(-1);
  for (int code = 0; code < 256; ++code) {
    std::optional<ServerFrame> frame = ServerFrameOf(static_cast<std::uint8_t>(code));
    if (!frame || frame->bufferSize == 0) {
      continue;
    }
    std::int16_t &slot = byLayout[frame->layout];
    if (slot < 0) {
      slot = static_cast<std::int16_t>(buffers_.size());
      buffers_.emplace_back(frame->bufferSize);
    } else if (buffers_[slot].size() < frame->bufferSize) {
      buffers_[slot].resize(frame->bufferSize);
    }
    bufferOf_[code] = slot;
  }
}

TSocketListen::~TSocketListen() = default;

std::shared_ptr<TSocketListen> TSocketListen::Create(std::shared_ptr<LinkSocket> socket,
                                                     UiDispatcher &ui, Hooks hooks) {
  std::shared_ptr<TSocketListen> self(new TSocketListen(std::move(socket), ui, std::move(hooks)));
  {
    // Counted before the thread starts, so WaitAllEnded cannot see zero while a reader is about to
    // run.
    std::lock_guard lock(gLiveMu);
    ++gLive;
  }
  // The thread owns the reader while it runs; nothing joins it.
  std::thread(&TSocketListen::Run, self).detach();
  return self;
}

void TSocketListen::Run(std::shared_ptr<TSocketListen> self) {
  self->Loop();
  {
    std::lock_guard lock(self->endMu_);
    self->ended_ = true;
  }
  self->endCv_.notify_all();
  // The thread's reference goes before the count does: once WaitAllEnded sees zero, no reader
  // thread still keeps its object alive.
  self.reset();
  {
    std::lock_guard lock(gLiveMu);
    --gLive;
  }
  gLiveCv.notify_all();
}

// Only sets a flag that the loop tests between commands; it does not itself wake a read that is
// waiting for data.
void TSocketListen::Terminate() {
  terminated_.store(true);
}

bool TSocketListen::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(endMu_);
  return endCv_.wait_for(lock, timeout, [this] { return ended_; });
}

bool TSocketListen::WaitAllEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(gLiveMu);
  return gLiveCv.wait_for(lock, timeout, [] { return gLive == 0; });
}

int TSocketListen::LiveCount() {
  std::lock_guard lock(gLiveMu);
  return gLive;
}

// Fills dst with exactly size bytes, over as many receives as that takes, or returns false.
// Surplus bytes stay in input_ for the next call: after receiving 100 bytes for a 1-byte read, 99
// remain between inputPos_ and inputEnd_.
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

// The code must be one that ServerFrameOf knows, since frame is used untested; Loop checks this
// first. Lost means a read failed, Broken that a length field is out of bounds.
TSocketListen::ReadOutcome TSocketListen::ReadCommandBody(std::uint8_t code, std::size_t *length) {
  std::optional<ServerFrame> frame = ServerFrameOf(code);
  std::uint8_t *buf = bufferOf_[code] >= 0 ? buffers_[bufferOf_[code]].data() : nullptr;
  switch (frame->kind) {
  case ServerFrame::Kind::Empty:
    *length = 0;
    return ReadOutcome::Ok;
  case ServerFrame::Kind::Fixed:
    *length = frame->bodySize;
    return Read(buf, frame->bodySize) ? ReadOutcome::Ok : ReadOutcome::Lost;
  case ServerFrame::Kind::ChatMessage: {
    // 217-byte fixed part, n at offset 32, then n + 3 bytes of text area.
    if (!Read(buf, kChatFixedSize)) {
      return ReadOutcome::Lost;
    }
    std::int32_t n = LittleInt32(buf + 32);
    // Checked before the read because n decides how much is written into buf. With n = 10 the tail
    // is 13 bytes and the whole body 217 + 13 = 230.
    if (n < 0 || n > static_cast<std::int32_t>(kChatTextArea - 3)) {
      qCDebug(lcListen) << "chat message length out of range:" << n;
      return ReadOutcome::Broken;
    }
    std::size_t tail = static_cast<std::size_t>(n) + 3;
    *length = kChatFixedSize + tail;
    return Read(buf + kChatFixedSize, tail) ? ReadOutcome::Ok : ReadOutcome::Lost;
  }
  case ServerFrame::Kind::SystemNotice: {
    // 112-byte header, n at offset 108, then n bytes into a zeroed text area.
    if (!Read(buf, kNoticeHeaderSize)) {
      return ReadOutcome::Lost;
    }
    // The buffer is reused, so without this the end of a longer earlier notice would remain behind
    // a shorter one. With n = 20 the length is 112 + 20 = 132.
    std::memset(buf + kNoticeHeaderSize, 0, kNoticeTextSize);
    std::int32_t n = LittleInt32(buf + 108);
    if (n < 0 || n > static_cast<std::int32_t>(kNoticeTextSize)) {
      qCDebug(lcListen) << "system notice length out of range:" << n;
      return ReadOutcome::Broken;
    }
    *length = kNoticeHeaderSize + static_cast<std::size_t>(n);
    return Read(buf + kNoticeHeaderSize, static_cast<std::size_t>(n)) ? ReadOutcome::Ok
                                                                      : ReadOutcome::Lost;
  }
  }
  return ReadOutcome::Lost;
}

// Returns false only when Invoke reports something other than Done, which Loop takes as the order
// to stop. A skipped or throwing work still counts as done.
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
    if (!ServerFrameOf(code)) {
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
    // The span views a reused buffer. A handler that needs the bytes later must copy them, as the
    // next body of the same layout overwrites them.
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
  // An end asked for through Terminate is no loss, so it raises no ConnectionLost.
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
