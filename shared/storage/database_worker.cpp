/*
 * Runs database work on a thread of its own, over one connection that is opened at first need. Run
 * queues a job that is tried once, while Keep queues a write that stays counted until a
 * transaction holding it commits. Loop takes both from queue_ in order and joins neighbouring kept
 * writes into one transaction; when that fails they move to parked_ and are tried again later,
 * while jobs go on running. The mutex m_ guards the queues, counters and flags and is released
 * while work runs, and failures reach the hook through the UI dispatcher.
 */
#include "shared/storage/database_worker.h"

#include "shared/base/ui_dispatcher.h"
#include "shared/storage/database.h"

#include <QDebug>
#include <sqlite3.h>

#include <algorithm>
#include <string_view>

namespace zarvelin {

namespace {

// The most kept writes in one transaction.
constexpr std::size_t kKeptBatch = 200;
// The pause between attempts while the destruction drains failing writes.
constexpr std::chrono::milliseconds kDrainRetryPause{100};
// How long the busy handler sleeps between looks at the lock.
constexpr std::chrono::milliseconds kLockPoll{20};

// Told by SQLite's message, because a missing table has no result code of its own, just the
// general SQLITE_ERROR.
bool IsMissingTable(const DatabaseError &e) {
  return std::string_view(e.what()).find("no such table") != std::string_view::npos;
}

KeptWriteFailure::Cause CauseOf(const DatabaseError &e) {
  using Cause = KeptWriteFailure::Cause;
  if (IsMissingTable(e)) {
    return Cause::MissingTable;
  }
  // The low byte of an extended code is its primary code: SQLITE_READONLY_DBMOVED is 1032, and
  // 1032 & 0xFF gives 8, SQLITE_READONLY.
  switch (e.Code() & 0xFF) {
  case SQLITE_READONLY:
  case SQLITE_PERM:
    return Cause::ReadOnly;
  case SQLITE_FULL:
    return Cause::DiskFull;
  default:
    return Cause::Other;
  }
}

} // namespace

DatabaseWorker::DatabaseWorker(UiDispatcher &ui, std::function<Database()> open,
                               DatabaseWorkerOptions options)
    : ui_(ui), open_(std::move(open)), options_(std::move(options)), thread_([this] { Loop(); }) {}

// Blocks until Loop has emptied both queues or the deadline has passed. The deadline is looked at
// between items and while waiting for a database lock, so a job that is already running is not cut
// short.
DatabaseWorker::~DatabaseWorker() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
    stopDeadline_ = std::chrono::steady_clock::now() + options_.ShutdownDrain;
  }
  wake_.notify_all();
  thread_.join();
}

// The job is dropped without being called when the database does not open. Exceptions derived from
// std::exception end here, since one leaving the thread function would terminate the program.
void DatabaseWorker::Run(Job job) {
  Queue(Item{[job = std::move(job)](Database *db) {
               if (db == nullptr) {
                 return;
               }
               try {
                 job(*db);
               } catch (const std::exception &e) {
                 LogJobError(e);
               }
             },
             0, false});
}

bool DatabaseWorker::Keep(Job write, std::size_t bytes) {
  std::unique_lock lk(m_);
  // Reaching the limit exactly is allowed: with a limit of 1000 and 900 waiting, 100 more bytes
  // are taken and 101 are refused.
  if (keptBytes_ + bytes > options_.MaxUnsavedBytes) {
    KeptWriteFailure failure;
    failure.What = KeptWriteFailure::Cause::TooManyUnsaved;
    failure.UnsavedItems = keptCount_;
    const bool first = reported_.insert(failure.What).second;
    // Report takes m_ itself, so the lock must be released first.
    lk.unlock();
    qDebug() << "database worker: a write was refused," << failure.UnsavedItems << "wait unsaved";
    if (first) {
      Report(std::move(failure));
    }
    return false;
  }
  keptBytes_ += bytes;
  ++keptCount_;
  // Unlike in Run, exceptions pass through, because WriteKept needs them to roll the batch back.
  queue_.push_back(Item{[write = std::move(write)](Database *db) {
                          if (db != nullptr) {
                            write(*db);
                          }
                        },
                        bytes, true});
  lk.unlock();
  wake_.notify_all();
  return true;
}

std::size_t DatabaseWorker::UnsavedWrites() const {
  std::lock_guard lk(m_);
  return keptCount_;
}

void DatabaseWorker::OnConnect(Job setup) {
  {
    std::lock_guard lk(m_);
    setups_.push_back(std::move(setup));
    newSetup_ = true;
  }
  wake_.notify_all();
}

