// zarvelin_make_bundle <AppDir>: draws the bundled pictures and sounds of the
// chat windows into the program folder. Run by the build; everything here is
// drawn or computed by us.
//
//   Face/<n>.gif          the 80 emoticons, 24 x 24, transparent background
//   Pic/Faces.bmp         the face sheet the input cuts its pictures from
//   Pic/SelFace.bmp       the emoticon picker's sheet
//   Images/*.gif          the chat view's pictures (progress, sessions, files)
//   Back/<n>.jpg          the six chat backgrounds of the background picker
//   sound/type.wav        the message sound
//   sound/nudge.wav       the nudge sound
//   and the pictures of the settings window and the demo FTP server
//   (session_drawings.h)
#include "client/chat/bundle/face_drawings.h"
#include "client/chat/bundle/session_drawings.h"
#include "client/chat/chat_html.h"
#include "client/chat/emoticon_table.h"
#include "client/chat/gif_writer.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>
#include <QtMath>
#include <cstdio>
#include <functional>
#include <vector>

using namespace zarvelin;

namespace {

bool MakeFolder(const QString &dir) {
  if (QDir().mkpath(dir)) {
    return true;
  }
  std::fprintf(stderr, "make_bundle: cannot create %s\n", qPrintable(dir));
  return false;
}

bool SaveGif(const QImage &image, const QString &path) {
  QString error;
  if (WriteGif(image, path, &error)) {
    // giflib creates its files for the owner only; these are read by all.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ReadOther);
    return true;
  }
  std::fprintf(stderr, "make_bundle: %s\n", qPrintable(error));
  return false;
}

bool SaveBmp(const QImage &image, const QString &path) {
  if (image.convertToFormat(QImage::Format_RGB888).save(path, "BMP")) {
    return true;
  }
  std::fprintf(stderr, "make_bundle: cannot write %s\n", qPrintable(path));
  return false;
}

// Draws `draw` (a 24 x 24 drawing) into the square at (x, y) of `size`.
void DrawScaled(QPainter &p, double x, double y, double size, const std::function<void()> &draw) {
  p.save();
  p.translate(x, y);
  p.scale(size / 24.0, size / 24.0);
  draw();
  p.restore();
}

QImage Transparent(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  return image;
}

bool MakeFaces(const QString &app) {
  bool ok = MakeFolder(app + "/Face") && MakeFolder(app + "/Pic");
  for (int n = 1; ok && n <= kEmoticonCount; ++n) {
    QImage face = Transparent(24);
    {
      QPainter p(&face);
      bundle::DrawFace(p, n);
    }
    ok = SaveGif(face, app + "/" + EmoticonPicturePath(n));
  }

  // The input's sheet: face n in the 19 x 19 square at (30c + 6, 30r + 6).
  QImage sheet(kFaceSheetCell * kFaceSheetColumns, kFaceSheetCell * kFaceSheetRows,
               QImage::Format_RGB32);
  sheet.fill(Qt::white);
  {
    QPainter p(&sheet);
    for (int n = 1; n <= kEmoticonCount; ++n) {
      int c = (n - 1) % kFaceSheetColumns;
      int r = (n - 1) / kFaceSheetColumns;
      DrawScaled(p, kFaceSheetCell * c + kFaceCutOffset, kFaceSheetCell * r + kFaceCutOffset,
                 kFaceCutSize, [&] { bundle::DrawFace(p, n); });
    }
  }
  ok = ok && SaveBmp(sheet, app + "/" + kFaceSheetPath);

  // The picker's sheet: 30-pixel cells between 1-pixel lines, 301 x 241.
  QImage picker(kFaceSheetCell * kFaceSheetColumns + 1, kFaceSheetCell * kFaceSheetRows + 1,
                QImage::Format_RGB32);
  picker.fill(Qt::white);
  {
    QPainter p(&picker);
    p.setPen(QColor(0xC0, 0xC8, 0xD8));
    for (int c = 0; c <= kFaceSheetColumns; ++c) {
      p.drawLine(c * kFaceSheetCell, 0, c * kFaceSheetCell, picker.height() - 1);
    }
    for (int r = 0; r <= kFaceSheetRows; ++r) {
      p.drawLine(0, r * kFaceSheetCell, picker.width() - 1, r * kFaceSheetCell);
    }
    for (int n = 1; n <= kEmoticonCount; ++n) {
      int c = (n - 1) % kFaceSheetColumns;
      int r = (n - 1) / kFaceSheetColumns;
      DrawScaled(p, kFaceSheetCell * c + 4, kFaceSheetCell * r + 4, 23,
                 [&] { bundle::DrawFace(p, n); });
    }
  }
  return ok && SaveBmp(picker, app + "/" + kFacePickerSheetPath);
}

bool MakeViewPictures(const QString &app) {
  bool ok = MakeFolder(app + "/Images");
  for (const char *path : {kProgressPicture, kVideoPicture, kVideoClosePicture, kAudioPicture,
                           kAudioClosePicture, kFilePicture, kFileClosePicture}) {
    QString relative = QString::fromLatin1(path);
    QImage image = Transparent(16);
    {
      QPainter p(&image);
      DrawScaled(p, 0, 0, 16, [&] { bundle::DrawViewPicture(p, relative.section(u'/', -1)); });
    }
    ok = ok && SaveGif(image, app + "/" + relative);
  }
  return ok;
}

// 16-bit mono PCM at 22050 Hz.
bool SaveWav(const std::vector<qint16> &samples, const QString &path) {
  constexpr quint32 kRate = 22050;
  QByteArray data;
  auto put32 = [&data](quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    data.append(b, 4);
  };
  auto put16 = [&data](quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    data.append(b, 2);
  };
  quint32 bytes = static_cast<quint32>(samples.size() * 2);
  data.append("RIFF", 4);
  put32(36 + bytes);
  data.append("WAVEfmt ", 8);
  put32(16);
  put16(1); // PCM
  put16(1); // mono
  put32(kRate);
  put32(kRate * 2);
  put16(2);
  put16(16);
  data.append("data", 4);
  put32(bytes);
  for (qint16 s : samples) {
    put16(static_cast<quint16>(s));
  }
  QFile file(path);
  if (file.open(QIODevice::WriteOnly) && file.write(data) == data.size()) {
    return true;
  }
  std::fprintf(stderr, "make_bundle: cannot write %s\n", qPrintable(path));
  return false;
}

bool MakeSounds(const QString &app) {
  constexpr double kRate = 22050;
  bool ok = MakeFolder(app + "/sound");
  // A short two-note chime for a message.
  std::vector<qint16> type;
  for (int i = 0; i < static_cast<int>(kRate * 0.3); ++i) {
    double t = i / kRate;
    double f = t < 0.12 ? 880 : 1320;
    double start = t < 0.12 ? 0 : 0.12;
    double envelope = qExp(-(t - start) * 18);
    type.push_back(static_cast<qint16>(12000 * envelope * qSin(2 * M_PI * f * t)));
  }
  ok = ok && SaveWav(type, app + "/sound/type.wav");
  // A low rattle for a nudge.
  std::vector<qint16> nudge;
  for (int i = 0; i < static_cast<int>(kRate * 0.6); ++i) {
    double t = i / kRate;
    double square = qSin(2 * M_PI * 110 * t) >= 0 ? 1.0 : -1.0;
    double rattle = 0.5 + 0.5 * qSin(2 * M_PI * 18 * t);
    double fade = t < 0.5 ? 1.0 : (0.6 - t) / 0.1;
    nudge.push_back(static_cast<qint16>(7000 * square * rattle * fade));
  }
  return ok && SaveWav(nudge, app + "/sound/nudge.wav");
}

// Six quiet scenes behind the chat view: a pale sky over hills, sea, dunes,
// a meadow, snow and dusk, each a gradient with soft shapes so that text
// stays readable over it.
bool MakeBackgrounds(const QString &app) {
  struct Scene {
    QColor Sky;
    QColor Horizon;
    QColor Ground;
    int Waves; // bumps of the ground line
  };
  const Scene scenes[6] = {
      {{214, 234, 250}, {246, 250, 255}, {200, 228, 196}, 2},
      {{200, 226, 246}, {236, 246, 252}, {168, 206, 232}, 6},
      {{250, 236, 214}, {255, 248, 236}, {238, 216, 176}, 3},
      {{226, 242, 222}, {248, 252, 244}, {180, 218, 168}, 4},
      {{236, 240, 248}, {252, 252, 255}, {244, 246, 250}, 1},
      {{236, 218, 236}, {252, 236, 226}, {214, 196, 222}, 5},
  };
  bool ok = MakeFolder(app + "/Back");
  for (int n = 1; ok && n <= 6; ++n) {
    const Scene &s = scenes[n - 1];
    QImage image(480, 360, QImage::Format_RGB32);
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      QLinearGradient sky(0, 0, 0, 240);
      sky.setColorAt(0, s.Sky);
      sky.setColorAt(1, s.Horizon);
      p.fillRect(image.rect(), sky);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 255, 255, 150));
      p.drawEllipse(QPointF(90 + 50 * n, 70), 60, 18); // a cloud
      QPainterPath ground(QPointF(0, 360));
      for (int x = 0; x <= 480; x += 8) {
        ground.lineTo(x, 250 + 18 * qSin(x / 480.0 * M_PI * s.Waves + n));
      }
      ground.lineTo(480, 360);
      ground.closeSubpath();
      p.setBrush(s.Ground);
      p.drawPath(ground);
    }
    const QString path = app + "/Back/" + QString::number(n) + ".jpg";
    if (!image.save(path, "JPG", 90)) {
      std::fprintf(stderr, "make_bundle: cannot write %s\n", qPrintable(path));
      ok = false;
    }
  }
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarvelin_make_bundle <AppDir>\n");
    return 2;
  }
  QString dir = QString::fromLocal8Bit(argv[1]);
  bool ok = MakeFaces(dir);
  ok = MakeViewPictures(dir) && ok;
  ok = MakeSounds(dir) && ok;
  ok = MakeBackgrounds(dir) && ok;
  ok = zarvelin::bundle::MakeSessionPictures(dir) && ok;
  return ok ? 0 : 1;
}
