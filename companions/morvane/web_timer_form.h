/*
 * Declares a window that owns its controller and borrows the data module. The constructor makes
 * the widgets, and later events and controller changes drive the private methods that redraw, size
 * and lock them. The accessors hand out the live objects without giving up ownership.
 */
#pragma once
// TWebTimerForm ("网页访客会话时间查询"): the user's web visitors, ten a
// page, and the chat sessions of the visitor selected. Thin over
// TWebTimerController.
//
// Thread: UI thread.
#include "companions/morvane/web_timer_controller.h"

#include <QWidget>

#include <memory>

class QComboBox;
class QPushButton;
class QTreeWidget;

namespace zarvelin::morvane {

class TWebTimerForm : public QWidget {
  Q_OBJECT
public:
  TWebTimerForm(TDataModule2 &data, IMorvanePrompter &prompter, const TMorvaneSession &session,
                QWidget *parent = nullptr);
  ~TWebTimerForm() override;

  TWebTimerController &Controller() { return *controller_; }
  QTreeWidget *Visitors() const { return lvUsers_; }
  QTreeWidget *SessionList() const { return bsSkinListView1_; }
  QComboBox *PageBox() const { return bsSkinComboBox1_; }
  QPushButton *PriorButton() const { return bsSkinButton2_; }
  QPushButton *NextButton() const { return bsSkinButton3_; }

protected:
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

private:
  void Render();
  void SetColumnWidths();
  void SetBusy(bool busy);

  std::unique_ptr<TWebTimerController> controller_;
  // Held by reference, so the data module must outlive the form.
  TDataModule2 &data_;
  QTreeWidget *lvUsers_;
  QTreeWidget *bsSkinListView1_;
  QPushButton *bsSkinButton2_;
  QPushButton *bsSkinButton3_;
  QComboBox *bsSkinComboBox1_;
  bool columnsBuilt_ = false;
  bool shownOnce_ = false;
  // Version of the visitor list now on screen. Starting at 0, Render fills the list only once the
  // controller reports another number.
  int visitorsShown_ = 0;
};

} // namespace zarvelin::morvane
