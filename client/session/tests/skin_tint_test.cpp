/*
 * Checks the colour arithmetic of the skins from the bottom up: rounding, conversion to and from
 * HSL, the tint of one colour, then whole images and the style sheet built on it. The tables hold
 * fixed expected values, while the bitmap and style sheet tests mostly compare with TintColor
 * itself. A mistake in TintColor therefore has to be caught by its own table. Colours given as
 * plain numbers have red in the lowest byte, so 0x0000FF is red and 0xFF0000 is blue.
 */
#include "client/session/client_globals.h"
#include "client/session/forms/theme_style.h"
#include "client/session/skin_tint.h"

#include <gtest/gtest.h>

using namespace zarvelin;

namespace {

// Drops alpha and QColor's internal form, so two colours compare equal when their 8-bit channels
// do.
RgbValue Rgb(const QColor &c) {
  return {c.red(), c.green(), c.blue()};
}

} // namespace

namespace zarvelin {
// Readable triples in failure messages (found by argument lookup).
void PrintTo(const RgbValue &v, std::ostream *os) {
  *os << "(" << v.R << ", " << v.G << ", " << v.B << ")";
}
} // namespace zarvelin

// The conversion tables below contain many exact halves, such as 127.5 and 191.5, so the tie rule
// decides their results. The values just beside 2.5 show that only true ties go to the even side.
TEST(SkinTintTest, RoundHalfEvenSendsTiesToTheEvenInteger) {
  EXPECT_EQ(RoundHalfEven(0.5), 0);
  EXPECT_EQ(RoundHalfEven(1.5), 2);
  EXPECT_EQ(RoundHalfEven(2.5), 2);
  EXPECT_EQ(RoundHalfEven(-0.5), 0);
  EXPECT_EQ(RoundHalfEven(-1.5), -2);
  EXPECT_EQ(RoundHalfEven(2.4999), 2);
  EXPECT_EQ(RoundHalfEven(2.5001), 3);
}

TEST(SkinTintTest, RgbToHsl) {
  struct Case {
    int r, g, b;
    // H is in degrees, S and L in percent. L is (max + min) / 5.1, and greys get H = 0 and S = 0.
    // In the last row max is 231, min 184 and d 47: H = 39 / 47 * 60 = 49.79, L = 415 / 5.1 =
    // 81.37, and because L is above 50, S = 47 / (510 - 415) = 49.47.
    double h, s, l;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {255, 255, 255, 0, 0, 100},
      {128, 128, 128, 0, 0, 128 / 2.55},
      {255, 0, 0, 0, 100, 50},
      {0, 255, 0, 120, 100, 50},
      {0, 0, 255, 240, 100, 50},
      {255, 0, 255, 300, 100, 50}, // max = r, g - b negative: wraps to 300
      {255, 255, 0, 60, 100, 50},
      {128, 0, 0, 0, 100, 128 / 5.1},             // dark: S = d / (max + min)
      {255, 128, 128, 0, 100, (255 + 128) / 5.1}, // light: S = d / (2 - max - min)
      {231, 223, 184, 39.0 / 47 / 6 * 360, 47.0 / 255 / (2 - 415.0 / 255) * 100, 415 / 5.1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.r << "," << c.g << "," << c.b);
    const HslValue v = RGBToHSL(c.r, c.g, c.b);
    EXPECT_NEAR(v.H, c.h, 1e-9);
    EXPECT_NEAR(v.S, c.s, 1e-9);
    EXPECT_NEAR(v.L, c.l, 1e-9);
  }
}

