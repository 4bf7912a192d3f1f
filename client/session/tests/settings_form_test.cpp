// The settings window and the avatar picker on the offscreen platform: the
// picture choice, the connection test's answer, and pictures of the pages
// among the test artifacts.
#include "client/session/forms/settings_form.h"

#include "client/session/skin_tint.h"
#include "session_test_rig.h"
#include "shared/base/md5.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QShowEvent>
#include <QStackedWidget>
#include <QtTest/qtestspontaneevent.h>

namespace zarvelin::testing {
namespace {

// Takes the place of the file chooser. An empty `file` comes back as nullopt, which the form
// treats as a cancelled dialog; `opened` counts the calls, so a test can tell a cancelled dialog
// from one that was not shown.
class ScriptedSettingsDialogs : public TSettingsDialogs {
public:
  std::optional<std::filesystem::path> OpenFile(QWidget *, const QString &, const QString &,
                                                const QString &) override {
    ++opened;
    return file;
  }
  std::optional<std::filesystem::path> file;
  int opened = 0;
};

// Keeps the profiles the form sends and drops the other requests. An empty `profiles` therefore
// proves only that no profile change went out.
class NoRequests : public TSettingsRequests {
public:
  void ModifyUserInfo(const TUserProfile &p) override { profiles.push_back(p); }
  void SendCompanyInfo(const TCompanyInfo &) override {}
  void ModifyPassword(const TPasswordChange &) override {}
  void FriendOperation(const TFriendOperation &) override {}
  std::vector<TUserProfile> profiles;
};

// The environment variable wins when it is set and not empty; otherwise the directory compiled in
// by the build is used. The pointer is tested first because getenv returns null for an unset name.
std::filesystem::path ArtifactDir() {
  const char *env = std::getenv("ZARVELIN_TEST_ARTIFACTS");
  return env && *env ? std::filesystem::path(env)
                     : std::filesystem::path(ZARVELIN_TEST_ARTIFACTS_DIR);
}

// Renders the widget as it stands, without a screen. The checks are EXPECT, so one picture that
// fails to save does not stop the ones after it.
void SavePicture(QWidget *w, const std::string &name) {
  std::filesystem::create_directories(ArtifactDir());
  const QPixmap shot = w->grab();
  EXPECT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(QString::fromStdString((ArtifactDir() / name).string()), "PNG")) << name;
}

// The bounding box of the non-transparent pixels.
QRect Opaque(const QImage &image) {
  QRect box;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) > 0) {
        // A null QRect united with another gives the other, so the first visible pixel starts the
        // box. A fully transparent image returns the null QRect.
        box |= QRect(x, y, 1, 1);
      }
    }
  }
  return box;
}

// Builds a shown settings window for user 10025 over a temporary data folder. The context holds
// plain pointers into the fixture's members, so the form has to go before they do.
class SettingsFormTest : public ::testing::Test {
protected:
  SettingsFormTest() {
    TClientUser &u = rig.User();
    u.UserID = 10025;
    u.LoginName = "alice";
    u.Nickname = "爱丽丝";
    u.Picture = "alice01";
    u.PasswordHash = Md5HexLower("alice123");
    // QImage::save does not create folders, so this one must exist before the picture is written.
    std::filesystem::create_directories(rig.dir.path() / "UserPicture");
    QImage own(80, 80, QImage::Format_RGB888);
    own.fill(QColor(200, 40, 40));
    own.save(QString::fromStdString((rig.dir.path() / "UserPicture/alice01.bmp").string()), "BMP");
    // This tick count comes back in the name of an imported picture, 10025k4831204.
    rig.clock.Advance(4831204);
    sequencer = std::make_unique<TSettingsSequencer>(rig.clock, rig.dir.path(), *rig.settings,
                                                     requests, TSettingsEffects{});
    TSettingsFormContext c;
    c.Core = rig.core.get();
    c.Db = rig.db.get();
    c.Requests = &requests;
    c.Sequencer = sequencer.get();
    c.Dialogs = &dialogs;
    c.Ticks = &rig.clock;
    c.ShowMessage = [this](const std::string &m) { messages.push_back(m); };
    c.AutostartDir = rig.dir.path() / "autostart";
    c.ProgramPath = "/opt/zarvelin/zarvelin";
    c.ConnectTestTimeoutMs = 3000;
    form = new TfrmSystem(std::move(c));
    form->show();
  }
  // The body runs before the members are destroyed, so the form still has its sequencer, requests
  // and dialogs while it is torn down. If the form is already gone, the QPointer is null and the
  // delete does nothing.
  ~SettingsFormTest() override { delete form.data(); }

  QImage Preview() const { return form->imgMyPhoto->pixmap().toImage(); }

  SessionRig rig;
  NoRequests requests;
  ScriptedSettingsDialogs dialogs;
  std::unique_ptr<TSettingsSequencer> sequencer;
  std::vector<std::string> messages;
  QPointer<TfrmSystem> form;
};

