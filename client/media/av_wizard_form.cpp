/*
 * Builds the setup wizard's dialog and keeps it in step with an AVWizardLogic object, which holds
 * the page, the chosen devices and the slider values. User input goes from the widgets into the
 * logic, and the logic answers through callbacks that the constructor installs. After a page
 * change the form reads the logic's state afresh and shows it. Camera frames cross threads: they
 * are copied under a lock and drawn later by the UI thread. The widgets must exist before the
 * callbacks are set, and the translator before the first page is shown.
 */
#include "client/media/av_wizard_form.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "client/chat/chat_form_dialogs.h"
#include "client/translation/multilanguage.h"

namespace zarvelin {

namespace {

// Does not own the form. A QPointer turns null by itself when its object is destroyed, so no
// dangling pointer stays here after the wizard is deleted.
QPointer<TAVWizardForm> g_wizard;

// Indexed by the logic's page number, so the order must match the kPage constants. BuildPages also
// uses these as the pages' object names.
const char *const kPageNames[kPageCount] = {"WelCome", "DriverSelect", "ATest", "VTest", "Finish"};

// The constructor registers labels with the translator by object name and would skip one without a
// name. The parent given here is provisional: adding the label to a page's layout moves it to that
// page.
QLabel *Text(const char *text, QWidget *parent, const char *name, bool red = false) {
  auto *l = new QLabel(QString::fromUtf8(text), parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  if (red)
    l->setStyleSheet("color: red");
  return l;
}

} // namespace

LevelBar::LevelBar(bool coloured, QWidget *parent) : QWidget(parent), coloured_(coloured) {
  // LevelCells returns at most 32 cells; at 8 pixels each, plus 1 for the frame, they make 257.
  setFixedSize(257, 6);
}

void LevelBar::SetLevel(std::int32_t level) {
  level_ = level;
  update();
}

void LevelBar::paintEvent(QPaintEvent *) {
  // Drawn off-screen first, then copied, so the bar never flickers.
  QImage off(size(), QImage::Format_RGB32);
  // A new QImage holds undefined pixels, so the fill must come first.
  off.fill(Qt::white);
  QPainter p(&off);
  p.setPen(Qt::black);
  p.drawRect(0, 0, width() - 1, height() - 1);
  const auto cells = LevelCells(level_);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Level 20000 gives 20000 / 1024 = 19 cells, the last one starting at x = 18 * 8 + 1 = 145.
    // The plain bar uses only the number of cells and ignores their colours.
    p.fillRect(QRect(int(i) * 8 + 1, 1, 7, height() - 2),
               coloured_ ? cells[i] : QColor(Qt::darkBlue));
  }
  p.end();
  QPainter(this).drawImage(0, 0, off);
}

PreviewBox::PreviewBox(QWidget *parent) : QWidget(parent) {
  setObjectName("VideoCap1");
  setFixedSize(160, 120);
  // Qt then skips erasing the background, which obliges paintEvent to cover every pixel; its black
  // fill does that.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PreviewBox::SetFrame(const CameraFrame &frame) {
  // The inner QImage only wraps the frame's buffer; copy() makes the pixels our own, so the frame
  // may go away after this call. The copying is done before the lock is taken, so painting is not
  // held up by it.
  QImage copy =
      QImage(frame.data, frame.width, frame.height, frame.stride, QImage::Format_BGR888).copy();
  {
    std::lock_guard lock(mu_);
    frame_ = std::move(copy);
  }
  // A widget may be updated only from the UI thread, so the request is queued to the thread the
  // widget lives in.
  QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

// Asks for no repaint; the black box appears with the next paint.
void PreviewBox::Clear() {
  std::lock_guard lock(mu_);
  frame_ = QImage();
}

bool PreviewBox::HasFrame() const {
  std::lock_guard lock(mu_);
  return !frame_.isNull();
}

void PreviewBox::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  QImage img;
  {
    std::lock_guard lock(mu_);
    // QImage shares its pixels, so this is a cheap reference copy. The drawing then happens
    // without the lock and does not stall SetFrame on the capture thread. The picture is stretched
    // to the box whatever its proportions.
    img = frame_;
  }
  if (!img.isNull())
    p.drawImage(rect(), img);
}

TAVWizardForm::TAVWizardForm(AVWizardServices services, QWidget *parent) : QDialog(parent) {
  setObjectName("AVWizardForm");
  setWindowTitle(QString::fromUtf8(kCaption));
  // A form constructed directly stays its creator's to delete; OpenAVWizard turns the attribute on
  // for the form it makes.
  setAttribute(Qt::WA_DeleteOnClose, false);
  logic_ = std::make_unique<AVWizardLogic>(std::move(services));
  // Must run before the callbacks are installed: they use the widgets, and the preview pointer is
  // read when its lambda is made.
  BuildPages();

  logic_->onMessage = [this](const std::string &text) { ShowMessage(MessageText(text)); };
  logic_->onClose = [this] { close(); };
  // Frames arrive on the capture thread, so that callback captures just the preview box, whose
  // SetFrame takes a lock, and not the form.
  PreviewBox *preview = videoCap1_;
  logic_->onPreviewFrame = [preview](const CameraFrame &f) { preview->SetFrame(f); };
  logic_->onLevel = [this](std::int32_t level) {
    paintBox1_->SetLevel(level);
    paintBox2_->SetLevel(level);
  };
  logic_->onSliderMoved = [this](bool mic, std::int32_t value) {
    QSlider *s = mic ? rxSliderMic_ : rxSliderSpk_;
    // Without the blocker, setValue would emit valueChanged, and a change that came from the mixer
    // would enter the logic again as if the user had moved the slider.
    QSignalBlocker block(s);
    s->setValue(value);
  };

  // The boxes: a box holding only "无" is disabled.
  auto fill = [](QComboBox *box, const std::vector<std::string> &items, int chosen) {
    // addItem on an empty box selects item 0 and signals it. The boxes are therefore filled before
    // the connections are made, or the logic's preselected items would be overwritten. An index of
    // -1 leaves the box with nothing selected.
    for (const std::string &s : items)
      box->addItem(QString::fromStdString(s));
    box->setCurrentIndex(chosen);
    box->setEnabled(items.size() > 1);
  };
  fill(comboBox1_, logic_->CameraItems(), logic_->CameraItem());
  fill(comboBox2_, logic_->MicItems(), logic_->MicItem());
  fill(comboBox3_, logic_->SpeakerItems(), logic_->SpeakerItem());
  connect(comboBox1_, &QComboBox::currentIndexChanged, this,
          [this](int i) { logic_->SetCameraItem(i); });
  connect(comboBox2_, &QComboBox::currentIndexChanged, this,
          [this](int i) { logic_->SetMicItem(i); });
  connect(comboBox3_, &QComboBox::currentIndexChanged, this,
          [this](int i) { logic_->SetSpeakerItem(i); });
  connect(rxSliderMic_, &QSlider::valueChanged, this,
          [this](int v) { logic_->MicSliderChanged(v); });
  connect(rxSliderSpk_, &QSlider::valueChanged, this,
          [this](int v) { logic_->SpeakerSliderChanged(v); });
  connect(btnNext_, &QPushButton::clicked, this, &TAVWizardForm::btnNextClick);
  connect(btnPrevious_, &QPushButton::clicked, this, &TAVWizardForm::btnPreviousClick);
  connect(btnCancle_, &QPushButton::clicked, this, &QDialog::close);
  connect(button3_, &QPushButton::clicked, this, &TAVWizardForm::Button3Click);
  connect(button1_, &QPushButton::clicked, this, &TAVWizardForm::Button1Click);
  connect(button2_, &QPushButton::clicked, this, [this] {
    const auto help = logic_->AppDirPath() / "help" / "Audio.htm";
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(help.string())));
  });

  translator_ = new TMultilanguage(this);
  // Registers the named labels, buttons and combo boxes that exist at this moment; dialogs created
  // later are not among them.
  for (QWidget *w : findChildren<QWidget *>()) {
    if (w->objectName().isEmpty())
      continue;
    if (auto *l = qobject_cast<QLabel *>(w))
      translator_->AddComponent(l->objectName().toStdString(), ComponentFamily::Label, l);
    if (auto *b = qobject_cast<QPushButton *>(w))
      translator_->AddComponent(b->objectName().toStdString(), ComponentFamily::Button, b);
    if (auto *c = qobject_cast<QComboBox *>(w))
      translator_->AddComponent(c->objectName().toStdString(), ComponentFamily::ComboBox, c);
  }
  translator_->SetActive(true);
  // Needs translator_ to be set, since the Next button's caption comes from WizardText.
  ShowPage();
}

