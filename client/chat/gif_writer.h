#pragma once
// Writes a picture or an animation as a GIF file with giflib: the bundled
// pictures and animations, and pictures pasted into a chat input before
// they travel.
//
// Pixels with alpha below 128 become the transparent colour. A picture with
// at most 256 colours (255 with transparency) keeps them exactly; others are
// reduced with giflib's quantizer.
//
// Thread: any.
#include <QImage>
#include <QString>

#include <vector>

namespace zarvelin {

// False with a reason in `error` when the file cannot be written.
bool WriteGif(const QImage &picture, const QString &path, QString *error = nullptr);

// An animation that loops for ever: `frames` (all of one size, sharing one
// palette) each shown for `delayCentiseconds`. One frame gives the file
// WriteGif writes.
bool WriteAnimatedGif(const std::vector<QImage> &frames, int delayCentiseconds, const QString &path,
                      QString *error = nullptr);

} // namespace zarvelin
