#pragma once
// Test helper of the chat tests: a packet sender that keeps every packet it
// is given, and refuses the ones that may fail while LinkDown is set.
#include "client/chat/chat_form_services.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace zarvelin::test {

class RecordingSender : public TChatPacketSender {
public:
  void SendPacket(std::span<const std::uint8_t> packet) override {
    Packets.emplace_back(packet.begin(), packet.end());
  }
  bool TrySendPacket(std::span<const std::uint8_t> packet) override {
    if (LinkDown) {
      return false;
    }
    SendPacket(packet);
    return true;
  }
  // The packets of one command code, in the order sent.
  std::vector<std::vector<std::uint8_t>> WithCode(std::uint8_t code) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto &p : Packets) {
      if (p.size() > kPacketMarkerSize && p[kPacketMarkerSize] == code) {
        out.push_back(p);
      }
    }
    return out;
  }
  // The chat messages sent, decoded (a packet that does not decode fails the
  // test).
  std::vector<TChatMessage> ChatMessages() const {
    std::vector<TChatMessage> out;
    for (const auto &p : WithCode(cmdChatMessage)) {
      auto decoded = DecodeChatMessageBody(std::span(p).subspan(kPacketMarkerSize + 1));
      EXPECT_TRUE(decoded.ok());
      out.push_back(decoded.Record);
    }
    return out;
  }

  std::vector<std::vector<std::uint8_t>> Packets;
  bool LinkDown = false;
};

} // namespace zarvelin::test
