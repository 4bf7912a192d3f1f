/*
 * Compares named protocol numbers with the literal values peers expect. Each row turns an enum
 * value into a plain number with Wire, or takes a constant as it is, and one loop checks them all.
 */
#include "shared/protocol/session_numbers.h"

#include <gtest/gtest.h>

using namespace zarvelin;

// The named numbers are the wire's: a renumbering would break every peer.
TEST(SessionNumbers, KeepTheirWireValues) {
  // The wire column must stay a written-out number: taken from the enum, it would follow any
  // renumbering and the check would always pass. Numbers have meaning only within their own enum;
  // "added" is 1 as friend info but 3 in the add-friend messages. The rows are a selection, so a
  // value without a row, such as one between 2 and 9 for logins, is not guarded here.
  struct Row {
    const char *name;
    std::int64_t value;
    std::int64_t wire;
  };
  const Row rows[] = {
      {"login ok", Wire(TLoginResult::Ok), 0},
      {"login update", Wire(TLoginResult::UpdateRequired), 1},
      {"login wrong password", Wire(TLoginResult::WrongPassword), 2},
      {"login elsewhere", Wire(TLoginResult::AlreadyOnline), 9},
      {"login server full", Wire(TLoginResult::ServerFull), 10},
      {"friend op add", Wire(TFriendOpKind::Add), 1},
      {"friend op delete", Wire(TFriendOpKind::Delete), 3},
      {"friend op remark and block", Wire(TFriendOpKind::SetRemarkAndBlock), 5},
      {"friend op ask", Wire(TFriendOpKind::AskAboutUser), 7},
      {"friend op move", Wire(TFriendOpKind::Move), 9},
      {"friend info added", Wire(TFriendInfoKind::Added), 1},
      {"friend info removed", Wire(TFriendInfoKind::Removed), 4},
      {"friend info details", Wire(TFriendInfoKind::Details), 7},
      {"friend info stranger", Wire(TFriendInfoKind::AddedAsStranger), 9},
      {"friend info moved", Wire(TFriendInfoKind::GroupChanged), 11},
      {"friend info profile", Wire(TFriendInfoKind::Profile), 20},
      {"add friend request", Wire(TAddFriendKind::Request), 2},
      {"add friend added", Wire(TAddFriendKind::Added), 3},
      {"add friend asks", Wire(TAddFriendKind::AsksConsent), 4},
      {"add friend answer", Wire(TAddFriendKind::Answer), 5},
      {"add friend accepted", kAddFriendAccepted, 1},
      {"group add", Wire(TGroupOperation::Add), 1},
      {"group rename", Wire(TGroupOperation::Rename), 2},
      {"group delete", Wire(TGroupOperation::Delete), 3},
      {"notice window", Wire(TSystemNoticeKind::Window), 1},
      {"notice toast", Wire(TSystemNoticeKind::Toast), 2},
      {"validation anyone", Wire(TValidationChoice::Anyone), 1},
      {"validation needed", Wire(TValidationChoice::Validation), 2},
  };
  for (const Row &r : rows) {
    // Does not stop at a mismatch, so one run names each changed number.
    EXPECT_EQ(r.value, r.wire) << r.name;
  }
}
