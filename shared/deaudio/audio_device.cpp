/*
 * Keeps a queue of caller-owned buffers between the public calls and a device that works in PCM,
 * encoding or decoding GSM on the way. A buffer is prepared, added, filled by DeliverInput or read
 * by PullOutput, then marked done and reported through the dispatcher, after which it can be
 * unprepared. Output buffers first wait in draining_ until CompletePlayed learns that their last
 * frame was heard. The public calls change the queue and flags under mu_; the device-side methods
 * touch the same state without locking, so their caller must hold it.
 */
#include "shared/deaudio/audio_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "shared/deaudio/acm_stream.h"

namespace zarvelin {

namespace {

// Numbers start at 1 and are unique across threads. Each completion carries its stream's number,
// which tells it apart from one of another stream that used the same header.
std::uint64_t NextGeneration() {
  static std::atomic<std::uint64_t> next{0};
  return ++next;
}

} // namespace

// A GSM stream runs the device in 16-bit mono PCM at the same rate, the form its codec takes.
// `device` is meaningful only on success.
MMResult DeviceFormatFor(const TdeWaveFormat &format, PcmSpec &device) {
  if (PcmSpecOf(format, device)) {
    return mmr::kNoError;
  }
  if (IsSupportedGsm(format)) {
    device = PcmSpec{format.SamplesPerSec(), 1, 16};
    return mmr::kNoError;
  }
  return mmr::kBadFormat;
}

QueuedAudioStream::QueuedAudioStream(AudioDirection direction, const TdeWaveFormat &format,
                                     const PcmSpec &device, UiDispatcher &dispatcher,
                                     AudioCompletionFn onDone)
    : direction_(direction), format_(format), device_(device), gsm_(format.IsGsm610()),
      generation_(NextGeneration()), dispatcher_(dispatcher), onDone_(std::move(onDone)) {
  if (gsm_) {
    codec_ = std::make_unique<TdeCodec>();
  }
}

std::size_t QueuedAudioStream::QueuedCount() const {
  std::lock_guard lock(mu_);
  // Buffers that were read completely but are still playing count as queued, as their owner does
  // not have them back yet.
  return queue_.size() + draining_.size();
}

MMResult QueuedAudioStream::Prepare(WaveHeader &header) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return mmr::kInvalidHandle;
  }
  // A nonzero result from BeforeOp ends the call with that code before any state changes. The
  // other operations use it the same way.
  if (MMResult r = BeforeOp(Op::Prepare)) {
    return r;
  }
  if (header.data == nullptr && header.bufferLength != 0) {
    return mmr::kInvalidParam;
  }
  header.flags |= kWhdrPrepared;
  return mmr::kNoError;
}

MMResult QueuedAudioStream::Unprepare(WaveHeader &header) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return mmr::kInvalidHandle;
  }
  if (MMResult r = BeforeOp(Op::Unprepare)) {
    return r;
  }
  // A queued buffer is still referenced by the stream, so it must come back, by completion or
  // Reset, before it can be unprepared.
  if (header.flags & kWhdrInQueue) {
    return mmr::kStillPlaying;
  }
  header.flags &= ~kWhdrPrepared;
  return mmr::kNoError;
}

MMResult QueuedAudioStream::Add(WaveHeader &header) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return mmr::kInvalidHandle;
  }
  if (MMResult r = BeforeOp(Op::Add)) {
    return r;
  }
  if (!(header.flags & kWhdrPrepared)) {
    return mmr::kUnprepared;
  }
  if (header.flags & kWhdrInQueue) {
    return mmr::kStillPlaying;
  }
  if (direction_ == AudioDirection::Input) {
    // A recording buffer must hold at least one whole block of the format.
    std::uint32_t block = gsm_ ? kGsmBlockAlign : device_.FrameBytes();
    // DeliverInput writes the first GSM block without checking the room, so this test is what
    // guarantees it fits.
    if (header.bufferLength < block) {
      return mmr::kInvalidParam;
    }
    header.bytesRecorded = 0;
  }
  header.flags = (header.flags & ~kWhdrDone) | kWhdrInQueue;
  // Only the pointer is stored. The header and its data must stay in place until the buffer is
  // marked done.
  queue_.push_back(&header);
  Wake();
  return mmr::kNoError;
}

MMResult QueuedAudioStream::Start() {
  std::lock_guard lock(mu_);
  if (closed_) {
    return mmr::kInvalidHandle;
  }
  if (MMResult r = BeforeOp(Op::Start)) {
    return r;
  }
  // Output needs no start, since PullOutput looks only at paused_ and closed_. Starting a running
  // input again succeeds without touching the device.
  if (direction_ == AudioDirection::Output || started_) {
    return mmr::kNoError;
  }
  if (MMResult r = DeviceStart()) {
    return r;
  }
  started_ = true;
  Wake();
  return mmr::kNoError;
}

