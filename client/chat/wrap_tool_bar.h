#pragma once
// A tool bar whose buttons wrap onto further rows when the bar is too
// narrow for them, instead of hiding the last ones behind an overflow
// button: the chat window's tools under the view must all stay in sight at
// the window's smallest width, in every language. The bar asks its layout
// for the height its width needs (height for width), so the rows grow and
// shrink with the window and with the texts of the current language.
//
// Thread: UI thread.
#include <QWidget>
#include <vector>

class QAction;
class QToolButton;

namespace zarvelin {

class TWrapToolBar : public QWidget {
  Q_OBJECT
public:
  explicit TWrapToolBar(QWidget *parent = nullptr);

  // A text-only button for a new action of the bar (the action's parent is
  // the bar); the button follows the action's text, visibility and state.
  QAction *AddAction(const QString &text);
  // The button of an action of this bar, else nullptr.
  QWidget *widgetForAction(QAction *action) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  bool event(QEvent *event) override;
  void actionEvent(QActionEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void paintEvent(QPaintEvent *event) override;

private:
  // Places the shown buttons in rows within `width` (moving them when
  // `apply`); returns the height the rows take.
  int Place(int width, bool apply) const;
  void Relayout();

  struct Item {
    QAction *Action;
    QToolButton *Button;
  };
  std::vector<Item> items_;
};

} // namespace zarvelin
