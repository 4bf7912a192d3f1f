#pragma once
// The datagrams of the peer media transport: framing, the size table of
// every kind and the records of registration, hole punching, bandwidth
// probe, audio blocks, video and screen chunks and video parameters.
//
// A datagram travels in one of two forms:
// - relayed, to the server: the packet marker, the code, the body; bodies
//   meant for a peer carry that peer's public endpoint in destination fields
//   of their own, and the server forwards code + body to it;
// - direct, to the peer: the code, then the body.
// What a socket receives (from the server or a peer) is code + body.
//
// The size table below is the one place that says how long a body of each
// kind is, in each form, and where its destination fields lie: the media
// socket, the stand-in relay and the fuzz target all take it from here.
//
// Thread: free of state; callable from any thread.
#include "shared/base/record.h"
#include "shared/protocol/command_codes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin {

// Datagram kinds. 176 here is the small file chunk (on the TCP link the
// same value is the remote-desktop invitation).
inline constexpr std::uint8_t cmdFileChunk = 152;
inline constexpr std::uint8_t cmdFileAck = 153;
inline constexpr std::uint8_t cmdAudioBlock = 158;
inline constexpr std::uint8_t cmdVideoChunk = 167;
inline constexpr std::uint8_t cmdUdpRegister = 171;
inline constexpr std::uint8_t cmdPunchRequest = 172;
inline constexpr std::uint8_t cmdPunchProbe = 173;
inline constexpr std::uint8_t cmdPunchNotice = 174;
inline constexpr std::uint8_t cmdPunchReply = 175;
inline constexpr std::uint8_t cmdFileChunkSmall = 176;
inline constexpr std::uint8_t cmdScreenChunk = 183;
inline constexpr std::uint8_t cmdScreenResend = 184;
inline constexpr std::uint8_t cmdVideoParams = 187;
inline constexpr std::uint8_t cmdBandwidthProbe = 233;
inline constexpr std::uint8_t cmdPeerKeepAlive = 240;

// The largest chunk of frame data a video or screen chunk may carry: the
// receiver's chunk buffer.
inline constexpr std::size_t kMaxChunkData = 2048;
// The largest datagram a media socket reads.
inline constexpr std::size_t kMediaRecvSize = 2048;
// Capacity of the IPv4 texts inside bodies (string[15]).
inline constexpr std::size_t kIpTextCapacity = 15;

enum class MediaForm {
  Direct,  // code + body, to the peer
  Relayed, // marker + code + body, to the server
};

// One row of the size table.
struct MediaKind {
  std::uint8_t code = 0;
  const char *name = "";
  // Body bytes (after the code); 0: never sent in that form. For chunk
  // kinds the header alone: the chunk's data follows it.
  std::size_t directBody = 0;
  std::size_t relayedBody = 0;
  // Chunk kinds: where the header holds the chunk length; 0: a fixed kind.
  std::size_t chunkLengthOffset = 0;
  // Destination fields of the relayed body (string[15] IPv4 text and a
  // 32-bit port); both 0: the kind names no destination.
  std::size_t destIpOffset = 0;
  std::size_t destPortOffset = 0;
  // Answered by the server itself (registration, bandwidth probe).
  bool toServer = false;

  constexpr bool Chunked() const { return chunkLengthOffset != 0; }
  constexpr bool HasDestination() const { return destIpOffset != 0; }
};

// The table, one row per kind in code order.
std::span<const MediaKind> MediaKinds();
// The row of `code`; nullptr for a code that is not a datagram kind.
const MediaKind *FindMediaKind(std::uint8_t code);

// The body size that a body of this kind in this form must have exactly:
// for fixed kinds the table's, for chunk kinds the header plus the chunk
// length read from `body`. Nothing when the kind is never sent in that
// form, or a chunk header is cut off, or its chunk length is negative or
// above kMaxChunkData.
std::optional<std::size_t> ExpectedBodySize(const MediaKind &kind, MediaForm form,
                                            std::span<const std::uint8_t> body);

// A received datagram (code + body) whose size is one its kind may have
// (either form, since the server forwards relayed bodies unchanged): its
// row, else nullptr.
const MediaKind *CheckReceivedDatagram(std::span<const std::uint8_t> datagram);

// A relayed datagram (marker + code + body) the server may forward: the
// marker is right, the kind names a destination and the body has its exact
// relayed size. Its row, else nullptr.
const MediaKind *CheckRelayedDatagram(std::span<const std::uint8_t> datagram);

// The destination named by a relayed body of `kind` (which must have one;
// `body` at least the size the table gives).
struct MediaDestination {
  std::string ip; // empty when the text is not dotted IPv4
  std::int32_t port = 0;
};
MediaDestination ReadDestination(const MediaKind &kind, std::span<const std::uint8_t> body);
void WriteDestination(const MediaKind &kind, std::span<std::uint8_t> body, std::string_view ip,
                      std::int32_t port);

// A dotted IPv4 text ("a.b.c.d", each part 0 to 255, no other characters)
// as it stands, or empty.
std::string DottedIpv4OrEmpty(std::string_view text);
bool IsDottedIpv4(std::string_view text);

