/*
 * Converts audio blocks through one to three stages, going by way of PCM when the two formats have
 * no direct stream. AudioData receives a source's block, reopens the chain if the format differs,
 * and calls Convert, which passes each stage's output to the next and the last one's to the
 * observers and the event. Each stage gathers bytes until its stream has a whole block, so a call
 * may yield nothing and a later one more. The chain exists only while the converter is active, and
 * closing it discards gathered bytes.
 */
#include "shared/deaudio/audio_convertor.h"

#include <cfenv>
#include <cstring>

namespace zarvelin {

namespace {

// Masks every floating-point exception for its lifetime and restores the
// caller's environment afterwards, also when the conversion throws. The
// environment is per thread, so other threads are not affected.
class FpuMask {
public:
  // feholdexcept saves the environment, clears the status flags and makes exceptions non-stop; the
  // destructor puts the saved environment back. With `on` false neither happens.
  explicit FpuMask(bool on) : on_(on) {
    if (on_) {
      std::feholdexcept(&env_);
    }
  }
  ~FpuMask() {
    if (on_) {
      std::fesetenv(&env_);
    }
  }
  FpuMask(const FpuMask &) = delete;
  FpuMask &operator=(const FpuMask &) = delete;

private:
  bool on_;
  std::fenv_t env_{};
};

// A null output makes this a query: no stream is created.
bool Converts(const TdeWaveFormat &a, const TdeWaveFormat &b) {
  return AcmStreamOpen(a, b, nullptr) == mmr::kNoError;
}

// Throws EACMConversionError when the format has no PCM form, so BuildChain can also fail here
// with the layer's own text.
TdeWaveFormat PcmFormOf(const TdeWaveFormat &f) {
  TdeWaveFormat pcm;
  CheckMMResult<EACMConversionError>(AcmFormatSuggestPcm(f, pcm));
  return pcm;
}

} // namespace

// ---------------------------------------------------------------- stage

TMiniConvertor::TMiniConvertor(const TdeWaveFormat &source, const TdeWaveFormat &destination)
    : source_(source), destination_(destination) {}

TMiniConvertor::~TMiniConvertor() {
  if (active_) {
    Close();
  }
}

// Drops unconverted input and frees the memory, which makes earlier Output() pointers invalid.
// Clearing prepared_ makes the next Convert size the buffers afresh.
void TMiniConvertor::ResetBuffers() {
  prepared_ = false;
  input_.clear();
  input_.shrink_to_fit();
  output_.clear();
  output_.shrink_to_fit();
  pending_ = 0;
}

void TMiniConvertor::Open(bool /*realTime: our streams have no slower mode*/) {
  if (active_) {
    throw EACMError("Cannot perform this action while active.");
  }
  // The stream is opened into a local first, so a failure throws before anything in the stage has
  // changed.
  std::unique_ptr<AcmStream> s;
  CheckMMResult<EACMConversionError>(AcmStreamOpen(source_, destination_, &s));
  stream_ = std::move(s);
  active_ = true;
  ResetBuffers();
}

void TMiniConvertor::Close() {
  ResetBuffers();
  if (stream_) {
    stream_->Reset();
  }
  stream_.reset();
  active_ = false;
}

std::uint32_t TMiniConvertor::Convert(const std::uint8_t *buffer, std::uint32_t size,
                                      bool fpuFlag) {
  if (!active_) {
    throw EACMConversionError("Cannot perform this action while not active.");
  }
  std::uint64_t needed = static_cast<std::uint64_t>(pending_) + size;
  // Keeps three times the pending size within 32 bits, as the buffer sizes are later cast to
  // uint32. The sum is made in 64 bits so that it cannot wrap before this test.
  if (needed > UINT32_MAX / 3) {
    throw EACMConversionError("Audio is too large to fit into conversion buffer");
  }
  if (needed > input_.size()) {
    // A later block larger than the prepared capacity grows both buffers
    // instead of failing, so a source that changes its block size keeps
    // working.
    input_.resize(static_cast<std::size_t>(2 * needed));
    if (prepared_) {
      output_.resize(stream_->OutputSize(static_cast<std::uint32_t>(input_.size())));
    }
  }
  if (size > 0) {
    std::memcpy(input_.data() + pending_, buffer, size);
  }
  pending_ = static_cast<std::uint32_t>(needed);

  // Sizes the buffers once the first whole block is there. Encoding GSM with a first call of 1000
  // bytes grows the input to 2000, then to 3000, and the output to 4 * 65 = 260. One block of 640
  // is converted, 65 bytes are returned and 360 wait.
  if (!prepared_) {
    if (stream_->OutputSize(pending_) == 0) {
      return 0;
    }
    if (input_.size() < 3ull * pending_) {
      input_.resize(3ull * pending_);
    }
    // Output is sized for a full input buffer, not just for the pending bytes, so later calls that
    // fit the input need no new allocation.
    output_.resize(stream_->OutputSize(static_cast<std::uint32_t>(input_.size())));
    prepared_ = true;
  }
  if (stream_->OutputSize(pending_) == 0) {
    return 0;
  }
  std::uint32_t used = 0;
  std::uint32_t produced = 0;
  {
    FpuMask mask(fpuFlag);
    CheckMMResult<EACMConversionError>(stream_->Convert(input_.data(), pending_, output_.data(),
                                                        static_cast<std::uint32_t>(output_.size()),
                                                        used, produced));
  }
  std::uint32_t rest = pending_ - used;
  // Moves the unread tail to the front, where the next call appends after it. The two ranges can
  // overlap, hence memmove.
  if (rest > 0 && used > 0) {
    std::memmove(input_.data(), input_.data() + used, rest);
  }
  pending_ = rest;
  return produced;
}

// ---------------------------------------------------------------- converter

TdeAudioConvertor::TdeAudioConvertor()
    : subject_(this, &formatOut_),
      observer_(this, [this](IdeAudioSubject *s, const std::uint8_t *b, std::uint32_t n) {
        AudioData(s, b, n);
      }) {
  // Forwards through the member at the time of the error, so a handler assigned after construction
  // is still found.
  subject_.OnObserverError = [this](IdeAudioSubject *s, IdeAudioObserver *o,
                                    const std::exception &e, bool &raise) {
    if (OnObserverError) {
      OnObserverError(s, o, e, raise);
    }
  };
}

TdeAudioConvertor::~TdeAudioConvertor() {
  Close();
}

void TdeAudioConvertor::SetFormatIn(const TdeWaveFormat &format) {
  // An active converter must close before the format changes, because its stages were built for
  // the old one. If reopening throws, the new format is kept and the converter stays inactive.
  if (active_ && !format.Equals(formatIn_)) {
    Close();
    formatIn_.Assign(format);
    Open();
    return;
  }
  formatIn_.Assign(format);
}

void TdeAudioConvertor::SetFormatOut(const TdeWaveFormat &format) {
  if (active_ && !format.Equals(formatOut_)) {
    Close();
    formatOut_.Assign(format);
    Open();
    return;
  }
  formatOut_.Assign(format);
}

void TdeAudioConvertor::SetRequestRealTime(bool value) {
  if (value == requestRealTime_) {
    return;
  }
  if (active_) {
    throw EACMConversionError("Cannot perform this action while active.");
  }
  requestRealTime_ = value;
}

void TdeAudioConvertor::SetActive(bool value) {
  if (value == active_) {
    return;
  }
  if (value) {
    Open();
  } else {
    Close();
  }
}

// Tries the direct stream first, then one or two PCM steps. GSM at 8000 Hz to GSM at 11025 Hz
// becomes GSM, PCM 8000, PCM 11025, GSM: three stages.
void TdeAudioConvertor::BuildChain() {
  chain_.clear();
  chain_.push_back(formatIn_);
  if (!Converts(formatIn_, formatOut_)) {
    TdeWaveFormat p1 = PcmFormOf(formatIn_);
    if (!Converts(formatIn_, p1)) {
      throw EACMConversionError("Conversion not possible.");
    }
    // A PCM form equal to either end is left out, as it would only add a stage that copies.
    if (!p1.Equals(formatIn_) && !p1.Equals(formatOut_)) {
      chain_.push_back(p1);
    }
    if (!Converts(p1, formatOut_)) {
      TdeWaveFormat p2 = PcmFormOf(formatOut_);
      if (!Converts(p1, p2) || !Converts(p2, formatOut_)) {
        throw EACMConversionError("Conversion not possible.");
      }
      if (!p2.Equals(p1) && !p2.Equals(formatOut_)) {
        chain_.push_back(p2);
      }
    }
  }
  chain_.push_back(formatOut_);
  // Neighbouring formats share a stage, so n formats give n - 1 stages. Both ends are always in
  // the chain, so there is at least one.
  for (std::size_t i = 0; i + 1 < chain_.size(); ++i) {
    stages_.push_back(std::make_unique<TMiniConvertor>(chain_[i], chain_[i + 1]));
  }
}

void TdeAudioConvertor::Open() {
  if (active_) {
    throw EACMConversionError("Cannot perform this action while active.");
  }
  try {
    BuildChain();
    for (auto &stage : stages_) {
      stage->Open(requestRealTime_);
    }
  } catch (...) {
    stages_.clear(); // closes the stages that did open
    chain_.clear();
    throw;
  }
  active_ = true;
}

void TdeAudioConvertor::Close() {
  active_ = false;
  // lastOutput_ points into the last stage's buffer, so it is cleared before the stages go.
  lastOutput_ = nullptr;
  lastOutputSize_ = 0;
  stages_.clear();
  chain_.clear();
}

void TdeAudioConvertor::Convert(const std::uint8_t *buffer, std::uint32_t size) {
  if (!active_) {
    throw EACMConversionError("Cannot perform this action while not active.");
  }
  const std::uint8_t *data = buffer;
  std::uint32_t count = size;
  for (auto &stage : stages_) {
    count = stage->Convert(data, count, fpuFlag_);
    // This stage is still gathering input. The later stages are not called, nobody is notified,
    // and the last output becomes null with size 0.
    if (count == 0) {
      data = nullptr;
      break;
    }
    data = stage->Output();
  }
  lastOutput_ = data;
  lastOutputSize_ = count;
  if (count > 0) {
    subject_.Notify(&subject_, data, count);
    if (OnAudioConverted) {
      bool abort = false;
      OnAudioConverted(this, data, count, abort);
    }
  }
}

void TdeAudioConvertor::AudioData(IdeAudioSubject *subject, const std::uint8_t *buffer,
                                  std::uint32_t size) {
  // The first block also opens an inactive converter. formatIn_ must be set before Open, since
  // BuildChain reads it.
  if (!active_ || !subject->GetFormat().Equals(formatIn_)) {
    Close();
    formatIn_.Assign(subject->GetFormat());
    Open();
  }
  Convert(buffer, size);
}

} // namespace zarvelin
