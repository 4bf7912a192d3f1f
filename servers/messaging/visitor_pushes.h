#pragma once
// What a user is told about web visitors right after a successful login:
// for every visitor of the fixture whose "shown_to" list names the user, the
// visitor's record (32 while he is online, 237 otherwise) and then his
// presence (34: state 1 with the busy flag while online, state 0 otherwise).
// Server commands, code first, in that order.
//
// Thread: plain functions over fixture data.
#include "servers/messaging/fixture.h"
#include "shared/protocol/session_records.h"

#include <cstdint>
#include <vector>

namespace zarvelin::messaging {

// The visitor record the server sends for `v` (commands 32, 237), and its
// encoded body.
TWebUserRecord VisitorRecord(const FixtureVisitor &v);
std::vector<std::uint8_t> VisitorRecordBody(const FixtureVisitor &v);

// The commands for `user` after his login, in order.
std::vector<std::vector<std::uint8_t>> VisitorPushesAfterLogin(const Fixture &fixture,
                                                               std::int32_t user);

} // namespace zarvelin::messaging
