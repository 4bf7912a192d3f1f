/*
 * Drives the audio and video wizard through its own button handlers, with fake cameras, sound
 * devices and a mixer in place of real ones. The fixture owns those fakes, a temporary settings
 * folder and a hand-run dispatcher, and gives each wizard pointers to them, so a test can change a
 * device underneath and then read back pages, messages and saved settings. Sound moves when the
 * test advances the audio clock and runs the queue, while camera frames come from a capture thread
 * and need Qt's events processed. The first test covers the level meter's arithmetic alone.
 */
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "client/media/av_wizard_form.h"
#include "client/media/video_audio_settings.h"
#include "client/session/client_ini.h"
#include "client/translation/lang_files.h"
#include "shared/base/app_dir.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/mixer_fake.h"
#include "shared/platform/camera_fake.h"
#include "tests/support/chinese_texts.h"
#include "tests/support/temp_dir.h"

namespace zarvelin {
namespace {

using namespace std::chrono_literals;

TEST(AVWizardLevel, CellsPerWhole1024InThreeColours) {
  struct Case {
    std::int32_t value;
    int cells, green, yellow, red;
  };
  // Cells are value / 1024 rounded down and capped at 32: 1023 gives 0, 32767 gives 31, and 40000
  // would give 39 but stops at 32. The first 19 cells are green, the next 7 yellow and the last 6
  // red, so 31 cells show 5 red.
  const Case cases[] = {{0, 0, 0, 0, 0},       {1023, 0, 0, 0, 0},    {1024, 1, 1, 0, 0},
                        {16384, 16, 16, 0, 0}, {32767, 31, 19, 7, 5}, {40000, 32, 19, 7, 6}};
  for (const Case &c : cases) {
    const auto cells = LevelCells(c.value);
    int g = 0, y = 0, r = 0;
    for (const QColor &q : cells) {
      g += q == QColor(Qt::green);
      y += q == QColor(Qt::yellow);
      r += q == QColor(Qt::red);
    }
    EXPECT_EQ(int(cells.size()), c.cells) << c.value;
    EXPECT_EQ(g, c.green) << c.value;
    EXPECT_EQ(y, c.yellow) << c.value;
    EXPECT_EQ(r, c.red) << c.value;
  }
  // The magnitude of -32768 is 32768, which does not fit a 16-bit sample, so the peak is expected
  // to come back as 32767.
  const std::int16_t samples[] = {100, -32768, 5};
  EXPECT_EQ(PeakOf(reinterpret_cast<const std::uint8_t *>(samples), sizeof samples), 32767);
}

class AVWizardTest : public ::testing::Test {
protected:
  // Every call builds a fresh struct over the same fakes, so a second wizard would share devices
  // and settings with the first. The pointers and the captured this require the fixture to outlive
  // the form.
  AVWizardServices Services() {
    AVWizardServices s;
    s.camera = &camera_;
    s.audio = &audio_;
    s.mixer = &mixer_;
    s.dispatcher = &queue_;
    s.appDir = dir_.path();
    s.selectMicRecordSource = [this] { ++micSourceSelected_; };
    return s;
  }

  // One microphone, one speaker and a mixer for the same card. The microphone yields a sine of
  // amplitude 12000, computed from the frame number, so the sound is the same on each run and well
  // above the 5000 the audio test looks for.
  void AddAudio() {
    audio_.AddDevice(AudioDirection::Input, "Card A Mic", [](std::uint64_t f) {
      return static_cast<std::int16_t>(12000 * std::sin(double(f) * 0.2));
    });
    audio_.AddDevice(AudioDirection::Output, "Card A Speaker");
    mixerId_ = mixer_.AddMixer(FakeMixerBackend::TypicalCard("Card A"));
  }

  // Advances in steps of 50 and empties the queue after each, so work posted by one step is done
  // before the next begins. A single large advance would not interleave the two.
  void RunAudio(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      audioClock_.Advance(50);
      queue_.RunPending();
    }
  }

