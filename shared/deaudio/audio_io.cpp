/*
 * Keeps a wave stream supplied with headers and blocks from a small pool and passes each finished
 * buffer on to observers and events. The base class drives open and close and calls the derived
 * OpenDevice and CloseDevice; completions come back through Completion, which drops stale ones
 * before DeviceMessage sees them. On input, buffers circle: prepared, queued, recorded, reported,
 * queued again. On output, a block is copied, prepared, perhaps held back, played, reported and
 * returned to the pool. inUse_ ties the steps together, because a header counts as live while it
 * is listed there.
 */
#include "shared/deaudio/audio_io.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zarvelin {

namespace {

// Runs every step of a close, keeping the first error to report after the
// device has been let go in any case.
class FirstError {
public:
  // The device call is the argument, so it has already run when the result is looked at.
  // make_exception_ptr stores the error with its type E without throwing, which lets the later
  // close steps go on.
  template <class E> void Check(MMResult r, const char *context) {
    if (r != mmr::kNoError && !error_) {
      error_ = std::make_exception_ptr(E(MMResultText(r, context), r));
    }
  }
  void Rethrow() {
    if (error_) {
      std::rethrow_exception(error_);
    }
  }

private:
  std::exception_ptr error_;
};

} // namespace

// ---------------------------------------------------------------- TdeAudioIO

TdeAudioIO::TdeAudioIO(AudioBackend &backend, UiDispatcher &dispatcher)
    : backend_(backend), dispatcher_(dispatcher) {}

// The derived destructors call Close themselves, because CloseDevice is pure virtual by the time
// this one runs. Destroying alive_ turns completions still waiting in the dispatcher into no-ops.
TdeAudioIO::~TdeAudioIO() = default;

// An equal format returns before the active check, so setting the same format again on an open
// component does not throw.
void TdeAudioIO::SetFormat(const TdeWaveFormat &format) {
  if (format.Equals(format_)) {
    return;
  }
  if (active_) {
    throw EACMAudioIOError("Cannot perform this action while active.");
  }
  format_.Assign(format);
}

void TdeAudioIO::Loaded() {
  if (autoOpen_) {
    SetActive(true);
  }
}

void TdeAudioIO::SetActive(bool value) {
  if (value) {
    Open();
  } else {
    Close();
  }
}

void TdeAudioIO::Open() {
  if (active_) {
    return;
  }
  // A failed open leaves its blocks in the pool, since Close does nothing while inactive; they are
  // freed here before the next attempt.
  FreePool();
  if (BeforeOpen) {
    // active_ is still false here, so the handler can change the format, device or buffer size for
    // this very open.
    BeforeOpen(this);
  }
  OpenDevice();
  // Set only once OpenDevice has returned: if it throws, the component stays inactive and
  // AfterOpen does not run.
  active_ = true;
  if (AfterOpen) {
    AfterOpen(this);
  }
}

void TdeAudioIO::Close() {
  if (!active_) {
    return;
  }
  if (BeforeClose) {
    // The component still counts as active here, so the handler can use it as an open one, for
    // instance to write.
    BeforeClose(this);
  }
  std::exception_ptr error;
  try {
    CloseDevice();
  } catch (...) {
    error = std::current_exception();
  }
  // Frees the memory after CloseDevice has taken the headers back from the device. The order
  // matters, because a queued header points into these blocks.
  FreePool();
  active_ = false;
  if (error) {
    // A device error skips AfterClose, though the component is inactive by now.
    std::rethrow_exception(error);
  }
  if (AfterClose) {
    AfterClose(this);
  }
}

