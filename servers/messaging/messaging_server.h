#pragma once
// The stand-in messaging server: what the client relies on from the real
// one, over TCP on 127.0.0.1, for end-to-end tests and for running the
// client by hand.
//
// Every client packet must start with the packet marker and carry exactly
// the record size of its code (shared/protocol); a bad marker or an unknown
// code closes that connection. Replies are a code and a body. The sender of
// every request is the user logged in on its connection: a record that names
// another user as its sender is refused.
//
// Conversation records (103, 104, 170) go to the other members of their
// member set as the bytes that came in; a 104 that misses an offline member
// goes back to its sender naming him. Visitor messages (33) end in the
// visitor inbox below, or go back marked undelivered.
//
// Tests drive it through the hooks below: push any command to a user, script
// the answer to a request (no answer, raw bytes, a bad length, a body cut off
// before a close), write one byte per send, refuse new connections, drop a
// connection, and wait for received packets in the log.
//
// Media-session control records (159 to 166, 168, 176 to 179) go to the
// user named at +0 as the bytes that came in (session_relay.h); with the
// media relay forced, invitations and replies name DiscardEndpoint() as
// their sender's local endpoint.
//
// Media datagrams (UDP) are served on the same address and port by the
// relay of media_relay.h, whose test hooks Media() reaches.
//
// This is the socket layer: it accepts, reads and frames, writes, and holds
// the test hooks. The accounts, the links and what each request does to
// them live apart, without sockets: server_state.h and server_handlers.h.
//
// Every connection has its own writer thread and an outgoing queue of at
// most kWriteQueueLimit bytes: a client that stops reading loses its
// connection (queue full, or no progress for kWriteStallLimit) and never
// holds up the thread that writes to it.
//
// Thread: one accept thread, a reader and a writer thread per connection
// and one UDP thread, all inside; the public operations are safe from any
// thread. The state is only touched under the server's lock.
#include "servers/messaging/fixture.h"
#include "servers/messaging/media_relay.h"
#include "servers/messaging/server_state.h"
#include "servers/messaging/tcp_socket.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/conversation_records.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zarvelin::messaging {

class MediaRelaySockets;

// One packet as the server received it.
struct ReceivedPacket {
  std::uint64_t connection = 0; // connection number, from 1
  std::int32_t user = 0;        // user logged in on it when it arrived; 0: none
  std::uint8_t code = 0;
  Bytes record; // the body after marker and code
};

// An answer chosen by a test instead of the server's own.
struct ScriptedReply {
  Bytes bytes;             // written as they are; empty: no answer at all
  bool closeAfter = false; // close the connection once they are out
};

class MessagingServer {
public:
  static constexpr std::chrono::milliseconds kDefaultWait{10000};
  // The packet log keeps this many of the newest packets.
  static constexpr std::size_t kPacketLogLimit = 10000;
  // Bytes waiting for one connection's writer; more close the connection.
  static constexpr std::size_t kWriteQueueLimit = 8 * 1024 * 1024;
  // A write that makes no progress for this long closes its connection.
  static constexpr std::chrono::milliseconds kWriteStallLimit{30000};

  explicit MessagingServer(Fixture fixture);
  ~MessagingServer();
  MessagingServer(const MessagingServer &) = delete;
  MessagingServer &operator=(const MessagingServer &) = delete;

  // Listens on the host (127.0.0.1 unless SetHost chose another address)
  // at `port` (0: any free port), TCP and UDP alike, and on the web
  // visitors' own TCP and UDP ports (SetVisitorPorts; 0: any free port).
  bool Start(std::uint16_t port = 0, std::string *error = nullptr);
  // The web visitors' ports; before Start.
  void SetVisitorPorts(std::uint16_t tcpPort, std::uint16_t udpPort);
  std::uint16_t VisitorPort() const { return visitorPort_; }
  std::uint16_t VisitorUdpPort() const { return visitorUdpPort_; }
  // A user's record (229) goes to a visitor's link before the user's first
  // command to that visitor (the default); off, it is never sent.
  void IntroduceUsersToVisitors(bool on);
  // The dotted IPv4 address to listen on; before Start.
  void SetHost(std::string host);
  // The UDP relay: its log and test hooks.
  MediaRelay &Media() { return media_; }
  // Closes every connection and joins every thread. Idempotent.
  void Stop();
  std::uint16_t Port() const { return port_; }
  // A UDP endpoint of the server that drops whatever reaches it; after Start.
  UdpEndpoint DiscardEndpoint() const;

