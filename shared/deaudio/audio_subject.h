#pragma once
// The producer and consumer sides of the audio components.
//
// A producer (wave-in, a converter, wave-out) hands every block of audio to
// each consumer attached to its IdeAudioSubject; the block carries the
// producer's format (GetFormat). A consumer names its producer as its
// AudioSource; its TdeAudioObserver attaches itself to the producer.
//
// Thread: a producer and its consumers belong to one thread (in the client
// the UI thread); nothing here is locked.
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "shared/deaudio/wave_format.h"

namespace zarvelin {

class IdeAudioSubject;

class IdeAudioObserver {
public:
  // One block of audio; `buffer` is valid only during the call.
  virtual void AudioData(IdeAudioSubject *subject, const std::uint8_t *buffer,
                         std::uint32_t size) = 0;
  // The subject is going away and has already forgotten this observer.
  virtual void AudioSubjectGone(IdeAudioSubject * /*subject*/) {}

protected:
  ~IdeAudioObserver() = default;
};

class IdeAudioSubject {
public:
  virtual void Attach(IdeAudioObserver *observer) = 0;
  virtual void Detach(IdeAudioObserver *observer) = 0;
  virtual const TdeWaveFormat &GetFormat() const = 0;

protected:
  ~IdeAudioSubject() = default;
};

// Anything that may be named as an audio source. Components that produce
// audio answer AudioSubject() with their subject.
class TdeAudioComponent {
public:
  virtual ~TdeAudioComponent() = default;
  virtual IdeAudioSubject *AudioSubject() { return nullptr; }
};

using TNotifyEvent = std::function<void(TdeAudioComponent *sender)>;
using TBufferEvent =
    std::function<void(TdeAudioComponent *sender, const std::uint8_t *data, std::uint32_t size)>;
using TAbortableBufferEvent = std::function<void(
    TdeAudioComponent *sender, const std::uint8_t *data, std::uint32_t size, bool &abort)>;
// Decides whether an observer's exception goes on to the producer
// (raiseException, true on entry).
using TObserverErrorEvent = std::function<void(IdeAudioSubject *subject, IdeAudioObserver *observer,
                                               const std::exception &e, bool &raiseException)>;

// The producer side, owned by a producer component.
class TdeAudioSubject final : public IdeAudioSubject {
public:
  // `format` is the producer's output format object; it must outlive this.
  TdeAudioSubject(TdeAudioComponent *owner, const TdeWaveFormat *format);
  ~TdeAudioSubject();
  TdeAudioSubject(const TdeAudioSubject &) = delete;
  TdeAudioSubject &operator=(const TdeAudioSubject &) = delete;

  // Attaching an observer that is already attached does nothing.
  void Attach(IdeAudioObserver *observer) override;
  void Detach(IdeAudioObserver *observer) override;
  const TdeWaveFormat &GetFormat() const override { return *format_; }

  // Hands one block to every attached observer in attachment order. An
  // observer may detach itself (or others) during the call without the next
  // one being skipped. An observer's exception goes to OnObserverError, and
  // on to the caller unless the handler clears raiseException (then the
  // remaining observers still get the block).
  void Notify(IdeAudioSubject *subject, const std::uint8_t *buffer, std::uint32_t size);

  TdeAudioComponent *Owner() const { return owner_; }
  std::size_t ObserverCount() const { return observers_.size(); }

  TObserverErrorEvent OnObserverError;

private:
  TdeAudioComponent *owner_;
  const TdeWaveFormat *format_;
  std::vector<IdeAudioObserver *> observers_;
};

// The consumer side, owned by a consumer component.
class TdeAudioObserver final : public IdeAudioObserver {
public:
  using Handler =
      std::function<void(IdeAudioSubject *subject, const std::uint8_t *buffer, std::uint32_t size)>;

  TdeAudioObserver(TdeAudioComponent *owner, Handler handler);
  ~TdeAudioObserver();
  TdeAudioObserver(const TdeAudioObserver &) = delete;
  TdeAudioObserver &operator=(const TdeAudioObserver &) = delete;

  // Throws EACMError "Component cannot observe itself." for the owner and
  // "The selected component is not an audio subject." for a component
  // without a subject; nullptr detaches.
  void SetAudioSource(TdeAudioComponent *component);
  TdeAudioComponent *AudioSource() const { return source_; }

  void AudioData(IdeAudioSubject *subject, const std::uint8_t *buffer, std::uint32_t size) override;
  void AudioSubjectGone(IdeAudioSubject *subject) override;

private:
  TdeAudioComponent *owner_;
  Handler handler_;
  TdeAudioComponent *source_ = nullptr;
};

} // namespace zarvelin
