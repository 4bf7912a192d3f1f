#include "servers/messaging/file_relay.h"

#include "servers/messaging/tests/record_body.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/file_transfer_records.h"

#include <gtest/gtest.h>

namespace zarvelin::messaging {
namespace {

using testing::Addressed;
using testing::RecordBody;

TEST(FileRelay, RecordsGoByteForByteToTheUserAtZero) {
  TFileOffer offer;
  offer.ReceiverId = 2;
  offer.SenderId = 1;
  offer.TaskId = "1_2_K_3";
  offer.LocalIP = "192.168.0.2";
  offer.LocalPort = 4444;
  TFileReply reply;
  reply.SenderId = 1;
  reply.Accepted = true;
  reply.LocalIP = "192.168.0.3";
  reply.LocalPort = 5555;
  struct Row {
    std::uint8_t code;
    std::vector<std::uint8_t> body;
    std::int32_t from;
    std::int32_t to;
  };
  const Row rows[] = {
      {cmdFileOffer, RecordBody(offer), 1, 2},
      {cmdFileReply, RecordBody(reply), 2, 1},
      {cmdFileCancel, RecordBody(TFileCancel{2, "t"}), 1, 2},
      {cmdFileInterrupt, RecordBody(TFileInterrupt{2, 1, "t"}), 1, 2},
      {cmdFileFinished, RecordBody(TFileFinished{1, 2, "t"}), 2, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.code));
    EXPECT_TRUE(IsFileControlCode(r.code));
    auto route = RouteFileRecord(r.code, r.body, r.from);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->receiver, r.to);
    EXPECT_EQ(route->body, r.body);
  }
  // 156 names the receiver at +4: only the receiver may send it.
  EXPECT_FALSE(RouteFileRecord(cmdFileFinished, RecordBody(TFileFinished{1, 2, "t"}), 1));
}

TEST(FileRelay, DropsForgedSendersAndWrongSizes) {
  TFileOffer offer;
  offer.ReceiverId = 2;
  offer.SenderId = 7;
  std::string error;
  EXPECT_FALSE(RouteFileRecord(cmdFileOffer, RecordBody(offer), 1, {}, 0, &error));
  EXPECT_EQ(error, "another user named as the sender");
  EXPECT_FALSE(RouteFileRecord(cmdFileInterrupt, RecordBody(TFileInterrupt{2, 7, "t"}), 1));
  auto body = RecordBody(TFileCancel{2, "t"});
  body.push_back(0);
  EXPECT_FALSE(RouteFileRecord(cmdFileCancel, body, 1));
  EXPECT_FALSE(IsFileControlCode(cmdFileChunk));
  EXPECT_FALSE(RouteFileRecord(152, std::vector<std::uint8_t>(1448), 1));
}

TEST(FileRelay, ForcedRelayRewritesTheLocalEndpointOnly) {
  const auto offer = Addressed<TFileOffer>(1, 2, {"192.168.0.2", 4444, "8.8.4.4", 6666});
  auto route = RouteFileRecord(cmdFileOffer, RecordBody(offer), 1, "127.0.0.1", 9);
  ASSERT_TRUE(route);
  const auto got = *TryDecodeRecord<TFileOffer>(route->body);
  EXPECT_EQ(got.LocalIP, "127.0.0.1");
  EXPECT_EQ(got.LocalPort, 9);
  EXPECT_EQ(got.PublicIP, "8.8.4.4");
  EXPECT_EQ(got.PublicPort, 6666);

  TFileReply reply;
  reply.SenderId = 1;
  reply.LocalIP = "192.168.0.3";
  reply.LocalPort = 5555;
  reply.PublicIP = "1.1.1.1";
  auto r = RouteFileRecord(cmdFileReply, RecordBody(reply), 2, "127.0.0.1", 9);
  ASSERT_TRUE(r);
  const auto rg = *TryDecodeRecord<TFileReply>(r->body);
  EXPECT_EQ(rg.LocalIP, "127.0.0.1");
  EXPECT_EQ(rg.LocalPort, 9);
  EXPECT_EQ(rg.PublicIP, "1.1.1.1");
  // Other records are not touched.
  const auto cancel = RecordBody(TFileCancel{2, "t"});
  EXPECT_EQ(RouteFileRecord(cmdFileCancel, cancel, 1, "127.0.0.1", 9)->body, cancel);
}

} // namespace
} // namespace zarvelin::messaging
