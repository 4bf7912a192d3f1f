/*
 * Draws and writes the remaining bundled files: user pictures, demo FTP pictures, an animated
 * advert, the skin folders and a text note. MakeSessionPictures is the entry point. It creates the
 * two picture folders first, then passes in-memory images and text to the save helpers. Each
 * helper prints its own error and returns false, and the entry point folds that into one result
 * while carrying on with the remaining items. Apart from the active skin, which is kept if
 * present, a rerun writes the files again.
 */
#include "client/chat/bundle/session_drawings.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <gif_lib.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace zarvelin::bundle {

namespace {

// Always returns false, so a caller can print and fail in one expression, as in `save(...) ||
// Fail(...)`.
bool Fail(const QString &what) {
  std::fprintf(stderr, "make_bundle: %s\n", qPrintable(what));
  return false;
}

bool SaveBmp(const QImage &image, const QString &path) {
  // RGB888 has no alpha channel, so the BMP is written as plain 24-bit colour.
  return image.convertToFormat(QImage::Format_RGB888).save(path, "BMP") ||
         Fail("cannot write " + path);
}

bool SaveText(const QByteArray &text, const QString &path) {
  QFile f(path);
  // Opened without the Text flag, so bytes go out unchanged and the \r\n of skin.ini survives on
  // any platform. A short write counts as a failure too.
  return (f.open(QIODevice::WriteOnly) && f.write(text) == text.size()) ||
         Fail("cannot write " + path);
}

// A face of our own: a round head in `skin`, a body in `shirt`, on `back`.
QImage Face(QColor back, QColor skin, QColor shirt, int mood, int side = 40) {
  QImage image(side, side, QImage::Format_RGB888);
  image.fill(back);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // All coordinates below are on a 40 x 40 grid. With side = 80 the scale is 2, so the same
  // drawing fills the larger picture.
  p.scale(side / 40.0, side / 40.0);
  p.setPen(Qt::NoPen);
  p.setBrush(shirt);
  // Angles are in sixteenths of a degree: 0 to 180 is the upper half of the circle, which gives
  // shoulders from y = 26 down to the bottom edge at y = 40.
  p.drawPie(QRectF(6, 26, 28, 28), 0, 180 * 16);
  p.setBrush(skin);
  p.drawEllipse(QRectF(11, 6, 18, 20));
  p.setBrush(QColor(40, 40, 40));
  p.drawEllipse(QRectF(15, 13, 3, 3));
  p.drawEllipse(QRectF(22, 13, 3, 3));
  p.setPen(QPen(QColor(120, 40, 40), 1.5));
  p.setBrush(Qt::NoBrush);
  // The remainder picks the mouth: 0 a smile (the arc from 200 to 340 degrees runs through the
  // bottom), 1 a straight line, 2 a small open ring. Consecutive mood values therefore give
  // neighbouring pictures different expressions.
  if (mood % 3 == 0) {
    p.drawArc(QRectF(16, 16, 8, 6), 200 * 16, 140 * 16);
  } else if (mood % 3 == 1) {
    p.drawLine(QPointF(17, 21), QPointF(23, 21));
  } else {
    p.drawEllipse(QRectF(18.5, 19, 3, 3));
  }
  return image;
}

// One skin's data. Folder is the directory name under skin/Skins and also appears in the style
// sheet's comment; Name is the title copied byte for byte into skin.ini. Face colours the button
// border and both gradients.
struct SkinSpec {
  const char *Folder;
  const char *Name;
  QColor Face;
  QColor Text;
};

QImage Gradient(int w, int h, QColor a, QColor b) {
  QImage image(w, h, QImage::Format_RGB888);
  QPainter p(&image);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, a);
  g.setColorAt(1, b);
  p.fillRect(image.rect(), g);
  return image;
}

