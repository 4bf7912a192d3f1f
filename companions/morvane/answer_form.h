#pragma once
// TanswerForm ("自动应答设置"): the user's automatic answers, refreshed
// when shown; add, modify and delete through TInputForm. Thin over
// TAnswerController.
//
// Thread: UI thread.
#include "companions/morvane/answer_controller.h"
#include "companions/morvane/form_helpers.h"

#include <QWidget>

#include <memory>

class QMenu;
class QPushButton;
class QTreeWidget;

namespace zarvelin::morvane {

class TanswerForm : public QWidget {
  Q_OBJECT
public:
  TanswerForm(TDataModule2 &data, IMorvanePrompter &prompter, const TMorvaneSession &session,
              QWidget *parent = nullptr);
  ~TanswerForm() override;

  TAnswerController &Controller() { return *controller_; }
  QTreeWidget *List() const { return lvAnswer_; }
  QMenu *Popup() const { return popup_; }
  // The row selected in LVAnswer, -1 for none.
  int SelectedRow() const;

protected:
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

private:
  void Render();
  void SetColumnWidths();
  void SetBusy(bool busy);

  std::unique_ptr<TAnswerController> controller_;
  TDataModule2 &data_;
  QTreeWidget *lvAnswer_;
  QMenu *popup_;
  TButtonRow buttons_;
};

} // namespace zarvelin::morvane
