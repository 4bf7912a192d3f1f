// zarvelin_make_session_bundle <AppDir>: writes the session windows' bundled
// files into the program folder. Run by the build; everything here is
// drawn, computed or written by us.
//
//   data/QQWry.Dat   the demo IP-location database (our own ranges)
//   Pic/login.gif    the waiting animation of the logging-in panel and the
//                    registration window (eight frames)
//   Pic/image11.bmp  the main window's background, lent to the chat windows
//   Pic/login.bmp    the banner of the login dialog and the about box
//   用户协议.txt      the terms of use the registration window opens
//   Companey.txt     the maker's line of the about box (GBK)
//   Pic/card_*.bmp   the hover card's background, frame and buttons
//   Pic/3.bmp, Pic/2-2.bmp, Pic/1.bmp
//                    the main window's side tabs: selected, other, and the
//                    contacts tab when not selected (tinted at run time)
//   menu/Menu.ini, menu/kx.bmp
//                    a side tab of the meeting rooms and its icon (the
//                    Menu.ini only when there is none: the client writes it)
#include "client/chat/gif_writer.h"
#include "client/session/forms/contact_card.h"
#include "client/session/ip_location_writer.h"
#include "shared/base/gbk.h"
#include "shared/base/ini_file.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QtMath>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

using namespace zarvelin;

