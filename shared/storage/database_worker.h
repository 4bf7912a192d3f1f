#pragma once
// DatabaseWorker: the one thread of a program that runs the statements of its
// local database, so that the UI thread never waits for another program's
// lock on the file.
//
// The worker owns a connection of its own (opened on its thread, again after
// a failure) and works through one queue in the order things were handed
// to it:
//
// - Jobs (Run, Ask) are functions run on the worker's connection. Ask posts
//   the job's answer to the UI thread through the UiDispatcher; the answer is
//   dropped when the AnswerScope of its token is gone by then (the window
//   that asked was closed). A job that throws is logged; Ask then answers
//   with a value-initialised result, as it does when no connection opens.
// - Kept writes (Keep) must not be lost: consecutive ones are written in one
//   transaction, all or none. A write that fails (a read-only file, a full
//   disk, a missing table that cannot be made again) stays in memory and is
//   tried again every RetryPause, ahead of the kept writes that came after
//   it; jobs go on meanwhile. The failure hook hears of each cause once
//   (again after a success in between), on the UI thread.
//
// Another connection's write lock never fails a statement here: the worker
// waits for it as long as it takes, while the UI thread goes on. Only the
// end stops the wait: the destruction lets the queue drain for at most
// ShutdownDrain, then drops what is left and ends the thread.
//
// The header keeps clear of database.h so that Qt's moc can read the
// windows' headers that include it.
//
// Thread: the public members are called on the UI thread (Keep and Run from
// any thread); jobs run on the worker's thread, answers and the failure hook
// on the UI thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarvelin {

class Database;
class UiDispatcher;

// Why kept writes could not be written.
struct KeptWriteFailure {
  enum class Cause : std::uint8_t {
    MissingTable, // the table is gone and could not be made again
    ReadOnly,     // the file or its folder cannot be written
    DiskFull,
    TooManyUnsaved, // the memory set aside for unsaved writes is used up
    Other,
  };
  Cause What = Cause::Other;
  std::string Detail;           // SQLite's or the system's message
  std::size_t UnsavedItems = 0; // writes waiting in memory when it was noticed
};

struct DatabaseWorkerOptions {
  // Told once per cause while kept writes fail; posted to the UI thread.
  std::function<void(const KeptWriteFailure &)> OnKeptWriteFailure;
  // Tries a missing table's creation again before a failed kept write is
  // given up for now (the client database's RestoreMissingClientTables).
  std::function<void(Database &)> RestoreTables;
  // The pause before failed kept writes are tried again.
  std::chrono::milliseconds RetryPause{2000};
  // Kept writes waiting in memory may take up to this many bytes; later ones
  // are refused.
  std::size_t MaxUnsavedBytes = 64u << 20;
  // How long the destruction lets the queue drain.
  std::chrono::milliseconds ShutdownDrain{5000};
};

// Held by whoever waits for answers (a window); answers asked under its
// token are dropped once it is gone or dropped. UI thread.
class AnswerScope {
public:
  using Token = std::weak_ptr<const char>;
  AnswerScope() : alive_(std::make_shared<const char>('\0')) {}
  AnswerScope(const AnswerScope &) = delete;
  AnswerScope &operator=(const AnswerScope &) = delete;
  Token token() const { return alive_; }
  // Drops every answer still coming; later tokens are live again.
  void Renew() { alive_ = std::make_shared<const char>('\0'); }

private:
  std::shared_ptr<const char> alive_;
};

class DatabaseWorker {
public:
  using Job = std::function<void(Database &)>;

  // `open` makes the worker's connection, on its thread (at the first item,
  // and again after a failure).
  DatabaseWorker(UiDispatcher &ui, std::function<Database()> open,
                 DatabaseWorkerOptions options = {});
  // Lets the queue drain for at most ShutdownDrain, then ends the thread.
  ~DatabaseWorker();
  DatabaseWorker(const DatabaseWorker &) = delete;
  DatabaseWorker &operator=(const DatabaseWorker &) = delete;

  // Runs `job` on the worker's connection after everything handed over
  // before it; skipped when no connection opens.
  void Run(Job job);

  // Runs `job`, then posts its result to `answer` on the UI thread, unless
  // the scope of `token` is gone by then.
  template <typename R>
  void Ask(std::function<R(Database &)> job, AnswerScope::Token token,
           std::function<void(R)> answer) {
    Queue(Item{[this, job = std::move(job), token = std::move(token),
                answer = std::move(answer)](Database *db) mutable {
                 R result{};
                 if (db != nullptr) {
                   try {
                     result = job(*db);
                   } catch (const std::exception &e) {
                     LogJobError(e);
                     result = R{};
                   }
                 }
                 PostAnswer([token, answer, result = std::move(result)]() mutable {
                   if (!token.expired() && answer) {
                     answer(std::move(result));
                   }
                 });
               },
               0, false});
  }

  // A write that must not be lost (see above), of about `bytes` bytes. False
  // when it was refused because the memory for unsaved writes is used up.
  bool Keep(Job write, std::size_t bytes);

  // Kept writes not written yet.
  std::size_t UnsavedWrites() const;

  // Registers a step run on every connection the worker opens (functions of
  // the connection, say), also on the open one before the next item.
  void OnConnect(Job setup);

  // Blocks until everything handed over so far has run and every kept write
  // is written, at most `wait`. For tests and tools only: the client's UI
  // thread never waits for the worker.
  bool WaitIdle(std::chrono::milliseconds wait);

  void SetFailureHook(std::function<void(const KeptWriteFailure &)> hook);

  // Tries failed kept writes again now rather than after the pause.
  void RetryNow();

private:
  struct Item {
    std::function<void(Database *)> Work;
    std::size_t Bytes = 0;
    bool Kept = false;
  };
  enum class Outcome { Written, Failed };

  void Queue(Item item);
  void PostAnswer(std::function<void()> answer);
  static void LogJobError(const std::exception &e);
  void Loop();
  Database *Connection();
  Outcome WriteKept(const std::vector<Item> &batch, KeptWriteFailure &failure);
  void Report(KeptWriteFailure failure);
  // The busy handler of the worker's connection.
  static int WaitForLock(void *self, int count);

  UiDispatcher &ui_;
  const std::function<Database()> open_;
  DatabaseWorkerOptions options_;

  mutable std::mutex m_;
  std::condition_variable wake_; // the worker: items, a retry, the stop
  std::condition_variable idle_; // WaitIdle
  std::deque<Item> queue_;
  std::deque<Item> parked_; // kept writes that failed, in order
  std::vector<Job> setups_;
  bool newSetup_ = false;
  std::size_t keptBytes_ = 0;
  std::size_t keptCount_ = 0;
  bool busy_ = false; // an item is running
  bool stop_ = false;
  bool retryNow_ = false;
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::steady_clock::time_point stopDeadline_;
  std::set<KeptWriteFailure::Cause> reported_;

  std::unique_ptr<Database> conn_; // worker thread only
  std::thread thread_;             // last: starts once the rest is built
};

} // namespace zarvelin
