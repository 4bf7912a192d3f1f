// Whole clients against the stand-in messaging server and the FTP stand-in:
// the advert and the own picture after a login, and a custom picture chosen
// in the settings window reaching a contact.
#include "chat_clients_rig.h"
#include "client/session/client_ini.h"
#include "client/session/forms/settings_form.h"
#include "servers/ftp/ftp_stand_in.h"
#include "servers/messaging/fixture.h"

#include <QBuffer>

#include <fstream>

namespace zarvelin::test {
namespace {

// A file that is missing or cannot be opened reads as an empty string, because the stream iterator
// is at its end at once. So PumpUntil can poll a path before anything has been written there.
std::string FileBytes(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes can be read back as soon as this returns.
void WriteBytes(const std::filesystem::path &p, const std::string &data) {
  std::ofstream(p, std::ios::binary) << data;
}

// BMP keeps the pixels without loss, so the tests can compare whole files after a transfer.
std::string PictureBytes(QColor colour, int side) {
  QImage image(side, side, QImage::Format_RGB888);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "BMP");
  return bytes.toStdString();
}

// Answers the file dialog without showing one: OpenFile returns whatever the test put in `file`,
// or nullopt while it is unset.
class PickedFile : public TSettingsDialogs {
public:
  std::optional<std::filesystem::path> OpenFile(QWidget *, const QString &, const QString &,
                                                const QString &) override {
    return file;
  }
  std::optional<std::filesystem::path> file;
};

// One client of the chat rig with a fast avatar thread, the advert version
// it has stored and, when given, its own picture already in place.
class AvatarClient : public ChatTestClient {
public:
  // The version, the folder and the picture are written while the configuration is filled in, so
  // the client finds them when it is built. ownPicture is captured by reference, so the function
  // must run before the constructor returns.
  AvatarClient(messaging::MessagingServer &server, std::int32_t id, std::int32_t storedAdvert,
               const std::string &ownPicture = {})
      : ChatTestClient(server, id, nullptr,
                       [this, id, storedAdvert, &ownPicture](TZarvelinClientConfig &c) {
                         WriteAdvertVersion(c.AppDir, storedAdvert);
                         std::filesystem::create_directories(c.AppDir / "UserPicture");
                         if (!ownPicture.empty()) {
                           // For the login name "alice" this is UserPicture/alice01.bmp, the same
                           // file name the picture has on the FTP side.
                           WriteBytes(c.AppDir / "UserPicture" / (DemoLoginOf(id).Name + "01.bmp"),
                                      ownPicture);
                         }
                         c.AvatarPauseMs = 1;
                         // Only its address is taken here; it is built
                         // before the client asks it anything.
                         c.SettingsDialogs = &files;
                       }) {}

  std::filesystem::path Picture(const std::string &name) const {
    return dir.path() / "UserPicture" / (name + ".bmp");
  }

  PickedFile files;
};

class AvatarE2ETest : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(root.path());
    ftp = std::make_unique<ftp::FtpStandIn>(
        ftp::FtpStandInConfig{root.path(), "avatars", "zv-pictures", 0});
    ASSERT_TRUE(ftp->Start());
    std::string error;
    auto loaded = messaging::LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
    ASSERT_TRUE(loaded) << error;
    fixture = std::move(*loaded);
    fixture.ftpPort = ftp->Port();
  }
  void TearDown() override {
    for (auto &c : clients) {
      c->client->EndSession();
    }
    clients.clear();
    if (server) {
      server->Stop();
    }
    TSocketListen::WaitAllEnded(std::chrono::seconds(10));
    ftp.reset();
  }
  // Returns a reference into the fixture, so changes belong before StartServer, which builds the
  // server from it. An unknown name throws and fails the test.
  messaging::FixtureAccount &Account(const std::string &name) {
    for (auto &a : fixture.accounts) {
      if (a.name == name) {
        return a;
      }
    }
    throw std::runtime_error("no account " + name);
  }
  void StartServer() {
    server = std::make_unique<messaging::MessagingServer>(fixture);
    std::string error;
    ASSERT_TRUE(server->Start(0, &error)) << error;
  }
  // Needs StartServer first, as it dereferences the server. The reference stays valid when more
  // clients are added, because the vector holds pointers.
  AvatarClient &Client(std::int32_t id, std::int32_t storedAdvert, const std::string &own = {}) {
    clients.push_back(std::make_unique<AvatarClient>(*server, id, storedAdvert, own));
    return *clients.back();
  }

