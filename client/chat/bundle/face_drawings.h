#pragma once
// Our own drawings of the bundled pictures: the 80 emoticons and the small
// pictures of the chat view. Each draws into the square (0, 0)-(24, 24) of
// the painter's coordinates; the caller scales.
//
// Build tool only (zarvelin_make_bundle). Thread: the thread that owns the
// painter.
#include <QPainter>
#include <QString>

namespace zarvelin::bundle {

// Emoticon n (1..80).
void DrawFace(QPainter &p, int n);

// The view's pictures by their file name: "progress.gif", "Video.gif",
// "VideoClose.gif", "Audio.gif", "AudioClose.gif", "File.gif",
// "FileClose.gif". False for an unknown name.
bool DrawViewPicture(QPainter &p, const QString &name);

} // namespace zarvelin::bundle