QString TAVWizardForm::WizardText(const char *key, const char *designText) const {
  return translator_->SectionText(QString::fromLatin1(key), QString::fromUtf8(designText));
}

QString TAVWizardForm::MessageText(const std::string &text) const {
  // The logic's messages are its design texts; each has its key.
  if (text == AVWizardLogic::kOpenVideoError)
    return WizardText("OpenVideoError", AVWizardLogic::kOpenVideoError);
  if (text == AVWizardLogic::kVideoSettingsError)
    return WizardText("VideoSettingsError", AVWizardLogic::kVideoSettingsError);
  // No key belongs to this text, so it is shown as it came, untranslated.
  return QString::fromStdString(text);
}

void TAVWizardForm::changeEvent(QEvent *event) {
  QDialog::changeEvent(event);
  // A language event can arrive before the constructor is done. translator_ is created after the
  // logic and the widgets, so once it is set ShowPage has what it needs.
  if (event->type() == QEvent::LanguageChange && translator_ != nullptr) {
    translator_->Apply();
    ShowPage(); // the Next button's caption is the page's
  }
}

TAVWizardForm::~TAVWizardForm() {
  // Cut first, so that nothing in the logic's teardown can call close() on a form that is being
  // destroyed.
  logic_->onClose = nullptr;
  logic_.reset(); // stops the preview's capture thread before the widgets go
}

