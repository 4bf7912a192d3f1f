#include "servers/messaging/file_relay.h"

#include "shared/protocol/command_codes.h"
#include "shared/protocol/file_transfer_records.h"

namespace zarvelin::messaging {

namespace {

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