std::uint8_t *TdeAudioIO::GetBuffer(std::uint32_t size) {
  PoolBlock *best = nullptr;
  for (PoolBlock &b : pool_) {
    if (!b.free || b.size < size) {
      continue;
    }
    if (b.size == size) {
      best = &b;
      break;
    }
    // A larger block serves only if its excess is below the requested size, so small requests do
    // not tie up big blocks. For size 100 with free blocks of 250, 180 and 150, the first is
    // passed over (excess 150), 180 is taken (80) and then replaced by 150 (50).
    std::uint32_t excess = b.size - size;
    if (excess < size && (best == nullptr || excess < best->size - size)) {
      best = &b;
    }
  }
  if (best != nullptr) {
    best->free = false;
    return best->mem.get();
  }
  PoolBlock b;
  try {
    b.mem = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
    // Room is reserved inside the try, so the push_back below cannot fail for lack of memory.
    // Growing the vector moves the owners, not the blocks, so pointers handed out earlier stay
    // valid.
    pool_.reserve(pool_.size() + 1);
  } catch (const std::bad_alloc &) {
    throw EACMAudioOutError("Cannot allocate global memory.");
  }
  b.size = size;
  pool_.push_back(std::move(b));
  ++poolAllocations_;
  return pool_.back().mem.get();
}

// Marks the block free for reuse; its memory stays until FreePool. A pointer that is not in the
// pool, null included, is ignored.
void TdeAudioIO::ReleaseBuffer(std::uint8_t *block) {
  for (PoolBlock &b : pool_) {
    if (b.mem.get() == block) {
      b.free = true;
      return;
    }
  }
}

// headers_ owns the headers for the pool's lifetime, while freeHeaders_ merely lists those ready
// for reuse. A reused header is cleared, so no flags or lengths of its last use remain.
WaveHeader *TdeAudioIO::GetHeader() {
  WaveHeader *h;
  if (!freeHeaders_.empty()) {
    h = freeHeaders_.back();
    freeHeaders_.pop_back();
  } else {
    try {
      headers_.push_back(std::make_unique<WaveHeader>());
    } catch (const std::bad_alloc &) {
      throw EACMAudioOutError("Cannot allocate global memory.");
    }
    ++poolAllocations_;
    h = headers_.back().get();
  }
  *h = WaveHeader{};
  return h;
}

void TdeAudioIO::ReleaseHeader(WaveHeader *header) {
  freeHeaders_.push_back(header);
}

void TdeAudioIO::FreePool() {
  pool_.clear();
  headers_.clear();
  freeHeaders_.clear();
  inUse_.clear();
  poolAllocations_ = 0;
}

// Also takes headers that are not in inUse_, such as pending output blocks, for which the erase
// does nothing. The result of Unprepare is ignored, so the header and block return to the pool
// either way.
void TdeAudioIO::DropHeader(WaveHeader *header) {
  if (stream_ && (header->flags & kWhdrPrepared)) {
    stream_->Unprepare(*header);
  }
  inUse_.erase(std::remove(inUse_.begin(), inUse_.end(), header), inUse_.end());
  ReleaseBuffer(header->data);
  ReleaseHeader(header);
}

int TdeAudioIO::DeviceFor(std::uint8_t deviceId) const {
  // The id byte is signed: 255 is the wave mapper (-1).
  int device = deviceId < 0x80 ? int{deviceId} : int{deviceId} - 0x100;
  if (device == kWaveMapper && !format_.IsPcm()) {
    device = 0;
  }
  return device;
}

MMResult TdeAudioIO::OpenStream(AudioDirection direction, int deviceId) {
  std::weak_ptr<int> alive = alive_;
  AudioCompletionFn fn = [this, alive](const AudioCompletion &c) {
    // Runs on the owner's thread; the component may be gone by then.
    if (alive.expired()) {
      return;
    }
    Completion(c);
  };
  return backend_.Open(direction, deviceId, format_, dispatcher_, std::move(fn), stream_);
}

// Both tests are needed. After a reopen, a new header may have the address of a freed one, which
// the generation tells apart; within one stream, inUse_ rules out headers already dropped.
// c.header is compared but not dereferenced.
bool TdeAudioIO::Current(const AudioCompletion &c) const {
  return stream_ && c.generation == stream_->Generation() &&
         std::find(inUse_.begin(), inUse_.end(), c.header) != inUse_.end();
}

// Without OnNotificationError, a std::exception from the handling ends here silently; other
// exception types pass on to the dispatcher.
void TdeAudioIO::Completion(const AudioCompletion &c) {
  if (!Current(c)) {
    return; // a stream closed since, or a header already let go
  }
  try {
    DeviceMessage(c);
  } catch (const std::exception &e) {
    if (OnNotificationError) {
      OnNotificationError(e);
    }
  }
}

