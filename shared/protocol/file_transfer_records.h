#pragma once
// The records of the file transfer, byte for byte: the control records that
// travel over the messaging server link (offer 150, reply 151, cancel 154,
// interrupt 155, finished 156) and the datagram bodies of the media socket
// (chunk 152, small chunk 176, request 153).
//
// Each record is a struct of in-memory values with its packed layout
// (shared/base/record.h); EncodeRecord packs one, TryDecodeRecord refuses a
// buffer of any other size. What the layout cannot check (a task id's
// characters, a key's digits, a chunk's length) is for the transfer engine.
//
// Everything here is free of state and callable from any thread.
#include "shared/base/md5.h"
#include "shared/base/record.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/media_datagrams.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace zarvelin {

namespace layout {

// A 64-bit little-endian integer at a multiple of 8 (file sizes and
// offsets of the file transfer).
template <class R> struct Int64Field {
  std::int64_t R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, 8, 8, false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const {
    const std::uint64_t low = ReadUInt32(in, offset);
    const std::uint64_t high = ReadUInt32(in, offset + 4);
    r.*member = static_cast<std::int64_t>(low | high << 32);
  }
  void Write(const R &r, std::span<std::uint8_t> out) const {
    const auto v = static_cast<std::uint64_t>(r.*member);
    WriteUInt32(out, offset, static_cast<std::uint32_t>(v));
    WriteUInt32(out, offset + 4, static_cast<std::uint32_t>(v >> 32));
  }
};

template <class R> constexpr Int64Field<R> Int64(std::int64_t R::*m, std::size_t offset) {
  return {m, offset};
}

} // namespace layout

// Capacities of the texts of the file records.
inline constexpr std::size_t kFileKeyCapacity = 32;
inline constexpr std::size_t kTaskIdCapacity = 80;
inline constexpr std::size_t kFileNameCapacity = 100;
// Data bytes a chunk carries at most: 152 and 176.
inline constexpr std::int32_t kLargeChunkData = 1300;
inline constexpr std::int32_t kSmallChunkData = 512;

// 150, 400 bytes, sender to receiver: the offer of one file.
struct TFileOffer {
  static constexpr std::size_t kSize = 400;
  std::int32_t ReceiverId = 0;
  std::int32_t SenderId = 0;
  std::string FileKey;  // 32 upper-case hexadecimal digits
  std::string TaskId;   // sender_receiver_key_tick
  std::string FileName; // without its folder
  std::int64_t FileSize = 0;
  bool Picture = false;
  TChatMembers Members;
  std::string LocalIP; // the sender's endpoints of the transfer's socket
  std::int32_t LocalPort = 0;
  std::string PublicIP;
  std::int32_t PublicPort = 0;

  static constexpr std::size_t kLocalIpOffset = 360;
  static constexpr std::size_t kLocalPortOffset = 376;

