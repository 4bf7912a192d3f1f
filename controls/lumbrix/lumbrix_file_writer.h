#pragma once
// The frame display control's file writer: the AVI recording, the WAV sound
// recording and the BMP photos are written on a thread of the control's own,
// so that the control's thread never waits on the disk.
//
// The control queues jobs that own copies of their bytes; the writer thread
// runs them in queue order against a file sink. A job's completion is handed
// back to the control's thread: it goes into a mailbox and the writer posts a
// call through the UiDispatcher that delivers the mailbox there.
//
// Thread: LumbrixFileSink runs on the writer thread only. LumbrixFileWriter's
// members are called on the control's thread; its jobs run on the writer
// thread; completions run on the control's thread (Deliver).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "controls/lumbrix/lumbrix_parts.h"
#include "shared/base/ui_dispatcher.h"

namespace zarvelin {

// Where the recordings and photos go. One sink is used by one writer thread
// at a time.
class LumbrixFileSink {
public:
  virtual ~LumbrixFileSink() = default;
  // Creates the AVI file (exclusive) with its two streams.
  virtual bool StartVideo(const std::filesystem::path &path, const TBitmapInfoHeader &picture) = 0;
  virtual void WriteFrame(std::span<const std::uint8_t> frame, bool keyFrame, Millis now) = 0;
  virtual void WriteSound(std::span<const std::uint8_t> pcm) = 0;
  // Writes the counts and closes; true when nothing was open.
  virtual bool StopVideo() = 0;
  // Writes a whole new file (exclusive); false when it exists or fails.
  virtual bool WriteFile(const std::filesystem::path &path,
                         std::span<const std::uint8_t> bytes) = 0;
};

// The sink of the running control: the video recorder and plain files.
class LumbrixDiskSink : public LumbrixFileSink {
public:
  bool StartVideo(const std::filesystem::path &path, const TBitmapInfoHeader &picture) override;
  void WriteFrame(std::span<const std::uint8_t> frame, bool keyFrame, Millis now) override;
  void WriteSound(std::span<const std::uint8_t> pcm) override;
  bool StopVideo() override;
  bool WriteFile(const std::filesystem::path &path, std::span<const std::uint8_t> bytes) override;

private:
  LumbrixVideoRecorder recorder_;
};

class LumbrixFileWriter {
public:
  // Sample bytes (frames, sound) allowed to wait in the queue; past it a
  // sample is refused, as a failed sample write is.
  static constexpr std::size_t kMaxQueuedBytes = 32u << 20;

  using Run = std::function<bool(LumbrixFileSink &)>;
  using Done = std::function<void(bool ok)>;

  // Run when the writer thread starts (on the control's thread) and as the
  // very last thing it does (on the writer thread); the library's unload
  // lock is taken and released there.
  struct ThreadHooks {
    std::function<void()> started;
    std::function<void()> ended;
  };

  LumbrixFileWriter(std::shared_ptr<LumbrixFileSink> sink, UiDispatcher &dispatcher,
                    ThreadHooks hooks = {});
  // Finishes without waiting; completions not yet delivered are dropped and
  // nothing more is posted (the dispatcher may go with the control).
  ~LumbrixFileWriter();
  LumbrixFileWriter(const LumbrixFileWriter &) = delete;
  LumbrixFileWriter &operator=(const LumbrixFileWriter &) = delete;

  // Queues a file step; `done` (may be empty) runs on the control's thread
  // with its result once the writer has run it, or with false when it was
  // abandoned. Starts the writer thread when it is not running.
  void Queue(Run run, Done done);
  // Queues a sample of `bytes` bytes without completion; false (nothing
  // queued) when the queue holds kMaxQueuedBytes already.
  bool QueueSample(Run run, std::size_t bytes);

  // Runs the completions that have come back, in order (control's thread).
  void Deliver();

  // Lets the writer finish every queued job and close what is open, by
  // itself: returns at once, and the thread ends alone however long the
  // disk takes. The completions still come back (Deliver) while this
  // writer lives. From then on it takes no more jobs (they complete with
  // false).
  void Finish();

  // Blocks until the queue is empty and the writer idle (tests).
  void WaitIdle();
  // Blocks until a finished writer has closed up (tests); false after
  // `timeout`.
  bool WaitFinished(std::chrono::milliseconds timeout);
  // The thread runs and has not been finished.
  bool Running() const { return thread_.joinable(); }

private:
  struct Core;
  struct Mailbox;
  void Start();

  std::shared_ptr<Core> core_;
  std::shared_ptr<Mailbox> mailbox_;
  ThreadHooks hooks_;
  std::thread thread_;
  bool finished_ = false; // Finish was called: no more jobs
};

} // namespace zarvelin
