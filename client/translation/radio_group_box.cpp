/*
 * Builds radio buttons from item texts and gives each button its item index as group id, so
 * checked id and item index are the same number.
 */
#include "client/translation/radio_group_box.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

namespace zarvelin {

RadioGroupBox::RadioGroupBox(QWidget *parent)
    : QGroupBox(parent), group_(new QButtonGroup(this)), layout_(new QVBoxLayout(this)) {}

void RadioGroupBox::SetItems(const QStringList &items) {
  // Read before the old buttons leave the group, which would lose it.
  const int checked = ItemIndex();
  for (QAbstractButton *b : group_->buttons()) {
    group_->removeButton(b);
    // Deletion waits for the event loop, so the old button is hidden until then.
    b->deleteLater();
    b->hide();
  }
  items_ = items;
  for (int i = 0; i < items_.size(); ++i) {
    auto *button = new QRadioButton(items_[i], this);
    group_->addButton(button, i);
    layout_->addWidget(button);
  }
  // With item 2 checked and only two new items, nothing is checked afterwards.
  SetItemIndex(checked < items_.size() ? checked : -1);
}

int RadioGroupBox::ItemIndex() const {
  return group_->checkedId();
}

void RadioGroupBox::SetItemIndex(int index) {
  if (QAbstractButton *b = group_->button(index)) {
    b->setChecked(true);
    return;
  }
  // No checked button: an exclusive group cannot uncheck its last one.
  group_->setExclusive(false);
  for (QAbstractButton *b : group_->buttons()) {
    b->setChecked(false);
  }
  group_->setExclusive(true);
}

} // namespace zarvelin
