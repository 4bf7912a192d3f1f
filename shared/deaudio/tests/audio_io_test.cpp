/*
 * Tests recording and playback against a fake sound card whose time moves only when a test
 * advances the clock. The device finishes buffers as time passes, their completions wait in the
 * dispatcher, and RunPending lets the component handle them on the test's thread. Keeping these
 * steps apart lets a test close, reopen or destroy a component while completions are still
 * waiting. Buffer counts, pool use and open streams are checked afterwards, since a lost buffer or
 * a stream left open would not show in the audio alone.
 */
#include "shared/deaudio/audio_io.h"

#include <gtest/gtest.h>

#include "shared/base/clock.h"
#include "shared/deaudio/audio_convertor.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/tests/audio_test_util.h"
#include "shared/deaudio/tests/test_dispatcher.h"

namespace zarvelin {
namespace {

using test::TestDispatcher;

// With 8-bit mono at 8000 Hz the default 80 bytes last 10 ms, the unit behind the run times of the
// playback tests.
std::vector<std::uint8_t> Block(std::uint8_t value, std::size_t n = 80) {
  return std::vector<std::uint8_t>(n, value);
}

// A fake sound card with one microphone (playing the test tone) and one
// speaker, on a virtual clock.
class AudioIoTest : public ::testing::Test {
protected:
  // The microphone is a function of the sample index, so a test can compute exactly what a
  // recording should contain.
  AudioIoTest() : backend(clock) {
    backend.AddDevice(AudioDirection::Input, "default",
                      [](std::uint64_t n) { return test::Tone(n); });
    backend.AddDevice(AudioDirection::Output, "default");
  }
  // Lets `ms` pass on the device and runs the completions on "our" thread.
  void Run(Millis ms) {
    // Moves in single ticks and runs the completions after each one, so that a finished buffer can
    // be queued again before the device needs it. A time that is not a multiple of the tick is
    // rounded up.
    for (Millis t = 0; t < ms; t += FakeAudioBackend::kTickMs) {
      clock.Advance(FakeAudioBackend::kTickMs);
      ui.RunPending();
    }
  }
  // Gives back the exception's text, or a fixed phrase if none came, so that a missing error shows
  // up as a readable mismatch in EXPECT_EQ.
  static std::string Error(const std::function<void()> &fn) {
    try {
      fn();
    } catch (const std::exception &e) {
      return e.what();
    }
    return "(no error)";
  }

