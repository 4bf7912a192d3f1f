/*
 * Builds a control whose time, sound device, event queue and messages are all in the test's hands.
 * Frames from the encoder enter through Whole or Page, clicks go to the toolbar parts, and events
 * land in the recording sink. Files are written apart from these calls, so a test calls Settle
 * before it looks at saved files or their events. Derived fixtures change the dependencies in
 * Customize, which runs before the control is made.
 */
#pragma once
// Shared pieces of the frame display control's tests: a recording sink, a
// control on a manual clock and fake sound, encoded test frames and GSM
// voice blocks.
#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include "controls/lumbrix/lumbrix_control.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/gsm_codec.h"
#include "shared/media/test_pattern.h"

namespace zarvelin::lumbrix_test {

struct Event {
  std::int32_t dispid;
  std::vector<ax::Variant> args;
};

// `mu` guards `events`, so code that reads the list directly must hold it. Of returns copies in
// order of arrival, which stay valid when more events come in.
class RecordingSink final : public ax::IEventSink {
public:
  ax::HRESULT Invoke(std::int32_t id, std::vector<ax::Variant> &args) override {
    std::lock_guard lock(mu);
    events.push_back({id, args});
    return ax::S_OK;
  }
  std::vector<Event> Of(std::int32_t id) {
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (const Event &e : events)
      if (e.dispid == id)
        out.push_back(e);
    return out;
  }
  std::mutex mu;
  std::vector<Event> events;
};

// Press and release in the middle of a child, as a click.
inline void Click(QWidget *w) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_NE(w, nullptr);
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  // sendEvent delivers at once, so the click's handlers have run by the time Click returns.
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

inline bool XvidAvailable() {
  return BindXvidLibrary(kXvidLibraryFile, TZarvelinXVIDClass::kVersion) != nullptr;
}

// Encodes frames of the moving test picture at 320 x 240.
class TestEncoder {
public:
  explicit TestEncoder(int w = 320, int h = 240) : w_(w), h_(h) {
    // EXPECT is used because ASSERT returns from its function in a way a constructor does not
    // allow.
    EXPECT_TRUE(codec_.Open(w, h, 15));
  }
  // Frame `t`; a key frame when `key`.
  std::vector<std::uint8_t> Encode(int t, bool key, bool *wasKey = nullptr) {
    const auto pic = MovingTestPicture(w_, h_, t);
    XvidEncodeInput in;
    in.picture = pic.data();
    in.length = pic.size();
    in.stride = w_ * 3;
    // AUTO leaves the choice to the encoder, so a frame asked for as non-key can still be a key
    // frame; `wasKey` tells which it was.
    in.type = key ? XVID_TYPE_IVOP : XVID_TYPE_AUTO;
    bool k = false;
    const int n = codec_.EncodeFrame(in, &k);
    EXPECT_GT(n, 0);
    if (wasKey != nullptr)
      *wasKey = k;
    // The clamp keeps the range valid when encoding fails with a negative count; the result is
    // then empty.
    return std::vector<std::uint8_t>(codec_.EncodedArea(), codec_.EncodedArea() + std::max(0, n));
  }

private:
  int w_, h_;
  // Carries state between calls: a non-key frame builds on the frames encoded before it.
  TZarvelinXVIDClass codec_;
};

// `count` GSM blocks of a 440 Hz tone at 11025 Hz.
inline std::vector<std::uint8_t> GsmTone(int count) {
  TdeCodec codec;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count) * 65);
  std::int16_t pcm[320];
  for (int b = 0; b < count; ++b) {
    // The sample index runs on across blocks, block 1 starting at 320, so the tone has no jump at
    // a block's edge.
    for (int i = 0; i < 320; ++i)
      pcm[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440 * (b * 320 + i) / 11025.0));
    codec.EncodeBlock(pcm, out.data() + static_cast<std::size_t>(b) * 65);
  }
  return out;
}