// Asks for parked writes to be tried at once instead of after the pause. If they fail again they
// stay parked, and the result is false once the wait runs out.
bool DatabaseWorker::WaitIdle(std::chrono::milliseconds wait) {
  std::unique_lock lk(m_);
  retryNow_ = true;
  wake_.notify_all();
  return idle_.wait_for(
      lk, wait, [this] { return queue_.empty() && parked_.empty() && !busy_ && !newSetup_; });
}

void DatabaseWorker::SetFailureHook(std::function<void(const KeptWriteFailure &)> hook) {
  std::lock_guard lk(m_);
  options_.OnKeptWriteFailure = std::move(hook);
}

void DatabaseWorker::RetryNow() {
  {
    std::lock_guard lk(m_);
    retryNow_ = true;
  }
  wake_.notify_all();
}

void DatabaseWorker::Queue(Item item) {
  {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(item));
  }
  wake_.notify_all();
}

void DatabaseWorker::PostAnswer(std::function<void()> answer) {
  ui_.Post(std::move(answer));
}

void DatabaseWorker::LogJobError(const std::exception &e) {
  qDebug() << "database worker: a job failed:" << e.what();
}

void DatabaseWorker::Report(KeptWriteFailure failure) {
  std::function<void(const KeptWriteFailure &)> hook;
  {
    std::lock_guard lk(m_);
    hook = options_.OnKeptWriteFailure;
  }
  qDebug() << "database worker: kept writes fail:" << failure.Detail.c_str();
  if (hook) {
    ui_.Post([hook = std::move(hook), failure = std::move(failure)] { hook(failure); });
  }
}

// SQLite calls this on the worker thread in the middle of a statement, so work must run with m_
// released or this would deadlock.
int DatabaseWorker::WaitForLock(void *self, int /*count*/) {
  auto *worker = static_cast<DatabaseWorker *>(self);
  std::unique_lock lk(worker->m_);
  if (worker->stop_ && std::chrono::steady_clock::now() >= worker->stopDeadline_) {
    return 0; // the end: give up the wait, the statement fails busy
  }
  // Woken early by the stop, so the drain's deadline is seen at once.
  worker->wake_.wait_for(lk, kLockPoll);
  return 1;
}

Database *DatabaseWorker::Connection() {
  if (!conn_) {
    try {
      conn_ = std::make_unique<Database>(open_());
      // A connection has a single busy handler, so this replaces the timeout set by Database:
      // statements now wait for a lock until it is free or the stop deadline passes.
      sqlite3_busy_handler(conn_->Handle(), &DatabaseWorker::WaitForLock, this);
    } catch (const std::exception &e) {
      qDebug() << "database worker: the database does not open:" << e.what();
      conn_.reset();
      return nullptr;
    }
    std::vector<Job> setups;
    {
      // The copy and the cleared flag belong under one lock: a setup registered after it raises
      // the flag again, and Loop then runs it.
      std::lock_guard lk(m_);
      setups = setups_;
      newSetup_ = false;
    }
    for (const Job &setup : setups) {
      try {
        setup(*conn_);
      } catch (const std::exception &e) {
        LogJobError(e);
      }
    }
  }
  return &*conn_;
}

DatabaseWorker::Outcome DatabaseWorker::WriteKept(const std::vector<Item> &batch,
                                                  KeptWriteFailure &failure) {
  for (int attempt = 0;; ++attempt) {
    try {
      Database *db = Connection();
      if (db == nullptr) {
        throw DatabaseError(SQLITE_CANTOPEN, "the database does not open");
      }
      // Declared inside the try block, so a throwing write has rolled back the whole batch before
      // a handler runs. A retry therefore repeats no write, and RestoreTables starts outside the
      // transaction.
      Transaction tx(*db);
      for (const Item &item : batch) {
        item.Work(db);
      }
      tx.Commit();
      return Outcome::Written;
    } catch (const DatabaseError &e) {
      // Tables are restored on the first attempt only, so a table still missing afterwards counts
      // as a failure instead of looping. If the restoring itself fails, the original error is the
      // one reported.
      if (attempt == 0 && conn_ && IsMissingTable(e) && options_.RestoreTables) {
        try {
          options_.RestoreTables(*conn_);
          continue;
        } catch (const DatabaseError &again) {
          qDebug() << "database worker: the missing table could not be made:" << again.what();
        }
      }
      failure.What = CauseOf(e);
      failure.Detail = e.what();
    } catch (const std::exception &e) {
      failure.What = KeptWriteFailure::Cause::Other;
      failure.Detail = e.what();
    }
    qDebug() << "database worker:" << batch.size() << "writes wait:" << failure.Detail.c_str();
    // A new connection next time: one opened while the file was read-only
    // stays read-only.
    conn_.reset();
    return Outcome::Failed;
  }
}