  // Keeps a picture of the widget for a person to look at; no test compares it. The environment
  // variable replaces the built-in folder, and an empty value counts as unset.
  static void Save(QWidget &w, const std::string &name) {
    std::filesystem::path dir = ZARVELIN_TEST_ARTIFACTS_DIR;
    if (const char *e = std::getenv("ZARVELIN_TEST_ARTIFACTS"); e != nullptr && *e != '\0')
      dir = e;
    std::filesystem::create_directories(dir);
    w.grab().save(QString::fromStdString((dir / name).string()));
  }

  test::TempDir dir_{"avwizard"};
  // Each clock is declared before the backend built on it, so it is constructed first and
  // destroyed last.
  ManualClock camClock_;
  FakeCameraBackend camera_{camClock_};
  ManualClock audioClock_;
  FakeAudioBackend audio_{audioClock_};
  FakeMixerBackend mixer_;
  std::uint32_t mixerId_ = 0;
  ManualUiDispatcher queue_;
  int micSourceSelected_ = 0;
};

TEST_F(AVWizardTest, WithoutDevicesNextSkipsToFinishAndSavesNone) {
  TAVWizardForm form(Services());
  form.show();
  EXPECT_EQ(form.windowTitle(), QString::fromUtf8("音频和视频调节向导"));
  for (QComboBox *box : {form.CameraBox(), form.MicBox(), form.SpeakerBox()}) {
    EXPECT_FALSE(box->isEnabled());
    EXPECT_EQ(box->currentText(), QString::fromUtf8("无"));
  }
  EXPECT_EQ(form.PageName(), "WelCome");
  EXPECT_FALSE(form.PreviousButton()->isEnabled());
  form.btnNextClick();
  EXPECT_EQ(form.PageName(), "DriverSelect");
  EXPECT_TRUE(form.PreviousButton()->isEnabled());
  form.btnNextClick();
  EXPECT_EQ(form.PageName(), "Finish");
  EXPECT_EQ(form.NextButton()->text(), QString::fromUtf8("结束"));
  // Back without camera and audio lands on the device page.
  form.btnPreviousClick();
  EXPECT_EQ(form.PageName(), "DriverSelect");
  form.btnNextClick();
  // The first click returns to the last page; this one finishes the wizard and hides the form. It
  // lives on the stack, so it can still be asked whether it is visible.
  form.btnNextClick();
  EXPECT_FALSE(form.isVisible());
  // The saved number is the box index minus one, because item 0 is the "none" entry: index 0 is
  // stored as -1.
  EXPECT_EQ(ReadCamDriver(dir_.path()), -1);
  EXPECT_EQ(ReadWaveInDriver(dir_.path()), -1);
  EXPECT_EQ(ReadWaveOutDriver(dir_.path()), -1);
}

TEST_F(AVWizardTest, SavedIndexBeyondTheListShowsNoItemAndSavesMinusTwo) {
  camera_.AddCamera(FakeCamera{});
  // Saved 5 would be item 6, but the list holds just "none" and one camera. The box then has no
  // current item (-1), and the same minus-one rule stores -2.
  ASSERT_TRUE(WriteCamDriver(dir_.path(), 5));
  TAVWizardForm form(Services());
  EXPECT_TRUE(form.CameraBox()->isEnabled());
  EXPECT_EQ(form.CameraBox()->currentIndex(), -1);
  for (int i = 0; i < 3; ++i)
    form.btnNextClick();
  EXPECT_EQ(ReadCamDriver(dir_.path()), -2);
}

TEST_F(AVWizardTest, AudioTestSetsVolumesPlaysTheMicrophoneAndClosesOnLeaving) {
  AddAudio();
  TAVWizardForm form(Services());
  form.show();
  EXPECT_EQ(form.MicBox()->currentIndex(), 1); // saved 0 by default
  form.btnNextClick();
  form.btnNextClick();
  ASSERT_EQ(form.PageName(), "ATest");
  Save(form, "av_wizard_atest.png");
  // Entering the audio page selects the microphone as record source once.
  EXPECT_EQ(micSourceSelected_, 1);
  const std::uint32_t mic = mixer_.ControlId(mixerId_, "Microphone", mcVolume, 1);
  const std::uint32_t spk = mixer_.ControlId(mixerId_, "Volume Control", mcVolume);
  EXPECT_EQ(form.Logic().MicControl(), mic);
  EXPECT_EQ(form.Logic().SpeakerControl(), spk);
  EXPECT_EQ(mixer_.Values(mixerId_, mic)[0], 32767u);
  EXPECT_EQ(mixer_.Values(mixerId_, spk)[0], 32767u);
  EXPECT_EQ(ReadMicVolume(dir_.path()), 32767);
  EXPECT_EQ(ReadWaveVolume(dir_.path()), 32767);
  EXPECT_EQ(form.MicSlider()->value(), 32767);
  EXPECT_TRUE(form.MicSlider()->isEnabled());
  // The microphone is heard on the speaker, and the level follows it.
  RunAudio(40);
  const auto played = audio_.Played(0);
  std::int32_t loudest = 0;
  for (std::int16_t s : played)
    loudest = std::max<std::int32_t>(loudest, std::abs(s));
  EXPECT_GT(loudest, 5000);
  EXPECT_GT(form.Logic().Level(), 5000);
  EXPECT_EQ(form.LevelBar1()->LevelValue(), form.Logic().Level());
  // Another program moves the speaker volume: the slider follows.
  mixer_.ChangeValues(mixerId_, spk, {1000, 1000});
  // The mixer's change reaches the form through the dispatcher, so the slider is read after the
  // queue has run.
  queue_.RunPending();
  EXPECT_EQ(form.SpeakerSlider()->value(), 1000);
  EXPECT_EQ(ReadWaveVolume(dir_.path()), 32767); // following is not applying
  // Leaving either way closes every stream.
  form.btnPreviousClick();
  EXPECT_EQ(form.PageName(), "DriverSelect");
  EXPECT_EQ(audio_.OpenStreams(), 0);
  EXPECT_EQ(mixer_.OpenDevices(), 0);
  EXPECT_FALSE(form.Logic().AudioTestRunning());
  // Entering the page again must reopen the streams that leaving it closed.
  form.btnNextClick();
  EXPECT_GT(audio_.OpenStreams(), 0);
  form.btnNextClick(); // no camera: on to the end
  EXPECT_EQ(form.PageName(), "Finish");
  EXPECT_EQ(audio_.OpenStreams(), 0);
  EXPECT_EQ(mixer_.OpenDevices(), 0);
  // Back from the end without camera lands on the audio test.
  form.btnPreviousClick();
  EXPECT_EQ(form.PageName(), "ATest");
  EXPECT_GT(audio_.OpenStreams(), 0);
  form.close();
}

TEST_F(AVWizardTest, LevelRepaintsOnlyWhenTheWhole1024Changes) {
  TAVWizardForm form(Services());
  // Hands a block straight to the level code, so no device or clock is needed. The peak sits at
  // the second sample, among zeros.
  auto feed = [&](std::int16_t v) {
    std::int16_t block[8] = {0, v, 0, 0, 0, 0, 0, 0};
    form.Logic().AudioConverted(reinterpret_cast<const std::uint8_t *>(block), sizeof block);
  };
  const int base = form.Logic().LevelRepaints();
  feed(1023);
  EXPECT_EQ(form.Logic().LevelRepaints(), base);
  feed(1024);
  EXPECT_EQ(form.Logic().LevelRepaints(), base + 1);
  // 2000 / 1024 is still 1 cell, as for 1024, so nothing is repainted. 32767 makes 31 cells and
  // costs one repaint, not thirty.
  feed(2000);
  EXPECT_EQ(form.Logic().LevelRepaints(), base + 1);
  feed(32767);
  EXPECT_EQ(form.Logic().LevelRepaints(), base + 2);
  // The bar keeps the raw level, not the cell count.
  EXPECT_EQ(form.LevelBar1()->LevelValue(), 32767);
}

TEST_F(AVWizardTest, CameraPageFormatChoiceAndFailures) {
  FakeCamera cam;
  cam.formats = {
      {160, 120, 30, false, true}, {176, 144, 30, false, true}, {320, 240, 30, true, true}};
  camera_.AddCamera(cam);
  // The saved 320 x 240 is refused by the driver: the current format stays.
  TAVWizardForm form(Services());
  form.show();
  form.btnNextClick();
  form.btnNextClick(); // no audio device: past the audio test
  ASSERT_EQ(form.PageName(), "VTest");
  EXPECT_TRUE(form.Logic().PreviewRunning());
  ASSERT_TRUE(form.Logic().PreviewFormat());
  EXPECT_EQ(form.Logic().PreviewFormat()->width, 160);
  EXPECT_TRUE(form.Messages().empty());
  // Frames are produced on another thread in real time, hence the wait. The loop after it lets Qt
  // deliver one to the preview, giving up after 20 passes.
  ASSERT_TRUE(camera_.WaitForFrames(1, 5s));
  for (int i = 0; i < 20 && !form.Preview()->HasFrame(); ++i)
    QApplication::processEvents();
  Save(form, "av_wizard_vtest.png");
  // 160 x 120 from the format dialog.
  ASSERT_TRUE(form.Logic().ChooseFormat(0));
  // 24-bit pictures: 160 x 120 x 3 = 57600, and below 176 x 144 x 3 = 76032.
  EXPECT_EQ(ReadCaptureFormat(dir_.path()).biSizeImage, 57600u);
  EXPECT_EQ(ReadCaptureFormat(dir_.path()).biWidth, 160);
  ASSERT_TRUE(form.Logic().ChooseFormat(1));
  EXPECT_EQ(ReadCaptureFormat(dir_.path()).biSizeImage, 76032u);
  EXPECT_FALSE(form.Logic().ChooseFormat(2)); // refused
  EXPECT_EQ(form.Messages().back(), QString::fromUtf8("打开视频设置错误！"));
  // A refused format must leave the last accepted one saved.
  EXPECT_EQ(ReadCaptureFormat(dir_.path()).biWidth, 176);
  // 高级 with no controls shows nothing.
  const auto before = form.Messages().size();
  form.Button1Click();
  EXPECT_EQ(form.Messages().size(), before);
  // The saved 176 x 144 is applied on entering the page again.
  form.btnPreviousClick();
  EXPECT_FALSE(form.Logic().PreviewOpen());
  form.btnNextClick();
  EXPECT_EQ(form.Logic().PreviewFormat()->width, 176);
  form.btnNextClick();
  EXPECT_EQ(form.PageName(), "Finish");
  EXPECT_FALSE(form.Logic().PreviewOpen());
  EXPECT_EQ(camera_.CaptureThreadsRunning(), 0);
  form.btnPreviousClick();
  EXPECT_EQ(form.PageName(), "VTest");
  EXPECT_TRUE(form.Logic().PreviewRunning());
}

TEST_F(AVWizardTest, FailingCameraShowsTheOpenError) {
  FakeCamera cam;
  cam.failStart = true;
  camera_.AddCamera(cam);
  TAVWizardForm form(Services());
  form.btnNextClick();
  form.btnNextClick();
  EXPECT_EQ(form.PageName(), "VTest");
  ASSERT_EQ(form.Messages().size(), 1u);
  EXPECT_EQ(form.Messages()[0], QString::fromUtf8("打开视频设备错误！"));
  // A camera that will not start reports its error once and does not block the way to the last
  // page.
  form.btnNextClick(); // still usable
  EXPECT_EQ(form.PageName(), "Finish");
}

TEST_F(AVWizardTest, OneWizardAtATimeAndPagePictures) {
  AddAudio();
  camera_.AddCamera(FakeCamera{});
  TAVWizardForm *first = OpenAVWizard(Services());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CurrentAVWizard(), first);
  EXPECT_TRUE(first->isModal() || first->windowModality() == Qt::ApplicationModal);
  // A second open returns the existing wizard and puts a message box on it as a child, which is
  // how the box is found below.
  EXPECT_EQ(OpenAVWizard(Services()), first);
  auto *box = first->findChild<QMessageBox *>("AVWizardAlreadyOpen");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(),
            QString::fromUtf8("已经打开了一个音视频向导，不允许同时打开多个个音视频向导。"));
  const char *names[] = {"av_wizard_welcome.png", "av_wizard_driverselect.png",
                         "av_wizard_atest.png", "av_wizard_vtest.png", "av_wizard_finish.png"};
  // With sound and a camera present no page is skipped, so the page index equals the loop counter.
  // Next is not clicked on the last page, where it would finish the wizard before Cancel is tried.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(first->Notebook()->currentIndex(), i);
    QApplication::processEvents();
    Save(*first, names[i]);
    if (i < 4)
      first->btnNextClick();
  }
  first->CancelButton()->click();
  // Deferred deletes are not run by the click itself; sending them here frees the wizard before
  // the checks, and first must not be used afterwards.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(CurrentAVWizard(), nullptr);
  EXPECT_EQ(audio_.OpenStreams(), 0);
  EXPECT_EQ(camera_.CaptureThreadsRunning(), 0);
}