  static constexpr auto Layout() {
    using namespace layout;
    using R = TFileOffer;
    // clang-format off
    return std::tuple{
        Int32(&R::ReceiverId, 0),
        Int32(&R::SenderId, 4),
        ShortString<kFileKeyCapacity>(&R::FileKey, 8),
        ShortString<kTaskIdCapacity>(&R::TaskId, 41),
        ShortString<kFileNameCapacity>(&R::FileName, 122),
        Filler(223, 1),
        Int64(&R::FileSize, 224),
        Bool(&R::Picture, 232),
        Filler(233, 3),
        Record(&R::Members, 236),
        ShortString<kIpTextCapacity>(&R::LocalIP, 360),
        Int32(&R::LocalPort, 376),
        ShortString<kIpTextCapacity>(&R::PublicIP, 380),
        Int32(&R::PublicPort, 396),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TFileOffer>());

// 151, 128 bytes, receiver to sender: acceptance (with the receiver's
// endpoints) or refusal (endpoints zero).
struct TFileReply {
  static constexpr std::size_t kSize = 128;
  std::int32_t SenderId = 0; // the file's sender
  bool Accepted = false;
  std::string TaskId;
  std::string LocalIP;
  std::int32_t LocalPort = 0;
  std::string PublicIP;
  std::int32_t PublicPort = 0;

  static constexpr std::size_t kLocalIpOffset = 88;
  static constexpr std::size_t kLocalPortOffset = 104;

  static constexpr auto Layout() {
    using namespace layout;
    using R = TFileReply;
    // clang-format off
    return std::tuple{
        Int32(&R::SenderId, 0),
        Bool(&R::Accepted, 4),
        ShortString<kTaskIdCapacity>(&R::TaskId, 5),
        Filler(86, 2),
        ShortString<kIpTextCapacity>(&R::LocalIP, 88),
        Int32(&R::LocalPort, 104),
        ShortString<kIpTextCapacity>(&R::PublicIP, 108),
        Int32(&R::PublicPort, 124),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TFileReply>());

// 154, 88 bytes, sender to receiver: the offer is withdrawn.
struct TFileCancel {
  static constexpr std::size_t kSize = 88;
  std::int32_t ReceiverId = 0;
  std::string TaskId;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TFileCancel;
    return std::tuple{Int32(&R::ReceiverId, 0), ShortString<kTaskIdCapacity>(&R::TaskId, 4),
                      Filler(85, 3)};
  }
};
static_assert(CheckRecordLayout<TFileCancel>());

// 155, 92 bytes, either side: a running transfer was interrupted by ByUserId.
struct TFileInterrupt {
  static constexpr std::size_t kSize = 92;
  std::int32_t OtherId = 0; // the party told
  std::int32_t ByUserId = 0;
  std::string TaskId;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TFileInterrupt;
    return std::tuple{Int32(&R::OtherId, 0), Int32(&R::ByUserId, 4),
                      ShortString<kTaskIdCapacity>(&R::TaskId, 8), Filler(89, 3)};
  }
};
static_assert(CheckRecordLayout<TFileInterrupt>());

// 156, 92 bytes, receiver to sender: every byte is in.
struct TFileFinished {
  static constexpr std::size_t kSize = 92;
  std::int32_t SenderId = 0;
  std::int32_t ReceiverId = 0;
  std::string TaskId;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TFileFinished;
    return std::tuple{Int32(&R::SenderId, 0), Int32(&R::ReceiverId, 4),
                      ShortString<kTaskIdCapacity>(&R::TaskId, 8), Filler(89, 3)};
  }
};
static_assert(CheckRecordLayout<TFileFinished>());

// 152 (N = 1300, 1448 bytes) and 176 (N = 512, 664 bytes), sender to
// receiver: one chunk of a block with the digest of its Length data bytes.
template <std::size_t N> struct TFileChunkBody {
  static constexpr std::size_t kData = N;
  // The fields end at 148 + N; the 64-bit offset rounds the record up to
  // a multiple of 8 (4 unused bytes at the end of the small chunk).
  static constexpr std::size_t kFieldsEnd = 148 + N;
  static constexpr std::size_t kSize = (kFieldsEnd + 7) / 8 * 8;
  std::int32_t ReceiverId = 0;
  std::string TaskId;
  std::int32_t BlockStart = 0;
  std::int32_t BlockEnd = 0;
  std::int64_t Offset = 0;
  std::int32_t Length = 0;
  std::array<std::uint8_t, N> Data{};
  Md5Digest Digest{};
  std::int32_t Slot = 0; // 1..20
  std::string DestIP;    // relayed only: written by the socket
  std::int32_t DestPort = 0;
  std::uint32_t Tail = 0; // the 4 unused end bytes, where there are any

  static constexpr std::size_t kDigestOffset = 108 + N;
  static constexpr std::size_t kSlotOffset = 124 + N;
  static constexpr std::size_t kDestIpOffset = 128 + N;
  static constexpr std::size_t kDestPortOffset = 144 + N;

  static constexpr auto Layout() {
    using namespace layout;
    using R = TFileChunkBody;
    // clang-format off
    auto fields = std::tuple{
        Int32(&R::ReceiverId, 0),
        ShortString<kTaskIdCapacity>(&R::TaskId, 4),
        Filler(85, 3),
        Int32(&R::BlockStart, 88),
        Int32(&R::BlockEnd, 92),
        Int64(&R::Offset, 96),
        Int32(&R::Length, 104),
        Bytes(&R::Data, 108),
        Bytes(&R::Digest, kDigestOffset),
        Int32(&R::Slot, kSlotOffset),
        ShortString<kIpTextCapacity>(&R::DestIP, kDestIpOffset),
        Int32(&R::DestPort, kDestPortOffset),
    };
    // clang-format on
    if constexpr (kSize == kFieldsEnd) {
      return fields;
    } else {
      return std::tuple_cat(fields, std::tuple{UInt32(&R::Tail, kFieldsEnd)});
    }
  }
};
using TFileChunk = TFileChunkBody<kLargeChunkData>;
using TFileChunkSmall = TFileChunkBody<kSmallChunkData>;
static_assert(CheckRecordLayout<TFileChunk>());
static_assert(CheckRecordLayout<TFileChunkSmall>());
static_assert(TFileChunk::kSize == kFileChunkBody);
static_assert(TFileChunkSmall::kSize == kFileChunkSmallBody);

// 153, 136 bytes, receiver to sender: the request for the chunk at Offset
// of a slot's block, carrying the receiver's bytes done.
struct TFileAck {
  static constexpr std::size_t kSize = 136;
  std::int32_t SenderId = 0; // the file's sender
  std::string TaskId;
  std::int64_t Offset = 0;
  std::int32_t BlockStart = 0;
  std::int32_t BlockEnd = 0;
  std::int32_t Slot = 0;
  std::string DestIP; // relayed only: written by the socket
  std::int32_t DestPort = 0;
  std::int32_t BytesDone = 0;
  std::uint32_t Unread = 0;

