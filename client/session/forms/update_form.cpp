/*
 * Downloads an update file on a worker thread, checks it against a separately fetched signature,
 * and reports at closing whether a verified file is ready. The worker writes through the window's
 * stream and watches its two flags, active_ and cancel_; its events travel back as queued calls on
 * the window's thread. Closing takes several steps: ask if a transfer is connected, raise the
 * flags, poll until the worker has finished, join it, and then call CloseClient with the outcome.
 */
#include "client/session/forms/update_form.h"

#include "client/translation/multilanguage.h"
#include "shared/base/ini_file.h"
#include "shared/platform/http_download.h"

#include <QCloseEvent>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <climits>

namespace zarvelin {

#ifndef ZARVELIN_UPDATE_PUBLISHER_KEY
#define ZARVELIN_UPDATE_PUBLISHER_KEY ""
#endif

namespace {

constexpr Millis kThreadPollMs = 20;

// The progress bar counts in int; longer files are shown in proportion.
int BarValue(std::int64_t value, std::int64_t maximum) {
  // Both bar values must be scaled by the same maximum. For 3,000,000,000 bytes the divisor is
  // 3,000,000,000 / 2,147,483,647 + 1 = 2, so the bar runs to 1,500,000,000 and half the file
  // shows as 750,000,000.
  if (maximum <= INT_MAX) {
    return static_cast<int>(value);
  }
  return static_cast<int>(value / (maximum / INT_MAX + 1));
}

} // namespace

// An entry in system.ini takes precedence over the compiled-in key. A missing key and an
// unreadable one both give nullopt, and the window then refuses to download.
std::optional<Ed25519Key> UpdatePublisherKey(const std::filesystem::path &appDir) {
  std::string text = IniFile(appDir / "system.ini").ReadString("Update", "PublisherKey", "");
  if (text.empty()) {
    text = ZARVELIN_UPDATE_PUBLISHER_KEY;
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::optional<Ed25519Key> key = ParseEd25519Key(text);
  if (!key) {
    // Never a fallback to another key: a mistyped one verifies nothing.
    qDebug() << "[Update] PublisherKey is not 64 hex digits";
  }
  return key;
}

void TUpdateProgress::Started(std::int64_t length) {
  // Without a positive length Maximum keeps its earlier value; only the status text changes.
  if (length > 0) {
    Status = kUpdateDownloadingText;
    Maximum = length;
  } else {
    Status = kUpdateNoLengthText;
  }
}

void TUpdateProgress::Ended() {
  // Judged by the byte count alone: 1000 of 1000 is done, 999 of 1000 is failed. The signature is
  // checked later and can still turn the result into a refusal.
  Status = Position == Maximum ? kUpdateDoneText : kUpdateFailedText;
}

void TUpdateProgress::Failed() {
  Status = kUpdateFailedText;
  Position = 0;
}

// ---- TUpdateThread ----

TUpdateThread::TUpdateThread(std::string url, std::filesystem::path file, std::ofstream &out,
                             std::atomic<bool> &active, const std::atomic<bool> &cancel,
                             Ed25519Key publisherKey, Events events)
    : url_(std::move(url)), file_(std::move(file)), out_(out), active_(active), cancel_(cancel),
      publisherKey_(publisherKey), events_(std::move(events)) {
  // Started in the body, when all members are initialised, because Execute uses them at once. The
  // stream and both flags are references, so their owner must outlive the join.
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
    // Clearing active_ or raising cancel_ ends the transfer at its next progress report.
    return active_.load() && !cancel_.load();
  };
  callbacks.Body = [this](const std::uint8_t *data, std::size_t size) {
    out_.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    // A failed write, such as on a full disk, leaves the stream false and is reported back to the
    // download.
    return static_cast<bool>(out_);
  };
  // The cancel also ends a transfer still waiting for its headers, which
  // TransferActive (set again when they come) cannot.
  HttpDownloadOptions options;
  options.Cancel = &cancel_;
  HttpDownloadResult result;
  if (IsHttpAddress(url_)) {
    result = HttpDownload(url_, callbacks, options);
  } else {
    result.Error = "not an http or https address";
  }
  // Closing flushes the buffered bytes to disk; the signature check below reads the file by its
  // path and would otherwise miss them.
  out_.close();
  active_ = false;
  // From here on a close no longer asks the user, although the signature may still be being
  // fetched or checked.
  connected_ = false;
  if (started) {
    events_.Ended();
  }
  std::error_code ec;
  // A cancel that arrives after the last byte still counts as a failure, so such a file does not
  // reach the check.
  if (!result.Ok || cancel_) {
    qDebug() << "update download failed:"
             << (result.Ok ? QString("cancelled") : QString::fromStdString(result.Error));
    const bool aborted = result.Aborted || cancel_;
    // A transfer that failed by itself has its file removed; an aborted one leaves the partial
    // file in place.
    if (!aborted) {
      std::filesystem::remove(file_, ec);
    }
    events_.Failed(aborted);
    // Set after the last event on each way out, since WaitForThread takes it as the sign that a
    // join will be short.
    finished_ = true;
    return;
  }
  std::string signatureText;
  // The signature sits beside the file under the same address plus ".sig". Passing the same
  // options lets cancel_ end this request too.
  const HttpDownloadResult signature =
      HttpDownloadText(url_ + ".sig", kUpdateSignatureLimit, &signatureText, options);
  std::string why;
  bool verified = false;
  if (!signature.Ok) {
    why = ".sig not fetched: " + signature.Error;
  } else if (const auto parsed = ParseEd25519Signature(signatureText); !parsed) {
    why = ".sig is not 128 hex digits";
  } else {
    verified = Ed25519VerifyFile(publisherKey_, file_, *parsed, &why);
  }
  if (cancel_) {
    // Cancelled while checking: the file stays as it is, never executable.
    qDebug() << "update cancelled before its check ended";
    events_.Failed(true);
    finished_ = true;
    return;
  }
  if (verified) {
    // Execute permission is given only after the signature matched, and to the owner alone.
    std::filesystem::permissions(file_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) {
      why = "mode 0700 not set: " + ec.message();
    }
  }
  // A file whose mode could not be set is removed just like an unverified one.
  if (!verified || ec) {
    qDebug() << "update program not run:" << QString::fromStdString(why);
    std::filesystem::remove(file_, ec);
  }
  // The remove above has overwritten ec, so a failed mode change is recognised by the text left in
  // why.
  events_.Downloaded(verified && why.empty());
  finished_ = true;
}

// ---- TfrmUpdate ----

TfrmUpdate::TfrmUpdate(TUpdateEnv env, std::string url)
    : QWidget(nullptr, Qt::Window), env_(std::move(env)), url_(std::move(url)) {
  setObjectName("frmUpdate");
  // The window deletes itself once a close is accepted, which is why the delayed callbacks hold a
  // QPointer and test it first.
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

  // The file is created (emptied) with the window; without a key to check
  // it against, nothing is fetched into it.
  file_ = env_.AppDir / "update";
  publisherKey_ = UpdatePublisherKey(env_.AppDir);
  if (publisherKey_) {
    out_.open(file_, std::ios::binary | std::ios::trunc);
  }
  Refresh();
}

TfrmUpdate::~TfrmUpdate() {
  if (timer_ != 0 && env_.Timers != nullptr) {
    env_.Timers->Stop(timer_);
  }
  // Normally the close has waited already; a window destroyed otherwise
  // (the program ends) stops the transfer and waits here.
  active_ = false;
  cancel_ = true;
  // Destroying the worker joins it. The flags must be raised before this, or the wait could last
  // for the rest of the download.
  thread_.reset();
}

void TfrmUpdate::Refresh() {
  Label1->setText(QString::fromStdString(progress_.Status));
  ProgressBar1->setMaximum(BarValue(progress_.Maximum, progress_.Maximum));
  // QProgressBar ignores a value above its maximum, so the position is capped; otherwise the bar
  // would stay at its old value.
  ProgressBar1->setValue(
      BarValue(std::min(progress_.Position, progress_.Maximum), progress_.Maximum));
  if (env_.Shown) {
    env_.Shown(progress_);
  }
}

void TfrmUpdate::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // A window can be shown more than once, but only the first show may start a worker; thread_
  // stays set after a failure, so showing it again does not retry.
  if (thread_ || closing_ || refused_) {
    return;
  }
  if (!publisherKey_) {
    Refuse(kUpdateNoPublisherKeyText);
    return;
  }
  QPointer<TfrmUpdate> self(this);
  // Wraps a call so that it runs later on the window's thread, which keeps progress_ and the
  // widgets out of the worker's hands. Calls still queued when the window is gone do nothing.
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
  // The aborted flag is dropped: the window ends up in the same state either way.
  events.Failed = [post](bool) { post([](TfrmUpdate &w) { w.TransferFailed(); }); };
  thread_ = std::make_unique<TUpdateThread>(url_, file_, out_, active_, cancel_, *publisherKey_,
                                            std::move(events));
}

