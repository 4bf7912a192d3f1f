/*
 * Tests the control from outside: its member and event tables, calls by dispatch id, and a capture
 * whose sink is removed while frames stream. The fixture puts fake camera and audio backends on
 * manual clocks but keeps the XviD encoder, so buffer events depend on that codec being usable.
 * Work posted by the control runs only when a test pumps Qt's event loop, which makes the delayed
 * start of the capture observable.
 */
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "controls/ostrela/ostrela_control.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/platform/camera_fake.h"

namespace zarvelin {
namespace {

using namespace ax;
using namespace std::chrono_literals;

TEST(OstrelaTables, OwnMembersFollowTheStandardOnesInMethodTableOrder) {
  const ControlTables &t = OstrelaTables();
  struct Row {
    const char *name;
    std::int32_t dispid;
    InvokeKind kind;
  };
  // The ids are written as numbers and not through the ostrela_dispid constants, so that a changed
  // constant fails here.
  const Row expected[] = {
      {"StartVideo", 218, InvokeKind::Method},       {"StopVideo", 219, InvokeKind::Method},
      {"VideoIndex", 220, InvokeKind::PropertyGet},  {"VideoIndex", 220, InvokeKind::PropertyPut},
      {"GetBitmaphead", 217, InvokeKind::Method},    {"BitmapWidth", 221, InvokeKind::PropertyGet},
      {"BitmapWidth", 221, InvokeKind::PropertyPut}, {"Audio", 222, InvokeKind::PropertyGet},
      {"Audio", 222, InvokeKind::PropertyPut},       {"VideoActivex", 223, InvokeKind::PropertyGet},
      {"DestroyActive", 224, InvokeKind::Method},
  };
  // 38 standard members and 11 own rows make 49; a property with get and put counts as two.
  ASSERT_EQ(t.Members().size(), 38u + std::size(expected));
  auto own = t.OwnMembers();
  ASSERT_EQ(own.size(), std::size(expected));
  for (std::size_t i = 0; i < own.size(); ++i) {
    EXPECT_EQ(own[i].name, expected[i].name) << i;
    EXPECT_EQ(own[i].dispid, expected[i].dispid) << i;
    EXPECT_EQ(own[i].kind, expected[i].kind) << i;
  }
  // The ids run from 201 to 211 without a gap. The control's own three events come last, so index
  // 8 is id 209.
  ASSERT_EQ(t.Events().size(), 11u);
  for (std::size_t i = 0; i < t.Events().size(); ++i)
    EXPECT_EQ(t.Events()[i].dispid, 201 + std::int32_t(i));
  EXPECT_EQ(t.Events()[8].name, "OnBufferData");
  EXPECT_EQ(t.Events()[8].args[0].type, VarType::IntPtr); // an address needs all 64 bits
  EXPECT_EQ(t.Events()[9].name, "OnAudioData");
  EXPECT_EQ(t.Events()[10].name, "OnBitmapHead");
}

// Buffer events arrive on the capture thread while the test thread reads the counters, hence the
// atomics.
class CountingSink final : public IEventSink {
public:
  std::atomic<int> buffers{0};
  std::atomic<int> heads{0};
  std::atomic<bool> sawBadArgs{false};
  HRESULT Invoke(std::int32_t id, std::vector<Variant> &args) override {
    if (id == ostrela_dispid::kOnBufferData) {
      // The size is tested first, so a short argument list is reported and not indexed past its
      // end.
      if (args.size() != 3 || args[0].type != VarType::IntPtr || args[0].num == 0 ||
          args[1].num <= 0) {
        sawBadArgs = true;
      }
      std::this_thread::sleep_for(1ms); // widens the window of a disconnect
      ++buffers;
    } else if (id == ostrela_dispid::kOnBitmapHead) {
      ++heads;
    }
    return S_OK;
  }
};

class OstrelaControlTest : public ::testing::Test {
protected:
  // No dispatcher is set, so the control creates its Qt one and posted runs wait for
  // processEvents.
  std::unique_ptr<TOstrela> Make() {
    OstrelaDeps deps;
    deps.camera = &camera_;
    deps.audio = &audio_;
    deps.clock = &clock_;
    deps.makeEncoder = [] { return MakeXvidCaptureEncoder(); };
    auto c = std::make_unique<TOstrela>(std::move(deps));
    c->Initialize();
    return c;
  }

