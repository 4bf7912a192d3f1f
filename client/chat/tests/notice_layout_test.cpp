/*
 * Checks, with tables of inputs and expected results, the calculations that locate clicks on the
 * notice windows and that size and fill those windows; no window is opened. The area found for a
 * click is the kind of value the click plan takes, and an address is checked either alone or
 * resolved against a page. The tests share no state and can run in any order. In the case loops an
 * EXPECT lets the remaining cases run and names the failing one.
 */
#include "client/chat/notice_layout.h"
#include "client/chat/notice_web_page.h"

#include "shared/base/gbk.h"

#include <gtest/gtest.h>

using namespace zarvelin;

// The edges belong to the areas. The notice spans x 0 to 183 and y 0 to 103, so x = 184 is outside
// it; the heading ends at x = 124, and (30, 40) lies one pixel left of the title. Inside the
// notice, a point in neither heading, title nor text counts as picture.
TEST(NoticeClick, AreasOfTheNotice) {
  struct Case {
    int x, y;
    NoticeClickArea expected;
  };
  const Case cases[] = {
      {0, 0, NoticeClickArea::Picture},        {183, 103, NoticeClickArea::Picture},
      {184, 50, NoticeClickArea::None},        {-1, 50, NoticeClickArea::None},
      {44, 13, NoticeClickArea::Heading},      {124, 27, NoticeClickArea::Heading},
      {125, 27, NoticeClickArea::Picture},     {31, 35, NoticeClickArea::TitleOrText},
      {167, 51, NoticeClickArea::TitleOrText}, {30, 40, NoticeClickArea::Picture},
      {9, 69, NoticeClickArea::TitleOrText},   {177, 88, NoticeClickArea::TitleOrText},
      {100, 60, NoticeClickArea::Picture}, // between title and text
      {100, 95, NoticeClickArea::Picture}, // below the text
  };
  for (const Case &c : cases) {
    EXPECT_EQ(NoticeClickAreaAt(c.x, c.y), c.expected) << c.x << "," << c.y;
  }
}

