/*
 * Maps a point on a sliding notice to a click area, turns that area into a plan the window carries
 * out, and sizes the system-message window from its measured texts.
 */
#include "client/chat/notice_layout.h"

#include <algorithm>

namespace zarvelin {

NoticeClickArea NoticeClickAreaAt(int x, int y) {
  // The labels lie on the picture; the first that holds the point takes the
  // click.
  if (msg_form::kTitle.Contains(x, y) || msg_form::kText.Contains(x, y)) {
    return NoticeClickArea::TitleOrText;
  }
  if (msg_form::kHeading.Contains(x, y)) {
    return NoticeClickArea::Heading;
  }
  if (msg_form::kPicture.Contains(x, y)) {
    return NoticeClickArea::Picture;
  }
  return NoticeClickArea::None;
}

NoticeClickPlan PlanNoticeClick(NoticeClickArea area, bool hasChatForm, std::int32_t userId) {
  NoticeClickPlan plan;
  if (area == NoticeClickArea::None || area == NoticeClickArea::Heading) {
    return plan;
  }
  plan.BringChatForward = hasChatForm;
  if (area == NoticeClickArea::Picture) {
    plan.OpenChatUserId = userId;
  }
  plan.Close = true;
  return plan;
}

SystemNoticeGeometry LayoutSystemNotice(int textWidth, int textHeight, int titleWidth) {
  using namespace system_notice;
  SystemNoticeGeometry g;
  // The wider of the two needs wins: a text 100 wide under a title 200 wide gives max(135, 210) =
  // 210 and a title left of 5; a title 40 wide gives 135 and 47.
  g.Width = std::max(kTextLeft + textWidth + kRightMargin, titleWidth + 2 * kTextLeft);
  g.Height = kTextTop + textHeight + kBottomMargin;
  g.TitleLeft = (g.Width - titleWidth) / 2; // C++ division truncates toward zero
  return g;
}

} // namespace zarvelin
