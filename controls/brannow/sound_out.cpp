/*
 * Feeds PCM blocks to an output device through a small ring of reusable buffers. Write claims a
 * free slot, copies the block into it and queues it; the device's completion callback frees the
 * slot, adds its length to the played count and wakes waiters. mu_ guards the queued flags, the
 * count and aborted_, and cv_ joins Write and Drain to the callback and to Abort. Nothing sets
 * aborted_ back, so an aborted object accepts no further blocks.
 */
#include "controls/brannow/sound_out.h"

#include <QDebug>

#include <algorithm>
#include <cstring>

namespace zarvelin {

// Completions run at once on the device's thread: they only mark a buffer
// free under the lock.
class SoundOut::Dispatcher final : public UiDispatcher {
public:
  Result Invoke(std::function<void()> work) override {
    work();
    return Result::Done;
  }
  void Post(std::function<void()> work) override { work(); }
  void Stop() override {}
  bool Stopping() const override { return false; }
};

SoundOut::SoundOut() : dispatcher_(std::make_unique<Dispatcher>()) {}

SoundOut::~SoundOut() {
  Close();
}

bool SoundOut::Open(AudioBackend &backend, const PcmSpec &spec) {
  const TdeWaveFormat format = TdeWaveFormat::Pcm(spec.channels, spec.rate, spec.bits);
  const MMResult r = backend.Open(
      AudioDirection::Output, kWaveMapper, format, *dispatcher_,
      [this](const AudioCompletion &done) {
        std::lock_guard lock(mu_);
        for (Slot &s : slots_) {
          // Slots are recognised by the address of their header, so they must not move while a
          // buffer is queued.
          if (&s.header == done.header && s.queued) {
            s.queued = false;
            played_ += s.header.bufferLength;
          }
        }
        cv_.notify_all();
      },
      stream_);
  if (r != mmr::kNoError) {
    stream_.reset();
    qDebug().noquote() << QStringLiteral(
                              "brannow: the sound is not heard: the output device does not open "
                              "(error %1)")
                              .arg(r);
    return false;
  }
  return true;
}

bool SoundOut::Write(const std::uint8_t *data, std::size_t size) {
  // An empty block queues nothing and reports only whether a device is open.
  if (!stream_ || size == 0)
    return static_cast<bool>(stream_);
  Slot *free = nullptr;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      if (aborted_)
        return true;
      for (Slot &s : slots_) {
        if (!s.queued) {
          free = &s;
          return true;
        }
      }
      return false;
    });
    if (aborted_)
      return false;
    // The slot is claimed under the lock but filled outside it: the device knows nothing of this
    // block until Add.
    free->queued = true;
  }
  // A used header is unprepared here, on the writing thread, before its bytes are replaced; the
  // callback leaves that work alone.
  if ((free->header.flags & kWhdrPrepared) != 0)
    stream_->Unprepare(free->header);
  free->bytes.assign(data, data + size);
  free->header = WaveHeader{};
  free->header.data = free->bytes.data();
  free->header.bufferLength = static_cast<std::uint32_t>(size);
  if (stream_->Prepare(free->header) != mmr::kNoError ||
      stream_->Add(free->header) != mmr::kNoError) {
    std::lock_guard lock(mu_);
    // No completion will come for a refused block, so without this Drain would wait for ever.
    free->queued = false;
    qDebug() << "brannow: the output device refused a sound block";
    return false;
  }
  return true;
}

bool SoundOut::Drain() {
  if (!stream_)
    return true;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return aborted_ ||
           std::none_of(slots_.begin(), slots_.end(), [](const Slot &s) { return s.queued; });
  });
  return !aborted_;
}

void SoundOut::Abort() {
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }
  cv_.notify_all();
}

std::uint64_t SoundOut::PlayedBytes() const {
  std::lock_guard lock(mu_);
  return played_;
}

void SoundOut::Close() {
  if (!stream_)
    return;
  // The reset hands every queued buffer back before the device closes.
  stream_->Reset();
  for (Slot &s : slots_) {
    if ((s.header.flags & kWhdrPrepared) != 0)
      stream_->Unprepare(s.header);
  }
  stream_->Close();
  stream_.reset();
}

} // namespace zarvelin
