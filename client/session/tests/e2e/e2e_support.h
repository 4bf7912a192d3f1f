#pragma once
// A session core on a test bench (session_test_rig.h) connected to the
// stand-in messaging server on 127.0.0.1 with the demo fixture: "alice"
// (10001, "alice123") and "bob" (10002, "bob123").
#include "../session_test_rig.h"
#include "client/session/tests/e2e/demo_accounts.h"
#include "servers/messaging/messaging_server.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace zarvelin::testing {

class E2E {
public:
  explicit E2E(SessionRig::Options options = {}) : server(messaging::DemoFixture()) {
    std::string error;
    started = server.Start(0, &error);
    EXPECT_TRUE(started) << error;
    options.port = server.Port();
    rig = std::make_unique<SessionRig>(options);
    // The list end (its handler comes with the contact cache) tells the
    // test that every item of a login has been handled.
    rig->core->ClientRequest().Link().Handlers().Register(
        cmdListEnd, [this](std::span<const std::uint8_t>) { ++listEnds; });
  }
  ~E2E() {
    rig.reset();
    server.Stop();
  }

  TSessionCore &Core() { return *rig->core; }
  TClientUser &User() { return rig->User(); }
  TLoginController &Login() { return rig->Login(); }

  // Logs in from the dialog's fields and waits until the lists are in.
  void LogIn(const std::string &name, const std::string &password, bool invisible = false) {
    const int ends = listEnds;
    rig->globals.SilentLogin = false;
    Login().Login(BuildLoginRequest(name, password, invisible, User()));
    ASSERT_TRUE(rig->PumpUntil([&] { return rig->globals.IsOnline && listEnds > ends; }))
        << "no login";
  }

  // The login requests the server received, decoded.
  std::vector<TLoginRequest> LoginRequests() const {
    std::vector<TLoginRequest> out;
    for (const auto &p : server.Packets()) {
      if (p.code == cmdLogin) {
        if (auto r = TryDecodeRecord<TLoginRequest>(p.record)) {
          out.push_back(*r);
        }
      }
    }
    return out;
  }

  std::vector<std::string> StatesSent() const {
    std::vector<std::string> out;
    for (const auto &p : server.Packets()) {
      if (p.code == cmdChangeState) {
        if (auto r = TryDecodeRecord<TStateChange>(p.record)) {
          out.push_back(r->State);
        }
      }
    }
    return out;
  }

  std::size_t CountOf(std::uint8_t code) const {
    std::size_t n = 0;
    for (const auto &p : server.Packets()) {
      n += p.code == code ? 1 : 0;
    }
    return n;
  }

  // Sends a request the server logs and waits for it: everything the client
  // sent before it has been received by then.
  void Sentinel() {
    const std::string mark = "sentinel-" + std::to_string(++sentinels);
    TFindRequest find;
    find.Name = mark;
    Core().ClientRequest().Send(cmdFindUsers, find);
    ASSERT_TRUE(server.WaitForPacket([mark](const messaging::ReceivedPacket &p) {
      if (p.code != cmdFindUsers) {
        return false;
      }
      auto r = TryDecodeRecord<TFindRequest>(p.record);
      return r && r->Name == mark;
    })) << "the sentinel did not arrive";
  }

  // A refusing login reply: its body, and the whole command.
  static std::vector<std::uint8_t> LoginReplyBody(std::uint8_t result,
                                                  const std::string &updateUrl = {}) {
    TLoginReply reply;
    reply.Result = result;
    reply.UpdateUrl = updateUrl;
    auto body = EncodeRecord(reply);
    return {body.begin(), body.end()};
  }
  static std::vector<std::uint8_t> LoginReplyCommand(std::uint8_t result,
                                                     const std::string &updateUrl = {}) {
    return BuildServerCommand(cmdLoginReply, LoginReplyBody(result, updateUrl));
  }

  messaging::MessagingServer server;
  bool started = false;
  std::unique_ptr<SessionRig> rig;
  int listEnds = 0;
  int sentinels = 0;
};

} // namespace zarvelin::testing
