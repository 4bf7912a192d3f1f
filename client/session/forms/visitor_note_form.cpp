/*
 * Lets the user correct seven fields of a visitor's record and sends the whole record back as a
 * packet. The raw bytes are the master copy: the form keeps them in record_, decodes them once to
 * fill its controls, and on submit lays the edited fields over them. TVisitorNote carries the
 * fields between record and controls, through VisitorNoteOf one way and Note the other.
 * ApplyVisitorNote then cuts, encodes and merges them, and the packet goes out through the
 * caller's send function.
 */
#include "client/session/forms/visitor_note_form.h"
#include "shared/base/qt_text.h"

#include "client/session/system_set.h"
#include "client/translation/multilanguage.h"
#include "shared/protocol/packet.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zarvelin {

namespace {

// The seven fields: offset and capacity in the record.
struct Field {
  std::size_t offset;
  std::size_t capacity;
};
// Each field takes one length byte plus its capacity, and together they fill the record without
// gaps from byte 209 to 582: e-mail 209 to 239, name 240 to 260, mobile 261 to 281, sex 282 to
// 284, office 285 to 305, home 306 to 326, notes 327 to 582. The offsets must agree with the
// layout EncodeRecord writes.
constexpr Field kName{240, 20}, kEmail{209, 30}, kOffice{285, 20}, kSex{282, 2}, kMobile{261, 20},
    kHome{306, 20}, kNotes{327, 255};

} // namespace

TVisitorNote VisitorNoteOf(const TWebUserRecord &r) {
  TVisitorNote note;
  note.Name = r.Name;
  note.Email = r.Email;
  note.OfficePhone = r.OfficePhone;
  // Anything but SexFemale, an empty field included, reads as SexMale, because the combo box has
  // only two choices. Submitting therefore always writes one of the two, even where the record had
  // none.
  note.Sex = std::string(r.Sex == SexFemale ? SexFemale : SexMale);
  note.Mobile = r.Mobile;
  note.HomePhone = r.HomePhone;
  note.Notes = r.Notes;
  return note;
}

std::vector<std::uint8_t> ApplyVisitorNote(std::vector<std::uint8_t> raw,
                                           const TVisitorNote &note) {
  // A short record is filled up with zero bytes and a long one loses its tail. This has to happen
  // before the decoding, whose result is dereferenced directly, and before the copy below, which
  // reaches byte 582.
  if (raw.size() != TWebUserRecord::kSize) {
    raw.resize(TWebUserRecord::kSize, 0);
  }
  TWebUserRecord edited = *TryDecodeRecord<TWebUserRecord>(raw);
  // Each text is cut to its field's capacity so that text and length byte fit. The notes' 255
  // bytes are the most a single length byte can express.
  edited.Name = CutToGbkCapacity(note.Name, kName.capacity);
  edited.Email = CutToGbkCapacity(note.Email, kEmail.capacity);
  edited.OfficePhone = CutToGbkCapacity(note.OfficePhone, kOffice.capacity);
  edited.Sex = CutToGbkCapacity(note.Sex, kSex.capacity);
  edited.Mobile = CutToGbkCapacity(note.Mobile, kMobile.capacity);
  edited.HomePhone = CutToGbkCapacity(note.HomePhone, kHome.capacity);
  edited.Notes = CutToGbkCapacity(note.Notes, kNotes.capacity);
  const auto encoded = EncodeRecord(edited);
  // Only the seven short strings (length byte and capacity) are replaced.
  for (const Field &f : {kName, kEmail, kOffice, kSex, kMobile, kHome, kNotes}) {
    // Copying field by field keeps all other bytes of raw exactly as they came, whatever decoding
    // and encoding would make of them. For the name this moves 21 bytes, 240 to 260.
    std::copy_n(encoded.begin() + static_cast<std::ptrdiff_t>(f.offset), f.capacity + 1,
                raw.begin() + static_cast<std::ptrdiff_t>(f.offset));
  }
  return raw;
}

std::vector<std::uint8_t> BuildWebUserNotePacket(const std::vector<std::uint8_t> &record) {
  return BuildClientPacket(cmdWebUserNote, std::span<const std::uint8_t>(record));
}

