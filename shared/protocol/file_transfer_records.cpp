/*
 * Derives the key of an offered file, vets keys, task ids and names that come from outside, and
 * patches endpoints in packed bodies.
 */
#include "shared/protocol/file_transfer_records.h"

#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"

#include <algorithm>
#include <cctype>

namespace zarvelin {

std::string MakeFileKey(std::string_view bareNameUtf8, std::int64_t size) {
  // The contents do not enter the key: different files of equal name and size share it.
  return Md5HexUpper(Utf8ToGbk(bareNameUtf8) + std::to_string(size));
}

std::optional<std::string> CheckFileKey(std::string_view key) {
  if (key.size() != 32) {
    return std::nullopt;
  }
  std::string upper;
  upper.reserve(32);
  for (char c : key) {
    if (HexDigitValue(c) < 0) {
      return std::nullopt;
    }
    // The cast matters because std::toupper is undefined for negative char values.
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return upper;
}

bool IsValidTaskId(std::string_view taskId) {
  if (taskId.empty() || taskId.size() > kTaskIdCapacity) {
    return false;
  }
  // Explicit ASCII ranges keep the result independent of the locale.
  return std::all_of(taskId.begin(), taskId.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::optional<std::string> BareOfferedName(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // A drive prefix ("C:b.txt") names a folder too.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    name.remove_prefix(2);
  }
  // Tested after the stripping, since "docs/" leaves an empty name and "a/.." leaves "..".
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  for (char c : name) {
    // As unsigned values, the bytes of multi-byte characters are 0x80 or more and pass; a signed
    // char would put them below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return std::nullopt;
    }
  }
  return std::string(name);
}

void RewriteFileOfferLocal(std::span<std::uint8_t> body, std::string_view ip, std::int32_t port) {
  // Patches the packed bytes in place, so fields outside the local endpoint stay as received.
  WriteShortString(body, TFileOffer::kLocalIpOffset, kIpTextCapacity, ip);
  WriteInt32(body, TFileOffer::kLocalPortOffset, port);
}

void RewriteFileReplyLocal(std::span<std::uint8_t> body, std::string_view ip, std::int32_t port) {
  WriteShortString(body, TFileReply::kLocalIpOffset, kIpTextCapacity, ip);
  WriteInt32(body, TFileReply::kLocalPortOffset, port);
}

} // namespace zarvelin
