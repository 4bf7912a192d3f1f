/*
 * Turns plain values (member sets, contact records, task counts, clock readings, rectangles) into
 * the chat window's decisions and texts, leaving the showing and sending to the caller. The
 * member-set functions return a changed copy and leave the set they were given alone, so the old
 * and the new one can go into BuildGroupChatChangePacket together. Contact lookups go through
 * FindContact and hand out copies, and IsReachableState is the shared test behind both the peer's
 * online flag and his title line. Most user-visible texts are looked up by key in the language
 * table, with a built-in text as fallback. Between calls only TClickDebounce remembers anything:
 * the time of its last accepted click.
 */
#include "client/chat/chat_form_logic.h"

#include "client/session/session_model.h"
#include "shared/base/lang_strings.h"
#include "shared/protocol/packet.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zarvelin {

// The count is checked before the ids are walked, so a count out of range ends the check at once.
// Each id is then compared with the ones after it; with 30 members that is at most 435
// comparisons, so no sorted copy is needed.
bool IsUsableMemberSet(const TChatMembers &members, std::int32_t ownId) {
  if (members.Count < kMinChatMembers || members.Count > TChatMembers::kMaxMembers) {
    return false;
  }
  const auto ids = members.Ids();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (std::find(ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids.end(), ids[i]) !=
        ids.end()) {
      return false;
    }
  }
  return members.Contains(ownId);
}

std::optional<std::int32_t> OtherMember(const TChatMembers &members, std::int32_t ownId) {
  if (members.Count != 2) {
    return std::nullopt;
  }
  for (std::int32_t id : members.Ids()) {
    if (id != ownId) {
      return id;
    }
  }
  return std::nullopt;
}

// Old {1, 2} with 5, 6, 7 checked gives {1, 2, 7, 6, 5}. Because of the backward walk, the
// contacts highest in the list are the ones left out when places run short: with 29 members and 5,
// 6 checked, only 6 gets in.
TChatMembers InviteMembers(const TChatMembers &old,
                           std::span<const std::int32_t> checkedInListOrder) {
  TChatMembers now = old;
  // Count is the index written to below, so an invalid set goes back unchanged instead of being
  // extended.
  if (!now.IsValid()) {
    return now;
  }
  for (auto it = checkedInListOrder.rbegin(); it != checkedInListOrder.rend(); ++it) {
    if (now.Count >= TChatMembers::kMaxMembers) {
      break;
    }
    // The test runs against the growing set, so an id that occurs twice among the checked ones is
    // also added only once.
    if (!now.Contains(*it)) {
      now.UserIds[now.Count] = *it;
      ++now.Count;
    }
  }
  return now;
}

std::optional<TChatMembers> LeaveMembers(const TChatMembers &members, std::int32_t ownId) {
  if (!members.IsValid() || members.Count <= 2 || !members.Contains(ownId)) {
    return std::nullopt;
  }
  TChatMembers now;
  for (std::int32_t id : members.Ids()) {
    if (id != ownId) {
      // Count is both the next free place and the length, which keeps the order without gaps: {4,
      // 9, 12} without 9 becomes {4, 12} with Count 2.
      now.UserIds[now.Count++] = id;
    }
  }
  return now;
}

std::vector<std::uint8_t> BuildGroupChatChangePacket(std::int32_t userId, const TChatMembers &old,
                                                     const TChatMembers &now) {
  TGroupChatChange change;
  change.UserId = userId;
  change.OldMembers = old;
  change.NewMembers = now;
  return BuildClientPacket(cmdGroupChat, change);
}

bool IsReachableState(std::string_view stateText) {
  return stateText != "断开" && stateText != "隐身";
}

std::optional<TUserItem> FindContact(TUserList &contacts, std::int32_t userId) {
  // FindUser's pointer stays valid on the UI thread; copy it at once all the
  // same, so that a caller never keeps it past a list change.
  if (const TUserItem *item = contacts.FindUser(userId)) {
    return *item;
  }
  return std::nullopt;
}

