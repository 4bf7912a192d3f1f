/*
 * Checks the two decisions behind relaying a file record: where it goes, and whether an earlier
 * offer permits it. RouteFileRecord takes the code, the body and the id of the user who sent it,
 * and gives a receiver with the body to pass on, or nothing. CheckAgainstOffers compares replies
 * and cancels with the offers held in RelayedOffers, which it fills itself when an offer is
 * delivered. The tests call these directly on packed records, so no server or connection is
 * involved.
 */
#include "servers/messaging/file_relay.h"

#include "servers/messaging/tests/record_body.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/file_transfer_records.h"

#include <gtest/gtest.h>

namespace zarvelin::messaging {
namespace {

using testing::Addressed;
using testing::RecordBody;

// The fields left unset in a record travel too, since the whole packed body is compared.
TEST(FileRelay, RecordsGoByteForByteToTheUserAtZero) {
  TFileOffer offer;
  offer.ReceiverId = 2;
  offer.SenderId = 1;
  offer.TaskId = "1_2_K_3";
  offer.LocalIP = "192.168.0.2";
  offer.LocalPort = 4444;
  TFileReply reply;
  // In a reply SenderId is the sender of the file, not of the reply: user 2 answers and the record
  // goes to user 1.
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
  // The last column is the id each record names first. TFileFinished{1, 2, "t"} sent by 2
  // therefore goes to 1, while the offer from 1 goes to 2.
  const Row rows[] = {
      {cmdFileOffer, RecordBody(offer), 1, 2},
      {cmdFileReply, RecordBody(reply), 2, 1},
      {cmdFileCancel, RecordBody(TFileCancel{2, "t"}), 1, 2},
      {cmdFileInterrupt, RecordBody(TFileInterrupt{2, 1, "t"}), 1, 2},
      {cmdFileFinished, RecordBody(TFileFinished{1, 2, "t"}), 2, 1},
  };
  for (const Row &r : rows) {
    // Cast to int because a std::uint8_t would be printed as a character.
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
  // User 1 sends the offer below, so naming 7 as its sender makes it a forgery.
  offer.SenderId = 7;
  std::string error;
  EXPECT_FALSE(RouteFileRecord(cmdFileOffer, RecordBody(offer), 1, {}, 0, &error));
  EXPECT_EQ(error, "another user named as the sender");
  EXPECT_FALSE(RouteFileRecord(cmdFileInterrupt, RecordBody(TFileInterrupt{2, 7, "t"}), 1));
  // A cancel carries no sender to compare, so this one is refused for its size alone: one byte too
  // many.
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
  // The same replacement endpoint is passed, yet the body must come back byte for byte.
  EXPECT_EQ(RouteFileRecord(cmdFileCancel, cancel, 1, "127.0.0.1", 9)->body, cancel);
}

} // namespace
} // namespace zarvelin::messaging

namespace zarvelin::messaging {
namespace {

TEST(FileRelay, RepliesAndCancelsNeedARememberedOfferBetweenTheTwo) {
  RelayedOffers offers;
  TFileOffer offer;
  offer.ReceiverId = 2;
  offer.SenderId = 1;
  offer.TaskId = "1_2_K_7";
  // The fourth argument says whether the offer reached its receiver. An undelivered offer is still
  // allowed, but is not remembered.
  EXPECT_TRUE(CheckAgainstOffers(cmdFileOffer, RecordBody(offer), 1, false, offers));
  EXPECT_EQ(offers.Size(), 0u); // reached nobody: nothing to answer
  EXPECT_TRUE(CheckAgainstOffers(cmdFileOffer, RecordBody(offer), 1, true, offers));
  auto reply = [](std::int32_t fileSender, const char *task) {
    TFileReply r;
    r.SenderId = fileSender;
    r.TaskId = task;
    return RecordBody(r);
  };
  auto cancel = [](std::int32_t receiver, const char *task) {
    return RecordBody(TFileCancel{receiver, task});
  };
  // The cases run in order against one remembered offer, task 1_2_K_7 from 1 to 2. Two replies in
  // a row are allowed, so the first does not use the offer up. A reply must come from 2 and name
  // 1; a cancel must come from 1 and name 2. The interrupt passes although its task was never
  // offered.
  struct Case {
    const char *name;
    std::uint8_t code;
    std::vector<std::uint8_t> body;
    std::int32_t from;
    bool allowed;
  } cases[] = {
      {"reply by the receiver", cmdFileReply, reply(1, "1_2_K_7"), 2, true},
      {"reply with the task id padded", cmdFileReply, reply(1, " 1_2_K_7 "), 2, true},
      {"reply by a third user", cmdFileReply, reply(1, "1_2_K_7"), 3, false},
      {"reply to another file sender", cmdFileReply, reply(3, "1_2_K_7"), 2, false},
      {"reply to another task", cmdFileReply, reply(1, "1_2_K_8"), 2, false},
      {"cancel by the sender", cmdFileCancel, cancel(2, "1_2_K_7"), 1, true},
      {"cancel by a third user", cmdFileCancel, cancel(2, "1_2_K_7"), 3, false},
      {"cancel by the receiver", cmdFileCancel, cancel(2, "1_2_K_7"), 2, false},
      {"cancel to another receiver", cmdFileCancel, cancel(3, "1_2_K_7"), 1, false},
      {"interrupt is not checked here", cmdFileInterrupt, RecordBody(TFileInterrupt{2, 3, "x"}), 3,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckAgainstOffers(c.code, c.body, c.from, true, offers), c.allowed);
  }
}

TEST(FileRelay, RelayedOffersKeepTheNewestOnly) {
  RelayedOffers offers;
  // Adds kLimit + 5 tasks, numbered from 0, so the five oldest, task0 to task4, are pushed out and
  // task5 becomes the oldest one kept.
  for (std::size_t i = 0; i < RelayedOffers::kLimit + 5; ++i) {
    offers.Remember("task" + std::to_string(i), 1, 2);
  }
  offers.Remember("task9", 1, 2); // already known: changes nothing
  EXPECT_EQ(offers.Size(), RelayedOffers::kLimit);
  EXPECT_FALSE(offers.Has("task4", 1, 2));
  // Also shows that remembering task9 again took no new place: with the list full, a second entry
  // would have pushed task5 out.
  EXPECT_TRUE(offers.Has("task5", 1, 2));
  EXPECT_TRUE(offers.Has(std::to_string(RelayedOffers::kLimit + 4).insert(0, "task"), 1, 2));
}

} // namespace
} // namespace zarvelin::messaging
