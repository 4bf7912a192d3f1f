#pragma once
// TAVWizardForm: the audio and video setup wizard (five pages: welcome,
// device choice, microphone and speaker test, camera test, finish). The
// decisions are AVWizardLogic; the form shows them. One wizard at a time:
// OpenAVWizard.
//
// Thread: the UI thread; preview frames come from the camera's capture
// thread and are drawn on the UI thread.
#include <QDialog>
#include <QImage>

#include <memory>
#include <mutex>

#include "client/media/av_wizard_logic.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QStackedWidget;

namespace zarvelin {

class TMultilanguage;

// A level bar (257 x 6): a framed white bar with one 7-pixel cell every 8
// pixels per whole 1024 of the value.
class LevelBar final : public QWidget {
public:
  LevelBar(bool coloured, QWidget *parent);
  void SetLevel(std::int32_t level);
  std::int32_t LevelValue() const { return level_; }

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  bool coloured_;
  std::int32_t level_ = 0;
};

// The camera preview (160 x 120, black).
class PreviewBox final : public QWidget {
public:
  explicit PreviewBox(QWidget *parent);
  void SetFrame(const CameraFrame &frame); // any thread
  void Clear();
  bool HasFrame() const;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  mutable std::mutex mu_;
  QImage frame_;
};

class TAVWizardForm final : public QDialog {
  Q_OBJECT
public:
  static constexpr const char *kCaption = "音频和视频调节向导";

  TAVWizardForm(AVWizardServices services, QWidget *parent = nullptr);
  ~TAVWizardForm() override;

  AVWizardLogic &Logic() { return *logic_; }
  QStackedWidget *Notebook() const { return nbWizard_; }
  QComboBox *CameraBox() const { return comboBox1_; }
  QComboBox *MicBox() const { return comboBox2_; }
  QComboBox *SpeakerBox() const { return comboBox3_; }
  QPushButton *PreviousButton() const { return btnPrevious_; }
  QPushButton *NextButton() const { return btnNext_; }
  QPushButton *CancelButton() const { return btnCancle_; }
  QPushButton *FormatButton() const { return button3_; }
  QPushButton *AdvancedButton() const { return button1_; }
  QSlider *MicSlider() const { return rxSliderMic_; }
  QSlider *SpeakerSlider() const { return rxSliderSpk_; }
  LevelBar *LevelBar1() const { return paintBox1_; }
  PreviewBox *Preview() const { return videoCap1_; }
  // The page's caption ("WelCome", "DriverSelect", ...).
  QString PageName() const;
  // The messages shown so far (also shown to the user).
  const std::vector<QString> &Messages() const { return messages_; }

  // A text of the wizard's section of the language file that no widget
  // carries (the Finish caption, the messages), or the design text.
  QString WizardText(const char *key, const char *designText) const;

  void btnNextClick();
  void btnPreviousClick();
  void Button3Click(); // 格式选择
  void Button1Click(); // 高级

protected:
  void changeEvent(QEvent *event) override;

private:
  QString MessageText(const std::string &text) const;
  void BuildPages();
  void ShowPage();
  void ShowMessage(const QString &text);

  std::unique_ptr<AVWizardLogic> logic_;
  QStackedWidget *nbWizard_ = nullptr;
  QComboBox *comboBox1_ = nullptr;
  QComboBox *comboBox2_ = nullptr;
  QComboBox *comboBox3_ = nullptr;
  QPushButton *btnPrevious_ = nullptr;
  QPushButton *btnNext_ = nullptr;
  QPushButton *btnCancle_ = nullptr;
  QPushButton *button2_ = nullptr;
  QPushButton *button3_ = nullptr;
  QPushButton *button1_ = nullptr;
  QSlider *rxSliderMic_ = nullptr;
  QSlider *rxSliderSpk_ = nullptr;
  LevelBar *paintBox1_ = nullptr;
  LevelBar *paintBox2_ = nullptr;
  PreviewBox *videoCap1_ = nullptr;
  TMultilanguage *translator_ = nullptr;
  std::vector<QString> messages_;
};

// Opens the wizard, or, when one is open, says so and brings it to the
// front. The wizard is application-modal and frees itself when it closes.
// Returns the open wizard.
TAVWizardForm *OpenAVWizard(const AVWizardServices &services, QWidget *parent = nullptr);
// The open wizard, or nullptr.
TAVWizardForm *CurrentAVWizard();

inline constexpr const char *kWizardAlreadyOpen =
    "已经打开了一个音视频向导，不允许同时打开多个个音视频向导。";

} // namespace zarvelin
