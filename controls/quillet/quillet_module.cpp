/*
 * Builds, runs and tears down the control's shared module object, with the peer cache and the
 * queue that carries slow network work off the calling thread. The constructor wires hub, codec
 * fetch, link and transport in dependency order, and Stop undoes this while the parts still needed
 * are alive. Login and host name lookups become jobs that one worker takes in order, so a login
 * queued after a lookup sees its result. Scalars, jobs and the contents of peer records have a
 * mutex each; jobs run with none of them held.
 */
#include "controls/quillet/quillet_module.h"

#include <QMessageBox>

#include <arpa/inet.h>
#include <cstdlib>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "controls/quillet/quillet_codec_fetch.h"
#include "controls/quillet/quillet_handlers.h"
#include "controls/quillet/quillet_hub.h"
#include "controls/quillet/quillet_link.h"
#include "controls/quillet/quillet_transport.h"
#include "shared/base/ini_file.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/record.h"

namespace zarvelin::quillet {

namespace {

// Atomic because CurrentModule may be called from other threads; gOwned beside it holds the
// ownership and is touched in start and stop alone.
std::atomic<QuilletModule *> gModule{nullptr};
std::unique_ptr<QuilletModule> gOwned;

constexpr std::size_t kNickNameOffset = 28;
constexpr std::size_t kNickNameCapacity = 40;
constexpr std::size_t kUserIdOffset = 8;

// Must run on the GUI thread, as it makes a widget. The box is on the heap since show() returns at
// once, and it deletes itself when closed; plain text format makes markup in the text appear
// literally.
void ShowBox(const std::string &text) {
  auto *box = new QMessageBox(QMessageBox::Warning, QString(), QString::fromStdString(text));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextFormat(Qt::PlainText);
  box->show();
}

std::string Trim(const std::string &s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    return {};
  }
  const auto e = s.find_last_not_of(" \t\r\n");
  // Both ends are inclusive, hence the + 1: for "  a b " b is 2 and e is 4, so three characters
  // are kept.
  return s.substr(b, e - b + 1);
}

} // namespace

std::string ResolveHostName(const std::string &name) {
  std::string host = Trim(name);
  if (host.empty()) {
    char buf[256] = {};
    // One byte is held back so that the zeroed buffer stays terminated even if the name is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) {
      return {};
    }
    host = buf;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return {};
  }
  std::string out;
  char text[INET_ADDRSTRLEN] = {};
  const auto *in = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
    out = text;
  }
  ::freeaddrinfo(res);
  return out;
}

