/*
 * Runs a TCP messaging server with a UDP relay beside it, plus hooks to script, cut and observe
 * the traffic. The accept thread gives each connection a reader thread, which starts a writer
 * thread of its own. The reader splits the bytes into frames, runs the handler under mu_ and
 * gathers the output in a Collector; the output is queued only after mu_ is released, because an
 * overflowing queue closes its connection and that takes mu_ again. The wait functions sleep on
 * changed_ and check their condition under mu_. Stop ends the accept thread first, then UDP, then
 * the connections.
 */
#include "servers/messaging/messaging_server.h"

#include "servers/messaging/media_relay_socket.h"
#include "servers/messaging/server_handlers.h"

#include "shared/protocol/command_codes.h"
#include "shared/protocol/frame_reader.h"
#include "shared/protocol/packet.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace zarvelin::messaging {

namespace {

// The most one read takes, not a limit on frames: the FrameReader lives across reads, so a frame
// may arrive in several.
constexpr std::size_t kReadChunk = 64 * 1024;
// A write goes out in pieces of this size, each within the stall limit.
constexpr std::size_t kWritePiece = 64 * 1024;

} // namespace

// One accepted connection: its socket and its outgoing queue. Who is
// logged in on it is the state's (ServerState's link of the same number).
//
// Thread: read by its reader thread (Serve); written by its writer thread
// (WriteLoop) from the queue, which any thread fills under writeMu.
struct MessagingServer::Connection {
  // Empty bytes with closeAfter set is a plain close request: WriteOut has nothing to loop over
  // and succeeds, then the writer ends.
  struct Queued {
    Bytes bytes;
    bool closeAfter = false;
  };
  std::uint64_t id = 0;
  UniqueFd fd;
  bool visitor = false; // accepted on the visitors' port
  std::mutex writeMu;
  std::condition_variable writeReady;
  std::deque<Queued> queue; // under writeMu
  // The sum of the sizes in queue, under writeMu. The entry being written has already been taken
  // off, so the limit covers waiting bytes only.
  std::size_t queuedBytes = 0;
  bool finishing = false; // the reader has ended: write what is queued, then close
  // Set under writeMu and not reset; atomic because the reader checks it for each frame without
  // that lock.
  std::atomic<bool> closing{false};
  std::thread writer; // started and joined by the reader thread
};

// What the handlers send, collected under mu_ for SendAll once out of it.
class MessagingServer::Collector final : public LinkSink {
public:
  explicit Collector(const MessagingServer &server) : server_(server) {}

  void Send(std::uint64_t link, Bytes bytes) override {
    // The shared pointer keeps the connection alive until SendAll, even if its reader erases it
    // from the map in between.
    if (auto conn = Find(link)) {
      writes.push_back({std::move(conn), std::move(bytes), false});
    }
  }
  void Close(std::uint64_t link) override {
    if (auto conn = Find(link)) {
      // The close travels as a queue entry, so writes made earlier to the same link go out before
      // it.
      writes.push_back({std::move(conn), {}, true});
    }
  }
  void ToVisitorInbox(const TWebChatMessage &message) override { handOff.push_back(message); }
  bool PeerGone(std::uint64_t link) const override {
    auto conn = Find(link);
    return conn != nullptr && PeerClosed(conn->fd.Get());
  }

  Writes writes;
  std::vector<TWebChatMessage> handOff; // for the visitor inbox

private:
  // Reads connections_, so the sink may be called only while mu_ is held.
  std::shared_ptr<Connection> Find(std::uint64_t link) const {
    auto it = server_.connections_.find(link);
    return it == server_.connections_.end() ? nullptr : it->second;
  }

  const MessagingServer &server_;
};

