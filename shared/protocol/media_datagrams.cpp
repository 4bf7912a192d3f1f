/*
 * Sizes, checks and frames media datagrams from one constexpr table. A code is looked up by binary
 * search, its row gives the exact body size for the direct or the relayed form, and both datagram
 * checks return that row for further use. Row offsets count from the start of the body, so
 * destinations are read and written on a body without marker or code; framing copies the body and
 * therefore comes last.
 */
#include "shared/protocol/media_datagrams.h"

#include <algorithm>
#include <cstring>

namespace zarvelin {

namespace {

// Zero stands for absent in sizes and offsets alike. No row has a chunk length or a destination
// text at offset 0; only the keep-alive's empty body needs its own test, in ExpectedBodySize.
constexpr std::size_t kNone = 0;

// In code order. Direct and relayed body sizes, chunk length offset,
// destination fields, answered by the server.
constexpr std::array<MediaKind, 15> kKinds{{
    {cmdFileChunk, "file chunk", kFileChunkBody, kFileChunkBody, kNone, 1428, 1444, false},
    {cmdFileAck, "file ack", kFileAckBody, kFileAckBody, kNone, 108, 124, false},
    {cmdAudioBlock, "audio block", TAudioBlockDirect::kSize, TAudioBlockRelayed::kSize, kNone, 1009,
     1028, false},
    {cmdVideoChunk, "video chunk", TVideoChunkHeader::kSize, TVideoChunkHeader::kSize, 16, 37, 56,
     false},
    {cmdUdpRegister, "registration", kNone, TUdpRegistration::kSize, kNone, kNone, kNone, true},
    {cmdPunchRequest, "connect request", TPunchRequest::kSize, TPunchRequest::kSize, kNone, 8, 24,
     false},
    {cmdPunchProbe, "probe", TPunchProbe::kSize, kNone, kNone, kNone, kNone, false},
    {cmdPunchNotice, "probe notice", kNone, TPunchProbe::kSize, kNone, 8, 24, false},
    {cmdPunchReply, "probe reply", TPunchReply::kSize, TPunchReply::kSize, kNone, 8, 24, false},
    {cmdFileChunkSmall, "small file chunk", kFileChunkSmallBody, kFileChunkSmallBody, kNone, 640,
     656, false},
    {cmdScreenChunk, "screen chunk", TScreenChunkHeader::kSize, TScreenChunkHeader::kSize, 16, 36,
     52, false},
    {cmdScreenResend, "screen resend", TScreenChunkHeader::kSize, TScreenChunkHeader::kSize, kNone,
     36, 52, false},
    {cmdVideoParams, "video parameters", TVideoViewParams::kSize, kNone, kNone, kNone, kNone,
     false},
    {cmdBandwidthProbe, "bandwidth probe", kNone, TBandwidthProbe::kSize, kNone, kNone, kNone,
     true},
    {cmdPeerKeepAlive, "keep-alive", 0, kNone, kNone, kNone, kNone, false},
}};

// FindMediaKind's binary search needs ascending codes. Equal neighbours fail too, so a code cannot
// have two rows.
constexpr bool SortedByCode() {
  for (std::size_t i = 1; i < kKinds.size(); ++i) {
    if (kKinds[i - 1].code >= kKinds[i].code) {
      return false;
    }
  }
  return true;
}
static_assert(SortedByCode());

// Each destination lies inside its relayed body: the text's 16 bytes, then
// the port at a multiple of 4 behind it.
constexpr bool DestinationsFit() {
  for (const MediaKind &k : kKinds) {
    if (!k.HasDestination()) {
      continue;
    }
    // The text takes a length byte plus 15 characters. For the audio block 1009 + 16 = 1025, and
    // the next multiple of 4 is 1028: a gap of 19, the largest that alignment can cause.
    if (k.destIpOffset + 1 + kIpTextCapacity > k.destPortOffset || k.destPortOffset % 4 != 0 ||
        k.destPortOffset + 4 > k.relayedBody || k.destPortOffset - k.destIpOffset > 19) {
      return false;
    }
  }
  return true;
}
static_assert(DestinationsFit());

// The destination offsets of the records agree with their layouts.
static_assert(std::get<2>(TPunchRequest::Layout()).offset == 8);
static_assert(std::get<3>(TPunchRequest::Layout()).offset == 24);
static_assert(std::get<2>(TPunchReply::Layout()).offset == 8);
static_assert(std::get<2>(TPunchProbe::Layout()).offset == 8);
static_assert(std::get<3>(TAudioBlockRelayed::Layout()).offset == 1009);
static_assert(std::get<5>(TAudioBlockRelayed::Layout()).offset == 1028);
static_assert(std::get<10>(TVideoChunkHeader::Layout()).offset == 37);
static_assert(std::get<12>(TVideoChunkHeader::Layout()).offset == 56);
static_assert(std::get<4>(TVideoChunkHeader::Layout()).offset == 16);
static_assert(std::get<9>(TScreenChunkHeader::Layout()).offset == 36);
static_assert(std::get<10>(TScreenChunkHeader::Layout()).offset == 52);
static_assert(std::get<4>(TScreenChunkHeader::Layout()).offset == 16);

} // namespace

std::span<const MediaKind> MediaKinds() {
  return kKinds;
}

const MediaKind *FindMediaKind(std::uint8_t code) {
  auto it = std::lower_bound(kKinds.begin(), kKinds.end(), code,
                             [](const MediaKind &k, std::uint8_t c) { return k.code < c; });
  // The search stops at the first code not below the wanted one, so 170 lands on the 171 row and
  // needs the equality test.
  return it != kKinds.end() && it->code == code ? &*it : nullptr;
}

std::optional<std::size_t> ExpectedBodySize(const MediaKind &kind, MediaForm form,
                                            std::span<const std::uint8_t> body) {
  const std::size_t base = form == MediaForm::Direct ? kind.directBody : kind.relayedBody;
  // A base of 0 means not sent, except for the direct keep-alive, whose body really is empty: its
  // 0 is returned as a size.
  const bool sent =
      form == MediaForm::Direct ? (base != 0 || kind.code == cmdPeerKeepAlive) : base != 0;
  if (!sent) {
    return std::nullopt;
  }
  if (!kind.Chunked()) {
    return base;
  }
  // The whole header must be present before the length inside it is read.
  if (body.size() < base) {
    return std::nullopt;
  }
  const std::int32_t length = ReadInt32(body, kind.chunkLengthOffset);
  // A length of 0 passes and leaves the header alone; a video chunk with 1000 data bytes yields 60
  // + 1000 = 1060.
  if (length < 0 || static_cast<std::size_t>(length) > kMaxChunkData) {
    return std::nullopt;
  }
  return base + static_cast<std::size_t>(length);
}

const MediaKind *CheckReceivedDatagram(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) {
    return nullptr;
  }
  const MediaKind *kind = FindMediaKind(datagram[0]);
  if (kind == nullptr) {
    return nullptr;
  }
  const auto body = datagram.subspan(1);
  // Nothing in the bytes tells which form the sender used, so both are tried: an audio block
  // passes with 1012 or 1032 body bytes and no other size.
  for (MediaForm form : {MediaForm::Direct, MediaForm::Relayed}) {
    auto size = ExpectedBodySize(*kind, form, body);
    if (size && *size == body.size()) {
      return kind;
    }
  }
  return nullptr;
}

