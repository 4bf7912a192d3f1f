/*
 * Produces the pictures for contacts, tree nodes and the tray. A contact's bitmap is read from the
 * picture folder, with the folder's default file and then a drawn figure as fallbacks; it is
 * scaled, greyed when the contact is not online, and given at most one corner mark. TAvatarSource
 * loads afresh on every call, while TContactPictureCache keeps finished pictures under a key that
 * includes the file's stamp. Both ask for a download when a contact's own file is missing or
 * unreadable. Tree pictures come from files or are drawn instead, and tray pictures are always
 * drawn.
 */
#include "client/session/contact_picture.h"

#include "client/session/safe_names.h"
#include "shared/base/blanks.h"
#include "shared/protocol/session_records.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <array>
#include <cmath>

namespace zarvelin {

namespace {

constexpr const char *kDefaultPictureName = "zarvelin";

// num / den (both at least 0, den above 0) rounded, halves to even.
int RoundHalfEven(int num, int den) {
  // 250 / 100 leaves exactly a half with q = 2, which is even and stays 2; 350 / 100 has q = 3 and
  // becomes 4. Comparing twice the remainder with den avoids fractions.
  int q = num / den;
  const int twice = 2 * (num % den);
  if (twice > den || (twice == den && q % 2 != 0)) {
    ++q;
  }
  return q;
}

bool IsBlocked(std::uint8_t relation) {
  return relation == 1 || relation == 3;
}

QImage Blank(int size, const QColor &fill = Qt::transparent) {
  QImage image(size, size, QImage::Format_ARGB32);
  // QImage leaves new pixels uninitialised, so the fill is needed even for a transparent ground.
  image.fill(fill);
  return image;
}

QImage LoadFile(const std::filesystem::path &file) {
  // With the error code, a missing path or a failed query gives false instead of an exception. An
  // unreadable file also ends as a null image, so callers need only test isNull.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    return {};
  }
  QImage image;
  image.load(QString::fromStdString(file.string()));
  return image;
}

// A person's head and shoulders in `color` on a transparent ground.
void DrawPerson(QPainter &p, int size, const QColor &color) {
  // All coordinates are fractions of the size, so the figure keeps its shape: at 20 pixels the
  // head is 7.2 x 7.6 and starts at (6.4, 1.6).
  const double s = size;
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QRectF(s * 0.32, s * 0.08, s * 0.36, s * 0.38));
  QPainterPath body;
  body.moveTo(s * 0.12, s * 0.96);
  body.cubicTo(s * 0.12, s * 0.52, s * 0.88, s * 0.52, s * 0.88, s * 0.96);
  body.closeSubpath();
  p.drawPath(body);
}

} // namespace

