// The contact pictures kept per avatar file, state and relation: the same
// pictures as drawing each anew, one drawing per key, and a new drawing when
// the avatar file comes or changes.
#include "client/session/contact_picture.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zarvelin;

namespace {

void SaveAvatar(const std::filesystem::path &file, QColor colour, int size) {
  QImage image(size, size, QImage::Format_RGB888);
  image.fill(colour);
  ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "BMP"));
}

} // namespace

TEST(ContactPictureCache, DrawsAsTheAvatarSourceAndKeepsEachPictureOnce) {
  test::TempDir dir("zv_pictures");
  SaveAvatar(dir.path() / "red.bmp", QColor(200, 0, 0), 32);
  std::vector<std::string> queued;
  std::vector<std::string> queuedBySource;
  auto queue = [&queued](const std::string &name) { queued.push_back(name); };
  TContactPictureCache cache;

  struct Case {
    std::string picture;
    std::string state;
    std::uint8_t relation;
  };
  const Case cases[] = {
      {"red", "联机", 0},     {"red", "断开", 0},    {"red", "忙碌", 1},
      {"missing", "联机", 0}, {"../red", "隐身", 3}, {"", "离开", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.picture + " " + c.state);
    const TAvatarSource source(
        dir.path(), [&queuedBySource](const std::string &name) { queuedBySource.push_back(name); });
    const QImage expected = DrawContactPicture(source.Avatar(c.picture), 20, c.state, c.relation);
    source.Avatar(c.picture); // drawn twice below
    const QImage first = cache.Draw(dir.path(), c.picture, 20, c.state, c.relation, queue);
    EXPECT_EQ(first, expected);
    // The second drawing of the same key is the same image, not a copy.
    const QImage second = cache.Draw(dir.path(), c.picture, 20, c.state, c.relation, queue);
    EXPECT_EQ(second.cacheKey(), first.cacheKey());
  }
  // A safe name without its file is queued at every drawing, as before.
  EXPECT_EQ(queued, queuedBySource);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), "missing"), 2);

  // The avatar arrives: the next drawing uses it.
  const QImage before = cache.Draw(dir.path(), "missing", 20, "联机", 0, queue);
  SaveAvatar(dir.path() / "missing.bmp", QColor(0, 0, 200), 16);
  const QImage after = cache.Draw(dir.path(), "missing", 20, "联机", 0, queue);
  EXPECT_NE(after, before);
  const TAvatarSource source(dir.path(), nullptr);
  EXPECT_EQ(after, DrawContactPicture(source.Avatar("missing"), 20, "联机", 0));
  EXPECT_EQ(std::count(queued.begin(), queued.end(), "missing"), 3);
}
