/*
 * Checks the contact card and the visitor note form through their visible text, their callbacks
 * and the bytes they send. Placement and outline are plain functions tested without a window. The
 * card is filled for a contact or a web visitor, and that last fill decides where its clicks go. A
 * click on a visitor's name fetches his record, opens the note form on it and ends in a packet
 * whose record starts at byte 9.
 */
#include "client/session/forms/contact_card.h"

#include "client/session/forms/visitor_note_form.h"
#include "client/session/web_users.h"
#include "shared/base/gbk.h"
#include "test_artifacts.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace zarvelin;

// The card goes left of the main window at x = main.x - card width, here 500 - 240 = 260, and is
// centred on the pointer, 300 - 96 / 2 = 252. A pointer at 30 would give -18, which becomes 0. The
// left place must be greater than 0, otherwise the card starts at the window's right edge: 240 +
// 200 = 440.
TEST(ContactCard, SitsBesideTheMainWindowAtThePointer) {
  struct Case {
    QPoint cursor;
    QRect main;
    QPoint at;
  };
  const QSize card(240, 96);
  const Case cases[] = {
      {{600, 300}, {500, 100, 200, 500}, {260, 252}}, // room on the left
      {{600, 30}, {500, 100, 200, 500}, {260, 0}},    // never above the screen
      {{150, 300}, {100, 100, 200, 500}, {300, 252}}, // no room: on the right
      {{150, 300}, {240, 100, 200, 500}, {440, 252}}, // left edge would be 0: on the right
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CardPosition(c.cursor, card, c.main), c.at) << c.cursor.x() << "," << c.main.x();
  }
}

TEST(ContactCard, ShapeHoldsTheMiddleNotTheCutCorners) {
  const QRegion mask = CardMask();
  EXPECT_TRUE(mask.contains(QPoint(92, 50)));
  EXPECT_FALSE(mask.contains(QPoint(0, 0)));
  // The card is 184 wide, so its columns run from 0 to 183 and x = 184 lies just past the edge.
  EXPECT_FALSE(mask.contains(QPoint(184, 0)));
  EXPECT_EQ(CardOutline().size(), 36);
  TCardForm card;
  EXPECT_EQ(card.size(), QSize(184, 104));
  // The form has to apply the mask itself; a correct CardMask() alone would leave the window
  // rectangular.
  EXPECT_TRUE(card.mask().contains(QPoint(92, 50)));
  EXPECT_FALSE(card.mask().contains(QPoint(0, 0)));
}

TEST(ContactCard, ShowsContactOrVisitor) {
  TCardForm card;
  TUserItem u;
  u.UserId = 20001;
  u.NickName = "小王";
  u.Remark = "王经理";
  u.State = "忙碌";
  u.Signature = "开会中\r\n勿扰";
  card.ShowContact(u, QImage());
  EXPECT_EQ(card.CardTag(), 0);
  EXPECT_EQ(card.NameTag(), 20001);
  EXPECT_EQ(card.Title(), "小王");
  // The signature keeps its own line break and gets one more at the end; the state is in neither
  // text.
  EXPECT_EQ(card.Details(), "开会中\r\n勿扰\r\n");

  TWebUserPack v;
  v.DisplayName = "客户42";
  v.Record.VisitorId = 42;
  v.Record.Name = "   ";
  v.Record.PageUrl = "http://example.com/shop";
  v.Country = "本机地址";
  v.Area = "回环地址";
  card.ShowWebUser(v);
  EXPECT_EQ(card.CardTag(), 1);
  EXPECT_EQ(card.NameTag(), 42);
  // A blank annotated name shows the display name; no e-mail and no office
  // telephone give the place and page lines.
  EXPECT_EQ(card.Title(), "客户42");
  EXPECT_EQ(card.Details(), "来自：本机地址  回环地址\r\n访问页面：http://example.com/shop\r\n");
  zarvelin::testing::SaveWindowPicture(card, "card_visitor");

  // The place and page values are still set in v, so their absence below shows that the contact
  // lines replace them.
  v.Record.Name = "张先生";
  v.Record.Email = "z@example.org";
  v.Record.OfficePhone = "010-1";
  v.Record.Mobile = "138";
  card.ShowWebUser(v);
  EXPECT_EQ(card.Title(), "张先生");
  EXPECT_EQ(card.Details(), "E_Mail:z@example.org\r\n办公电话:010-1\r\n手机:138\r\n");
}