QImage GreyPicture(const QImage &source) {
  QImage rgb = source.convertToFormat(QImage::Format_RGB888);
  const int w = rgb.width();
  const int h = rgb.height();
  // Whole-number arithmetic keeps the halves exact, so that they go to the
  // even neighbour as the rule says: L = round((30 R + 59 G + 11 B) / 100).
  std::vector<int> lum(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  // The two limits start at opposite ends, so the first pixel sets both. The weights add up to
  // 100, which keeps every luminance within 0 to 255.
  int lo = 255;
  int hi = 0;
  for (int y = 0; y < h; ++y) {
    // Rows are fetched one by one because RGB888 lines are padded to four bytes; 3 * w * y would
    // miss the start of a row at many widths.
    const uchar *row = rgb.constScanLine(y);
    for (int x = 0; x < w; ++x) {
      const int v = RoundHalfEven(30 * row[3 * x] + 59 * row[3 * x + 1] + 11 * row[3 * x + 2], 100);
      lum[static_cast<std::size_t>(y) * w + x] = v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // The second pass stretches the contrast to the full range, so it needs lo and hi of the whole
  // picture. With luminances 50, 100 and 150, the middle one gives 50 * 255 / 100 = 127.5, rounded
  // to the even 128, and the outer ones give 0 and 255.
  for (int y = 0; y < h; ++y) {
    uchar *row = rgb.scanLine(y);
    for (int x = 0; x < w; ++x) {
      // round((L - min) * 255 / (max - min)); a picture of one luminance has
      // the factor 100, and every L - min is 0 there.
      const int d = lum[static_cast<std::size_t>(y) * w + x] - lo;
      // Testing for equal limits first also keeps a zero out of the divisor.
      const int g = hi == lo ? d * 100 : RoundHalfEven(d * 255, hi - lo);
      const int v = std::clamp(g, 0, 255);
      row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = static_cast<uchar>(v);
    }
  }
  return rgb;
}

// Paints into the given picture, a white disc with a red rim and slash. The mark has a fixed pixel
// size and hangs on the bottom right corner, placed by the width alone, so the picture is taken to
// be square. At 28 pixels its box starts at (17, 18).
void DrawBlockedMark(QImage &picture) {
  const int s = picture.width();
  QPainter p(&picture);
  p.setPen(QPen(QColor(255, 0, 0), 2));
  p.setBrush(Qt::white);
  p.drawEllipse(QRect(s - 11, s - 10, 10, 9));
  p.drawLine(QPoint(s - 3, s - 8), QPoint(s - 9, s - 2));
}

// Uses the same box as the blocked mark, so one would cover the other; DrawContactPicture draws
// only one of them.
void DrawBusyDot(QImage &picture) {
  const int s = picture.width();
  QPainter p(&picture);
  p.setPen(QPen(QColor(255, 0, 0), 1));
  p.setBrush(QColor(255, 0, 0));
  p.drawEllipse(QRect(s - 11, s - 10, 10, 9));
  p.setPen(QPen(Qt::white, 2));
  p.drawLine(QPoint(s - 9, s - 5), QPoint(s - 4, s - 5));
}

QImage DrawContactPicture(const QImage &avatar, int size, const std::string &stateText,
                          std::uint8_t relation) {
  const QImage source = avatar.isNull() ? DefaultAvatar(size) : avatar;
  // The ratio is given up on purpose of a square result, which the corner marks rely on.
  QImage picture = source.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_RGB888);
  const std::string state(TrimBlanks(stateText));
  if (state == StateOffline || state == StateInvisible) {
    // Greying comes before the mark, which would otherwise lose its red.
    picture = GreyPicture(picture);
    if (IsBlocked(relation)) {
      DrawBlockedMark(picture);
    }
  } else if (state == StateOnline) {
    if (IsBlocked(relation)) {
      DrawBlockedMark(picture);
    }
  } else if (IsBlocked(relation)) {
    DrawBlockedMark(picture);
  } else {
    // Reached by any state text other than offline, invisible and online, when the contact is not
    // blocked. A blocked one gets the blocked mark instead of the dot.
    DrawBusyDot(picture);
  }
  return picture;
}

QImage DefaultAvatar(int size) {
  // The ground is opaque because DrawContactPicture converts to RGB888, which has no alpha
  // channel.
  QImage image = Blank(size, QColor(0xE8, 0xF0, 0xF8));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  DrawPerson(p, size, QColor(0x3A, 0x7B, 0xC8));
  return image;
}

TAvatarSource::TAvatarSource(std::filesystem::path userPictureDir,
                             std::function<void(const std::string &)> queueDownload)
    : dir_(std::move(userPictureDir)), queueDownload_(std::move(queueDownload)) {}

QImage TAvatarSource::Avatar(const std::string &pictureName) const {
  const std::string name(TrimBlanks(pictureName));
  // The name becomes part of a file path, so one that fails the check is neither read nor queued
  // for download.
  if (IsSafePictureName(name)) {
    QImage own = LoadFile(dir_ / (name + ".bmp"));
    if (!own.isNull()) {
      return own;
    }
    // Reached when the file is missing and also when it exists but cannot be decoded.
    if (queueDownload_) {
      queueDownload_(name);
    }
  }
  // May be a null image too; DrawContactPicture then puts the drawn avatar in its place.
  return LoadFile(dir_ / (std::string(kDefaultPictureName) + ".bmp"));
}

QImage DrawContactPicture(const std::filesystem::path &userPictureDir,
                          const std::string &pictureName, int size, const std::string &stateText,
                          std::uint8_t relation,
                          const std::function<void(const std::string &)> &queueDownload) {
  const TAvatarSource source(userPictureDir, queueDownload);
  return DrawContactPicture(source.Avatar(pictureName), size, stateText, relation);
}

namespace {

// The size and modification time of a file, or "-" when it is not a
// regular file.
std::string FileStamp(const std::filesystem::path &file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    return "-";
  }
  // Both calls take the error code, so a file that vanishes after the check above does not raise
  // an exception.
  const auto size = std::filesystem::file_size(file, ec);
  const auto time = std::filesystem::last_write_time(file, ec);
  return std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count());
}

// Pictures kept at most; a list of other avatars than that starts over.
constexpr std::size_t kMaxCachedPictures = 4096;

} // namespace

QImage TContactPictureCache::Draw(const std::filesystem::path &userPictureDir,
                                  const std::string &pictureName, int size,
                                  const std::string &stateText, std::uint8_t relation,
                                  const std::function<void(const std::string &)> &queueDownload) {
  const std::string name(TrimBlanks(pictureName));
  const bool safe = IsSafePictureName(name);
  const std::filesystem::path own = userPictureDir / (name + ".bmp");
  const std::filesystem::path fallback =
      userPictureDir / (std::string(kDefaultPictureName) + ".bmp");
  // For a name that fails the check the path has been built but is not looked up.
  const std::string ownStamp = safe ? FileStamp(own) : std::string("-");
  const bool hasOwn = ownStamp != "-";
  // Contacts without a file of their own share the entries that start with a line break, so the
  // default picture is drawn once per state, relation and size. The stamp renews the key when a
  // file is replaced: once a download arrives, the next call misses the old entry and reads the
  // new file.
  std::string key = hasOwn ? name + "\n" + ownStamp : "\n" + FileStamp(fallback);
  key += "\n" + std::string(TrimBlanks(stateText)) + "\n" + std::to_string(relation) + "\n" +
         std::to_string(size);
  auto it = pictures_.find(key);
  if (it == pictures_.end()) {
    Drawn drawn;
    QImage avatar = hasOwn ? LoadFile(own) : QImage();
    // Remembered in the entry because a later hit does not open the file again, yet still has to
    // ask for the download below.
    drawn.OwnUnreadable = hasOwn && avatar.isNull();
    if (avatar.isNull()) {
      avatar = LoadFile(fallback);
    }
    drawn.Picture = DrawContactPicture(avatar, size, stateText, relation);
    // The whole cache is dropped, including entries with outdated stamps. This happens before the
    // insertion, so the iterator taken from emplace stays valid.
    if (pictures_.size() >= kMaxCachedPictures) {
      pictures_.clear();
    }
    it = pictures_.emplace(std::move(key), std::move(drawn)).first;
  }
  // Stands outside the miss branch, so hits also repeat the request while the contact's own
  // picture is missing or unreadable.
  if (safe && (!hasOwn || it->second.OwnUnreadable) && queueDownload) {
    queueDownload(name);
  }
  // QImage shares its pixels until written to, so this copy is cheap and painting on it leaves the
  // cached one unchanged.
  return it->second.Picture;
}

