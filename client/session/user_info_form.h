#pragma once
// TfrmUserInfo: the small user-information window. It shows what the
// client knows of a contact (or of the sender of an add-friend notice):
// nickname with the form of address, signature, address, telephone,
// mobile, e-mail and registration time, with the contact's picture.
//
// What it shows is decided by the widget-free TUserInfoView builders; the
// form only puts the texts into its controls. One window is created and
// reused (TContactCommands keeps it).
//
// Thread: UI thread.
#include "shared/protocol/session_records.h"

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <string>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTabWidget;

namespace zarvelin {

// "男" gives "先生", "女" gives "女士", an empty text "先生/女士", any other
// text an empty text.
std::string FormOfAddress(const std::string &sex);

inline constexpr const char *kRemarkTabCaption = "信息备注";

struct TUserInfoView {
  std::int32_t ContactId = 0;
  std::string Nickname; // edtNickname
  std::string Sign;     // memSign
  std::string Address;  // edtAddress
  std::string Title;    // Label4
  std::string Phone;    // Label12
  std::string Auth;     // edtAuth
  std::string Credit;   // edtCredit
  std::string RegTime;  // edtRegTime
  bool RemarkTabVisible = true;
  bool StayOnTop = false;
  bool operator==(const TUserInfoView &) const = default;
};

// A contact's record: edtNickname = nickname + "(" + FormOfAddress(sex) +
// ")", the address province + city, Label4 the nickname, Label12 the
// telephone, edtAuth the mobile, edtCredit the e-mail; the remark tab
// shown.
TUserInfoView UserInfoViewOf(const TUserItem &contact);
// The sender of an add-friend notice, known only from his request: id,
// nickname (also the title), address province + "-" + city, the rest
// empty, the remark tab hidden, in front of other windows.
TUserInfoView UserInfoViewOf(const TAddFriendRequest &request);

class TfrmUserInfo : public QWidget {
  Q_OBJECT
public:
  explicit TfrmUserInfo(QWidget *parent = nullptr);

  // Fills the controls, turns to the first page and shows the window.
  void ShowView(const TUserInfoView &view, const QImage &picture);

  std::int32_t ContactId() const { return contactId_; }

  // Controls, named as in the window's design.
  QTabWidget *PageControl1 = nullptr;
  QWidget *TabSheet1 = nullptr;
  QWidget *TabSheet2 = nullptr;
  QLabel *Image1 = nullptr; // the picture
  QLabel *Label4 = nullptr; // the nickname as title
  QLabel *Label12 = nullptr;
  QLineEdit *edtNickname = nullptr;
  QPlainTextEdit *memSign = nullptr;
  QLineEdit *edtAddress = nullptr;
  QLineEdit *edtAuth = nullptr;
  QLineEdit *edtCredit = nullptr;
  QLineEdit *edtRegTime = nullptr;

private:
  std::int32_t contactId_ = 0;
};

} // namespace zarvelin
