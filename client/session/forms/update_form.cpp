#include "client/session/forms/update_form.h"

#include "client/translation/multilanguage.h"
#include "shared/platform/http_download.h"

#include <nettle/sha2.h>

#include <QCloseEvent>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <cctype>
#include <climits>

namespace zarvelin {

namespace {

constexpr Millis kThreadPollMs = 20;

std::string Hex(const std::uint8_t *data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// The progress bar counts in int; longer files are shown in proportion.
int BarValue(std::int64_t value, std::int64_t maximum) {
  if (maximum <= INT_MAX) {
    return static_cast<int>(value);
  }
  return static_cast<int>(value / (maximum / INT_MAX + 1));
}

} // namespace

std::string ParseUpdateDigest(const std::string &text) {
  if (text.size() < 64) {
    return {};
  }
  std::string digest;
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return {};
    }
    digest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digest;
}

std::string FileSha256(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return {};
  }
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::array<char, 65536> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    const std::streamsize n = in.gcount();
    if (n > 0) {
      sha256_update(&ctx, static_cast<std::size_t>(n),
                    reinterpret_cast<const std::uint8_t *>(buffer.data()));
    }
  }
  if (in.bad()) {
    return {};
  }
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return Hex(digest.data(), digest.size());
}

void TUpdateProgress::Started(std::int64_t length) {
  if (length > 0) {
    Status = kUpdateDownloadingText;
    Maximum = length;
  } else {
    Status = kUpdateNoLengthText;
  }
}

void TUpdateProgress::Ended() {
  Status = Position == Maximum ? kUpdateDoneText : kUpdateFailedText;
}

void TUpdateProgress::Failed() {
  Status = kUpdateFailedText;
  Position = 0;
}

// ---- TUpdateThread ----

TUpdateThread::TUpdateThread(std::string url, std::filesystem::path file, std::ofstream &out,
                             std::atomic<bool> &active, Events events)
    : url_(std::move(url)), file_(std::move(file)), out_(out), active_(active),
      events_(std::move(events)) {
  thread_ = std::thread([this] { Execute(); });
}

TUpdateThread::~TUpdateThread() {
  Join();
}

void TUpdateThread::Join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void TUpdateThread::Execute() {
  bool started = false;
  HttpDownloadCallbacks callbacks;
  callbacks.Started = [this, &started](std::int64_t length) {
    started = true;
    connected_ = true;
    active_ = true;
    events_.Started(length);
  };
  callbacks.Progress = [this](std::int64_t received) {
    events_.Progress(received);
    return active_.load();
  };
  callbacks.Body = [this](const std::uint8_t *data, std::size_t size) {
    out_.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out_);
  };
  HttpDownloadResult result;
  if (IsHttpAddress(url_)) {
    result = HttpDownload(url_, callbacks);
  } else {
    result.Error = "not an http or https address";
  }
  out_.close();
  active_ = false;
  connected_ = false;
  if (started) {
    events_.Ended();
  }
  std::error_code ec;
  if (!result.Ok) {
    qDebug() << "update download failed:" << QString::fromStdString(result.Error);
    const bool aborted = result.Aborted;
    if (!aborted) {
      std::filesystem::remove(file_, ec);
    }
    events_.Failed(aborted);
    finished_ = true;
    return;
  }
  std::string digestText;
  const HttpDownloadResult digest =
      HttpDownloadText(url_ + ".sha256", kUpdateDigestLimit, &digestText);
  const std::string expected = digest.Ok ? ParseUpdateDigest(digestText) : std::string();
  const bool verified = !expected.empty() && FileSha256(file_) == expected;
  if (verified) {
    std::filesystem::permissions(file_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  } else {
    qDebug() << "update download not verified:"
             << (digest.Ok ? "digest mismatch" : QString::fromStdString(digest.Error));
    std::filesystem::remove(file_, ec);
  }
  events_.Downloaded(verified && !ec);
  finished_ = true;
}

// ---- TfrmUpdate ----

TfrmUpdate::TfrmUpdate(TUpdateEnv env, std::string url)
    : QWidget(nullptr, Qt::Window), env_(std::move(env)), url_(std::move(url)) {
  setObjectName("frmUpdate");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("更新程序");
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  // The status may name the server's download address: shown as it is.
  Label1->setTextFormat(Qt::PlainText);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setTextVisible(false);
  btnCancel = new QPushButton("取消", this);
  btnCancel->setObjectName("btnCancel");
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnCancel);
  auto *top = new QVBoxLayout(this);
  top->addWidget(Label1);
  top->addWidget(ProgressBar1);
  top->addLayout(buttons);
  resize(360, 120);

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("btnCancel", ComponentFamily::Button, btnCancel);
  translator->SetActive(true);
  connect(btnCancel, &QPushButton::clicked, this, &QWidget::close);

  // The file is created (emptied) with the window.
  file_ = env_.AppDir / "update";
  out_.open(file_, std::ios::binary | std::ios::trunc);
  Refresh();
}

