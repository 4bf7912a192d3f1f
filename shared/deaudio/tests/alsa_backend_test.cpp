// The ALSA backends against what the machine has: the "null" PCM device
// exists wherever ALSA's configuration is installed; sound cards may not.
#include <gtest/gtest.h>

#include "shared/deaudio/audio_device_alsa.h"
#include "shared/deaudio/audio_io.h"
#include "shared/deaudio/audio_mixer.h"
#include "shared/deaudio/mixer_alsa.h"
#include "shared/deaudio/tests/test_dispatcher.h"

namespace zarvelin {
namespace {

using test::TestDispatcher;

// Tries to open an output stream on device 0 and leaves the result's text in `why`, so that a test
// can skip with a reason on a machine without ALSA's configuration.
bool NullDeviceWorks(AlsaAudioBackend &backend, TestDispatcher &ui, std::string &why) {
  std::unique_ptr<AudioStream> probe;
  MMResult r =
      backend.Open(AudioDirection::Output, 0, TdeWaveFormat::Pcm(1, 8000, 16), ui, nullptr, probe);
  why = MMResultText(r, "");
  return r == mmr::kNoError;
}

// Takes GSM through a real ALSA device in both directions. The loops pump the dispatcher on this
// thread, and the callbacks fill plain locals without a lock.
TEST(AlsaBackend, RecordsAndPlaysGsmOnTheNullDevice) {
  AlsaAudioBackend backend({"null"});
  TestDispatcher ui;
  std::string why;
  if (!NullDeviceWorks(backend, ui, why)) {
    GTEST_SKIP() << "ALSA null device not available: " << why;
  }

  TdeAudioIn in(backend, ui);
  in.SetFormat(TdeWaveFormat::Gsm610());
  in.SetBufferSize(1000);
  std::vector<std::uint32_t> sizes;
  in.OnAudioRecorded = [&](TdeAudioComponent *, const std::uint8_t *, std::uint32_t n) {
    sizes.push_back(n);
  };
  in.Open();
  const std::size_t pool = in.PoolAllocations();
  // Real time decides when a buffer is done, so the loop waits for work instead of counting on a
  // fixed delay. If no work comes, the assertion ends the test rather than letting it spin.
  while (sizes.size() < 8) {
    ASSERT_TRUE(ui.WaitForWork());
    ui.RunPending();
  }
  in.Close();
  ui.RunPending();
  // A GSM block has 65 bytes, so the 1000 bytes asked for are cut to 15 whole blocks: 15 * 65 =
  // 975.
  for (std::uint32_t n : sizes) {
    EXPECT_EQ(n, 975u);
  }
  EXPECT_EQ(pool, 8u);

  TdeAudioOut out(backend, ui);
  out.SetFormat(TdeWaveFormat::Gsm610());
  int played = 0;
  out.OnAudioPlayed = [&](TdeAudioComponent *, const std::uint8_t *, std::uint32_t n) {
    EXPECT_EQ(n, 975u);
    ++played;
  };
  out.Open();
  std::vector<std::uint8_t> block(975, 0);
  for (int i = 0; i < 5; ++i) {
    out.WriteBuffer(block.data(), 975);
  }
  while (played < 5) {
    ASSERT_TRUE(ui.WaitForWork());
    ui.RunPending();
  }
  EXPECT_EQ(out.WrittenCount(), 0u);
  // Pause and restart on a device that keeps nothing back.
  out.Pause(true);
  out.Pause(false);
  out.Close();
}

TEST(AlsaBackend, PcmFormatsAndRefusals) {
  AlsaAudioBackend backend({"null"});
  TestDispatcher ui;
  std::string why;
  if (!NullDeviceWorks(backend, ui, why)) {
    GTEST_SKIP() << "ALSA null device not available: " << why;
  }
  for (const TdeWaveFormat &f :
       {TdeWaveFormat::Pcm(2, 22050, 8), TdeWaveFormat::Pcm(1, 44100, 16), TdeWaveFormat()}) {
    // These streams are opened, started and closed without a buffer being added, so the null
    // completion function has nothing to report.
    std::unique_ptr<AudioStream> s;
    EXPECT_EQ(backend.Open(AudioDirection::Input, kWaveMapper, f, ui, nullptr, s), mmr::kNoError);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Start(), mmr::kNoError);
    EXPECT_EQ(s->Close(), mmr::kNoError);
  }
  std::unique_ptr<AudioStream> s;
  // The first open is refused for its 24-bit samples, the second for its index: the backend was
  // given a single name, which has index 0.
  TdeWaveFormat odd = TdeWaveFormat::Pcm(1, 8000, 24);
  EXPECT_EQ(backend.Open(AudioDirection::Output, 0, odd, ui, nullptr, s), mmr::kBadFormat);
  EXPECT_EQ(backend.Open(AudioDirection::Output, 1, TdeWaveFormat(), ui, nullptr, s),
            mmr::kBadDeviceId);
}

TEST(AlsaMixer, OpensTheFirstCardOrReportsThatThereIsNone) {
  AlsaMixerBackend backend;
  std::vector<std::string> names = backend.MixerNames();
  TAudioMixer mixer(backend);
  // Having no card is a valid outcome, so this branch passes too. SelectMicRecordSource must then
  // return quietly instead of throwing.
  if (names.empty()) {
    EXPECT_EQ(mixer.OpenResult(), mmr::kBadDeviceId);
    EXPECT_EQ(mixer.GetDestinationCount(), 0u);
    EXPECT_NO_THROW(SelectMicRecordSource(backend));
    return;
  }
  // A real card: look, do not touch.
  EXPECT_EQ(mixer.OpenResult(), mmr::kNoError);
  EXPECT_EQ(mixer.MixerName(), names[0]);
  for (std::uint32_t d = 0; d < mixer.GetDestinationCount(); ++d) {
    // The source count read by the inner loop belongs to the destination selected here, so the
    // selection has to come first.
    mixer.SetDestinationID(d);
    for (std::uint32_t i = 0; i < mixer.GetSourceCount(); ++i) {
      ASSERT_NE(mixer.GetSource(static_cast<int>(i)), nullptr);
      EXPECT_EQ(mixer.GetSource(static_cast<int>(i))->LastResult(), mmr::kNoError);
    }
  }
}

} // namespace
} // namespace zarvelin
