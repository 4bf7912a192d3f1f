// A web visitor's card on alice's whole client against the stand-in
// messaging server: the main window's own card places 客户5001 (127.0.0.1)
// by the IP-location database of the program folder, and a click on his
// name opens the annotation form whose new name the server keeps.
#include "client/app/tests/chat_clients_rig.h"

#include "client/session/forms/click_label.h"
#include "client/session/forms/contact_card.h"
#include "client/session/forms/visitor_note_form.h"
#include "client/session/ip_location_writer.h"
#include "client/session/web_users.h"

#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fstream>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

TUpDateForm *ShownNoteForm() {
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (auto *f = qobject_cast<TUpDateForm *>(w); f != nullptr && f->isVisible()) {
      return f;
    }
  }
  return nullptr;
}

TEST(VisitorCardClientE2E, CardPlacesTheVisitorAndHisNewNameReachesTheServer) {
  std::string error;
  auto fixture = messaging::LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
  ASSERT_TRUE(fixture) << error;
  ChatClientGroup group(std::move(*fixture));
  // The demo database of the bundle in alice's program folder, before her
  // main window opens it.
  group.Configure = [](std::int32_t, TZarvelinClientConfig &c) {
    std::filesystem::create_directories(c.AppDir / "data");
    std::ofstream(c.AppDir / "data" / "QQWry.Dat", std::ios::binary)
        << BuildIpLocationFile(DemoIpRanges());
  };
  ASSERT_TRUE(group.Start({kAlice}));
  ChatTestClient &alice = group.Client(kAlice);
  ASSERT_TRUE(PumpUntil([&] { return FindWebUser(alice.globals.WebUsers, kVisitor) != nullptr; }));
  const TWebUserPack *visitor = FindWebUser(alice.globals.WebUsers, kVisitor);
  EXPECT_EQ(visitor->Country, "本机地址");
  EXPECT_EQ(visitor->Area, "回环地址");

  // What the card shows for his tree node.
  TCardForm &card = alice.window->Card();
  card.ShowWebUser(*visitor);
  EXPECT_EQ(card.Label1->text().toStdString(), "客户5001");
  EXPECT_EQ(card.Details().section("\r\n", 0, 0).toStdString(), "来自：本机地址  回环地址");
  EXPECT_EQ(card.Details().section("\r\n", 1, 1).toStdString(),
            "访问页面：http://127.0.0.1/products.html");

  card.Label1Click();
  TUpDateForm *form = ShownNoteForm();
  ASSERT_NE(form, nullptr);
  form->bsSkinEdit1->setText("李女士");
  form->bsSkinButton1->click();
  ASSERT_TRUE(PumpUntil([&] {
    const auto stored = group.server.Visitor(kVisitor);
    return stored && stored->name == "李女士";
  }));
  const auto stored = group.server.Visitor(kVisitor);
  EXPECT_EQ(stored->ip, "127.0.0.1") << "the rest of the record as it was";
  EXPECT_EQ(stored->page, "http://127.0.0.1/products.html");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