// The colour is made in three steps: the pure hue, then a pull of each channel towards 128 by the
// missing saturation, then a move towards 0 or 255 by lightness. For (0, 50, 50) the zero channels
// rise to 128 * 0.5 = 64.
TEST(SkinTintTest, HslToRgb) {
  struct Case {
    // The accepted hue ends below 360: 360 itself is not wrapped to 0 but gives black, like any
    // other value out of range. S and L may be 0 to 100 inclusive.
    double h, s, l;
    RgbValue rgb;
  } cases[] = {
      // Pure hue ramps, one per sextant, each at 4.25 per degree.
      {0, 100, 50, {255, 0, 0}},
      {30, 100, 50, {255, 128, 0}}, // 127.5 goes to the even 128
      {60, 100, 50, {255, 255, 0}},
      {90, 100, 50, {128, 255, 0}},
      {150, 100, 50, {0, 255, 128}},
      {210, 100, 50, {0, 128, 255}},
      {240, 100, 50, {0, 0, 255}},
      {270, 100, 50, {128, 0, 255}},
      {330, 100, 50, {255, 0, 128}},
      {2, 100, 50, {255, 8, 0}}, // 8.5 goes to the even 8
      // Saturation pulls towards 128.
      {0, 0, 50, {128, 128, 128}},
      {0, 50, 50, {192, 64, 64}}, // 255 - 127 * 0.5 = 191.5 -> 192
      // Lightness towards black and white.
      {0, 100, 0, {0, 0, 0}},
      {0, 100, 100, {255, 255, 255}},
      {0, 100, 25, {128, 0, 0}},     // 255 - 0.5 * 255 = 127.5 -> 128
      {0, 100, 75, {255, 128, 128}}, // 0 + 0.5 * 255 = 127.5 -> 128
      {0, 0, 75, {192, 192, 192}},   // 128 + 0.5 * 127 = 191.5 -> 192
      // Out of range gives black.
      {360, 50, 50, {0, 0, 0}},
      {-1, 50, 50, {0, 0, 0}},
      {10, 101, 50, {0, 0, 0}},
      {10, -1, 50, {0, 0, 0}},
      {10, 50, 100.5, {0, 0, 0}},
      {10, 50, -0.5, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.h << "," << c.s << "," << c.l);
    // Compared exactly, so a change in where or how the channels are rounded shows up here.
    EXPECT_EQ(HSLToRGB(c.h, c.s, c.l), c.rgb);
  }
}

// Worked through for the last row: 0xB8DFE7 has hue 49.79 and saturation 49.47, which gives about
// (191, 169, 65) before lightness. Grey 236 has lightness 92.55, so each channel goes (92.55 - 50)
// / 50 = 0.851 of the way to 255: (245, 242, 227).
TEST(SkinTintTest, TintColorTakesHueAndSaturationAndKeepsLightness) {
  struct Case {
    QColor pixel;
    std::uint32_t colorRef;
    RgbValue out;
  } cases[] = {
      // A pixel of lightness 50 takes the pure colour.
      {QColor(0, 255, 0), 0x0000FF, {255, 0, 0}},
      {QColor(0, 255, 0), 0xFF0000, {0, 0, 255}},
      {QColor(200, 55, 100), 0x0000FF, {255, 0, 0}}, // (200 + 55) / 2 is lightness 50
      // White and black stay, whatever the colour.
      {QColor(255, 255, 255), 0x0000FF, {255, 255, 255}},
      {QColor(0, 0, 0), 0x0000FF, {0, 0, 0}},
      {QColor(255, 255, 255), 0xB8DFE7, {255, 255, 255}},
      {QColor(0, 0, 0), 0xB8DFE7, {0, 0, 0}},
      // A grey colour: every channel from 128 by the pixel's lightness.
      {QColor(255, 0, 0), 0x808080, {128, 128, 128}},
      {QColor(255, 255, 0), 0x404040, {128, 128, 128}},
      {QColor(64, 0, 0), 0x808080, {32, 32, 32}}, // L 12.55: 128 - 0.749 * 128 = 32.1
      {QColor(255, 191, 0), 0xC0C0C0, {128, 128, 128}},
      // The default theme colour on a light grey.
      {QColor(236, 236, 236), 0xB8DFE7, {245, 242, 227}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.pixel.name().toStdString() << " to " << std::hex << c.colorRef);
    EXPECT_EQ(Rgb(TintColor(c.pixel, ColorFromColorRef(c.colorRef))), c.out);
  }
}

TEST(SkinTintTest, ColorRefIsRedInTheLowestByte) {
  EXPECT_EQ(ColorFromColorRef(0xB8DFE7), QColor(0xE7, 0xDF, 0xB8));
  EXPECT_EQ(ColorFromColorRef(0xFFB8DFE7), QColor(0xE7, 0xDF, 0xB8)); // high byte ignored
  // The way back leaves the high byte zero, so a value with that byte set does not survive a round
  // trip unchanged.
  EXPECT_EQ(ColorRefFromColor(QColor(0x12, 0x34, 0x56)), 0x563412u);
  EXPECT_EQ(ColorRefFromColor(ColorFromColorRef(0xADDBE6)), 0xADDBE6u);
  ClientGlobals fresh;
  EXPECT_EQ(fresh.ThemeColor, QColor(0xE7, 0xDF, 0xB8)) << "a client starts with the default";
}