TEST(ContactCard, ClicksReachTheirActions) {
  TCardForm card;
  std::vector<std::string> calls;
  card.Actions.ShowContactInfo = [&](std::int32_t id) {
    calls.push_back("info " + std::to_string(id));
  };
  card.Actions.OpenChat = [&](std::int32_t id, bool visitor) {
    calls.push_back("chat " + std::to_string(id) + (visitor ? " web" : ""));
  };
  card.Actions.OpenVideoChat = [&](std::int32_t id, bool visitor) {
    calls.push_back("video " + std::to_string(id) + (visitor ? " web" : ""));
  };
  std::vector<std::vector<std::uint8_t>> sent;
  card.Actions.SendPacket = [&](const std::vector<std::uint8_t> &p) { sent.push_back(p); };
  // FindWebUser captures this by reference, so setting it later turns the same click from "left"
  // into "found".
  bool known = false;
  TWebUserPack v;
  v.Record.VisitorId = 5001;
  v.DisplayName = "客户5001";
  card.Actions.FindWebUser = [&](std::int32_t id) -> std::optional<std::vector<std::uint8_t>> {
    calls.push_back("find " + std::to_string(id));
    if (!known) {
      return std::nullopt;
    }
    const auto bytes = EncodeRecord(v.Record);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  TUserItem u;
  u.UserId = 20001;
  card.ShowContact(u, QImage());
  card.Label1Click();
  card.Image3Click();
  card.Image4Click();
  // The same card is filled again, so the clicks must now carry the visitor's id and the visitor
  // flag instead of 20001.
  card.ShowWebUser(v);
  card.Image3Click();
  card.Label1Click(); // the visitor has left: nothing opens
  EXPECT_EQ(calls, (std::vector<std::string>{"info 20001", "chat 20001", "video 20001",
                                             "chat 5001 web", "find 5001"}));
  known = true;
  card.Label1Click();
  TUpDateForm *form = nullptr;
  // The card hands out no pointer to the form it opens, so it is looked up among the application's
  // top-level windows. It is modal, yet the click has already returned.
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (auto *f = qobject_cast<TUpDateForm *>(w); f != nullptr && f->isVisible()) {
      form = f;
    }
  }
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isModal());
  form->bsSkinEdit1->setText("新名字");
  form->bsSkinButton1Click();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 593u);
  EXPECT_EQ(TryDecodeRecord<TWebUserRecord>(std::span(sent[0]).subspan(9))->Name, "新名字");
  // No event loop runs in the test, so pending deleteLater() calls are carried out by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(VisitorNote, SevenFieldsAtTheirOffsetsOtherBytesAsReceived) {
  // A received record with every byte set, so that a stray write shows.
  std::vector<std::uint8_t> raw(TWebUserRecord::kSize);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Neighbouring bytes differ by 7 and wrap at 256: index 36 gives 255, index 37 gives 6. A byte
    // shifted by one place therefore shows.
    raw[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  // Valid short strings where the seven fields live.
  const std::pair<std::size_t, std::size_t> fields[] = {{240, 20}, {209, 30}, {285, 20}, {282, 2},
                                                        {261, 20}, {306, 20}, {327, 255}};
  // Each field is a length byte followed by its capacity, so the seven lie end to end: 209 + 1 +
  // 30 = 240, 240 + 1 + 20 = 261, and so on up to 582.
  for (const auto &[offset, capacity] : fields) {
    // Length 0 makes an empty string. The pattern would leave 147 at offset 240, more than the 20
    // bytes that field holds.
    raw[offset] = 0;
  }
  TVisitorNote note;
  note.Name = "name";
  note.Email = "e@x.org";
  note.OfficePhone = "office";
  note.Sex = "女";
  note.Mobile = "mobile";
  note.HomePhone = "home";
  // Longer than the 255 bytes a one-byte length can describe, so the tail must be cut.
  note.Notes = std::string(300, 'n');
  const std::vector<std::uint8_t> record = ApplyVisitorNote(raw, note);
  const std::vector<std::uint8_t> packet = BuildWebUserNotePacket(record);
  ASSERT_EQ(packet.size(), 593u);
  EXPECT_EQ(packet[8], 0xEC);
  const std::uint8_t *body = packet.data() + 9;
  auto field = [&](std::size_t offset) {
    return std::string(reinterpret_cast<const char *>(body + offset + 1), body[offset]);
  };
  EXPECT_EQ(field(240), "name");
  EXPECT_EQ(field(209), "e@x.org");
  EXPECT_EQ(field(285), "office");
  // The text travels as GBK, where this character takes 2 bytes and just fills the field; in UTF-8
  // it would take 3.
  EXPECT_EQ(field(282), Utf8ToGbk("女"));
  EXPECT_EQ(field(261), "mobile");
  EXPECT_EQ(field(306), "home");
  EXPECT_EQ(field(327), std::string(255, 'n'));
  // Every byte outside the seven fields is as received.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    bool inField = false;
    for (const auto &[offset, capacity] : fields) {
      // The upper bound is inclusive because of the length byte: the field at 240 covers 240 to
      // 260.
      inField = inField || (i >= offset && i <= offset + capacity);
    }
    if (!inField) {
      ASSERT_EQ(body[i], raw[i]) << "offset " << i;
    }
  }
}

