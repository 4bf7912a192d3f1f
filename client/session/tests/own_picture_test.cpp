/*
 * Checks how a picture file chosen by the user becomes the own picture. OwnPictureSize is tested
 * alone; the fixture then runs ImportOwnPicture on real files, inside and outside the picture
 * folder. An import reports through the bitmap, the name and the upload queue, so the tests
 * compare these three along with the files on disk. User id and clock are fixed, which makes the
 * generated names predictable.
 */
#include "client/session/own_picture.h"

#include "shared/base/clock.h"
#include "tests/support/temp_dir.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace zarvelin;

namespace {

// A failed ASSERT leaves just this helper: the test is marked as failed, but its body goes on.
void Save(const std::filesystem::path &file, QSize size, const char *format) {
  QImage image(size, QImage::Format_RGB888);
  image.fill(QColor(10, 120, 230));
  ASSERT_TRUE(image.save(QString::fromStdString(file.string()), format));
}

// A GIF of two 1 x 1 frames, red then green, written by hand (Qt writes
// no GIF).
std::string TwoFrameGif() {
  const unsigned char bytes[] = {
      'G',  'I', 'F', '8', '9',  'a', 1, 0, 1, 0, 0x80, 0, 0, // screen, 2-colour palette
      0xFF, 0,   0,   0,   0xFF, 0,                           // red, green
      ',',  0,   0,   0,   0,    1,   0, 1, 0, 0, 2,    2, 0x44, 0x01, 0, // frame 1: index 0
      ',',  0,   0,   0,   0,    1,   0, 1, 0, 0, 2,    2, 0x4C, 0x01, 0, // frame 2: index 1
      ';'};
  // The size is passed explicitly because the data contains zero bytes, where a plain C string
  // would end.
  return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

class OwnPictureTest : public ::testing::Test {
protected:
  void SetUp() override {
    pictures = dir.path() / "UserPicture";
    outside = dir.path() / "elsewhere";
    std::filesystem::create_directories(pictures);
    std::filesystem::create_directories(outside);
    context.PictureDir = pictures;
    context.OwnUserId = 10025;
    context.Ticks = &clock;
    // Stands in for the upload: it notes the names in the order they were queued.
    context.QueueUpload = [this](const std::string &n) { uploads.push_back(n); };
  }

  test::TempDir dir{"zv_own_picture"};
  std::filesystem::path pictures;
  std::filesystem::path outside;
  ManualClock clock{4831204};
  TOwnPictureContext context;
  std::vector<std::string> uploads;
  QImage bitmap;
  // A start value that no import produces, so a failed import can be seen to have left the name
  // alone.
  std::string name = "unchanged";
};

} // namespace

// A picture with both sides up to 160 keeps its size, even below 100, as 120 x 90 shows. Otherwise
// the longer side becomes 160 and the other follows in proportion, rounded to the nearest pixel
// and raised to at least 100: 400 x 100 would give 160 x 40 and so ends as 160 x 100, out of
// proportion.
TEST(OwnPictureSize, KeepsSmallPicturesAndFitsLargeOnesTo160WithAtLeast100) {
  struct Case {
    QSize in;
    QSize out;
  };
  const Case cases[] = {
      {{400, 100}, {160, 100}},
      {{120, 90}, {120, 90}},
      {{160, 160}, {160, 160}},
      {{320, 240}, {160, 120}},
      {{240, 320}, {120, 160}},
      {{100, 400}, {100, 160}},
      {{161, 10}, {160, 100}},
      {{200, 200}, {160, 160}},
      {{1000, 999}, {160, 160}},
      // 170 x 133: 133 * 160 / 170 = 125.18 -> 125; 330 x 289: 140.12 -> 140.
      {{170, 133}, {160, 125}},
      {{330, 289}, {160, 140}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(OwnPictureSize(c.in), c.out) << c.in.width() << "x" << c.in.height();
  }
}

TEST_F(OwnPictureTest, OutsidePicturesGetAFreshNameAndAreSavedSizedAndQueued) {
  struct Case {
    const char *file;
    const char *format;
    QSize size;
    QSize expected;
  };
  const Case cases[] = {
      {"a.JPG", "JPEG", {400, 100}, {160, 100}},
      {"b.bmp", "BMP", {120, 90}, {120, 90}},
  };
  for (const Case &c : cases) {
    const std::filesystem::path file = outside / c.file;
    Save(file, c.size, c.format);
    // The name is built from user id and clock, so the clock must move for the names to differ:
    // 10025k4831205, then 10025k4831206.
    clock.Advance(1);
    const std::string expectedName = "10025k" + std::to_string(clock.NowMs());
    ASSERT_TRUE(ImportOwnPicture(file, bitmap, name, context)) << c.file;
    EXPECT_EQ(name, expectedName);
    EXPECT_EQ(bitmap.size(), c.expected);
    const QImage saved(QString::fromStdString((pictures / (expectedName + ".bmp")).string()));
    EXPECT_EQ(saved.size(), c.expected);
    EXPECT_EQ(uploads.back(), expectedName);
  }
  EXPECT_EQ(uploads.size(), 2u);
}

TEST_F(OwnPictureTest, GifTakesItsFirstFrame) {
  test::WriteFileBytes(outside / "c.gif", TwoFrameGif());
  ASSERT_TRUE(ImportOwnPicture(outside / "c.gif", bitmap, name, context));
  EXPECT_EQ(name, "10025k4831204");
  EXPECT_EQ(bitmap.size(), QSize(1, 1));
  // Red is the first frame; green would mean that the second was taken.
  EXPECT_EQ(bitmap.pixelColor(0, 0), QColor(255, 0, 0));
}

TEST_F(OwnPictureTest, BitmapsInThePictureFolderKeepTheirNames) {
  Save(pictures / "face_x.bmp", {50, 50}, "BMP");
  ASSERT_TRUE(ImportOwnPicture(pictures / "face_x.bmp", bitmap, name, context));
  EXPECT_EQ(name, "face");
  EXPECT_TRUE(bitmap.isNull()); // nothing else is done
  EXPECT_TRUE(uploads.empty());
  // The shortened name is only reported; no file is written under it.
  EXPECT_FALSE(std::filesystem::exists(pictures / "face.bmp"));

  // Wider than 160, so this one is shrunk, written back over its own file and queued, still
  // without a generated name.
  Save(pictures / "big.bmp", {320, 240}, "BMP");
  ASSERT_TRUE(ImportOwnPicture(pictures / "big.bmp", bitmap, name, context));
  EXPECT_EQ(name, "big");
  EXPECT_EQ(bitmap.size(), QSize(160, 120));
  EXPECT_EQ(QImage(QString::fromStdString((pictures / "big.bmp").string())).size(),
            QSize(160, 120));
  EXPECT_EQ(uploads, std::vector<std::string>{"big"});
}

TEST_F(OwnPictureTest, MissingOtherOrBrokenFilesChangeNothing) {
  Save(outside / "d.png", {20, 20}, "PNG");
  test::WriteFileBytes(outside / "broken.jpg", "not a jpeg");
  // Three ways to fail: no file, a readable picture of a type that is not accepted, and an
  // accepted extension whose content cannot be decoded. Name and bitmap are shared by the rounds,
  // so a change in one would also show in the next.
  for (const char *file : {"missing.jpg", "d.png", "broken.jpg"}) {
    EXPECT_FALSE(ImportOwnPicture(outside / file, bitmap, name, context)) << file;
    EXPECT_EQ(name, "unchanged");
    EXPECT_TRUE(bitmap.isNull());
  }
  EXPECT_TRUE(uploads.empty());
}
