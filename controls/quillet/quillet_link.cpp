#include "controls/quillet/quillet_link.h"

#include <algorithm>
#include <array>
#include <poll.h>

#include "controls/quillet/quillet_module.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/frame_table.h"

namespace zarvelin::quillet {

bool IsQuilletHandledCode(std::uint8_t code) {
  switch (code) {
  case cmdPeerUserItem:
  case cmdAudioInvite:
  case cmdAudioReply:
  case cmdAudioCancel:
  case cmdAudioStop:
  case cmdFileOffer:
  case cmdFileReply:
  case cmdFileCancel:
  case cmdFileInterrupt:
  case cmdFileFinished:
  case cmdVideoInvite:
  case cmdVideoCancel:
  case cmdVideoReply:
  case cmdVideoStop:
    return true;
  default:
    return false;
  }
}

// One reader's hand-off to the hub: the reader posts the work and waits for
// it; Stop cancels the wait, and work that had not started by then does
// nothing when the hub reaches it.
struct TSocketListen::HandOff {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::uint64_t posted = 0;
  std::uint64_t done = 0;
};

TSocketListen::TSocketListen(std::shared_ptr<LinkSocket> socket, UiDispatcher &hub,
                             CommandHandler handler)
    : socket_(std::move(socket)), hub_(hub), handler_(std::move(handler)),
      handOff_(std::make_shared<HandOff>()) {
  thread_ = std::thread([this] { Execute(); });
}

TSocketListen::~TSocketListen() {
  Stop();
}

void TSocketListen::Stop(bool keepWriting) {
  if (stopped_.exchange(true)) {
    return; // stopped before (the destructor after a Disconnect)
  }
  {
    std::lock_guard lock(handOff_->mu);
    handOff_->cancelled = true;
  }
  handOff_->cv.notify_all();
  if (keepWriting) {
    socket_->StopReading();
  } else {
    socket_->Shutdown();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool TSocketListen::HandToHub(std::uint8_t code, std::vector<std::uint8_t> body) {
  std::uint64_t seq;
  {
    std::lock_guard lock(handOff_->mu);
    if (handOff_->cancelled) {
      return false;
    }
    seq = ++handOff_->posted;
  }
  std::shared_ptr<HandOff> state = handOff_;
  hub_.Post([state, seq, code, body = std::move(body), handler = handler_]() mutable {
    {
      std::lock_guard lock(state->mu);
      if (state->cancelled) {
        return;
      }
    }
    try {
      handler(code, std::move(body));
    } catch (...) {
      // A handler's error is swallowed; the next command is read.
    }
    {
      std::lock_guard lock(state->mu);
      state->done = seq;
    }
    state->cv.notify_all();
  });
  std::unique_lock lock(handOff_->mu);
  handOff_->cv.wait(
      lock, [&] { return handOff_->cancelled || handOff_->done >= seq || hub_.Stopping(); });
  return !handOff_->cancelled && handOff_->done >= seq;
}

void TSocketListen::Execute() {
  std::vector<std::uint8_t> body(kMaxBodySize);
  for (;;) {
    std::uint8_t code = 0;
    if (!socket_->RecvExact(&code, 1)) {
      break;
    }
    SizeOrError fixed = FixedPartSize(Direction::ServerToVisitor, code);
    if (!fixed.ok()) {
      continue; // known nowhere: the code byte alone is skipped
    }
    if (fixed.size > 0 && !socket_->RecvExact(body.data(), fixed.size)) {
      break;
    }
    SizeOrError tail = TailSize(Direction::ServerToVisitor, code,
                                std::span<const std::uint8_t>(body.data(), fixed.size));
    if (!tail.ok()) {
      break; // a length out of bounds: the framing is lost
    }
    if (tail.size > 0 && !socket_->RecvExact(body.data() + fixed.size, tail.size)) {
      break;
    }
    if (!IsQuilletHandledCode(code)) {
      continue;
    }
    if (!HandToHub(code, std::vector<std::uint8_t>(body.begin(), body.begin() + fixed.size))) {
      break;
    }
  }
  // A failed read closes the link: Connected() turns false. A stop leaves
  // the socket to the writer, which closes it once the queue is out.
  if (!stopped_.load()) {
    socket_->Shutdown();
  }
  running_.store(false);
}

TMyIdTCPClient::TMyIdTCPClient(UiDispatcher &hub, CommandHandler handler)
    : hub_(hub), handler_(std::move(handler)) {}

TMyIdTCPClient::~TMyIdTCPClient() {
  Disconnect();
}

bool TMyIdTCPClient::Connect(const std::string &host, std::uint16_t port, std::int64_t attemptMs,
                             int cancelFd) {
  Disconnect();
  if (host.empty()) {
    return false;
  }
  std::shared_ptr<LinkSocket> socket;
  for (int attempt = 0; attempt < kConnectAttempts && !socket; ++attempt) {
    std::string error;
    socket = LinkSocket::ConnectTcp(host, port, LinkDeadlineIn(attemptMs), &error, cancelFd);
    if (cancelFd >= 0 && !socket) {
      pollfd p{cancelFd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        return false; // cancelled: no second attempt
      }
    }
  }
  if (!socket) {
    return false;
  }
  LinkWriter::Limits limits;
  {
    std::lock_guard lock(mu_);
    limits = limits_;
  }
  std::unique_ptr<LinkWriter> writer;
  std::unique_ptr<TSocketListen> listen;
  try {
    writer = LinkWriter::Start(socket, limits, [lost = linksLost_] { ++*lost; });
    listen = std::make_unique<TSocketListen>(socket, hub_, handler_);
  } catch (const std::exception &) {
    if (writer) {
      writer->Abort();
    }
    socket->Shutdown();
    return false;
  }
  ++readersStarted_;
  std::lock_guard lock(mu_);
  socket_ = std::move(socket);
  listen_ = std::move(listen);
  writer_ = std::move(writer);
  return true;
}

void TMyIdTCPClient::Disconnect() {
  std::shared_ptr<LinkSocket> socket;
  std::unique_ptr<TSocketListen> listen;
  std::unique_ptr<LinkWriter> writer;
  {
    std::lock_guard lock(mu_);
    socket = std::move(socket_);
    listen = std::move(listen_);
    writer = std::move(writer_);
  }
  if (listen) {
    listen->Stop(writer != nullptr); // the reader ends before its socket goes
  }
  if (writer) {
    // What is queued still goes out; then the writer closes the socket.
    writer->Finish();
    std::lock_guard lock(mu_);
    std::erase_if(closing_, [](const std::shared_ptr<LinkWriter> &w) {
      return w->WaitEnded(std::chrono::milliseconds(0));
    });
    closing_.push_back(std::shared_ptr<LinkWriter>(std::move(writer)));
  } else if (socket) {
    socket->Shutdown();
  }
}

bool TMyIdTCPClient::Connected() const {
  std::lock_guard lock(mu_);
  return socket_ && socket_->IsOpen();
}

void TMyIdTCPClient::SendBuffer(const void *data, std::size_t size) {
  std::lock_guard lock(mu_);
  if (!socket_ || !socket_->IsOpen() || !writer_) {
    return;
  }
  // A refusal (the queue past its limit) closes the link from the writer.
  writer_->Send(data, size);
}

bool TMyIdTCPClient::WaitSent(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<LinkWriter>> writers;
  {
    std::lock_guard lock(mu_);
    writers = closing_;
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool all = true;
  for (const auto &w : writers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    all = w->WaitEnded(std::max(left, std::chrono::milliseconds(0))) && all;
  }
  return all;
}

void TMyIdTCPClient::SetSendLimits(LinkWriter::Limits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

} // namespace zarvelin::quillet
