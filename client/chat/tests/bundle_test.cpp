// The pictures and sounds that the build draws into the AppDir.
#include "client/chat/chat_html.h"
#include "client/chat/emoticon_table.h"
#include "client/chat/gif_writer.h"
#include "client/chat/tests/test_app_dir.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QtEndian>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>

using namespace zarvelin;

namespace {

QString AppDirOfBuild() {
  return TestAppDir();
}

// The comparison covers alpha as well as colour, and qRgb() sets alpha to 255. An image with an
// alpha channel must therefore be converted to RGB32 first, or its translucent white pixels would
// not count as white.
int CountColour(const QImage &image, QRgb colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      n += image.pixel(x, y) == colour ? 1 : 0;
    }
  }
  return n;
}

} // namespace

TEST(Bundle, EightyDistinctFacesAndTheirSheets) {
  QString app = AppDirOfBuild();
  ASSERT_FALSE(app.isEmpty());
  std::set<QByteArray> seen;
  for (int n = 1; n <= kEmoticonCount; ++n) {
    QImage face(app + "/" + EmoticonPicturePath(n));
    // A null image has no pixels to read, so this must stop the test before pixel(0, 0) is
    // reached.
    ASSERT_FALSE(face.isNull()) << n;
    EXPECT_EQ(face.size(), QSize(24, 24));
    EXPECT_TRUE(face.hasAlphaChannel()) << n;
    // One common format makes the hashes depend on the pixels and not on how a file stores them.
    // At 4 bytes a pixel the rows need no padding, so a face hashes as 24 * 24 * 4 = 2304 bytes.
    QImage rgba = face.convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(rgba.pixel(0, 0)), 0) << n; // transparent corner
    QByteArray bits(reinterpret_cast<const char *>(rgba.constBits()), rgba.sizeInBytes());
    seen.insert(QCryptographicHash::hash(bits, QCryptographicHash::Md5));
  }
  // Two equal faces share one digest and would leave fewer than 80 entries in the set.
  EXPECT_EQ(seen.size(), 80u);

  QImage sheet(app + "/" + kFaceSheetPath);
  EXPECT_EQ(sheet.size(), QSize(300, 240));
  QImage picker(app + "/" + kFacePickerSheetPath);
  EXPECT_EQ(picker.size(), QSize(301, 241));
  // The picker sheet is one pixel larger each way than the plain sheet, so x = 0 and x = 300 are
  // its first and last columns.
  EXPECT_NE(picker.pixel(0, 100), qRgb(255, 255, 255)); // the cell lines
  EXPECT_NE(picker.pixel(300, 100), qRgb(255, 255, 255));

  // The input's pictures cut from that sheet are faces, not blanks.
  auto pictures = CutEmoticonPictures(sheet);
  for (int n = 1; n <= kEmoticonCount; ++n) {
    EXPECT_LT(
        CountColour(pictures[n - 1].convertToFormat(QImage::Format_RGB32), qRgb(255, 255, 255)),
        400 - 30)
        << n;
  }
}

TEST(Bundle, ViewPicturesAndSounds) {
  QString app = AppDirOfBuild();
  for (const char *path : {kProgressPicture, kVideoPicture, kVideoClosePicture, kAudioPicture,
                           kAudioClosePicture, kFilePicture, kFileClosePicture}) {
    // A file that is absent or unreadable gives a null image of size 0x0, so the size check
    // catches that too.
    QImage image(app + "/" + path);
    EXPECT_EQ(image.size(), QSize(16, 16)) << path;
  }
  for (const char *sound : {"sound/type.wav", "sound/nudge.wav"}) {
    QFile file(app + "/" + sound);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << sound;
    QByteArray wav = file.readAll();
    // The reads at offsets 4 and 40 need these bytes, and more than 44 means that sound data
    // follows the header.
    ASSERT_GT(wav.size(), 44);
    EXPECT_EQ(wav.left(4), "RIFF");
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    // The RIFF length leaves out the first 8 bytes and the data length the whole 44-byte header: a
    // file of 1044 bytes must store 1036 here and 1000 at offset 40.
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 4), quint32(wav.size() - 8));
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 40), quint32(wav.size() - 44));
  }
}

