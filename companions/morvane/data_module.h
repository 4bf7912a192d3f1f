#pragma once
// TDataModule2: the message manager's data. One connection to the
// application server and the local client database, both used only on the
// module's worker thread, so that neither a slow server nor another
// program's database lock ever holds up the windows.
//
// Run queues work for the worker; the jobs run one at a time, in the order
// they were queued, and each one's completion comes back to the UI thread
// through the UiDispatcher. While any job is out the module is busy, and the
// windows disable their commands.
//
// A completion is dropped when the owner token it was queued with has
// expired (the window that asked for it is gone), and when the module is
// being destroyed.
//
// Thread: built, used and destroyed on the UI thread; the jobs run on the
// worker thread, the completions on the UI thread.
#include "shared/appserver/app_server_api.h"
#include "shared/appserver/app_server_connection.h"
#include "shared/base/socket_io.h"
#include "shared/base/ui_dispatcher.h"
#include "shared/storage/auto_answer_store.h"
#include "shared/storage/database.h"

#include <QObject>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zarvelin::morvane {

// What a job may use, on the worker thread.
class TWorkerContext {
public:
  // `cancelFd` (-1 for none) cuts the server's waits short once readable.
  TWorkerContext(const std::filesystem::path &appDir, appserver::TAppServerTimeouts timeouts,
                 int cancelFd = -1);
  ~TWorkerContext();

  // Connects to `host`:`port` from now on (a new connection when it differs).
  void SetEndpoint(const std::string &host, std::uint16_t port);
  appserver::TAppServerConnection &Connection();
  appserver::AppServerApi &Api();
  // The automatic-answer table of the client database, opened on first use
  // (mode 0600). Throws DatabaseError when it cannot be opened.
  TAutoAnswerStore &Answers();

private:
  std::filesystem::path appDir_;
  appserver::TAppServerTimeouts timeouts_;
  int cancelFd_ = -1;
  std::string host_;
  std::uint16_t port_ = 0;
  std::unique_ptr<appserver::TAppServerConnection> connection_;
  std::unique_ptr<appserver::AppServerApi> api_;
  std::optional<Database> db_;
  std::unique_ptr<TAutoAnswerStore> answers_;
};

// The outcome of a job: empty error text when it ran through.
struct TJobResult {
  std::string Error;
  bool ConnectFailed = false; // the server could not be reached
  bool Ok() const { return Error.empty(); }
};

class TDataModule2 : public QObject {
  Q_OBJECT
public:
  // `ui` carries the completions to the UI thread; it must outlive the
  // module.
  TDataModule2(std::filesystem::path appDir, UiDispatcher &ui,
               appserver::TAppServerTimeouts timeouts = {}, QObject *parent = nullptr);
  // Drops the pending jobs, cuts the running one's wait for the server
  // short (through the connection's cancel descriptor) and joins the
  // worker, which then ends at once.
  ~TDataModule2() override;

  using Job = std::function<void(TWorkerContext &)>;
  using Done = std::function<void(const TJobResult &)>;

  // Queues `job`; `done` runs on the UI thread afterwards unless `owner` has
  // expired by then. An exception thrown by the job becomes the result's
  // error text.
  void Run(Job job, Done done, std::weak_ptr<void> owner);

  bool Busy() const { return outstanding_ > 0; }
  const std::filesystem::path &AppDir() const { return appDir_; }

signals:
  void BusyChanged(bool busy);

private:
  struct Item {
    Job job;
    Done done;
    std::weak_ptr<void> owner;
  };
  void WorkerLoop(const std::weak_ptr<int> &alive);
  void Finished(const Done &done, const std::weak_ptr<void> &owner, const TJobResult &result);

  std::filesystem::path appDir_;
  UiDispatcher &ui_;
  appserver::TAppServerTimeouts timeouts_;
  int outstanding_ = 0; // UI thread only
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  // Signalled at close: readable for every wait of the server connection.
  WakeEvent closing_;
  std::thread worker_;
};

} // namespace zarvelin::morvane