void DatabaseWorker::Loop() {
  std::unique_lock lk(m_);
  for (;;) {
    const auto due = [this] {
      return !parked_.empty() && (retryNow_ || std::chrono::steady_clock::now() >= retryAt_);
    };
    const auto ready = [this, &due] { return stop_ || newSetup_ || !queue_.empty() || due(); };
    if (parked_.empty()) {
      wake_.wait(lk, ready);
    } else {
      wake_.wait_until(lk, retryAt_, ready);
    }
    const auto now = std::chrono::steady_clock::now();
    if (stop_ && (now >= stopDeadline_ || (queue_.empty() && parked_.empty()))) {
      if (!queue_.empty() || !parked_.empty()) {
        qDebug() << "database worker:" << queue_.size() + parked_.size()
                 << "items could not run before the end;" << keptCount_ << "writes lost";
      }
      queue_.clear();
      parked_.clear();
      keptBytes_ = 0;
      keptCount_ = 0;
      idle_.notify_all();
      break;
    }
    if (newSetup_ && conn_) {
      // Takes the whole list, so setups that already ran on this connection run again and must
      // tolerate that.
      std::vector<Job> setups = setups_;
      newSetup_ = false;
      busy_ = true;
      lk.unlock();
      // Registered after the connection opened: it gets them now.
      for (const Job &setup : setups) {
        try {
          setup(*conn_);
        } catch (const std::exception &e) {
          LogJobError(e);
        }
      }
      lk.lock();
      busy_ = false;
      if (queue_.empty() && parked_.empty()) {
        idle_.notify_all();
      }
      continue;
    }
    // With no connection open, Connection will run the setups when it opens one. Left set, the
    // flag would keep the wait above from sleeping.
    newSetup_ = false;
    // Kept writes that come after failed ones wait behind them.
    while (!parked_.empty() && !queue_.empty() && queue_.front().Kept) {
      parked_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    std::deque<Item> *source = nullptr;
    if (due()) {
      source = &parked_;
    } else if (!queue_.empty()) {
      source = &queue_;
    } else {
      continue;
    }
    busy_ = true;
    if (!source->front().Kept) {
      Item job = std::move(source->front());
      source->pop_front();
      lk.unlock();
      job.Work(Connection());
      lk.lock();
    } else {
      std::vector<Item> batch;
      // Copies, so the items stay queued and counted until the commit. A job ends the batch, which
      // keeps it in its place: 450 writes in a row go as 200, 200 and 50.
      for (const Item &item : *source) {
        if (!item.Kept || batch.size() == kKeptBatch) {
          break;
        }
        batch.push_back(item);
      }
      // Cleared before the attempt, so a RetryNow that arrives during it still brings another try.
      retryNow_ = false;
      lk.unlock();
      KeptWriteFailure failure;
      const Outcome outcome = WriteKept(batch, failure);
      lk.lock();
      if (outcome == Outcome::Written) {
        // Other threads only append to queue_ meanwhile, so the first batch.size() items are still
        // the ones just written.
        for (std::size_t i = 0; i < batch.size(); ++i) {
          keptBytes_ -= source->front().Bytes;
          --keptCount_;
          source->pop_front();
        }
        reported_.clear(); // a later failure is news again
      } else {
        // A batch from queue_ means parked_ was empty, as the step above would have moved its
        // writes otherwise, so appending keeps the order. A batch from parked_ simply stays at its
        // front.
        if (source == &queue_) {
          // The batch and the kept writes right behind it wait together.
          for (std::size_t i = 0; i < batch.size(); ++i) {
            parked_.push_back(std::move(queue_.front()));
            queue_.pop_front();
          }
        }
        retryAt_ =
            std::chrono::steady_clock::now() + (stop_ ? kDrainRetryPause : options_.RetryPause);
        failure.UnsavedItems = keptCount_;
        // Each cause is reported once until a batch succeeds, however many retries fail in
        // between.
        if (reported_.insert(failure.What).second) {
          lk.unlock();
          Report(std::move(failure));
          lk.lock();
        }
      }
    }
    busy_ = false;
    if (queue_.empty() && parked_.empty()) {
      idle_.notify_all();
    }
  }
  lk.unlock();
  conn_.reset(); // closed on the thread that used it
}

} // namespace zarvelin
