#include "client/chat/gif_writer.h"

#include <QFile>
#include <QHash>
#include <gif_lib.h>
#include <memory>
#include <vector>

namespace zarvelin {

namespace {

struct MapDeleter {
  void operator()(ColorMapObject *map) const { GifFreeMapObject(map); }
};
using ColorMap = std::unique_ptr<ColorMapObject, MapDeleter>;

bool Fail(QString *error, const QString &why) {
  if (error != nullptr) {
    *error = why;
  }
  return false;
}

int PowerOfTwoAtLeast(int n) {
  int size = 2;
  while (size < n) {
    size *= 2;
  }
  return size;
}

} // namespace

bool WriteGif(const QImage &picture, const QString &path, QString *error) {
  if (picture.isNull() || picture.width() > 0xFFFF || picture.height() > 0xFFFF) {
    return Fail(error, QStringLiteral("no picture or too large for GIF"));
  }
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  const int w = image.width();
  const int h = image.height();
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);

  bool transparent = false;
  QHash<QRgb, int> colours;
  for (int y = 0; y < h; ++y) {
    const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      if (qAlpha(line[x]) < 128) {
        transparent = true;
      } else if (colours.size() <= 256) {
        colours.insert(line[x] | 0xFF000000u, 0);
      }
    }
  }
  const int first = transparent ? 1 : 0; // index 0 is the transparent colour
  const int room = 256 - first;

  std::vector<GifByteType> pixels(count);
  std::vector<GifColorType> palette;
  if (colours.size() <= room) {
    palette.resize(first + colours.size());
    int index = first;
    for (auto it = colours.begin(); it != colours.end(); ++it, ++index) {
      it.value() = index;
      palette[index] = {static_cast<GifByteType>(qRed(it.key())),
                        static_cast<GifByteType>(qGreen(it.key())),
                        static_cast<GifByteType>(qBlue(it.key()))};
    }
    for (int y = 0; y < h; ++y) {
      const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
      for (int x = 0; x < w; ++x) {
        pixels[static_cast<size_t>(y) * w + x] =
            qAlpha(line[x]) < 128 ? 0
                                  : static_cast<GifByteType>(colours.value(line[x] | 0xFF000000u));
      }
    }
  } else {
    std::vector<GifByteType> r(count), g(count), b(count);
    for (int y = 0; y < h; ++y) {
      const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
      for (int x = 0; x < w; ++x) {
        size_t i = static_cast<size_t>(y) * w + x;
        r[i] = static_cast<GifByteType>(qRed(line[x]));
        g[i] = static_cast<GifByteType>(qGreen(line[x]));
        b[i] = static_cast<GifByteType>(qBlue(line[x]));
      }
    }
    int size = transparent ? 128 : 256; // the quantizer wants a power of two
    std::vector<GifColorType> quantized(256);
    if (GifQuantizeBuffer(static_cast<unsigned>(w), static_cast<unsigned>(h), &size, r.data(),
                          g.data(), b.data(), pixels.data(), quantized.data()) == GIF_ERROR) {
      return Fail(error, QStringLiteral("cannot reduce the picture's colours"));
    }
    palette.assign(quantized.begin(), quantized.begin() + size);
    if (transparent) {
      palette.insert(palette.begin(), GifColorType{0, 0, 0});
      for (int y = 0; y < h; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
          size_t i = static_cast<size_t>(y) * w + x;
          pixels[i] = qAlpha(line[x]) < 128 ? 0 : static_cast<GifByteType>(pixels[i] + 1);
        }
      }
    }
  }

  const int mapSize = PowerOfTwoAtLeast(static_cast<int>(palette.size()));
  palette.resize(mapSize, GifColorType{0, 0, 0});
  ColorMap map(GifMakeMapObject(mapSize, palette.data()));
  if (!map) {
    return Fail(error, QStringLiteral("out of memory"));
  }

  int err = 0;
  GifFileType *gif = EGifOpenFileName(QFile::encodeName(path).constData(), false, &err);
  if (gif == nullptr) {
    return Fail(error, QStringLiteral("cannot create %1: %2").arg(path, GifErrorString(err)));
  }
  bool ok = true;
  EGifSetGifVersion(gif, true);
  ok = ok && EGifPutScreenDesc(gif, w, h, GifBitSize(mapSize), 0, map.get()) == GIF_OK;
  if (ok && transparent) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = 0;
    gcb.TransparentColor = 0;
    GifByteType extension[4];
    size_t length = EGifGCBToExtension(&gcb, extension);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) ==
         GIF_OK;
  }
  ok = ok && EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
  for (int y = 0; ok && y < h; ++y) {
    ok = EGifPutLine(gif, pixels.data() + static_cast<size_t>(y) * w, w) == GIF_OK;
  }
  int writeError = gif->Error;
  if (EGifCloseFile(gif, &err) == GIF_ERROR) {
    ok = false;
    writeError = err;
  }
  if (!ok) {
    QFile::remove(path);
    return Fail(error, QStringLiteral("cannot write %1: %2").arg(path, GifErrorString(writeError)));
  }
  return true;
}

} // namespace zarvelin