namespace {

bool WriteFile(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) {
    std::fprintf(stderr, "make_session_bundle: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Eight frames of a ring of dots, one of them lit in turn: the logging-in
// panel's and the registration window's waiting animation.
bool MakeLoginGif(const QString &path) {
  const int frames = 8;
  const int side = 48;
  std::vector<QImage> movie;
  for (int f = 0; f < frames; ++f) {
    QImage frame(side, side, QImage::Format_ARGB32);
    frame.fill(Qt::white);
    QPainter p(&frame);
    p.setRenderHint(QPainter::Antialiasing);
    for (int d = 0; d < frames; ++d) {
      const double a = 2 * M_PI * d / frames;
      const QPointF c(side / 2.0 + 16 * qCos(a), side / 2.0 + 16 * qSin(a));
      p.setPen(Qt::NoPen);
      p.setBrush(d == f ? QColor(30, 110, 220) : QColor(190, 205, 230));
      p.drawEllipse(c, 4.5, 4.5);
    }
    p.end();
    movie.push_back(frame);
  }
  QString error;
  if (!WriteAnimatedGif(movie, 12, path, &error)) {
    std::fprintf(stderr, "make_session_bundle: %s\n", qPrintable(error));
    return false;
  }
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ReadGroup | QFileDevice::ReadOther);
  return true;
}

// The main window's background, 200 x 600: a light vertical wash with a
// soft band at the left. The chat windows stretch its left 200 pixels over
// their whole form.
bool MakeMainBackground(const QString &path) {
  QImage image(200, 600, QImage::Format_RGB888);
  QPainter p(&image);
  QLinearGradient wash(0, 0, 0, 600);
  wash.setColorAt(0, QColor(0xE4, 0xEE, 0xF6));
  wash.setColorAt(1, QColor(0xC4, 0xD6, 0xE8));
  p.fillRect(image.rect(), wash);
  QLinearGradient band(0, 0, 200, 0);
  band.setColorAt(0, QColor(0xA8, 0xC0, 0xDA, 120));
  band.setColorAt(0.3, QColor(0xA8, 0xC0, 0xDA, 0));
  p.fillRect(image.rect(), band);
  p.end();
  if (!image.save(path, "BMP")) {
    std::fprintf(stderr, "make_session_bundle: cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

bool MakeBanner(const QString &path) {
  QImage banner(369, 51, QImage::Format_RGB888);
  QPainter p(&banner);
  QLinearGradient g(0, 0, 369, 0);
  g.setColorAt(0, QColor(40, 90, 170));
  g.setColorAt(1, QColor(120, 170, 230));
  p.fillRect(banner.rect(), g);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setPixelSize(24);
  f.setBold(true);
  p.setFont(f);
  p.drawText(banner.rect().adjusted(14, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, "Zarvelin");
  p.end();
  return banner.save(path, "BMP");
}

const char kTerms[] = "Zarvelin 用户协议\r\n"
                      "\r\n"
                      "1. 本软件用于与您的联系人及网站访客交流。\r\n"
                      "2. 请妥善保管您的帐号和密码；因您泄露密码造成的损失由您自行承担。\r\n"
                      "3. 请勿利用本软件传播违法或侵害他人权益的信息。\r\n"
                      "4. 服务器运营者可以在必要时暂停或终止服务。\r\n"
                      "\r\n"
                      "点击“同意使用条款  注册”即表示您同意以上条款。\r\n";

const char kCompany[] = "Zarvelin 即时通讯软件\r\n"
                        "与您的联系人和网站访客随时交流。\r\n";

// The hover card's pictures: a light background with a darker band, the
// portrait frame, a speech bubble and a camera.
bool MakeCardPictures(const QString &pic) {
  QImage back(184, 104, QImage::Format_RGB888);
  {
    QPainter p(&back);
    QLinearGradient g(0, 0, 0, 104);
    g.setColorAt(0, QColor(238, 245, 253));
    g.setColorAt(1, QColor(205, 224, 246));
    p.fillRect(back.rect(), g);
    p.setPen(QColor(120, 160, 210));
    p.drawRect(back.rect().adjusted(0, 0, -1, -1));
    p.fillRect(QRect(1, 78, 182, 25), QColor(214, 230, 248));
  }
  QImage frame(44, 44, QImage::Format_RGB888);
  {
    frame.fill(QColor(255, 255, 255));
    QPainter p(&frame);
    p.setPen(QColor(130, 160, 200));
    p.drawRect(0, 0, 43, 43);
    p.drawRect(1, 1, 41, 41);
  }
  QImage chat(32, 32, QImage::Format_RGB888);
  {
    chat.fill(QColor(214, 230, 248));
    QPainter p(&chat);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 140, 220));
    p.drawRoundedRect(QRectF(3, 4, 26, 17), 5, 5);
    p.drawPolygon(QPolygonF({QPointF(9, 20), QPointF(15, 20), QPointF(8, 27)}));
  }
  QImage video(19, 19, QImage::Format_RGB888);
  {
    video.fill(QColor(214, 230, 248));
    QPainter p(&video);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 170, 90));
    p.drawRect(2, 5, 10, 9);
    p.drawPolygon(QPolygon({QPoint(12, 9), QPoint(17, 5), QPoint(17, 14)}));
  }
  bool ok = back.save(pic + "/" + kCardBackPicture, "BMP");
  ok = frame.save(pic + "/" + kCardFramePicture, "BMP") && ok;
  ok = chat.save(pic + "/" + kCardChatPicture, "BMP") && ok;
  return video.save(pic + "/" + kCardVideoPicture, "BMP") && ok;
}

} // namespace

// A side tab's background, 28 x 43: a rounded face with a light edge on the
// side that meets the tree. Grey-blue, so that the theme's tint shows.
bool MakeTabPicture(const QString &path, const QColor &face, const QColor &edge) {
  QImage image(28, 43, QImage::Format_RGB888);
  image.fill(QColor(0xD8, 0xE0, 0xE8));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 28, 0);
  g.setColorAt(0, face.darker(110));
  g.setColorAt(1, face);
  p.setBrush(g);
  p.setPen(edge);
  p.drawRoundedRect(QRectF(0.5, 0.5, 30, 42), 5, 5);
  p.end();
  if (!image.save(path, "BMP")) {
    std::fprintf(stderr, "make_session_bundle: cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

// The meeting-room tab's icon, 24 x 24: three heads around a table.
bool MakeRoomTabIcon(const QString &path) {
  QImage image(24, 24, QImage::Format_RGB888);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x8B, 0x5A, 0x2B));
  p.drawEllipse(QRectF(5, 12, 14, 8));
  p.setBrush(QColor(0x3A, 0x7B, 0xC8));
  for (const QPointF c : {QPointF(5, 7), QPointF(12, 4), QPointF(19, 7)}) {
    p.drawEllipse(c, 3.2, 3.2);
  }
  p.end();
  if (!image.save(path, "BMP")) {
    std::fprintf(stderr, "make_session_bundle: cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

bool MakeMenuIni(const std::filesystem::path &file) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    return true;
  }
  IniFile ini(file);
  ini.WriteString("kx", "URL", "kxkx");
  ini.WriteString("kx", "ICO", "kx.bmp");
  if (!ini.UpdateFile()) {
    std::fprintf(stderr, "make_session_bundle: cannot write %s\n", file.c_str());
    return false;
  }
  return true;
}

int main(int argc, char **argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarvelin_make_session_bundle <AppDir>\n");
    return 2;
  }
  const std::filesystem::path appDir = argv[1];
  const QString app_ = QString::fromStdString(appDir.string());
  if (!QDir().mkpath(app_ + "/data") || !QDir().mkpath(app_ + "/Pic") ||
      !QDir().mkpath(app_ + "/menu")) {
    std::fprintf(stderr, "make_session_bundle: cannot create the folders\n");
    return 1;
  }
  bool ok = WriteFile(appDir / "data" / "QQWry.Dat", BuildIpLocationFile(DemoIpRanges()));
  ok = MakeLoginGif(app_ + "/Pic/login.gif") && ok;
  if (!QFile::exists(app_ + "/Pic/login.bmp")) {
    ok = MakeBanner(app_ + "/Pic/login.bmp") && ok;
  }
  ok = WriteFile(appDir / "用户协议.txt", kTerms) && ok;
  // An installation's own Companey.txt is kept.
  if (!std::filesystem::exists(appDir / "Companey.txt")) {
    ok = WriteFile(appDir / "Companey.txt", Utf8ToGbk(kCompany)) && ok;
  }
  ok = MakeCardPictures(app_ + "/Pic") && ok;
  ok =
      MakeTabPicture(app_ + "/Pic/3.bmp", QColor(0xF6, 0xF8, 0xFA), QColor(0xFF, 0xFF, 0xFF)) && ok;
  ok = MakeTabPicture(app_ + "/Pic/2-2.bmp", QColor(0xB4, 0xC2, 0xD0), QColor(0x90, 0xA0, 0xB0)) &&
       ok;
  ok =
      MakeTabPicture(app_ + "/Pic/1.bmp", QColor(0xC8, 0xD4, 0xE0), QColor(0x98, 0xA8, 0xB8)) && ok;
  ok = MakeMainBackground(app_ + "/Pic/image11.bmp") && ok;
  ok = MakeRoomTabIcon(app_ + "/menu/kx.bmp") && ok;
  ok = MakeMenuIni(appDir / "menu" / "Menu.ini") && ok;
  return ok ? 0 : 1;
}
