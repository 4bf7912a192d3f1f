#pragma once
// Laying out the captioned controls of a form on a grid.
//
// Thread: UI thread.

class QGridLayout;
class QLabel;
class QString;
class QWidget;

namespace zarvelin {

// Puts a caption with `text` into `grid` at (`row`, `column`) and `field`
// beside it at (`row`, `column` + 1), spanning `span` columns. The caption
// belongs to the field's parent widget; the form registers it with its
// translator.
QLabel *AddCaptionedField(QGridLayout &grid, const QString &text, QWidget *field, int row,
                          int column = 0, int span = 1);

} // namespace zarvelin
