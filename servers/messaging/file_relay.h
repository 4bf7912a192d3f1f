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
// The reply (151) and the cancel (154) name no replier, so the server
// remembers the offers it relayed (RelayedOffers): a reply passes only from
// the offer's receiver to its sender, a cancel only from its sender to its
// receiver (CheckAgainstOffers).
//
// Thread: plain functions over bytes; RelayedOffers has no lock of its own
// (the server's state holds it under the server's lock).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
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

// The newest kLimit offers the server relayed: task id (trimmed), sender
// and receiver.
class RelayedOffers {
public:
  static constexpr std::size_t kLimit = 10000;
  void Remember(const std::string &taskId, std::int32_t sender, std::int32_t receiver);
  bool Has(const std::string &taskId, std::int32_t sender, std::int32_t receiver) const;
  std::size_t Size() const { return order_.size(); }

private:
  struct Offer {
    std::string taskId;
    std::int32_t sender = 0;
    std::int32_t receiver = 0;
    auto operator<=>(const Offer &) const = default;
  };
  std::deque<Offer> order_; // oldest first
  std::set<Offer> known_;
};

// For a routed body of `code` from `connectionUser`: an offer (150) is
// remembered (`delivered`: it reached its receiver); a reply (151) or a
// cancel (154) is allowed only for a remembered offer between the two.
// Other codes are always allowed. False with the reason in `error`.
bool CheckAgainstOffers(std::uint8_t code, std::span<const std::uint8_t> body,
                        std::int32_t connectionUser, bool delivered, RelayedOffers &offers,
                        std::string *error = nullptr);

} // namespace zarvelin::messaging
