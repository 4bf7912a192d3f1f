#include "controls/lumbrix/lumbrix_file_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zarvelin {

// ---------------------------------------------------------------- disk sink

bool LumbrixDiskSink::StartVideo(const std::filesystem::path &path,
                                 const TBitmapInfoHeader &picture) {
  return recorder_.Start(path, picture);
}

void LumbrixDiskSink::WriteFrame(std::span<const std::uint8_t> frame, bool keyFrame, Millis now) {
  recorder_.WriteFrame(frame, keyFrame, now);
}

void LumbrixDiskSink::WriteSound(std::span<const std::uint8_t> pcm) {
  recorder_.WriteSound(pcm);
}

bool LumbrixDiskSink::StopVideo() {
  return recorder_.Stop();
}

bool LumbrixDiskSink::WriteFile(const std::filesystem::path &path,
                                std::span<const std::uint8_t> bytes) {
  return WriteNewFile(path, bytes);
}

// ---------------------------------------------------------------- writer

// Completions on their way to the control's thread. Shared with the posted
// calls, which may run after the writer is gone: `open` is read and cleared
// on the control's thread only.
struct LumbrixFileWriter::Mailbox {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool open = true;

  void Push(std::function<void()> item) {
    std::lock_guard lock(mu);
    items.push_back(std::move(item));
  }
  void DeliverAll() {
    while (open) {
      std::function<void()> item;
      {
        std::lock_guard lock(mu);
        if (items.empty())
          return;
        item = std::move(items.front());
        items.pop_front();
      }
      // One at a time: a completion may fire an event whose handler queues
      // more work or ends the control's recording.
      item();
    }
  }
};

// The state the writer thread shares with the control's thread. The thread
// holds it too, so a thread left behind by a drain never outlives it.
struct LumbrixFileWriter::Core {
  struct Job {
    Run run;
    Done done;
    std::size_t bytes = 0;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::size_t queuedBytes = 0;
  bool busy = false;
  Done inFlight; // the completion of the step the writer is in
  bool stopping = false;
  bool finished = false;
  // Set when the writer object goes: the dispatcher may be gone, so nothing
  // more is posted.
  bool leftBehind = false;
  std::function<void()> ended; // the thread's last act
  std::shared_ptr<LumbrixFileSink> sink;
  std::shared_ptr<Mailbox> mailbox;
  UiDispatcher *dispatcher = nullptr;

  // Under `mu`.
  void Complete(Done done, bool ok) {
    if (!done)
      return;
    mailbox->Push([done = std::move(done), ok] { done(ok); });
    if (!leftBehind)
      dispatcher->Post([mb = mailbox] { mb->DeliverAll(); });
  }

  static void Loop(const std::shared_ptr<Core> &core) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(core->mu);
        core->cv.wait(lock, [&] { return !core->queue.empty() || core->stopping; });
        if (core->queue.empty())
          break;
        job = std::move(core->queue.front());
        core->queue.pop_front();
        core->queuedBytes -= job.bytes;
        core->busy = true;
        core->inFlight = std::move(job.done);
      }
      bool ok = false;
      try {
        ok = job.run(*core->sink);
      } catch (...) {
        ok = false;
      }
      std::lock_guard lock(core->mu);
      core->busy = false;
      core->Complete(std::move(core->inFlight), ok);
      core->inFlight = nullptr;
      core->cv.notify_all();
    }
    // A recording still open when the writer stops is closed as far as it
    // got, so the file stays readable.
    try {
      core->sink->StopVideo();
    } catch (...) {
    }
    std::function<void()> ended;
    {
      std::lock_guard lock(core->mu);
      core->finished = true;
      ended = std::move(core->ended);
      core->cv.notify_all();
    }
    if (ended)
      ended();
  }
};

LumbrixFileWriter::LumbrixFileWriter(std::shared_ptr<LumbrixFileSink> sink,
                                     UiDispatcher &dispatcher, ThreadHooks hooks)
    : core_(std::make_shared<Core>()), mailbox_(std::make_shared<Mailbox>()),
      hooks_(std::move(hooks)) {
  core_->sink = std::move(sink);
  core_->mailbox = mailbox_;
  core_->dispatcher = &dispatcher;
}

LumbrixFileWriter::~LumbrixFileWriter() {
  mailbox_->open = false;
  {
    std::lock_guard lock(core_->mu);
    core_->leftBehind = true;
  }
  Finish();
}

void LumbrixFileWriter::Start() {
  if (thread_.joinable())
    return;
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = false;
    core_->finished = false;
    core_->ended = hooks_.ended;
  }
  if (hooks_.started)
    hooks_.started();
  try {
    thread_ = std::thread([core = core_] { Core::Loop(core); });
  } catch (...) {
    std::function<void()> ended;
    {
      std::lock_guard lock(core_->mu);
      ended = std::move(core_->ended);
    }
    if (ended)
      ended();
    throw;
  }
}

void LumbrixFileWriter::Queue(Run run, Done done) {
  if (finished_) {
    if (done) {
      mailbox_->Push([done = std::move(done)] { done(false); });
      core_->dispatcher->Post([mb = mailbox_] { mb->DeliverAll(); });
    }
    return;
  }
  Start();
  std::lock_guard lock(core_->mu);
  core_->queue.push_back({std::move(run), std::move(done), 0});
  core_->cv.notify_all();
}

bool LumbrixFileWriter::QueueSample(Run run, std::size_t bytes) {
  if (finished_)
    return false;
  {
    std::lock_guard lock(core_->mu);
    if (core_->queuedBytes + bytes > kMaxQueuedBytes)
      return false;
  }
  Start();
  std::lock_guard lock(core_->mu);
  core_->queue.push_back({std::move(run), Done(), bytes});
  core_->queuedBytes += bytes;
  core_->cv.notify_all();
  return true;
}

void LumbrixFileWriter::Deliver() {
  mailbox_->DeliverAll();
}

void LumbrixFileWriter::Finish() {
  finished_ = true;
  if (!thread_.joinable())
    return;
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
  }
  core_->cv.notify_all();
  // Never joined: the thread holds the core and ends by itself once the
  // queue is through, however long the disk takes.
  thread_.detach();
}

bool LumbrixFileWriter::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, timeout, [&] { return core_->finished; });
}

void LumbrixFileWriter::WaitIdle() {
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->queue.empty() && !core_->busy; });
}

} // namespace zarvelin