// Writes skin.ini, skin.qss and two gradient bitmaps into `folder`, creating missing parent
// folders. The first write that fails stops the rest, so at most one error is printed per skin.
bool MakeSkin(const QString &folder, const SkinSpec &s) {
  if (!QDir().mkpath(folder)) {
    return Fail("cannot create " + folder);
  }
  const QByteArray ini = QByteArray("[Skin]\r\nName=") + s.Name + "\r\nStyleSheet=skin.qss\r\n";
  // name() gives the #rrggbb form that style sheets accept; (112, 177, 231) becomes #70b1e7.
  const QString face = s.Face.name();
  const QByteArray qss =
      QString("/* %1 */\nQWidget { color: %2; }\nQPushButton { border: 1px solid %3; "
              "border-radius: 3px; padding: 2px 8px; }\nQToolBox::tab { font-weight: bold; }\n")
          .arg(s.Folder, s.Text.name(), face)
          .toUtf8();
  return SaveText(ini, folder + "/skin.ini") && SaveText(qss, folder + "/skin.qss") &&
         SaveBmp(Gradient(120, 24, s.Face.lighter(140), s.Face), folder + "/bar.bmp") &&
         SaveBmp(Gradient(400, 28, s.Face, s.Face.darker(130)), folder + "/title.bmp");
}

// An animated GIF of `frames` (all the same size, at most 16 colours of
// `palette` each), looping, `delay` hundredths of a second per frame.
bool SaveAnimatedGif(const std::vector<QImage> &frames, const std::vector<QColor> &palette,
                     int delay, const QString &path) {
  // A GIF colour map must have a power-of-two size, so shorter palettes are padded with black. The
  // advert's 6 colours leave entries 6 to 15 as padding, which the search below never picks.
  std::vector<GifColorType> colours(16, GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < palette.size() && i < colours.size(); ++i) {
    colours[i] = {static_cast<GifByteType>(palette[i].red()),
                  static_cast<GifByteType>(palette[i].green()),
                  static_cast<GifByteType>(palette[i].blue())};
  }
  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject *)> map(
      GifMakeMapObject(16, colours.data()), [](ColorMapObject *m) { GifFreeMapObject(m); });
  int err = 0;
  // The false argument lets an existing file be overwritten.
  GifFileType *gif = EGifOpenFileName(QFile::encodeName(path).constData(), false, &err);
  if (gif == nullptr || !map) {
    return Fail("cannot create " + path);
  }
  // The first frame sets the size for the whole file, so `frames` must not be empty.
  const int w = frames.front().width();
  const int h = frames.front().height();
  bool ok = true;
  // Selects GIF89a, which the extensions below need. It has to come before the screen descriptor,
  // because that call writes the file header.
  EGifSetGifVersion(gif, true);
  ok = ok && EGifPutScreenDesc(gif, w, h, 4, 0, map.get()) == GIF_OK;
  // Loop for ever (the application extension every browser knows).
  const GifByteType loopName[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  // Sub-block id 1, then a 16-bit little-endian repeat count, where 0 means endless.
  const GifByteType loop[] = {1, 0, 0};
  ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
       EGifPutExtensionBlock(gif, sizeof loopName, loopName) == GIF_OK &&
       EGifPutExtensionBlock(gif, sizeof loop, loop) == GIF_OK &&
       EGifPutExtensionTrailer(gif) == GIF_OK;
  for (const QImage &frame : frames) {
    GraphicsControlBlock gcb{};
    // Every frame covers the full canvas, so the previous one can stay in place and simply be
    // painted over.
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.DelayTime = delay;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    const size_t length = EGifGCBToExtension(&gcb, extension);
    // A graphics control extension applies to the image that follows it, so it must be written
    // before the image descriptor.
    ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) ==
                   GIF_OK;
    // The null colour map makes the frame use the global one from the screen descriptor.
    ok = ok && EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
    const QImage rgb = frame.convertToFormat(QImage::Format_RGB888);
    std::vector<GifByteType> line(static_cast<std::size_t>(w));
    for (int y = 0; ok && y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The nearest palette colour.
        const QColor c = rgb.pixelColor(x, y);
        int best = 0;
        // Larger than any possible distance (3 * 255 * 255 = 195075), so the first palette entry
        // is always taken. On a tie the lower index wins.
        int bestDistance = 1 << 30;
        for (std::size_t i = 0; i < palette.size(); ++i) {
          const int dr = c.red() - palette[i].red();
          const int dg = c.green() - palette[i].green();
          const int db = c.blue() - palette[i].blue();
          const int d = dr * dr + dg * dg + db * db;
          if (d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(i);
          }
        }
        line[static_cast<std::size_t>(x)] = static_cast<GifByteType>(best);
      }
      ok = EGifPutLine(gif, line.data(), w) == GIF_OK;
    }
  }
  // The close comes first in the expression so that it runs even after an earlier error; it
  // releases giflib's state, and its own failure also counts.
  ok = EGifCloseFile(gif, &err) == GIF_OK && ok;
  // giflib creates the file for its owner only, so read access for group and others is added here.
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ReadGroup | QFileDevice::ReadOther);
  return ok || Fail("cannot write " + path);
}