inline std::vector<std::uint8_t> Header(int w, int h) {
  TBitmapInfoHeader b;
  b.biSize = 40;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = 1;
  b.biBitCount = 24;
  // Rows have no padding here, which fits 24-bit bitmaps whose width is a multiple of 4, such as
  // 320.
  b.biSizeImage = static_cast<std::uint32_t>(w * h * 3);
  std::vector<std::uint8_t> out(40);
  WriteBitmapInfoHeader(b, out.data());
  return out;
}

class LumbrixFixture : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. A parameterised test's name contains
    // a slash, so nested folders may have to be created.
    dir_ = std::filesystem::temp_directory_path() /
           ("lumbrix_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    audio_.AddDevice(AudioDirection::Output, "fake out");
    LumbrixDeps deps;
    deps.audio = &audio_;
    deps.dispatcher = &dispatcher_;
    deps.clock = &clock_;
    deps.timers = &clock_;
    deps.appDir = dir_;
    deps.showMessage = [this](const std::string &text) { messages_.push_back(text); };
    deps.now = [this] { return now_; };
    deps.beforeDestroyStep = [this](const std::string &step) {
      // `failStep_` is read when a step is about to run, so a test can set it after SetUp.
      if (step == failStep_)
        throw std::runtime_error("injected failure in " + step);
    };
    Customize(deps);
    control_ = std::make_unique<TLumbrix>(std::move(deps));
    control_->Initialize();
    control_->Advise(sink_);
  }
  void TearDown() override {
    // The control goes first, while the folder and the members its callbacks use still exist.
    control_.reset();
    std::filesystem::remove_all(dir_);
  }
  virtual void Customize(LumbrixDeps &) {}

  void PutHeader(int w, int h) {
    // Held in a member because the control is given an address, which thus stays valid after this
    // call.
    header_ = Header(w, h);
    ASSERT_EQ(control_->put_VideoInfoHead(reinterpret_cast<std::intptr_t>(header_.data())),
              ax::S_OK);
  }
  ax::HRESULT Page(const std::vector<std::uint8_t> &frame, int pageNo, int pageCount, int sample,
                   int type, std::size_t from = 0, std::size_t len = SIZE_MAX) {
    // `from` must not exceed the frame size, or the unsigned difference wraps. By default the rest
    // is sent: from 600 in a 1000-byte frame gives 400.
    len = std::min(len, frame.size() - from);
    return control_->SetVideoDate(
        reinterpret_cast<std::intptr_t>(frame.data() + from), static_cast<std::int32_t>(len),
        static_cast<std::int32_t>(frame.size()), pageNo, pageCount, sample, type);
  }
  // Hands a whole frame as one page.
  ax::HRESULT Whole(const std::vector<std::uint8_t> &frame, int sample, bool key) {
    return Page(frame, 1, 1, sample, key ? 1 : 0);
  }
  // Lets the file writer finish what is queued and hands its completions
  // back, as the control's event loop would.
  void Settle() {
    // The wait comes first so that completions are already queued when the dispatcher runs.
    control_->FileWriter().WaitIdle();
    dispatcher_.RunPending();
  }
  void PictureOn() {
    if (control_->PictureOff())
      Click(control_->Part("Image5"));
  }
  std::vector<std::filesystem::path> Saved(const std::string &ext) {
    std::vector<std::filesystem::path> out;
    // With the error code, a missing photo folder gives an empty list instead of an exception.
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir_ / "photo", ec))
      if (e.path().extension() == ext)
        out.push_back(e.path());
    return out;
  }

  std::filesystem::path dir_;
  ManualClock clock_{1000};
  // Takes the clock, so it must be declared after it.
  FakeAudioBackend audio_{clock_};
  ManualUiDispatcher dispatcher_;
  std::vector<std::string> messages_;
  QDateTime now_ = QDateTime(QDate(2024, 3, 7), QTime(9, 5, 0));
  std::string failStep_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<TLumbrix> control_;
  std::vector<std::uint8_t> header_;
};

} // namespace zarvelin::lumbrix_test
