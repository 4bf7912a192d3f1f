#pragma once
// The web visitor control's TCP link to the messaging server: no proxy and
// no packet marker. Connect makes up to two attempts (each bounded) and
// starts a reader, TSocketListen, and a writer (LinkWriter), each on a
// thread of its own. SendBuffer only queues: the writer sends the packets
// in order, and a packet not out within the send bound, or more than the
// queue limit waiting, closes the link. Disconnect lets the writer send what
// is queued before the socket closes. The reader frames
// what the server sends with the shared table (the visitor's direction) and
// hands every command that has a handler to the hub's thread, waiting for
// it (the handlers run there, one at a time, in order). Commands the table
// knows without a handler are read and dropped; codes the table does not
// know are skipped alone, as the original reader does.
//
// Thread: Connect on the module's connect worker, Disconnect there or on
// the hub's thread (never both at once); SendBuffer from any thread (one
// whole packet at a time under a lock); Connected anywhere.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/link_socket.h"
#include "shared/base/link_writer.h"
#include "shared/base/ui_dispatcher.h"

namespace zarvelin::quillet {

// Runs a command on the hub's thread: code and body (a copy).
using CommandHandler = std::function<void(std::uint8_t code, std::vector<std::uint8_t> body)>;

// The codes the reader hands to the handlers (the rest of the visitor's
// table is read and dropped).
bool IsQuilletHandledCode(std::uint8_t code);

class TSocketListen {
public:
  TSocketListen(std::shared_ptr<LinkSocket> socket, UiDispatcher &hub, CommandHandler handler);
  // Cancels and joins.
  ~TSocketListen();
  TSocketListen(const TSocketListen &) = delete;
  TSocketListen &operator=(const TSocketListen &) = delete;

  // Cancels a waiting hand-off, wakes the read and joins the thread. With
  // `keepWriting` only the reading ends, so that the writer can still send
  // what is queued; otherwise the socket shuts down. Never call it from
  // inside a handler of this reader.
  void Stop(bool keepWriting = false);
  bool Running() const { return running_.load(); }

private:
  struct HandOff;
  void Execute();
  bool HandToHub(std::uint8_t code, std::vector<std::uint8_t> body);

  std::shared_ptr<LinkSocket> socket_;
  UiDispatcher &hub_;
  CommandHandler handler_;
  std::shared_ptr<HandOff> handOff_;
  std::atomic<bool> running_{true};
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

class TMyIdTCPClient {
public:
  static constexpr int kConnectAttempts = 2;
  static constexpr std::int64_t kSendTimeoutMs = LinkWriter::kSendTimeoutMs;

  TMyIdTCPClient(UiDispatcher &hub, CommandHandler handler);
  ~TMyIdTCPClient();

  // Disconnect, then up to kConnectAttempts attempts of `attemptMs` each,
  // cut short when `cancelFd` (an eventfd, -1 for none) becomes readable;
  // on success a new reader and writer start. The outcome. Blocking: never
  // on the hub's thread.
  bool Connect(const std::string &host, std::uint16_t port, std::int64_t attemptMs,
               int cancelFd = -1);
  // Stops the reader (its hand-off cancelled, then joined) and lets the
  // writer send what is queued and close the socket, without waiting for
  // it. Errors are swallowed.
  void Disconnect();
  bool Connected() const;
  // Queues one whole packet; nothing when not connected; errors swallowed.
  void SendBuffer(const void *data, std::size_t size);
  // Waits until the writers of the closed connections have sent what was
  // queued (or given up); true when they all ended.
  bool WaitSent(std::chrono::milliseconds timeout);
  // Tests: the send bound and the queue limit of the next connection.
  void SetSendLimits(LinkWriter::Limits limits);

  // Readers started so far (tests: a new login starts a new one).
  std::uint64_t ReadersStarted() const { return readersStarted_.load(); }
  // Connections ended by a send that did not go out (tests).
  std::uint64_t LinksLost() const { return linksLost_->load(); }

private:
  UiDispatcher &hub_;
  CommandHandler handler_;
  mutable std::mutex mu_; // everything below but the counters
  std::shared_ptr<LinkSocket> socket_;
  std::unique_ptr<TSocketListen> listen_;
  std::unique_ptr<LinkWriter> writer_;
  std::vector<std::shared_ptr<LinkWriter>> closing_;
  LinkWriter::Limits limits_;
  std::atomic<std::uint64_t> readersStarted_{0};
  std::shared_ptr<std::atomic<std::uint64_t>> linksLost_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

} // namespace zarvelin::quillet