MessagingServer::MessagingServer(Fixture fixture) : state_(std::move(fixture)) {
  // Called under mu_: the relay binds registrations to logged-in links.
  state_.SetLoginObserver([this](const Link &link) {
    // A closing link is reported as user 0 even while its user is still set, which ends the relay
    // registrations bound to it.
    media_.SetLink(link.id, link.closing ? 0 : link.user, link.peerIp, link.visitor);
  });
  // Called under mu_, which guards discard_ too.
  state_.SetForcedRelay([this]() -> std::optional<UdpEndpoint> {
    if (!media_.RelayForced()) {
      return std::nullopt;
    }
    return discard_;
  });
}

MessagingServer::~MessagingServer() {
  Stop();
}

bool MessagingServer::OpenListener(std::string *error) {
  // port_ is both request and result: after a start with port 0 it holds the number the kernel
  // chose, so a later reopening asks for the same port.
  listen_ = UniqueFd(ListenTcpOn(host_, port_, &port_, error));
  return listen_.Valid();
}

// The host is read when sockets are opened, so set it before Start.
void MessagingServer::SetHost(std::string host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

bool MessagingServer::Start(std::uint16_t port, std::string *error) {
  std::string ignored;
  if (error == nullptr) {
    error = &ignored;
  }
  std::lock_guard lock(mu_);
  if (started_) {
    *error = "already started";
    return false;
  }
  // UDP takes the TCP port's number; a free TCP port may be a busy UDP
  // one, so a port of our choosing is chosen again then.
  for (int attempt = 0;; ++attempt) {
    // Set again on each attempt, since OpenListener has overwritten it with the port that just
    // proved busy for UDP.
    port_ = port;
    if (!OpenListener(error)) {
      return false;
    }
    mediaSockets_ = std::make_unique<MediaRelaySockets>(media_);
    if (mediaSockets_->AddSocket(host_, port_, error)) {
      break;
    }
    mediaSockets_.reset();
    listen_.Reset();
    // A port the caller named is tried once; with port 0 attempts run from 0 to 20, so 21 tries in
    // all.
    if (port != 0 || attempt == 20) {
      return false;
    }
  }
  visitorListen_ = UniqueFd(ListenTcpOn(host_, visitorPort_, &visitorPort_, error));
  if (!visitorListen_.Valid()) {
    return false;
  }
  // Relay indexes follow the order of adding: 0 for the clients' socket, 1 for the visitors', 2
  // for the discard socket.
  auto visitorUdp = mediaSockets_->AddSocket(host_, visitorUdpPort_, error);
  if (!visitorUdp) {
    return false;
  }
  visitorUdpPort_ = mediaSockets_->Port(*visitorUdp);
  media_.SetVisitorSocket(*visitorUdp);
  // The endpoint written in place of a sender's local one while the relay
  // is forced: a socket of its own whose arrivals the relay drops.
  if (auto discard = mediaSockets_->AddSocket(host_, 0, error)) {
    media_.SetDiscardSocket(*discard);
    discard_ = UdpEndpoint{host_, mediaSockets_->Port(*discard)};
  } else {
    mediaSockets_.reset();
    listen_.Reset();
    return false;
  }
  // Started after the last AddSocket, because the receive loop builds its poll list once.
  mediaSockets_->Start();
  started_ = true;
  // The new thread's first step takes mu_, so it does nothing until Start has returned.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void MessagingServer::Stop() {
  {
    std::lock_guard lock(mu_);
    // Only the first call after a successful start goes on; a later one returns at once, even if
    // the first is still joining.
    if (!started_ || stopped_) {
      return;
    }
    stopped_ = true;
  }
  stop_.Signal();
  if (acceptThread_.joinable()) {
    acceptThread_.join();
  }
  if (mediaSockets_) {
    mediaSockets_->Stop();
  }
  // With the accept thread joined no connection can be added any more, so this reaches all that
  // remain.
  DropAll();
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Moved out so the joins run without mu_, which each reader needs on its way out. Readers
    // already listed in ended_ but not yet joined are still in this map.
    threads.swap(threads_);
  }
  for (auto &[id, t] : threads) {
    t.join();
  }
}

