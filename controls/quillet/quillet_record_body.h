#pragma once

// A record's wire body as the bytes the link and the transport send.

#include "shared/base/record.h"

#include <cstdint>
#include <vector>

namespace zarvelin::quillet {

template <class R> std::vector<std::uint8_t> Body(const R &r) {
  const auto bytes = EncodeRecord(r);
  return {bytes.begin(), bytes.end()};
}

} // namespace zarvelin::quillet