  // Declared before ftp so that the served folder is destroyed after it.
  test::TempDir root{"zv_ftp_root"};
  std::unique_ptr<ftp::FtpStandIn> ftp;
  messaging::Fixture fixture;
  std::unique_ptr<messaging::MessagingServer> server;
  std::vector<std::unique_ptr<AvatarClient>> clients;
};

// Alice is told version 5 and has 4 stored, so she fetches the advert; Bob has 4 and 4, so he does
// not.
TEST_F(AvatarE2ETest, LoginFetchesANewerAdvertAndSyncsOwnPictures) {
  const std::string advert = "GIF89a" + std::string(700, '\x5A');
  WriteBytes(root.path() / "guanggao.gif", advert);
  const std::string bobPicture = PictureBytes(QColor(40, 90, 200), 60);
  WriteBytes(root.path() / "bob01.bmp", bobPicture);
  Account("alice").advertVersion = 5;
  Account("bob").advertVersion = 4;
  StartServer();

  const std::string alicePicture = PictureBytes(QColor(200, 60, 90), 60);
  AvatarClient &alice = Client(kAlice, 4, alicePicture);
  ASSERT_TRUE(alice.LogIn());
  EXPECT_EQ(alice.client->AvatarThread().AdvertVersion(), 5);
  // The picture is read once after this wait, so the test relies on gg.gif being complete before
  // version 5 is stored.
  ASSERT_TRUE(PumpUntil([&] { return ReadAdvertVersion(alice.dir.path()) == 5; }));
  EXPECT_EQ(FileBytes(alice.dir.path() / "Pic/gg.gif"), advert);
  // The thread still reports 4 here, although the file already says 5.
  EXPECT_EQ(alice.client->AvatarThread().StoredAdvertVersion(), 4);
  // Present locally: uploaded.
  ASSERT_TRUE(PumpUntil([&] { return FileBytes(root.path() / "alice01.bmp") == alicePicture; }));

  AvatarClient &bob = Client(kBob, 4);
  ASSERT_TRUE(bob.LogIn());
  // Missing locally: downloaded.
  ASSERT_TRUE(PumpUntil([&] { return FileBytes(bob.Picture("bob01")) == bobPicture; }));
  // Both threads must be idle before the downloads are counted, or a late second RETR would go
  // unnoticed.
  ASSERT_TRUE(alice.client->AvatarThread().WaitIdle(20000));
  ASSERT_TRUE(bob.client->AvatarThread().WaitIdle(20000));
  EXPECT_EQ(ftp->CountCommand("RETR", "guanggao.gif"), 1) << "4 and 4: nothing";
  EXPECT_EQ(ReadAdvertVersion(bob.dir.path()), 4);
  EXPECT_FALSE(bob.client->AvatarThread().AdvertPending());
}

TEST_F(AvatarE2ETest, CustomPictureReachesTheServerAndTheContact) {
  StartServer();
  AvatarClient &alice = Client(kAlice, 1);
  AvatarClient &bob = Client(kBob, 1);
  ASSERT_TRUE(alice.LogIn());
  ASSERT_TRUE(bob.LogIn());

  const auto jpeg = alice.dir.path() / "photo.jpg";
  QImage photo(320, 240, QImage::Format_RGB888);
  photo.fill(QColor(30, 150, 70));
  ASSERT_TRUE(photo.save(QString::fromStdString(jpeg.string()), "JPG"));
  alice.files.file = jpeg;

  TfrmMainZarvelin &window = alice.client->MainWindow();
  window.OpenSettings(kPageProfile);
  TfrmSystem *settings = window.Settings().Window();
  ASSERT_NE(settings, nullptr);
  settings->OpenPicker();
  ASSERT_NE(settings->Picker(), nullptr);
  settings->Picker()->ChooseCustomPicture();
  const std::string name = settings->Controller().SelectedPicture;
  // rfind from position 0 is a prefix test: the name has to begin with "10001k".
  ASSERT_EQ(name.rfind("10001k", 0), 0u) << name;
  // The picture goes up as soon as it is chosen; the user presses OK later.
  const std::string local = FileBytes(alice.Picture(name));
  // Without this check a missing local file would equal a missing uploaded one, both empty, and
  // the wait below would pass at once.
  ASSERT_FALSE(local.empty());
  ASSERT_TRUE(PumpUntil([&] { return FileBytes(root.path() / (name + ".bmp")) == local; }));
  settings->Ok();
  alice.clock.Advance(1000);
  // bob hears of the change (118) and fetches the picture for his tree.
  ASSERT_TRUE(PumpUntil([&] { return FileBytes(bob.Picture(name)) == local; }));
}

} // namespace
} // namespace zarvelin::test
