/*
 * Shows the window of the file transfers, with a text, a progress bar it paints itself, and
 * buttons to receive or cancel. The form holds no transfer state: it asks its host for the text
 * and the full scale, and passes starting, resending and ending on to it. Progress comes in
 * through SetProgress, and a timer calls the host's Resend until that returns false.
 * MakeFileWindow builds the form on the current module's file sessions and timers.
 */
#include "controls/quillet/quillet_file_form.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include <cmath>

#include "client/translation/multilanguage.h"
#include "controls/axframe/active_form.h"
#include "controls/quillet/quillet_module.h"

namespace zarvelin::quillet {

namespace {

// Colours of the window and its bar.
const QColor kFormColour(0xEE, 0xF3, 0xF6);    // #EEF3F6
const QColor kTextColour(0x40, 0x80, 0x80);    // #408080
const QColor kBarColour(0x91, 0xDD, 0xED);     // #91DDED
const QColor kFilledColour(0x32, 0x75, 0xA9);  // #3275A9
const QColor kLightColour(0xFF, 0xF7, 0xF9);   // #FFF7F9
const QColor kOutlineColour(0x2E, 0x89, 0x44); // #2E8944
const QColor kMarkerColour(0x00, 0x10, 0x00);  // #001000

} // namespace

TFileProgressBar::TFileProgressBar(QWidget *parent) : QWidget(parent) {
  setObjectName("RxSliderMic");
  setFixedSize(243, 9);
}

void TFileProgressBar::SetValue(std::int64_t value) {
  value_ = value;
  update();
}

void TFileProgressBar::SetFullScale(std::int64_t fullScale) {
  fullScale_ = fullScale;
  update();
}

// Gives the filled part in pixels, always leaving room for the marker at both ends. At a width of
// 243, a value of 50 out of 200 gives 60.75, rounded to 61; 0 gives 2 and a full bar 241. A scale
// of 0 skips the division and also gives 2. The inner max keeps the upper bound from falling below
// 2 on a very narrow bar, which clamp does not allow.
int TFileProgressBar::FilledWidth() const {
  const int w = width();
  double filled = 0;
  if (fullScale_ > 0) {
    filled = std::round(static_cast<double>(value_) / static_cast<double>(fullScale_) * w);
  }
  return static_cast<int>(std::clamp<double>(filled, 2, std::max(2, w - 2)));
}

void TFileProgressBar::paintEvent(QPaintEvent *) {
  const int w = width();
  const int h = height();
  // Everything is drawn off screen and copied in one step, so no half-painted bar shows. The inner
  // block ends the painter before the pixmap is used.
  QPixmap off(w, h);
  {
    QPainter p(&off);
    p.fillRect(0, 0, w, h, kBarColour);
    const int filled = FilledWidth();
    p.fillRect(0, 0, filled, h, kFilledColour);
    p.fillRect(0, 1, filled, std::min(4, h - 1), kLightColour); // highlight rows 1 to 4
    // The rest: outlined and light.
    p.setPen(kOutlineColour);
    p.setBrush(kLightColour);
    // An outline drawn with a one-pixel pen reaches one pixel beyond the given size, hence the -
    // 1. With 61 filled, it starts at 61, is 181 wide and ends on column 242, the last one.
    p.drawRect(filled, 0, w - filled - 1, h - 1);
    // The marker at the boundary.
    p.setPen(kMarkerColour);
    p.setBrush(Qt::NoBrush);
    // With 61 filled, the marker covers columns 59 to 62 and so straddles the boundary.
    p.drawRect(std::max(0, filled - 2), 0, 3, h - 1);
  }
  QPainter(this).drawPixmap(0, 0, off);
}

TTrFileForm::TTrFileForm(TrFileFormHost &host, TimerService &timers, QuilletSaveDialog dialog,
                         QWidget *parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), host_(host), timers_(timers),
      dialog_(dialog ? std::move(dialog) : QuilletSaveDialog(QtSaveDialog)),
      alive_(std::make_shared<bool>(true)) {
  setObjectName("TrFileForm");
  setWindowTitle(QString::fromUtf8("文件传输"));
  setFixedSize(325, 154);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kFormColour);
  pal.setColor(QPalette::WindowText, kTextColour);
  setPalette(pal);

  label1_ = new QLabel(this);
  label1_->setObjectName("Label1");
  label1_->setTextFormat(Qt::PlainText); // names and file names from the peer
  label1_->setWordWrap(true);
  label1_->setGeometry(16, 12, 293, 48);

  label2_ = new QLabel(QString::fromUtf8("进度："), this);
  label2_->setObjectName("Label2");
  label2_->setGeometry(16, 66, 40, 14);

  bar_ = new TFileProgressBar(this);
  bar_->move(60, 69);

