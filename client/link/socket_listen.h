#pragma once
// TSocketListen, the reader thread of the server link, and TDispatchTable,
// the table of server-command handlers that it feeds.
//
// The reader frames the stream with shared/protocol's FrameReader (the
// reader that the fuzz target runs), hands each server command (a code byte
// and the body that the code implies) to the UI thread through the
// UiDispatcher and waits until the handler has returned before it frames the
// next one, so the body is never overwritten while its handler runs. Its
// buffers are allocated once, when the reader starts.
//
// The items of the lists (groups 7, contacts 8, web addresses 9) come by the
// thousand at a login. Consecutive items that are already in the reader's
// input go to the UI thread in one hand-off of at most kMaxBatchItems, in
// their order, each still dispatched on its own (SilentLogin is asked per
// item) and none after a Terminate() made by an item before it; the batch
// hooks bracket them. A batch carries a copy of its bodies, so the reader
// does not wait for it and reads on (at most kMaxBatchesInFlight batches
// wait for the UI thread); the UI thread's queue keeps every command in
// the stream's order. Every other command keeps the one-by-one hand-off.
//
// The reader never sends and never touches session state. It ends on
// Terminate() (at once: the link shuts its socket down), on the loss of the
// connection (after running the ConnectionLost hook on the UI thread, once),
// or when the dispatcher stops (the UI thread is closing): nothing waits for
// it from the UI thread. It owns itself while it runs and is freed when it
// ends.
//
// Thread: Create, Terminate and the hooks on the UI thread; the read loop on
// its own thread; WaitEnded and WaitAllEnded from a thread that is not
// needed by a pending hand-off (after the dispatcher stopped, or in tests).
#include "shared/base/link_socket.h"
#include "shared/base/ui_dispatcher.h"
#include "shared/protocol/frame_reader.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace zarvelin {

// The handlers of server commands, by code. A code with no handler has its
// body read and dropped, so the framing holds until its owner registers one.
// Thread: UI thread only.
class TDispatchTable {
public:
  using THandler = std::function<void(std::span<const std::uint8_t> body)>;

  void Register(std::uint8_t code, THandler handler);
  void Unregister(std::uint8_t code);
  bool Has(std::uint8_t code) const { return static_cast<bool>(handlers_[code]); }

  // The SilentLogin flag: while it reads true, the group and contact items
  // (codes 7 and 8) of a silent reconnect are read but not handled, so the
  // lists stay as they were.
  void SetSilentLogin(std::function<bool()> silentLogin) { silentLogin_ = std::move(silentLogin); }

  // Runs the code's handler with its body; false when none ran (no handler,
  // or skipped while SilentLogin is set). An exception from a handler is
  // swallowed and logged: the read loop goes on.
  bool Dispatch(std::uint8_t code, std::span<const std::uint8_t> body);

  // Around a batch of list items that the reader hands over at once (the
  // contact tree takes them as one change). Empty hooks: nothing.
  void SetBatchHooks(std::function<void()> begin, std::function<void()> end) {
    batchBegin_ = std::move(begin);
    batchEnd_ = std::move(end);
  }
  void BeginBatch() {
    if (batchBegin_) {
      batchBegin_();
    }
  }
  void EndBatch() {
    if (batchEnd_) {
      batchEnd_();
    }
  }

private:
  std::array<THandler, 256> handlers_{};
  std::function<bool()> silentLogin_;
  std::function<void()> batchBegin_;
  std::function<void()> batchEnd_;
};

class TSocketListen : public std::enable_shared_from_this<TSocketListen> {
public:
  struct Hooks {
    // Runs one received command on the UI thread; `body` is valid only
    // during the call.
    std::function<void(std::uint8_t code, std::span<const std::uint8_t> body)> Dispatch;
    // The connection was lost (failed or short read, end of stream, or a
    // length outside its bounds); runs on the UI thread, at most once, and
    // never after Terminate().
    std::function<void()> ConnectionLost;
    // Optional: around the items of one batch of list items, on the UI
    // thread (the window repaints once for the batch).
    std::function<void()> BatchBegin;
    std::function<void()> BatchEnd;
  };

  // The most list items of one hand-off, and the most batches waiting for
  // the UI thread at once.
  static constexpr std::size_t kMaxBatchItems = 256;
  static constexpr int kMaxBatchesInFlight = 4;
  // Whether consecutive commands of this code may share one hand-off.
  static bool IsListItem(std::uint8_t code) { return code == 7 || code == 8 || code == 9; }

  // Starts the reader on `socket` (already connected).
  static std::shared_ptr<TSocketListen> Create(std::shared_ptr<LinkSocket> socket, UiDispatcher &ui,
                                               Hooks hooks);
  ~TSocketListen();

  // UI thread: asks the reader to stop. Hand-offs that have not run yet are
  // dropped and ConnectionLost is not run. Shutting the socket down (the
  // link does it) wakes a blocked read.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }

  // Waits until the reader has ended; false on time-out.
  bool WaitEnded(std::chrono::milliseconds timeout);
  // Waits until every reader of the process has ended (orderly shutdown after
  // the dispatcher stopped, and tests); false on time-out.
  static bool WaitAllEnded(std::chrono::milliseconds timeout);
  static int LiveCount();

private:
  TSocketListen(std::shared_ptr<LinkSocket> socket, UiDispatcher &ui, Hooks hooks);
  static void Run(std::shared_ptr<TSocketListen> self);
  void Loop();
  // Runs `work` on the UI thread unless terminated; false when the
  // dispatcher is stopping.
  bool HandOff(const std::function<void()> &work);
  // Hands the batch of list items to the UI thread and empties it; false
  // when the dispatcher is stopping.
  bool FlushBatch();

  struct BatchItem {
    std::uint8_t Code = 0;
    std::size_t Offset = 0; // of the body in Batch::Bytes
    std::size_t Size = 0;
  };
  // List items and their bodies, handed to the UI thread as one piece.
  struct Batch {
    std::vector<BatchItem> Items;
    std::vector<std::uint8_t> Bytes;
  };
  static std::shared_ptr<Batch> NewBatch();

  std::shared_ptr<LinkSocket> socket_;
  UiDispatcher &ui_;
  Hooks hooks_;
  std::atomic<bool> terminated_{false};

  FrameReader frames_{Direction::ServerToClient};
  std::vector<std::uint8_t> input_;
  // The list items gathered for the next hand-off.
  std::shared_ptr<Batch> batch_;
  // Batches posted to the UI thread and not yet run or dropped.
  std::mutex flightMu_;
  std::condition_variable flightCv_;
  int inFlight_ = 0;

  std::mutex endMu_;
  std::condition_variable endCv_;
  bool ended_ = false;
};

} // namespace zarvelin
