#pragma once
// The user ids of the accounts the stand-in server's tests log in as: alice
// and bob come with DemoFixture(), carol and dave are added by the tests'
// own fixtures (login name and password "<name>123" alike).
#include <cstdint>

namespace zarvelin::messaging::testing {

inline constexpr std::int32_t kAlice = 10001;
inline constexpr std::int32_t kBob = 10002;
inline constexpr std::int32_t kCarol = 10003;
inline constexpr std::int32_t kDave = 10004;

} // namespace zarvelin::messaging::testing
