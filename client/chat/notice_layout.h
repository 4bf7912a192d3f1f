#pragma once
// The fixed layout of the notice windows and what a click on a sliding
// notice does. Widget-free, so the rules are tested without a screen.
//
// Thread: any (pure functions and constants).
#include <cstdint>

namespace zarvelin {

struct NoticeRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  bool Contains(int x, int y) const {
    return x >= Left && y >= Top && x < Left + Width && y < Top + Height;
  }
};

// The sliding notice (TMsgForm): a 184 x 104 picture with three labels.
namespace msg_form {
inline constexpr int kWidth = 184;
inline constexpr int kHeight = 104;
inline constexpr NoticeRect kPicture{0, 0, kWidth, kHeight}; // Image1
inline constexpr NoticeRect kHeading{44, 13, 81, 15};        // RxLabel1
inline constexpr NoticeRect kTitle{31, 35, 137, 17};         // bsSkinTextLabel2
inline constexpr NoticeRect kText{9, 69, 169, 20};           // bsSkinTextLabel1
// Pixels of this colour in the picture are see-through.
inline constexpr unsigned kTransparentRgb = 0xF9F604; // RGB 249, 246, 4
} // namespace msg_form

// Which component of a sliding notice is under a point of the notice.
enum class NoticeClickArea {
  None,        // outside the notice
  Picture,     // Image1: Image1Click
  TitleOrText, // the title or text label: FormClick
  Heading,     // RxLabel1: no click action
};
NoticeClickArea NoticeClickAreaAt(int x, int y);

// What a click on a sliding notice does.
struct NoticeClickPlan {
  bool BringChatForward = false;   // show, restore and raise the bound chat window
  std::int32_t OpenChatUserId = 0; // open the two-member chat with this contact; 0 none
  bool Close = false;
  bool operator==(const NoticeClickPlan &) const = default;
};
// Every click but one on the heading brings the bound chat window forward
// (when there is one) and closes the notice; only a click on the picture also
// opens the chat with the notice's contact (when `userId` is not 0).
NoticeClickPlan PlanNoticeClick(NoticeClickArea area, bool hasChatForm, std::int32_t userId);

// The system-message window (TNoticeForm), sized to its text when shown.
namespace system_notice {
inline constexpr int kDesignWidth = 176;
inline constexpr int kDesignHeight = 157;
inline constexpr int kTitleTop = 8;
inline constexpr int kTextLeft = 5;
inline constexpr int kTextTop = 40;
inline constexpr int kRightMargin = 30;
inline constexpr int kBottomMargin = 80;
} // namespace system_notice

struct SystemNoticeGeometry {
  int Width = 0;
  int Height = 0;
  int TitleLeft = 0;
  bool operator==(const SystemNoticeGeometry &) const = default;
};
// Width = text left + text width + 30, height = text top + text height + 80,
// and the title centred in that width (halved toward zero). The window is
// never narrower than the title with the text's left margin on each side, so
// a long title above a short text is not cut.
SystemNoticeGeometry LayoutSystemNotice(int textWidth, int textHeight, int titleWidth);

} // namespace zarvelin