// Frames a body: relayed with the marker, direct without.
std::vector<std::uint8_t> FrameDatagram(MediaForm form, std::uint8_t code,
                                        std::span<const std::uint8_t> body);

// ---- Records ----

// 171, 44 bytes. Sent with the public fields empty; the server's answer
// names the registered user and the address and port it saw.
struct TUdpRegistration {
  static constexpr std::size_t kSize = 44;
  std::int32_t UserId = 0;
  std::string LocalIP;
  std::int32_t LocalPort = 0;
  std::string PublicIP;
  std::int32_t PublicPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    return std::tuple{
        Int32(&TUdpRegistration::UserId, 0), ShortString<15>(&TUdpRegistration::LocalIP, 4),
        Int32(&TUdpRegistration::LocalPort, 20), ShortString<15>(&TUdpRegistration::PublicIP, 24),
        Int32(&TUdpRegistration::PublicPort, 40)};
  }
};
static_assert(CheckRecordLayout<TUdpRegistration>());

// 172, 68 bytes: the connect request. +8/+24 the receiver's public endpoint
// as the sender knows it (the relay's destination), then the sender's local
// and public endpoints.
struct TPunchRequest {
  static constexpr std::size_t kSize = 68;
  std::int32_t ReceiverId = 0;
  std::int32_t SenderId = 0;
  std::string DestIP;
  std::int32_t DestPort = 0;
  std::string LocalIP;
  std::int32_t LocalPort = 0;
  std::string PublicIP;
  std::int32_t PublicPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    return std::tuple{
        Int32(&TPunchRequest::ReceiverId, 0),          Int32(&TPunchRequest::SenderId, 4),
        ShortString<15>(&TPunchRequest::DestIP, 8),    Int32(&TPunchRequest::DestPort, 24),
        ShortString<15>(&TPunchRequest::LocalIP, 28),  Int32(&TPunchRequest::LocalPort, 44),
        ShortString<15>(&TPunchRequest::PublicIP, 48), Int32(&TPunchRequest::PublicPort, 64)};
  }
};
static_assert(CheckRecordLayout<TPunchRequest>());

// 173 (probe) and 174 (probe notice), 28 bytes. In a probe +8/+24 name the
// endpoint it is sent to; in a notice the receiver's public endpoint.
struct TPunchProbe {
  static constexpr std::size_t kSize = 28;
  std::int32_t ReceiverId = 0;
  std::int32_t SenderId = 0;
  std::string TargetIP;
  std::int32_t TargetPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    return std::tuple{Int32(&TPunchProbe::ReceiverId, 0), Int32(&TPunchProbe::SenderId, 4),
                      ShortString<15>(&TPunchProbe::TargetIP, 8),
                      Int32(&TPunchProbe::TargetPort, 24)};
  }
};
static_assert(CheckRecordLayout<TPunchProbe>());

// 175, 68 bytes: the probe reply. +8/+24 the receiver's public endpoint,
// +28/+44 the sender's endpoint as reached from the receiver (where direct
// datagrams to the sender go), +48/+64 the receiver's endpoint as the
// sender saw it.
struct TPunchReply {
  static constexpr std::size_t kSize = 68;
  std::int32_t ReceiverId = 0;
  std::int32_t SenderId = 0;
  std::string DestIP;
  std::int32_t DestPort = 0;
  std::string ReachedIP;
  std::int32_t ReachedPort = 0;
  std::string ObservedIP;
  std::int32_t ObservedPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    return std::tuple{Int32(&TPunchReply::ReceiverId, 0),
                      Int32(&TPunchReply::SenderId, 4),
                      ShortString<15>(&TPunchReply::DestIP, 8),
                      Int32(&TPunchReply::DestPort, 24),
                      ShortString<15>(&TPunchReply::ReachedIP, 28),
                      Int32(&TPunchReply::ReachedPort, 44),
                      ShortString<15>(&TPunchReply::ObservedIP, 48),
                      Int32(&TPunchReply::ObservedPort, 64)};
  }
};
static_assert(CheckRecordLayout<TPunchReply>());

// 233, 108 bytes; the server echoes it unchanged.
struct TBandwidthProbe {
  static constexpr std::size_t kSize = 108;
  std::uint32_t SendTick = 0;
  std::uint32_t StartTick = 0;
  std::array<std::uint8_t, 100> Zeros{};
  static constexpr auto Layout() {
    using namespace layout;
    return std::tuple{UInt32(&TBandwidthProbe::SendTick, 0), UInt32(&TBandwidthProbe::StartTick, 4),
                      Bytes(&TBandwidthProbe::Zeros, 8)};
  }
};
static_assert(CheckRecordLayout<TBandwidthProbe>());