  static constexpr auto Layout() {
    using namespace layout;
    using R = TFileAck;
    // clang-format off
    return std::tuple{
        Int32(&R::SenderId, 0),
        ShortString<kTaskIdCapacity>(&R::TaskId, 4),
        Filler(85, 3),
        Int64(&R::Offset, 88),
        Int32(&R::BlockStart, 96),
        Int32(&R::BlockEnd, 100),
        Int32(&R::Slot, 104),
        ShortString<kIpTextCapacity>(&R::DestIP, 108),
        Int32(&R::DestPort, 124),
        Int32(&R::BytesDone, 128),
        UInt32(&R::Unread, 132),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TFileAck>());
static_assert(TFileAck::kSize == kFileAckBody);

// The destination fields of the datagram bodies are where the media
// socket's size table writes them.
static_assert(TFileChunk::kDestIpOffset == 1428 && TFileChunk::kDestPortOffset == 1444);
static_assert(TFileChunkSmall::kDestIpOffset == 640 && TFileChunkSmall::kDestPortOffset == 656);
static_assert(std::get<7>(TFileAck::Layout()).offset == 108);
static_assert(std::get<8>(TFileAck::Layout()).offset == 124);
// The endpoint fields the server rewrites in relayed offers and replies.
static_assert(std::get<10>(TFileOffer::Layout()).offset == TFileOffer::kLocalIpOffset);
static_assert(std::get<11>(TFileOffer::Layout()).offset == TFileOffer::kLocalPortOffset);
static_assert(std::get<4>(TFileReply::Layout()).offset == TFileReply::kLocalIpOffset);
static_assert(std::get<5>(TFileReply::Layout()).offset == TFileReply::kLocalPortOffset);

// The file key: the upper-case hex MD5 of the GBK bytes of the bare name
// followed by the decimal size ("a.txt" of 1024 bytes: MD5 of "a.txt1024").
std::string MakeFileKey(std::string_view bareNameUtf8, std::int64_t size);
// A key from outside: 32 hexadecimal digits, returned upper-cased; else
// nothing.
std::optional<std::string> CheckFileKey(std::string_view key);
// A task id from outside: 1 to 80 characters of [A-Za-z0-9_-].
bool IsValidTaskId(std::string_view taskId);
// The bare file name of an offered name: every folder part (up to the last
// '/' or '\') and a drive prefix ("C:") dropped. Nothing when what is left
// is empty, "." or "..", or holds a control character.
std::optional<std::string> BareOfferedName(std::string_view name);

// Writes `ip` and `port` over the local endpoint fields of a relayed 150 or
// 151 body (`body` of the record's exact size).
void RewriteFileOfferLocal(std::span<std::uint8_t> body, std::string_view ip, std::int32_t port);
void RewriteFileReplyLocal(std::span<std::uint8_t> body, std::string_view ip, std::int32_t port);

} // namespace zarvelin
