// The links of the media session boxes: which kind's session each word
// reaches and the step it asks for; the file words reach none.
#include "client/media/media_handshakes.h"

#include <gtest/gtest.h>

namespace zarvelin {
namespace {

TEST(SessionLinks, EachBoxWordNamesItsKindAndStep) {
  struct Case {
    ChatLinkWord word;
    TMediaKind kind;
    TSessionStep step;
  };
  const Case cases[] = {
      {ChatLinkWord::VHAccept, TMediaKind::Video, TSessionStep::Accept},
      {ChatLinkWord::VHdecline, TMediaKind::Video, TSessionStep::Refuse},
      {ChatLinkWord::VHCancel, TMediaKind::Video, TSessionStep::Cancel},
      {ChatLinkWord::VHStop, TMediaKind::Video, TSessionStep::Stop},
      {ChatLinkWord::AHAccept, TMediaKind::Voice, TSessionStep::Accept},
      {ChatLinkWord::AHdecline, TMediaKind::Voice, TSessionStep::Refuse},
      {ChatLinkWord::AHCancel, TMediaKind::Voice, TSessionStep::Cancel},
      {ChatLinkWord::AHStop, TMediaKind::Voice, TSessionStep::Stop},
      {ChatLinkWord::RHAccept, TMediaKind::Screen, TSessionStep::Accept},
      {ChatLinkWord::RHdecline, TMediaKind::Screen, TSessionStep::Refuse},
      {ChatLinkWord::RHCancel, TMediaKind::Screen, TSessionStep::Cancel},
      {ChatLinkWord::RHStop, TMediaKind::Screen, TSessionStep::Stop},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.word));
    const auto link = SessionLinkOf(c.word);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->Kind, c.kind);
    EXPECT_EQ(link->Step, c.step);
  }
  for (ChatLinkWord word : {ChatLinkWord::TFCancel, ChatLinkWord::TFAccept, ChatLinkWord::TFdecline,
                            ChatLinkWord::TFStop, ChatLinkWord::File}) {
    SCOPED_TRACE(static_cast<int>(word));
    EXPECT_FALSE(SessionLinkOf(word).has_value());
  }
}

} // namespace
} // namespace zarvelin