TEST(NoticeClick, WhatEachClickDoes) {
  struct Case {
    NoticeClickArea area;
    bool hasChat;
    std::int32_t userId;
    NoticeClickPlan expected;
  };
  // The three values of a plan are whether the chat window comes forward, the contact whose chat
  // is opened, with 0 for none, and whether the notice closes. With both a chat window and contact
  // 77, a click on the picture does both.
  const Case cases[] = {
      // Neither chat window nor contact: any click only closes.
      {NoticeClickArea::Picture, false, 0, {false, 0, true}},
      {NoticeClickArea::TitleOrText, false, 0, {false, 0, true}},
      // A message notice brings its chat window forward from anywhere.
      {NoticeClickArea::Picture, true, 0, {true, 0, true}},
      {NoticeClickArea::TitleOrText, true, 0, {true, 0, true}},
      // A contact notice opens the chat only from the picture.
      {NoticeClickArea::Picture, false, 1234, {false, 1234, true}},
      {NoticeClickArea::TitleOrText, false, 1234, {false, 0, true}},
      {NoticeClickArea::Picture, true, 77, {true, 77, true}},
      // The heading has no click action.
      {NoticeClickArea::Heading, true, 1234, {false, 0, false}},
      {NoticeClickArea::None, true, 1234, {false, 0, false}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(PlanNoticeClick(c.area, c.hasChat, c.userId), c.expected)
        << static_cast<int>(c.area) << " chat=" << c.hasChat << " user=" << c.userId;
  }
}

TEST(SystemNoticeLayout, SizedToTheTextWithFixedMarginsAndTitleCentred) {
  struct Case {
    int textW, textH, titleW;
    SystemNoticeGeometry expected;
  };
  // Width is text + 35, height text + 120, and the title starts at half the remaining width,
  // rounded down: 600 by 96 with a title of 56 gives 635, 216 and 579 / 2 = 289. A title of 200
  // over a text of 40 needs 200 + 2 * 5 = 210, more than 75, so the title sets the width.
  const Case cases[] = {
      {600, 96, 56, {635, 216, 289}},
      {171, 37, 56, {206, 157, 75}},
      {100, 16, 57, {135, 136, 39}}, // (135 - 57) / 2 = 39
      {100, 16, 58, {135, 136, 38}}, // (135 - 58) / 2 = 38.5 -> 38
      // A title wider than the text keeps its 5 px margins instead of being cut.
      {40, 16, 200, {210, 136, 5}},
      {0, 0, 0, {35, 120, 17}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(LayoutSystemNotice(c.textW, c.textH, c.titleW), c.expected)
        << c.textW << "x" << c.textH << " title " << c.titleW;
  }
}

TEST(WebNoticePage, OnlyAbsoluteHttpAndHttpsAddressesAreFetched) {
  struct Case {
    const char *address;
    const char *expected; // nullptr: refused
  };
  // Accepted addresses come back trimmed, with scheme and host in lower case. One that lacks a
  // scheme or a host is refused, as there is no page here to complete it.
  const Case cases[] = {
      {"http://notice.example/a.html", "http://notice.example/a.html"},
      {"https://notice.example:8443/x?y=1", "https://notice.example:8443/x?y=1"},
      {"HTTP://Notice.Example/", "http://notice.example/"},
      {"  http://notice.example/  ", "http://notice.example/"},
      {"file:///etc/passwd", nullptr},
      {"ftp://notice.example/a", nullptr},
      {"javascript:alert(1)", nullptr},
      {"data:text/html,<b>x</b>", nullptr},
      {"about:blank", nullptr},
      {"/relative/page.html", nullptr},
      {"notice.example/a.html", nullptr},
      {"http:///nohost", nullptr},
      {"", nullptr},
  };
  for (const Case &c : cases) {
    const auto url = WebNoticeAddress(QString::fromUtf8(c.address));
    if (c.expected == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.address;
    } else {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(url.has_value()) << c.address;
      EXPECT_EQ(url->toString().toStdString(), c.expected);
    }
  }
}

TEST(WebNoticePage, LinksAndPicturesResolveAgainstThePageButKeepToHttp) {
  const QUrl base(QStringLiteral("http://notice.example/news/today.html"));
  struct Case {
    const char *address;
    const char *expected;
  };
  // A relative name replaces today.html, so pic/a.png lands under /news/, and a leading // takes
  // over just the page's scheme. An address with its own scheme ignores the page, so file and
  // javascript are still refused.
  const Case cases[] = {
      {"pic/a.png", "http://notice.example/news/pic/a.png"},
      {"/b.gif", "http://notice.example/b.gif"},
      {"//cdn.example/c.jpg", "http://cdn.example/c.jpg"},
      {"https://other.example/d", "https://other.example/d"},
      {"file:///home/user/secret.png", nullptr},
      {"javascript:void(0)", nullptr},
  };
  for (const Case &c : cases) {
    const auto url = WebNoticeAddress(base, QString::fromUtf8(c.address));
    if (c.expected == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.address;
    } else {
      ASSERT_TRUE(url.has_value()) << c.address;
      EXPECT_EQ(url->toString().toStdString(), c.expected);
    }
  }
}

TEST(WebNoticePage, SizeIsLimitedLikeTheRecordSays) {
  // Each side is limited by itself, the width to 100..700 and the height to 100..500.
  EXPECT_EQ(ClampWebNoticeSize(688, 446), (WebNoticeSize{688, 446}));
  EXPECT_EQ(ClampWebNoticeSize(0, 0), (WebNoticeSize{100, 100}));
  EXPECT_EQ(ClampWebNoticeSize(-5000, 99), (WebNoticeSize{100, 100}));
  EXPECT_EQ(ClampWebNoticeSize(701, 501), (WebNoticeSize{700, 500}));
  EXPECT_EQ(ClampWebNoticeSize(INT32_MAX, INT32_MIN), (WebNoticeSize{700, 100}));
}

TEST(WebNoticePage, CharacterSetFromHeaderThenPageThenGuess) {
  // The guess without a declaration needs a text whose GBK bytes aren't valid UTF-8. The first two
  // characters alone wouldn't do: in GBK they are CF B5 CD B3, which also reads as UTF-8. The
  // third, B9 AB, breaks it.
  const std::string text = "系统公告：今晚维护";
  const std::string gbk = Utf8ToGbk(text);
  const QByteArray gbkBytes(gbk.data(), static_cast<qsizetype>(gbk.size()));
  const QByteArray utf8Bytes(text.data(), static_cast<qsizetype>(text.size()));
  const QString expected = QString::fromStdString(text);

  EXPECT_EQ(DecodeWebNoticePage(gbkBytes, "text/html; charset=GB2312"), expected);
  EXPECT_EQ(DecodeWebNoticePage(gbkBytes, "text/html; charset=\"gbk\""), expected);
  EXPECT_EQ(DecodeWebNoticePage(utf8Bytes, "text/html;charset=utf-8"), expected);
  // No header: the page's own declaration.
  const QByteArray metaGbk =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">" +
      gbkBytes;
  // The markup stays in the decoded page, so just its end is compared.
  EXPECT_TRUE(DecodeWebNoticePage(metaGbk, "text/html").endsWith(expected));
  const QByteArray metaUtf8 = "<meta charset='utf-8'>" + utf8Bytes;
  EXPECT_TRUE(DecodeWebNoticePage(metaUtf8, "").endsWith(expected));
  // No declaration at all: valid UTF-8 is read as such, anything else as GBK.
  EXPECT_EQ(DecodeWebNoticePage(utf8Bytes, ""), expected);
  EXPECT_EQ(DecodeWebNoticePage(gbkBytes, ""), expected);
  // A name that no decoder knows falls back to the guess.
  EXPECT_EQ(DecodeWebNoticePage(utf8Bytes, "text/html; charset=x-made-up"), expected);
}
