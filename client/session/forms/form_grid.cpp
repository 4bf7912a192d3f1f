#include "client/session/forms/form_grid.h"

#include <QGridLayout>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace zarvelin {

QLabel *AddCaptionedField(QGridLayout &grid, const QString &text, QWidget *field, int row,
                          int column, int span) {
  auto *caption = new QLabel(text, field->parentWidget());
  // The caption names the field for a screen reader (and for Alt+key).
  caption->setBuddy(field);
  grid.addWidget(caption, row, column);
  grid.addWidget(field, row, column + 1, 1, span);
  return caption;
}

} // namespace zarvelin