  // ---- Pushing to clients ----
  // Sends code + body to every connection logged in as `user`; false when
  // the user is not online.
  bool Push(std::int32_t user, std::uint8_t code, std::span<const std::uint8_t> body);
  // Sends raw bytes to the user's connections, closing them afterwards when
  // `closeAfter`.
  bool PushRaw(std::int32_t user, std::span<const std::uint8_t> bytes, bool closeAfter = false);

  // ---- Scripting ----
  using ReplyScript = std::function<std::optional<ScriptedReply>(const ReceivedPacket &)>;
  // While set, each request of `requestCode` asks `script` first: a reply
  // replaces the server's own handling; nothing lets the server handle it.
  // An empty function removes the script.
  void ScriptReply(std::uint8_t requestCode, ReplyScript script);
  // Logins get no answer at all (and change nothing) while set.
  void SuppressLoginReply(bool suppress);
  // Every write to a client goes out one byte per send while set.
  void SetOneBytePerWrite(bool on);
  // Closes the listener so new connections are refused; false reopens it on
  // the same port.
  bool RefuseConnections(bool refuse);
  // Closes every connection of `user`; false when there was none.
  bool DropUser(std::int32_t user);
  // Closes every connection.
  void DropAll();

  // ---- Observing ----
  std::vector<ReceivedPacket> Packets() const;
  // The first logged packet (from the start of the log) that matches, waiting
  // for it up to `timeout`.
  std::optional<ReceivedPacket>
  WaitForPacket(const std::function<bool(const ReceivedPacket &)> &match,
                std::chrono::milliseconds timeout = kDefaultWait) const;
  std::optional<ReceivedPacket> WaitForCode(std::uint8_t code,
                                            std::chrono::milliseconds timeout = kDefaultWait) const;
  // Waits until `user` is online (true) or offline (false).
  bool WaitForOnline(std::int32_t user, bool online = true,
                     std::chrono::milliseconds timeout = kDefaultWait) const;
  // Waits until exactly `count` connections are open.
  bool WaitForConnections(std::size_t count,
                          std::chrono::milliseconds timeout = kDefaultWait) const;
  std::size_t ConnectionCount() const;
  // Connections accepted since Start.
  std::uint64_t ConnectionsAccepted() const;
  bool IsOnline(std::int32_t user) const;
  // The user's state text as the server holds it ("断开" when offline).
  std::string StateText(std::int32_t user) const;

  // ---- Stored data ----
  std::optional<FixtureAccount> Account(std::int32_t user) const;
  std::optional<FixtureAccount> AccountByName(const std::string &name) const;
  std::optional<FixtureVisitor> Visitor(std::int32_t id) const;
  std::vector<SessionReport> SessionReports() const;
  // Marks a visitor reachable or not (lookups and visitor messages follow
  // it; nothing is pushed); false for an unknown visitor.
  bool SetVisitorOnline(std::int32_t visitor, bool online);