void TAVWizardForm::BuildPages() {
  auto *root = new QVBoxLayout(this);
  auto *body = new QHBoxLayout;
  auto *picture = new QLabel(this);
  picture->setObjectName("Image1");
  QPixmap pix(120, 260);
  {
    // The scope ends the painter before the pixmap is handed to the label.
    QPainter p(&pix);
    QLinearGradient g(0, 0, 0, 260);
    g.setColorAt(0, QColor(40, 90, 160));
    g.setColorAt(1, QColor(150, 200, 240));
    p.fillRect(pix.rect(), g);
    p.setPen(Qt::white);
    p.drawEllipse(30, 60, 60, 60);
    p.drawRect(35, 150, 50, 40);
  }
  picture->setPixmap(pix);
  body->addWidget(picture);
  nbWizard_ = new QStackedWidget(this);
  nbWizard_->setObjectName("nbWizard");
  body->addWidget(nbWizard_, 1);
  root->addLayout(body);

  // Pages are appended to the stack, and ShowPage uses the logic's page number as the stack index.
  // The calls below must therefore keep the order of the kPage constants.
  auto page = [this](int i) {
    auto *w = new QWidget(nbWizard_);
    w->setObjectName(kPageNames[i]);
    nbWizard_->addWidget(w);
    return new QVBoxLayout(w);
  };
  QVBoxLayout *l0 = page(kPageWelcome);
  l0->addWidget(Text("此向导可以帮助您验证摄像机，扬声器和麦克风是否工作正常。", this, "Label1"));
  l0->addWidget(Text("继续之前：", this, "Label2"));
  l0->addWidget(Text("1. 关闭显示视频、播放或记录声音的所有其他程序。", this, "Label3"));
  l0->addWidget(Text("2. 确保您的摄象机、扬声器和麦克风已经插好并打开。", this, "Label4"));
  l0->addWidget(Text("若要继续，请单击“下一步”。", this, "Label5"));
  l0->addStretch();

  QVBoxLayout *l1 = page(kPageDriverSelect);
  l1->addWidget(Text("请选择您要使用的摄像机、麦克风和扬声器：", this, "Label6"));
  auto *form = new QFormLayout;
  comboBox1_ = new QComboBox(this);
  comboBox1_->setObjectName("ComboBox1");
  comboBox2_ = new QComboBox(this);
  comboBox2_->setObjectName("ComboBox2");
  comboBox3_ = new QComboBox(this);
  comboBox3_->setObjectName("ComboBox3");
  form->addRow(Text("摄象机(&C):", this, "Label7"), comboBox1_);
  form->addRow(Text("麦克风(M):", this, "Label8"), comboBox2_);
  form->addRow(Text("扬声器(&S):", this, "Label9"), comboBox3_);
  l1->addLayout(form);
  l1->addStretch();

  QVBoxLayout *l2 = page(kPageATest);
  l2->addWidget(Text("调节麦克风和扬声器音量大小至您需要的大小。", this, "Label10"));
  l2->addWidget(Text("说明：", this, "Label11", true));
  l2->addWidget(Text("假如回声很大或没有声音请看帮助，", this, "Label12", true));
  l2->addWidget(Text("帮助中有详细的设置说明。", this, "Label13", true));
  auto slider = [this](const char *name) {
    auto *s = new QSlider(Qt::Horizontal, this);
    s->setObjectName(name);
    // The same range as the volume controls that the logic accepts, so values pass between slider
    // and mixer unscaled.
    s->setRange(0, 65535);
    s->setPageStep(1024);
    s->setSingleStep(1024);
    return s;
  };
  rxSliderMic_ = slider("RxSliderMic");
  rxSliderSpk_ = slider("RxSliderSpk");
  paintBox1_ = new LevelBar(true, this);
  paintBox1_->setObjectName("PaintBox1");
  // An explicit hide outlasts the page being shown, so both bars stay out of sight although
  // onLevel keeps feeding them.
  paintBox1_->hide();
  paintBox2_ = new LevelBar(false, this);
  paintBox2_->setObjectName("PaintBox2");
  paintBox2_->hide();
  l2->addWidget(Text("麦克风音量:", this, "Label14"));
  l2->addWidget(rxSliderMic_);
  l2->addWidget(paintBox1_);
  l2->addWidget(Text("扬声器音量:", this, "Label15"));
  l2->addWidget(rxSliderSpk_);
  l2->addWidget(paintBox2_);
  l2->addStretch();

  QVBoxLayout *l3 = page(kPageVTest);
  l3->addWidget(Text("调整您的摄像机使下面显示的图像正是您所需要的。", this, "Label16"));
  l3->addWidget(Text("说明：", this, "Label17", true));
  l3->addWidget(Text("在光线比较暗的情况下，请把“曝光” 值加大。", this, "Label18", true));
  l3->addWidget(Text("也可以把亮度值加大。", this, "Label19", true));
  videoCap1_ = new PreviewBox(this);
  auto *row = new QHBoxLayout;
  row->addWidget(videoCap1_);
  auto *buttons = new QVBoxLayout;
  button3_ = new QPushButton(QString::fromUtf8("格式选择"), this);
  button3_->setObjectName("Button3");
  button1_ = new QPushButton(QString::fromUtf8("高级"), this);
  button1_->setObjectName("Button1");
  buttons->addWidget(button3_);
  buttons->addWidget(button1_);
  buttons->addStretch();
  row->addLayout(buttons);
  l3->addLayout(row);
  l3->addStretch();

  QVBoxLayout *l4 = page(kPageFinish);
  l4->addWidget(Text("“音频和视频调节向导”现在已经运行完毕。", this, "Label20"));
  l4->addWidget(Text("如果以后摄像机、扬声器或麦克风出现问题，或者需要更改其他程序中的音频或视频设"
                     "置，请再次运行此向导。",
                     this, "Label21"));
  l4->addWidget(Text("若要关闭该向导，请单击“完成”。", this, "Label22"));
  l4->addStretch();

  auto *bar = new QHBoxLayout;
  button2_ = new QPushButton(QString::fromUtf8("帮助"), this);
  button2_->setObjectName("Button2");
  button2_->hide();
  btnPrevious_ = new QPushButton(QString::fromUtf8("< 上一步(&B)"), this);
  btnPrevious_->setObjectName("btnPrevious");
  btnNext_ = new QPushButton(QString::fromUtf8("下一步(&N) >"), this);
  btnNext_->setObjectName("btnNext");
  btnCancle_ = new QPushButton(QString::fromUtf8("取消"), this);
  btnCancle_->setObjectName("btnCancle");
  bar->addWidget(button2_);
  bar->addStretch();
  bar->addWidget(btnPrevious_);
  bar->addWidget(btnNext_);
  bar->addWidget(btnCancle_);
  root->addLayout(bar);
}

