/*
 * Checks TAudioMixer, its lines and SelectMicRecordSource against a fake mixer backend, so no
 * sound hardware is involved. Commands go down through a line to the backend, where the tests read
 * the outcome back with Values, SetCalls and OpenDevices. Change notices take the other way: the
 * backend signals, the mixer posts work to a TestDispatcher, and the handlers run when the test
 * calls RunPending.
 */
#include "shared/deaudio/audio_mixer.h"

#include <gtest/gtest.h>

#include "shared/deaudio/mixer_fake.h"
#include "shared/deaudio/tests/test_dispatcher.h"

namespace zarvelin {
namespace {

using test::TestDispatcher;

// GoogleTest builds a new fixture for each test, so control values changed by one test do not
// reach the next.
class MixerTest : public ::testing::Test {
protected:
  MixerTest() {
    // The order of the two calls matters: the first card becomes mixer 0, which TAudioMixer opens
    // by default, and the second becomes mixer 1.
    card = backend.AddMixer(FakeMixerBackend::TypicalCard("Fake Card"));
    plain = backend.AddMixer(FakeMixerBackend::TypicalCard("Card Without Selector", false));
  }
  std::uint32_t SelectId(std::uint32_t mixer) {
    return backend.ControlId(mixer, "Recording Control", mcSelect);
  }
  FakeMixerBackend backend;
  TestDispatcher ui;
  std::uint32_t card = 0;
  std::uint32_t plain = 0;
};

TEST_F(MixerTest, OpensMixerZeroWithItsPlaybackDestination) {
  TAudioMixer mixer(backend);
  EXPECT_EQ(mixer.OpenResult(), mmr::kNoError);
  EXPECT_EQ(mixer.MixerName(), "Fake Card");
  EXPECT_EQ(mixer.GetDestinationCount(), 2u);
  std::vector<std::string> dests;
  mixer.GetDestinationNames(dests);
  EXPECT_EQ(dests, (std::vector<std::string>{"Volume Control", "Recording Control"}));
  EXPECT_EQ(mixer.DestinationName(), "Volume Control");
  EXPECT_EQ(mixer.Destination().ComponentTypeIndex(), 4); // speakers
  ASSERT_EQ(mixer.GetSourceCount(), 4u);
  EXPECT_EQ(mixer.GetSource(3)->GetName(), "Microphone");
  // Destination and source types share one index. The nine destination types of the Windows mixer
  // API take 0 to 8, so microphone, source type 3, gives 9 + 3 = 12, and wave-out, source type 8,
  // gives 17.
  EXPECT_EQ(mixer.GetSource(3)->ComponentTypeIndex(), 12);
  EXPECT_EQ(mixer.GetSource(0)->ComponentTypeIndex(), 17); // wave-out
  EXPECT_EQ(mixer.GetSource(4), nullptr);
  EXPECT_TRUE(mixer.Destination().HasControl(mcVolume));
  EXPECT_TRUE(mixer.Destination().HasControl(mcMute));
  EXPECT_FALSE(mixer.Destination().HasControl(mcSelect));
}

TEST_F(MixerTest, SelectSourceTable) {
  TAudioMixer mixer(backend);
  mixer.SetDestinationID(1);
  TAudioMixerLine &dest = mixer.Destination();
  ASSERT_TRUE(dest.HasControl(mcSelect));
  ASSERT_EQ(dest.Control(mcSelect).multipleItems, 3u);
  // The rows build on each other, so their order counts. The refused indices -1 and 3 come first
  // and must leave the starting state {1, 0, 0}; then 2, 1 and 0 each move the single 1 to that
  // position.
  struct Case {
    int index;
    MMResult result;
    std::vector<std::uint32_t> values; // afterwards
  } cases[] = {
      {-1, mmr::kInvalidParam, {1, 0, 0}}, {3, mmr::kInvalidParam, {1, 0, 0}},
      {2, mmr::kNoError, {0, 0, 1}},       {1, mmr::kNoError, {0, 1, 0}},
      {0, mmr::kNoError, {1, 0, 0}},
  };
  for (const Case &c : cases) {
    dest.SelectSource(c.index);
    EXPECT_EQ(dest.LastResult(), c.result) << c.index;
    EXPECT_EQ(backend.Values(card, SelectId(card)), c.values) << c.index;
  }
  // A destination without a select control.
  mixer.SetDestinationID(0);
  // SetCalls is a running total that already holds the calls made by the table above, hence the
  // comparison with a count taken here.
  int setsBefore = backend.SetCalls();
  mixer.Destination().SelectSource(0);
  EXPECT_EQ(mixer.Destination().LastResult(), mmr::kMixerInvalidControl);
  EXPECT_EQ(backend.SetCalls(), setsBefore) << "nothing was changed";
}

TEST_F(MixerTest, SelectMicRecordSourceChoosesTheMicrophone) {
  // The microphone is item 2 and must not be selected yet, or the check after the call would prove
  // nothing.
  ASSERT_EQ(backend.Values(card, SelectId(card)), (std::vector<std::uint32_t>{1, 0, 0}));
  SelectMicRecordSource(backend);
  EXPECT_EQ(backend.Values(card, SelectId(card)), (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(backend.OpenDevices(), 0) << "the mixer is let go again";
}

TEST_F(MixerTest, SelectMicRecordSourceIgnoresAMixerWithoutSelectorOrWithoutMixers) {
  FakeMixerBackend other;
  other.AddMixer(FakeMixerBackend::TypicalCard("No Selector", false));
  EXPECT_NO_THROW(SelectMicRecordSource(other));
  EXPECT_EQ(other.SetCalls(), 0);

  FakeMixerBackend none;
  EXPECT_NO_THROW(SelectMicRecordSource(none));

  FakeMixerBackend broken;
  FakeMixerBackend::Mixer m = FakeMixerBackend::TypicalCard("Broken");
  m.openError = mmr::kAllocated;
  broken.AddMixer(m);
  EXPECT_NO_THROW(SelectMicRecordSource(broken));
  EXPECT_EQ(broken.SetCalls(), 0);
}

TEST_F(MixerTest, DestinationAndMixerSelection) {
  TAudioMixer mixer(backend);
  mixer.SetDestinationID(7); // beyond the count: 0 at the reload
  EXPECT_EQ(mixer.DestinationID(), 0u);
  EXPECT_EQ(mixer.DestinationName(), "Volume Control");

  mixer.SetDestinationName("Recording Control");
  EXPECT_EQ(mixer.DestinationID(), 1u);
  EXPECT_EQ(mixer.GetSourceCount(), 3u);
  mixer.SetDestinationName("No Such Line");
  EXPECT_EQ(mixer.DestinationID(), 1u);

  mixer.SetMixerName("No Such Card");
  EXPECT_EQ(mixer.MixerID(), 0u);
  EXPECT_EQ(mixer.MixerName(), "Fake Card");
  mixer.SetMixerName("Card Without Selector");
  EXPECT_EQ(mixer.MixerID(), 1u);
  EXPECT_EQ(mixer.MixerName(), "Card Without Selector");
  EXPECT_EQ(mixer.DestinationID(), 1u) << "the destination id is kept where it exists";
  EXPECT_FALSE(mixer.Destination().HasControl(mcSelect));
  // A destination id out of range falls back to 0, but a mixer id out of range leaves the present
  // choice alone.
  mixer.SetMixerID(5); // not below the count: nothing
  EXPECT_EQ(mixer.MixerID(), 1u);
  // The move from mixer 0 to mixer 1 has to close the first one, or two devices would be open
  // here.
  EXPECT_EQ(backend.OpenDevices(), 1);
}

TEST_F(MixerTest, AMixerThatCannotOpenHasNoLinesThatAnswer) {
  FakeMixerBackend broken;
  FakeMixerBackend::Mixer m = FakeMixerBackend::TypicalCard("Broken");
  m.openError = mmr::kAllocated;
  broken.AddMixer(m);
  TAudioMixer mixer(broken);
  EXPECT_EQ(mixer.OpenResult(), mmr::kAllocated);
  EXPECT_EQ(mixer.GetDestinationCount(), 0u);
  EXPECT_EQ(mixer.GetSourceCount(), 0u);
  // Destination() still gives a line object after a failed open. It has no controls, and its calls
  // report failure through their results.
  EXPECT_FALSE(mixer.Destination().HasControl(mcVolume));
  std::uint32_t v = 0;
  EXPECT_FALSE(mixer.Destination().GetVolume(v));
  mixer.Destination().SelectSource(0);
  EXPECT_EQ(mixer.Destination().LastResult(), mmr::kMixerInvalidControl);
}

TEST_F(MixerTest, VolumeAndMute) {
  TAudioMixer mixer(backend);
  TAudioMixerLine *wave = mixer.GetSource(0);
  std::uint32_t v = 0;
  ASSERT_TRUE(wave->GetVolume(v));
  EXPECT_EQ(v, 50000u);
  EXPECT_TRUE(wave->SetVolume(12345));
  EXPECT_EQ(backend.Values(card, wave->Control(mcVolume).controlId),
            (std::vector<std::uint32_t>{12345, 12345}));
  // Volume has a range of 16 bits, 0 to 65535, so 65536 is the first value that is too large.
  EXPECT_FALSE(wave->SetVolume(65536));
  EXPECT_EQ(wave->LastResult(), mmr::kMixerInvalidValue);
  // Starts as the opposite of the expected answer, so a GetMute that left it untouched would be
  // noticed.
  bool mute = true;
  ASSERT_TRUE(wave->GetMute(mute));
  EXPECT_FALSE(mute);
  EXPECT_TRUE(wave->SetMute(true));
  ASSERT_TRUE(wave->GetMute(mute));
  EXPECT_TRUE(mute);
}

TEST_F(MixerTest, ChangeNoticesReachTheOwnersThread) {
  TAudioMixer mixer(backend, &ui);
  std::vector<std::string> events;
  mixer.OnControlChange = [&](TAudioMixer *, TAudioMixerLine *line, TMixerControlType type) {
    events.push_back(line->GetName() + "/" + std::to_string(type));
  };
  mixer.OnLineChange = [&](TAudioMixer *, TAudioMixerLine *line) {
    events.push_back("line " + line->GetName());
  };
  backend.ChangeValues(card, backend.ControlId(card, "Microphone", mcMute, 0), {1});
  backend.ChangeValues(card, backend.ControlId(card, "Volume Control", mcVolume), {1, 2});
  backend.SignalLineChange(card, mixer.GetSource(1)->Line().lineId);
  // A control of the other destination is not among the loaded lines.
  backend.ChangeValues(card, SelectId(card), {0, 1, 0});
  EXPECT_TRUE(events.empty()) << "nothing runs before the owner's thread does";
  ui.RunPending();
  EXPECT_EQ(events,
            (std::vector<std::string>{"Microphone/1", "Volume Control/0", "line CD Audio"}));

  // Notices of a mixer closed since are ignored.
  events.clear();
  // This notice is queued while card is still open, and the mixer moves to plain before the queue
  // runs. Whether a notice is stale must therefore be decided when the work runs, not when it is
  // posted.
  backend.ChangeValues(card, backend.ControlId(card, "Wave", mcVolume), {5, 5});
  mixer.SetMixerID(plain);
  ui.RunPending();
  EXPECT_TRUE(events.empty());
}

TEST_F(MixerTest, NoticesAfterTheMixerIsGoneAreDropped) {
  {
    TAudioMixer mixer(backend, &ui);
    int n = 0;
    mixer.OnControlChange = [&](TAudioMixer *, TAudioMixerLine *, TMixerControlType) { ++n; };
    backend.ChangeValues(card, backend.ControlId(card, "Wave", mcVolume), {5, 5});
  }
  // The 1 shows that the work was still queued and did run. It must not call the handler, because
  // the mixer and n are both gone by now and ++n would write to a dead variable.
  EXPECT_EQ(ui.RunPending(), 1);
}

} // namespace
} // namespace zarvelin
