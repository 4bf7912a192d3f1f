#pragma once
// What a chat window decides, without widgets: which member sets may have a
// window, how an invitation and leaving change the set and what they send,
// the refusals of the invitation and of the media buttons, the close
// question, when the window's rectangle is saved, where the contact picker
// goes, how a picture fits its panel, and the texts of the caption and the
// information panels.
//
// Thread: pure functions and small value types; the caller's thread (the UI
// thread in the client). The contact list is read under its own lock.
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/session_records.h"

#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin {

class Clock;
class TUserList;

// ---- member sets ----

inline constexpr int kMinChatMembers = 2;

// A member set that may have a window: 2 to 30 members, no id twice, and
// the own id among them. Every lookup and every new window checks this
// first, so a broken record from the network never opens a window.
bool IsUsableMemberSet(const TChatMembers &members, std::int32_t ownId);

// A member set that has passed IsUsableMemberSet for the own id it was
// checked with. Check is the only way to make one, so whoever receives one
// (the window registry) need not check again.
class TUsableMembers {
public:
  static std::optional<TUsableMembers> Check(const TChatMembers &members, std::int32_t ownId) {
    if (!IsUsableMemberSet(members, ownId)) {
      return std::nullopt;
    }
    return TUsableMembers(members);
  }
  const TChatMembers &Get() const { return members_; }

private:
  explicit TUsableMembers(const TChatMembers &members) : members_(members) {}
  TChatMembers members_;
};

// The other member of a two-member set (the first id that is not `ownId`);
// nothing for any other set.
std::optional<std::int32_t> OtherMember(const TChatMembers &members, std::int32_t ownId);

// An invitation: the old set with the checked contacts appended, walked
// from the last checked to the first; ids already in the set are skipped and
// appending stops at 30 members.
TChatMembers InviteMembers(const TChatMembers &old,
                           std::span<const std::int32_t> checkedInListOrder);

// Leaving a multi-person conversation: the set without `ownId`, the later
// ids moved one place forward. Nothing for sets of two or fewer members or
// when `ownId` is not a member (nothing is sent then).
std::optional<TChatMembers> LeaveMembers(const TChatMembers &members, std::int32_t ownId);

// The 261-byte membership change: PacketMarker, 170 and the 252-byte record.
std::vector<std::uint8_t> BuildGroupChatChangePacket(std::int32_t userId, const TChatMembers &old,
                                                     const TChatMembers &now);

// ---- contacts ----

// A state text with which a contact counts as reachable: neither "断开" nor
// "隐身".
bool IsReachableState(std::string_view stateText);

// A copy of the contact record of `userId`; nothing when he is not a
// contact.
std::optional<TUserItem> FindContact(TUserList &contacts, std::int32_t userId);

// The peer of a one-to-one contact window: member 1 when it is a contact
// other than the user, else member 2 when it is. Nothing otherwise.
std::optional<TUserItem> ContactPeer(const TChatMembers &members, std::int32_t ownId,
                                     TUserList &contacts);

// Whether a two-member conversation's peer can be reached: either member is
// a contact other than the user with a reachable state. False for every
// other set, and for visitor windows (visitors are not contacts).
bool IsPeerOnline(const TChatMembers &members, std::int32_t ownId, TUserList &contacts);

// What a chat window shows of a web visitor (the client's visitor entry).
struct TChatVisitor {
  TWebUserRecord Record;
  std::string DisplayName;
  std::int32_t State = 0; // 0 offline, 1 online
  std::string Country;
  std::string Area;
};
using FindVisitorFn = std::function<std::optional<TChatVisitor>(std::int32_t visitorId)>;

// "与", each contact member other than the user as nickname and two spaces,
// "会话中".
std::string BuildChatCaption(const TChatMembers &members, std::int32_t ownId, TUserList &contacts);
// "与", each member other than the user that has a visitor entry as two
// spaces, the display name and two spaces, "会话中".
std::string BuildWebChatCaption(const TChatMembers &members, std::int32_t ownId,
                                const FindVisitorFn &findVisitor);

// ---- texts ----

