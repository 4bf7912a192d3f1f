// The links of the media session boxes: which kind's session each word
// reaches and the step it asks for; the file words reach none.
#include "client/media/media_handshakes.h"

#include <gtest/gtest.h>

#include <array>

namespace zarvelin {
namespace {

TEST(SessionLinks, EachBoxWordNamesItsKindAndStep) {
  // Each kind's words for accept, refuse, cancel and stop.
  struct Case {
    TMediaKind kind;
    std::array<ChatLinkWord, 4> words;
  };
  const Case cases[] = {
      {TMediaKind::Video,
       {ChatLinkWord::VHAccept, ChatLinkWord::VHdecline, ChatLinkWord::VHCancel,
        ChatLinkWord::VHStop}},
      {TMediaKind::Voice,
       {ChatLinkWord::AHAccept, ChatLinkWord::AHdecline, ChatLinkWord::AHCancel,
        ChatLinkWord::AHStop}},
      {TMediaKind::Screen,
       {ChatLinkWord::RHAccept, ChatLinkWord::RHdecline, ChatLinkWord::RHCancel,
        ChatLinkWord::RHStop}},
  };
  const TSessionStep steps[] = {TSessionStep::Accept, TSessionStep::Refuse, TSessionStep::Cancel,
                                TSessionStep::Stop};
  for (const Case &c : cases) {
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      SCOPED_TRACE(static_cast<int>(c.words[i]));
      const auto link = SessionLinkOf(c.words[i]);
      ASSERT_TRUE(link.has_value());
      EXPECT_EQ(link->Kind, c.kind);
      EXPECT_EQ(link->Step, steps[i]);
    }
  }
  for (ChatLinkWord word : {ChatLinkWord::TFCancel, ChatLinkWord::TFAccept, ChatLinkWord::TFdecline,
                            ChatLinkWord::TFStop, ChatLinkWord::File}) {
    SCOPED_TRACE(static_cast<int>(word));
    EXPECT_FALSE(SessionLinkOf(word).has_value());
  }
}

} // namespace
} // namespace zarvelin