TEST(GifWriter, RoundTripsExactColoursAndTransparency) {
  // The process id keeps test runs that share the temporary directory from overwriting each
  // other's file.
  QString path = QDir::temp().filePath("zv_gif_%1.gif").arg(QCoreApplication::applicationPid());
  QImage image(7, 5, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  image.setPixel(1, 1, qRgb(250, 10, 20));
  image.setPixel(2, 3, qRgb(0, 128, 255));
  image.setPixel(6, 4, qRgba(1, 2, 3, 200)); // mostly opaque counts as opaque
  image.setPixel(5, 0, qRgba(9, 9, 9, 100)); // mostly transparent
  ASSERT_TRUE(WriteGif(image, path));
  QImage back = QImage(path).convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(back.size(), QSize(7, 5));
  EXPECT_EQ(back.pixel(1, 1), qRgb(250, 10, 20));
  EXPECT_EQ(back.pixel(2, 3), qRgb(0, 128, 255));
  // qRgb() carries alpha 255, so this also proves that the pixel written with alpha 200 came back
  // fully opaque.
  EXPECT_EQ(back.pixel(6, 4), qRgb(1, 2, 3));
  EXPECT_EQ(qAlpha(back.pixel(5, 0)), 0);
  EXPECT_EQ(qAlpha(back.pixel(0, 0)), 0);

  // Many colours are reduced, not refused.
  QImage gradient(64, 64, QImage::Format_RGB32);
  // Red and green together differ for all 64 * 64 = 4096 pixels, far more colours than the 256 a
  // GIF colour table can hold.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      gradient.setPixel(x, y, qRgb(x * 4, y * 4, (x + y) * 2));
    }
  }
  ASSERT_TRUE(WriteGif(gradient, path));
  QImage reduced = QImage(path).convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(reduced.size(), QSize(64, 64));
  // The source value is 63 * 4 = 252; the tolerance leaves room for the nearest colour in the
  // reduced table.
  EXPECT_NEAR(qRed(reduced.pixel(63, 0)), 252, 24);
  EXPECT_NEAR(qGreen(reduced.pixel(0, 63)), 252, 24);

  QString error;
  EXPECT_FALSE(WriteGif(image, "/nonexistent-dir/x.gif", &error));
  EXPECT_FALSE(error.isEmpty());
  // The path was written successfully above, so it is the null image that causes this refusal.
  EXPECT_FALSE(WriteGif(QImage(), path, &error));
  QFile::remove(path);
}

TEST(GifWriter, AnimationKeepsEveryFrameAndLoops) {
  const QString path =
      QDir::temp().filePath("zv_anim_%1.gif").arg(QCoreApplication::applicationPid());
  std::vector<QImage> frames;
  for (int f = 0; f < 4; ++f) {
    QImage frame(10, 6, QImage::Format_RGB32);
    frame.fill(Qt::white);
    frame.setPixel(f, 2, qRgb(30, 110, 220)); // one dot that walks
    frames.push_back(frame);
  }
  ASSERT_TRUE(WriteAnimatedGif(frames, 12, path));
  QImageReader reader(path);
  EXPECT_EQ(reader.imageCount(), 4);
  EXPECT_EQ(reader.loopCount(), -1) << "loops for ever";
  for (int f = 0; f < 4; ++f) {
    // read() moves on to the next frame, so the frames have to be checked in the order they were
    // written.
    const QImage back = reader.read().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(back.size(), QSize(10, 6)) << f;
    EXPECT_EQ(back.pixel(f, 2), qRgb(30, 110, 220)) << f;
    // In the last frame this looks at column 0, where the first frame had its dot: it must be
    // white again and not left over from earlier drawing.
    EXPECT_EQ(back.pixel((f + 1) % 4, 2), qRgb(255, 255, 255)) << f;
    // GIF delays count hundredths of a second and Qt reports milliseconds, so the 12 passed to the
    // writer reads back as 120.
    EXPECT_EQ(reader.nextImageDelay(), 120) << f;
  }
  QString error;
  EXPECT_FALSE(WriteAnimatedGif({frames[0], QImage(3, 3, QImage::Format_RGB32)}, 12, path, &error))
      << "frames of different sizes";
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(WriteAnimatedGif({}, 12, path));
  QFile::remove(path);
}