// ---------------------------------------------------------------- TdeAudioIn

TdeAudioIn::TdeAudioIn(AudioBackend &backend, UiDispatcher &dispatcher)
    : TdeAudioIO(backend, dispatcher), subject_(this, &format_) {
  SetBufferCount(4);
  // The event is looked up when an error occurs, so it can be assigned after construction. If it
  // is unset, raise keeps the value the subject passed in.
  subject_.OnObserverError = [this](IdeAudioSubject *s, IdeAudioObserver *o,
                                    const std::exception &e, bool &raise) {
    if (OnObserverError) {
      OnObserverError(s, o, e, raise);
    }
  };
}

TdeAudioIn::~TdeAudioIn() {
  try {
    Close();
  } catch (const std::exception &) {
    // Going away either way.
  }
}

void TdeAudioIn::SetBufferSize(std::uint32_t value) {
  if (Active()) {
    throw EACMAudioIOError("Cannot perform this action while active.");
  }
  bufferSize_ = value;
}

void TdeAudioIn::SetDeviceId(std::uint8_t value) {
  if (Active()) {
    throw EACMAudioIOError("Cannot perform this action while active.");
  }
  deviceId_ = value;
}

void TdeAudioIn::SetBufferCount(std::uint8_t value) {
  if (value < 2) {
    throw EACMAudioIOError("Invalid input buffer size.");
  }
  TdeAudioIO::SetBufferCount(value);
}

void TdeAudioIn::OpenDevice() {
  std::uint16_t bits = format_.BitsPerSample();
  if (bits != 0) {
    std::uint32_t frame = static_cast<std::uint32_t>(bits / 8) * format_.Channels();
    // Rounds down to whole frames and keeps the result: 16-bit stereo has 4-byte frames, so 22050
    // becomes 22048. The test for more than 1 also avoids a modulo by zero when bits is below 8.
    if (autoAdjust_ && frame > 1) {
      bufferSize_ -= bufferSize_ % frame;
    }
    // Checks for whole samples, not frames: at 16 bits, 22051 bytes leave a remainder of 8 bits
    // and throw. The 64-bit product cannot overflow.
    if ((static_cast<std::uint64_t>(bufferSize_) * 8) % bits != 0) {
      throw EACMAudioInError("Invalid input buffer size.");
    }
  }
  CheckMMResult<EACMAudioInError>(OpenStream(AudioDirection::Input, DeviceFor(deviceId_)),
                                  "Error opening audio device for input.");
  try {
    for (int i = 0; i < BufferCount(); ++i) {
      WaveHeader *h = GetHeader();
      h->data = GetBuffer(bufferSize_);
      h->bufferLength = bufferSize_;
      // Listed before Prepare and Add, so that CloseDevice finds and drops the header if either of
      // them fails.
      inUse_.push_back(h);
      CheckMMResult<EACMAudioInError>(stream_->Prepare(*h), "Error preparing input header.");
      CheckMMResult<EACMAudioInError>(stream_->Add(*h), "Error adding input buffer.");
    }
    CheckMMResult<EACMAudioInError>(stream_->Start(), "Error opening audio device for input.");
  } catch (...) {
    // The device did open: close it again so that a later open can succeed.
    try {
      // Close would return at once here because active_ is not set yet, so the device is closed
      // directly. An error from this is swallowed and the one that stopped the open is thrown.
      CloseDevice();
    } catch (const std::exception &) {
    }
    throw;
  }
}

void TdeAudioIn::CloseDevice() {
  FirstError err;
  if (stream_) {
    // Reset comes first to make the device give up its queued buffers before they are unprepared
    // and released. Their completions then fail the Current test.
    err.Check<EACMAudioInError>(stream_->Reset(), "Error closing input device.");
    while (!inUse_.empty()) {
      DropHeader(inUse_.back());
    }
    err.Check<EACMAudioInError>(stream_->Close(), "Error closing input device.");
    stream_.reset();
  }
  inUse_.clear();
  err.Rethrow();
}

