#include "shared/deaudio/audio_subject.h"

#include <algorithm>
#include <stdexcept>

#include "shared/deaudio/acm_errors.h"

namespace zarvelin {

TdeAudioSubject::TdeAudioSubject(TdeAudioComponent *owner, const TdeWaveFormat *format)
    : owner_(owner), format_(format) {}

TdeAudioSubject::~TdeAudioSubject() {
  // Consumers naming this producer as their source lose it, as a form's
  // components do when the source is removed.
  std::vector<IdeAudioObserver *> observers;
  observers.swap(observers_);
  for (IdeAudioObserver *o : observers) {
    o->AudioSubjectGone(this);
  }
}

void TdeAudioSubject::Attach(IdeAudioObserver *observer) {
  if (observer == nullptr ||
      std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
    return;
  }
  observers_.push_back(observer);
}

void TdeAudioSubject::Detach(IdeAudioObserver *observer) {
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) {
    observers_.erase(it);
  }
}

void TdeAudioSubject::Notify(IdeAudioSubject *subject, const std::uint8_t *buffer,
                             std::uint32_t size) {
  std::size_t index = 0;
  while (index < observers_.size()) {
    IdeAudioObserver *called = observers_[index];
    auto advance = [&] {
      // When the observer detached itself (or an earlier one) the list
      // shifted under us: the next observer is then at `index` already.
      if (index < observers_.size() && observers_[index] == called) {
        ++index;
      }
    };
    try {
      called->AudioData(subject, buffer, size);
    } catch (const std::exception &e) {
      bool raise = true;
      if (OnObserverError) {
        OnObserverError(subject, called, e, raise);
      }
      if (raise) {
        throw;
      }
    } catch (...) {
      bool raise = true;
      if (OnObserverError) {
        std::runtime_error unknown("An observer raised an unknown exception.");
        OnObserverError(subject, called, unknown, raise);
      }
      if (raise) {
        throw;
      }
    }
    advance();
  }
}

TdeAudioObserver::TdeAudioObserver(TdeAudioComponent *owner, Handler handler)
    : owner_(owner), handler_(std::move(handler)) {}

TdeAudioObserver::~TdeAudioObserver() {
  if (source_ != nullptr) {
    if (IdeAudioSubject *s = source_->AudioSubject()) {
      s->Detach(this);
    }
    source_ = nullptr;
  }
}

void TdeAudioObserver::SetAudioSource(TdeAudioComponent *component) {
  if (component != nullptr && component == owner_) {
    throw EACMError("Component cannot observe itself.");
  }
  IdeAudioSubject *newSubject = nullptr;
  if (component != nullptr) {
    newSubject = component->AudioSubject();
    if (newSubject == nullptr) {
      throw EACMError("The selected component is not an audio subject.");
    }
  }
  if (source_ != nullptr) {
    if (IdeAudioSubject *old = source_->AudioSubject()) {
      old->Detach(this);
    }
  }
  source_ = component;
  if (newSubject != nullptr) {
    newSubject->Attach(this);
  }
}

void TdeAudioObserver::AudioData(IdeAudioSubject *subject, const std::uint8_t *buffer,
                                 std::uint32_t size) {
  if (handler_) {
    handler_(subject, buffer, size);
  }
}

void TdeAudioObserver::AudioSubjectGone(IdeAudioSubject * /*subject*/) {
  // This observer is attached only to its source's subject, and the source is
  // being destroyed: do not call into it any more.
  source_ = nullptr;
}

} // namespace zarvelin