TUpDateForm::TUpDateForm(QWidget *owner, const std::vector<std::uint8_t> &record,
                         std::function<void(const std::vector<std::uint8_t> &)> send)
    : QDialog(owner), record_(record), send_(std::move(send)) {
  if (record_.size() != TWebUserRecord::kSize) {
    record_.resize(TWebUserRecord::kSize, 0);
  }
  setObjectName("UpDateForm");
  setWindowTitle(QStringLiteral("备注访客信息"));
  setFixedSize(572, 303);
  auto *outer = new QVBoxLayout(this);
  auto *box = new QGroupBox(QStringLiteral("备注访客信息"), this);
  box->setObjectName("bsSkinGroupBox1");
  outer->addWidget(box);
  auto *grid = new QGridLayout(box);
  auto label = [&](const char *name, const char *text, int row, int column) {
    auto *l = new QLabel(QString::fromUtf8(text), box);
    l->setObjectName(name);
    grid->addWidget(l, row, column);
    return l;
  };
  // The translator loop below reads all seven entries, so each must be set before it runs.
  QLabel *labels[7];
  labels[0] = label("bsSkinStdLabel1", "备注姓名：", 0, 0);
  bsSkinEdit1 = new QLineEdit(box);
  grid->addWidget(bsSkinEdit1, 0, 1);
  labels[1] = label("bsSkinStdLabel2", "电子邮件：", 0, 2);
  bsSkinEdit2 = new QLineEdit(box);
  grid->addWidget(bsSkinEdit2, 0, 3);
  labels[2] = label("bsSkinStdLabel3", "办公电话：", 1, 0);
  bsSkinEdit3 = new QLineEdit(box);
  grid->addWidget(bsSkinEdit3, 1, 1);
  labels[3] = label("bsSkinStdLabel4", "性别：", 1, 2);
  bsSkinComboBox1 = new QComboBox(box);
  // The order matters: the index set further down is 1 for SexFemale and 0 otherwise. The item's
  // text is also what Note() returns for the record, so the box is not registered with the
  // translator; a translated word would end up in the sex field.
  bsSkinComboBox1->addItems({QStringLiteral("男"), QStringLiteral("女")});
  grid->addWidget(bsSkinComboBox1, 1, 3);
  labels[4] = label("bsSkinStdLabel5", "移动电话：", 2, 0);
  bsSkinEdit4 = new QLineEdit(box);
  grid->addWidget(bsSkinEdit4, 2, 1);
  labels[5] = label("bsSkinStdLabel6", "家庭电话：", 2, 2);
  bsSkinEdit5 = new QLineEdit(box);
  grid->addWidget(bsSkinEdit5, 2, 3);
  labels[6] = label("bsSkinStdLabel7", "其他说明：", 3, 0);
  bsSkinMemo1 = new QPlainTextEdit(box);
  grid->addWidget(bsSkinMemo1, 3, 1, 1, 3);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  bsSkinButton1 = new QPushButton(QStringLiteral("提交修改"), this);
  bsSkinButton1->setObjectName("bsSkinButton1");
  bsSkinButton2 = new QPushButton(QStringLiteral("取消"), this);
  bsSkinButton2->setObjectName("bsSkinButton2");
  buttons->addWidget(bsSkinButton1);
  buttons->addWidget(bsSkinButton2);
  outer->addLayout(buttons);
  connect(bsSkinButton1, &QPushButton::clicked, this, [this] { bsSkinButton1Click(); });
  connect(bsSkinButton2, &QPushButton::clicked, this, &QDialog::close);

  // The visitor's fields (peer text) go into edit boxes: plain text.
  const TVisitorNote note = VisitorNoteOf(*TryDecodeRecord<TWebUserRecord>(record_));
  bsSkinEdit1->setText(Q(note.Name));
  bsSkinEdit2->setText(Q(note.Email));
  bsSkinEdit3->setText(Q(note.OfficePhone));
  bsSkinComboBox1->setCurrentIndex(note.Sex == SexFemale ? 1 : 0);
  bsSkinEdit4->setText(Q(note.Mobile));
  bsSkinEdit5->setText(Q(note.HomePhone));
  bsSkinMemo1->setPlainText(Q(note.Notes));

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("bsSkinGroupBox1", ComponentFamily::GroupBox, box);
  for (QLabel *l : labels) {
    translator->AddComponent(l->objectName().toStdString(), ComponentFamily::Label, l);
  }
  translator->AddComponent("bsSkinButton1", ComponentFamily::Button, bsSkinButton1);
  translator->AddComponent("bsSkinButton2", ComponentFamily::Button, bsSkinButton2);
  translator->SetActive(true);
}

TVisitorNote TUpDateForm::Note() const {
  // The values are matched to the members by position, in the order VisitorNoteOf fills them. All
  // are strings, so the compiler would not notice two that were swapped.
  return {bsSkinEdit1->text().toStdString(),       bsSkinEdit2->text().toStdString(),
          bsSkinEdit3->text().toStdString(),       bsSkinComboBox1->currentText().toStdString(),
          bsSkinEdit4->text().toStdString(),       bsSkinEdit5->text().toStdString(),
          bsSkinMemo1->toPlainText().toStdString()};
}

TUpDateForm *OpenVisitorNoteForm(QWidget *owner, const std::vector<std::uint8_t> &record,
                                 std::function<void(const std::vector<std::uint8_t> &)> send) {
  auto *form = new TUpDateForm(owner, record, std::move(send));
  form->setAttribute(Qt::WA_DeleteOnClose);
  // Set before show(), since a change of modality has no effect on a visible window. The call
  // returns at once; the pointer is good only until the window closes and frees itself.
  form->setWindowModality(Qt::ApplicationModal);
  form->show();
  return form;
}

void TUpDateForm::bsSkinButton1Click() {
  // The merge starts from the stored bytes, so the packet also carries everything the form does
  // not show. Without a send function the window just closes, and "取消" closes it without building
  // a packet.
  record_ = ApplyVisitorNote(record_, Note());
  if (send_) {
    send_(BuildWebUserNotePacket(record_));
  }
  close();
}

} // namespace zarvelin