// With the shipped English file no page, box or button of the wizard shows
// Chinese: the texts it sets at run time (the Next and Finish captions, the
// "none" items, the messages) come from its section too.
TEST_F(AVWizardTest, ShippedEnglishLeavesNoChineseOnAnyPageOrBox) {
  const std::filesystem::path app = dir_.path() / "app";
  std::filesystem::create_directories(app / "Lang");
  std::filesystem::copy_file(std::filesystem::path(ZARVELIN_SHIPPED_LANG_DIR) / "ENGLISH.ini",
                             app / "Lang" / "ENGLISH.ini");
  // Binary mode keeps the CR LF pairs as written. The temporary stream closes at the end of the
  // statement, so the file is complete before the wizard reads its language.
  std::ofstream(app / "Lang" / "Lang.ini", std::ios::binary) << "[Default]\r\nLanguage=ENGLISH\r\n";
  SetAppDirForTest(app);
  SetLangDeveloperMode(false);
  AddAudio();
  FakeCamera cam;
  cam.failStart = true; // the camera page shows the open error
  camera_.AddCamera(cam);

  TAVWizardForm *wizard = OpenAVWizard(Services());
  ASSERT_NE(wizard, nullptr);
  EXPECT_EQ(wizard->windowTitle(), "Audio and video setup wizard");
  // Opened before the loop so that the box already hangs on the wizard while its texts are
  // searched.
  EXPECT_EQ(OpenAVWizard(Services()), wizard); // the already-open box
  EXPECT_EQ(wizard->CameraBox()->itemText(0), "None");
  for (int page = 0; page < kPageCount; ++page) {
    EXPECT_EQ(wizard->Notebook()->currentIndex(), page);
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // texts left in Chinese.
    EXPECT_EQ(test::ChineseTexts(wizard), std::vector<std::string>{}) << page;
    EXPECT_EQ(wizard->NextButton()->text(), page == kPageFinish ? "Finish" : "&Next >");
    if (page + 1 < kPageCount)
      wizard->btnNextClick();
  }
  // Just the camera's open error is counted here; the already-open notice is a box of its own and
  // not one of the messages.
  ASSERT_EQ(wizard->Messages().size(), 1u);
  EXPECT_EQ(wizard->Messages()[0], "The video device could not be opened!");
  auto *box = wizard->findChild<QMessageBox *>("AVWizardAlreadyOpen");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(),
            "An audio and video setup wizard is already open: only one can be open at a time.");
  wizard->CancelButton()->click();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(CurrentAVWizard(), nullptr);
  // The application folder is set process-wide, so it is put back for the tests that follow.
  SetAppDirForTest({});
}

} // namespace
} // namespace zarvelin
