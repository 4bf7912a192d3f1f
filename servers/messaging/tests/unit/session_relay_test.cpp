// What the server passes on of the media-session control records.
#include "servers/messaging/session_relay.h"

#include "shared/protocol/command_codes.h"
#include "shared/protocol/frame_table.h"
#include "shared/protocol/media_session_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarvelin::messaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <class R> Bytes Body(const R &r) {
  auto a = EncodeRecord(r);
  return Bytes(a.begin(), a.end());
}

// One body of every relayed code from 10001 to 10002, local endpoint
// 192.168.0.5:4000 and public 203.0.113.5:5000 where the record has them.
std::vector<std::pair<std::uint8_t, Bytes>> EveryRelayedBody() {
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  TSessionControl c{10002, 10001};
  for (std::uint8_t code : {cmdAudioCancel, cmdAudioStop, cmdVideoCancel, cmdVideoStop,
                            cmdScreenCancel, cmdScreenStop}) {
    out.emplace_back(code, Body(c));
  }
  TAudioInvite ai;
  ai.ReceiverId = 10002;
  ai.SenderId = 10001;
  ai.Members = *MakeChatMembers({10001, 10002});
  ai.LocalIP = "192.168.0.5";
  ai.LocalPort = 4000;
  ai.PublicIP = "203.0.113.5";
  ai.PublicPort = 5000;
  out.emplace_back(cmdAudioInvite, Body(ai));
  TMediaReply mr;
  mr.ReceiverId = 10002;
  mr.SenderId = 10001;
  mr.Accept = 1;
  mr.LocalIP = ai.LocalIP;
  mr.LocalPort = 4000;
  mr.PublicIP = ai.PublicIP;
  mr.PublicPort = 5000;
  out.emplace_back(cmdAudioReply, Body(mr));
  out.emplace_back(cmdScreenReply, Body(mr));
  TVideoInvite vi;
  vi.ReceiverId = 10002;
  vi.SenderId = 10001;
  vi.Members = ai.Members;
  vi.LocalIP = ai.LocalIP;
  vi.LocalPort = 4000;
  vi.PublicIP = ai.PublicIP;
  vi.PublicPort = 5000;
  out.emplace_back(cmdVideoInvite, Body(vi));
  TVideoReply vr;
  vr.ReceiverId = 10002;
  vr.SenderId = 10001;
  vr.Accept = 1;
  vr.LocalIP = ai.LocalIP;
  vr.LocalPort = 4000;
  vr.PublicIP = ai.PublicIP;
  vr.PublicPort = 5000;
  out.emplace_back(cmdVideoReply, Body(vr));
  TVideoFormat vf;
  vf.ReceiverId = 10002;
  vf.SenderId = 10001;
  vf.CaptureHeader[0] = 40;
  out.emplace_back(cmdVideoFormat, Body(vf));
  TScreenInvite si;
  si.ReceiverId = 10002;
  si.SenderId = 10001;
  si.ScreenWidth = 800;
  si.ScreenHeight = 600;
  si.Members = ai.Members;
  si.LocalIP = ai.LocalIP;
  si.LocalPort = 4000;
  si.PublicIP = ai.PublicIP;
  si.PublicPort = 5000;
  out.emplace_back(cmdScreenInvite, Body(si));
  return out;
}

TEST(SessionRelay, EveryRelayedRecordGoesToItsReceiverUnchanged) {
  const auto all = EveryRelayedBody();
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
    auto at = LocalEndpointOffsets(code);
    if (!at) {
      EXPECT_EQ(route->body, body);
      continue;
    }
    EXPECT_EQ(ReadShortString(route->body, at->ip, 15), "127.0.0.1");
    EXPECT_EQ(ReadInt32(route->body, at->port), 39999);
    // Everything else, the public endpoint too, stays as sent.
    Bytes expected = body;
    WriteShortStringRaw(expected, at->ip, 15, "127.0.0.1");
    WriteInt32(expected, at->port, 39999);
    EXPECT_EQ(route->body, expected);
    EXPECT_NE(route->body, body);
  }
}

TEST(SessionRelay, RefusesOtherSendersSizesAndCodes) {
  TSessionControl c{10002, 10001};
  const Bytes stop = Body(c);
  std::string error;
  EXPECT_FALSE(RouteSessionRecord(cmdVideoStop, stop, 10003, std::nullopt, &error));
  EXPECT_EQ(error, "another user named as the sender");
  EXPECT_FALSE(RouteSessionRecord(cmdVideoStop, stop, 0, std::nullopt));
  EXPECT_FALSE(RouteSessionRecord(cmdVideoInvite, stop, 10001, std::nullopt, &error));
  EXPECT_EQ(error, "wrong size");
  TSessionReport r;
  r.SenderId = 10001;
  EXPECT_FALSE(RouteSessionRecord(cmdSessionReport, Body(r), 10001, std::nullopt, &error));
  EXPECT_FALSE(RouteSessionRecord(cmdFileCancel, Bytes(88, 0), 10001, std::nullopt));
}

} // namespace
} // namespace zarvelin::messaging