// Each pass joins ended readers, carries out a pending refusal, then polls and accepts at most one
// connection.
void MessagingServer::AcceptLoop() {
  for (;;) {
    int listenFd;
    {
      std::lock_guard lock(mu_);
      // Join the threads of connections that have ended.
      for (std::uint64_t id : ended_) {
        auto it = threads_.find(id);
        if (it != threads_.end()) {
          it->second.join();
          threads_.erase(it);
        }
      }
      ended_.clear();
      if (refuse_ && listen_.Valid()) {
        // Closed here, where nothing polls it, so a connect is refused the
        // moment RefuseConnections returns.
        listen_.Reset();
        changed_.notify_all();
      }
      listenFd = listen_.Get();
    }
    // The visitors' listener comes first so that the client's may be
    // left out of the poll while refused.
    pollfd p[4] = {{stop_.Fd(), POLLIN, 0},
                   {control_.Fd(), POLLIN, 0},
                   {visitorListen_.Get(), POLLIN, 0},
                   {listenFd, POLLIN, 0}};
    // The clients' listener is the last entry, so a count of 3 leaves it out while it is closed.
    if (::poll(p, listenFd >= 0 ? 4 : 3, -1) < 0) {
      continue;
    }
    if (p[0].revents != 0) {
      return;
    }
    // The signal carries no data; going round again re-reads refuse_ and listen_ under the lock.
    if (p[1].revents != 0) {
      control_.Clear();
      continue;
    }
    // If both listeners are ready the visitors' one is served, and the other is still readable at
    // the next poll.
    const bool visitor = p[2].revents != 0;
    int fd = ::accept4(visitor ? visitorListen_.Get() : listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // Turns off Nagle's algorithm, so small commands go out at once and not merged with later
    // ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>();
    conn->visitor = visitor;
    conn->fd = UniqueFd(fd);
    std::string peerIp = PeerAddress(fd);
    std::lock_guard lock(mu_);
    // Stop may have begun during the accept; returning here drops the last reference to the
    // connection before it is registered anywhere.
    if (stopped_) {
      return;
    }
    conn->id = ++accepted_;
    connections_[conn->id] = conn;
    state_.Open(conn->id, std::move(peerIp), visitor);
    // Stored while mu_ is held, and the reader needs mu_ to list itself in ended_, so its id is in
    // threads_ before it can appear there.
    threads_[conn->id] = std::thread([this, conn] { Serve(conn); });
    changed_.notify_all();
  }
}

bool MessagingServer::RefuseConnections(bool refuse) {
  std::unique_lock lock(mu_);
  if (!started_ || stopped_) {
    return false;
  }
  if (refuse) {
    refuse_ = true;
    control_.Signal();
    // The accept thread does the closing; wait_for releases mu_ so that it can. The visitors'
    // listener stays open throughout.
    return changed_.wait_for(lock, kDefaultWait, [&] { return !listen_.Valid(); });
  }
  if (!refuse_) {
    return true;
  }
  std::string error;
  if (!OpenListener(&error)) {
    return false;
  }
  refuse_ = false;
  // Wakes the poll, which was set up without the listener and would not notice the new one.
  control_.Signal();
  return true;
}

void MessagingServer::Serve(std::shared_ptr<Connection> conn) {
  conn->writer = std::thread([this, conn] { WriteLoop(conn); });
  FrameReader reader(conn->visitor ? Direction::VisitorToServer : Direction::ClientToServer);
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    long n = ReadSome(conn->fd.Get(), buffer.data(), buffer.size(), stop_);
    if (n <= 0) {
      break;
    }
    FrameError error = reader.Feed(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
        [&](const FrameReader::Frame &frame) {
          // One read can hold several frames; those after a close are skipped.
          if (conn->closing.load()) {
            return;
          }
          ReceivedPacket packet;
          packet.connection = conn->id;
          packet.code = frame.code;
          packet.record.assign(frame.body.begin(), frame.body.end());
          ReplyScript script;
          bool suppressed = false;
          {
            // The script is copied under mu_ and run below without it, so it may call this
            // server's locking methods.
            std::lock_guard lock(mu_);
            const Link *link = state_.FindLink(conn->id);
            packet.user = link != nullptr ? link->user : 0;
            auto it = scripts_.find(frame.code);
            if (it != scripts_.end()) {
              script = it->second;
            }
            suppressed = frame.code == cmdLogin && suppressLogin_;
          }
          std::optional<ScriptedReply> scripted;
          if (suppressed) {
            scripted = ScriptedReply{};
          } else if (script) {
            scripted = script(packet);
          }
          Collector out(*this);
          VisitorInbox inbox;
          {
            std::lock_guard lock(mu_);
            if (scripted) {
              // A reply that is present but has no bytes and no close means silence: the command
              // is neither answered nor handled. A script that returns nothing leaves the command
              // to HandleCommand.
              if (!scripted->bytes.empty() || scripted->closeAfter) {
                out.writes.push_back({conn, std::move(scripted->bytes), scripted->closeAfter});
              }
            } else {
              HandleCommand(state_, conn->id, packet.code, packet.record, out);
            }
            if (!out.handOff.empty()) {
              inbox = visitorInbox_;
            }
            if (keepLog_) {
              // Logged after the handler has run, so a test woken by this packet finds the state
              // already changed. The answer is queued only later, in SendAll. The record is moved
              // here, so HandleCommand must come first.
              log_.push_back(std::move(packet));
              while (log_.size() > kPacketLogLimit) {
                log_.pop_front();
              }
            }
            changed_.notify_all();
          }
          SendAll(out.writes);
          // A copy of the callback is called outside mu_, so it may use the server itself.
          if (inbox) {
            for (const TWebChatMessage &m : out.handOff) {
              inbox(m);
            }
          }
        });
    if (error != FrameError::None) {
      // A bad marker, an unknown code or a length out of bounds: the framing
      // is lost, so the connection is closed.
      break;
    }
  }
  // Nothing new reaches the link; what was queued before still goes out
  // (an answer ahead of a broken packet), then the writer closes it.
  {
    std::lock_guard lock(mu_);
    state_.MarkClosing(conn->id);
  }
  {
    std::lock_guard lock(conn->writeMu);
    // From now on Send refuses new writes, and the writer ends once its queue is empty.
    conn->finishing = true;
  }
  conn->writeReady.notify_all();
  // Must come before CloseConnection, which clears the queue and would lose answers still waiting.
  conn->writer.join();
  CloseConnection(*conn);
  Collector out(*this);
  {
    std::lock_guard lock(mu_);
    // Handling the close and erasing the connection share one lock, so a waiter sees both or
    // neither. Output for other links is collected and sent below.
    HandleLinkClosed(state_, conn->id, out);
    connections_.erase(conn->id);
    changed_.notify_all();
  }
  SendAll(out.writes);
  // Only now may the accept thread join this one: it joins under mu_, which
  // a close after a write takes.
  std::lock_guard lock(mu_);
  ended_.push_back(conn->id);
}

