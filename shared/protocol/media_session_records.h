#pragma once
// The TCP control records of the peer media sessions, byte for byte: the
// video, voice and remote-desktop invitations, replies, cancels and stops,
// the video capture format, and the two session reports the inviting side
// sends to the server.
//
// The server relays every record here except the reports to the user named
// at +0 unchanged (code + body); the reports go to the server only. Every
// invitation and reply carries the sender's local endpoint first and its
// public endpoint second (string[15] IPv4 text and a 32-bit port).
//
// Records as in session_records.h: a struct of in-memory values (texts as
// UTF-8) with its packed layout (shared/base/record.h); EncodeRecord /
// DecodeRecord / TryDecodeRecord move it to and from the wire. Areas that no
// program fills are kept as raw bytes so that a record can be passed on
// unchanged.
//
// Thread: free of state; callable from any thread.
#include "shared/base/record.h"
#include "shared/protocol/conversation_records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace zarvelin {

// The kind texts of the session reports (string[4]).
inline constexpr std::string_view SessionKindVideo = "视频";
inline constexpr std::string_view SessionKindVoice = "语音";

// Size of the capture format header a 168 carries (a BITMAPINFOHEADER).
inline constexpr std::size_t kCaptureHeaderSize = 40;

// 164 cmdVideoCancel, 166 cmdVideoStop, 161 cmdAudioCancel, 162
// cmdAudioStop, 177 cmdScreenCancel, 179 cmdScreenStop: 8 bytes.
struct TSessionControl {
  static constexpr std::size_t kSize = 8;
  std::int32_t ReceiverId = 0;
  std::int32_t SenderId = 0;
  bool operator==(const TSessionControl &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TSessionControl;
    // clang-format off
    return std::tuple{
        Int32(&R::ReceiverId, 0),
        Int32(&R::SenderId, 4),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TSessionControl>());

// 163 cmdVideoInvite, 212 bytes. The two endpoint slots at +132 and +152 are
// neither filled nor read by the client; they are passed through.
struct TVideoInvite {
  static constexpr std::size_t kSize = 212;
  std::int32_t ReceiverId = 0;
  std::int32_t SenderId = 0;
  TChatMembers Members; // the inviter's chat window
  std::string SpareIP1;
  std::int32_t SparePort1 = 0;
  std::string SpareIP2;
  std::int32_t SparePort2 = 0;
  std::string LocalIP; // the inviter's media socket, as it sees itself
  std::int32_t LocalPort = 0;
  std::string PublicIP; // the inviter's media socket, as the server saw it
  std::int32_t PublicPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TVideoInvite;
    // clang-format off
    return std::tuple{
        Int32(&R::ReceiverId, 0),
        Int32(&R::SenderId, 4),
        Record(&R::Members, 8),
        ShortString<15>(&R::SpareIP1, 132),
        Int32(&R::SparePort1, 148),
        ShortString<15>(&R::SpareIP2, 152),
        Int32(&R::SparePort2, 168),
        ShortString<15>(&R::LocalIP, 172),
        Int32(&R::LocalPort, 188),
        ShortString<15>(&R::PublicIP, 192),
        Int32(&R::PublicPort, 208),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TVideoInvite>());

// 165 cmdVideoReply, 92 bytes. Endpoints are zero in a refusal.
struct TVideoReply {
  static constexpr std::size_t kSize = 92;
  std::int32_t ReceiverId = 0; // the inviter
  std::int32_t SenderId = 0;
  std::uint8_t Accept = 0; // 1 accept, 0 refuse
  std::array<std::uint8_t, 43> Reserved9{};
  std::string LocalIP;
  std::int32_t LocalPort = 0;
  std::string PublicIP;
  std::int32_t PublicPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TVideoReply;
    // clang-format off
    return std::tuple{
        Int32(&R::ReceiverId, 0),
        Int32(&R::SenderId, 4),
        UInt8(&R::Accept, 8),
        Bytes(&R::Reserved9, 9),
        ShortString<15>(&R::LocalIP, 52),
        Int32(&R::LocalPort, 68),
        ShortString<15>(&R::PublicIP, 72),
        Int32(&R::PublicPort, 88),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TVideoReply>());

// 168 cmdVideoFormat, 264 bytes: the sender's capture header (a
// BITMAPINFOHEADER, kept as its 40 raw bytes; the receiver parses and checks
// it), the rest zero.
struct TVideoFormat {
  static constexpr std::size_t kSize = 264;
  std::int32_t ReceiverId = 0;
  std::int32_t SenderId = 0;
  std::array<std::uint8_t, kCaptureHeaderSize> CaptureHeader{};
  std::array<std::uint8_t, 216> Reserved48{};
  static constexpr auto Layout() {
    using namespace layout;
    using R = TVideoFormat;
    // clang-format off
    return std::tuple{
        Int32(&R::ReceiverId, 0),
        Int32(&R::SenderId, 4),
        Bytes(&R::CaptureHeader, 8),
        Bytes(&R::Reserved48, 48),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TVideoFormat>());

// 159 cmdAudioInvite, 172 bytes.
struct TAudioInvite {
  static constexpr std::size_t kSize = 172;
  std::int32_t ReceiverId = 0;
  std::int32_t SenderId = 0;
  TChatMembers Members;
  std::string LocalIP;
  std::int32_t LocalPort = 0;
  std::string PublicIP;
  std::int32_t PublicPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TAudioInvite;
    // clang-format off
    return std::tuple{
        Int32(&R::ReceiverId, 0),
        Int32(&R::SenderId, 4),
        Record(&R::Members, 8),
        ShortString<15>(&R::LocalIP, 132),
        Int32(&R::LocalPort, 148),
        ShortString<15>(&R::PublicIP, 152),
        Int32(&R::PublicPort, 168),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TAudioInvite>());

// 160 cmdAudioReply and 178 cmdScreenReply, 52 bytes. Endpoints are zero in
// a refusal.
struct TMediaReply {
  static constexpr std::size_t kSize = 52;
  std::int32_t ReceiverId = 0; // the inviter
  std::int32_t SenderId = 0;
  std::uint8_t Accept = 0; // 1 accept, 0 refuse
  std::string LocalIP;
  std::int32_t LocalPort = 0;
  std::string PublicIP;
  std::int32_t PublicPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TMediaReply;
    // clang-format off
    return std::tuple{
        Int32(&R::ReceiverId, 0),
        Int32(&R::SenderId, 4),
        UInt8(&R::Accept, 8),
        ShortString<15>(&R::LocalIP, 9),
        Filler(25, 3),
        Int32(&R::LocalPort, 28),
        ShortString<15>(&R::PublicIP, 32),
        Int32(&R::PublicPort, 48),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TMediaReply>());

// 176 cmdScreenInvite, 180 bytes: the sharer's screen size travels with it.
struct TScreenInvite {
  static constexpr std::size_t kSize = 180;
  std::int32_t ReceiverId = 0;
  std::int32_t SenderId = 0;
  std::int32_t ScreenWidth = 0;
  std::int32_t ScreenHeight = 0;
  TChatMembers Members;
  std::string LocalIP;
  std::int32_t LocalPort = 0;
  std::string PublicIP;
  std::int32_t PublicPort = 0;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TScreenInvite;
    // clang-format off
    return std::tuple{
        Int32(&R::ReceiverId, 0),
        Int32(&R::SenderId, 4),
        Int32(&R::ScreenWidth, 8),
        Int32(&R::ScreenHeight, 12),
        Record(&R::Members, 16),
        ShortString<15>(&R::LocalIP, 140),
        Int32(&R::LocalPort, 156),
        ShortString<15>(&R::PublicIP, 160),
        Int32(&R::PublicPort, 176),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TScreenInvite>());

// 234 cmdSessionReport, 20 bytes, to the server only: an accepted session
// (Kind SessionKindVideo or SessionKindVoice).
struct TSessionReport {
  static constexpr std::size_t kSize = 20;
  std::int32_t SenderId = 0; // own id
  std::int32_t PeerId = 0;
  std::string Kind;
  std::array<std::uint8_t, 4> Reserved16{};
  bool operator==(const TSessionReport &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TSessionReport;
    // clang-format off
    return std::tuple{
        Int32(&R::SenderId, 0),
        Int32(&R::PeerId, 4),
        ShortString<4>(&R::Kind, 8),
        Filler(13, 3),
        Bytes(&R::Reserved16, 16),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TSessionReport>());

// 235 cmdSessionReportRelayed, 52 bytes, to the server only: the session's
// media still pass through the relay.
struct TSessionReportRelayed {
  static constexpr std::size_t kSize = 52;
  std::int32_t SenderId = 0; // own id
  std::int32_t PeerId = 0;
  std::string OwnPublicIP;
  std::string PeerPublicIP;
  std::string Kind;
  std::array<std::uint8_t, 4> Reserved48{};
  bool operator==(const TSessionReportRelayed &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TSessionReportRelayed;
    // clang-format off
    return std::tuple{
        Int32(&R::SenderId, 0),
        Int32(&R::PeerId, 4),
        ShortString<15>(&R::OwnPublicIP, 8),
        ShortString<15>(&R::PeerPublicIP, 24),
        ShortString<4>(&R::Kind, 40),
        Filler(45, 3),
        Bytes(&R::Reserved48, 48),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TSessionReportRelayed>());

// The relayed media-session codes (159 to 166, 168, 176 to 179): the server
// passes these on to the user at +0 and checks the sender at +4.
bool IsRelayedMediaSessionCode(std::uint8_t code);

// Where a relayed record of `code` holds its sender's local endpoint (the
// invitations and replies: 159, 160, 163, 165, 176, 178); nothing for the
// other codes.
struct EndpointOffsets {
  std::size_t ip = 0;   // string[15]
  std::size_t port = 0; // 32-bit
};
std::optional<EndpointOffsets> LocalEndpointOffsets(std::uint8_t code);

// The receiver (+0) and sender (+4) of a relayed media-session body; nothing
// when the body is shorter than 8 bytes.
std::optional<TSessionControl> ReadSessionParties(std::span<const std::uint8_t> body);

} // namespace zarvelin