// The position of a name is also the index DrawTreePicture uses for its replacement, so both
// orders must stay the same. Sizes other than 28 get the second set.
std::vector<std::string> TreePictureFileNames(int size) {
  if (size == 28) {
    return {"imagelist3.bmp",   "imagelist4.bmp", "imagelist5.bmp",
            "touxiang28-1.bmp", "touxiang28.bmp", "zarvelin28_2.bmp"};
  }
  return {"imagelist0.bmp",   "imagelist1.bmp", "imagelist2.bmp",
          "touxiang20-1.bmp", "touxiang20.bmp", "zarvelin20_2.bmp"};
}

QImage DrawTreePicture(int index, int size) {
  QImage image = Blank(size);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  switch (index) {
  case 0: { // open group: a triangle pointing down
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x55, 0x55, 0x55));
    p.drawPolygon(QPolygonF(
        {QPointF(s * 0.25, s * 0.35), QPointF(s * 0.75, s * 0.35), QPointF(s * 0.5, s * 0.68)}));
    break;
  }
  case 1: { // closed group: a triangle pointing right
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x55, 0x55, 0x55));
    p.drawPolygon(QPolygonF(
        {QPointF(s * 0.36, s * 0.25), QPointF(s * 0.36, s * 0.75), QPointF(s * 0.68, s * 0.5)}));
    break;
  }
  case 2: { // camera
    // The pen is 2 wide at 28 pixels and about 1.4 at 20, and never falls below 1.
    p.setPen(QPen(QColor(0x33, 0x33, 0x33), std::max(1.0, s / 14)));
    p.setBrush(QColor(0x9A, 0xB8, 0xD8));
    p.drawRoundedRect(QRectF(s * 0.08, s * 0.3, s * 0.58, s * 0.42), s * 0.06, s * 0.06);
    p.drawPolygon(QPolygonF({QPointF(s * 0.66, s * 0.44), QPointF(s * 0.92, s * 0.3),
                             QPointF(s * 0.92, s * 0.72), QPointF(s * 0.66, s * 0.58)}));
    break;
  }
  case 3: // visitor offline
    DrawPerson(p, size, QColor(0x9A, 0x9A, 0x9A));
    break;
  case 4: // visitor online
    DrawPerson(p, size, QColor(0x2E, 0x9E, 0x4F));
    break;
  case 5: // visitor busy
    DrawPerson(p, size, QColor(0x2E, 0x9E, 0x4F));
    // Only one painter may be active on an image, and DrawBusyDot opens its own.
    p.end();
    DrawBusyDot(image);
    break;
  default:
    break;
  }
  return image;
}

std::vector<QImage> LoadTreePictures(const std::filesystem::path &picDir, int size) {
  std::vector<QImage> pictures;
  const std::vector<std::string> names = TreePictureFileNames(size);
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    QImage image = LoadFile(picDir / names[i]);
    // Each name yields exactly one picture, loaded or drawn, so positions in the result match the
    // indexes even when files are missing.
    if (image.isNull()) {
      image = DrawTreePicture(i, size);
    } else if (image.width() != size || image.height() != size) {
      image = image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    pictures.push_back(std::move(image));
  }
  return pictures;
}

// The index selects only the colour of the figure. Unlisted values take the default colour, so the
// tray picture is never blank.
QImage DrawTrayPicture(int index, int size) {
  QImage image = Blank(size);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QColor color;
  switch (index) {
  case 1:
    color = QColor(0x2E, 0x9E, 0x4F); // online
    break;
  case 2:
    color = QColor(0xD0, 0x40, 0x30); // busy
    break;
  case 4:
    color = QColor(0x9A, 0x9A, 0x9A); // offline, invisible
    break;
  case 6:
    color = QColor(0xF0, 0xC0, 0x30); // the animation's second frame
    break;
  default:
    color = QColor(0xE0, 0x90, 0x20); // away and the rest
    break;
  }
  DrawPerson(p, size, color);
  return image;
}

} // namespace zarvelin
