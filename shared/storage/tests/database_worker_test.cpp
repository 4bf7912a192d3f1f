// The database worker: jobs and answers in order off the UI thread, kept
// writes that survive failures, and another connection's write lock that
// holds up only the worker.
#include "shared/storage/database_worker.h"

#include "shared/base/manual_ui_dispatcher.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace zarvelin;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kLong{30};

class DatabaseWorkerTest : public ::testing::Test {
protected:
  DatabaseWorkerTest() {
    Database db(file_);
    db.Exec("CREATE TABLE T (v TEXT)");
  }

  std::unique_ptr<DatabaseWorker> MakeWorker(DatabaseWorkerOptions options = {}) {
    const fs::path file = file_;
    return std::make_unique<DatabaseWorker>(
        ui_, [file] { return Database(file); }, std::move(options));
  }

  std::vector<std::string> Rows() {
    Database db(file_);
    Statement st = db.Prepare("SELECT v FROM T ORDER BY rowid");
    std::vector<std::string> rows;
    while (st.Step()) {
      rows.push_back(st.ColumnText(0));
    }
    return rows;
  }

  static DatabaseWorker::Job Insert(std::string v) {
    return [v = std::move(v)](Database &db) {
      db.Prepare("INSERT INTO T (v) VALUES (?1)").Bind(1, std::string_view(v)).Execute();
    };
  }

  test::TempDir temp_{"zarvelin-worker"};
  const fs::path file_ = temp_.path() / "w.db";
  ManualUiDispatcher ui_;
};

} // namespace

