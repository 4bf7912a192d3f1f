#pragma once
// TUpDateForm "备注访客信息": the user's notes on a web visitor, opened from
// the visitor's card on a copy of his 584-byte record. "提交修改" writes
// the seven fields back (each cut to its capacity on a character boundary)
// and sends marker + 236 + the record (593 bytes); every other byte of the
// record goes back as it came.
//
// Thread: UI thread.
#include "shared/protocol/session_records.h"

#include <QDialog>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zarvelin {

// The seven annotated fields as the form holds them (UTF-8).
struct TVisitorNote {
  std::string Name;        // 240, 20
  std::string Email;       // 209, 30
  std::string OfficePhone; // 285, 20
  std::string Sex;         // 282, 2
  std::string Mobile;      // 261, 20
  std::string HomePhone;   // 306, 20
  std::string Notes;       // 327, 255
  bool operator==(const TVisitorNote &) const = default;
};

// The form's start: the six texts as they are, the sex box "女" when the
// record says "女", else "男".
TVisitorNote VisitorNoteOf(const TWebUserRecord &record);
// The record `raw` (584 bytes as received) with the seven fields replaced
// by `note`, each cut to its capacity; every other byte unchanged.
std::vector<std::uint8_t> ApplyVisitorNote(std::vector<std::uint8_t> raw, const TVisitorNote &note);
// Marker + cmdWebUserNote + the record.
std::vector<std::uint8_t> BuildWebUserNotePacket(const std::vector<std::uint8_t> &record);

class TUpDateForm;

// Opens the form on `record` (application-modal, not blocking the caller),
// freed when it closes or with `owner`.
TUpDateForm *OpenVisitorNoteForm(QWidget *owner, const std::vector<std::uint8_t> &record,
                                 std::function<void(const std::vector<std::uint8_t> &)> send);

class TUpDateForm final : public QDialog {
  Q_OBJECT
public:
  // `send` gets the whole packet on "提交修改".
  TUpDateForm(QWidget *owner, const std::vector<std::uint8_t> &record,
              std::function<void(const std::vector<std::uint8_t> &packet)> send);

  TVisitorNote Note() const;
  void bsSkinButton1Click();

  QLineEdit *bsSkinEdit1 = nullptr; // 备注姓名
  QLineEdit *bsSkinEdit2 = nullptr; // 电子邮件
  QLineEdit *bsSkinEdit3 = nullptr; // 办公电话
  QComboBox *bsSkinComboBox1 = nullptr;
  QLineEdit *bsSkinEdit4 = nullptr; // 移动电话
  QLineEdit *bsSkinEdit5 = nullptr; // 家庭电话
  QPlainTextEdit *bsSkinMemo1 = nullptr;
  QPushButton *bsSkinButton1 = nullptr;
  QPushButton *bsSkinButton2 = nullptr;

private:
  std::vector<std::uint8_t> record_;
  std::function<void(const std::vector<std::uint8_t> &)> send_;
};

} // namespace zarvelin