MMResult QueuedAudioStream::Pause() {
  std::lock_guard lock(mu_);
  if (closed_) {
    return mmr::kInvalidHandle;
  }
  if (MMResult r = BeforeOp(Op::Pause)) {
    return r;
  }
  if (paused_) {
    return mmr::kNoError;
  }
  if (MMResult r = DevicePause()) {
    return r;
  }
  paused_ = true;
  Wake();
  return mmr::kNoError;
}

MMResult QueuedAudioStream::Restart() {
  std::lock_guard lock(mu_);
  if (closed_) {
    return mmr::kInvalidHandle;
  }
  if (MMResult r = BeforeOp(Op::Restart)) {
    return r;
  }
  if (!paused_) {
    return mmr::kNoError;
  }
  if (MMResult r = DeviceRestart()) {
    return r;
  }
  paused_ = false;
  Wake();
  return mmr::kNoError;
}

MMResult QueuedAudioStream::Reset() {
  Done done;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return mmr::kInvalidHandle;
    }
    if (MMResult r = BeforeOp(Op::Reset)) {
      return r;
    }
    // If the device refuses to stop, the queue stays as it was and no buffer is handed back.
    if (MMResult r = DeviceStop()) {
      return r;
    }
    if (direction_ == AudioDirection::Input) {
      started_ = false;
    }
    TakeAll(done);
    Wake();
  }
  // Completions are posted after mu_ is released, so the dispatcher is not entered with the lock
  // held.
  Post(done);
  return mmr::kNoError;
}

MMResult QueuedAudioStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return mmr::kInvalidHandle;
    }
    if (MMResult r = BeforeOp(Op::Close)) {
      return r;
    }
    // Close does not return buffers by itself: while any are queued or playing it fails, and Reset
    // has to hand them back first.
    if (!queue_.empty() || !draining_.empty()) {
      return mmr::kStillPlaying;
    }
    closed_ = true;
    Wake();
  }
  // Runs without the lock, after closed_ has made further calls return kInvalidHandle.
  Shutdown();
  return mmr::kNoError;
}

void QueuedAudioStream::Finish(WaveHeader *h, Done &done) {
  h->flags = (h->flags & ~kWhdrInQueue) | kWhdrDone;
  done.push_back(h);
}

// Draining buffers were queued before those in queue_, so taking them first keeps completions in
// queue order. A recording buffer keeps what it has so far in bytesRecorded; samples of an
// unfinished GSM block are dropped.
void QueuedAudioStream::TakeAll(Done &done) {
  for (auto &[h, end] : draining_) {
    Finish(h, done);
  }
  draining_.clear();
  for (WaveHeader *h : queue_) {
    Finish(h, done);
  }
  queue_.clear();
  offset_ = 0;
  gsmFill_ = 0;
  gsmPos_ = 0;
  if (codec_) {
    codec_->Reset();
  }
}

// Returns the number of frames lost for want of a buffer; all of them count as not taken over when
// the stream is not recording.
std::size_t QueuedAudioStream::DeliverInput(const std::uint8_t *pcm, std::size_t frames,
                                            Done &done) {
  if (!Recording() || closed_) {
    return 0;
  }
  if (!gsm_) {
    const std::uint32_t fb = device_.FrameBytes();
    std::size_t bytes = frames * fb;
    while (bytes > 0 && !queue_.empty()) {
      WaveHeader *h = queue_.front();
      // With 4-byte frames a 1002-byte buffer has 1000 usable bytes. 300 frames (1200 bytes) fill
      // it, and the remaining 200 bytes go to the next buffer or are reported as 50 lost frames.
      std::uint32_t usable = h->bufferLength / fb * fb;
      std::size_t n = std::min<std::size_t>(usable - h->bytesRecorded, bytes);
      std::memcpy(h->data + h->bytesRecorded, pcm, n);
      h->bytesRecorded += static_cast<std::uint32_t>(n);
      pcm += n;
      bytes -= n;
      if (h->bytesRecorded + fb > usable) {
        queue_.pop_front();
        Finish(h, done);
      }
    }
    return bytes / fb; // without a buffer the rest is lost, as at an overrun
  }
  std::size_t lost = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    // Samples collect across calls until a block of 320 is full. If no buffer is queued then, the
    // whole block is lost, so the result can exceed `frames` when earlier calls supplied part of
    // it.
    gsmPcm_[gsmFill_++] = static_cast<std::int16_t>(PcmSampleAt(pcm + 2 * i, 16));
    if (gsmFill_ < kGsmSamplesPerBlock) {
      continue;
    }
    gsmFill_ = 0;
    if (queue_.empty()) {
      lost += kGsmSamplesPerBlock;
      continue;
    }
    WaveHeader *h = queue_.front();
    codec_->EncodeBlock(gsmPcm_, h->data + h->bytesRecorded);
    h->bytesRecorded += kGsmBlockAlign;
    // Finishes the buffer as soon as another block would not fit, so the front buffer always has
    // room for one. A 200-byte buffer is done at 195 bytes.
    if (h->bytesRecorded + kGsmBlockAlign > h->bufferLength) {
      queue_.pop_front();
      Finish(h, done);
    }
  }
  return lost;
}