// Only the first two places are read, even in a larger set: for {own, 5, 8} the answer is contact
// 5 or nothing, never 8. The count check above the loop guarantees that both places are filled.
std::optional<TUserItem> ContactPeer(const TChatMembers &members, std::int32_t ownId,
                                     TUserList &contacts) {
  if (!members.IsValid() || members.Count < 2) {
    return std::nullopt;
  }
  for (int i = 0; i < 2; ++i) {
    const std::int32_t id = members.UserIds[static_cast<std::size_t>(i)];
    if (id == ownId) {
      continue;
    }
    if (auto contact = FindContact(contacts, id)) {
      return contact;
    }
  }
  return std::nullopt;
}

bool IsPeerOnline(const TChatMembers &members, std::int32_t ownId, TUserList &contacts) {
  if (members.Count != 2) {
    return false;
  }
  for (std::int32_t id : members.Ids()) {
    if (id == ownId) {
      continue;
    }
    if (auto contact = FindContact(contacts, id); contact && IsReachableState(contact->State)) {
      return true;
    }
  }
  return false;
}

// Ids without a contact record are left out, so the names may be empty. Contacts A and B give "A
// B  ", and the design pattern makes "与A  B  会话中" of it.
std::string BuildChatCaption(const TChatMembers &members, std::int32_t ownId, TUserList &contacts) {
  std::string names;
  for (std::int32_t id : members.Ids()) {
    if (id == ownId) {
      continue;
    }
    if (auto contact = FindContact(contacts, id)) {
      names += contact->NickName + "  ";
    }
  }
  return LangPattern("huihuabiaoti", kChatCaptionPattern, names);
}

std::string BuildWebChatCaption(const TChatMembers &members, std::int32_t ownId,
                                const FindVisitorFn &findVisitor) {
  std::string names;
  for (std::int32_t id : members.Ids()) {
    // Calling an empty std::function throws, so without a lookup every id is skipped and the
    // caption carries no names.
    if (id == ownId || !findVisitor) {
      continue;
    }
    if (auto visitor = findVisitor(id)) {
      names += "  " + visitor->DisplayName + "  ";
    }
  }
  return LangPattern("huihuabiaoti", kChatCaptionPattern, names);
}

// The first reason found is the only one reported: a window with both a file transfer and a voice
// task names the file transfer.
std::optional<std::string> InvitationRefusal(bool online, const TChatTaskCounts &tasks) {
  if (!online) {
    return LangStringOr("lixianbunengyaoqing", kInviteOfflineText);
  }
  if (tasks.Files > 0) {
    return LangStringOr("yaoqingyouwenjian", kInviteFileText);
  }
  if (tasks.Voice > 0) {
    return LangStringOr("yaoqingyouyuyin", kInviteVoiceText);
  }
  if (tasks.Video > 0) {
    return LangStringOr("yaoqingyoushipin", kInviteVideoText);
  }
  if (tasks.Screen > 0) {
    return LangStringOr("yaoqingyouyuancheng", kInviteScreenText);
  }
  return std::nullopt;
}

std::string CloseTasksQuestion(int tasks) {
  return "有 " + std::to_string(tasks) + " 个任务在本窗口还未结束，确定要关闭吗！";
}

std::string PeerTitleLine(const TUserItem &contact) {
  if (!IsReachableState(contact.State)) {
    return contact.NickName + "  " + LangStringOr("duifangbuzaixian", kPeerOfflineLine);
  }
  constexpr qsizetype kMaxChars = 105;
  // The cut is made on UTF-32, so it counts code points and cannot split a UTF-8 sequence or a
  // surrogate pair. Nickname and blank count too: a nickname of 20 leaves 84 for the signature.
  const std::u32string line =
      QString::fromStdString(contact.NickName + " " + contact.Signature).toStdU32String();
  return QString::fromStdU32String(line.substr(0, kMaxChars)).toStdString();
}

