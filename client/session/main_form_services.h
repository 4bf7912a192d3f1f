#pragma once
// What the main window's controller needs from the windows and programs
// around it: the chat windows, the small question windows, the meeting-room
// program, and the requests it sends. Every interface has a default that
// does nothing, so a controller runs with only what a test cares about.
//
// The chat windows come with the chat part of the client; until then
// TRecordedChatWindows keeps every request so that it can be seen (and
// tested) that a double-click asked for the right conversation.
//
// Thread: every call is made on the UI thread.
#include "client/session/add_friend.h"
#include "shared/protocol/session_records.h"

#include <QColor>
#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarvelin {

class Clock;
class MixerBackend;
class TimerService;
class TRemarkStore;
struct TUserInfoView;

// Capacities of the question windows' answers, in GBK bytes.
inline constexpr std::size_t kGroupNameCapacity = 20;
inline constexpr std::size_t kValidationTextCapacity = 50;
inline constexpr std::size_t kRemarkNameCapacity = 50;

// The button a contact command presses in the chat window it opens.
enum class TChatButton { None, File, Voice, Video, RemoteDesktop };

// The chat windows of the client.
class TChatWindows {
public:
  virtual ~TChatWindows() = default;
  // Finds or creates the chat window of the member set, restores it when
  // minimised and shows it. `webChat` marks a chat with a web visitor.
  virtual void OpenChat(const std::vector<std::int32_t> & /*members*/, bool /*webChat*/) {}
  // The same, then the window's video button (an invitation to video).
  virtual void OpenVideoChat(const std::vector<std::int32_t> &members, bool webChat) {
    OpenChat(members, webChat);
  }
  // The contact commands: finds or creates the chat window of the member
  // set, shows it and presses `button` there, which runs the window's own
  // checks of that button.
  virtual void OpenChatAndPress(const std::vector<std::int32_t> &members, TChatButton /*button*/) {
    OpenChat(members, false);
  }
  // Hands a web visitor's message (the 564-byte record as it came) to the
  // chat window of the member set, creating it when there is none and
  // marking it as a web-visitor chat. `popUp` ([Common] IsZiDongMessage):
  // show it in front and take it off the unread list.
  virtual void ShowWebChatMessage(const std::vector<std::int32_t> & /*members*/,
                                  std::span<const std::uint8_t> /*record*/, bool /*popUp*/) {}
  // The global hot key and the tray icon's double-click.
  virtual void ShowNextUnreadChat() {}
  // The theme colour changed.
  virtual void TintAllChatForms(const QColor &) {}
  // The server sent a contact's record because he was added or because the
  // client asked about him: the messages parked until he was known are
  // delivered, a chat request that waited for him is honoured, and every
  // chat window refreshes its panels.
  virtual void ContactAdded(std::int32_t /*userId*/) {}
  // Every chat window refreshes its panels (a contact's state or data
  // changed).
  virtual void RefreshAllChatForms() {}
  // The contact tree's picture size changed: the open message manager's
  // tree takes the same row height.
  virtual void SetMessageManagerNodeHeight(int /*height*/) {}
};

// A chat request as TRecordedChatWindows keeps it.
struct TChatRequestRecord {
  enum class Kind { Open, WebMessage, NextUnread };
  Kind What = Kind::Open;
  std::vector<std::int32_t> Members;
  TChatButton Button = TChatButton::None;
  bool WebChat = false;
  bool PopUp = false;
  std::vector<std::uint8_t> Record;
};

// Keeps the requests in order; the stand-in until the chat windows exist.
class TRecordedChatWindows : public TChatWindows {
public:
  void OpenChat(const std::vector<std::int32_t> &members, bool webChat) override;
  void OpenChatAndPress(const std::vector<std::int32_t> &members, TChatButton button) override;
  void ShowWebChatMessage(const std::vector<std::int32_t> &members,
                          std::span<const std::uint8_t> record, bool popUp) override;
  void ShowNextUnreadChat() override;
  void SetMessageManagerNodeHeight(int height) override { ManagerNodeHeights.push_back(height); }
  // Runs after each recorded request (the program shows a note).
  std::function<void(const TChatRequestRecord &)> OnRequest;
  std::vector<TChatRequestRecord> Requests;
  std::vector<int> ManagerNodeHeights;
};

// The answer of the validation window.
struct TValidationAnswer {
  std::string Text;      // the request text
  std::string GroupName; // the chosen group
};