// The two locks are taken one after the other, never nested, so call this with neither held. The
// descriptor is only shut down, which ends blocked reads and writes; it stays open while the
// Connection lives, so its number cannot be reused under a thread still using it.
void MessagingServer::CloseConnection(Connection &conn) {
  {
    std::lock_guard lock(mu_);
    state_.MarkClosing(conn.id);
  }
  {
    std::lock_guard lock(conn.writeMu);
    // Set under writeMu so the writer cannot miss it between testing its condition and going to
    // sleep.
    conn.closing.store(true);
    conn.queue.clear();
    conn.queuedBytes = 0;
    ::shutdown(conn.fd.Get(), SHUT_RDWR);
  }
  conn.writeReady.notify_all();
}

void MessagingServer::Send(const Write &out) {
  // Only queued here: a peer that does not read must not hold the thread
  // that writes to it (another user's reader, most often).
  bool overflow = false;
  {
    std::lock_guard lock(out.to->writeMu);
    // Writes to a connection that is ending are dropped without notice to the sender.
    if (out.to->closing.load() || out.to->finishing) {
      return;
    }
    // Reaching the limit exactly is still accepted; one byte more and the connection is closed,
    // not just the message dropped.
    overflow = out.to->queuedBytes + out.bytes.size() > kWriteQueueLimit;
    if (!overflow) {
      out.to->queuedBytes += out.bytes.size();
      out.to->queue.push_back({out.bytes, out.closeAfter});
    }
  }
  // Done after writeMu is released, because CloseConnection takes it again.
  if (overflow) {
    CloseConnection(*out.to);
    return;
  }
  out.to->writeReady.notify_all();
}