std::string DateText(std::string_view stored) {
  int parts[3] = {0, 0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const char *begin = stored.data() + pos;
    const char *end = stored.data() + stored.size();
    auto [next, ec] = std::from_chars(begin, end, parts[i]);
    // At most four characters per part. from_chars skips no blanks but takes a minus sign, so
    // "2008--5-12" reads month -5 here and is turned down by the range check below.
    if (ec != std::errc() || next == begin || next - begin > 4) {
      return {};
    }
    pos = static_cast<std::size_t>(next - stored.data());
    // Only the first two parts need a separator after them. For "2008-5-12" the year ends at
    // position 4, the "-" there is stepped over and the month starts at 5.
    if (i < 2) {
      if (pos >= stored.size() ||
          (stored[pos] != '-' && stored[pos] != '/' && stored[pos] != '.')) {
        return {};
      }
      ++pos;
    }
  }
  // What follows the day may only be a time, after a blank.
  if (pos < stored.size() && stored[pos] != ' ' && stored[pos] != 'T') {
    return {};
  }
  const int year = parts[0], month = parts[1], day = parts[2];
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. February has 29 in the table; the leap-year test
  // below takes that day away again, for 1900 but not for 2000.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) {
    return {};
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) {
    return {};
  }
  // The order of the parts is the language's: "%1" year, "%2" month, "%3"
  // day, each replaced once by concatenation (never a format string). A
  // pattern without all three keeps the design order.
  std::string pattern = LangStringOr("riqi", kDatePattern);
  if (pattern.find("%1") == std::string::npos || pattern.find("%2") == std::string::npos ||
      pattern.find("%3") == std::string::npos) {
    pattern = kDatePattern;
  }
  const std::string values[3] = {std::to_string(year), std::to_string(month), std::to_string(day)};
  bool used[3] = {false, false, false};
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // "%1" to "%3" become 0 to 2. Anything else, such as "%4", "%%", a "%" at the end or a
    // placeholder already used, is copied as it stands. The numbers carry no leading zeros, so
    // "2008/05/12" shows as "2008年5月12日" in the design pattern.
    const int part = i + 1 < pattern.size() && pattern[i] == '%' ? pattern[i + 1] - '1' : -1;
    if (part >= 0 && part < 3 && !used[part]) {
      out += values[part];
      used[part] = true;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string RegionText(std::string_view province, std::string_view city) {
  return std::string(province) + "-" + std::string(city);
}

bool TClickDebounce::Accept(std::int64_t nowMs) {
  if (last_) {
    const std::int64_t diff = nowMs - *last_;
    if (diff < interval_) { // a negative difference falls in here too
      return false;
    }
  }
  // Only accepted clicks move the time, so steady clicking cannot block the button for good: with
  // an interval of 1000, clicks at 0, 600 and 1200 are accepted, refused, accepted.
  last_ = nowMs;
  return true;
}

// The order of the tests decides which text the user sees, as the first refusal returns. An empty
// result lets the request go ahead without a message.
TMediaCheck CheckMediaStart(TChatMediaKind kind, const TMediaCheckInput &in) {
  TMediaCheck check;
  const bool many = in.MemberCount > 2;
  // The texts come from the current language's string table, Chinese
  // where it has none.
  auto refuse = [&](const char *key, const char *text, bool boxed) {
    check.Refusal = LangStringOr(key, text);
    check.Boxed = boxed;
    return check;
  };
  auto warnWhenContactAway = [&](const char *key, const char *text) {
    // Visitors are not contacts, so PeerOnline is false for them; without the Visitor test each
    // request to a visitor would carry the warning.
    if (!in.Visitor && !in.PeerOnline) {
      check.Warning = LangStringOr(key, text);
    }
    return check;
  };
  switch (kind) {
  case TChatMediaKind::Video:
    if (!in.Online) {
      return refuse("lixianbunengshipin", "现在离线状态下不能视频！", false);
    }
    if (many) {
      return refuse("duorenshipin", "多人模式下不能进行视频", true);
    }
    return warnWhenContactAway("duifangbuzaixianshipin", "对方不在线，可能无法接收到您的视频请求!");
  case TChatMediaKind::Voice:
    if (!in.Online) {
      return refuse("lixianbunengyuyin", "现在离线状态下不能语音通话！", false);
    }
    if (many) {
      return refuse("duorenyuyin", "多人模式下不能进行语音通话", true);
    }
    return warnWhenContactAway("duifangbuzaixianyuyin", "对方不在线，可能无法接收到您的语音请求!");
  case TChatMediaKind::RemoteDesktop:
    if (many) {
      return refuse("duorenyuancheng", "多人模式下不能进行远程协助", true);
    }
    // The other kinds only warn about an unreachable contact; remote desktop is refused outright.
    if (in.Visitor || !in.PeerOnline) {
      return refuse("duifangbuzaixianyuancheng", "对方不在线，不能进行远程协助", true);
    }
    return check;
  case TChatMediaKind::File:
    if (!in.Online) {
      return refuse("lixianbunengchuanwenjian", "现在离线状态下不能传文件！", false);
    }
    if (many) {
      return refuse("duorenwenjian", "多人模式下不能进行传文件", true);
    }
    return warnWhenContactAway("duifangbuzaixianwenjian",
                               "对方不在线，可能无法接收到您的文件传输请求!");
  case TChatMediaKind::ScreenCapture:
    if (in.Visitor) {
      return refuse("wangyebunengjieping", "对方在网页中登陆！不能截屏！", false);
    }
    if (!in.Online) {
      return refuse("lixianbunengjieping", "现在离线状态下不能进行截屏操作！", false);
    }
    if (many) {
      return refuse("duorenjieping", "多人模式下不能进行截屏操作", true);
    }
    if (!in.PeerOnline) {
      check.Warning = LangStringOr("duifangbuzaixianjieping", "对方不在线，可能接收不到您的截屏");
    }
    return check;
  }
  return check;
}

bool UseLargeChunks(std::string_view ownOsText, std::string_view peerOsText) {
  return !ownOsText.starts_with("98") && !peerOsText.starts_with("98");
}

// With a screen 1024 wide, a picker of 200 and a button of 80: a button at 500 puts the picker at
// 585, while at 800 it would start at 885 and pass the edge, so it moves to 824.
QPoint PlaceInvitePicker(const QPoint &buttonTopLeft, int buttonWidth, int pickerWidth,
                         int screenWidth) {
  int left = buttonTopLeft.x() + buttonWidth + 5;
  if (left + pickerWidth + 5 >= screenWidth) {
    left = screenWidth - pickerWidth;
  }
  return {left, buttonTopLeft.y() + 30};
}

// Both limits are strict: on a 1024 x 768 screen the largest size saved is 923 x 667, so a window
// filling the screen does not replace the stored size.
bool ShouldSaveChatBounds(const QRect &bounds, const QSize &screen) {
  return bounds.width() < screen.width() - 100 && bounds.height() < screen.height() - 100;
}

bool ShouldSaveChatBoundsOnClose(const QRect &bounds, const QSize &screen) {
  return bounds.left() > 0 && ShouldSaveChatBounds(bounds, screen);
}

// A 400 x 300 picture in a 204 x 104 panel has a box of 200 x 100. The ratios are 0.5 and 0.333,
// the smaller gives 133 x 100, and centring places it at (35, 2).
QRect FitPicture(const QSize &picture, const QSize &panel) {
  if (picture.width() <= 0 || picture.height() <= 0) {
    return {};
  }
  // A panel not yet laid out (smaller than the margins) still gets a
  // picture of at least one pixel rather than a negative size.
  const int boxW = std::max(1, panel.width() - 4);
  const int boxH = std::max(1, panel.height() - 4);
  int w = picture.width();
  int h = picture.height();
  if (w > boxW || h > boxH) {
    const double scale = std::min(static_cast<double>(boxW) / w, static_cast<double>(boxH) / h);
    // A very flat or narrow picture could round to nothing: 1000 x 1 scaled by 0.2 has height 0,
    // which is raised to 1.
    w = std::max(1, static_cast<int>(std::lround(w * scale)));
    h = std::max(1, static_cast<int>(std::lround(h * scale)));
  }
  // "div": the quotient truncated towards zero, as the panel's own layout
  // computes it.
  return {(panel.width() - w) / 2, (panel.height() - h) / 2, w, h};
}

} // namespace zarvelin
