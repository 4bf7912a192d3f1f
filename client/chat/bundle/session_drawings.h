#pragma once
// The bundled pictures of the settings window, the avatar picker and the
// demo FTP server, drawn by us:
//
//   UserPicture/<name>.bmp   the nine built-in user pictures, 40 x 40
//   skin/Skins/<folder>/     six skins: skin.ini, skin.qss, bar.bmp, title.bmp
//   skin/                    the active copy (the first skin)
//   头像.txt                  the notes on custom pictures (UTF-8 text)
//   FtpDemo/                 the demo server's files: <user>01.bmp of the four
//                            demo users and the animated advert guanggao.gif
#include <QString>

namespace zarvelin::bundle {

bool MakeSessionPictures(const QString &appDir);

} // namespace zarvelin::bundle
