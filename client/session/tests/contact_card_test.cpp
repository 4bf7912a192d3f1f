#include "client/session/contact_card.h"

#include "client/session/web_users.h"

#include <QLabel>

#include <gtest/gtest.h>

using namespace zarvelin;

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

TEST(ContactCard, ShowsContactOrVisitor) {
  TCardForm card;
  TUserItem u;
  u.NickName = "小王";
  u.Remark = "王经理";
  u.State = "忙碌";
  u.Signature = "开会中";
  card.ShowContact(u, QImage());
  EXPECT_EQ(card.Title(), "王经理 (小王)");
  EXPECT_EQ(card.Details(), "忙碌\n开会中");

  TWebUserPack v;
  v.DisplayName = "客户42";
  v.Record.Ip = "10.0.0.42";
  v.Record.PageUrl = "http://example.com/shop";
  card.ShowWebUser(v);
  EXPECT_EQ(card.Title(), "客户42");
  EXPECT_EQ(card.Details(), "IP: 10.0.0.42\nhttp://example.com/shop");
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
  EXPECT_EQ(card.Details().toStdString(), "联机\n" + link);
  int texts = 0;
  for (const QLabel *label : card.findChildren<QLabel *>()) {
    if (!label->text().isEmpty()) {
      ++texts;
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
  }
  EXPECT_EQ(texts, 2);

  TWebUserPack v;
  v.DisplayName = "客户42";
  v.Record.Name = picture;
  v.Record.PageUrl = "http://example.com/<b>shop</b>";
  card.ShowWebUser(v);
  EXPECT_EQ(card.Title().toStdString(), picture);
  EXPECT_EQ(card.Details(), "http://example.com/<b>shop</b>");
  for (const QLabel *label : card.findChildren<QLabel *>()) {
    if (!label->text().isEmpty()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
  }
}