bool MessagingServer::WriteOut(Connection &conn, const Bytes &bytes) {
  // Both settings are read once per message, so a change takes effect with the next one.
  const auto stall = std::chrono::milliseconds(writeStallMs_.load());
  const std::size_t piece = oneBytePerWrite_.load() ? 1 : kWritePiece;
  // 150000 bytes go out as 65536, 65536 and 18928, each with a fresh deadline, so a slow peer is
  // kept as long as every piece gets through in time.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    // A piece that cannot go out within the stall limit: the peer has
    // stopped reading.
    if (!zarvelin::SendAll(conn.fd.Get(), bytes.data() + at, n, IoDeadlineIn(stall.count())).ok()) {
      return false;
    }
  }
  return true;
}

void MessagingServer::WriteLoop(const std::shared_ptr<Connection> &conn) {
  for (;;) {
    Connection::Queued next;
    {
      std::unique_lock lock(conn->writeMu);
      conn->writeReady.wait(
          lock, [&] { return conn->closing.load() || conn->finishing || !conn->queue.empty(); });
      // Closing wins over queued data, which is discarded. Finishing alone does not end the loop
      // while entries remain.
      if (conn->closing.load() || conn->queue.empty()) {
        break; // closed, or the reader has ended and all is out
      }
      next = std::move(conn->queue.front());
      conn->queue.pop_front();
      conn->queuedBytes -= next.bytes.size();
    }
    // Written without writeMu, so other threads can keep queueing while this peer is slow.
    if (!WriteOut(*conn, next.bytes) || next.closeAfter) {
      break;
    }
  }
  // Every way out of the loop comes here; the shutdown also ends the reader's read, and the reader
  // then cleans up.
  CloseConnection(*conn);
}

void MessagingServer::SendAll(const Writes &writes) {
  for (const Write &out : writes) {
    Send(out);
  }
}

// ---- Test hooks ----

bool MessagingServer::Push(std::int32_t user, std::uint8_t code,
                           std::span<const std::uint8_t> body) {
  return PushRaw(user, BuildServerCommand(code, body));
}

bool MessagingServer::PushRaw(std::int32_t user, std::span<const std::uint8_t> bytes,
                              bool closeAfter) {
  Collector out(*this);
  {
    std::lock_guard lock(mu_);
    Replies replies;
    state_.SendToUser(user, Bytes(bytes.begin(), bytes.end()), &replies, closeAfter);
    Deliver(replies, out);
  }
  SendAll(out.writes);
  // True means at least one write was collected, not that it arrived: Send may still drop it or
  // close the connection.
  return !out.writes.empty();
}

UdpEndpoint MessagingServer::DiscardEndpoint() const {
  std::lock_guard lock(mu_);
  return discard_;
}

void MessagingServer::ScriptReply(std::uint8_t requestCode, ReplyScript script) {
  std::lock_guard lock(mu_);
  // An empty script removes the one set for that code, and normal handling returns.
  if (script) {
    scripts_[requestCode] = std::move(script);
  } else {
    scripts_.erase(requestCode);
  }
}

