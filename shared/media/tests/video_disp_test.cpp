/*
 * Checks the video control from its arithmetic up to its pixels. Layout, frame byte counts and the
 * byte form of the bitmap header are tested as plain functions; the widget is then driven in its
 * working order: a format is set, a frame is handed in, and the painted result is grabbed and read
 * pixel by pixel. Rgb24 supplies the formats, and Quadrants a picture whose coloured areas give
 * away a flip, a shift or swapped channels. The widget tests create real Qt widgets, so a
 * QApplication has to exist before they run.
 */
#include "shared/media/video_disp.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include <vector>

namespace zarvelin {
namespace {

TEST(VideoDrawSize, LayoutTable) {
  struct Case {
    // Frame size first, then control size. With both flags set the tighter side decides: 640x480
    // in 400x200 is limited by the height, and 200 * 640 / 480 = 266.7 gives 267. Without scale
    // the control size has no influence, while scale without proportional takes the control size
    // as it is.
    int fw, fh, w, h;
    bool scale, proportional;
    QSize want;
  } cases[] = {
      {640, 480, 320, 320, true, true, {320, 240}},
      {640, 480, 400, 200, true, true, {267, 200}},
      {640, -480, 400, 200, true, true, {267, 200}}, // top-down rows: same layout
      {640, 480, 640, 480, true, true, {640, 480}},
      {640, 480, 320, 320, false, true, {640, 480}},
      {640, 480, 100, 1000, false, false, {640, 480}},
      {640, 480, 333, 111, true, false, {333, 111}},
      // Halves round to even: 5 / 2 = 2.5 -> 2, 7 / 2 = 3.5 -> 4.
      {200, 100, 5, 100, true, true, {5, 2}},
      {200, 100, 7, 100, true, true, {7, 4}},
      {100, 200, 100, 5, true, true, {2, 5}},
      {100, 200, 100, 7, true, true, {4, 7}},
      // A zero height keeps the last drawing size.
      {640, 480, 320, 0, true, true, {11, 22}},
      {640, 0, 320, 320, true, true, {11, 22}},
  };
  for (const Case &c : cases) {
    // 11x22 goes in as the previous size and no other row expects it, so getting it back shows
    // that the old size was kept and not computed.
    EXPECT_EQ(VideoDrawSize(c.fw, c.fh, c.w, c.h, c.scale, c.proportional, QSize(11, 22)), c.want)
        << c.fw << "x" << c.fh << " in " << c.w << "x" << c.h << " scale " << c.scale
        << " proportional " << c.proportional;
  }
}

TBitmapInfoHeader Rgb24(int w, int h) {
  TBitmapInfoHeader f;
  f.biSize = 40;
  f.biWidth = w;
  f.biHeight = h;
  f.biPlanes = 1;
  f.biBitCount = 24;
  f.biCompression = kBiRgb;
  return f;
}

TEST(VideoFrameBytes, FormatsTheWidgetDraws) {
  TBitmapInfoHeader f = Rgb24(320, 240);
  EXPECT_EQ(VideoFrameBytes(f), 320u * 240 * 3);
  f.biWidth = 3; // rows padded to 4 bytes
  // Three pixels take 9 bytes, which padding raises to 12.
  EXPECT_EQ(VideoFrameBytes(f), 12u * 240);
  // At 32 bits three pixels fill 12 bytes exactly, so the total is the same but without padding.
  f.biBitCount = 32;
  EXPECT_EQ(VideoFrameBytes(f), 12u * 240);
  f.biBitCount = 8;
  EXPECT_EQ(VideoFrameBytes(f), 0u) << "palette pictures are not drawn";
  f = Rgb24(320, 240);
  f.biCompression = FourCC('I', '4', '2', '0');
  // I420 stores one luma byte per pixel and two chroma planes of a quarter size each, which makes
  // one and a half bytes per pixel.
  f.biBitCount = 12;
  EXPECT_EQ(VideoFrameBytes(f), 320u * 240 * 3 / 2);
  // The lower-case tag has to be recognised like the upper-case one used in the drawing test
  // below.
  f.biCompression = FourCC('y', 'u', 'y', '2');
  EXPECT_EQ(VideoFrameBytes(f), 320u * 240 * 2);
  f.biCompression = FourCC('X', 'V', 'I', 'D');
  EXPECT_EQ(VideoFrameBytes(f), 0u);
  // Zero sides, a negative width and an excessive width all count as undrawable, and 0 is the
  // answer that says so. Only the height may carry a sign, where it means top-down rows.
  for (auto [w, h] : {std::pair{0, 240}, {-320, 240}, {320, 0}, {100000, 2}}) {
    EXPECT_EQ(VideoFrameBytes(Rgb24(w, h)), 0u) << w << "x" << h;
  }
}

TEST(BitmapInfoHeader, ReadsWhatItWrites) {
  TBitmapInfoHeader f = Rgb24(640, -480);
  f.biSizeImage = 921600;
  f.biClrImportant = 7;
  uint8_t bytes[kBitmapInfoHeaderSize];
  WriteBitmapInfoHeader(f, bytes);
  // The width follows the four bytes of biSize, so it starts at offset 4; 640 is 0x0280 and its
  // low byte comes first.
  EXPECT_EQ(bytes[4], 0x80);
  EXPECT_EQ(bytes[5], 0x02); // 640, little-endian
  const auto back = ParseBitmapInfoHeader(bytes, sizeof bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->biWidth, 640);
  EXPECT_EQ(back->biHeight, -480);
  EXPECT_EQ(back->biSizeImage, 921600u);
  EXPECT_EQ(back->biClrImportant, 7u);
  // One byte less than the 40-byte header must be refused, not parsed in part.
  EXPECT_FALSE(ParseBitmapInfoHeader(bytes, 39).has_value());
}

// A 64x48 bottom-up BGR picture: the upper half red, the lower half blue,
// the right quarter of the upper half green.
std::vector<uint8_t> Quadrants() {
  const int w = 64, h = 48;
  // No row padding is needed here: 64 * 3 = 192 bytes is already a multiple of 4. Another width
  // could break that.
  std::vector<uint8_t> bits(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) { // y counts from the top of the picture
    // The top line of the picture, y 0, is stored last, in row 47.
    const int row = h - 1 - y;
    for (int x = 0; x < w; ++x) {
      uint8_t *p = &bits[(static_cast<size_t>(row) * w + x) * 3];
      const bool upper = y < h / 2;
      const bool right = x >= w * 3 / 4;
      p[0] = upper ? 0 : 255;           // blue
      p[1] = upper && right ? 255 : 0;  // green
      p[2] = upper && !right ? 255 : 0; // red
    }
  }
  return bits;
}

// Renders the widget through its own paint code. The conversion to RGB32 gives opaque pixels that
// compare directly with qRgb values, whatever format the pixmap had.
QImage Grab(TVideoDisp &d) {
  return d.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

TEST(TVideoDisp, DefaultsAndScalingSetters) {
  TVideoDisp d;
  EXPECT_EQ(d.size(), QSize(100, 75));
  EXPECT_EQ(d.Color(), QColor(Qt::black));
  EXPECT_EQ(d.StreamRate(), 66667);
  EXPECT_FALSE(d.ScaleToWindow());
  EXPECT_FALSE(d.ScaleProportional());
  EXPECT_FALSE(d.HasFormat());
  EXPECT_EQ(d.Format().biWidth, 100);
  EXPECT_EQ(d.Format().biHeight, 100);

  ASSERT_TRUE(d.SetFormat(Rgb24(640, 480)));
  EXPECT_EQ(d.DrawSize(), QSize(640, 480));
  d.show(); // resize notifications reach shown widgets
  d.resize(320, 320);
  d.SetScaleToWindow(true);
  EXPECT_EQ(d.DrawSize(), QSize(320, 320)) << "stretched to the control";
  d.SetScaleProportional(true);
  EXPECT_EQ(d.DrawSize(), QSize(320, 240)) << "re-laid out at once";
  d.resize(400, 200);
  EXPECT_EQ(d.DrawSize(), QSize(267, 200)) << "resizing re-lays out";
  d.SetScaleToWindow(false);
  EXPECT_EQ(d.DrawSize(), QSize(640, 480));

  EXPECT_FALSE(d.SetFormat(Rgb24(0, 480)));
  EXPECT_EQ(d.Format().biWidth, 640) << "a refused format leaves the old one";
}

TEST(TVideoDisp, FramesBeforeAFormatOrShortFramesDrawNothing) {
  TVideoDisp d;
  d.resize(64, 48);
  const auto bits = Quadrants();
  EXPECT_FALSE(d.DrawFrame(bits.data(), bits.size(), true));
  EXPECT_TRUE(d.LastFrame().isNull());
  const QImage shot = Grab(d);
  EXPECT_EQ(shot.pixel(10, 10), qRgb(0, 0, 0));
  EXPECT_EQ(shot.pixel(60, 40), qRgb(0, 0, 0));

  ASSERT_TRUE(d.SetFormat(Rgb24(64, 48)));
  // A full picture is 64 * 48 * 3 = 9216 bytes; 9215 must be refused, as reading the last pixel
  // would run past the data.
  EXPECT_FALSE(d.DrawFrame(bits.data(), bits.size() - 1, true));
  EXPECT_FALSE(d.DrawFrame(nullptr, bits.size(), true));
  EXPECT_TRUE(d.LastFrame().isNull());
}

TEST(TVideoDisp, PaintsTheFrameScaledAndTheBackgroundAround) {
  TVideoDisp d;
  d.resize(128, 128);
  d.SetScaleToWindow(true);
  d.SetScaleProportional(true);
  d.SetColor(QColor(10, 20, 30));
  ASSERT_TRUE(d.SetFormat(Rgb24(64, 48)));
  // The width limits the scale to 2, so the picture ends at row 96 and leaves 32 rows of
  // background below it.
  ASSERT_EQ(d.DrawSize(), QSize(128, 96));
  const auto bits = Quadrants();
  ASSERT_TRUE(d.DrawFrame(bits.data(), bits.size(), false));

  const QImage shot = Grab(d);
  ASSERT_EQ(shot.size(), QSize(128, 128));
  EXPECT_EQ(shot.pixel(20, 20), qRgb(255, 0, 0)) << "upper left: red, upright";
  // At scale 2 this is frame pixel (60, 10), right of the green edge at x 48 and above the middle
  // at y 24.
  EXPECT_EQ(shot.pixel(120, 20), qRgb(0, 255, 0)) << "upper right quarter: green";
  EXPECT_EQ(shot.pixel(64, 80), qRgb(0, 0, 255)) << "lower half: blue";
  EXPECT_EQ(shot.pixel(64, 110), qRgb(10, 20, 30)) << "below the picture: background";

  // Unscaled: drawn at its own size from the top left corner.
  d.SetScaleToWindow(false);
  const QImage own = Grab(d);
  // The same frame is painted again without another DrawFrame call, so the widget must have kept
  // it. At scale 1 the colours change at y 24, and (100, 100) lies outside the 64x48 picture.
  EXPECT_EQ(own.pixel(20, 10), qRgb(255, 0, 0));
  EXPECT_EQ(own.pixel(20, 40), qRgb(0, 0, 255));
  EXPECT_EQ(own.pixel(100, 100), qRgb(10, 20, 30));
}

TEST(TVideoDisp, DrawsI420AndYuy2Frames) {
  const int w = 16, h = 8;
  TVideoDisp d;
  d.resize(w, h);
  TBitmapInfoHeader f = Rgb24(w, h);
  f.biBitCount = 12;
  f.biCompression = FourCC('I', '4', '2', '0');
  ASSERT_TRUE(d.SetFormat(f));
  // Y 235 with neutral chroma is white; the lower half Y 16 is black.
  std::vector<uint8_t> i420(static_cast<size_t>(w) * h * 3 / 2, 128);
  // Only the first 16 * 8 = 128 bytes, the luma plane, are overwritten; the 64 chroma bytes after
  // it keep the neutral 128.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      i420[static_cast<size_t>(y) * w + x] = y < h / 2 ? 235 : 16;
    }
  }
  ASSERT_TRUE(d.DrawFrame(i420.data(), i420.size(), true));
  QImage shot = Grab(d);
  EXPECT_EQ(shot.pixel(3, 1), qRgb(255, 255, 255));
  EXPECT_EQ(shot.pixel(3, 6), qRgb(0, 0, 0));

  f.biBitCount = 16;
  f.biCompression = FourCC('Y', 'U', 'Y', '2');
  ASSERT_TRUE(d.SetFormat(f));
  EXPECT_TRUE(d.LastFrame().isNull()) << "a new format drops the old frame";
  std::vector<uint8_t> yuy2(static_cast<size_t>(w) * h * 2);
  // Four bytes describe two neighbouring pixels in the order Y, U, Y, V, so both share one colour
  // sample.
  for (size_t i = 0; i < yuy2.size(); i += 4) {
    yuy2[i] = 81; // red: Y 81, U 90, V 240
    yuy2[i + 1] = 90;
    yuy2[i + 2] = 81;
    yuy2[i + 3] = 240;
  }
  ASSERT_TRUE(d.DrawFrame(yuy2.data(), yuy2.size(), true));
  shot = Grab(d);
  const QRgb red = shot.pixel(5, 5);
  // Bounds and not exact values, because the conversion from YUV rounds.
  EXPECT_GT(qRed(red), 240);
  EXPECT_LT(qGreen(red), 15);
  EXPECT_LT(qBlue(red), 15);
}

} // namespace
} // namespace zarvelin
