/*
 * Builds one column of pictures, labels and sliders in the constructor, then hands out or adjusts
 * what it built. A click travels from the label's mouse release through the Clicked signal to a
 * lambda, which calls the matching hook if one is set at that moment. The big picture window and
 * the choice of the peer's display are left to route_, which is created after videoPanel_ because
 * it is given that widget. The widgets belong to Qt's parent tree, the route to this object.
 */
#include "client/chat/chat_video_panel.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "client/chat/video_form.h"
#include "client/chat/volume_controls.h"
#include "client/translation/multilanguage.h"
#include "shared/media/video_disp.h"

namespace zarvelin {

TChatClickLabel::TChatClickLabel(QWidget *parent) : QLabel(parent) {
  // Texts are ours, but a label never turns text into markup.
  setTextFormat(Qt::PlainText);
  setCursor(Qt::PointingHandCursor);
  // Starting from the current palette changes the text colour alone and keeps the other roles as
  // they were.
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, Qt::blue);
  setPalette(pal);
}

void TChatClickLabel::mouseReleaseEvent(QMouseEvent *event) {
  QLabel::mouseReleaseEvent(event);
  // Qt sends the release to the widget that took the press, even when the pointer has left it. The
  // rectangle test lets the user drag off the label to cancel.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit Clicked();
  }
}

namespace {

QLabel *PlainLabel(QWidget *parent, const char *name) {
  auto *label = new QLabel(parent); // Qt parenting
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  return label;
}

TChatClickLabel *ClickLabel(QWidget *parent, const char *name, const QString &text) {
  auto *label = new TChatClickLabel(parent); // Qt parenting
  label->setObjectName(QString::fromLatin1(name));
  label->setText(text);
  // labelRow_ has no layout, so the label takes its size from its text here; that size also bounds
  // the area that counts as a click.
  label->adjustSize();
  return label;
}

} // namespace

