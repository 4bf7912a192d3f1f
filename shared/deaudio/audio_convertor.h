#pragma once
// TdeAudioConvertor: a consumer and producer that converts the blocks of its
// audio source from FormatIn to FormatOut through a chain of conversion
// stages (TMiniConvertor), and hands each converted block to its own
// observers and OnAudioConverted.
//
// Thread: the thread that delivers the blocks (in the client the UI thread).
// Nothing is locked.
#include <cstdint>
#include <memory>
#include <vector>

#include "shared/deaudio/acm_stream.h"
#include "shared/deaudio/audio_subject.h"
#include "shared/deaudio/wave_format.h"

namespace zarvelin {

// One conversion stage between two formats. Input that does not make a whole
// destination block waits in the stage's input buffer for the next call.
class TMiniConvertor {
public:
  TMiniConvertor(const TdeWaveFormat &source, const TdeWaveFormat &destination);
  ~TMiniConvertor();
  TMiniConvertor(const TMiniConvertor &) = delete;
  TMiniConvertor &operator=(const TMiniConvertor &) = delete;

  // Throws EACMError "Cannot perform this action while active." when open,
  // EACMConversionError with the layer's text when the stream cannot open.
  void Open(bool realTime);
  void Close();
  bool Active() const { return active_; }

  // Appends `size` bytes and converts what makes whole blocks; returns the
  // bytes now in Output(). With fpuFlag, floating-point exceptions are
  // masked for the call.
  std::uint32_t Convert(const std::uint8_t *buffer, std::uint32_t size, bool fpuFlag);
  const std::uint8_t *Output() const { return output_.data(); }

  const TdeWaveFormat &Source() const { return source_; }
  const TdeWaveFormat &Destination() const { return destination_; }
  std::uint32_t Capacity() const { return static_cast<std::uint32_t>(input_.size()); }
  std::uint32_t Pending() const { return pending_; }
  std::uint32_t OutputCapacity() const { return static_cast<std::uint32_t>(output_.size()); }

private:
  void ResetBuffers();

  TdeWaveFormat source_;
  TdeWaveFormat destination_;
  std::unique_ptr<AcmStream> stream_;
  bool active_ = false;
  bool prepared_ = false;
  std::vector<std::uint8_t> input_;
  std::uint32_t pending_ = 0;
  std::vector<std::uint8_t> output_;
};

class TdeAudioConvertor : public TdeAudioComponent {
public:
  TdeAudioConvertor();
  ~TdeAudioConvertor() override;

  IdeAudioSubject *AudioSubject() override { return &subject_; }

  // The producer whose blocks are converted (TdeAudioObserver's rules).
  void SetAudioSource(TdeAudioComponent *component) { observer_.SetAudioSource(component); }
  TdeAudioComponent *AudioSource() const { return observer_.AudioSource(); }

  // The setters copy the format. Changing a format of an active converter
  // rebuilds its chain, so the blocks it hands out always match FormatOut.
  const TdeWaveFormat &FormatIn() const { return formatIn_; }
  void SetFormatIn(const TdeWaveFormat &format);
  const TdeWaveFormat &FormatOut() const { return formatOut_; }
  void SetFormatOut(const TdeWaveFormat &format);

  bool RequestRealTime() const { return requestRealTime_; }
  // Throws EACMConversionError "Cannot perform this action while active.".
  void SetRequestRealTime(bool value);
  bool Set8087FPUFlag() const { return fpuFlag_; }
  void SetSet8087FPUFlag(bool value) { fpuFlag_ = value; }

  bool Active() const { return active_; }
  // Opening builds the chain and opens every stage; throws
  // EACMConversionError "Cannot perform this action while active." or
  // "Conversion not possible.".
  void SetActive(bool value);

  // Converts one block of FormatIn; throws EACMConversionError "Cannot
  // perform this action while not active." when inactive.
  void Convert(const std::uint8_t *buffer, std::uint32_t size);

  // The chain of formats from FormatIn to FormatOut and its stages.
  const std::vector<TdeWaveFormat> &FormatChain() const { return chain_; }
  std::size_t StageCount() const { return stages_.size(); }
  const TMiniConvertor &Stage(std::size_t i) const { return *stages_[i]; }

  const std::uint8_t *LastOutput() const { return lastOutput_; }
  std::uint32_t LastOutputSize() const { return lastOutputSize_; }

  TAbortableBufferEvent OnAudioConverted;
  TNotifyEvent OnAudioStreamConverted; // kept for form wiring; nothing fires it
  TObserverErrorEvent OnObserverError;

  // The block handler of its observer side: converts blocks of the source's
  // format, reopening with a new FormatIn when the source's format changed.
  void AudioData(IdeAudioSubject *subject, const std::uint8_t *buffer, std::uint32_t size);

private:
  void BuildChain();
  void Open();
  void Close();

  TdeWaveFormat formatIn_;
  TdeWaveFormat formatOut_;
  bool requestRealTime_ = false;
  bool fpuFlag_ = true;
  bool active_ = false;
  std::vector<TdeWaveFormat> chain_;
  std::vector<std::unique_ptr<TMiniConvertor>> stages_;
  const std::uint8_t *lastOutput_ = nullptr;
  std::uint32_t lastOutputSize_ = 0;
  TdeAudioSubject subject_;
  TdeAudioObserver observer_;
};

} // namespace zarvelin
