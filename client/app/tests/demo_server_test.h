#pragma once
// A test with the stand-in messaging server on loopback, loaded with the
// demo fixture, and a program folder whose system.ini points at it with
// automatic login on.
#include "servers/messaging/messaging_server.h"
#include "shared/base/ini_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zarvelin::test {

class DemoServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    auto fixture = messaging::LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
    ASSERT_TRUE(fixture) << error;
    server = std::make_unique<messaging::MessagingServer>(std::move(*fixture));
    ASSERT_TRUE(server->Start(0, &error)) << error;

    IniFile ini(dir / "system.ini");
    ini.WriteString("Network", "CurrentServer", "127.0.0.1");
    ini.WriteInteger("Network", "CurrentPort", server->Port());
    ini.WriteInteger("Network", "ProxyType", 1);
    ini.WriteBool("Common", "IsLoginSelf", true);
    ASSERT_TRUE(ini.UpdateFile());
  }
  void TearDown() override {
    if (server) {
      server->Stop();
    }
  }

  TempDir dir;
  std::unique_ptr<messaging::MessagingServer> server;
};

} // namespace zarvelin::test
