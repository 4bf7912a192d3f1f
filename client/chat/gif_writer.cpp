/*
 * Writes one or more equally sized pictures as a GIF through giflib. The frames are stacked into
 * one tall image, its pixels are turned into indices of a shared palette, and each frame is then
 * written from its own band of rows. The palette is exact when the colours fit and quantized
 * otherwise, with index 0 set aside if any pixel is transparent. The file is opened only after all
 * this has succeeded, and a failed write removes it again.
 */
#include "client/chat/gif_writer.h"

#include <QFile>
#include <QHash>
#include <cstring>
#include <gif_lib.h>
#include <memory>
#include <vector>

namespace zarvelin {

namespace {

struct MapDeleter {
  void operator()(ColorMapObject *map) const { GifFreeMapObject(map); }
};
using ColorMap = std::unique_ptr<ColorMapObject, MapDeleter>;

// Returns false so that callers can report and leave in one statement; a null `error` drops the
// text.
bool Fail(QString *error, const QString &why) {
  if (error != nullptr) {
    *error = why;
  }
  return false;
}

// GIF colour tables have power-of-two sizes, the smallest being 2: 1 gives 2, 5 gives 8 and 200
// gives 256.
int PowerOfTwoAtLeast(int n) {
  int size = 2;
  while (size < n) {
    size *= 2;
  }
  return size;
}

} // namespace

bool WriteGif(const QImage &picture, const QString &path, QString *error) {
  return WriteAnimatedGif({picture}, 0, path, error);
}

bool WriteAnimatedGif(const std::vector<QImage> &frames, int delayCentiseconds, const QString &path,
                      QString *error) {
  // The GIF format stores the delay in 16 bits, hence the upper bound.
  if (frames.empty() || delayCentiseconds < 0 || delayCentiseconds > 0xFFFF) {
    return Fail(error, QStringLiteral("no frames or a bad delay"));
  }
  const QSize frameSize = frames.front().size();
  for (const QImage &frame : frames) {
    if (frame.isNull() || frame.size() != frameSize || frame.width() > 0xFFFF ||
        frame.height() > 0xFFFF) {
      return Fail(error, QStringLiteral("no picture, frames of different sizes or too large"));
    }
  }
  // The frames one under the other: one palette serves them all, so the
  // colour reduction below sees every frame at once.
  const auto frameCount = static_cast<int>(frames.size());
  // The limit applies to the stacked height: frames 1000 high pass with 65 of them (65000) and
  // fail with 66. The product is taken in long long so that it cannot overflow before the test.
  if (static_cast<long long>(frameSize.height()) * frameCount > 0xFFFF) {
    return Fail(error, QStringLiteral("too many frames"));
  }
  QImage image(frameSize.width(), frameSize.height() * frameCount, QImage::Format_ARGB32);
  for (int f = 0; f < frameCount; ++f) {
    const QImage frame = frames[static_cast<size_t>(f)].convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < frameSize.height(); ++y) {
      // Copied row by row, since each image has its own scan lines; the conversion above gives
      // both sides the same pixel layout.
      std::memcpy(image.scanLine(f * frameSize.height() + y), frame.constScanLine(y),
                  static_cast<size_t>(frameSize.width()) * sizeof(QRgb));
    }
  }
  const int w = image.width();
  const int h = image.height();
  const int frameHeight = frameSize.height();
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);

  bool transparent = false;
  QHash<QRgb, int> colours;
  for (int y = 0; y < h; ++y) {
    const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      // GIF has no partial transparency, so alpha below 128 becomes fully transparent and the rest
      // opaque. Forcing the alpha bits to 255 makes equal colours of different opacity count once.
      // Collecting stops at 257 entries, already more than any palette holds, so the hash stays
      // small for photographs.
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
    // The hash has no useful order, but the same index goes into the hash value and the palette
    // slot, so the lookups below agree with the palette.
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
    // 256 colours plus the transparent entry would not fit in a byte, so that case asks for 128,
    // which become indices 1 to 128 after the shift below. The quantizer may write a smaller count
    // back into `size`.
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
          // Moves each opaque pixel up by one to match the entry just inserted at the front.
          // Transparent pixels also went through the quantizer, and their result is replaced by 0
          // here.
          pixels[i] = qAlpha(line[x]) < 128 ? 0 : static_cast<GifByteType>(pixels[i] + 1);
        }
      }
    }
  }

  const int mapSize = PowerOfTwoAtLeast(static_cast<int>(palette.size()));
  // The added black entries only fill the table; no pixel refers to them.
  palette.resize(mapSize, GifColorType{0, 0, 0});
  ColorMap map(GifMakeMapObject(mapSize, palette.data()));
  if (!map) {
    return Fail(error, QStringLiteral("out of memory"));
  }

  int err = 0;
  // `false` lets an existing file of this name be overwritten.
  GifFileType *gif = EGifOpenFileName(QFile::encodeName(path).constData(), false, &err);
  if (gif == nullptr) {
    return Fail(error, QStringLiteral("cannot create %1: %2").arg(path, GifErrorString(err)));
  }
  bool ok = true;
  const bool animated = frameCount > 1;
  // Selects GIF89a, the version that defines the extension blocks written below.
  EGifSetGifVersion(gif, true);
  // The screen is one frame high, not as high as the stacked image.
  ok = ok && EGifPutScreenDesc(gif, w, frameHeight, GifBitSize(mapSize), 0, map.get()) == GIF_OK;
  if (ok && animated) {
    // Loop for ever (the application extension every viewer knows).
    static const GifByteType kLoopName[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    static const GifByteType kLoopForever[] = {1, 0, 0};
    ok = EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, sizeof kLoopName, kLoopName) == GIF_OK &&
         EGifPutExtensionBlock(gif, sizeof kLoopForever, kLoopForever) == GIF_OK &&
         EGifPutExtensionTrailer(gif) == GIF_OK;
  }
  for (int f = 0; ok && f < frameCount; ++f) {
    if (transparent || animated) {
      GraphicsControlBlock gcb{};
      // A transparent frame must not show through to the one before it.
      gcb.DisposalMode = animated && transparent ? DISPOSE_BACKGROUND : DISPOSAL_UNSPECIFIED;
      gcb.DelayTime = animated ? delayCentiseconds : 0;
      gcb.TransparentColor = transparent ? 0 : NO_TRANSPARENT_COLOR;
      GifByteType extension[4];
      size_t length = EGifGCBToExtension(&gcb, extension);
      ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) ==
           GIF_OK;
    }
    // The null colour map makes each frame use the global palette. With frames 100 high, frame 1
    // takes rows 100 to 199 of the stacked pixels.
    ok = ok && EGifPutImageDesc(gif, 0, 0, w, frameHeight, false, nullptr) == GIF_OK;
    for (int y = f * frameHeight; ok && y < (f + 1) * frameHeight; ++y) {
      ok = EGifPutLine(gif, pixels.data() + static_cast<size_t>(y) * w, w) == GIF_OK;
    }
  }
  // Read before closing, because EGifCloseFile frees the structure. Closing also runs after a
  // failed write, and an error of its own replaces the earlier code.
  int writeError = gif->Error;
  if (EGifCloseFile(gif, &err) == GIF_ERROR) {
    ok = false;
    writeError = err;
  }
  if (!ok) {
    // Removed after the close, so that no partial picture is left under the name.
    QFile::remove(path);
    return Fail(error, QStringLiteral("cannot write %1: %2").arg(path, GifErrorString(writeError)));
  }
  return true;
}

} // namespace zarvelin
