#pragma once
// The pictures of the contact tree: each contact's picture drawn from his
// avatar, state and relation (grey while offline or invisible, a red dot
// while busy or away, a barred circle when his messages are blocked), and
// the six fixed pictures of the tree (group open and closed, camera, web
// visitor offline, online and busy).
//
// Pictures come from the program's folders when they are there (avatars in
// UserPicture/, tree pictures in Pic/); every picture the folders lack is
// drawn by our own code, so the tree never shows an empty square.
//
// Thread: UI thread (QPainter on QImage would be safe anywhere, but the
// avatar queue is the UI thread's).
#include <QImage>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zarvelin {

// Luminance stretch to grey: L = 0.3 R + 0.59 G + 0.11 B (rounded, halves
// to even); the range of L found in the picture is stretched over 0..255
// (factor 255 / (max - min), or 100 when the picture has one luminance, which
// then turns black). The result has 24 bits per pixel.
QImage GreyPicture(const QImage &source);

// Marks drawn in the lower right corner of an s x s picture.
void DrawBlockedMark(QImage &picture);
void DrawBusyDot(QImage &picture);

// The tree picture of a contact: `avatar` stretched to s x s, then by the
// trimmed state text: "断开" or "隐身" grey, with the blocked mark when
// `relation` is 1 or 3; "联机" only the blocked mark when blocked; any other
// state the blocked mark when blocked, else the busy dot.
QImage DrawContactPicture(const QImage &avatar, int size, const std::string &stateText,
                          std::uint8_t relation);

// The same, with the avatar taken from the picture folder: `pictureName`
// + ".bmp" when it is there, else the default picture, and the missing name
// handed to `queueDownload` once per drawing (TAvatarSource).
QImage DrawContactPicture(const std::filesystem::path &userPictureDir,
                          const std::string &pictureName, int size, const std::string &stateText,
                          std::uint8_t relation,
                          const std::function<void(const std::string &)> &queueDownload);

// Our own default avatar: a head and shoulders on a light ground.
QImage DefaultAvatar(int size);

// Where the contact pictures come from: UserPicture/<name>.bmp when the name
// is a safe file name and the file is there; otherwise the default picture
// (UserPicture/zarvelin.bmp, else our own), and a name that is safe but
// missing is handed to `queueDownload` for the avatar thread.
class TAvatarSource {
public:
  TAvatarSource(std::filesystem::path userPictureDir,
                std::function<void(const std::string &)> queueDownload);
  QImage Avatar(const std::string &pictureName) const;

private:
  std::filesystem::path dir_;
  std::function<void(const std::string &)> queueDownload_;
};

// Draws contact pictures as TAvatarSource and DrawContactPicture do, and
// keeps each picture drawn for what it was drawn from: the avatar file (its
// name, size and modification time, or its absence), the trimmed state text,
// the relation and the size. A contact list of thousands that share a few
// avatars draws each picture once, and the tree's pictures share one image;
// a new or changed avatar file is drawn anew. A safe name whose file is
// missing (or unreadable) is handed to `queueDownload` at every drawing, as
// TAvatarSource does.
class TContactPictureCache {
public:
  QImage Draw(const std::filesystem::path &userPictureDir, const std::string &pictureName, int size,
              const std::string &stateText, std::uint8_t relation,
              const std::function<void(const std::string &)> &queueDownload);

private:
  struct Drawn {
    QImage Picture;
    bool OwnUnreadable = false; // the own file is there but does not load
  };
  std::unordered_map<std::string, Drawn> pictures_;
};

// The file names of the six fixed pictures in Pic/ for the picture size
// (20, or 28 for the large pictures).
std::vector<std::string> TreePictureFileNames(int size);

// One of the six fixed pictures drawn by our own code, s x s.
QImage DrawTreePicture(int index, int size);

// The six fixed pictures: each from `picDir` when its file loads, else
// drawn; every picture scaled to s x s.
std::vector<QImage> LoadTreePictures(const std::filesystem::path &picDir, int size);

// The tray icon's pictures (0 away, 1 online, 2 busy, 4 offline or
// invisible, the others free for the animation), drawn by our own code in
// the theme colour's family.
QImage DrawTrayPicture(int index, int size);

} // namespace zarvelin