// The advert: a banner whose star moves along, 180 x 40, eight frames.
bool MakeAdvert(const QString &path) {
  // The drawing uses only these colours and leaves antialiasing off, so no blended shades arise
  // and each pixel matches a palette entry exactly.
  const std::vector<QColor> palette = {QColor(255, 255, 255), QColor(39, 161, 255),
                                       QColor(255, 200, 40),  QColor(20, 60, 120),
                                       QColor(230, 80, 60),   QColor(200, 230, 255)};
  std::vector<QImage> frames;
  for (int i = 0; i < 8; ++i) {
    QImage f(180, 40, QImage::Format_RGB888);
    f.fill(palette[5]);
    QPainter p(&f);
    p.setPen(Qt::NoPen);
    p.setBrush(palette[1]);
    p.drawRect(0, 30, 180, 10);
    p.setBrush(palette[4]);
    p.drawRect(0, 0, 180, 3);
    // The star's centre moves 20 pixels per frame, from x = 10 to x = 150. The bars are drawn
    // after it, so it passes behind them in the last frames.
    const int x = 10 + i * 20;
    p.setBrush(palette[2]);
    QPolygon star;
    for (int k = 0; k < 10; ++k) {
      // Starts at -90 degrees, which is straight up because y grows downwards, and steps 36
      // degrees. Alternating radii of 11 and 5 make the five points.
      const double a = -1.5708 + k * 0.6283;
      const double r = k % 2 == 0 ? 11 : 5;
      star << QPoint(x + static_cast<int>(r * std::cos(a)), 16 + static_cast<int>(r * std::sin(a)));
    }
    p.drawPolygon(star);
    p.setBrush(palette[3]);
    for (int b = 0; b < 3; ++b) {
      // Top and height change by opposite amounts, so each bar keeps its foot at y = 26 while its
      // height cycles through 16, 13 and 10.
      p.drawRect(120 + b * 18, 10 + ((i + b) % 3) * 3, 12, 16 - ((i + b) % 3) * 3);
    }
    frames.push_back(f);
  }
  return SaveAnimatedGif(frames, palette, 15, path);
}

} // namespace

