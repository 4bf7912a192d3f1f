#pragma once
// The 80 emoticons: the code that travels in a message's text, the name the
// picker shows, and the bundled pictures that show them.
//
// Emoticon n (1 to 80) is shown in the chat view by AppDir/Face/<n>.gif and
// in the input by a 20 x 20 picture cut from the sheet Pic/Faces.bmp (a
// 10 x 8 grid of 30-pixel cells, the face in the 19 x 19 square at (6, 6) of
// its cell). The picker shows Pic/SelFace.bmp: 301 x 241, 30-pixel cells
// between 1-pixel lines.
//
// Thread: the table is constant and may be read from any thread; the pictures
// are loaded on the UI thread.
#include <QImage>
#include <QString>
#include <QStringView>
#include <array>

namespace zarvelin {

inline constexpr int kEmoticonCount = 80;

struct Emoticon {
  const char *Code; // compared case-sensitively
  const char *Name; // the picker's hint
};

// Entry n - 1 is emoticon n.
const std::array<Emoticon, kEmoticonCount> &EmoticonTable();

// The code of emoticon n as a QString; empty outside 1..80.
QString EmoticonCode(int n);
QString EmoticonName(int n);

// The emoticon whose code starts at `pos` of `text`, as its number (1..80),
// or 0 when none does. `length` receives the code's length. No code is a
// prefix of another, so at most one can match.
int EmoticonAt(QStringView text, qsizetype pos, qsizetype *length = nullptr);

// Relative paths inside AppDir.
QString EmoticonPicturePath(int n); // "Face/<n>.gif"
inline constexpr const char *kFaceSheetPath = "Pic/Faces.bmp";
inline constexpr const char *kFacePickerSheetPath = "Pic/SelFace.bmp";

// Geometry of the two sheets.
inline constexpr int kFaceSheetCell = 30;
inline constexpr int kFaceSheetColumns = 10;
inline constexpr int kFaceSheetRows = 8;
inline constexpr int kFaceCutOffset = 6; // the face's square inside its cell
inline constexpr int kFaceCutSize = 19;
inline constexpr int kInputFaceSize = 20;

// The 20 x 20 pictures that stand for the emoticons in the chat input, cut
// from the face sheet: the 19 x 19 square of face n at (30c + 6, 30r + 6) on
// a white 20 x 20 picture. Loaded once per process (also when the sheet is
// missing: the pictures then stay white). Entry n - 1 is emoticon n. UI thread.
const std::array<QImage, kEmoticonCount> &LoadEmoticonPictures();

// Cuts the 80 input pictures out of a sheet (exposed for tests).
std::array<QImage, kEmoticonCount> CutEmoticonPictures(const QImage &sheet);

} // namespace zarvelin
