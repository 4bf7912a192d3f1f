#pragma once
// The chat window's video panels, shown in place of the information panels
// while a video or voice session runs: the peer's picture (PnlYourCamera
// with videoPanel, stretched to the panel), the session's labels (Label3
// accept, Label15 refuse / cancel / end, Label4 the big picture, Label14 the
// local network rate, LblFPS the received frame rate), and the own camera
// (PnlMyCamera with AviPanel, where the capture source's widget goes), and
// the two volume sliders (RxSliderMic, RxSliderSpk).
//
// The sessions write the labels and the pictures; the clicks of Label3 and
// Label15 go to the hooks the sessions set. Label4 opens the one big
// picture window (TVideoForm) of this chat window: while it is open the
// peer's frames go there (PeerDisplay), after it closes back to videoPanel.
//
// Thread: UI thread.
#include <QLabel>
#include <QWidget>

#include <functional>
#include <memory>

namespace zarvelin {

class TMultilanguage;
class TPeerVideoRoute;
class TVideoDisp;
class TVideoForm;
class TVolumeSlider;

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
  ~TChatVideoPanel() override;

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
  TVolumeSlider *RxSliderMic() const { return rxSliderMic_; }
  TVolumeSlider *RxSliderSpk() const { return rxSliderSpk_; }

  // "大视频": the big picture window, created once, shown.
  TVideoForm *OpenBigVideo();
  TVideoForm *BigVideo() const;
  void CloseBigVideo();
  // Where the peer's frames are drawn now, and who is told when it changes.
  TVideoDisp *PeerDisplay() const;
  std::function<void(TVideoDisp *)> OnPeerDisplayChanged;

  // Label15's text and left edge in its row.
  void SetLabel15(const QString &text, int left);

  // Adds the panel's translatable labels to the chat window's translator.
  void RegisterTranslation(TMultilanguage &translator);

  std::function<void()> OnLabel3Click;
  std::function<void()> OnLabel15Click;
  // Told after Label4 opened the big picture window.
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
  TVolumeSlider *rxSliderMic_ = nullptr;
  TVolumeSlider *rxSliderSpk_ = nullptr;
  std::unique_ptr<TPeerVideoRoute> route_;
};

} // namespace zarvelin
