#pragma once
// What the media tests share: the byte vector they build datagrams and
// files in, and the two accounts of the demo fixture that talk to each
// other (alice calls or sends, bob answers or receives).
//
// Thread: constants only.
#include <cstdint>
#include <vector>

namespace zarvelin::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::int32_t kAlice = 10001;
inline constexpr std::int32_t kBob = 10002;

} // namespace zarvelin::testing