const MediaKind *CheckRelayedDatagram(std::span<const std::uint8_t> datagram) {
  // The size test comes first so that the marker comparison and the code byte stay within the
  // datagram.
  if (datagram.size() < kPacketHeadSize ||
      std::memcmp(datagram.data(), PacketMarker.data(), kPacketMarkerSize) != 0) {
    return nullptr;
  }
  const MediaKind *kind = FindMediaKind(datagram[kPacketMarkerSize]);
  if (kind == nullptr) {
    return nullptr;
  }
  const auto body = datagram.subspan(kPacketHeadSize);
  auto size = ExpectedBodySize(*kind, MediaForm::Relayed, body);
  return size && *size == body.size() ? kind : nullptr;
}

bool IsDottedIpv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Up to four digits are consumed so that a fourth is seen and refused below, while the value
    // stays at most 9999 however long the text is.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) {
      return false;
    }
    ++parts;
    if (parts == 4) {
      return i == text.size();
    }
    if (i >= text.size() || text[i] != '.') {
      return false;
    }
    ++i;
  }
}

std::string DottedIpv4OrEmpty(std::string_view text) {
  return IsDottedIpv4(text) ? std::string(text) : std::string();
}

// Only for kinds with a destination: for others both offsets are 0 and would point at the start of
// the body. The port is returned as stored, even when the text is rejected.
MediaDestination ReadDestination(const MediaKind &kind, std::span<const std::uint8_t> body) {
  MediaDestination d;
  d.ip = DottedIpv4OrEmpty(ReadShortStringRaw(body, kind.destIpOffset, kIpTextCapacity));
  d.port = ReadInt32(body, kind.destPortOffset);
  return d;
}

void WriteDestination(const MediaKind &kind, std::span<std::uint8_t> body, std::string_view ip,
                      std::int32_t port) {
  // Dotted IPv4 texts are ASCII: their GBK bytes are their own.
  WriteShortStringRaw(body, kind.destIpOffset, kIpTextCapacity, ip);
  WriteInt32(body, kind.destPortOffset, port);
}

std::vector<std::uint8_t> FrameDatagram(MediaForm form, std::uint8_t code,
                                        std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(kPacketHeadSize + body.size());
  if (form == MediaForm::Relayed) {
    out.insert(out.end(), PacketMarker.begin(), PacketMarker.end());
  }
  out.push_back(code);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

} // namespace zarvelin
