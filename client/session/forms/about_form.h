#pragma once
// TAboutForm: the about box of the main window and the chat windows:
// the banner Pic/login.bmp, the product title, the text of Companey.txt and
// the home page address, all from the installation's branding (branding.h).
// The address opens in the desktop's browser when it is http or https.
//
// One box per owner window: asking again brings the open one forward.
//
// Thread: UI thread.
#include <QDialog>

#include <filesystem>

class QLabel;
class QPushButton;

namespace zarvelin {

class TClickLabel;
class TDesktop;

class TAboutForm final : public QDialog {
  Q_OBJECT
public:
  TAboutForm(QWidget *owner, const std::filesystem::path &appDir, TDesktop &desktop);

  // The click on the home page address.
  void Label3Click();

  QLabel *Image1 = nullptr;
  QLabel *Label3 = nullptr;      // title
  QLabel *Label1 = nullptr;      // Companey.txt
  TClickLabel *Label4 = nullptr; // home page
  QPushButton *bsSkinButton1 = nullptr;

private:
  TDesktop &desktop_;
};

// Creates the about box of `owner` once (it frees itself when closed) and
// shows it.
TAboutForm *ShowAboutForm(QWidget *owner, const std::filesystem::path &appDir, TDesktop &desktop);

} // namespace zarvelin
