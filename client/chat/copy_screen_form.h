#pragma once
// TCopyScreenForm: cuts a rectangle out of the screen for the chat input.
//
// The window covers the screen with a still copy of it (taken by the caller
// through the screen grabber before the window shows). The user drags a
// rectangle, may move it, and sends it with Space, Enter or a double click;
// the rectangle is written as a GIF to Screens/<own id>/SC<tick>.gif under
// the program folder and handed to the chat window's picture insertion.
// The right button cancels a selection (or, without one, closes); Esc
// closes from any phase. While the window exists Space and Enter presses go
// nowhere else in the application.
//
// The selection frame is an overlay drawn with inverted colours; the copy
// itself is never drawn on, so the cut picture has no frame in it.
//
// Thread: UI thread. The GIF is written on a pool thread; the insertion
// runs on the UI thread when the file is there.
#include "shared/base/clock.h"
#include "shared/platform/screen_grabber.h"

#include <QFrame>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;

namespace zarvelin {

class TMultilanguage;

struct TCopyScreenSetup {
  QImage Screen;         // the still copy; the window takes its size
  QString ProgramFolder; // Screens/ goes under it
  std::int32_t OwnUserId = 0;
  const Clock *TickClock = nullptr; // the file name's tick; none: SystemClock()
  // The chat window's InsertPicture (picture, file name). Not called when
  // the chat window is gone by the time the file is written.
  std::function<void(const QImage &, const QString &)> InsertPicture;
  // Restored from minimised and shown when the capture window closes; it
  // also guards InsertPicture.
  QPointer<QWidget> ChatForm;
};

// ImgScreen: shows the copy and the selection frame; its mouse events go to
// the capture window.
class TScreenImage;

class TCopyScreenForm final : public QWidget {
public:
  // Creates and shows the capture window; when one exists already it is
  // brought forward and returned instead (its setup is kept).
  static TCopyScreenForm *Open(TCopyScreenSetup setup);
  // The capture window that exists, or nullptr.
  static TCopyScreenForm *Current();

  ~TCopyScreenForm() override;

  // 0 no selection, 1 drawing, 2 selection done.
  int Phase() const { return phase_; }
  // The selection's corners as stored (-1 at start).
  QRect Selection() const;
  bool FrameShown() const { return frameShown_; }

  QWidget *ImgScreen() const;
  QWidget *PnlInfo() const { return pnlInfo_; }
  QLabel *LblRGB() const { return lblRGB_; }
  QLabel *LblActionInfo() const { return lblActionInfo_; }
  QLabel *LblCancelInfo() const { return lblCancelInfo_; }

  // Sends the selection (Space, Enter, double click in phase 2) and closes.
  void SendSelection();

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  friend class TScreenImage;
  explicit TCopyScreenForm(TCopyScreenSetup setup);

  void RegisterTranslation();
  void FormShow();
  void SetLabels(int row);
  void ImgScreenMouseDown(Qt::MouseButton button, QPoint pos);
  void ImgScreenMouseMove(QPoint pos);
  void ImgScreenMouseUp();
  void ImgScreenDoubleClick();
  void Cancel();
  bool InsideSelection(QPoint pos) const;
  void Normalise();

  TCopyScreenSetup setup_;
  TScreenImage *imgScreen_ = nullptr;
  QFrame *pnlInfo_ = nullptr;
  QLabel *lblRGB_ = nullptr;
  QLabel *lblActionInfo_ = nullptr;
  QLabel *lblCancelInfo_ = nullptr;
  QLabel *label1_ = nullptr;
  TMultilanguage *translator_ = nullptr;

  int dragX_ = 0;
  int dragY_ = 0;
  int selLeft_ = -1;
  int selTop_ = -1;
  int selBottom_ = -1;
  int selRight_ = -1;
  bool dragging_ = false;
  bool frameShown_ = false;
  int phase_ = 0;
};

// A grab (BGRX, top-down) as a picture; a null picture for an empty grab.
QImage ScreenGrabPicture(const TScreenGrab &grab);

// The capture button's step: grabs the whole screen through `grabber` (none:
// an X11 grabber on a connection of its own, opened for this grab) and opens
// the capture window over the copy. Nothing opens when no grab could be
// made (no X server).
TCopyScreenForm *OpenCopyScreen(TScreenGrabber *grabber, TCopyScreenSetup setup);

} // namespace zarvelin