  // The clock stands before the backend because members are built in this order and the backend is
  // constructed from it. Components are locals of the test bodies and so go away before these
  // members.
  ManualClock clock;
  FakeAudioBackend backend;
  TestDispatcher ui;
};

// ---------------------------------------------------------------- wave-in

TEST_F(AudioIoTest, RecordsGsmIn975ByteBuffersForThousandByteRequestsWithoutPoolGrowth) {
  TdeAudioIn in(backend, ui);
  in.SetFormat(TdeWaveFormat::Gsm610());
  in.SetBufferSize(1000);
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint8_t> gsm;
  in.OnAudioRecorded = [&](TdeAudioComponent *, const std::uint8_t *d, std::uint32_t n) {
    sizes.push_back(n);
    gsm.insert(gsm.end(), d, d + n);
  };
  in.Open();
  // The component is set to GSM, yet the device is opened with 16-bit mono PCM: the coding happens
  // above the device.
  EXPECT_EQ(backend.LastDeviceFormat(AudioDirection::Input, 0), (PcmSpec{8000, 1, 16}));
  const std::size_t afterOpen = in.PoolAllocations();
  EXPECT_EQ(afterOpen, 8u); // four headers, four blocks
  EXPECT_EQ(backend.QueuedBuffers(AudioDirection::Input, 0), 4u);

  Run(6000); // 975 bytes are 4800 samples, 600 ms
  // Ten buffers of 600 ms fit into the 6000 ms; one fewer is accepted, so the test does not depend
  // on the last one arriving exactly at the end.
  ASSERT_GE(sizes.size(), 9u);
  for (std::uint32_t n : sizes) {
    EXPECT_EQ(n, 975u);
  }
  EXPECT_EQ(in.PoolAllocations(), afterOpen);
  EXPECT_EQ(backend.QueuedBuffers(AudioDirection::Input, 0), 4u) << "every buffer went back";
  EXPECT_EQ(backend.LostFrames(0), 0u);
  EXPECT_EQ(in.LastBufferSize(), 975u);

  // What was recorded is the tone, GSM-coded.
  TdeAudioConvertor dec;
  dec.SetFormatIn(TdeWaveFormat::Gsm610());
  dec.SetFormatOut(TdeWaveFormat::Pcm(1, 8000, 16));
  dec.SetActive(true);
  std::vector<std::uint8_t> pcm;
  dec.OnAudioConverted = [&](TdeAudioComponent *, const std::uint8_t *d, std::uint32_t n, bool &) {
    pcm.insert(pcm.end(), d, d + n);
  };
  dec.Convert(gsm.data(), static_cast<std::uint32_t>(gsm.size()));
  std::vector<std::int16_t> ref(pcm.size() / 2);
  for (std::size_t i = 0; i < ref.size(); ++i) {
    // The fake microphone starts the tone at sample 0, so the reference can be computed from the
    // index without aligning the two signals.
    ref[i] = test::Tone(i);
  }
  EXPECT_GT(test::SnrDb(ref, test::Samples16(pcm), 640, 8), 15.0);
  in.Close();
  EXPECT_EQ(backend.OpenStreams(), 0);
}

TEST_F(AudioIoTest, BufferSizeIsCutToWholeSamplesOrRefused) {
  TdeAudioIn in(backend, ui);
  in.SetFormat(TdeWaveFormat::Pcm(2, 8000, 16));
  in.SetBufferSize(1001);
  in.Open();
  // A stereo 16-bit frame has 4 bytes, so 1001 is cut to 1000, that is 250 frames. The adjusted
  // value is visible in BufferSize after Open.
  EXPECT_EQ(in.BufferSize(), 1000u);
  in.Close();

  in.SetAutoAdjustBufferSize(false);
  in.SetBufferSize(1001);
  // With the adjustment off, the setter still accepts 1001 and the refusal comes from Open, which
  // must leave no stream behind.
  EXPECT_EQ(Error([&] { in.Open(); }), "Invalid input buffer size.");
  EXPECT_FALSE(in.Active());
  EXPECT_EQ(backend.OpenStreams(), 0);
  EXPECT_THROW(in.SetBufferCount(1), EACMAudioIOError);
}

TEST_F(AudioIoTest, PropertiesThatShapeTheDeviceChangeOnlyWhileInactive) {
  TdeAudioIn in(backend, ui);
  TdeAudioOut out(backend, ui);
  in.Open();
  out.Open();
  const std::string active = "Cannot perform this action while active.";
  EXPECT_EQ(Error([&] { in.SetBufferSize(100); }), active);
  EXPECT_EQ(Error([&] { in.SetDeviceId(0); }), active);
  EXPECT_EQ(Error([&] { out.SetMaximumBuffers(2); }), active);
  EXPECT_EQ(Error([&] { out.SetFormat(TdeWaveFormat::Gsm610()); }), active);
}

TEST_F(AudioIoTest, PcmRecordingDeliversFullBuffersOfTheTone) {
  TdeAudioIn in(backend, ui);
  in.SetFormat(TdeWaveFormat::Pcm(1, 8000, 16));
  // 800 bytes are 400 samples, 50 ms of sound, so the 500 ms run below ends just as the tenth
  // buffer fills.
  in.SetBufferSize(800);
  std::vector<std::uint8_t> got;
  in.OnAudioRecorded = [&](TdeAudioComponent *, const std::uint8_t *d, std::uint32_t n) {
    EXPECT_EQ(n, 800u);
    got.insert(got.end(), d, d + n);
  };
  in.Open();
  Run(500);
  // 500 ms are 4000 samples: ten buffers, and not a sample lost between them.
  ASSERT_EQ(got.size(), 8000u);
  EXPECT_EQ(got, test::ToneBytes16(4000));
}

TEST_F(AudioIoTest, ABufferWhoseObserverRaisedIsQueuedAgain) {
  TdeAudioIn in(backend, ui);
  in.SetFormat(TdeWaveFormat::Gsm610());
  in.SetBufferSize(1000);
  int calls = 0;
  std::vector<std::string> errors;
  in.OnAudioRecorded = [&](TdeAudioComponent *, const std::uint8_t *, std::uint32_t) {
    // Odd calls throw and even ones pass, so recording must carry on after a failure as well as
    // after a success.
    if (++calls % 2 == 1) {
      throw std::runtime_error("observer failed");
    }
  };
  in.OnNotificationError = [&](const std::exception &e) { errors.push_back(e.what()); };
  in.Open();
  Run(6000);
  EXPECT_GE(calls, 9);
  // The throwing calls are 1, 3, 5 and so on: nine calls give (9 + 1) / 2 = 5 errors. The
  // exception reaches OnNotificationError and does not escape from RunPending.
  EXPECT_EQ(errors.size(), static_cast<std::size_t>((calls + 1) / 2));
  EXPECT_EQ(backend.QueuedBuffers(AudioDirection::Input, 0), 4u) << "no buffer was lost";
  EXPECT_EQ(backend.LostFrames(0), 0u);
}

TEST_F(AudioIoTest, StaleCompletionsOfAClosedStreamAreDropped) {
  TdeAudioIn in(backend, ui);
  in.SetFormat(TdeWaveFormat::Gsm610());
  in.SetBufferSize(1000);
  int recorded = 0;
  in.OnAudioRecorded = [&](TdeAudioComponent *, const std::uint8_t *, std::uint32_t) {
    ++recorded;
  };
  in.Open();
  // Buffers fill at 600 and 1200 ms. Advancing the clock directly, instead of calling Run, leaves
  // their completions in the dispatcher.
  clock.Advance(1300); // two buffers done, completions waiting for "our" thread
  ASSERT_GE(ui.Pending(), 2u);
  in.Close(); // the reset hands back the other two as well
  in.Open();  // a new stream, a new generation, a new pool
  // At least four belong to the closed stream: two buffers that were filled and two that the reset
  // handed back.
  EXPECT_GE(ui.RunPending(), 4);
  EXPECT_EQ(recorded, 0) << "completions of the closed stream touched nothing";
  EXPECT_EQ(backend.QueuedBuffers(AudioDirection::Input, 0), 4u);
  // The new stream fills its first buffer after 600 ms and its second only after 1200, so 700 ms
  // give exactly one event.
  Run(700);
  EXPECT_EQ(recorded, 1);
}

// Passes everything through to the fake, keeping the completion functions
// and the headers queued, so that a test can replay a completion of an older
// stream for a header that is live again.
class SpyBackend final : public AudioBackend {
public:
  // Keeps only a reference, so the wrapped backend must outlive the spy.
  explicit SpyBackend(AudioBackend &inner) : inner_(inner) {}
  std::vector<std::string> DeviceNames(AudioDirection d) override { return inner_.DeviceNames(d); }
  MMResult Open(AudioDirection d, int id, const TdeWaveFormat &f, UiDispatcher &ui,
                AudioCompletionFn fn, std::unique_ptr<AudioStream> &stream) override {
    // Copied before the original is moved into the inner backend below; after the move there would
    // be nothing dependable left to keep.
    fns.push_back(fn);
    std::unique_ptr<AudioStream> inner;
    MMResult r = inner_.Open(d, id, f, ui, std::move(fn), inner);
    if (r == mmr::kNoError) {
      // Noted for successful opens only, while `fns` grows on failed ones too. The two lists share
      // an index only as long as no open fails.
      generations.push_back(inner->Generation());
      stream = std::make_unique<Stream>(std::move(inner), added);
    }
    return r;
  }
  std::vector<AudioCompletionFn> fns;
  std::vector<std::uint64_t> generations;
  std::vector<WaveHeader *> added;

private:
  class Stream final : public AudioStream {
  public:
    // Takes over the real stream but only refers to the spy's list, so the spy must outlive the
    // streams it hands out. The test declares it before the component for that reason.
    Stream(std::unique_ptr<AudioStream> s, std::vector<WaveHeader *> &added)
        : s_(std::move(s)), added_(added) {}
    std::uint64_t Generation() const override { return s_->Generation(); }
    AudioDirection Direction() const override { return s_->Direction(); }
    MMResult Prepare(WaveHeader &h) override { return s_->Prepare(h); }
    MMResult Unprepare(WaveHeader &h) override { return s_->Unprepare(h); }
    MMResult Add(WaveHeader &h) override {
      // The header is noted before the result is known, so a refused Add would be listed as well.
      added_.push_back(&h);
      return s_->Add(h);
    }
    MMResult Start() override { return s_->Start(); }
    MMResult Pause() override { return s_->Pause(); }
    MMResult Restart() override { return s_->Restart(); }
    MMResult Reset() override { return s_->Reset(); }
    MMResult Close() override { return s_->Close(); }