TChatVideoPanel::TChatVideoPanel(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ChatVideoPanel"));
  // The panels, pictures and sliders have no text to be named by: each is
  // named as its component (the labels are named by their texts).
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(2);

  // The peer's picture, stretched to its panel.
  pnlYourCamera_ = new QWidget(this);
  pnlYourCamera_->setObjectName(QStringLiteral("PnlYourCamera"));
  pnlYourCamera_->setAccessibleName(pnlYourCamera_->objectName());
  // The minimum size keeps 176 by 144 pixels for the picture while videoPanel_ is hidden, since a
  // layout gives a hidden widget no room.
  pnlYourCamera_->setMinimumSize(kCameraWidth, kCameraHeight);
  auto *yourLayout = new QVBoxLayout(pnlYourCamera_);
  yourLayout->setContentsMargins(0, 0, 0, 0);
  videoPanel_ = new TVideoDisp(pnlYourCamera_);
  videoPanel_->setObjectName(QStringLiteral("videoPanel"));
  videoPanel_->setAccessibleName(videoPanel_->objectName());
  videoPanel_->SetScaleToWindow(true);
  videoPanel_->SetScaleProportional(false);
  videoPanel_->hide();
  yourLayout->addWidget(videoPanel_);
  layout->addWidget(pnlYourCamera_, 1);

  lblFps_ = PlainLabel(this, "LblFPS");
  layout->addWidget(lblFps_);

  // Label3 and Label15 sit in one row at fixed places; Label4 at its right.
  labelRow_ = new QWidget(this);
  labelRow_->setFixedHeight(18);
  label3_ = ClickLabel(labelRow_, "Label3", QStringLiteral("接受视频"));
  // Label3 and Label15 both start at x = 12, which works while Label3 is hidden. Before it is
  // shown, Label15 has to move to 79 through SetLabel15, or the two texts overlap.
  label3_->move(kLabel15LeftAlone, 2);
  label3_->hide();
  label15_ = ClickLabel(labelRow_, "Label15", QStringLiteral("结束视频"));
  label15_->move(kLabel15LeftAlone, 2);
  label4_ = ClickLabel(labelRow_, "Label4", QStringLiteral("大视频"));
  label4_->move(130, 2);
  label4_->hide();
  layout->addWidget(labelRow_);

  label14_ = PlainLabel(this, "Label14");
  layout->addWidget(label14_);

  // The microphone's and the speakers' volume.
  auto *volumes = new QHBoxLayout();
  volumes->setContentsMargins(4, 0, 4, 0);
  auto *micLabel = PlainLabel(this, "Label16");
  micLabel->setText(QStringLiteral("麦克风"));
  rxSliderMic_ = new TVolumeSlider(this);
  rxSliderMic_->setObjectName(QStringLiteral("RxSliderMic"));
  rxSliderMic_->setAccessibleName(rxSliderMic_->objectName());
  auto *speakerLabel = PlainLabel(this, "Label17");
  speakerLabel->setText(QStringLiteral("扬声器"));
  rxSliderSpk_ = new TVolumeSlider(this);
  rxSliderSpk_->setObjectName(QStringLiteral("RxSliderSpk"));
  rxSliderSpk_->setAccessibleName(rxSliderSpk_->objectName());
  volumes->addWidget(micLabel);
  volumes->addWidget(rxSliderMic_);
  volumes->addStretch(1);
  volumes->addWidget(speakerLabel);
  volumes->addWidget(rxSliderSpk_);
  layout->addLayout(volumes);

  // The own camera: the capture source's widget is put into AviPanel.
  pnlMyCamera_ = new QWidget(this);
  pnlMyCamera_->setObjectName(QStringLiteral("PnlMyCamera"));
  pnlMyCamera_->setAccessibleName(pnlMyCamera_->objectName());
  pnlMyCamera_->setMinimumSize(kCameraWidth, kCameraHeight);
  auto *myLayout = new QVBoxLayout(pnlMyCamera_);
  myLayout->setContentsMargins(0, 0, 0, 0);
  aviPanel_ = new QWidget(pnlMyCamera_);
  aviPanel_->setObjectName(QStringLiteral("AviPanel"));
  aviPanel_->setAccessibleName(aviPanel_->objectName());
  auto *aviLayout = new QVBoxLayout(aviPanel_);
  aviLayout->setContentsMargins(0, 0, 0, 0);
  myLayout->addWidget(aviPanel_);
  layout->addWidget(pnlMyCamera_, 1);

  connect(label3_, &TChatClickLabel::Clicked, this, [this] {
    if (OnLabel3Click) {
      OnLabel3Click();
    }
  });
  connect(label15_, &TChatClickLabel::Clicked, this, [this] {
    if (OnLabel15Click) {
      OnLabel15Click();
    }
  });
  connect(label4_, &TChatClickLabel::Clicked, this, [this] {
    // The window opens before the hook runs, so a hook that asks for BigVideo sees the state after
    // the opening.
    OpenBigVideo();
    if (OnLabel4Click) {
      OnLabel4Click();
    }
  });
  // The big picture window belongs to the chat window this panel is in.
  route_ =
      std::make_unique<TPeerVideoRoute>(parent != nullptr ? parent->window() : this, videoPanel_);
  route_->OnTargetChanged = [this](TVideoDisp *target) {
    if (OnPeerDisplayChanged) {
      OnPeerDisplayChanged(target);
    }
  };
}

// The header only forward-declares TPeerVideoRoute, and unique_ptr needs the complete type to
// delete it, so the destructor is defined here. route_ is declared last and therefore destroyed
// first, while the hook its callback reads still exists.
TChatVideoPanel::~TChatVideoPanel() = default;

TVideoForm *TChatVideoPanel::OpenBigVideo() {
  return route_->OpenSeparateWindow();
}

TVideoForm *TChatVideoPanel::BigVideo() const {
  return route_->SeparateWindow();
}

void TChatVideoPanel::CloseBigVideo() {
  route_->CloseSeparateWindow();
}

TVideoDisp *TChatVideoPanel::PeerDisplay() const {
  return route_->Target();
}

void TChatVideoPanel::SetLabel15(const QString &text, int left) {
  label15_->setText(text);
  // The new text has to be set before the size is taken from it, or a longer text would be cut
  // off. Only x changes: a left of 79 puts the label at (79, 2).
  label15_->adjustSize();
  label15_->move(left, label15_->y());
}

void TChatVideoPanel::RegisterTranslation(TMultilanguage &translator) {
  translator.AddComponent("Label3", ComponentFamily::Label, label3_);
  translator.AddComponent("Label15", ComponentFamily::Label, label15_);
  translator.AddComponent("Label4", ComponentFamily::Label, label4_);
  // Label16 and Label17 have no member and are found by the object names given in the constructor;
  // renaming them there makes findChild return null here.
  translator.AddComponent("Label16", ComponentFamily::Label, findChild<QLabel *>("Label16"));
  translator.AddComponent("Label17", ComponentFamily::Label, findChild<QLabel *>("Label17"));
}

} // namespace zarvelin