  // The clocks are declared before the backends built on them, so they are destroyed after them.
  // Audio has its own clock, which stays still while a test advances the camera's.
  ManualClock clock_;
  FakeCameraBackend camera_{clock_};
  ManualClock audioClock_;
  FakeAudioBackend audio_{audioClock_};
};

TEST_F(OstrelaControlTest, FormAndLateBoundMembers) {
  camera_.AddCamera(FakeCamera{});
  auto c = Make();
  EXPECT_EQ(c->size(), QSize(252, 175));
  EXPECT_EQ(c->Caption(), "Ostrela");
  Variant r;
  std::vector<Variant> none;
  // A string is passed to show that arguments are converted before InvokeOwn reads the number. The
  // core then caps 320 to min(176, 320) = 176, the value read back below.
  std::vector<Variant> put320{Variant::Str("320")};
  ASSERT_EQ(c->Invoke(ostrela_dispid::kBitmapWidth, InvokeKind::PropertyPut, put320, nullptr),
            S_OK);
  ASSERT_EQ(c->Invoke(ostrela_dispid::kBitmapWidth, InvokeKind::PropertyGet, none, &r), S_OK);
  EXPECT_EQ(r.num, 176);
  ASSERT_EQ(c->Invoke(ostrela_dispid::kGetBitmaphead, InvokeKind::Method, none, &r), S_OK);
  ASSERT_EQ(r.type, VarType::IntPtr);
  ASSERT_NE(r.num, 0);
  EXPECT_EQ(ParseBitmapInfoHeader(reinterpret_cast<const std::uint8_t *>(r.num), 40)->biWidth, 176);
  ASSERT_EQ(c->Invoke(ostrela_dispid::kVideoActivex, InvokeKind::PropertyGet, none, &r), S_OK);
  EXPECT_EQ(r.type, VarType::Bool);
  // GetBitmaphead opened the camera only to learn its format and released it again, so no device
  // is held now.
  EXPECT_EQ(r.num, 0);
  ASSERT_EQ(c->Invoke(ostrela_dispid::kDestroyActive, InvokeKind::Method, none, nullptr), S_OK);
}

TEST_F(OstrelaControlTest, CaptureStartsFromTheEventLoopAndDisconnectingMidStreamIsClean) {
  camera_.AddCamera(FakeCamera{});
  auto c = Make();
  auto sink = std::make_shared<CountingSink>();
  c->Advise(sink);
  ASSERT_EQ(c->StartVideo(), S_OK);
  // The header event is raised inside StartVideo itself, so it is counted before any event has
  // been pumped.
  EXPECT_EQ(sink->heads.load(), 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(camera_.CaptureThreadsStarted(), 0); // waits for the control's queue
  // Each round runs the queued work and then waits 1 ms; the 50 rounds bound the wait if the
  // capture never starts.
  for (int i = 0; i < 50 && camera_.CaptureThreadsStarted() == 0; ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(camera_.CaptureThreadsStarted(), 1);
  // Frames stream while the sink goes away.
  std::atomic<bool> done{false};
  // A second thread moves the clock so that this one is free to disconnect the sink mid-stream. A
  // step is 50 ms, half the encoding interval, so the three buffers awaited below span at least
  // 200 ms, or four steps.
  std::thread driver([&] {
    for (int i = 0; i < 40 && !done; ++i) {
      clock_.Advance(50);
      camera_.WaitForFrames(camera_.FramesDelivered() + 1, 1s);
    }
  });
  while (sink->buffers.load() < 3)
    std::this_thread::sleep_for(1ms);
  c->Advise(nullptr);
  const int atDisconnect = sink->buffers.load();
  // Set before the join so that the driver leaves its loop early; its wait for a frame is limited
  // to one second.
  done = true;
  driver.join();
  EXPECT_LE(sink->buffers.load(), atDisconnect + 1); // at most the call in flight
  EXPECT_FALSE(sink->sawBadArgs.load());
  ASSERT_EQ(c->StopVideo(), S_OK);
  EXPECT_EQ(camera_.CaptureThreadsRunning(), 0);
  QCoreApplication::processEvents();
  // Stopping the capture does not clear the window, so the last picture is still there to check.
  EXPECT_FALSE(c->VideoWindow().Frame().isNull()); // the preview got the pictures
}

} // namespace
} // namespace zarvelin