TfrmUpdate::~TfrmUpdate() {
  if (timer_ != 0 && env_.Timers != nullptr) {
    env_.Timers->Stop(timer_);
  }
  // Normally the close has waited already; a window destroyed otherwise
  // (the program ends) stops the transfer and waits here.
  active_ = false;
  thread_.reset();
}

void TfrmUpdate::Refresh() {
  Label1->setText(QString::fromStdString(progress_.Status));
  ProgressBar1->setMaximum(BarValue(progress_.Maximum, progress_.Maximum));
  ProgressBar1->setValue(
      BarValue(std::min(progress_.Position, progress_.Maximum), progress_.Maximum));
  if (env_.Shown) {
    env_.Shown(progress_);
  }
}

void TfrmUpdate::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  if (thread_ || closing_) {
    return;
  }
  QPointer<TfrmUpdate> self(this);
  auto post = [self](std::function<void(TfrmUpdate &)> fn) {
    QMetaObject::invokeMethod(
        self.data(),
        [self, fn = std::move(fn)] {
          if (self) {
            fn(*self);
          }
        },
        Qt::QueuedConnection);
  };
  TUpdateThread::Events events;
  events.Started = [post](std::int64_t length) {
    post([length](TfrmUpdate &w) {
      w.progress_.Started(length);
      w.Refresh();
    });
  };
  events.Progress = [post](std::int64_t received) {
    post([received](TfrmUpdate &w) {
      w.progress_.Progress(received);
      w.Refresh();
    });
  };
  events.Ended = [post] {
    post([](TfrmUpdate &w) {
      w.progress_.Ended();
      w.Refresh();
      w.raise();
    });
  };
  events.Downloaded = [post](bool verified) {
    post([verified](TfrmUpdate &w) { w.Downloaded(verified); });
  };
  events.Failed = [post](bool) { post([](TfrmUpdate &w) { w.TransferFailed(); }); };
  thread_ = std::make_unique<TUpdateThread>(url_, file_, out_, active_, std::move(events));
}

void TfrmUpdate::Downloaded(bool verified) {
  finished_ = verified;
  if (!verified) {
    progress_.Status = kUpdateFailedText;
    Refresh();
  }
  close();
}

void TfrmUpdate::TransferFailed() {
  progress_.Failed();
  active_ = false;
  btnCancel->setEnabled(true);
  Refresh();
}

void TfrmUpdate::closeEvent(QCloseEvent *event) {
  if (closed_) {
    QWidget::closeEvent(event);
    return;
  }
  event->ignore();
  inCloseEvent_ = true;
  BeginClose();
  inCloseEvent_ = false;
  // Closed at once (nothing to wait for): this very close goes through.
  if (closed_) {
    event->accept();
  }
}

void TfrmUpdate::BeginClose() {
  if (closing_) {
    return;
  }
  if (thread_ && thread_->Connected()) {
    QPointer<TfrmUpdate> self(this);
    auto answer = [self](bool ok) {
      if (!self || !ok || self->closing_) {
        return;
      }
      self->closing_ = true;
      self->active_ = false;
      self->timer_ = self->env_.Timers->Start(kUpdateClosePauseMs, false, [self] {
        if (self) {
          self->timer_ = 0;
          self->WaitForThread();
        }
      });
    };
    if (env_.AskClose) {
      env_.AskClose(kUpdateCloseQuestion, answer);
    } else {
      auto *box = new QMessageBox(QMessageBox::Question, "提示", kUpdateCloseQuestion,
                                  QMessageBox::Ok | QMessageBox::Cancel, this);
      box->setAttribute(Qt::WA_DeleteOnClose);
      connect(box, &QMessageBox::finished, this,
              [box, answer](int) { answer(box->clickedButton() == box->button(QMessageBox::Ok)); });
      box->open();
    }
    return;
  }
  closing_ = true;
  active_ = false;
  WaitForThread();
}

void TfrmUpdate::WaitForThread() {
  if (thread_ && !thread_->Finished()) {
    QPointer<TfrmUpdate> self(this);
    timer_ = env_.Timers->Start(kThreadPollMs, false, [self] {
      if (self) {
        self->timer_ = 0;
        self->WaitForThread();
      }
    });
    return;
  }
  if (thread_) {
    thread_->Join();
  }
  if (out_.is_open()) {
    out_.close();
  }
  EndClose();
}

void TfrmUpdate::EndClose() {
  closed_ = true;
  const bool finished = finished_;
  auto closeClient = env_.CloseClient;
  if (env_.Timers != nullptr) {
    env_.Timers->Start(kUpdateClosePauseMs, false, [closeClient, finished] {
      if (closeClient) {
        closeClient(finished);
      }
    });
  } else if (closeClient) {
    closeClient(finished);
  }
  if (!inCloseEvent_) {
    close();
  }
}

} // namespace zarvelin

namespace zarvelin {

TQtUpdateWindow::TQtUpdateWindow(TUpdateEnv env) : env_(std::move(env)) {}

TQtUpdateWindow::~TQtUpdateWindow() {
  delete window_.data();
}

void TQtUpdateWindow::ShowUpdate(const std::string &url) {
  if (!window_) {
    window_ = new TfrmUpdate(env_, url);
  }
  window_->show();
  window_->raise();
}

} // namespace zarvelin