// 158 direct, 1012 bytes: sender, length, up to 1004 data bytes.
inline constexpr std::size_t kAudioDirectData = 1004;
inline constexpr std::size_t kAudioRelayedData = 1001;
struct TAudioBlockDirect {
  static constexpr std::size_t kSize = 1012;
  std::int32_t SenderId = 0;
  std::int32_t Length = 0;
  std::array<std::uint8_t, kAudioDirectData> Data{};
  static constexpr auto Layout() {
    using namespace layout;
    return std::tuple{Int32(&TAudioBlockDirect::SenderId, 0), Int32(&TAudioBlockDirect::Length, 4),
                      Bytes(&TAudioBlockDirect::Data, 8)};
  }
};
static_assert(CheckRecordLayout<TAudioBlockDirect>());

// 158 relayed, 1032 bytes: up to 1001 data bytes, then the destination.
struct TAudioBlockRelayed {
  static constexpr std::size_t kSize = 1032;
  std::int32_t SenderId = 0;
  std::int32_t Length = 0;
  std::array<std::uint8_t, kAudioRelayedData> Data{};
  std::string DestIP;
  std::int32_t DestPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    return std::tuple{Int32(&TAudioBlockRelayed::SenderId, 0),
                      Int32(&TAudioBlockRelayed::Length, 4),
                      Bytes(&TAudioBlockRelayed::Data, 8),
                      ShortString<15>(&TAudioBlockRelayed::DestIP, 1009),
                      Filler(1025, 3),
                      Int32(&TAudioBlockRelayed::DestPort, 1028)};
  }
};
static_assert(CheckRecordLayout<TAudioBlockRelayed>());

// 167: the 60-byte header in front of each video chunk's data.
struct TVideoChunkHeader {
  static constexpr std::size_t kSize = 60;
  std::int32_t ReceiverId = 0;
  std::int32_t SenderId = 0;
  std::int32_t ChunkCount = 0;
  std::int32_t ChunkIndex = 0; // from 1
  std::int32_t ChunkLength = 0;
  std::int32_t FrameLength = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t FrameNumber = 0;
  std::uint8_t KeyFrame = 0;
  std::string DestIP;
  std::int32_t DestPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    using H = TVideoChunkHeader;
    return std::tuple{
        Int32(&H::ReceiverId, 0),  Int32(&H::SenderId, 4),          Int32(&H::ChunkCount, 8),
        Int32(&H::ChunkIndex, 12), Int32(&H::ChunkLength, 16),      Int32(&H::FrameLength, 20),
        Int32(&H::Width, 24),      Int32(&H::Height, 28),           Int32(&H::FrameNumber, 32),
        UInt8(&H::KeyFrame, 36),   ShortString<15>(&H::DestIP, 37), Filler(53, 3),
        Int32(&H::DestPort, 56)};
  }
};
static_assert(CheckRecordLayout<TVideoChunkHeader>());

// 183 and 184: the 56-byte header of a screen chunk (183, data follows;
// chunk length 0 in an end-of-frame marker) or resend request (184, and a
// 183 whose frame length is 0).
struct TScreenChunkHeader {
  static constexpr std::size_t kSize = 56;
  std::int32_t ReceiverId = 0;
  std::int32_t SenderId = 0;
  std::int32_t ChunkCount = 0;
  std::int32_t ChunkIndex = 0; // from 1
  std::int32_t ChunkLength = 0;
  std::int32_t FrameLength = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t FrameNumber = 0;
  std::string DestIP;
  std::int32_t DestPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    using H = TScreenChunkHeader;
    return std::tuple{Int32(&H::ReceiverId, 0),   Int32(&H::SenderId, 4),
                      Int32(&H::ChunkCount, 8),   Int32(&H::ChunkIndex, 12),
                      Int32(&H::ChunkLength, 16), Int32(&H::FrameLength, 20),
                      Int32(&H::Width, 24),       Int32(&H::Height, 28),
                      Int32(&H::FrameNumber, 32), ShortString<15>(&H::DestIP, 36),
                      Int32(&H::DestPort, 52)};
  }
};
static_assert(CheckRecordLayout<TScreenChunkHeader>());

// 187, 40 bytes: received only; nothing in the client acts on it.
struct TVideoViewParams {
  static constexpr std::size_t kSize = 40;
  std::int32_t Unused = 0;
  std::int32_t UserId = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t Third = 0;
  std::array<std::uint8_t, 20> Rest{};
  static constexpr auto Layout() {
    using namespace layout;
    return std::tuple{Int32(&TVideoViewParams::Unused, 0), Int32(&TVideoViewParams::UserId, 4),
                      Int32(&TVideoViewParams::Width, 8),  Int32(&TVideoViewParams::Height, 12),
                      Int32(&TVideoViewParams::Third, 16), Bytes(&TVideoViewParams::Rest, 20)};
  }
};
static_assert(CheckRecordLayout<TVideoViewParams>());

// File records are the file transfer's; they are only framed here. Their
// bodies: 152 1448 bytes, 176 664, 153 136 (the same in both forms).
inline constexpr std::size_t kFileChunkBody = 1448;
inline constexpr std::size_t kFileChunkSmallBody = 664;
inline constexpr std::size_t kFileAckBody = 136;

} // namespace zarvelin
