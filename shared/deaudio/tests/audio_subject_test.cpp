/*
 * Checks how audio blocks spread from a subject to its observers. Producer::Send hands a block to
 * Notify, which calls the attached observers in the order of Attach, and the consumers write their
 * names to a shared log that shows who was reached. The later tests cover TdeAudioObserver, whose
 * link to a source must come apart cleanly whichever side is destroyed first.
 */
#include "shared/deaudio/audio_subject.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/deaudio/acm_errors.h"

namespace zarvelin {
namespace {

// A producer with a subject, and consumers that record what they get.
class Producer : public TdeAudioComponent {
public:
  Producer() : subject(this, &format) {}
  IdeAudioSubject *AudioSubject() override { return &subject; }
  // The block is a parameter of this call, so its pointer is valid only until Notify returns.
  void Send(std::uint8_t value) { subject.Notify(&subject, &value, 1); }
  // Declared before subject, which receives its address, so the format is built first and
  // destroyed last.
  TdeWaveFormat format;
  TdeAudioSubject subject;
};

struct Consumer : IdeAudioObserver {
  explicit Consumer(std::string n, std::vector<std::string> *log) : name(std::move(n)), log(log) {}
  void AudioData(IdeAudioSubject *s, const std::uint8_t *, std::uint32_t) override {
    // Logged before onData runs, so a consumer that detaches itself or throws still shows up as
    // reached.
    log->push_back(name);
    if (onData) {
      onData(s);
    }
  }
  std::string name;
  std::vector<std::string> *log;
  std::function<void(IdeAudioSubject *)> onData;
};

// A plain index loop over the live list would fail here: when b at index 1 leaves, c moves from 2
// to 1, and the loop goes on at 2 and misses it.
TEST(AudioSubject, ObserverThatDetachesItselfDoesNotMakeTheNextOneMiss) {
  std::vector<std::string> log;
  Consumer a("a", &log), b("b", &log), c("c", &log);
  Producer p;
  b.onData = [&](IdeAudioSubject *s) { s->Detach(&b); };
  p.subject.Attach(&a);
  p.subject.Attach(&b);
  p.subject.Attach(&c);
  p.Send(1);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  log.clear();
  p.Send(2);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
}

// Here the observer that leaves has already had its block, so a stays in the log, yet c still
// shifts down by one place during the round.
TEST(AudioSubject, ObserverThatDetachesAnEarlierOneDoesNotMakeTheNextOneMiss) {
  std::vector<std::string> log;
  Consumer a("a", &log), b("b", &log), c("c", &log);
  Producer p;
  b.onData = [&](IdeAudioSubject *s) { s->Detach(&a); };
  p.subject.Attach(&a);
  p.subject.Attach(&b);
  p.subject.Attach(&c);
  p.Send(1);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AudioSubject, RaisingObserverGoesOnToTheProducerUnlessTheHandlerStopsIt) {
  std::vector<std::string> log;
  Consumer a("a", &log), b("b", &log);
  Producer p;
  a.onData = [](IdeAudioSubject *) { throw std::runtime_error("boom"); };
  p.subject.Attach(&a);
  p.subject.Attach(&b);

  EXPECT_THROW(p.Send(1), std::runtime_error);
  EXPECT_EQ(log, (std::vector<std::string>{"a"})) << "the rest get nothing";

  log.clear();
  std::string seen;
  p.subject.OnObserverError = [&](IdeAudioSubject *s, IdeAudioObserver *o, const std::exception &e,
                                  bool &raise) {
    EXPECT_EQ(s, &p.subject);
    EXPECT_EQ(o, &a);
    // The flag arrives as true, so a handler that does nothing lets the exception go on to the
    // producer.
    EXPECT_TRUE(raise);
    seen = e.what();
    raise = false;
  };
  EXPECT_NO_THROW(p.Send(2));
  EXPECT_EQ(seen, "boom");
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
}

TEST(AudioObserver, SourceRules) {
  Producer p1, p2;
  TdeAudioComponent plain;
  TdeAudioComponent owner;
  int blocks = 0;
  TdeAudioObserver obs(&owner,
                       [&](IdeAudioSubject *, const std::uint8_t *, std::uint32_t) { ++blocks; });
  try {
    // The owner is a plain component too, so both rules would refuse it; the message shows that
    // the check for self-observation comes first.
    obs.SetAudioSource(&owner);
    FAIL();
  } catch (const EACMError &e) {
    EXPECT_STREQ(e.what(), "Component cannot observe itself.");
  }
  try {
    obs.SetAudioSource(&plain);
    FAIL();
  } catch (const EACMError &e) {
    EXPECT_STREQ(e.what(), "The selected component is not an audio subject.");
  }
  obs.SetAudioSource(&p1);
  p1.Send(1);
  obs.SetAudioSource(&p2); // detaches from p1
  p1.Send(1);
  p2.Send(1);
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(p1.subject.ObserverCount(), 0u);
  obs.SetAudioSource(nullptr);
  EXPECT_EQ(p2.subject.ObserverCount(), 0u);
}

TEST(AudioObserver, LosesItsSourceWhenTheSourceGoesAway) {
  TdeAudioComponent owner;
  // No handler is needed, as no block is sent while this observer is attached.
  TdeAudioObserver obs(&owner, nullptr);
  {
    Producer p;
    obs.SetAudioSource(&p);
    EXPECT_EQ(obs.AudioSource(), &p);
  }
  EXPECT_EQ(obs.AudioSource(), nullptr);
  Producer q;
  obs.SetAudioSource(&q); // does not touch the gone producer
  EXPECT_EQ(q.subject.ObserverCount(), 1u);
}

TEST(AudioObserver, DetachesWhenDestroyed) {
  Producer p;
  TdeAudioComponent owner;
  {
    TdeAudioObserver obs(&owner, nullptr);
    obs.SetAudioSource(&p);
    EXPECT_EQ(p.subject.ObserverCount(), 1u);
  }
  EXPECT_EQ(p.subject.ObserverCount(), 0u);
  p.Send(1); // nothing dangling
}

} // namespace
} // namespace zarvelin
