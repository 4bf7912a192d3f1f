/*
 * Checks the pictures drawn beside contacts and tree nodes by sampling single pixels.
 * Flat-coloured images go through the grey conversion and the contact drawing, so an expected
 * colour can be stated exactly. The avatar and tree tests write BMP files into a temporary folder
 * first, because the lookup under test chooses between a file found there and a fallback.
 */
#include "client/session/contact_picture.h"

#include "picture_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

// RGB888 has no alpha channel, so the colour survives a BMP save and load unchanged and exact
// comparisons hold.
QImage Filled(int size, QColor c) {
  QImage image(size, size, QImage::Format_RGB888);
  image.fill(c);
  return image;
}

} // namespace

TEST(GreyPicture, StretchesLuminanceOverTheWholeRange) {
  QImage image(3, 1, QImage::Format_RGB888);
  image.setPixelColor(0, 0, QColor(0, 0, 0));       // L 0
  image.setPixelColor(1, 0, QColor(100, 100, 100)); // L 100
  image.setPixelColor(2, 0, QColor(200, 200, 200)); // L 200
  const QImage grey = GreyPicture(image);
  EXPECT_EQ(grey.format(), QImage::Format_RGB888);
  EXPECT_EQ(At(grey, 0, 0), QColor(0, 0, 0));
  // (100 - 0) * 255 / 200 = 127.5, to the even 128.
  EXPECT_EQ(At(grey, 1, 0), QColor(128, 128, 128));
  EXPECT_EQ(At(grey, 2, 0), QColor(255, 255, 255));
}

// With lowest and highest luminance equal there is no range to stretch over; the expected result
// is black, not the input's own grey level.
TEST(GreyPicture, OneLuminanceTurnsBlack) {
  const QImage grey = GreyPicture(Filled(4, QColor(30, 160, 90)));
  EXPECT_EQ(At(grey, 2, 2), QColor(0, 0, 0));
}

TEST(ContactPicture, MarksByStateAndRelation) {
  const QImage avatar = Filled(40, QColor(0, 0, 255));
  struct Case {
    const char *state;
    std::uint8_t relation;
    bool grey;
    bool busyDot;
    bool blocked;
  };
  // Relations 1 and 3 expect the blocked ring, 0 and 2 do not. {"忙碌", 3} pins the precedence: the
  // ring replaces the busy dot. " 离 开 " shows that blanks inside a state are ignored too, and
  // "开会中" that other state texts also get the dot.
  const Case cases[] = {
      {"联机", 0, false, false, false}, {"联机", 1, false, false, true},
      {"断开", 0, true, false, false},  {"隐身", 3, true, false, true},
      {"忙碌", 0, false, true, false},  {" 离 开 ", 0, false, true, false},
      {"忙碌", 3, false, false, true},  {"开会中", 2, false, true, false},
  };
  for (const Case &c : cases) {
    const QImage p = DrawContactPicture(avatar, 20, c.state, c.relation);
    ASSERT_EQ(p.size(), QSize(20, 20));
    const QColor corner = At(p, 1, 1);
    // Outside the marks the picture is the avatar (blue) or its grey.
    EXPECT_EQ(corner == QColor(0, 0, 255), !c.grey) << c.state;
    // The middle of the mark: white inside the blocked ring, red in the dot.
    const QColor mark = At(p, 20 - 8, 20 - 7);
    if (c.blocked) {
      EXPECT_EQ(mark, QColor(255, 255, 255)) << c.state;
    } else if (c.busyDot) {
      EXPECT_EQ(mark, QColor(255, 0, 0)) << c.state;
    } else {
      EXPECT_EQ(mark, corner) << c.state;
    }
  }
}

TEST(AvatarSource, OwnPictureElseDefaultAndQueuesTheMissingOne) {
  test::TempDir dir;
  QImage own = Filled(8, QColor(10, 200, 10));
  ASSERT_TRUE(own.save(QString::fromStdString((dir / "alice.bmp").string()), "BMP"));
  std::vector<std::string> queued;
  TAvatarSource source(dir.path(), [&](const std::string &n) { queued.push_back(n); });

  // The blanks around the name must be dropped for alice.bmp to be found.
  EXPECT_EQ(source.Avatar(" alice ").pixelColor(0, 0), QColor(10, 200, 10));
  EXPECT_TRUE(source.Avatar("bob").isNull()) << "no default picture file: the drawn one is used";
  EXPECT_TRUE(source.Avatar("../etc/passwd").isNull());
  EXPECT_EQ(queued, (std::vector<std::string>{"bob"})) << "unsafe names are never queued";

  QImage fallback = Filled(8, QColor(1, 2, 3));
  ASSERT_TRUE(fallback.save(QString::fromStdString((dir / "zarvelin.bmp").string()), "BMP"));
  // The same source finds a default file written after its construction and after bob's miss, so
  // the absence of a default must not be remembered.
  EXPECT_EQ(source.Avatar("carol").pixelColor(0, 0), QColor(1, 2, 3));
}

TEST(TreePictures, FromTheFolderWhenThereElseDrawn) {
  test::TempDir dir;
  QImage open = Filled(16, QColor(9, 9, 9));
  ASSERT_TRUE(open.save(QString::fromStdString((dir / "imagelist3.bmp").string()), "BMP"));
  // Only the file for slot 0 exists, so slots 1 to 5 must each fall back to a drawn picture.
  const std::vector<QImage> large = LoadTreePictures(dir.path(), 28);
  ASSERT_EQ(large.size(), 6u);
  EXPECT_EQ(large[0].size(), QSize(28, 28)) << "scaled to the picture size";
  EXPECT_EQ(large[0].pixelColor(14, 14), QColor(9, 9, 9));
  for (std::size_t i = 1; i < large.size(); ++i) {
    EXPECT_EQ(large[i].size(), QSize(28, 28));
    // Drawn pictures are not blank.
    bool painted = false;
    for (int y = 0; y < 28 && !painted; ++y) {
      for (int x = 0; x < 28 && !painted; ++x) {
        painted = large[i].pixelColor(x, y).alpha() != 0;
      }
    }
    EXPECT_TRUE(painted) << i;
  }
  // The file names depend on the requested size as well as on the slot.
  EXPECT_EQ(TreePictureFileNames(20)[5], "zarvelin20_2.bmp");
  EXPECT_EQ(TreePictureFileNames(28)[3], "touxiang28-1.bmp");
}
