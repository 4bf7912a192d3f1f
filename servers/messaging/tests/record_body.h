#pragma once
// A record packed as the body bytes a test sends or expects, for the stand-in
// server's tests.
#include "shared/base/record.h"

#include <cstdint>
#include <vector>

namespace zarvelin::messaging::testing {

template <class R> std::vector<std::uint8_t> RecordBody(const R &record) {
  const auto packed = EncodeRecord(record);
  return {packed.begin(), packed.end()};
}

} // namespace zarvelin::messaging::testing
