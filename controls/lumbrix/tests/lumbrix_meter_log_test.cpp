/*
 * Checks the level meter, the teardown done by DestroyActive and the file name helpers. The meter
 * and name tests call those pieces directly, while the others run a whole control from the shared
 * fixture. Voice blocks pass through the control to its meter box, and teardown steps run behind a
 * hook that can throw. Events about finished files are queued, so the dispatcher must run before
 * they are read.
 */
#include "controls/lumbrix/tests/lumbrix_test_support.h"

#include <QLocale>

#include <fstream>

namespace zarvelin {
namespace {

using namespace ax;
using namespace lumbrix_test;

using LumbrixRelease = LumbrixFixture;

TEST(LumbrixMeter, FullScalePeakFillsHalfAndSmallChangesDoNotRepaint) {
  QPixmap meter(38, 23);
  meter.fill(Qt::red);
  LumbrixMeter box(nullptr, meter);
  box.resize(38, 23);
  box.SetValue(1000); // 1000 / 1024 is still 0
  EXPECT_EQ(box.Repaints(), 0);
  box.SetValue(32767);
  EXPECT_EQ(box.Repaints(), 1);
  // 32667 / 1024 and 32767 / 1024 are both 31, so the step shown does not change.
  box.SetValue(32767 - 100); // the same v / 1024
  EXPECT_EQ(box.Repaints(), 1);
  box.SetValue(32767);
  const QImage img = box.Render();
  const int half = 19; // round(32767 / 65535 * 38)
  EXPECT_EQ(img.pixelColor(1, 11), QColor(Qt::red));
  EXPECT_EQ(img.pixelColor(half - 1, 11), QColor(Qt::red));
  EXPECT_EQ(img.pixelColor(half + 1, 11), QColor(Qt::white));
  EXPECT_EQ(img.pixelColor(0, 11), QColor(Qt::white)); // the frame
  EXPECT_EQ(img.pixelColor(5, 0), QColor(Qt::white));
  box.SetValue(0);
  EXPECT_EQ(box.Render().pixelColor(1, 11), QColor(Qt::white));
}

TEST_F(LumbrixRelease, VoiceBlocksMoveTheMeter) {
  const auto tone = GsmTone(4);
  for (int b = 0; b < 4; ++b)
    ASSERT_EQ(
        control_->SetAudioFileDate(reinterpret_cast<std::intptr_t>(tone.data() + b * 65), 65, 1),
        S_OK);
  // A 9000-peak tone after GSM: somewhere near its peak.
  EXPECT_GT(control_->MeterBox().Value(), 6000);
  EXPECT_LT(control_->MeterBox().Value(), 12000);
  // A value above 6000 is at least five steps of 1024 from zero, so a repaint is due.
  EXPECT_GE(control_->MeterBox().Repaints(), 1);
}

TEST_F(LumbrixRelease, DestroyActiveLogsAFailingStepAndRunsTheOthers) {
  Click(control_->Part("Image8")); // a sound recording runs
  ASSERT_TRUE(control_->AudioOut()->Active());
  ASSERT_NE(control_->Codec(), nullptr);
  // The hook throws before the named step runs, so the converter stays active. The text must equal
  // the step's name exactly, or nothing is injected.
  failStep_ = "deactivate the converter";
  EXPECT_EQ(control_->DestroyActive(), S_OK);
  EXPECT_FALSE(control_->SoundRecording());
  // The writer finishes the recording's file alone; its event follows.
  ASSERT_TRUE(control_->FileWriter().WaitFinished(std::chrono::seconds(30)));
  // WaitFinished covers only the writer; the event still waits in the dispatcher's queue.
  dispatcher_.RunPending();
  ASSERT_EQ(sink_->Of(lumbrix_dispid::kOnRecord).size(), 1u);
  EXPECT_FALSE(control_->AudioOut()->Active());
  EXPECT_EQ(control_->Codec(), nullptr);
  EXPECT_TRUE(control_->Convertor()->Active()); // the step that failed

  // Month and day carry no leading zeros: the fixture's 7 March gives 3-7.
  const auto log = dir_ / "Logs" / "2024-3-7kx.log";
  EXPECT_EQ(LogFilePath(dir_, QDate(2024, 3, 7)), log);
  std::ifstream in(log, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // The stamp follows the machine's locale, so it is built here instead of being spelled out.
  const std::string expected =
      "[" + QLocale::system().toString(now_, QLocale::ShortFormat).toStdString() +
      "] injected failure in deactivate the converter\r\n";
  EXPECT_EQ(text, expected);
}

TEST_F(LumbrixRelease, DestroyActiveWithoutFailuresWritesNoLog) {
  EXPECT_EQ(control_->DestroyActive(), S_OK);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Logs"));
  EXPECT_FALSE(control_->Convertor()->Active());
  // Members after DestroyActive fail cleanly or do nothing.
  const auto tone = GsmTone(1);
  EXPECT_EQ(control_->SetAudioFileDate(reinterpret_cast<std::intptr_t>(tone.data()), 65, 0), S_OK);
}

TEST(LumbrixNames, SafeNamePartKeepsTextAndDropsPathParts) {
  struct Case {
    const char *in, *out;
  };
  // Separators, control characters and parent steps go, but the inner dot of "a.b" stays. A name
  // of dots alone becomes empty.
  const Case cases[] = {{"../x", "x"},    {"a/b\\c", "abc"},        {"..\\..\\etc", "etc"},
                        {"张三", "张三"}, {"tab\there", "tabhere"}, {"....", ""},
                        {"a.b", "a.b"}};
  for (const Case &c : cases)
    EXPECT_EQ(SafeNamePart(c.in), c.out) << c.in;
  EXPECT_EQ(LogFilePath("/app", QDate(2024, 11, 23)),
            std::filesystem::path("/app/Logs/2024-11-23kx.log"));
}

} // namespace
} // namespace zarvelin