std::filesystem::path QuilletFolder() {
  if (const char *dir = std::getenv("ZARVELIN_QUILLET_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  std::filesystem::path base;
  if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / "zarvelin" / "quillet";
}

void PrepareQuilletFolder(const std::filesystem::path &folder) {
  // Errors are collected here and not examined, so a folder that cannot be made does not throw at
  // this point.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  for (const char *sub : {"lib", "tmp"}) {
    std::filesystem::create_directories(folder / sub, ec);
    ::chmod((folder / sub).c_str(), 0700);
  }
  const auto ini = folder / "Quillet.ini";
  // An existing file is left alone, which keeps the settings already in it.
  if (!std::filesystem::exists(ini, ec)) {
    IniFile f(ini);
    f.WriteString("Quillet", "DefaultServer", "");
    f.WriteString("Quillet", "CodecUrl", "");
    f.WriteString("Quillet", "CodecSha256", "");
    f.UpdateFile();
  }
}

QuilletModule::QuilletModule(QuilletOptions options) : options_(std::move(options)) {
  folder_ = options_.folder.empty() ? QuilletFolder() : options_.folder;
  PrepareQuilletFolder(folder_);
  std::string defaultServer;
  {
    IniFile ini(folder_ / "Quillet.ini");
    defaultServer = ini.ReadString("Quillet", "DefaultServer", "");
  }
  udpPort_ = options_.udpPort;
  clock_ = options_.clock != nullptr ? options_.clock : &SystemClock();
  if (options_.timers != nullptr) {
    timers_ = options_.timers;
  } else {
    ownTimers_ = std::make_unique<QtTimerService>();
    timers_ = ownTimers_.get();
  }
  sessions_ = options_.sessions ? options_.sessions() : std::make_unique<NoQuilletSessions>();
  // A factory that returns null gets the idle sessions too, so Sessions() has an object to refer
  // to.
  if (!sessions_) {
    sessions_ = std::make_unique<NoQuilletSessions>();
  }
  // Comes before the link, whose constructor takes the hub's dispatcher.
  hub_ = std::make_unique<TTempForm>(*this);
  // The hub's first step: the codec library, fetched on a worker when it
  // does not load and a download is configured.
  codec_ = std::make_unique<QuilletCodecFetch>(ReadCodecSource(folder_ / "Quillet.ini"),
                                               folder_ / "lib", options_.codecLoads);
  link_ = std::make_unique<TMyIdTCPClient>(
      hub_->Dispatcher(), [this](std::uint8_t code, std::vector<std::uint8_t> body) {
        HandleServerCommand(*this, code, body);
      });
  transport_ = std::make_unique<QuilletTransport>(*this);
  transport_->Open();
  hub_->StartTimer();
  if (!defaultServer.empty()) {
    // Resolved off the page's thread; a login asked meanwhile waits for it.
    ResolveServerAddress(std::move(defaultServer));
  }
}

QuilletModule::~QuilletModule() {
  Stop();
}

void QuilletModule::Stop() {
  // hub_ is reset as the last step and so marks a finished stop: the destructor's call after
  // StopControlModule returns here.
  if (!hub_) {
    return;
  }
  hub_->StopAll();
  {
    // The flag and the emptied queue change under one lock, so no job can slip in between. The
    // lock is released before the join, because the worker needs it to see the flag.
    std::lock_guard lock(jobsMu_);
    jobsStopped_ = true;
    jobs_.clear();
  }
  jobsCv_.notify_all();
  // Cuts a connect short; a name lookup still running ends by itself.
  connectCancel_.Signal();
  if (connectWorker_.joinable()) {
    // A running job uses link_ and hub_, so the worker has to end before either is taken down.
    connectWorker_.join();
  }
  codec_->Stop();
  try {
    // Runs while transport and link are still up. An exception is swallowed so that the remaining
    // teardown still happens.
    sessions_->EndAll();
  } catch (...) {
  }
  transport_->Close();
  link_->Disconnect();
  // What was queued still reaches the server, within the send bound.
  link_->WaitSent(std::chrono::milliseconds(TMyIdTCPClient::kSendTimeoutMs));
  ClearUserItems();
  hub_.reset();
}

std::string QuilletModule::ServerAddress() const {
  std::lock_guard lock(mu_);
  return server_;
}
void QuilletModule::SetServerAddress(std::string address) {
  std::lock_guard lock(mu_);
  server_ = std::move(address);
}
std::int32_t QuilletModule::TcpPort() const {
  std::lock_guard lock(mu_);
  return tcpPort_;
}
void QuilletModule::SetTcpPort(std::int32_t port) {
  std::lock_guard lock(mu_);
  tcpPort_ = port;
}
std::int32_t QuilletModule::UdpPort() const {
  std::lock_guard lock(mu_);
  return udpPort_;
}
void QuilletModule::SetUdpPort(std::int32_t port) {
  std::lock_guard lock(mu_);
  udpPort_ = port;
}
std::int32_t QuilletModule::OwnId() const {
  std::lock_guard lock(mu_);
  return ownId_;
}
void QuilletModule::SetOwnId(std::int32_t id) {
  std::lock_guard lock(mu_);
  ownId_ = id;
}

void QuilletModule::Notify(const std::string &text) {
  if (options_.notify) {
    options_.notify(text);
  } else {
    ShowBox(text);
  }
}

// Adds a peer or refreshes the one with the same id. A record of another size is ignored; one that
// fails to decode is still kept, with an empty nickname.
void QuilletModule::StoreUserItem(std::span<const std::uint8_t> record) {
  if (record.size() != TUserItem::kSize) {
    return;
  }
  auto entry = std::make_unique<PeerRecord>();
  entry->userId = ReadInt32(record, kUserIdOffset);
  entry->bytes.assign(record.begin(), record.end());
  if (auto item = TryDecodeRecord<TUserItem>(record)) {
    entry->nickName = PlainPeerName(item->NickName);
  }
  // 28 + 1 + 40 = 69 bytes have to fit in the record.
  static_assert(kNickNameOffset + 1 + kNickNameCapacity <= TUserItem::kSize);
  const std::int32_t id = entry->userId;
  if (PeerRecord *old = peers_.Find([&](const PeerRecord &p) { return p.userId == id; })) {
    std::lock_guard lock(peersOwnMu_);
    // Updated in place, so the list keeps its pointer and one entry per id.
    old->bytes = entry->bytes;
    old->nickName = entry->nickName;
    return;
  }
  std::lock_guard lock(peersOwnMu_);
  // The list holds a bare pointer; peersOwned_ keeps the record alive behind it.
  peers_.Add(entry.get());
  peersOwned_.push_back(std::move(entry));
}

std::optional<PeerRecord> QuilletModule::FindUserItem(std::int32_t userId) const {
  PeerRecord *p = peers_.Find([&](const PeerRecord &r) { return r.userId == userId; });
  if (p == nullptr) {
    return std::nullopt;
  }
  std::lock_guard lock(peersOwnMu_);
  // Returns a copy made under the lock, so bytes and nickname come from the same update.
  return *p;
}

void QuilletModule::ClearUserItems() {
  // The list is emptied first, so it does not hold pointers to records freed below.
  peers_.Clear();
  std::lock_guard lock(peersOwnMu_);
  peersOwned_.clear();
}

void QuilletModule::Login() {
  // Own id and IP are taken now, on the caller's thread; server address and port are read when the
  // job runs.
  auto packet = BuildLoginPacket(OwnId(), transport_->OwnPublic().ip);
  QueueConnectJob([this, packet = std::move(packet)] {
    // Read here, not when asked: a host name put before the login has been
    // resolved by now.
    const std::string host = ServerAddress();
    const std::int32_t port = TcpPort();
    bool up = false;
    // Checked before the narrowing cast, which would turn 65537 into port 1. A port out of range
    // drops the current link and ends in the failure message.
    if (port > 0 && port <= 65535) {
      up = link_->Connect(host, static_cast<std::uint16_t>(port), options_.connectTimeoutMs,
                          connectCancel_.Fd());
    } else {
      link_->Disconnect();
    }
    if (up) {
      link_->SendBuffer(packet.data(), packet.size());
    } else if (!connectCancel_.Signalled()) {
      // Shown on the page's thread; dropped once the module stops.
      hub_->Dispatcher().Post([this] { Notify(std::string(kConnectFailedText)); });
    }
  });
}

void QuilletModule::ResolveServerAddress(std::string name) {
  {
    // A dotted address needs no lookup: with nothing asked before it, it
    // is taken at once (the registrations of the start go to it).
    std::lock_guard lock(jobsMu_);
    in_addr literal{};
    const std::string trimmed = Trim(name);
    // With a lookup queued or running, a dotted address has to queue as well, or the older lookup
    // would finish later and overwrite it. An incomplete form such as "10.0.0" fails inet_pton and
    // goes to the worker.
    if (jobs_.empty() && !jobRunning_ && ::inet_pton(AF_INET, trimmed.c_str(), &literal) == 1) {
      SetServerAddress(trimmed);
      return;
    }
  }
  QueueConnectJob([this, name = std::move(name)] {
    // The lookup finishes before SetServerAddress takes its lock, so readers of the address are
    // not held up by slow DNS.
    SetServerAddress(options_.resolve ? options_.resolve(name) : ResolveHostName(name));
  });
}

void QuilletModule::QueueConnectJob(std::function<void()> job) {
  {
    std::lock_guard lock(jobsMu_);
    if (jobsStopped_) {
      return;
    }
    jobs_.push_back(std::move(job));
    // Tested under the lock, so two callers cannot both start a worker.
    if (!connectWorker_.joinable()) {
      connectWorker_ = std::thread([this] { ConnectLoop(); });
    }
  }
  // The worker and WaitConnectIdle share this condition; waking a single waiter could pick the
  // wrong one.
  jobsCv_.notify_all();
}

void QuilletModule::ConnectLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobsMu_);
      // Reached at start and after each job, once the job object and its captures are destroyed;
      // the notify lets WaitConnectIdle look again.
      jobRunning_ = false;
      jobsCv_.notify_all();
      jobsCv_.wait(lock, [this] { return jobsStopped_ || !jobs_.empty(); });
      // Stop wins over waiting jobs, which are dropped.
      if (jobsStopped_) {
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Set under the same lock as the pop, so an empty queue is not taken for idle while the job
      // is about to run.
      jobRunning_ = true;
    }
    try {
      job();
    } catch (...) {
      // A failed step is swallowed, as every control call's error is.
    }
  }
}