// The small question windows. Each answers through its callback, which may
// run later (the window does not block the caller); without an answer the
// callback gets nothing (or false).
class TMainFormDialogs {
public:
  virtual ~TMainFormDialogs() = default;
  // The group-name window ("请输入组名"), showing `initial`.
  virtual void AskGroupName(const std::string & /*initial*/,
                            std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
  }
  // The group-name window re-captioned "请输入备注用户名" with "名字：",
  // for a contact's remark name.
  virtual void AskRemarkName(const std::string & /*initial*/,
                             std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
  }
  // "自定义状态" with the prompt "状态".
  virtual void AskCustomState(std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
  }
  // The validation window ("验证信息") for adding `nickname`, offering
  // `groupNames`.
  virtual void AskValidation(const std::string & /*nickname*/,
                             const std::vector<std::string> & /*groupNames*/,
                             std::function<void(std::optional<TValidationAnswer>)> done) {
    done(std::nullopt);
  }
  // An information question with Yes and No.
  virtual void AskYesNo(const std::string & /*text*/, std::function<void(bool)> done) {
    done(false);
  }
  // The find window on page 0 (add by name) or 1 (search).
  virtual void ShowFindWindow(int /*page*/) {}
  // The user information window for a contact, on page 0 or 1.
  virtual void ShowUserInfo(std::int32_t /*userId*/, int /*page*/) {}
  // Brings the main window to the foreground.
  virtual void BringMainWindowToFront() {}
};

// The windows the contact commands open: the add-friend window of a
// notice or request, and the one user-information window. The defaults
// show nothing; the main window gives the Qt windows.
class TContactWindows {
public:
  virtual ~TContactWindows() = default;
  // The add-friend window of a 108 notice or request, headed by
  // `productName`. Its buttons answer through `actions` while that lives;
  // afterwards they only close the window.
  virtual void ShowAddFriend(std::weak_ptr<TAddFriendActions *> /*actions*/,
                             const TAddFriendRequest & /*received*/,
                             const TAddFriendText & /*text*/, const std::string & /*productName*/) {
  }
  // The user-information window with `view` and `picture`.
  virtual void ShowUserInfoView(const TUserInfoView & /*view*/, const QImage & /*picture*/) {}
  // The user-information window of a contact with the own note on him,
  // which `remarks` loads and saves for the own user `ownUserId`, turned to
  // `page` (0 the information, 1 the note).
  virtual void ShowContactInfo(const TUserItem & /*contact*/, const QImage & /*picture*/,
                               TRemarkStore * /*remarks*/, std::int32_t /*ownUserId*/,
                               int /*page*/) {}
};

// The meeting-room program.
class TMeetingRooms {
public:
  virtual ~TMeetingRooms() = default;
  // Starts a meeting (room 0) or enters a room.
  virtual void EnterMeetingRoom(std::int32_t /*roomId*/) {}
  // Tells the meeting-room program that the user has left.
  virtual void NotifyMeetingRoomExit() {}
};

// The requests the main window sends; the default goes through the
// session's request object.
class TMainFormRequests {
public:
  virtual ~TMainFormRequests() = default;
  virtual void FriendOperation(const TFriendOperation &) = 0;
  virtual void AddFriend(const TAddFriendRequest &) = 0;
  virtual void GroupOperation(const TGroupItem &) = 0;
  // The 13-byte look-up of a web visitor: marker, `code` (cmdWebUserInfo or
  // cmdAskWebUser) and the visitor id.
  virtual void AskAboutVisitor(std::uint8_t code, std::int32_t visitorId) = 0;
};

struct TMainFormServices {
  TChatWindows *Chats = nullptr;
  TMainFormDialogs *Dialogs = nullptr;
  TContactWindows *ContactWindows = nullptr;
  TMeetingRooms *Rooms = nullptr;
  TMainFormRequests *Requests = nullptr;
  // The recent contacts of ReceUser for the own user, and recording that a
  // chat was opened (the local contact cache).
  std::function<std::vector<std::int32_t>(std::int32_t ownId)> RecentContacts;
  std::function<void(std::int32_t ownId, std::int32_t userId)> TouchRecentContact;
  // Command 101, after the trees were brought in line with the lists.
  std::function<void(std::int32_t ownId)> ListComplete;
  // The mixer the microphone is chosen on; null: no mixer.
  MixerBackend *Mixer = nullptr;
  // The window's contact card check of every idle tick.
  std::function<void()> CardCheck;
  // The time of double-clicks; null: the machine's steady clock.
  const Clock *Time = nullptr;
  // The drag timer's service; null: the session's timers.
  TimerService *Timers = nullptr;
};

} // namespace zarvelin