TEST(VisitorNote, FormStartsFromTheRecordAndCutsOnCharacters) {
  TWebUserRecord r;
  r.VisitorId = 5001;
  r.Name = "<b>张</b>";
  // Not a value the box ends up showing: it falls back to 男, and that is what gets sent.
  r.Sex = "保密";
  const auto bytes = EncodeRecord(r);
  std::vector<std::vector<std::uint8_t>> sent;
  TUpDateForm form(nullptr, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                   [&](const std::vector<std::uint8_t> &p) { sent.push_back(p); });
  EXPECT_EQ(form.windowTitle(), QStringLiteral("备注访客信息"));
  EXPECT_EQ(form.size(), QSize(572, 303));
  EXPECT_EQ(form.bsSkinEdit1->text(), QStringLiteral("<b>张</b>"));
  EXPECT_EQ(form.bsSkinComboBox1->currentText(), QStringLiteral("男"));
  // 11 Chinese characters (22 bytes) into a 20-byte field: 10 kept.
  form.bsSkinEdit1->setText(QStringLiteral("一二三四五六七八九十百"));
  zarvelin::testing::SaveWindowPicture(form, "visitor_note_form");
  // The second button must send nothing. The form object stays usable, so the first button can be
  // tried on it next.
  form.bsSkinButton2->click();
  EXPECT_TRUE(sent.empty());
  form.bsSkinButton1->click();
  ASSERT_EQ(sent.size(), 1u);
  const auto back = TryDecodeRecord<TWebUserRecord>(std::span(sent[0]).subspan(9));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, "一二三四五六七八九十");
  EXPECT_EQ(back->Sex, "男");
  // The form does not edit the id; it has to come through from the bytes the form was opened with.
  EXPECT_EQ(back->VisitorId, 5001);
}

TEST(ContactCard, PeerTextShowsAsWrittenNeverAsMarkup) {
  // Every text label of the card is plain text: a signature that is a
  // file link, a nickname that is a heading, a page address with a picture
  // tag show as the peer wrote them.
  const std::string link = "<a href=\"file:///etc/passwd\">LOCAL</a>";
  const std::string heading = "<h1><font color=red>BOB</font></h1>";
  const std::string picture = "<img src=/dev/zero>";
  TCardForm card;
  TUserItem u;
  u.NickName = heading;
  u.State = "联机";
  u.Signature = link;
  card.ShowContact(u, QImage());
  EXPECT_EQ(card.Title().toStdString(), heading);
  EXPECT_EQ(card.Details().toStdString(), link + "\r\n");
  // QLabel's default format guesses rich text from tags, so the format itself is checked as well
  // as the text. Labels without text are skipped.
  for (const QLabel *label : card.findChildren<QLabel *>()) {
    if (!label->text().isEmpty()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
  }

  TWebUserPack v;
  v.DisplayName = "客户42";
  v.Record.Name = picture;
  v.Record.PageUrl = "http://example.com/<b>shop</b>";
  card.ShowWebUser(v);
  EXPECT_EQ(card.Title().toStdString(), picture);
  // Without country and area the two separating blanks remain.
  EXPECT_EQ(card.Details(), "来自：  \r\n访问页面：http://example.com/<b>shop</b>\r\n");
  // Checked again because the visitor fill may put text into labels that were empty for the
  // contact.
  for (const QLabel *label : card.findChildren<QLabel *>()) {
    if (!label->text().isEmpty()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
  }
}