void TdeAudioIn::BufferRecorded(const std::uint8_t *buffer, std::uint32_t size) {
  // Points into the pool block itself, which DeviceMessage queues again after this returns, so the
  // contents hold for the duration of the notification.
  lastBuffer_ = buffer;
  lastBufferSize_ = size;
  subject_.Notify(&subject_, buffer, size);
  if (OnAudioRecorded) {
    OnAudioRecorded(this, buffer, size);
  }
}

// Runs a full unprepare, prepare and add round, clearing the flags in between. If a step throws,
// the header stays in inUse_ without being queued, and CloseDevice releases it.
void TdeAudioIn::Queue(WaveHeader *h) {
  CheckMMResult<EACMAudioInError>(stream_->Unprepare(*h), "Error unpreparing input header.");
  h->bufferLength = bufferSize_;
  h->bytesRecorded = 0;
  h->user = 0;
  h->flags = 0;
  h->loops = 0;
  CheckMMResult<EACMAudioInError>(stream_->Prepare(*h), "Error preparing input header.");
  CheckMMResult<EACMAudioInError>(stream_->Add(*h), "Error adding input buffer.");
}

void TdeAudioIn::DeviceMessage(const AudioCompletion &c) {
  WaveHeader *h = c.header;
  // Reached when a completion arrives while Open is still working and active_ is not yet set.
  if (!Active()) {
    DropHeader(h);
    return;
  }
  try {
    BufferRecorded(h->data, h->bytesRecorded);
  } catch (...) {
    // The buffer goes back to the device all the same, so a raising
    // observer does not drain the recording.
    if (Active() && Current(c)) {
      // If this throws too, its error replaces the one from the observer.
      Queue(h);
    }
    throw;
  }
  // An observer or event may have closed the component meanwhile; then the
  // header has been let go already.
  if (Active() && Current(c)) {
    Queue(h);
  }
}

// ---------------------------------------------------------------- TdeAudioOut

TdeAudioOut::TdeAudioOut(AudioBackend &backend, UiDispatcher &dispatcher)
    : TdeAudioIO(backend, dispatcher), subject_(this, &format_),
      observer_(this, [this](IdeAudioSubject *s, const std::uint8_t *b, std::uint32_t n) {
        AudioData(s, b, n);
      }) {
  SetBufferCount(0);
  subject_.OnObserverError = [this](IdeAudioSubject *s, IdeAudioObserver *o,
                                    const std::exception &e, bool &raise) {
    if (OnObserverError) {
      OnObserverError(s, o, e, raise);
    }
  };
}

TdeAudioOut::~TdeAudioOut() {
  try {
    Close();
  } catch (const std::exception &) {
  }
}

void TdeAudioOut::SetMaximumBuffers(std::uint32_t value) {
  if (Active()) {
    throw EACMAudioIOError("Cannot perform this action while active.");
  }
  maximumBuffers_ = value;
}

void TdeAudioOut::SetDeviceId(std::uint8_t value) {
  if (Active()) {
    throw EACMAudioIOError("Cannot perform this action while active.");
  }
  deviceId_ = value;
}

void TdeAudioOut::OpenDevice() {
  written_ = 0;
  // With BufferCount 2, blocks A and B are held in pending_, and the write of C sends A, B and C.
  // If C never comes, A and B stay unplayed until the close drops them.
  countdown_ = BufferCount();
  pending_.clear();
  CheckMMResult<EACMAudioOutError>(OpenStream(AudioDirection::Output, DeviceFor(deviceId_)),
                                   "Error opening audio device for output.");
  paused_ = false;
}

void TdeAudioOut::CloseDevice() {
  FirstError err;
  if (stream_) {
    err.Check<EACMAudioOutError>(stream_->Reset(), "Error closing output device.");
    // Pending headers are prepared but not in inUse_, so they need their own loop; DropHeader does
    // not remove them from pending_.
    while (!pending_.empty()) {
      WaveHeader *h = pending_.back();
      pending_.pop_back();
      DropHeader(h);
    }
    while (!inUse_.empty()) {
      DropHeader(inUse_.back());
    }
    err.Check<EACMAudioOutError>(stream_->Close(), "Error closing output device.");
    stream_.reset();
  }
  pending_.clear();
  inUse_.clear();
  paused_ = false;
  err.Rethrow();
}

