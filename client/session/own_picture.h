#pragma once
// The user's own picture: a picture file the user picks (BMP, JPEG or GIF)
// becomes a BMP in UserPicture/ under a fresh name, which the avatar thread
// uploads. A BMP picked from UserPicture/ itself keeps its name.
//
// Thread: UI thread (the avatar picker calls it; the upload queue is the
// avatar thread's own and takes the name under its lock).
#include <QImage>
#include <QSize>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zarvelin {

class Clock;

// The size a picked picture gets: its own size when neither side exceeds
// 160 pixels; otherwise the longer side (by the ratio to 160) becomes 160
// and the other keeps the proportion, but never below 100.
QSize OwnPictureSize(QSize source);

// A picture stretched over the whole of a `size` picture, 24 bits per
// pixel (smooth scaling stands in for the halftone stretch).
QImage StretchPicture(const QImage &source, QSize size);

struct TOwnPictureContext {
  std::filesystem::path PictureDir; // UserPicture/
  std::int32_t OwnUserId = 0;
  // The tick count of a fresh name: milliseconds of this clock, taken as a
  // 32-bit count as the original's tick counter was.
  const Clock *Ticks = nullptr;
  // The avatar thread's upload queue; may be empty.
  std::function<void(const std::string &)> QueueUpload;
};

// Imports `fileName` as the own picture. By its extension, compared without
// case:
// - ".bmp" outside the picture folder, ".jpg", ".gif": a fresh name, own id
//   + "k" + the tick count (for example 10025k4831204);
// - ".bmp" in the picture folder ending in "_x.bmp": the name without those
//   six characters, and nothing else is done;
// - another ".bmp" in the picture folder: its name without the extension.
// The picture is then loaded (a GIF's first frame), stretched into `bitmap`
// at OwnPictureSize, saved as UserPicture/<name>.bmp and the name queued for
// upload. Returns false, leaving `bitmap` and `pictureName` unchanged, when
// the file does not exist, has another extension, cannot be decoded or the
// result cannot be saved.
bool ImportOwnPicture(const std::filesystem::path &fileName, QImage &bitmap,
                      std::string &pictureName, const TOwnPictureContext &context);

} // namespace zarvelin