void TfrmUpdate::Downloaded(bool verified) {
  // A close the user asked for first stands: nothing runs.
  if (closing_ || cancel_) {
    return;
  }
  if (!verified) {
    Refuse(kUpdateBadSignatureText);
    return;
  }
  // finished_ must be set before close(), because EndClose hands its value to CloseClient.
  finished_ = true;
  close();
}

void TfrmUpdate::Refuse(const std::string &text) {
  // Keeps a later show event from starting a download or repeating the message. The window closes
  // only after the message has been answered.
  refused_ = true;
  finished_ = false;
  progress_.Status = kUpdateFailedText;
  Refresh();
  QPointer<TfrmUpdate> self(this);
  auto done = [self] {
    if (self) {
      self->close();
    }
  };
  if (env_.Tell) {
    env_.Tell(text, done);
    return;
  }
  auto *box = new QMessageBox(QMessageBox::Warning, "提示", QString::fromStdString(text),
                              QMessageBox::Ok, this);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, done);
  box->open();
}

void TfrmUpdate::TransferFailed() {
  // The window stays open with the failure text until the user closes it; finished_ is not set on
  // this path.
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
  // The first close is held back while BeginClose asks or waits, and EndClose later calls close()
  // again with closed_ set. inCloseEvent_ tells EndClose that it is running inside this event, so
  // it does not call close() from within it.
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
      // The question does not block, so the download may have finished and begun the close by
      // itself before the answer comes; closing_ then makes the answer void.
      if (!self || !ok || self->closing_) {
        return;
      }
      self->closing_ = true;
      self->active_ = false;
      self->cancel_ = true;
      self->timer_ = self->env_.Timers->Start(kUpdateClosePauseMs, false, [self] {
        if (self) {
          // The timer has fired, so its id is cleared and the destructor will not stop it.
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
  // Not (or no longer) connected: before the start, after the end, or
  // waiting for the headers; whatever comes later starts nothing.
  closing_ = true;
  active_ = false;
  cancel_ = true;
  WaitForThread();
}

void TfrmUpdate::WaitForThread() {
  // Polls every 20 ms instead of joining at once, so the window keeps responding while the worker
  // winds down.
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
  // The worker closes the stream itself; this covers a window closed before a worker was started.
  if (out_.is_open()) {
    out_.close();
  }
  EndClose();
}

void TfrmUpdate::EndClose() {
  closed_ = true;
  // Copied to locals because the window may be deleted before the pause ends. This timer's id is
  // not kept in timer_, so the destructor does not stop it and CloseClient still gets its call.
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
  // The pointer is null once the window has closed and deleted itself, and deleting null does
  // nothing.
  delete window_.data();
}

void TQtUpdateWindow::ShowUpdate(const std::string &url) {
  // While a window exists it is only brought to the front and the new url is ignored; after it has
  // gone, the next call creates one with the url given then.
  if (!window_) {
    window_ = new TfrmUpdate(env_, url);
  }
  window_->show();
  window_->raise();
}

} // namespace zarvelin