QString TAVWizardForm::PageName() const {
  return QString::fromLatin1(kPageNames[logic_->Page()]);
}

// Takes everything from the logic instead of assuming the neighbouring page, because Next and
// Previous may skip pages that have nothing to test.
void TAVWizardForm::ShowPage() {
  nbWizard_->setCurrentIndex(logic_->Page());
  btnPrevious_->setEnabled(logic_->PreviousEnabled());
  // The caption is the page's; its texts are the translator's.
  btnNext_->setText(logic_->Page() == kPageFinish
                        ? WizardText("btnNext.FinishCaption", AVWizardLogic::kFinishCaption)
                        : WizardText("btnNext.Caption", AVWizardLogic::kNextCaption));
  rxSliderMic_->setEnabled(logic_->MicSliderEnabled());
  rxSliderSpk_->setEnabled(logic_->SpeakerSliderEnabled());
  {
    // Showing the logic's values must not count as user input: an unblocked valueChanged would
    // write the volume to the mixer and the settings again.
    QSignalBlocker a(rxSliderMic_), b(rxSliderSpk_);
    rxSliderMic_->setValue(logic_->MicSlider());
    rxSliderSpk_->setValue(logic_->SpeakerSlider());
  }
  // Otherwise the last picture of a closed camera would still be there when the page comes back.
  if (!logic_->PreviewOpen())
    videoCap1_->Clear();
}

