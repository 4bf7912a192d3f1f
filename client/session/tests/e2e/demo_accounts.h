#pragma once
// The user ids of the stand-in messaging server's demo accounts, "alice"
// (password "alice123") and "bob" ("bob123"), which the end-to-end tests log
// in as.
#include <cstdint>

namespace zarvelin::testing {

inline constexpr std::int32_t kAlice = 10001;
inline constexpr std::int32_t kBob = 10002;

} // namespace zarvelin::testing
