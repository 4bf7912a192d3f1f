#pragma once
// TCardForm: the hover card beside the main window for the contact or web
// visitor under the pointer in the contact tree: a 184 x 104 borderless
// window cut to a rectangle with rounded corners, the portrait in its
// frame, the name (a click shows the contact's information, or the
// annotation form of a visitor) and up to four detail lines, and the chat
// and video buttons.
//
// What it shows comes from the widget-free card texts below; what its
// clicks do is given by TCardActions (the main window fills them).
//
// Thread: UI thread.
#include "shared/protocol/session_records.h"

#include <QFrame>
#include <QPoint>
#include <QPolygon>
#include <QRect>
#include <QRegion>
#include <QSize>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace zarvelin {

class TClickLabel;
class TUpDateForm;
class TWebUserPack;

// Where the card goes for a pointer at `cursor` (screen coordinates): its
// top is the pointer's y less half the card's height, never above 0; its
// left is the main window's left less the card's width when that is above
// 0, else the main window's right edge.
QPoint CardPosition(QPoint cursor, QSize card, QRect mainWindow);

// The card's outline (36 points) and the window shape it gives, filled in
// alternate (odd-even) mode.
QPolygon CardOutline();
QRegion CardMask();

// The card's name line and detail lines of a visitor: the annotated name
// unless it is only blanks, else the display name; "E_Mail:" or "来自：",
// "办公电话:" or "访问页面：", and "手机:" when there is a mobile number.
std::string WebUserCardName(const TWebUserPack &visitor);
std::vector<std::string> WebUserCardLines(const TWebUserPack &visitor);

// The card's pictures in Pic/ of the program folder (drawn by the build).
inline constexpr const char *kCardBackPicture = "card_back.bmp";
inline constexpr const char *kCardFramePicture = "card_frame.bmp";
inline constexpr const char *kCardChatPicture = "card_chat.bmp";
inline constexpr const char *kCardVideoPicture = "card_video.bmp";

struct TCardActions {
  // The user-information window of a contact.
  std::function<void(std::int32_t userId)> ShowContactInfo;
  // The 584-byte record of a visitor still in the list, as it came.
  std::function<std::optional<std::vector<std::uint8_t>>(std::int32_t visitorId)> FindWebUser;
  // Sends a whole packet through the server link.
  std::function<void(const std::vector<std::uint8_t> &packet)> SendPacket;
  // The chat window with the contact or visitor (`visitor`: a web chat).
  std::function<void(std::int32_t id, bool visitor)> OpenChat;
  // The same, then the chat window's video button.
  std::function<void(std::int32_t id, bool visitor)> OpenVideoChat;
};

class TCardForm final : public QFrame {
  Q_OBJECT
public:
  // `appDir`: where Pic/ holds the card's pictures; empty: painted ones.
  explicit TCardForm(const std::filesystem::path &appDir = {}, QWidget *parent = nullptr);

  void ShowContact(const TUserItem &contact, const QImage &picture);
  void ShowWebUser(const TWebUserPack &visitor);

  // What the card shows now.
  QString Title() const;
  QString Details() const;
  // 0 a contact, 1 a visitor; the id of either.
  int CardTag() const { return cardTag_; }
  std::int32_t NameTag() const { return nameTag_; }

  void Label1Click();
  void Image3Click();
  void Image4Click();

  TCardActions Actions;

  QLabel *Image2 = nullptr;  // background
  QLabel *Image17 = nullptr; // portrait frame
  QLabel *Image1 = nullptr;  // portrait
  TClickLabel *Label1 = nullptr;
  QLabel *Label2 = nullptr;
  TClickLabel *Image3 = nullptr; // chat
  TClickLabel *Image4 = nullptr; // video

private:
  std::filesystem::path userPictureDir_;
  int cardTag_ = 0;
  std::int32_t nameTag_ = 0;
};

} // namespace zarvelin
