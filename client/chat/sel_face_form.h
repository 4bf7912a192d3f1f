#pragma once
// TSelFaceForm: the emoticon picker. A borderless pop-up over the picker
// sheet (Pic/SelFace.bmp: 10 x 8 cells of 30 pixels between 1-pixel lines);
// the face under the pointer is framed in yellow and named in a hint, and a
// click puts it into the chat input and closes the picker. It closes as
// soon as it loses the focus. At most one exists.
//
// Thread: UI thread.
#include <QPointer>
#include <QWidget>

class QLabel;

namespace zarvelin {

class ChatInputEdit;
class TMultilanguage;
class TFaceSheet;

// The face (1 to 80) under (x, y) of the sheet: cells of 30 pixels, the
// column at most 9 and the row at most 7, so the lines at the right and
// bottom edges count to the last cell. 0 outside the sheet.
int FaceAtSheetPoint(int x, int y);

class TSelFaceForm final : public QWidget {
public:
  // Opens the picker for `input` with its bottom-left corner at the top
  // left of the emoticon button (`buttonTopLeft`, screen coordinates); an
  // open picker is closed first.
  static TSelFaceForm *Open(ChatInputEdit *input, QPoint buttonTopLeft);
  static TSelFaceForm *Current();
  ~TSelFaceForm() override;

  int HotIndex() const { return hotIndex_; }
  int ShownIndex() const { return shownIndex_; }
  QWidget *ImgFace() const;
  QLabel *FaceHint() const { return faceHint_; }
  // How often the frame and the hint were redrawn.
  int FrameChanges() const { return frameChanges_; }

protected:
  bool event(QEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  friend class TFaceSheet;
  explicit TSelFaceForm(ChatInputEdit *input);

  void ImgFaceMouseMove(QPoint pos);
  void ImgFaceClick();

  QPointer<ChatInputEdit> chatInput_;
  TFaceSheet *imgFace_ = nullptr;
  QLabel *faceHint_ = nullptr; // a tool-tip window of its own, freed with the picker
  int hotIndex_ = 0;
  int shownIndex_ = -1;
  int frameChanges_ = 0;
};

} // namespace zarvelin
