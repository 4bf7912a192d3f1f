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
// For a contact (ShowContactInfo) the note page "信息备注" holds the user's
// private note on him (TRelaRemark): the mark of cooperation and the text,
// loaded and saved through a TRemarkStore off the UI thread.
//
// Thread: UI thread.
#include "client/session/rela_remark.h"
#include "client/session/user_info.h"
#include "shared/protocol/session_records.h"

#include <QImage>
#include <QWidget>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace zarvelin {

class TfrmUserInfo : public QWidget {
  Q_OBJECT
public:
  explicit TfrmUserInfo(QWidget *parent = nullptr);

  // Fills the controls, turns to the first page and shows the window.
  void ShowView(const TUserInfoView &view, const QImage &picture);
  // A contact: his profile, his picture and the own note on him, which
  // `remarks` loads (and "修改" saves) for the own user `ownUserId`; the
  // window turns to `page` (0 the information, 1 the note page).
  void ShowContactInfo(const TUserItem &contact, const QImage &picture, TRemarkStore *remarks,
                       std::int32_t ownUserId, int page = 0);

  std::int32_t ContactId() const { return contactId_; }

  // "修改" of the note page: the note of the page stored for the contact,
  // then "修改成功！" or "修改失败！".
  void btnModifyClick();
  // The ticked mark, 1 ("无") to 4.
  std::int32_t Cooperate() const;

  // The message boxes; a Qt box by default.
  std::function<void(const std::string &)> ShowMessage;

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
  // The note page.
  QLabel *lblRelaName = nullptr;
  std::array<QRadioButton *, 4> RB{}; // RB0 "无", RB1 to RB3
  QPlainTextEdit *memRemark = nullptr;
  QPushButton *btnModify = nullptr;
  QPushButton *btnClose = nullptr;

private:
  void ShowRemark(const TRemark &remark);

  std::int32_t contactId_ = 0;
  std::string contactNickname_;
  TRemarkStore *remarks_ = nullptr;
  std::int32_t ownUserId_ = 0;
  // Answers of the store for an earlier contact or a closed window are
  // dropped.
  std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

} // namespace zarvelin
