#pragma once
// How the server relays the control records of a file transfer: the offer
// (150), the reply (151), the cancel (154), the interrupt (155) and the
// finished notice (156) go byte for byte to the user whose id is at +0.
// An offer, interrupt or finished notice that names another user than the
// connection's as its sender (+4) is dropped. Under a forced relay the
// local endpoint that an offer (+360/+376) or an acceptance (+88/+104)
// carries is replaced by the server's discard endpoint, so the peers'
// direct probes lead nowhere and their file data stay on the relay.
//
// Thread: plain functions over bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarvelin::messaging {

struct FileRelayRoute {
  std::int32_t receiver = 0;
  std::vector<std::uint8_t> body; // to send as code + body
};

// True for the five codes this relays.
bool IsFileControlCode(std::uint8_t code);

// The route of a body sent by `connectionUser`; nothing (with the reason in
// `error`) when the record must be dropped. `discardIp`/`discardPort`
// non-empty: the forced relay's endpoint rewrite.
std::optional<FileRelayRoute> RouteFileRecord(std::uint8_t code, std::span<const std::uint8_t> body,
                                              std::int32_t connectionUser,
                                              const std::string &discardIp = {},
                                              std::int32_t discardPort = 0,
                                              std::string *error = nullptr);

} // namespace zarvelin::messaging
