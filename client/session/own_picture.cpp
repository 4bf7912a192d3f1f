/*
 * Turns a picked picture file into a bounded 24-bit BMP in the picture folder and hands its name
 * to the upload queue. ImportOwnPicture first settles the name from extension and folder, then
 * passes the file through LoadPicture, OwnPictureSize and StretchPicture, saves, and fills its
 * outputs last. No state is kept between calls; folder, clock, user id and queue arrive in the
 * context.
 */
#include "client/session/own_picture.h"

#include "shared/base/ascii_text.h"
#include "shared/base/clock.h"

#include <QDebug>
#include <QImageReader>

#include <algorithm>
#include <system_error>

namespace zarvelin {

namespace {

constexpr int kOwnPictureSide = 160;
constexpr int kOwnPictureMinSide = 100;
constexpr std::string_view kKeepSuffix = "_x.bmp";

// num / den rounded to the nearest integer, halves to even (den > 0).
long long RoundHalfEven(long long num, long long den) {
  // Integer arithmetic avoids floating-point error at exact halves. 5 / 2 gives q = 2 and twice ==
  // den, and since 2 is even it stays 2; 7 / 2 gives q = 3, which is odd and becomes 4.
  long long q = num / den;
  const long long twice = 2 * (num % den);
  if (twice > den || (twice == den && (q % 2) != 0)) {
    ++q;
  }
  return q;
}

bool EndsWith(const std::string &s, std::string_view suffix) {
  // The size test must come first, since the unsigned subtraction below would wrap for a name
  // shorter than the suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `file` lies directly in `dir` (links and ".." resolved).
bool IsInFolder(const std::filesystem::path &file, const std::filesystem::path &dir) {
  // A path that cannot be resolved counts as outside the folder, so a .bmp then gets a fresh name.
  std::error_code ec1;
  std::error_code ec2;
  const auto parent = std::filesystem::weakly_canonical(file, ec1).parent_path();
  const auto folder = std::filesystem::weakly_canonical(dir, ec2);
  return !ec1 && !ec2 && parent == folder;
}

QImage LoadPicture(const std::filesystem::path &file) {
  QImageReader reader(QString::fromStdString(file.string()));
  // The content decides the decoder, so a JPEG renamed to .bmp still loads.
  reader.setDecideFormatFromContent(true);
  QImage image = reader.read(); // the first frame of an animated GIF
  if (image.isNull()) {
    qDebug() << "picture" << QString::fromStdString(file.string())
             << "not loaded:" << reader.errorString();
  }
  return image;
}

} // namespace

QSize OwnPictureSize(QSize source) {
  const long long w = source.width();
  const long long h = source.height();
  if (w <= kOwnPictureSide && h <= kOwnPictureSide) {
    return source;
  }
  // width / 160 > height / 160 is width > height.
  if (w > h) {
    // 400x300 gives 300 * 160 / 400 = 120, so 160x120. 1600x200 gives 20, raised to 100, so very
    // long pictures lose their proportion.
    const long long other =
        std::max<long long>(kOwnPictureMinSide, RoundHalfEven(h * kOwnPictureSide, w));
    return {kOwnPictureSide, static_cast<int>(other)};
  }
  const long long other =
      std::max<long long>(kOwnPictureMinSide, RoundHalfEven(w * kOwnPictureSide, h));
  return {static_cast<int>(other), kOwnPictureSide};
}

QImage StretchPicture(const QImage &source, QSize size) {
  if (source.isNull() || size.isEmpty()) {
    return {};
  }
  return source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_RGB888);
}

bool ImportOwnPicture(const std::filesystem::path &fileName, QImage &bitmap,
                      std::string &pictureName, const TOwnPictureContext &context) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fileName, ec)) {
    return false;
  }
  const std::string ext = AsciiLower(fileName.extension().string());
  std::string name;
  if (ext == ".bmp" && IsInFolder(fileName, context.PictureDir)) {
    const std::string base = fileName.filename().string();
    if (EndsWith(AsciiLower(base), kKeepSuffix)) {
      // The suffix is matched on the lower-cased name but cut from the original, so "Face_X.BMP"
      // yields "Face". The bitmap stays untouched and nothing is queued.
      pictureName = base.substr(0, base.size() - kKeepSuffix.size());
      return true;
    }
    name = fileName.stem().string();
  } else if (ext == ".bmp" || ext == ".jpg" || ext == ".gif") {
    const Millis now = context.Ticks != nullptr ? context.Ticks->NowMs() : SystemClock().NowMs();
    // The count wraps modulo 2^32, roughly every 49.7 days: 4294967301 ms becomes 5.
    const auto ticks = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now));
    name = std::to_string(context.OwnUserId) + "k" + std::to_string(ticks);
  } else {
    return false;
  }

  const QImage loaded = LoadPicture(fileName);
  if (loaded.isNull()) {
    return false;
  }
  QImage stretched = StretchPicture(loaded, OwnPictureSize(loaded.size()));
  // For a .bmp already in the picture folder this is normally the picked file itself, which is
  // overwritten; the source must therefore be fully loaded before saving.
  const std::filesystem::path target = context.PictureDir / (name + ".bmp");
  if (stretched.isNull() || !stretched.save(QString::fromStdString(target.string()), "BMP")) {
    qDebug() << "own picture not saved as" << QString::fromStdString(target.string());
    return false;
  }
  // Outputs change after the save has succeeded, and the name is queued once the file it refers to
  // exists.
  bitmap = std::move(stretched);
  pictureName = name;
  if (context.QueueUpload) {
    context.QueueUpload(name);
  }
  return true;
}

} // namespace zarvelin