  // ---- The web visitor's side ----
  // The visitor's own control is not part of the stand-in: messages (33)
  // that users send to a reachable visitor end here. Each is logged (below)
  // and handed to `inbox` while one is set, on the sending connection's
  // thread and outside the server's lock (so it may call VisitorSays).
  using VisitorInbox = std::function<void(const TWebChatMessage &)>;
  void SetVisitorInbox(VisitorInbox inbox);
  // Every visitor message that reached a visitor, in arrival order.
  std::vector<TWebChatMessage> VisitorMessages() const;
  // The first logged message to `visitor`, waiting for it up to `timeout`.
  std::optional<TWebChatMessage>
  WaitForVisitorMessage(std::int32_t visitor,
                        std::chrono::milliseconds timeout = kDefaultWait) const;
  // A visitor sends `message` (sender: the visitor, receiver: the user) to
  // the user's connections as command `code`: 33, or 38 as the visitor's
  // control sends it. False when the user is not online or the code is
  // neither.
  bool VisitorSays(const TWebChatMessage &message, std::uint8_t code = cmdWebChatMessage);

  // ---- Measuring ----
  // Keeps the newest kPacketLogLimit received packets in the log (the
  // default); off, the log stops growing, for long runs such as the
  // latency bench.
  void KeepPacketLog(bool keep);
  // Replaces kWriteStallLimit (tests of a peer that stops reading).
  void SetWriteStallLimit(std::chrono::milliseconds limit);

private:
  struct Connection;
  class Collector;
  // Bytes for one connection, written outside the lock.
  struct Write {
    std::shared_ptr<Connection> to;
    Bytes bytes;
    bool closeAfter = false;
  };
  using Writes = std::vector<Write>;

  void AcceptLoop();
  bool OpenListener(std::string *error);
  void Serve(std::shared_ptr<Connection> conn);
  // Queues the bytes for the connection's writer; a full queue closes it.
  void Send(const Write &out);
  void SendAll(const Writes &writes);
  // The connection's writer thread: writes its queue in order, closes it
  // after a close-after write, a failed or stalled write, or once the
  // reader has ended and the queue is empty.
  void WriteLoop(const std::shared_ptr<Connection> &conn);
  bool WriteOut(Connection &conn, const Bytes &bytes);
  // Nothing reaches the connection any more; its reader wakes and ends.
  void CloseConnection(Connection &conn);

  // Data
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  ServerState state_; // accounts, links and the rest; under mu_
  std::map<std::uint8_t, ReplyScript> scripts_;
  bool suppressLogin_ = false;
  std::deque<ReceivedPacket> log_; // the newest kPacketLogLimit
  bool keepLog_ = true;
  VisitorInbox visitorInbox_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::uint64_t accepted_ = 0;
  std::map<std::uint64_t, std::thread> threads_; // one per connection, by id
  std::vector<std::uint64_t> ended_;             // connections whose thread has ended

  // Media datagrams
  MediaRelay media_;
  std::unique_ptr<MediaRelaySockets> mediaSockets_;
  UdpEndpoint discard_;

  // The web visitors' side
  UniqueFd visitorListen_;
  std::uint16_t visitorPort_ = 0;
  std::uint16_t visitorUdpPort_ = 0;

  // Listening
  std::string host_ = "127.0.0.1";
  WakeEvent stop_;
  WakeEvent control_; // wakes the accept thread after RefuseConnections
  UniqueFd listen_;
  std::uint16_t port_ = 0;
  bool refuse_ = false;
  std::atomic<bool> oneBytePerWrite_{false};
  std::atomic<std::int64_t> writeStallMs_{kWriteStallLimit.count()};
  bool started_ = false;
  bool stopped_ = false;
  std::thread acceptThread_;
};

// A visitor message as the web visitor's control builds it: sender
// `visitor`, receiver `user`, `textUtf8` cut to 502 bytes, the default font.
TWebChatMessage VisitorChatMessage(std::int32_t visitor, std::int32_t user,
                                   std::string_view textUtf8);

// A command whose length field lies outside its bounds: code 104 with n =
// 2549 or code 200 with n = 2049 (fixed part or header only).
Bytes BadLengthCommand(std::uint8_t code);
// The first `keep` bytes of a command with a zero body of its full size.
Bytes CutCommand(std::uint8_t code, std::size_t bodySize, std::size_t keep);

} // namespace zarvelin::messaging
