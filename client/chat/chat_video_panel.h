#pragma once
// The chat window's video panels, shown in place of the information panels
// while a video or voice session runs: the peer's picture (PnlYourCamera
// with videoPanel, stretched to the panel), the session's labels (Label3
// accept, Label15 refuse / cancel / end, Label4 the big picture, Label14 the
// local network rate, LblFPS the received frame rate), and the own camera
// (PnlMyCamera with AviPanel, where the capture source's widget goes).
//
// The sessions write the labels and the pictures; the clicks go to the
// hooks the sessions set.
//
// Thread: UI thread.
#include <QLabel>
#include <QWidget>

#include <functional>

namespace zarvelin {

class TMultilanguage;
class TVideoDisp;

// A label that reports a left click.
class TChatClickLabel final : public QLabel {
  Q_OBJECT
public:
  explicit TChatClickLabel(QWidget *parent = nullptr);

signals:
  void Clicked();

protected:
  void mouseReleaseEvent(QMouseEvent *event) override;
};

class TChatVideoPanel final : public QWidget {
  Q_OBJECT
public:
  static constexpr int kCameraWidth = 176;
  static constexpr int kCameraHeight = 144;
  // Label15's two places: beside Label3 on the invited side, alone else.
  static constexpr int kLabel15LeftAlone = 12;
  static constexpr int kLabel15LeftBeside = 79;

  explicit TChatVideoPanel(QWidget *parent = nullptr);

  QWidget *PnlYourCamera() const { return pnlYourCamera_; }
  TVideoDisp *VideoPanel() const { return videoPanel_; }
  QWidget *PnlMyCamera() const { return pnlMyCamera_; }
  // The parent of the capture source's widget.
  QWidget *AviPanel() const { return aviPanel_; }
  QLabel *Label3() const { return label3_; }
  QLabel *Label15() const { return label15_; }
  QLabel *Label4() const { return label4_; }
  QLabel *Label14() const { return label14_; }
  QLabel *LblFPS() const { return lblFps_; }

  // Label15's text and left edge in its row.
  void SetLabel15(const QString &text, int left);

  // Adds the panel's translatable labels to the chat window's translator.
  void RegisterTranslation(TMultilanguage &translator);

  std::function<void()> OnLabel3Click;
  std::function<void()> OnLabel15Click;
  std::function<void()> OnLabel4Click;

private:
  QWidget *pnlYourCamera_ = nullptr;
  TVideoDisp *videoPanel_ = nullptr;
  QWidget *labelRow_ = nullptr;
  TChatClickLabel *label3_ = nullptr;
  TChatClickLabel *label15_ = nullptr;
  TChatClickLabel *label4_ = nullptr;
  QLabel *label14_ = nullptr;
  QLabel *lblFps_ = nullptr;
  QWidget *pnlMyCamera_ = nullptr;
  QWidget *aviPanel_ = nullptr;
};

} // namespace zarvelin