void TdeAudioOut::Write(WaveHeader *h) {
  // Listed before Add, because Current would reject the completion of an unlisted header and its
  // block would not come back.
  inUse_.push_back(h);
  MMResult r = stream_->Add(*h);
  if (r != mmr::kNoError) {
    DropHeader(h);
    CheckMMResult<EACMAudioOutError>(r, "Error playing buffer.");
  }
  ++written_;
}

void TdeAudioOut::WriteBuffer(const std::uint8_t *buffer, std::uint32_t size) {
  if (!Active()) {
    throw EACMAudioOutError("Cannot perform this action while not active.");
  }
  if (size == 0) {
    return;
  }
  // The limit does not apply to blocks held back at the start. With BufferCount 4 and
  // MaximumBuffers 2, the fifth write sends all five; later ones are dropped until four have
  // finished and written_ is 1.
  if (countdown_ == 0 && maximumBuffers_ != 0 && written_ >= maximumBuffers_) {
    return; // too much is still playing: the block is dropped
  }
  WaveHeader *h = GetHeader();
  try {
    h->data = GetBuffer(size);
  } catch (...) {
    ReleaseHeader(h);
    throw;
  }
  // The data is copied, so the caller may reuse its buffer as soon as this returns.
  std::memcpy(h->data, buffer, size);
  h->bufferLength = size;
  h->loops = 1;
  MMResult r = stream_->Prepare(*h);
  if (r != mmr::kNoError) {
    ReleaseBuffer(h->data);
    ReleaseHeader(h);
    CheckMMResult<EACMAudioOutError>(r, "Error preparing output header.");
  }
  if (countdown_ > 0) {
    pending_.push_back(h);
    --countdown_;
    return;
  }
  while (!pending_.empty()) {
    WaveHeader *p = pending_.front();
    pending_.erase(pending_.begin());
    try {
      Write(p);
    } catch (...) {
      // Write has already dropped p, but h is in neither list yet and would be lost. Blocks still
      // pending wait for the next write.
      DropHeader(h);
      throw;
    }
  }
  Write(h);
}

void TdeAudioOut::Pause(bool value) {
  if (!Active()) {
    return;
  }
  if (value) {
    CheckMMResult<EACMAudioOutError>(stream_->Pause(),
                                     "An error occurred whilst trying to pause an output device");
  } else {
    CheckMMResult<EACMAudioOutError>(stream_->Restart(),
                                     "An error occurred whilst trying to restart an output device");
  }
  // Changed after the device call succeeded, so a failed call leaves the old state.
  paused_ = value;
}

void TdeAudioOut::BufferPlayed(const std::uint8_t *buffer, std::uint32_t size) {
  subject_.Notify(&subject_, buffer, size);
  if (OnAudioPlayed) {
    OnAudioPlayed(this, buffer, size);
  }
}

void TdeAudioOut::DeviceMessage(const AudioCompletion &c) {
  WaveHeader *h = c.header;
  auto finish = [&] {
    // Also when an observer raised: the header and its block go back to the
    // pool and the count of unfinished blocks drops.
    if (!Current(c)) {
      return; // closed meanwhile: already let go
    }
    // The result is kept until the header is released and counted off, so an error here does not
    // lose the block.
    MMResult r = stream_->Unprepare(*h);
    DropHeader(h);
    if (written_ > 0) {
      --written_;
    }
    CheckMMResult<EACMAudioOutError>(r, "Error unpreparing output header.");
  };
  if (Active()) {
    try {
      // The block still counts as unfinished during the handlers: with MaximumBuffers 1, a write
      // from OnAudioPlayed finds written_ at 1 and is dropped.
      BufferPlayed(h->data, h->bufferLength);
    } catch (...) {
      try {
        finish();
      } catch (const std::exception &) {
      }
      throw;
    }
  }
  finish();
}

void TdeAudioOut::AudioData(IdeAudioSubject * /*subject*/, const std::uint8_t *buffer,
                            std::uint32_t size) {
  // A source may keep sending while the output is closed; the test drops those blocks where
  // WriteBuffer would throw into the source's notification.
  if (Active()) {
    WriteBuffer(buffer, size);
  }
}

} // namespace zarvelin
