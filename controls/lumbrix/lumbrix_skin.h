#pragma once
// The pictures of the frame display control, drawn by our own code: the
// two skins, the toolbar states, the microphone button states, the large
// window icon and the level meter.
//
// Thread: the control's thread (QPixmap needs the GUI thread).
#include <QPixmap>

#include <vector>

namespace zarvelin::lumbrix_skin {

inline constexpr int kSkinWidth = 172;
inline constexpr int kSkinHeight = 166;            // Image1
inline constexpr int kSkinWithButtonsHeight = 188; // Image10
inline constexpr int kToolSize = 23;
inline constexpr int kButtonWidth = 36;
inline constexpr int kButtonHeight = 20;
inline constexpr int kMeterWidth = 38;
inline constexpr int kIconSize = 16;

QPixmap Skin(int height);
// ImageList1: 0/1 video recording off/on, 2/3 sound on/muted, 4/5 picture
// shown/off, 6/7 sound recording off/on, 8/9 photo up/down, 10/11 large
// window up/down.
std::vector<QPixmap> ToolbarImages();
// ImageList2: 0 pressed, 1 released.
std::vector<QPixmap> ButtonImages();
QPixmap LargeWindowIcon();
QPixmap Meter();

} // namespace zarvelin::lumbrix_skin
