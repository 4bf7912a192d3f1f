#include "client/link/link_tcp_client.h"

#include "client/link/link_proxy.h"

#include <QLoggingCategory>
#include <atomic>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

Q_LOGGING_CATEGORY(lcLink, "zarvelin.link")

namespace zarvelin {

namespace {

bool ValidPort(std::int32_t port) {
  return port > 0 && port <= 65535;
}

std::atomic<int> g_liveConnectWorkers{0};

} // namespace

// One connect, shared by the UI thread (which may cancel it) and its worker
// (which fills in the outcome). The settings are copied in at the start.
struct TMyIdTCPClient::ConnectJob {
  TNetwork net;
  std::int64_t attemptTimeoutMs = kConnectTimeoutMs;
  std::int64_t pauseMs = kPostConnectPauseMs;
  std::function<void(int)> attemptHook;
  // Readable once cancelled: wakes the TCP connect and the pause at once.
  int cancelFd = -1;

  std::mutex mu;
  bool cancelled = false;             // guarded by mu
  std::shared_ptr<LinkSocket> inHand; // guarded by mu: shut down on cancel
  std::shared_ptr<LinkSocket> socket; // the outcome, read after the post
  std::string error;
  int attempts = 0;

  ConnectJob() : cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ConnectJob() {
    if (cancelFd >= 0) {
      ::close(cancelFd);
    }
  }
  ConnectJob(const ConnectJob &) = delete;
  ConnectJob &operator=(const ConnectJob &) = delete;

  void Cancel() {
    std::shared_ptr<LinkSocket> socket;
    {
      std::lock_guard lock(mu);
      cancelled = true;
      socket = inHand;
    }
    if (socket) {
      socket->Shutdown(); // wakes a proxy handshake
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(cancelFd, &one, sizeof one);
  }
  bool Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
  // Holds `s` where Cancel can reach it; false when already cancelled.
  bool Hold(std::shared_ptr<LinkSocket> s) {
    std::lock_guard lock(mu);
    inHand = std::move(s);
    return !cancelled;
  }
};

// How a worker reaches its link: through the dispatcher, for as long as the
// link lives. The link clears both under the mutex when it goes, so a worker
// never posts to a dispatcher that may be gone with it.
struct TMyIdTCPClient::Mailbox {
  std::mutex mu;
  UiDispatcher *ui = nullptr;      // guarded by mu
  TMyIdTCPClient *owner = nullptr; // guarded by mu; read on the UI thread

