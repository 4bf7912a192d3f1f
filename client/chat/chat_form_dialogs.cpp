#include "client/chat/chat_form_dialogs.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace zarvelin {

namespace {

QString Q(const std::string &text) {
  return QString::fromStdString(text);
}

} // namespace

TSelUserListDialog::TSelUserListDialog(QWidget *parent, bool handOver,
                                       const std::vector<TContactChoice> &offered)
    : QDialog(parent), handOver_(handOver), offered_(offered) {
  setWindowTitle(handOver ? QStringLiteral("转接") : QStringLiteral("邀请"));
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(handOver ? QStringLiteral("请选择接手的商友：")
                                        : QStringLiteral("请选择要邀请的商友："),
                               this));
  list_ = new QListWidget(this);
  list_->setSelectionMode(handOver ? QAbstractItemView::SingleSelection
                                   : QAbstractItemView::NoSelection);
  for (const TContactChoice &c : offered_) {
    auto *item = new QListWidgetItem(Q(c.Nickname), list_);
    if (!handOver) {
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(Qt::Unchecked);
    }
  }
  layout->addWidget(list_);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  ok_ = buttons->button(QDialogButtonBox::Ok);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  connect(list_, &QListWidget::itemChanged, this, [this] { UpdateOk(); });
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] { UpdateOk(); });
  resize(220, 320);
  UpdateOk();
}

std::vector<TContactChoice> TSelUserListDialog::Chosen() const {
  std::vector<TContactChoice> chosen;
  for (int i = 0; i < list_->count() && i < static_cast<int>(offered_.size()); ++i) {
    const QListWidgetItem *item = list_->item(i);
    if (handOver_ ? item->isSelected() : item->checkState() == Qt::Checked) {
      chosen.push_back(offered_[static_cast<std::size_t>(i)]);
    }
  }
  return chosen;
}

void TSelUserListDialog::UpdateOk() {
  ok_->setEnabled(!Chosen().empty());
}

void TQtChatFormDialogs::ShowMessage(QWidget *parent, const std::string &text) {
  QMessageBox box(QMessageBox::NoIcon, QString(), Q(text), QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TQtChatFormDialogs::ShowInformation(QWidget *parent, const std::string &text,
                                         const std::string &caption) {
  QMessageBox box(QMessageBox::Information, Q(caption), Q(text), QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool TQtChatFormDialogs::AskOkCancel(QWidget *parent, const std::string &text,
                                     const std::string &caption) {
  QMessageBox box(QMessageBox::Question, Q(caption), Q(text), QMessageBox::Ok | QMessageBox::Cancel,
                  parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Ok;
}

std::optional<std::vector<TContactChoice>>
TQtChatFormDialogs::PickContacts(QWidget *parent, const TPickerAnchor &anchor, bool handOver,
                                 const std::vector<TContactChoice> &offered) {
  TSelUserListDialog dialog(parent, handOver, offered);
  dialog.move(PlaceInvitePicker(anchor.ButtonTopLeft, anchor.ButtonWidth, dialog.width(),
                                anchor.ScreenWidth));
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  return dialog.Chosen();
}

std::optional<std::filesystem::path> TQtChatFormDialogs::ChooseFile(QWidget *parent,
                                                                    const std::string &title) {
  const QString file = QFileDialog::getOpenFileName(parent, Q(title));
  if (file.isEmpty()) {
    return std::nullopt;
  }
  return std::filesystem::path(file.toStdString());
}

bool TQtChatFormDialogs::AskYesNo(QWidget *parent, const std::string &text,
                                  const std::string &caption) {
  QMessageBox box(QMessageBox::Question, Q(caption), Q(text), QMessageBox::Yes | QMessageBox::No,
                  parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

void TQtChatFormDialogs::ShowError(QWidget *parent, const std::string &text,
                                   const std::string &caption) {
  QMessageBox box(QMessageBox::Critical, Q(caption), Q(text), QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

std::optional<std::filesystem::path>
TQtChatFormDialogs::ChooseSaveFile(QWidget *parent, const std::filesystem::path &suggested,
                                   const std::string &defaultSuffix) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(Q(defaultSuffix));
  dialog.selectFile(QString::fromStdString(suggested.string()));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

} // namespace zarvelin
