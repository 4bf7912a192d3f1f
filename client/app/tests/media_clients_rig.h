#pragma once
// The fixture of the media end-to-end tests: alice and bob as two whole
// clients of one ChatClientGroup, their media contexts, their windows of
// each other, a fake sound card each, and the turns that run them.
//
// Thread: the test's thread, every client's UI thread.
#include "client/app/tests/chat_clients_rig.h"
#include "client/media/capture_source.h"
#include "client/media/media_handshakes.h"
#include "shared/deaudio/audio_device_fake.h"
#include "tests/support/test_artifacts.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace zarvelin::test {

// One client's fake sound card, run by the test; the recorder hears
// `input` (silence when none).
struct FakeSoundCard {
  explicit FakeSoundCard(FakeAudioBackend::Signal input = {}) : audio(clock) {
    audio.AddDevice(AudioDirection::Input, "default", std::move(input));
    audio.AddDevice(AudioDirection::Output, "default");
  }
  ManualClock clock;
  FakeAudioBackend audio;
};

class MediaClientsTest : public ::testing::Test {
protected:
  // Both sound cards' recorders hear `input`.
  explicit MediaClientsTest(const FakeAudioBackend::Signal &input = {})
      : aliceCard(input), bobCard(input) {}

  // Each client plays through its own sound card and films the test
  // pattern (a frame every 40 ms); both have a camera and sound.
  void UseSoundCardsAndPatternCamera() {
    group.Configure = [this](std::int32_t id, TZarvelinClientConfig &c) {
      c.MediaAudio = &(id == kAlice ? aliceCard : bobCard).audio;
      c.MakeCapture = [](QWidget *parent) -> std::unique_ptr<TCaptureSource> {
        return std::make_unique<TPatternCaptureSource>(parent, 40);
      };
      c.Devices.HasVideo = [] { return true; };
      c.Devices.HasAudio = [] { return true; };
    };
  }

  ChatTestClient &A() { return group.Client(kAlice); }
  ChatTestClient &B() { return group.Client(kBob); }
  TMediaClient &MA() { return A().client->Media(); }
  TMediaClient &MB() { return B().client->Media(); }
  TChatingForm *AliceWindow() { return A().Window({kAlice, kBob}); }
  TChatingForm *BobWindow() { return B().Window({kAlice, kBob}); }

  // Turns of both clients until `done` holds (false after `turns`): the
  // events, then `advance` moves the clocks, then a millisecond's sleep.
  static bool RunTurns(const std::function<bool()> &done, int turns,
                       const std::function<void()> &advance) {
    for (int i = 0; i < turns; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 2);
      if (done()) {
        return true;
      }
      advance();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The records of `code` the server received from `user`.
  std::vector<std::vector<std::uint8_t>> From(std::int32_t user, std::uint8_t code) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto &p : group.server.Packets()) {
      if (p.user == user && p.code == code) {
        out.push_back(p.record);
      }
    }
    return out;
  }

  // Where the tests leave pictures to look at.
  static std::filesystem::path ArtifactsDir() { return test::ArtifactsDir(); }

  // The cards outlive the clients that play through them.
  FakeSoundCard aliceCard;
  FakeSoundCard bobCard;
  ChatClientGroup group{messaging::DemoFixture()};
};

} // namespace zarvelin::test