  // Runs `work` on the UI thread with the link, if it is still there then.
  void Post(std::shared_ptr<Mailbox> self, std::function<void(TMyIdTCPClient &)> work) {
    std::lock_guard lock(mu);
    if (ui == nullptr) {
      return;
    }
    ui->Post([self = std::move(self), work = std::move(work)] {
      TMyIdTCPClient *link;
      {
        std::lock_guard lock(self->mu);
        link = self->owner;
      }
      if (link != nullptr) {
        work(*link);
      }
    });
  }
};

namespace {

// One attempt: the TCP connect, then the proxy's handshake.
std::shared_ptr<LinkSocket>
OpenAttempt(const TNetwork &net, std::int64_t timeoutMs, int cancelFd,
            const std::function<bool(std::shared_ptr<LinkSocket>)> &hold, std::string *error) {
  if (!ValidPort(net.CurrentPort)) {
    *error = "no valid server port";
    return nullptr;
  }
  const auto serverPort = static_cast<std::uint16_t>(net.CurrentPort);
  LinkDeadline deadline = LinkDeadlineIn(timeoutMs);
  if (net.ProxyType != 2 && net.ProxyType != 3) {
    return LinkSocket::ConnectTcp(net.CurrentServer, serverPort, deadline, error, cancelFd);
  }
  if (!ValidPort(net.ProxyPort)) {
    *error = "no valid proxy port";
    return nullptr;
  }
  std::shared_ptr<LinkSocket> socket = LinkSocket::ConnectTcp(
      net.ProxyServer, static_cast<std::uint16_t>(net.ProxyPort), deadline, error, cancelFd);
  if (!socket) {
    return nullptr;
  }
  if (!hold(socket)) {
    *error = "connect: cancelled";
    return nullptr;
  }
  bool ok = net.ProxyType == 2
                ? Socks5Connect(*socket, net.CurrentServer, serverPort, net.UserName, net.Password,
                                deadline, error)
                : HttpConnectTunnel(*socket, net.CurrentServer, serverPort, deadline, error);
  return ok ? socket : nullptr;
}

} // namespace

TMyIdTCPClient::TMyIdTCPClient(UiDispatcher &ui, std::function<TNetwork()> network)
    : ui_(ui), network_(std::move(network)), mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->ui = &ui_;
  mailbox_->owner = this;
}

TMyIdTCPClient::~TMyIdTCPClient() {
  // The owner is going away: tell it nothing more, and let a running
  // connect end by itself.
  {
    std::lock_guard lock(mailbox_->mu);
    mailbox_->ui = nullptr;
    mailbox_->owner = nullptr;
  }
  CancelConnect();
  events_ = {};
  Disconnect();
}

int TMyIdTCPClient::LiveConnectWorkers() {
  return g_liveConnectWorkers.load();
}

void TMyIdTCPClient::Connect(ConnectDone done) {
  if (Connected()) {
    lastAttempts_ = 0;
    if (done) {
      done(true);
    }
    return;
  }
  if (done) {
    waiting_.push_back(std::move(done));
  }
  if (job_) {
    return; // one connect at a time: this request waits for the running one
  }
  if (socket_) {
    // The old connection died and its reader's report is still on its way:
    // give it now, so it cannot reach the new connection.
    OnConnectionLost(connectionId_);
  }
  auto job = std::make_shared<ConnectJob>();
  try {
    job->net = network_ ? network_() : TNetwork{};
  } catch (const std::exception &e) {
    qCDebug(lcLink) << "connect: no settings:" << e.what();
  }
  job->attemptTimeoutMs = connectTimeoutMs_;
  job->pauseMs = postConnectPauseMs_;
  job->attemptHook = attemptHook_;
  job_ = job;
  g_liveConnectWorkers.fetch_add(1);
  try {
    // Never joined: it ends by itself, cancelled or not.
    std::thread(&TMyIdTCPClient::RunConnect, job, mailbox_).detach();
  } catch (const std::exception &e) {
    g_liveConnectWorkers.fetch_sub(1);
    job->error = std::string("no connect thread: ") + e.what();
    FinishConnect(job);
  }
}

void TMyIdTCPClient::RunConnect(std::shared_ptr<ConnectJob> job, std::shared_ptr<Mailbox> mailbox) {
  auto hold = [&job](std::shared_ptr<LinkSocket> s) { return job->Hold(std::move(s)); };
  for (int attempt = 1; attempt <= kConnectAttempts && !job->Cancelled(); ++attempt) {
    job->attempts = attempt;
    if (job->attemptHook) {
      job->attemptHook(attempt);
    }
    std::string error;
    std::shared_ptr<LinkSocket> socket =
        OpenAttempt(job->net, job->attemptTimeoutMs, job->cancelFd, hold, &error);
    if (!socket) {
      job->error = error;
      continue;
    }
    if (!job->Hold(socket)) {
      break;
    }
    if (job->pauseMs > 0) {
      // The pause after an attempt returns; a cancel cuts it short.
      pollfd p{job->cancelFd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(job->pauseMs));
    }
    if (socket->IsOpen() && !job->Cancelled()) {
      job->socket = std::move(socket);
      job->error.clear();
      break;
    }
    job->error = "link closed right after the connect";
  }
  job->Hold(nullptr);
  if (!job->Cancelled()) {
    mailbox->Post(mailbox, [job](TMyIdTCPClient &link) { link.FinishConnect(job); });
  }
  g_liveConnectWorkers.fetch_sub(1);
}

std::vector<TMyIdTCPClient::ConnectDone> TMyIdTCPClient::CancelConnect() {
  if (job_) {
    job_->Cancel();
    job_.reset();
  }
  return std::exchange(waiting_, {});
}

void TMyIdTCPClient::FinishConnect(const std::shared_ptr<ConnectJob> &job) {
  if (job != job_) {
    return; // cancelled meanwhile
  }
  job_.reset();
  lastAttempts_ = job->attempts;
  lastError_ = job->error;
  bool connected = false;
  if (job->socket && job->socket->IsOpen()) {
    socket_ = std::move(job->socket);
    TSocketListen::Hooks hooks;
    hooks.Dispatch = [this](std::uint8_t code, std::span<const std::uint8_t> body) {
      handlers_.Dispatch(code, body);
    };
    hooks.BatchBegin = [this] { handlers_.BeginBatch(); };
    hooks.BatchEnd = [this] { handlers_.EndBatch(); };
    // The hooks run on the UI thread only while the reader is not
    // terminated, and Disconnect (also from the destructor) terminates it
    // first, so `this` is alive whenever they run.
    const std::uint64_t id = ++connectionId_;
    hooks.ConnectionLost = [this, id] { OnConnectionLost(id); };
    try {
      // The writer reports a late or failed send through the mailbox, which
      // drops the report once the link is gone.
      writer_ = LinkWriter::Start(socket_, sendLimits_, [mailbox = mailbox_, id] {
        qCDebug(lcLink) << "a send did not go out: the link counts as lost";
        mailbox->Post(mailbox, [id](TMyIdTCPClient &link) { link.OnConnectionLost(id); });
      });
      listen_ = TSocketListen::Create(socket_, ui_, std::move(hooks));
      connected = true;
    } catch (const std::exception &e) {
      qCDebug(lcLink) << "no reader or writer:" << e.what();
      if (writer_) {
        writer_->Abort();
        writer_.reset();
      }
      socket_->Shutdown();
      socket_.reset();
    }
  } else {
    qCDebug(lcLink) << "connect failed after" << job->attempts << "attempts:" << job->error.c_str();
  }
  for (ConnectDone &done : std::exchange(waiting_, {})) {
    try {
      done(connected);
    } catch (const std::exception &e) {
      qCDebug(lcLink) << "after connect:" << e.what();
    }
  }
}

void TMyIdTCPClient::OnConnectionLost(std::uint64_t connectionId) {
  if (connectionId != connectionId_ || !socket_) {
    return;
  }
  if (listen_) {
    listen_->Terminate();
    listen_.reset();
  }
  if (writer_) {
    writer_->Abort(); // nothing more can reach the server
    writer_.reset();
  }
  socket_->Shutdown();
  socket_.reset();
  if (events_.ClientDisconnected) {
    events_.ClientDisconnected();
  }
  if (events_.ConnectionLost) {
    events_.ConnectionLost();
  }
}

void TMyIdTCPClient::Disconnect() {
  try {
    std::vector<ConnectDone> waiting = CancelConnect();
    if (!waiting.empty()) {
      // Told later, not from inside Disconnect: the connect did not open.
      mailbox_->Post(mailbox_, [waiting = std::move(waiting)](TMyIdTCPClient &) {
        for (const ConnectDone &done : waiting) {
          done(false);
        }
      });
    }
    if (listen_) {
      listen_->Terminate();
      listen_.reset();
    }
    if (socket_) {
      if (writer_) {
        // What is queued (a logout) still goes out; then the writer closes
        // the socket, which also ends the reader. Nothing waits for it here.
        writer_->Finish();
      } else {
        socket_->Shutdown();
      }
      writer_.reset();
      socket_.reset();
      if (events_.ClientDisconnected) {
        events_.ClientDisconnected();
      }
    }
    if (events_.Disconnected) {
      events_.Disconnected();
    }
  } catch (const std::exception &e) {
    qCDebug(lcLink) << "disconnect:" << e.what();
  }
}

bool TMyIdTCPClient::Connected() const {
  return socket_ && socket_->IsOpen();
}

void TMyIdTCPClient::SendBuffer(const void *buffer, std::size_t count) {
  if (!Connected() || !writer_ || buffer == nullptr || count == 0) {
    return;
  }
  // A refusal (the queue is past its limit) ends the link from the writer,
  // which reports it like a late send.
  writer_->Send(buffer, count);
}

} // namespace zarvelin