  label3_ = new QLabel(this);
  label3_->setObjectName("Label3");
  label3_->setTextFormat(Qt::PlainText);
  label3_->setGeometry(60, 84, 249, 14);
  label3_->hide();

  button1_ = new QPushButton(QString::fromUtf8("接收"), this);
  button1_->setObjectName("Button1");
  button1_->setGeometry(148, 116, 75, 25);
  connect(button1_, &QPushButton::clicked, this, [this] { Button1Click(); });

  button2_ = new QPushButton(QString::fromUtf8("取消"), this);
  button2_->setObjectName("Button2");
  button2_->setGeometry(234, 116, 75, 25);
  connect(button2_, &QPushButton::clicked, this, [this] { Button2Click(); });

  translator_ = new TMultilanguage(this); // Qt parenting
  // Only the fixed captions are registered for translation; label1_ and label3_ get their text
  // while the form is in use.
  translator_->AddComponent("Label2", ComponentFamily::Label, label2_);
  translator_->AddComponent("Button1", ComponentFamily::Button, button1_);
  translator_->AddComponent("Button2", ComponentFamily::Button, button2_);
  translator_->SetActive(true);

  // The host is already asked during construction, so it must be able to answer by then.
  label1_->setText(QString::fromStdString(host_.WindowText()));
  bar_->SetFullScale(host_.FullScale());
}

TTrFileForm::~TTrFileForm() {
  *alive_ = false;
  StopTimer1();
}

void TTrFileForm::ShowOffer() {
  button1_->setEnabled(true);
  label1_->setText(QString::fromStdString(host_.WindowText()));
  bar_->SetFullScale(host_.FullScale());
}

void TTrFileForm::ShowSending() {
  // The sender has nothing to accept, so the receive button is off; ShowOffer turns it on.
  button1_->setEnabled(false);
  label1_->setText(QString::fromStdString(host_.WindowText()));
  bar_->SetFullScale(host_.FullScale());
}

void TTrFileForm::ShowProgressText() {
  label3_->show();
}

void TTrFileForm::SetProgress(const std::string &text, std::int64_t value) {
  label3_->setText(QString::fromStdString(text));
  // The scale is read again at each step, so the value is drawn against the host's current total.
  bar_->SetFullScale(host_.FullScale());
  bar_->SetValue(value);
}

void TTrFileForm::EnableTimer1() {
  // 0 means that no timer runs. A second start would overwrite the first timer's id, and that
  // timer could no longer be stopped.
  if (timer1_ != 0) {
    return;
  }
  // The callback holds its own share of the flag, which therefore outlives the form. The
  // destructor sets it to false, so a late tick does nothing instead of touching a destroyed form.
  auto alive = alive_;
  timer1_ = timers_.Start(kTimer1Ms, true, [this, alive] {
    if (*alive) {
      Timer1Timer();
    }
  });
}

void TTrFileForm::StopTimer1() {
  if (timer1_ != 0) {
    timers_.Stop(timer1_);
    timer1_ = 0;
  }
}

void TTrFileForm::Button1Click() {
  // Switched off before StartAll, so that a second click cannot start the same transfers again.
  button1_->setEnabled(false);
  host_.StartAll(this, dialog_);
}

void TTrFileForm::Button2Click() {
  host_.EndEveryTransfer();
}

void TTrFileForm::Timer1Timer() {
  if (!host_.Resend()) {
    StopTimer1();
  }
}

void TTrFileForm::closeEvent(QCloseEvent *event) {
  // Closing the window counts as cancelling: it ends the transfers just as Button2 does.
  host_.EndEveryTransfer();
  event->accept();
}

std::optional<std::string> QtSaveDialog(QWidget *parent, const std::string &defaultName,
                                        const std::string &defaultSuffix) {
  // Offscreen no one can answer the dialog: as if cancelled, the transfer
  // stays pending instead of the hub's thread waiting forever.
  if (!ax::CanAskPerson()) {
    return std::nullopt;
  }
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // Added when the chosen name has no suffix: "report" with the suffix "pdf" becomes "report.pdf".
  dialog.setDefaultSuffix(QString::fromStdString(defaultSuffix));
  dialog.selectFile(QString::fromStdString(defaultName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return dialog.selectedFiles().first().toStdString();
}

std::unique_ptr<QWidget> MakeFileWindow(QuilletSaveDialog dialog) {
  QuilletModule *m = CurrentModule();
  TQuilletFiles *files = m != nullptr ? FileSessionsOf(*m) : nullptr;
  if (files == nullptr) {
    return nullptr;
  }
  // m needs no test of its own here, since files can be non-null only if there is a module. The
  // form has no Qt parent, so the returned pointer is its only owner.
  return std::make_unique<TTrFileForm>(*files, m->Timers(), std::move(dialog));
}

} // namespace zarvelin::quillet
