#pragma once
// A group box whose content is a list of radio buttons built from a list of
// item texts, one per line, the Qt form of a radio group: a form keeps its
// choices as data (Items) and the translator can replace them as a whole.
//
// Thread: UI thread.
#include <QGroupBox>
#include <QStringList>

class QButtonGroup;
class QVBoxLayout;

namespace zarvelin {

class RadioGroupBox : public QGroupBox {
  Q_OBJECT
public:
  explicit RadioGroupBox(QWidget *parent = nullptr);

  QStringList Items() const { return items_; }
  // Rebuilds the buttons; the checked index is kept when it still exists.
  void SetItems(const QStringList &items);

  // The checked item, -1 for none.
  int ItemIndex() const;
  void SetItemIndex(int index);

private:
  QStringList items_;
  QButtonGroup *group_;
  QVBoxLayout *layout_;
};

} // namespace zarvelin
