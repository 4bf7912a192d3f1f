/*
 * Passes jobs from the UI thread to one worker thread and their outcomes back. Run queues an item
 * under mutex_, WorkerLoop takes it out and runs it without the lock, and Finished calls the
 * completion and counts the job off. The TWorkerContext lives on the worker's stack, so a
 * connection or database opened by one job is kept for the next.
 */
#include "companions/morvane/data_module.h"

#include "shared/appserver/app_server_transport.h"
#include "shared/storage/client_database.h"

#include <QDebug>

namespace zarvelin::morvane {

TWorkerContext::TWorkerContext(const std::filesystem::path &appDir,
                               appserver::TAppServerTimeouts timeouts, int cancelFd)
    : appDir_(appDir), timeouts_(timeouts), cancelFd_(cancelFd) {}

TWorkerContext::~TWorkerContext() = default;

void TWorkerContext::SetEndpoint(const std::string &host, std::uint16_t port) {
  if (host == host_ && port == port_ && connection_) {
    return;
  }
  host_ = host;
  port_ = port;
  // The API object was built on a reference to the connection, so it goes first. References
  // obtained earlier from Api() or Connection() are invalid from here on.
  api_.reset();
  connection_.reset();
}

appserver::TAppServerConnection &TWorkerContext::Connection() {
  if (!connection_) {
    connection_ = std::make_unique<appserver::TAppServerConnection>(host_, port_, timeouts_);
    connection_->SetCancelFd(cancelFd_);
    api_ = std::make_unique<appserver::AppServerApi>(*connection_);
  }
  return *connection_;
}

appserver::AppServerApi &TWorkerContext::Api() {
  Connection();
  return *api_;
}

TAutoAnswerStore &TWorkerContext::Answers() {
  if (!answers_) {
    // If opening throws, answers_ stays null and the next call tries again. The store is built on
    // *db_, so the database must be in place first.
    db_.emplace(OpenClientDatabase(appDir_));
    answers_ = std::make_unique<TAutoAnswerStore>(*db_);
  }
  return *answers_;
}

TDataModule2::TDataModule2(std::filesystem::path appDir, UiDispatcher &ui,
                           appserver::TAppServerTimeouts timeouts, QObject *parent)
    : QObject(parent), appDir_(std::move(appDir)), ui_(ui), timeouts_(timeouts) {
  setObjectName("DataModule2");
  // Started in the constructor body, when every member the loop uses has been built.
  worker_ = std::thread([this, alive = std::weak_ptr<int>(alive_)] { WorkerLoop(alive); });
}

TDataModule2::~TDataModule2() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the worker cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  closing_.Signal(); // a job waiting on the server gives up at once
  alive_.reset();    // completions still queued on the UI thread are dropped
  worker_.join();
}

void TDataModule2::Run(Job job, Done done, std::weak_ptr<void> owner) {
  // Counts jobs from queueing to completion, so three overlapping jobs give one BusyChanged(true)
  // and one BusyChanged(false).
  if (++outstanding_ == 1) {
    emit BusyChanged(true);
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(job), std::move(done), std::move(owner)});
  }
  wake_.notify_one();
}

void TDataModule2::WorkerLoop(const std::weak_ptr<int> &alive) {
  TWorkerContext context(appDir_, timeouts_, closing_.Fd());
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    TJobResult result;
    try {
      item.job(context);
    } catch (const appserver::AppServerError &e) {
      result.Error = e.what();
      result.ConnectFailed = e.GetKind() == appserver::AppServerError::Kind::Connect;
    } catch (const std::exception &e) {
      result.Error = e.what();
    }
    if (!result.Ok()) {
      qDebug() << "morvane: a server or database step failed:" << result.Error.c_str();
    }
    // Posted after a failure as well, since the count must fall for each job. The alive test runs
    // on the UI thread, where the module is also destroyed, so it still holds when Finished is
    // called.
    ui_.Post([this, alive, done = std::move(item.done), owner = std::move(item.owner), result] {
      if (alive.lock()) {
        Finished(done, owner, result);
      }
    });
  }
}

void TDataModule2::Finished(const Done &done, const std::weak_ptr<void> &owner,
                            const TJobResult &result) {
  // The completion runs before the count drops: one that queues a further job moves it from 1 to 2
  // and back to 1, and the module stays busy throughout.
  if (done && !owner.expired()) {
    done(result);
  }
  if (--outstanding_ == 0) {
    emit BusyChanged(false);
  }
}

} // namespace zarvelin::morvane