// Returns the frames written, possibly fewer than asked for; the rest of `pcm` is left untouched.
std::size_t QueuedAudioStream::PullOutput(std::uint8_t *pcm, std::size_t frames) {
  if (paused_ || closed_) {
    return 0;
  }
  std::size_t produced = 0;
  if (!gsm_) {
    const std::uint32_t fb = device_.FrameBytes();
    while (!queue_.empty()) {
      WaveHeader *h = queue_.front();
      std::uint32_t usable = h->bufferLength / fb * fb;
      if (offset_ < usable && produced < frames) {
        std::size_t n = std::min<std::size_t>((usable - offset_) / fb, frames - produced);
        std::memcpy(pcm + produced * fb, h->data + offset_, n * fb);
        offset_ += static_cast<std::uint32_t>(n * fb);
        produced += n;
      }
      if (offset_ < usable) {
        break;
      }
      queue_.pop_front();
      offset_ = 0;
      // Records the stream position just after the buffer's last frame. With 1000 frames pulled
      // before and 200 in this call, it is done once 1200 have played.
      draining_.emplace_back(h, framesPulled_ + produced);
    }
    framesPulled_ += produced;
    return produced;
  }
  while (produced < frames) {
    // Uses up decoded samples before decoding more, as a block of 320 may be spread over several
    // calls.
    if (gsmPos_ < gsmFill_) {
      std::size_t n = std::min<std::size_t>(gsmFill_ - gsmPos_, frames - produced);
      for (std::size_t i = 0; i < n; ++i) {
        PcmStoreSample(pcm + 2 * (produced + i), 16, gsmPcm_[gsmPos_ + i]);
      }
      gsmPos_ += static_cast<std::uint32_t>(n);
      produced += n;
      continue;
    }
    if (queue_.empty()) {
      break;
    }
    WaveHeader *h = queue_.front();
    std::uint64_t end = framesPulled_ + produced;
    if (offset_ + kGsmBlockAlign <= h->bufferLength) {
      codec_->DecodeBlock(h->data + offset_, gsmPcm_);
      offset_ += kGsmBlockAlign;
      gsmFill_ = kGsmSamplesPerBlock;
      gsmPos_ = 0;
      // The new block starts at the current position, so its last sample lies 320 frames further
      // on. A buffer too short for any block skips this and ends where the audio before it ends.
      end += kGsmSamplesPerBlock;
    }
    if (offset_ + kGsmBlockAlign > h->bufferLength) {
      // Every whole block of this buffer is decoded (a trailing part block
      // cannot be); it is done once its last samples have played.
      queue_.pop_front();
      offset_ = 0;
      draining_.emplace_back(h, end);
    }
  }
  framesPulled_ += produced;
  return produced;
}

// End positions never decrease along draining_, so the loop can stop at the first buffer still
// playing. playedFrames must count on the same scale as framesPulled_.
void QueuedAudioStream::CompletePlayed(std::uint64_t playedFrames, Done &done) {
  while (!draining_.empty() && draining_.front().second <= playedFrames) {
    WaveHeader *h = draining_.front().first;
    draining_.pop_front();
    Finish(h, done);
  }
}

// Packs the completions into a function that can run later, for example after the lock is
// released. It holds copies and a reference to the dispatcher but not the stream, so only the
// dispatcher has to outlive it.
std::function<void()> QueuedAudioStream::DeferredPost(Done &done) {
  std::vector<AudioCompletion> items;
  for (WaveHeader *h : done) {
    items.push_back(AudioCompletion{generation_, h});
  }
  done.clear();
  return [&dispatcher = dispatcher_, fn = onDone_, items = std::move(items)] {
    for (const AudioCompletion &c : items) {
      dispatcher.Post([fn, c] {
        if (fn) {
          fn(c);
        }
      });
    }
  };
}

void QueuedAudioStream::Post(Done &done) {
  for (WaveHeader *h : done) {
    AudioCompletion c{generation_, h};
    dispatcher_.Post([fn = onDone_, c] {
      if (fn) {
        fn(c);
      }
    });
  }
  done.clear();
}

} // namespace zarvelin
