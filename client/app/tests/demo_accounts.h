#pragma once
// The demo fixture's accounts (servers/messaging/fixtures/demo.json) as the
// client tests log in with them.
//
// Thread: constants only.
#include <cstdint>
#include <string>

namespace zarvelin::test {

inline constexpr std::int32_t kAlice = 10001;
inline constexpr std::int32_t kBob = 10002;
inline constexpr std::int32_t kCarol = 10003;
inline constexpr std::int32_t kDave = 10004;
inline constexpr std::int32_t kVisitor = 5001;

struct DemoLogin {
  std::int32_t Id = 0;
  std::string Name;
  std::string Password;
  std::string Nickname;
};

inline DemoLogin DemoLoginOf(std::int32_t id) {
  switch (id) {
  case kAlice:
    return {kAlice, "alice", "alice123", "爱丽丝"};
  case kBob:
    return {kBob, "bob", "bob123", "鲍勃"};
  case kCarol:
    return {kCarol, "carol", "carol123", "卡罗尔"};
  default:
    return {kDave, "dave", "dave123", "大卫"};
  }
}

} // namespace zarvelin::test