TEST(SkinTintTest, TintBitmapRecoloursEveryPixelToTwentyFourBits) {
  // Three pixels of 3 bytes make 9 bytes, but QImage pads each line to a multiple of 4, so 12.
  // With two lines, code that ignored the padding would spoil the second.
  QImage image(3, 2, QImage::Format_RGB32);
  const QColor in[2][3] = {{QColor(255, 255, 255), QColor(0, 0, 0), QColor(0, 255, 0)},
                           {QColor(200, 55, 100), QColor(64, 64, 64), QColor(200, 10, 10)}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      image.setPixelColor(x, y, in[y][x]);
    }
  }
  const QColor red = ColorFromColorRef(0x0000FF);
  TintBitmap(image, red);
  // The image passed in changes its format, so a caller must not keep a line pointer or pixel size
  // from before the call.
  EXPECT_EQ(image.format(), QImage::Format_RGB888);
  ASSERT_EQ(image.size(), QSize(3, 2));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      EXPECT_EQ(Rgb(image.pixelColor(x, y)), Rgb(TintColor(in[y][x], red)));
    }
  }
  // Fixed values as well, since the loop above would also pass if TintColor itself were wrong.
  EXPECT_EQ(Rgb(image.pixelColor(0, 0)), (RgbValue{255, 255, 255}));
  EXPECT_EQ(Rgb(image.pixelColor(1, 0)), (RgbValue{0, 0, 0}));
  EXPECT_EQ(Rgb(image.pixelColor(2, 0)), (RgbValue{255, 0, 0}));
}

TEST(SkinTintTest, TintBitmapKeepsAlphaAndLeavesAnEmptyImage) {
  QImage image(2, 1, QImage::Format_ARGB32);
  image.setPixelColor(0, 0, QColor(0, 255, 0, 255));
  image.setPixelColor(1, 0, QColor(0, 255, 0, 0));
  TintBitmap(image, ColorFromColorRef(0xFF0000));
  EXPECT_TRUE(image.hasAlphaChannel());
  EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 0, 255, 255));
  // Only the alpha of the transparent pixel is checked; its colour is left open.
  EXPECT_EQ(image.pixelColor(1, 0).alpha(), 0);

  QImage empty;
  TintBitmap(empty, ColorFromColorRef(0xFF0000));
  EXPECT_TRUE(empty.isNull());
}

TEST(SkinTintTest, IndexedPictureIsConvertedBeforeTinting) {
  QImage image(2, 1, QImage::Format_Indexed8);
  // The table must be set before the pixels: for this format setPixel takes an index and rejects
  // one outside the table.
  image.setColorTable({qRgb(0, 255, 0), qRgb(255, 255, 255)});
  image.setPixel(0, 0, 0);
  image.setPixel(1, 0, 1);
  TintBitmap(image, ColorFromColorRef(0x0000FF));
  EXPECT_EQ(image.format(), QImage::Format_RGB888);
  EXPECT_EQ(Rgb(image.pixelColor(0, 0)), (RgbValue{255, 0, 0}));
  EXPECT_EQ(Rgb(image.pixelColor(1, 0)), (RgbValue{255, 255, 255}));
}

TEST(SkinTintTest, StyleSheetUsesTheTintedGreys) {
  const QColor theme = ColorFromColorRef(0xB8DFE7);
  const QString sheet = ThemeStyleSheet(theme);
  const QString face = TintColor(QColor(236, 236, 236), theme).name();
  // This is (245, 242, 227), the result of the last row in the TintColor table.
  EXPECT_EQ(face, "#f5f2e3");
  EXPECT_TRUE(sheet.contains("QMainWindow, QDialog { background-color: " + face + "; }"))
      << sheet.toStdString();
  EXPECT_TRUE(sheet.contains("selection-background-color: " +
                             TintColor(QColor(190, 190, 190), theme).name()));

  // A grey theme gives a grey window; another colour gives another sheet.
  const QString grey = ThemeStyleSheet(ColorFromColorRef(0x808080));
  // With no saturation, grey 236 maps to itself: 128 + 0.851 * 127 = 236, which is ec.
  EXPECT_TRUE(grey.contains("background-color: #ececec;")) << grey.toStdString();
  EXPECT_NE(ThemeStyleSheet(ColorFromColorRef(0x0000FF)), sheet);
}