TEST_F(SettingsFormTest, BuiltInPictureWithoutFileKeepsThePreview) {
  EXPECT_EQ(form->Controller().SelectedPicture, "alice01");
  const QImage before = Preview();
  // The preview is 100 x 100, so the margin is (100 - 80) / 2 = 10 on each side.
  EXPECT_EQ(Opaque(before), QRect(10, 10, 80, 80)) << "an 80 x 80 picture is centred";
  form->OpenPicker();
  QPointer<TtouxinagForm> picker = form->Picker();
  ASSERT_TRUE(picker);
  EXPECT_TRUE(picker->windowFlags().testFlag(Qt::FramelessWindowHint));
  picker->ClickPicture(7); // "zarvelin1", not in this picture folder
  // No event loop runs here, so the picker's deferred deletion has to be delivered by hand.
  // Without this the QPointer would still be set at the check below.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(form->Controller().SelectedPicture, "zarvelin1");
  EXPECT_EQ(Preview(), before);
  EXPECT_FALSE(picker) << "the picker closed";
  EXPECT_TRUE(requests.profiles.empty()) << "sent only with OK";
}

TEST_F(SettingsFormTest, RestoringTheWindowKeepsTheChosenPicture) {
  form->OpenPicker();
  ASSERT_TRUE(form->Picker());
  form->Picker()->ClickPicture(3);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const std::string chosen = form->Controller().SelectedPicture;
  // If the click had left the own picture selected, the checks after the restore would prove
  // nothing.
  ASSERT_NE(chosen, "alice01");

  // A restore from minimised reaches the window as a spontaneous show
  // (delivered directly: sendEvent would clear the flag).
  QShowEvent restored;
  QSpontaneKeyEvent::setSpontaneous(&restored);
  // event() is protected in QWidget but public in QObject, hence the cast; the call is virtual and
  // still reaches the form.
  static_cast<QObject *>(form.data())->event(&restored);
  EXPECT_EQ(form->Controller().SelectedPicture, chosen);
  form->Ok();
  ASSERT_EQ(requests.profiles.size(), 1u);
  EXPECT_EQ(requests.profiles[0].Picture, chosen);
}

// The counterpart of the restore test: a show made by the program itself is not spontaneous, and
// it drops an unsent choice.
TEST_F(SettingsFormTest, ShowingTheWindowAgainStartsFromTheOwnPicture) {
  form->OpenPicker();
  form->Picker()->ClickPicture(3);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  form->hide();
  form->show();
  EXPECT_EQ(form->Controller().SelectedPicture, "alice01");
}

TEST_F(SettingsFormTest, CustomPictureIsImportedQueuedAndPreviewed) {
  form->OpenPicker();
  QPointer<TtouxinagForm> picker = form->Picker();
  ASSERT_TRUE(picker);
  // `dialogs.file` is still empty, so the dialog is asked once and the picker stays open with
  // nothing selected or uploaded.
  picker->ChooseCustomPicture(); // cancelled
  EXPECT_EQ(dialogs.opened, 1);
  EXPECT_TRUE(picker);
  EXPECT_EQ(form->Controller().SelectedPicture, "alice01");
  EXPECT_TRUE(rig.avatars.uploads.empty());

  const auto jpeg = rig.dir.path() / "photo.jpg";
  QImage photo(320, 240, QImage::Format_RGB888);
  photo.fill(QColor(20, 160, 60));
  ASSERT_TRUE(photo.save(QString::fromStdString(jpeg.string()), "JPG"));
  dialogs.file = jpeg;
  picker->ChooseCustomPicture();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const std::string name = "10025k4831204";
  EXPECT_EQ(form->Controller().SelectedPicture, name);
  EXPECT_EQ(rig.avatars.uploads, std::vector<std::string>{name});
  const QImage stored(
      QString::fromStdString((rig.dir.path() / "UserPicture" / (name + ".bmp")).string()));
  // The 320 x 240 photo is halved for storage. For the preview it is fitted to the width of 100,
  // giving 100 x 75, and the top margin (100 - 75) / 2 = 12.5 becomes 12.
  EXPECT_EQ(stored.size(), QSize(160, 120));
  EXPECT_EQ(Opaque(Preview()), QRect(0, 12, 100, 75));
  EXPECT_FALSE(picker);

  form->Ok();
  ASSERT_EQ(requests.profiles.size(), 1u);
  EXPECT_EQ(requests.profiles[0].Picture, name);
}

// One bad field stops the whole OK: the user gets the message and is taken to the page with the
// field, and no profile is sent.
TEST_F(SettingsFormTest, BadPortKeepsTheWindowOnTheNetworkPage) {
  form->edtCurrentPort->setText("12a");
  form->Ok();
  QApplication::processEvents();
  ASSERT_TRUE(form);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->CurrentPage(), kPageNetwork);
  EXPECT_EQ(messages, std::vector<std::string>{kBadServerPortText});
  EXPECT_TRUE(requests.profiles.empty());
}

TEST_F(SettingsFormTest, PicturesOfThePages) {
  for (int page : {kPageProfile, kPageNetwork, kPageReplies, kPageSkin}) {
    form->SelectPage(page);
    // Lets pending layout and paint events run, so the picture shows the page just selected.
    QApplication::processEvents();
    SavePicture(form, "settings-page-" + std::to_string(page) + ".png");
  }
  form->OpenPicker();
  QApplication::processEvents();
  ASSERT_NE(form->Picker(), nullptr);
  SavePicture(form->Picker(), "avatar-picker.png");
}

} // namespace
} // namespace zarvelin::testing