// Returns false on timeout. Called from inside a job it could only time out, since that job counts
// as running.
bool QuilletModule::WaitConnectIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(jobsMu_);
  return jobsCv_.wait_for(lock, timeout, [this] { return jobs_.empty() && !jobRunning_; });
}

void StartControlModule(QuilletOptions options) {
  if (gModule.load() != nullptr) {
    return;
  }
  gOwned = std::make_unique<QuilletModule>(std::move(options));
  // Published once construction has succeeded; if the constructor throws, CurrentModule stays null
  // and a later start can try again.
  gModule.store(gOwned.get());
  // Four registrations in a row, each after the keep-alive that goes out
  // only while a direct path is open (never at start).
  for (int i = 0; i < 4; ++i) {
    // Caught per round, so one failed send does not cancel the rest.
    try {
      gOwned->Transport().Timer1Timer();
    } catch (...) {
    }
  }
}

void StopControlModule() {
  QuilletModule *m = gModule.load();
  if (m == nullptr) {
    return;
  }
  // The pointer stays published during the stop, so code running meanwhile still finds the module;
  // it is cleared before the object is freed.
  m->Stop();
  gModule.store(nullptr);
  gOwned.reset();
}

QuilletModule *CurrentModule() {
  return gModule.load();
}

} // namespace zarvelin::quillet
