// What the server passes on of the media-session control records.
#include "servers/messaging/session_relay.h"

#include "servers/messaging/tests/record_body.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/frame_table.h"
#include "shared/protocol/media_session_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarvelin::messaging {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Addressed;
using testing::RecordBody;
using testing::SenderEndpoints;

// One body of every relayed code from 10001 to 10002, with the local
// endpoint 192.168.0.5:4000 and the public one 203.0.113.5:5000 where the
// record has them.
std::vector<std::pair<std::uint8_t, Bytes>> EveryRelayedBody() {
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  // The receiver comes first and the sender second; the routing test below counts on 10002 as the
  // receiver and 10001 as the logged-in sender.
  TSessionControl c{10002, 10001};
  // These six codes share one record layout, so a single encoded control serves them all and just
  // the code differs.
  for (std::uint8_t code : {cmdAudioCancel, cmdAudioStop, cmdVideoCancel, cmdVideoStop,
                            cmdScreenCancel, cmdScreenStop}) {
    out.emplace_back(code, RecordBody(c));
  }
  const TChatMembers members = *MakeChatMembers({10001, 10002});
  const SenderEndpoints at{"192.168.0.5", 4000, "203.0.113.5", 5000};
  auto ai = Addressed<TAudioInvite>(10001, 10002, at);
  ai.Members = members;
  out.emplace_back(cmdAudioInvite, RecordBody(ai));
  auto mr = Addressed<TMediaReply>(10001, 10002, at);
  mr.Accept = 1;
  out.emplace_back(cmdAudioReply, RecordBody(mr));
  // The audio and the screen reply have the same record type, so the same body goes out under both
  // codes.
  out.emplace_back(cmdScreenReply, RecordBody(mr));
  auto vi = Addressed<TVideoInvite>(10001, 10002, at);
  vi.Members = members;
  out.emplace_back(cmdVideoInvite, RecordBody(vi));
  auto vr = Addressed<TVideoReply>(10001, 10002, at);
  vr.Accept = 1;
  out.emplace_back(cmdVideoReply, RecordBody(vr));
  TVideoFormat vf;
  vf.ReceiverId = 10002;
  vf.SenderId = 10001;
  // One nonzero byte in the header lets the later body comparison notice a header that was cleared
  // or left out.
  vf.CaptureHeader[0] = 40;
  out.emplace_back(cmdVideoFormat, RecordBody(vf));
  auto si = Addressed<TScreenInvite>(10001, 10002, at);
  si.ScreenWidth = 800;
  si.ScreenHeight = 600;
  si.Members = members;
  out.emplace_back(cmdScreenInvite, RecordBody(si));
  return out;
}

TEST(SessionRelay, EveryRelayedRecordGoesToItsReceiverUnchanged) {
  const auto all = EveryRelayedBody();
  // Six plain controls and seven records built one by one make 13. The count keeps the loop below
  // from passing on a list that lost an entry.
  ASSERT_EQ(all.size(), 13u);
  for (const auto &[code, body] : all) {
    SCOPED_TRACE(static_cast<int>(code));
    std::string error;
    auto route = RouteSessionRecord(code, body, 10001, std::nullopt, &error);
    ASSERT_TRUE(route) << error;
    EXPECT_EQ(route->receiver, 10002);
    EXPECT_EQ(route->body, body);
  }
}

TEST(SessionRelay, ForcedRelayReplacesOnlyTheSendersLocalEndpoint) {
  const UdpEndpoint discard{"127.0.0.1", 39999};
  for (const auto &[code, body] : EveryRelayedBody()) {
    SCOPED_TRACE(static_cast<int>(code));
    auto route = RouteSessionRecord(code, body, 10001, discard);
    ASSERT_TRUE(route);
    // Records without a local endpoint have no offsets here. For them a forced relay must leave
    // the body as it came.
    auto at = LocalEndpointOffsets(code);
    if (!at) {
      EXPECT_EQ(route->body, body);
      continue;
    }
    EXPECT_EQ(ReadShortString(route->body, at->ip, 15), "127.0.0.1");
    EXPECT_EQ(ReadInt32(route->body, at->port), 39999);
    // Everything else, the public endpoint too, stays as sent.
    Bytes expected = body;
    // The new text is shorter than the one sent, 9 characters against 11. Comparing whole bodies
    // therefore also checks the bytes left in the field behind the text, not just the text that is
    // read back.
    WriteShortStringRaw(expected, at->ip, 15, "127.0.0.1");
    WriteInt32(expected, at->port, 39999);
    EXPECT_EQ(route->body, expected);
    // This shows that the test's own endpoint differs from the discard one; with equal values the
    // comparison above would pass without any replacement.
    EXPECT_NE(route->body, body);
  }
}

TEST(SessionRelay, RefusesOtherSendersSizesAndCodes) {
  TSessionControl c{10002, 10001};
  // The body is valid for sender 10001, so each call that reuses it is refused for the one
  // argument that does not fit.
  const Bytes stop = RecordBody(c);
  std::string error;
  EXPECT_FALSE(RouteSessionRecord(cmdVideoStop, stop, 10003, std::nullopt, &error));
  EXPECT_EQ(error, "another user named as the sender");
  // A link has user 0 before its login, so a record sent that early matches no sender.
  EXPECT_FALSE(RouteSessionRecord(cmdVideoStop, stop, 0, std::nullopt));
  EXPECT_FALSE(RouteSessionRecord(cmdVideoInvite, stop, 10001, std::nullopt, &error));
  EXPECT_EQ(error, "wrong size");
  TSessionReport r;
  r.SenderId = 10001;
  // The sender agrees with the login here, so the refusal has to come from something other than
  // the sender check.
  EXPECT_FALSE(RouteSessionRecord(cmdSessionReport, RecordBody(r), 10001, std::nullopt, &error));
  EXPECT_FALSE(RouteSessionRecord(cmdFileCancel, Bytes(88, 0), 10001, std::nullopt));
}

} // namespace
} // namespace zarvelin::messaging