inline constexpr const char *kPromptCaption = "提示";
inline constexpr const char *kInviteOfflineText = "现在离线状态下不能增加会话人员！";
inline constexpr const char *kInviteFileText = "本窗口已经打开文件传送，不能增加会话人员！";
inline constexpr const char *kInviteVoiceText = "本窗口已经打开语音，不能增加会话人员！";
inline constexpr const char *kInviteVideoText = "本窗口已经打开视频，不能增加会话人员！";
inline constexpr const char *kInviteScreenText = "本窗口已经打开远程桌面，不能增加会话人员！";
// The design texts of [strings] duifangbuzaixian and huihuabiaoti (the
// window caption: "与", the names, "会话中"); the current language's texts
// take their place.
inline constexpr const char *kPeerOfflineLine = "对方不在线,现在可能没法接到您的消息";
// The captions of the information panels' rows (a contact's and the
// user's own details).
inline constexpr const char *kPhoneCaption = "电话:";
inline constexpr const char *kMobileCaption = "手机:";
inline constexpr const char *kMailCaption = "邮箱:";
inline constexpr const char *kRegisteredCaption = "注册:";
inline constexpr const char *kRegionCaption = "地区:";
inline constexpr const char *kChatCaptionPattern = "与%1会话中";

// The running or pending tasks of one window, by registry.
struct TChatTaskCounts {
  int Files = 0;
  int Voice = 0;
  int Video = 0;
  int Screen = 0;
  int Total() const { return Files + Voice + Video + Screen; }
};

// Why an invitation is refused, checked in this order: offline, then a file
// transfer, voice, video or remote-desktop task of the window. Nothing when
// it may go on.
std::optional<std::string> InvitationRefusal(bool online, const TChatTaskCounts &tasks);

// "有 N 个任务在本窗口还未结束，确定要关闭吗！"
std::string CloseTasksQuestion(int tasks);

// The peer's line over the view: nickname, a space and the signature (at
// most 105 characters in all) when the contact is reachable, else the
// nickname, two spaces and the offline line of the current language.
std::string PeerTitleLine(const TUserItem &contact);

// A stored date text ("2008-5-12", "2008/05/12 10:00:00", ...) as the
// string table's date pattern "riqi" shows it (design: year "年" month "月"
// day "日"); empty when it does not start with a valid date.
inline constexpr const char *kDatePattern = "%1年%2月%3日";
std::string DateText(std::string_view stored);

// Province, "-" and city.
std::string RegionText(std::string_view province, std::string_view city);

// ---- clicks ----

// A button that ignores clicks that come sooner than its interval after its
// last accepted click, or when the clock went backwards. The first click is
// always accepted.
class TClickDebounce {
public:
  explicit TClickDebounce(std::int64_t intervalMs) : interval_(intervalMs) {}
  // True (and the time is remembered) when the click counts.
  bool Accept(std::int64_t nowMs);

private:
  std::int64_t interval_;
  std::optional<std::int64_t> last_;
};

inline constexpr std::int64_t kInviteDebounceMs = 1000;
inline constexpr std::int64_t kVideoDebounceMs = 3000;
inline constexpr std::int64_t kVoiceDebounceMs = 3000;
inline constexpr std::int64_t kRemoteDebounceMs = 1000;
inline constexpr std::int64_t kFileDebounceMs = 1000;

// The media buttons' checks before the window hands a request on.
enum class TChatMediaKind { Video, Voice, RemoteDesktop, File, ScreenCapture };

struct TMediaCheck {
  // A refusal stops the request; a warning is shown and the request goes
  // on. `Boxed`: a message box with the caption "提示" (else a plain
  // message).
  std::optional<std::string> Refusal;
  std::optional<std::string> Warning;
  bool Boxed = false;
};

struct TMediaCheckInput {
  bool Online = false;
  bool Visitor = false;
  int MemberCount = 2;
  bool PeerOnline = false; // IsPeerOnline of the window's set
};

TMediaCheck CheckMediaStart(TChatMediaKind kind, const TMediaCheckInput &in);

// The large-chunk flag of video, remote desktop, file and picture transfers:
// false when either system text starts with "98".
bool UseLargeChunks(std::string_view ownOsText, std::string_view peerOsText);

// ---- geometry ----

// Where the contact picker opens: right of the invite button when it then
// still ends left of the screen's right edge, else against that edge; 30
// pixels below the button's top.
QPoint PlaceInvitePicker(const QPoint &buttonTopLeft, int buttonWidth, int pickerWidth,
                         int screenWidth);

// A window rectangle is saved while it is narrower than the screen less 100
// and lower than the screen less 100; on close only when its left is above
// 0 as well.
bool ShouldSaveChatBounds(const QRect &bounds, const QSize &screen);
bool ShouldSaveChatBoundsOnClose(const QRect &bounds, const QSize &screen);

// Where a picture is drawn in its panel: the box is the panel less 4 pixels
// each way; a picture that fits keeps its size, a larger one is scaled by
// the smaller ratio box/picture (rounded to whole pixels, at least 1); the
// result is centred in the panel. An empty rectangle for an empty picture.
QRect FitPicture(const QSize &picture, const QSize &panel);

} // namespace zarvelin