void MessagingServer::SuppressLoginReply(bool suppress) {
  std::lock_guard lock(mu_);
  suppressLogin_ = suppress;
}

void MessagingServer::SetOneBytePerWrite(bool on) {
  oneBytePerWrite_.store(on);
}

bool MessagingServer::DropUser(std::int32_t user) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    for (const Link *link : state_.LinksOf(user)) {
      // at() relies on state_ and connections_ changing together: AcceptLoop adds to both under
      // one hold of mu_, and Serve handles the close and erases under one.
      conns.push_back(connections_.at(link->id));
    }
  }
  // Closed outside the block above because CloseConnection takes mu_ itself.
  for (auto &conn : conns) {
    CloseConnection(*conn);
  }
  return !conns.empty();
}

// Only shuts the connections down; their readers finish on their own and may still be running on
// return.
void MessagingServer::DropAll() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto &[id, conn] : connections_) {
      conns.push_back(conn);
    }
  }
  for (auto &conn : conns) {
    CloseConnection(*conn);
  }
}

// ---- Observing ----

std::vector<ReceivedPacket> MessagingServer::Packets() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

std::optional<ReceivedPacket>
MessagingServer::WaitForPacket(const std::function<bool(const ReceivedPacket &)> &match,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<ReceivedPacket> found;
  // The search starts at the oldest record kept, so a packet that came before the call counts too.
  // match runs under mu_ and must not call a method that locks it.
  changed_.wait_for(lock, timeout, [&] {
    for (const ReceivedPacket &p : log_) {
      if (match(p)) {
        found = p;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<ReceivedPacket>
MessagingServer::WaitForCode(std::uint8_t code, std::chrono::milliseconds timeout) const {
  return WaitForPacket([code](const ReceivedPacket &p) { return p.code == code; }, timeout);
}

bool MessagingServer::WaitForOnline(std::int32_t user, bool online,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first sleep, so a user already in the wanted state returns
  // at once.
  return changed_.wait_for(lock, timeout, [&] { return state_.Online(user) == online; });
}

bool MessagingServer::WaitForConnections(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Compares for equality: a wait for 2 can miss it if the count goes 1, 2, 3 before this thread
  // wakes.
  return changed_.wait_for(lock, timeout, [&] { return connections_.size() == count; });
}

std::size_t MessagingServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::uint64_t MessagingServer::ConnectionsAccepted() const {
  std::lock_guard lock(mu_);
  // Counts accepts on both ports and does not fall when connections end, unlike ConnectionCount.
  return accepted_;
}

bool MessagingServer::IsOnline(std::int32_t user) const {
  std::lock_guard lock(mu_);
  return state_.Online(user);
}

std::string MessagingServer::StateText(std::int32_t user) const {
  std::lock_guard lock(mu_);
  return state_.StateText(user);
}

std::optional<FixtureAccount> MessagingServer::Account(std::int32_t user) const {
  std::lock_guard lock(mu_);
  // The pointer leads into state_, so the account is copied while mu_ is still held.
  if (const FixtureAccount *a = state_.FindAccount(user)) {
    return *a;
  }
  return std::nullopt;
}

std::optional<FixtureAccount> MessagingServer::AccountByName(const std::string &name) const {
  std::lock_guard lock(mu_);
  if (const FixtureAccount *a = state_.FindAccountByName(name)) {
    return *a;
  }
  return std::nullopt;
}

std::optional<FixtureVisitor> MessagingServer::Visitor(std::int32_t id) const {
  std::lock_guard lock(mu_);
  if (const FixtureVisitor *v = state_.FindVisitor(id)) {
    return *v;
  }
  return std::nullopt;
}

std::vector<SessionReport> MessagingServer::SessionReports() const {
  std::lock_guard lock(mu_);
  return state_.Reports();
}

void MessagingServer::SetVisitorPorts(std::uint16_t tcpPort, std::uint16_t udpPort) {
  std::lock_guard lock(mu_);
  // Start reads these and writes the bound numbers back; 0 asks for a free port.
  visitorPort_ = tcpPort;
  visitorUdpPort_ = udpPort;
}

void MessagingServer::IntroduceUsersToVisitors(bool on) {
  std::lock_guard lock(mu_);
  state_.SetIntroduceToVisitors(on);
}

// ---- The web visitor's side ----

bool MessagingServer::SetVisitorOnline(std::int32_t visitor, bool online) {
  std::lock_guard lock(mu_);
  FixtureVisitor *v = state_.FindVisitor(visitor);
  if (v == nullptr) {
    return false;
  }
  v->online = online;
  return true;
}

void MessagingServer::SetVisitorInbox(VisitorInbox inbox) {
  std::lock_guard lock(mu_);
  // Serve calls a copy outside mu_, so the previous callback may still be running after this
  // returns.
  visitorInbox_ = std::move(inbox);
}

std::vector<TWebChatMessage> MessagingServer::VisitorMessages() const {
  std::lock_guard lock(mu_);
  return state_.VisitorMessages();
}

std::optional<TWebChatMessage>
MessagingServer::WaitForVisitorMessage(std::int32_t visitor,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<TWebChatMessage> found;
  changed_.wait_for(lock, timeout, [&] {
    // Scans from the start each time, so an earlier message to this visitor is found again on the
    // next call.
    for (const TWebChatMessage &m : state_.VisitorMessages()) {
      if (m.ReceiverId == visitor) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool MessagingServer::VisitorSays(const TWebChatMessage &message, std::uint8_t code) {
  if (code != cmdWebChatMessage && code != cmdWebChatMessageAlt) {
    return false;
  }
  // The receiver in the message decides which user gets it; false also when no write was collected
  // for that user.
  return Push(message.ReceiverId, code, EncodeRecord(message));
}

void MessagingServer::SetWriteStallLimit(std::chrono::milliseconds limit) {
  writeStallMs_.store(limit.count());
}

void MessagingServer::KeepPacketLog(bool keep) {
  std::lock_guard lock(mu_);
  // Turning the log off keeps the records already there; WaitForPacket then matches only those.
  keepLog_ = keep;
}

TWebChatMessage VisitorChatMessage(std::int32_t visitor, std::int32_t user,
                                   std::string_view textUtf8) {
  TWebChatMessage m;
  m.SenderId = visitor;
  m.ReceiverId = user;
  m.FontName = "宋体";
  m.FontSize = 9;
  SetWebChatText(m, textUtf8);
  return m;
}

// ---- Broken commands for tests ----

Bytes BadLengthCommand(std::uint8_t code) {
  auto put = [](Bytes &b, std::size_t at, std::int32_t v) {
    // Written lowest byte first: 258 becomes 02 01 00 00. Going through unsigned keeps the shifts
    // free of sign bits.
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) {
      b[at + i] = static_cast<std::uint8_t>(u >> (8 * i));
    }
  };
  if (code == cmdSystemNotice) {
    // The code byte and a header without text; the declared length is one above the maximum, so
    // the length field alone makes it invalid.
    Bytes b(1 + kSystemNoticeHeaderSize);
    b[0] = code;
    put(b, 1 + kSystemNoticeLengthOffset, static_cast<std::int32_t>(kSystemNoticeMaxText + 1));
    return b;
  }
  Bytes b(1 + kChatMessageFixedSize);
  b[0] = cmdChatMessage;
  put(b, 1 + kChatMessageLengthOffset, static_cast<std::int32_t>(kChatMessageMaxText + 1));
  return b;
}

Bytes CutCommand(std::uint8_t code, std::size_t bodySize, std::size_t keep) {
  Bytes b(1 + bodySize);
  b[0] = code;
  // min keeps a large keep from lengthening the command: with bodySize 10, keep 4 leaves the code
  // and three zero bytes, while keep 50 leaves all 11.
  b.resize(std::min(b.size(), keep));
  return b;
}

} // namespace zarvelin::messaging
