// A web visitor's card and annotation form against the stand-in messaging
// server: the visitor's place comes from the IP-location database of the
// program folder, and the notes the user writes reach the server.
#include "client/session/forms/contact_card.h"
#include "client/session/forms/visitor_note_form.h"
#include "client/session/ip_location_writer.h"
#include "client/session/login_controller.h"
#include "client/session/tests/e2e/bench_pump.h"
#include "client/session/tests/e2e/demo_accounts.h"
#include "client/session/tests/main_form_bench.h"
#include "client/session/web_users.h"
#include "servers/messaging/messaging_server.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <fstream>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

constexpr std::int32_t kVisitor = 5001;

TEST(VisitorCardE2E, PlaceFromTheDatabaseAndNotesReachTheServer) {
  messaging::Fixture fixture = messaging::DemoFixture();
  messaging::FixtureVisitor v;
  v.id = kVisitor;
  v.online = true;
  v.ip = "127.0.0.1";
  v.page = "http://127.0.0.1/index.html";
  // The visitor is assigned to alice's account, the same one that logs in below, because the test
  // waits for the visitor to turn up in her client's list.
  v.shownTo = {kAlice};
  fixture.visitors = {v};
  messaging::MessagingServer server(std::move(fixture));
  std::string error;
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The client is
  // given the chosen number through server.Port() further down.
  ASSERT_TRUE(server.Start(0, &error)) << error;

  MainFormBench bench(true, [](const std::filesystem::path &appDir) {
    std::filesystem::create_directories(appDir / "data");
    std::ofstream(appDir / "data" / "QQWry.Dat", std::ios::binary)
        << BuildIpLocationFile(DemoIpRanges());
  });
  bench.settings->Network.CurrentServer = "127.0.0.1";
  bench.settings->Network.CurrentPort = server.Port();
  bench.globals.SilentLogin = false;
  bench.core->LoginController().Login(
      BuildLoginRequest("alice", "alice123", false, bench.core->ClientUser()));
  // Being online is not enough, since the visitor's entry may arrive after the login answer. The
  // pointer taken next is used without a null check, so a timeout has to end the test here.
  ASSERT_TRUE(PumpUntil(bench, [&] {
    return bench.globals.IsOnline && FindWebUser(bench.globals.WebUsers, kVisitor) != nullptr;
  }));
  TWebUserPack *pack = FindWebUser(bench.globals.WebUsers, kVisitor);
  EXPECT_EQ(pack->Country, "本机地址");
  EXPECT_EQ(pack->Area, "回环地址");

  TCardForm card;
  // The card reaches the client only through these two callbacks. This one looks the visitor up
  // anew at each call and hands over the encoded record, or nullopt once the visitor has left the
  // list.
  card.Actions.FindWebUser = [&](std::int32_t id) -> std::optional<std::vector<std::uint8_t>> {
    if (const TWebUserPack *found = FindWebUser(bench.globals.WebUsers, id)) {
      const auto bytes = EncodeRecord(found->Record);
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    return std::nullopt;
  };
  // Packets go out over the client's own logged-in link, so what the form sends takes the real way
  // to the server.
  card.Actions.SendPacket = [&](const std::vector<std::uint8_t> &packet) {
    bench.core->ClientRequest().Link().SendBuffer(packet.data(), packet.size());
  };
  card.ShowWebUser(*pack);
  EXPECT_EQ(card.Details().section("\r\n", 0, 0), QStringLiteral("来自：本机地址  回环地址"));
  EXPECT_TRUE(card.Details().section("\r\n", 1, 1).startsWith(QStringLiteral("访问页面：")));

  card.Label1Click();
  TUpDateForm *form = nullptr;
  // The click returns no pointer to the window it opens, so the window is searched for among the
  // top-level widgets. Hidden ones are skipped.
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (auto *f = qobject_cast<TUpDateForm *>(w); f != nullptr && f->isVisible()) {
      form = f;
    }
  }
  ASSERT_NE(form, nullptr);
  form->bsSkinEdit1->setText(QStringLiteral("王先生"));
  form->bsSkinButton1Click();
  // The name crosses a socket, so the test keeps pumping until the server's own copy of the
  // visitor carries it.
  ASSERT_TRUE(PumpUntil(bench, [&] {
    const auto stored = server.Visitor(kVisitor);
    return stored && stored->name == "王先生";
  }));
  // Qt holds deleteLater() requests back until control returns to an event loop. They are
  // delivered by hand here, so that widgets waiting for deletion go while the core and the server
  // still exist.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  bench.core->Shutdown();
  server.Stop();
}

} // namespace