  private:
    std::unique_ptr<AudioStream> s_;
    std::vector<WaveHeader *> &added_;
  };
  AudioBackend &inner_;
};

// Covers the case that comparing header pointers cannot settle: the header is in use again, and
// only the generation tells that the completion belongs to the closed stream.
TEST_F(AudioIoTest, ACompletionOfAnOlderStreamIsDroppedEvenForALiveHeader) {
  SpyBackend spy(backend);
  TdeAudioOut out(spy, ui);
  out.SetFormat(TdeWaveFormat::Pcm(1, 8000, 8));
  int played = 0;
  out.OnAudioPlayed = [&](TdeAudioComponent *, const std::uint8_t *, std::uint32_t) { ++played; };
  out.Open();
  out.Close();
  out.Open();
  out.WriteBuffer(Block(0x90).data(), 80);
  ASSERT_EQ(spy.generations.size(), 2u);
  ASSERT_EQ(spy.added.size(), 1u);
  // The first stream "reports" the header that the second one now holds.
  spy.fns[0](AudioCompletion{spy.generations[0], spy.added[0]});
  // Had the stale completion been accepted, the header would be released while the device still
  // holds it, and the real completion would find it gone.
  EXPECT_EQ(played, 0);
  EXPECT_EQ(out.HeadersInUse(), 1u);
  EXPECT_EQ(out.WrittenCount(), 1u);
  // The block lasts 10 ms, so 20 ms bring the genuine completion, which is counted once.
  Run(20);
  EXPECT_EQ(played, 1);
  EXPECT_EQ(out.HeadersInUse(), 0u);
}

TEST_F(AudioIoTest, APlayedBufferWhoseObserverRaisedStillGoesBackToThePool) {
  TdeAudioOut out(backend, ui);
  out.SetFormat(TdeWaveFormat::Pcm(1, 8000, 8));
  // The limit equals the two blocks written per round. A buffer not released after the exception
  // would keep counting against it, and later rounds would lose blocks.
  out.SetMaximumBuffers(2);
  std::vector<std::string> errors;
  out.OnAudioPlayed = [&](TdeAudioComponent *, const std::uint8_t *, std::uint32_t) {
    throw std::runtime_error("observer failed");
  };
  out.OnNotificationError = [&](const std::exception &e) { errors.push_back(e.what()); };
  out.Open();
  for (int round = 0; round < 3; ++round) {
    out.WriteBuffer(Block(0x90).data(), 80);
    out.WriteBuffer(Block(0x90).data(), 80);
    Run(30);
  }
  // Three rounds of two blocks raise six errors, and the device played 6 * 80 = 480 samples, so no
  // write was dropped.
  EXPECT_EQ(errors.size(), 6u);
  EXPECT_EQ(out.WrittenCount(), 0u);
  EXPECT_EQ(out.HeadersInUse(), 0u);
  EXPECT_EQ(backend.Played(0).size(), 480u) << "the limit never closed for good";
}

TEST_F(AudioIoTest, CompletionsAfterTheComponentIsGoneAreDropped) {
  {
    // Held by pointer in a block of its own, so the component is destroyed while its completion
    // still waits in the dispatcher, which lives on in the fixture.
    auto out = std::make_unique<TdeAudioOut>(backend, ui);
    out->Open();
    std::uint8_t block[100] = {};
    out->WriteBuffer(block, 100);
    clock.Advance(100);
    ASSERT_GE(ui.Pending(), 1u);
  }
  ui.RunPending(); // must not touch the destroyed component
  EXPECT_EQ(backend.OpenStreams(), 0);
}

TEST_F(AudioIoTest, InjectedDeviceErrorsSurfaceWithTheirTexts) {
  TdeAudioIn in(backend, ui);
  // An injected error strikes one call and is then used up: the opens that follow get past it and
  // reach the next fault, or succeed.
  backend.InjectError(AudioDirection::Input, 0, FakeAudioOp::Open, mmr::kAllocated);
  EXPECT_EQ(Error([&] { in.Open(); }),
            "Error opening audio device for input.\r\nDevice already allocated.");
  EXPECT_FALSE(in.Active());

  // Fails after the device opened: it is closed again, and the next open works.
  backend.InjectError(AudioDirection::Input, 0, FakeAudioOp::Add, mmr::kNoMemory);
  try {
    in.Open();
    FAIL();
  } catch (const EACMAudioInError &e) {
    EXPECT_STREQ(e.what(),
                 "Error adding input buffer.\r\nThe system is unable to allocate resources.");
  }
  EXPECT_FALSE(in.Active());
  EXPECT_EQ(backend.OpenStreams(), 0);
  // A failing Start is reported with the text for opening, unlike a failing Add, which has its
  // own. In both cases the device must be closed again.
  backend.InjectError(AudioDirection::Input, 0, FakeAudioOp::Start, mmr::kNotEnabled);
  EXPECT_EQ(Error([&] { in.Open(); }),
            "Error opening audio device for input.\r\nDriver not enabled.");
  EXPECT_EQ(backend.OpenStreams(), 0);
  in.Open();
  EXPECT_TRUE(in.Active());

  // A close that fails still lets the device go.
  backend.InjectError(AudioDirection::Input, 0, FakeAudioOp::Close, 99);
  EXPECT_EQ(Error([&] { in.Close(); }),
            "Error closing input device.\r\nAn unexpected error has occurred (code #99).");
  EXPECT_FALSE(in.Active());
  EXPECT_EQ(backend.OpenStreams(), 0);

  TdeAudioOut out(backend, ui);
  out.Open();
  backend.InjectError(AudioDirection::Output, 0, FakeAudioOp::Pause, mmr::kNotSupported);
  EXPECT_EQ(Error([&] { out.Pause(true); }),
            "An error occurred whilst trying to pause an output device\r\nFunction not supported.");
  // A refused pause must not change the state that Paused reports.
  EXPECT_FALSE(out.Paused());
  backend.InjectError(AudioDirection::Output, 0, FakeAudioOp::Prepare, mmr::kInvalidHandle);
  std::uint8_t b[8] = {};
  EXPECT_EQ(Error([&] { out.WriteBuffer(b, 8); }),
            "Error preparing output header.\r\nThe specified handle is invalid.");
  backend.InjectError(AudioDirection::Output, 0, FakeAudioOp::Add, mmr::kHandleBusy);
  try {
    out.WriteBuffer(b, 8);
    FAIL();
  } catch (const EACMAudioOutError &e) {
    EXPECT_STREQ(e.what(), "Error playing buffer.\r\nDevice handle in use.");
  }
  // The first write failed at Prepare, the second at Add, after a header had been taken. Neither
  // may leave a header in use or a block counted as written.
  EXPECT_EQ(out.WrittenCount(), 0u);
  EXPECT_EQ(out.HeadersInUse(), 0u);

  backend.InjectError(AudioDirection::Output, 0, FakeAudioOp::Open, mmr::kBadFormat);
  TdeAudioOut out2(backend, ui);
  EXPECT_EQ(Error([&] { out2.Open(); }),
            "Error opening audio device for output.\r\n"
            "The selected audio format is not supported on this machine.");
}

TEST_F(AudioIoTest, WithoutDevicesOpeningFails) {
  FakeAudioBackend none(clock);
  EXPECT_TRUE(none.DeviceNames(AudioDirection::Input).empty());
  TdeAudioIn in(none, ui);
  TdeAudioOut out(none, ui);
  EXPECT_EQ(Error([&] { in.Open(); }), "Error opening audio device for input.\r\nBad device ID.");
  EXPECT_EQ(Error([&] { out.Open(); }), "Error opening audio device for output.\r\nBad device ID.");
  // The open just failed, so the output is inactive, and writing to it raises an error instead of
  // dropping the data silently.
  EXPECT_THROW(out.WriteBuffer(nullptr, 0), EACMAudioOutError);
}

// ---------------------------------------------------------------- wave-out

TEST_F(AudioIoTest, PlaysWhatIsWrittenInOrderAndHandsOutEachPlayedBuffer) {
  TdeAudioOut out(backend, ui);
  out.SetFormat(TdeWaveFormat::Pcm(1, 8000, 8));
  std::vector<std::uint8_t> played;
  out.OnAudioPlayed = [&](TdeAudioComponent *, const std::uint8_t *d, std::uint32_t n) {
    played.push_back(d[0]);
    EXPECT_EQ(n, 80u);
  };
  out.Open();
  for (std::uint8_t v : {0x90, 0xA0, 0xB0}) {
    // The temporary vector is gone when the statement ends, yet its bytes are compared after
    // playback, so they must come from storage that the component holds.
    out.WriteBuffer(Block(v).data(), 80);
  }
  EXPECT_EQ(out.WrittenCount(), 3u);
  Run(100);
  EXPECT_EQ(played, (std::vector<std::uint8_t>{0x90, 0xA0, 0xB0}));
  EXPECT_EQ(out.WrittenCount(), 0u);
  std::vector<std::int16_t> dev = backend.Played(0);
  ASSERT_EQ(dev.size(), 240u);
  // The device works in 16 bits: 0x90 is 144, which gives (144 - 128) * 256 = 4096, and 0xB0 gives
  // 12288.
  EXPECT_EQ(dev[0], (0x90 - 128) * 256);
  EXPECT_EQ(dev[239], (0xB0 - 128) * 256);
  // Steady block sizes reuse the pool.
  std::size_t pool = out.PoolAllocations();
  for (int i = 0; i < 5; ++i) {
    out.WriteBuffer(Block(0x80).data(), 80);
    Run(20);
  }
  EXPECT_EQ(out.PoolAllocations(), pool);
}

TEST_F(AudioIoTest, GsmBlocksArePlayedAsPcm) {
  TdeAudioConvertor enc;
  enc.SetFormatIn(TdeWaveFormat::Pcm(1, 8000, 16));
  enc.SetFormatOut(TdeWaveFormat::Gsm610());
  enc.SetActive(true);
  TdeAudioOut out(backend, ui);
  out.SetFormat(TdeWaveFormat::Gsm610());
  // The output is fed by the encoder as its observer, so the calls to Convert below end up as
  // writes without any WriteBuffer in the test.
  out.SetAudioSource(&enc);
  out.Open();
  std::vector<std::uint8_t> pcm = test::ToneBytes16(8000);
  for (std::size_t off = 0; off < pcm.size(); off += 1600) {
    // 1600 bytes are 800 samples, two and a half blocks, so the output receives two blocks and
    // three in turn. Ten calls make 8000 samples, 25 whole blocks.
    enc.Convert(pcm.data() + off, 1600);
  }
  Run(1100);
  EXPECT_EQ(backend.LastDeviceFormat(AudioDirection::Output, 0), (PcmSpec{8000, 1, 16}));
  std::vector<std::int16_t> dev = backend.Played(0);
  ASSERT_EQ(dev.size(), 8000u / 320 * 320);
  EXPECT_GT(test::SnrDb(test::Samples16(pcm), dev, 640, 8), 15.0);
}

TEST_F(AudioIoTest, PreBufferHoldsTheFirstBlocksUntilOneMoreArrives) {
  TdeAudioOut out(backend, ui);
  out.SetFormat(TdeWaveFormat::Pcm(1, 8000, 8));
  out.SetBufferCount(2);
  out.Open();
  out.WriteBuffer(Block(0x90).data(), 80);
  out.WriteBuffer(Block(0xA0).data(), 80);
  // The two blocks would need 20 ms, so 50 ms without a sample played show that they are held back
  // and not merely late.
  Run(50);
  EXPECT_EQ(out.PendingCount(), 2u);
  EXPECT_EQ(out.WrittenCount(), 0u);
  EXPECT_TRUE(backend.Played(0).empty());
  out.WriteBuffer(Block(0xB0).data(), 80);
  // The third block releases the two that waited and goes out with them; the samples checked below
  // show that the order is kept.
  EXPECT_EQ(out.PendingCount(), 0u);
  EXPECT_EQ(out.WrittenCount(), 3u);
  Run(50);
  std::vector<std::int16_t> dev = backend.Played(0);
  ASSERT_EQ(dev.size(), 240u);
  EXPECT_EQ(dev[0], (0x90 - 128) * 256);
  EXPECT_EQ(dev[80], (0xA0 - 128) * 256);
  EXPECT_EQ(dev[160], (0xB0 - 128) * 256);
  // From then on every block goes out at once.
  out.WriteBuffer(Block(0xC0).data(), 80);
  EXPECT_EQ(out.WrittenCount(), 1u);
}

TEST_F(AudioIoTest, MaximumBuffersDropsBlocksWhileThatManyAreUnfinished) {
  TdeAudioOut out(backend, ui);
  out.SetFormat(TdeWaveFormat::Pcm(1, 8000, 8));
  out.SetMaximumBuffers(3);
  out.Open();
  // The clock stands still during the loop, so no block can finish and the limit is met at the
  // fourth write.
  for (int i = 0; i < 5; ++i) {
    out.WriteBuffer(Block(static_cast<std::uint8_t>(0x90 + i)).data(), 80);
  }
  EXPECT_EQ(out.WrittenCount(), 3u);
  Run(100);
  EXPECT_EQ(backend.Played(0).size(), 240u) << "the fourth and fifth were dropped";
  EXPECT_EQ(out.WrittenCount(), 0u);
  out.WriteBuffer(Block(0xF0).data(), 80);
  // Once the first three are done there is room again: the limit counts unfinished blocks, not the
  // total written.
  EXPECT_EQ(out.WrittenCount(), 1u);
}

TEST_F(AudioIoTest, ClosingWithBuffersInFlightReleasesThemWithoutEvents) {
  TdeAudioOut out(backend, ui);
  out.SetFormat(TdeWaveFormat::Pcm(1, 8000, 8));
  out.SetBufferCount(1);
  int played = 0;
  int closed = 0;
  out.OnAudioPlayed = [&](TdeAudioComponent *, const std::uint8_t *, std::uint32_t) { ++played; };
  out.AfterClose = [&](TdeAudioComponent *) { ++closed; };
  out.Open();
  out.WriteBuffer(Block(0x90, 8000).data(), 8000); // pending (pre-buffer)
  out.WriteBuffer(Block(0x90, 8000).data(), 8000); // both written: two seconds
  out.WriteBuffer(Block(0x90, 8000).data(), 8000);
  Run(500);
  // Each block is one second long, so after 500 ms the first is still half played and counts as
  // queued.
  EXPECT_EQ(backend.QueuedBuffers(AudioDirection::Output, 0), 3u);
  out.Close();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(out.Active());
  EXPECT_EQ(out.HeadersInUse(), 0u);
  // Closing gives back the headers and also frees the pool's memory, before the dispatcher has run
  // the completions of the reset.
  EXPECT_EQ(out.PoolBlocks(), 0u);
  ui.RunPending();
  // Runs longer than the sound that was cut off, so a late event from the closed stream would be
  // noticed.
  Run(3000);
  EXPECT_EQ(played, 0);
  EXPECT_EQ(backend.OpenStreams(), 0);

  TdeAudioIn in(backend, ui);
  int recorded = 0;
  in.OnAudioRecorded = [&](TdeAudioComponent *, const std::uint8_t *, std::uint32_t) {
    ++recorded;
  };
  in.Open();
  // Only the clock moves here, so whatever completions arise wait until after Close and must then
  // be dropped without an event.
  clock.Advance(500); // partly filled
  in.Close();
  ui.RunPending();
  EXPECT_EQ(recorded, 0);
}

TEST_F(AudioIoTest, PauseHoldsPlayback) {
  TdeAudioOut out(backend, ui);
  out.SetFormat(TdeWaveFormat::Pcm(1, 8000, 8));
  out.Open();
  out.Pause(true);
  EXPECT_TRUE(out.Paused());
  out.WriteBuffer(Block(0x90).data(), 80);
  // An unpaused device would finish the 10 ms block well within this time. The same wait after the
  // pause ends yields the 80 samples, so the block was kept.
  Run(100);
  EXPECT_TRUE(backend.Played(0).empty());
  out.Pause(false);
  Run(100);
  EXPECT_EQ(backend.Played(0).size(), 80u);
}

// The recorder is closed from inside its own notification, so the code that resumes after the
// callback must not touch the stream or queue the buffer again.
TEST_F(AudioIoTest, ObserverThatClosesTheRecorderLeavesNothingDangling) {
  TdeAudioIn in(backend, ui);
  in.SetFormat(TdeWaveFormat::Gsm610());
  in.SetBufferSize(1000);
  in.OnAudioRecorded = [&](TdeAudioComponent *, const std::uint8_t *, std::uint32_t) {
    in.Close();
  };
  in.Open();
  // The first buffer is full after 600 ms and closes the recorder. The time left lets anything
  // that was still queued for the old stream come through.
  Run(1500);
  EXPECT_FALSE(in.Active());
  EXPECT_EQ(backend.OpenStreams(), 0);
}

TEST_F(AudioIoTest, OpenAndCloseEventsInOrder) {
  TdeAudioOut out(backend, ui);
  std::vector<std::string> log;
  // Logging the state in each event pins when it changes: the component is still inactive before
  // opening and still active before closing. The bool prints as 0 or 1.
  out.BeforeOpen = [&](TdeAudioComponent *) {
    log.push_back("before open " + std::to_string(out.Active()));
  };
  out.AfterOpen = [&](TdeAudioComponent *) {
    log.push_back("after open " + std::to_string(out.Active()));
  };
  out.BeforeClose = [&](TdeAudioComponent *) {
    log.push_back("before close " + std::to_string(out.Active()));
  };
  out.AfterClose = [&](TdeAudioComponent *) {
    log.push_back("after close " + std::to_string(out.Active()));
  };
  out.SetAutoOpen(false);
  // Loaded opens the device only if automatic opening is on, so this first call must leave the log
  // empty.
  out.Loaded();
  EXPECT_FALSE(out.Active());
  out.SetAutoOpen(true);
  out.Loaded();
  // Already open through Loaded, so this changes nothing; the same holds for the Close after
  // SetActive(false). Repeated events would make the log longer than the four entries expected.
  out.SetActive(true);
  out.SetActive(false);
  out.Close();
  EXPECT_EQ(log, (std::vector<std::string>{"before open 0", "after open 1", "before close 1",
                                           "after close 0"}));
}

} // namespace
} // namespace zarvelin
