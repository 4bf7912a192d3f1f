// What the build draws into the program folder for the session windows.
#include <gtest/gtest.h>

#include <QImage>
#include <QMovie>
#include <QString>

namespace {

QString BundledFile(const char *name) {
  return QString::fromLocal8Bit(ZARVELIN_BUILD_APPDIR) + "/" + QString::fromUtf8(name);
}

TEST(SessionBundle, LoginAnimationMovesAndTheMainBackgroundIsThere) {
  QMovie movie(BundledFile("Pic/login.gif"));
  ASSERT_TRUE(movie.isValid());
  EXPECT_GT(movie.frameCount(), 1) << "the logging-in panel's animation";

  const QImage background(BundledFile("Pic/image11.bmp"));
  ASSERT_FALSE(background.isNull());
  EXPECT_EQ(background.size(), QSize(200, 600));
  // Not one flat colour: the chat windows show its wash.
  EXPECT_NE(background.pixel(100, 0), background.pixel(100, 599));
}

} // namespace
