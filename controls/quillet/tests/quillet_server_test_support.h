#pragma once
// Test helpers of the web visitor control against the stand-in messaging
// server: its demo data with one visitor, and a bare client's login.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controls/quillet/tests/quillet_test_support.h"
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/session_records.h"

namespace zarvelin::quillet::testing {

using messaging::MessagingServer;
using messaging::testing::RawClient;

// The demo's users the server tests log in (the visitor is kWebVisitor).
inline constexpr std::int32_t kAlice = 10001;
inline constexpr std::int32_t kBob = 10002;

// The demo accounts without their rooms and one web visitor, `visitor`,
// shown to the users `shownTo`.
inline messaging::Fixture VisitorDemo(std::int32_t visitor = kWebVisitor,
                                      std::vector<std::int32_t> shownTo = {kAlice, kBob}) {
  messaging::Fixture f = messaging::DemoFixture();
  for (auto &a : f.accounts) {
    a.rooms.clear();
  }
  f.visitors.clear();
  messaging::FixtureVisitor v;
  v.id = visitor;
  v.shownTo = std::move(shownTo);
  f.visitors.push_back(v);
  return f;
}

// A bare client logged in at the server's client `port`, read up to the
// presence of the visitor, which follows the lists.
inline std::unique_ptr<RawClient> LogInRaw(std::uint16_t port, const std::string &name,
                                           const std::string &password) {
  auto c = std::make_unique<RawClient>(port);
  c->SendRecord(cmdLogin, messaging::testing::LoginRequest(name, password));
  for (;;) {
    auto cmd = c->Next();
    if (!cmd || cmd->code == cmdPresence) {
      break;
    }
  }
  return c;
}

} // namespace zarvelin::quillet::testing
