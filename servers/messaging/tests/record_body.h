#pragma once
// Records for the stand-in server's tests: packed as the body bytes a test
// sends or expects, and addressed from one user to another.
#include "shared/base/record.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarvelin::messaging::testing {

template <class R> std::vector<std::uint8_t> RecordBody(const R &record) {
  const auto packed = EncodeRecord(record);
  return {packed.begin(), packed.end()};
}

// Where a record's sender says he can be reached.
struct SenderEndpoints {
  std::string localIp;
  std::int32_t localPort = 0;
  std::string publicIp;
  std::int32_t publicPort = 0;
};

// A record (an invitation, reply or file offer) from `sender` to `receiver`
// that names `at` as the sender's endpoints; the rest is left as made.
template <class R>
R Addressed(std::int32_t sender, std::int32_t receiver, const SenderEndpoints &at) {
  R r;
  r.SenderId = sender;
  r.ReceiverId = receiver;
  r.LocalIP = at.localIp;
  r.LocalPort = at.localPort;
  r.PublicIP = at.publicIp;
  r.PublicPort = at.publicPort;
  return r;
}

} // namespace zarvelin::messaging::testing