bool MakeSessionPictures(const QString &app) {
  bool ok = true;
  const QString pictures = app + "/UserPicture";
  const QString demo = app + "/FtpDemo";
  // Without these folders nothing else is attempted, skins included. Later failures only clear
  // `ok`.
  if (!QDir().mkpath(pictures) || !QDir().mkpath(demo)) {
    return Fail("cannot create the picture folders");
  }
  struct Built {
    const char *Name;
    QColor Back, Skin, Shirt;
  };
  const Built built[] = {
      {"2k8118437", QColor(220, 235, 250), QColor(250, 215, 180), QColor(60, 120, 200)},
      {"2k8124359", QColor(250, 230, 230), QColor(240, 200, 170), QColor(200, 60, 80)},
      {"2k8150484", QColor(230, 250, 230), QColor(250, 220, 190), QColor(60, 160, 90)},
      {"2k8140953", QColor(250, 245, 220), QColor(230, 190, 150), QColor(220, 150, 40)},
      {"2k34523343", QColor(235, 225, 250), QColor(250, 215, 185), QColor(120, 80, 180)},
      {"2k34529062", QColor(225, 245, 245), QColor(220, 180, 140), QColor(40, 150, 150)},
      {"zarvelin", QColor(240, 240, 240), QColor(250, 220, 190), QColor(120, 120, 120)},
      {"zarvelin1", QColor(220, 240, 255), QColor(250, 220, 190), QColor(39, 161, 255)},
      {"zarvelin2", QColor(255, 235, 220), QColor(250, 220, 190), QColor(255, 120, 40)},
  };
  int mood = 0;
  for (const Built &b : built) {
    // The save stands left of `&& ok`, so it runs even after an earlier failure; the other way
    // round, one error would skip all later pictures. The same order is used below.
    ok = SaveBmp(Face(b.Back, b.Skin, b.Shirt, mood++), pictures + "/" + b.Name + ".bmp") && ok;
  }
  // The demo users' own pictures live on the demo FTP server only.
  const struct {
    const char *Name;
    QColor Shirt;
  } users[] = {{"alice01", QColor(230, 90, 140)},
               {"bob01", QColor(50, 110, 200)},
               {"carol01", QColor(150, 90, 200)},
               {"dave01", QColor(70, 160, 80)}};
  for (const auto &u : users) {
    // `mood` continues from 9, so the four users get smile, line, ring, smile. These pictures are
    // 80 x 80, twice the side of the built-in ones.
    ok = SaveBmp(Face(QColor(245, 245, 235), QColor(250, 218, 188), u.Shirt, mood++, 80),
                 demo + "/" + u.Name + ".bmp") &&
         ok;
  }
  ok = MakeAdvert(demo + "/guanggao.gif") && ok;

  const SkinSpec skins[] = {
      {"Clouds", "流星", QColor(112, 177, 231), QColor(20, 40, 70)},
      {"ZV", "娱乐版", QColor(255, 161, 39), QColor(60, 30, 0)},
      {"Autumn", "Molvi,永远最棒", QColor(176, 214, 104), QColor(30, 50, 10)},
      {"Ketix", "思念", QColor(225, 206, 103), QColor(60, 50, 10)},
      {"ecliptic", "晕乖乖", QColor(165, 207, 64), QColor(30, 50, 10)},
      {"ExOS", "我有我方向", QColor(100, 150, 228), QColor(10, 30, 70)},
  };
  for (const SkinSpec &s : skins) {
    ok = MakeSkin(app + "/skin/Skins/" + s.Folder, s) && ok;
  }
  // The active skin until the user picks one.
  if (!QFile::exists(app + "/skin/skin.ini")) {
    // Only a missing skin.ini triggers this, so a rebuild leaves an already chosen skin alone. The
    // first entry, Clouds, is the default.
    ok = MakeSkin(app + "/skin", skins[0]) && ok;
  }
  ok = SaveText(QString("自定义头像须知\n\n"
                        "1. 可以使用 JPG、BMP 或 GIF 图片作为自己的头像。\n"
                        "2. 图片会被缩小到不超过 160 x 160 像素，并保存为 BMP 图片。\n"
                        "3. 头像在按下“确定”后才会通知您的联系人。\n"
                        "4. 请不要使用他人的照片或不适当的图片。\n")
                    .toUtf8(),
                app + "/头像.txt") &&
       ok;
  return ok;
}

} // namespace zarvelin::bundle
