#pragma once
// The web visitor control's TCP link to the messaging server: no proxy and
// no packet marker. Connect makes up to two attempts (each bounded) and
// starts a reader, TSocketListen, on a thread of its own. The reader frames
// what the server sends with the shared table (the visitor's direction) and
// hands every command that has a handler to the hub's thread, waiting for
// it (the handlers run there, one at a time, in order). Commands the table
// knows without a handler are read and dropped; codes the table does not
// know are skipped alone, as the original reader does.
//
// Thread: Connect, Disconnect on the hub's thread; SendBuffer from any
// thread (one whole packet at a time under a lock); Connected anywhere.
#include <atomic>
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

  // Cancels a waiting hand-off, wakes the socket and joins the thread.
  // Never call it from inside a handler of this reader.
  void Stop();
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
  std::thread thread_;
};

class TMyIdTCPClient {
public:
  static constexpr int kConnectAttempts = 2;
  static constexpr std::int64_t kSendTimeoutMs = 5000;

  TMyIdTCPClient(UiDispatcher &hub, CommandHandler handler);
  ~TMyIdTCPClient();

  // Disconnect, then up to kConnectAttempts attempts of `attemptMs` each;
  // on success a new reader starts. The outcome.
  bool Connect(const std::string &host, std::uint16_t port, std::int64_t attemptMs);
  // Stops the reader (its hand-off cancelled, then joined) and closes the
  // socket. Errors are swallowed.
  void Disconnect();
  bool Connected() const;
  // One whole packet; nothing when not connected; errors swallowed. A
  // send that cannot finish within kSendTimeoutMs closes the link.
  void SendBuffer(const void *data, std::size_t size);

  // Readers started so far (tests: a new login starts a new one).
  std::uint64_t ReadersStarted() const { return readersStarted_.load(); }

private:
  UiDispatcher &hub_;
  CommandHandler handler_;
  mutable std::mutex mu_; // socket_ and listen_
  std::mutex writeMu_;
  std::shared_ptr<LinkSocket> socket_;
  std::unique_ptr<TSocketListen> listen_;
  std::atomic<std::uint64_t> readersStarted_{0};
};

} // namespace zarvelin::quillet