void TAVWizardForm::btnNextClick() {
  // On the last page this saves the choices and closes the dialog through onClose. Qt defers
  // delete-on-close to the event loop, so the form still exists when the call returns.
  logic_->Next();
  if (logic_)
    ShowPage();
}

void TAVWizardForm::btnPreviousClick() {
  logic_->Previous();
  ShowPage();
}

void TAVWizardForm::Button3Click() {
  const auto formats = logic_->CameraFormats();
  // Also the case when no preview is open, for instance after the camera failed to open.
  if (formats.empty()) {
    ShowMessage(MessageText(AVWizardLogic::kVideoSettingsError));
    return;
  }
  QStringList sizes;
  for (const CameraFormat &f : formats)
    sizes << QStringLiteral("%1 x %2").arg(f.width).arg(f.height);
  // Opened over a chat window, the wizard is that window's child: the
  // session's end may come inside this box's loop (ExecChatModal).
  TChatModal<QInputDialog> dialog(this);
  // The button's caption, in the current language.
  dialog->setWindowTitle(button3_->text());
  dialog->setLabelText(button3_->text());
  dialog->setComboBoxItems(sizes);
  dialog->setComboBoxEditable(false);
  dialog->setTextValue(sizes.value(0));
  // sizes was built in the order of formats, so a position in it is also the index that
  // ChooseFormat expects. The box is not editable, so the text is one of the list's.
  if (dialog.Exec() == QDialog::Accepted)
    logic_->ChooseFormat(static_cast<std::size_t>(sizes.indexOf(dialog->textValue())));
}

void TAVWizardForm::Button1Click() {
  const auto controls = logic_->CameraControls();
  if (controls.empty())
    return;                         // nothing to adjust
  TChatModal<QDialog> dialog(this); // see Button3Click
  dialog->setWindowTitle(button1_->text());
  auto *form = new QFormLayout(dialog.Get());
  for (const CameraControl &c : controls) {
    auto *s = new QSlider(Qt::Horizontal, dialog.Get());
    // The range comes before the value, since a slider clamps its value to the range it has. The
    // connection is made last, so the starting value is not sent back to the camera.
    s->setRange(c.minimum, c.maximum);
    s->setSingleStep(c.step);
    s->setValue(c.value);
    const std::uint32_t id = c.id;
    // Each move takes effect at once, and closing the dialog undoes nothing. The dialog is the
    // context object, so the connections end with it.
    connect(s, &QSlider::valueChanged, dialog.Get(),
            [this, id](int v) { logic_->SetCameraControl(id, v); });
    form->addRow(QString::fromStdString(c.name), s);
  }
  dialog.Exec();
}

void TAVWizardForm::ShowMessage(const QString &text) {
  messages_.push_back(text);
  // open() returns at once, unlike exec(). A message raised inside Next(), such as a camera that
  // does not open, therefore does not hold up the ShowPage that follows.
  auto *box = new QMessageBox(QMessageBox::Information, windowTitle(), text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

TAVWizardForm *CurrentAVWizard() {
  return g_wizard.data();
}

TAVWizardForm *OpenAVWizard(const AVWizardServices &services, QWidget *parent) {
  // A second request does not use its services or parent: the notice is a child of the wizard
  // already open, and that wizard is returned.
  if (g_wizard) {
    auto *box = new QMessageBox(QMessageBox::Information, g_wizard->windowTitle(),
                                g_wizard->WizardText("AlreadyOpen", kWizardAlreadyOpen),
                                QMessageBox::Ok, g_wizard);
    box->setObjectName("AVWizardAlreadyOpen");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    g_wizard->raise();
    g_wizard->activateWindow();
    return g_wizard;
  }
  auto *form = new TAVWizardForm(services, parent);
  form->setAttribute(Qt::WA_DeleteOnClose);
  // Must be set before show(), because a change of modality has no effect on a window that is
  // already visible.
  form->setWindowModality(Qt::ApplicationModal);
  g_wizard = form;
  form->show();
  return form;
}

} // namespace zarvelin