TEST_F(DatabaseWorkerTest, AnswersComeOnTheUiThreadInOrderAndAClosedScopeGetsNone) {
  auto worker = MakeWorker();
  AnswerScope window;
  std::vector<std::string> seen;
  worker->Run(Insert("a"));
  const auto count = [](Database &db) {
    Statement st = db.Prepare("SELECT COUNT(*) FROM T");
    st.Step();
    return st.ColumnInt64(0);
  };
  worker->Ask<std::int64_t>(count, window.token(),
                            [&](std::int64_t n) { seen.push_back("count " + std::to_string(n)); });
  worker->Run(Insert("b"));
  worker->Ask<std::int64_t>(count, window.token(),
                            [&](std::int64_t n) { seen.push_back("count " + std::to_string(n)); });
  ASSERT_TRUE(worker->WaitIdle(kLong));
  EXPECT_TRUE(seen.empty()); // nothing runs on the UI thread until it turns to it
  ui_.RunPending();
  EXPECT_EQ(seen, (std::vector<std::string>{"count 1", "count 2"}));

  // The window closes before its answer is run: the answer is dropped.
  seen.clear();
  {
    AnswerScope closing;
    worker->Ask<std::int64_t>(count, closing.token(), [&](std::int64_t) { seen.push_back("x"); });
    ASSERT_TRUE(worker->WaitIdle(kLong));
  }
  ui_.RunPending();
  EXPECT_TRUE(seen.empty());

  // A job that throws answers with the empty result, and the queue goes on.
  std::optional<std::string> failed;
  worker->Ask<std::string>(
      [](Database &db) -> std::string {
        db.Prepare("SELECT nothing FROM Missing").Step();
        return "not reached";
      },
      window.token(), [&](std::string s) { failed = s; });
  worker->Run(Insert("c"));
  ASSERT_TRUE(worker->WaitIdle(kLong));
  ui_.RunPending();
  EXPECT_EQ(failed, std::string());
  EXPECT_EQ(Rows(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DatabaseWorkerTest, AnotherConnectionsLockHoldsUpOnlyTheWorker) {
  auto worker = MakeWorker();
  AnswerScope window;
  test::WriteLockHolder lock(file_);
  std::vector<std::string> order;
  // Each hand-over returns at once although the writes must wait.
  worker->Run(Insert("held"));
  ASSERT_TRUE(worker->Keep(Insert("kept"), 10));
  worker->Ask<std::size_t>([this](Database &) { return Rows().size(); }, window.token(),
                           [&](std::size_t n) { order.push_back("answer " + std::to_string(n)); });
  ui_.Post([&] { order.push_back("ui"); });
  ui_.RunPending();
  EXPECT_EQ(order, (std::vector<std::string>{"ui"}));
  EXPECT_FALSE(worker->WaitIdle(std::chrono::milliseconds(300))); // longer than a poll
  EXPECT_EQ(worker->UnsavedWrites(), 1u);

  lock.Release();
  ASSERT_TRUE(worker->WaitIdle(kLong));
  ui_.RunPending();
  EXPECT_EQ(order, (std::vector<std::string>{"ui", "answer 2"}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"held", "kept"}));
  EXPECT_EQ(worker->UnsavedWrites(), 0u);
}

TEST_F(DatabaseWorkerTest, FailedKeptWritesWaitInOrderWhileJobsGoOn) {
  {
    Database db(file_);
    db.Exec("DROP TABLE T");
  }
  std::vector<KeptWriteFailure> failures;
  DatabaseWorkerOptions options;
  options.OnKeptWriteFailure = [&](const KeptWriteFailure &f) { failures.push_back(f); };
  options.RetryPause = std::chrono::hours(1); // only RetryNow tries again
  auto worker = MakeWorker(std::move(options));
  AnswerScope window;
  for (const char *v : {"1", "2", "3"}) {
    ASSERT_TRUE(worker->Keep(Insert(v), 10));
  }
  std::optional<int> jobRan;
  worker->Ask<int>([](Database &) { return 7; }, window.token(), [&](int v) { jobRan = v; });
  ASSERT_FALSE(worker->WaitIdle(std::chrono::milliseconds(200)));
  ASSERT_TRUE(ui_.WaitForPending(2));
  ui_.RunPending();
  EXPECT_EQ(jobRan, 7); // the job did not wait behind the failed writes
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].What, KeptWriteFailure::Cause::MissingTable);
  EXPECT_EQ(failures[0].UnsavedItems, 3u);

  // A later write joins the waiting ones behind them; the same cause is not
  // told twice.
  ASSERT_TRUE(worker->Keep(Insert("4"), 10));
  worker->RetryNow();
  EXPECT_FALSE(worker->WaitIdle(std::chrono::milliseconds(200)));
  ui_.RunPending();
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(worker->UnsavedWrites(), 4u);

  {
    Database db(file_);
    db.Exec("CREATE TABLE T (v TEXT)");
  }
  ASSERT_TRUE(worker->WaitIdle(kLong));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(DatabaseWorkerTest, TooManyUnsavedBytesRefuseNewWritesAndKeepTheOld) {
  std::vector<KeptWriteFailure> failures;
  DatabaseWorkerOptions options;
  options.OnKeptWriteFailure = [&](const KeptWriteFailure &f) { failures.push_back(f); };
  options.MaxUnsavedBytes = 25;
  auto worker = MakeWorker(std::move(options));
  {
    test::WriteLockHolder lock(file_);
    EXPECT_TRUE(worker->Keep(Insert("a"), 10));
    EXPECT_TRUE(worker->Keep(Insert("b"), 10));
    EXPECT_FALSE(worker->Keep(Insert("c"), 10));
    EXPECT_FALSE(worker->Keep(Insert("d"), 10));
    ui_.RunPending();
  }
  ASSERT_TRUE(worker->WaitIdle(kLong));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].What, KeptWriteFailure::Cause::TooManyUnsaved);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(worker->Keep(Insert("e"), 10)); // room again once written
}

TEST_F(DatabaseWorkerTest, TheEndDrainsWithinItsBound) {
  // Released within the drain: the waiting writes are written.
  {
    test::WriteLockHolder lock(file_);
    auto worker = MakeWorker();
    ASSERT_TRUE(worker->Keep(Insert("drained"), 10));
    std::thread release([&lock] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lock.Release();
    });
    worker.reset();
    release.join();
  }
  EXPECT_EQ(Rows(), (std::vector<std::string>{"drained"}));

  // Held past the drain: the end comes anyway and the lock holder's data is
  // untouched.
  {
    test::WriteLockHolder lock(file_);
    DatabaseWorkerOptions options;
    options.ShutdownDrain = std::chrono::milliseconds(100);
    auto worker = MakeWorker(std::move(options));
    ASSERT_TRUE(worker->Keep(Insert("lost"), 10));
    worker->Run(Insert("lost too"));
    worker.reset();
  }
  EXPECT_EQ(Rows(), (std::vector<std::string>{"drained"}));
}

TEST_F(DatabaseWorkerTest, AConnectionSetupReachesTheOpenConnection) {
  auto worker = MakeWorker();
  std::atomic<int> setups{0};
  worker->Run(Insert("opens"));
  ASSERT_TRUE(worker->WaitIdle(kLong));
  worker->OnConnect([&](Database &) { ++setups; });
  ASSERT_TRUE(worker->WaitIdle(kLong));
  EXPECT_EQ(setups.load(), 1); // the open connection got it
}
