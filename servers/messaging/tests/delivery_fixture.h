#pragma once
// The fixture of the stand-in server's delivery tests: a started server and
// bare clients logged in to it over loopback, so that a test sends a record
// as one user and reads what reached the others.
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zarvelin::messaging::testing {

class DeliveryFixture : public ::testing::Test {
protected:
  explicit DeliveryFixture(Fixture data = DemoFixture()) : server(std::move(data)) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
  }

  // Logs `name` in (password `name` + "123") on a new client and reads
  // everything the login brings.
  RawClient &Online(const std::string &name) {
    auto client = std::make_unique<RawClient>(server.Port());
    client->SendRecord(cmdLogin, LoginRequest(name, name + "123"));
    RawClient &c = *client;
    clients_[name] = std::move(client);
    Drain(c);
    return c;
  }

  // Everything the server sent `c` before the answer to a probe sent now:
  // for a sender, everything its earlier packets caused.
  std::vector<Command> Drain(RawClient &c) {
    c.SendProbe();
    std::vector<Command> before;
    for (auto cmd = c.Next(); cmd; cmd = c.Next()) {
      if (cmd->code == cmdCheckNameReply) {
        return before;
      }
      before.push_back(std::move(*cmd));
    }
    ADD_FAILURE() << "no answer to the probe";
    return before;
  }

  MessagingServer server;

private:
  std::map<std::string, std::unique_ptr<RawClient>> clients_;
};

} // namespace zarvelin::messaging::testing
