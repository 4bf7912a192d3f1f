/*
 * Decides whether a file control record may go on and prepares the bytes for its receiver.
 * RouteFileRecord checks code, size and named sender, then copies the body and may rewrite the
 * local address in it. CheckAgainstOffers remembers delivered offers in RelayedOffers, and replies
 * and cancels must match one of them.
 */
#include "servers/messaging/file_relay.h"

#include "shared/protocol/command_codes.h"
#include "shared/protocol/file_transfer_records.h"

namespace zarvelin::messaging {

namespace {

// Removes spaces at both ends, so a padded id equals a bare one. For "  12 " first is 2 and the
// last position 3, so two characters are kept.
std::string TrimmedTaskId(const std::string &text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Size 0 means "not a file control code", and both IsFileControlCode and RouteFileRecord rely on
// that.
std::size_t BodySize(std::uint8_t code) {
  switch (code) {
  case cmdFileOffer:
    return TFileOffer::kSize;
  case cmdFileReply:
    return TFileReply::kSize;
  case cmdFileCancel:
    return TFileCancel::kSize;
  case cmdFileInterrupt:
    return TFileInterrupt::kSize;
  case cmdFileFinished:
    return TFileFinished::kSize;
  default:
    return 0;
  }
}

} // namespace

void RelayedOffers::Remember(const std::string &taskId, std::int32_t sender,
                             std::int32_t receiver) {
  Offer offer{TrimmedTaskId(taskId), sender, receiver};
  // A repeated offer keeps its old place. Queued twice, it would be erased from known_ while
  // order_ still listed it.
  if (!known_.insert(offer).second) {
    return;
  }
  order_.push_back(std::move(offer));
  // Drops the oldest offer from both containers, which must hold the same entries.
  while (order_.size() > kLimit) {
    known_.erase(order_.front());
    order_.pop_front();
  }
}

bool RelayedOffers::Has(const std::string &taskId, std::int32_t sender,
                        std::int32_t receiver) const {
  return known_.count(Offer{TrimmedTaskId(taskId), sender, receiver}) != 0;
}

bool CheckAgainstOffers(std::uint8_t code, std::span<const std::uint8_t> body,
                        std::int32_t connectionUser, bool delivered, RelayedOffers &offers,
                        std::string *error) {
  auto refuse = [error](const char *why) {
    if (error != nullptr) {
      *error = why;
    }
    return false;
  };
  switch (code) {
  case cmdFileOffer:
    // An offer passes in any case, but counts for later replies only if it was delivered.
    if (auto offer = TryDecodeRecord<TFileOffer>(body); offer && delivered) {
      offers.Remember(offer->TaskId, offer->SenderId, offer->ReceiverId);
    }
    return true;
  case cmdFileReply: {
    auto reply = TryDecodeRecord<TFileReply>(body);
    // The reply names the user who made the offer as SenderId; the replier is that offer's
    // receiver.
    if (!reply || !offers.Has(reply->TaskId, reply->SenderId, connectionUser)) {
      return refuse("no offer to the replier");
    }
    return true;
  }
  case cmdFileCancel: {
    auto cancel = TryDecodeRecord<TFileCancel>(body);
    // Here the roles are reversed: the connection's user must have made the offer.
    if (!cancel || !offers.Has(cancel->TaskId, connectionUser, cancel->ReceiverId)) {
      return refuse("no offer from the canceller");
    }
    return true;
  }
  default:
    return true;
  }
}

bool IsFileControlCode(std::uint8_t code) {
  return BodySize(code) != 0;
}

std::optional<FileRelayRoute> RouteFileRecord(std::uint8_t code, std::span<const std::uint8_t> body,
                                              std::int32_t connectionUser,
                                              const std::string &discardIp,
                                              std::int32_t discardPort, std::string *error) {
  auto fail = [error](const char *why) -> std::optional<FileRelayRoute> {
    if (error != nullptr) {
      *error = why;
    }
    return std::nullopt;
  };
  const std::size_t size = BodySize(code);
  if (size == 0) {
    return fail("not a file control record");
  }
  // Makes the reads at offsets 0 and 4 below stay within the body.
  if (body.size() != size) {
    return fail("wrong size");
  }
  const bool namesSender =
      code == cmdFileOffer || code == cmdFileInterrupt || code == cmdFileFinished;
  if (namesSender && ReadInt32(body, 4) != connectionUser) {
    return fail("another user named as the sender");
  }
  FileRelayRoute route;
  route.receiver = ReadInt32(body, 0);
  route.body.assign(body.begin(), body.end());
  // With no discard address the copy goes on unchanged.
  if (!discardIp.empty()) {
    if (code == cmdFileOffer) {
      RewriteFileOfferLocal(route.body, discardIp, discardPort);
    } else if (code == cmdFileReply) {
      RewriteFileReplyLocal(route.body, discardIp, discardPort);
    }
  }
  return route;
}

} // namespace zarvelin::messaging
