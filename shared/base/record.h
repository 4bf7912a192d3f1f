#pragma once
// Byte records: the packed form of wire and settings records.
//
// Packing rules: 32-bit integers are little-endian and start at a multiple of
// 4 from the record's start; bytes, booleans (one byte, 1/0) and short strings
// are not aligned, so a short string may directly follow a byte; a record that
// holds a 32-bit integer has a size that is a multiple of 4. A short string of
// capacity N takes N + 1 bytes: a length byte, then N bytes of GBK text.
// Records are always written on zero-filled storage, so filler bytes and the
// bytes behind a text are zero.
//
// A record is a plain struct of in-memory values (texts as UTF-8
// std::string) with `static constexpr std::size_t kSize` and a
// `static constexpr auto Layout()` that lists every byte range of the packed
// form as (member, offset, width), including filler and areas we do not
// interpret:
//
//   struct TExample {
//     static constexpr std::size_t kSize = 28;
//     std::int32_t UserId = 0;
//     std::string Name;
//     static constexpr auto Layout() {
//       using namespace layout;
//       return std::tuple{Int32(&TExample::UserId, 0), ShortString<20>(&TExample::Name, 4),
//                         Filler(25, 3)};
//     }
//   };
//   static_assert(CheckRecordLayout<TExample>());
//
// CheckRecordLayout proves at compile time that the ranges tile the record
// exactly (no gap, no overlap, nothing past kSize), that no member is listed
// twice, that every 32-bit integer is at a multiple of 4, that filler is only
// the padding in front of an integer or the end, and that the size is rounded
// up as the rules say (records of bytes and short strings alone keep an odd
// size). A broken layout fails to compile with the problem and its offset in
// the instantiation of LayoutVerdict.
//
// Everything here is free of state and callable from any thread.
#include "shared/base/gbk.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zarvelin {

// A field that does not fit the buffer it is read from or written to. The
// layout codec below never raises it for a checked layout; the free accessors
// raise it for an offset the caller got wrong.
class RecordError : public std::out_of_range {
public:
  using std::out_of_range::out_of_range;
};

namespace record_detail {

inline void CheckRange(std::size_t size, std::size_t offset, std::size_t width) {
  if (offset > size || width > size - offset) {
    throw RecordError("record field at offset " + std::to_string(offset) + " (" +
                      std::to_string(width) + " bytes) lies outside a " + std::to_string(size) +
                      "-byte buffer");
  }
}

} // namespace record_detail

// ---- Primitive accessors on a byte buffer (bounds-checked) ----

inline std::uint32_t ReadUInt32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  record_detail::CheckRange(bytes.size(), offset, 4);
  const std::uint8_t *p = bytes.data() + offset;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline void WriteUInt32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  record_detail::CheckRange(bytes.size(), offset, 4);
  std::uint8_t *p = bytes.data() + offset;
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::int32_t ReadInt32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::int32_t>(ReadUInt32(bytes, offset));
}

inline void WriteInt32(std::span<std::uint8_t> bytes, std::size_t offset, std::int32_t value) {
  WriteUInt32(bytes, offset, static_cast<std::uint32_t>(value));
}

inline std::uint8_t ReadUInt8(std::span<const std::uint8_t> bytes, std::size_t offset) {
  record_detail::CheckRange(bytes.size(), offset, 1);
  return bytes[offset];
}

inline void WriteUInt8(std::span<std::uint8_t> bytes, std::size_t offset, std::uint8_t value) {
  record_detail::CheckRange(bytes.size(), offset, 1);
  bytes[offset] = value;
}

// The bytes of a short string of capacity `capacity` as they stand (cipher
// text, digests). A length byte above the capacity is taken as the capacity.
inline std::string ReadShortStringRaw(std::span<const std::uint8_t> bytes, std::size_t offset,
                                      std::size_t capacity) {
  record_detail::CheckRange(bytes.size(), offset, capacity + 1);
  std::size_t length = std::min<std::size_t>(bytes[offset], capacity);
  return std::string(reinterpret_cast<const char *>(bytes.data() + offset + 1), length);
}

// Writes `raw` cut to `capacity` bytes; the rest of the field is zeroed.
inline void WriteShortStringRaw(std::span<std::uint8_t> bytes, std::size_t offset,
                                std::size_t capacity, std::string_view raw) {
  record_detail::CheckRange(bytes.size(), offset, capacity + 1);
  std::size_t length = std::min(raw.size(), capacity);
  bytes[offset] = static_cast<std::uint8_t>(length);
  if (length > 0) { // an empty view may have no data pointer at all
    std::memcpy(bytes.data() + offset + 1, raw.data(), length);
  }
  std::memset(bytes.data() + offset + 1 + length, 0, capacity - length);
}

// A short string's GBK text as UTF-8 (length byte clamped to the capacity).
inline std::string ReadShortString(std::span<const std::uint8_t> bytes, std::size_t offset,
                                   std::size_t capacity) {
  return GbkToUtf8(ReadShortStringRaw(bytes, offset, capacity));
}

// Writes UTF-8 `text` as GBK, cut to the capacity on a character boundary.
inline void WriteShortString(std::span<std::uint8_t> bytes, std::size_t offset,
                             std::size_t capacity, std::string_view text) {
  WriteShortStringRaw(bytes, offset, capacity, Utf8ToGbkCut(text, capacity));
}

// A zero-terminated GBK text in a `width`-byte area: at most width - 1 bytes
// of text, read up to the first zero byte.
inline std::string ReadZeroTerminated(std::span<const std::uint8_t> bytes, std::size_t offset,
                                      std::size_t width) {
  record_detail::CheckRange(bytes.size(), offset, width);
  const char *p = reinterpret_cast<const char *>(bytes.data() + offset);
  std::size_t limit = width == 0 ? 0 : width - 1;
  std::size_t length = 0;
  while (length < limit && p[length] != '\0') {
    ++length;
  }
  return GbkToUtf8(std::string_view(p, length));
}

inline void WriteZeroTerminated(std::span<std::uint8_t> bytes, std::size_t offset,
                                std::size_t width, std::string_view text) {
  record_detail::CheckRange(bytes.size(), offset, width);
  if (width == 0) {
    return;
  }
  std::string gbk = Utf8ToGbkCut(text, width - 1);
  std::memcpy(bytes.data() + offset, gbk.data(), gbk.size());
  std::memset(bytes.data() + offset + gbk.size(), 0, width - gbk.size());
}

// ---- Layout checking ----

enum class LayoutProblem {
  None,
  Gap,              // bytes at `offset` belong to no field (list filler and unread areas)
  Overlap,          // the field at `offset` starts inside the field before it
  PastEnd,          // the field at `offset` runs past kSize
  Misaligned,       // a 32-bit integer (or a record holding one) not at a multiple of 4
  FillerNotPadding, // filler at `offset` is not the padding before an integer or the end
  SizeNotRounded,   // kSize is not a multiple of the record's alignment
  MemberTwice,      // the field at `offset` moves a member already listed before it
};

struct LayoutIssue {
  LayoutProblem problem = LayoutProblem::None;
  std::size_t offset = 0;
  constexpr bool operator==(const LayoutIssue &) const = default;
};

// One field's byte range, as the checker sees it.
struct FieldSpan {
  std::size_t offset = 0;
  std::size_t width = 0;
  std::size_t align = 1;
  bool filler = false;
};

template <class R> constexpr std::size_t RecordAlign();
template <class R> void EncodeRecordInto(const R &record, std::span<std::uint8_t, R::kSize> out);
template <class R> R DecodeRecord(std::span<const std::uint8_t, R::kSize> in);

// Field descriptors for Layout(). Each knows its byte range and how to move
// one member between the struct and the packed bytes. The codec only calls
// Read and Write on buffers of exactly the record's size whose layout passed
// CheckRecordLayout.
namespace layout {

template <class R> struct Int32Field {
  std::int32_t R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, 4, 4, false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const { r.*member = ReadInt32(in, offset); }
  void Write(const R &r, std::span<std::uint8_t> out) const { WriteInt32(out, offset, r.*member); }
};

template <class R> struct UInt32Field {
  std::uint32_t R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, 4, 4, false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const { r.*member = ReadUInt32(in, offset); }
  void Write(const R &r, std::span<std::uint8_t> out) const { WriteUInt32(out, offset, r.*member); }
};

template <class R> struct UInt8Field {
  std::uint8_t R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, 1, 1, false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const { r.*member = ReadUInt8(in, offset); }
  void Write(const R &r, std::span<std::uint8_t> out) const { WriteUInt8(out, offset, r.*member); }
};

// One byte; written 1/0, read as true for any non-zero byte.
template <class R> struct BoolField {
  bool R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, 1, 1, false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const {
    r.*member = ReadUInt8(in, offset) != 0;
  }
  void Write(const R &r, std::span<std::uint8_t> out) const {
    WriteUInt8(out, offset, r.*member ? 1 : 0);
  }
};

// string[Cap] holding GBK text; UTF-8 in memory.
template <class R, std::size_t Cap> struct ShortStringField {
  static_assert(Cap >= 1 && Cap <= 255, "a short string's capacity fits its length byte");
  std::string R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, Cap + 1, 1, false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const {
    r.*member = ReadShortString(in, offset, Cap);
  }
  void Write(const R &r, std::span<std::uint8_t> out) const {
    WriteShortString(out, offset, Cap, r.*member);
  }
};

// string[Cap] whose bytes are not text (cipher output): kept as they stand.
template <class R, std::size_t Cap> struct RawShortStringField {
  static_assert(Cap >= 1 && Cap <= 255, "a short string's capacity fits its length byte");
  std::string R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, Cap + 1, 1, false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const {
    r.*member = ReadShortStringRaw(in, offset, Cap);
  }
  void Write(const R &r, std::span<std::uint8_t> out) const {
    WriteShortStringRaw(out, offset, Cap, r.*member);
  }
};

// A zero-terminated GBK text in a Width-byte area; UTF-8 in memory.
template <class R, std::size_t Width> struct ZeroTerminatedField {
  static_assert(Width >= 1);
  std::string R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, Width, 1, false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const {
    r.*member = ReadZeroTerminated(in, offset, Width);
  }
  void Write(const R &r, std::span<std::uint8_t> out) const {
    WriteZeroTerminated(out, offset, Width, r.*member);
  }
};

// Bytes we pass through without interpreting them.
template <class R, std::size_t N> struct BytesField {
  std::array<std::uint8_t, N> R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, N, 1, false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const {
    record_detail::CheckRange(in.size(), offset, N);
    std::memcpy((r.*member).data(), in.data() + offset, N);
  }
  void Write(const R &r, std::span<std::uint8_t> out) const {
    record_detail::CheckRange(out.size(), offset, N);
    std::memcpy(out.data() + offset, (r.*member).data(), N);
  }
};

template <class R, std::size_t N> struct Int32ArrayField {
  std::array<std::int32_t, N> R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, 4 * N, 4, false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const {
    for (std::size_t i = 0; i < N; ++i) {
      (r.*member)[i] = ReadInt32(in, offset + 4 * i);
    }
  }
  void Write(const R &r, std::span<std::uint8_t> out) const {
    for (std::size_t i = 0; i < N; ++i) {
      WriteInt32(out, offset + 4 * i, (r.*member)[i]);
    }
  }
};

// A record inside a record, with its own layout.
template <class R, class Sub> struct RecordField {
  Sub R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, Sub::kSize, RecordAlign<Sub>(), false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const {
    record_detail::CheckRange(in.size(), offset, Sub::kSize);
    r.*member = DecodeRecord<Sub>(
        std::span<const std::uint8_t, Sub::kSize>(in.data() + offset, Sub::kSize));
  }
  void Write(const R &r, std::span<std::uint8_t> out) const {
    record_detail::CheckRange(out.size(), offset, Sub::kSize);
    EncodeRecordInto(r.*member,
                     std::span<std::uint8_t, Sub::kSize>(out.data() + offset, Sub::kSize));
  }
};

// Alignment padding: left zero, never read.
struct FillerField {
  std::size_t offset;
  std::size_t width;
  constexpr FieldSpan Span() const { return {offset, width, 1, true}; }
  template <class R> void Read(std::span<const std::uint8_t>, R &) const {}
  template <class R> void Write(const R &, std::span<std::uint8_t>) const {}
};

template <class R> constexpr Int32Field<R> Int32(std::int32_t R::*m, std::size_t offset) {
  return {m, offset};
}
template <class R> constexpr UInt32Field<R> UInt32(std::uint32_t R::*m, std::size_t offset) {
  return {m, offset};
}
template <class R> constexpr UInt8Field<R> UInt8(std::uint8_t R::*m, std::size_t offset) {
  return {m, offset};
}
template <class R> constexpr BoolField<R> Bool(bool R::*m, std::size_t offset) {
  return {m, offset};
}
template <std::size_t Cap, class R>
constexpr ShortStringField<R, Cap> ShortString(std::string R::*m, std::size_t offset) {
  return {m, offset};
}
template <std::size_t Cap, class R>
constexpr RawShortStringField<R, Cap> RawShortString(std::string R::*m, std::size_t offset) {
  return {m, offset};
}
template <std::size_t Width, class R>
constexpr ZeroTerminatedField<R, Width> ZeroTerminated(std::string R::*m, std::size_t offset) {
  return {m, offset};
}
template <class R, std::size_t N>
constexpr BytesField<R, N> Bytes(std::array<std::uint8_t, N> R::*m, std::size_t offset) {
  return {m, offset};
}
template <class R, std::size_t N>
constexpr Int32ArrayField<R, N> Int32Array(std::array<std::int32_t, N> R::*m, std::size_t offset) {
  return {m, offset};
}
template <class R, class Sub> constexpr RecordField<R, Sub> Record(Sub R::*m, std::size_t offset) {
  return {m, offset};
}
constexpr FillerField Filler(std::size_t offset, std::size_t width) {
  return {offset, width};
}

} // namespace layout

namespace record_detail {

template <class R> constexpr auto Spans() {
  return std::apply(
      [](const auto &...f) { return std::array<FieldSpan, sizeof...(f)>{f.Span()...}; },
      R::Layout());
}

template <class X, class Y>
concept SameMemberType = requires(const X &x, const Y &y) {
  x.member;
  y.member;
  requires std::is_same_v<decltype(x.member), decltype(y.member)>;
};

// Fields I and J (I before J in the list) move the same member.
template <class R, std::size_t I, std::size_t J> constexpr LayoutIssue SameMemberIssue() {
  using Fields = decltype(R::Layout());
  using X = std::tuple_element_t<I, Fields>;
  using Y = std::tuple_element_t<J, Fields>;
  if constexpr (I < J && SameMemberType<X, Y>) {
    constexpr Fields fields = R::Layout();
    if (std::get<I>(fields).member == std::get<J>(fields).member) {
      return {LayoutProblem::MemberTwice, std::get<J>(fields).offset};
    }
  }
  return {};
}

template <class R, std::size_t I, std::size_t... J>
constexpr LayoutIssue MemberTwiceAfter(std::index_sequence<J...>) {
  LayoutIssue issue{};
  ((issue = issue.problem == LayoutProblem::None ? SameMemberIssue<R, I, J>() : issue), ...);
  return issue;
}

template <class R, std::size_t... I>
constexpr LayoutIssue MemberTwiceIn(std::index_sequence<I...> all) {
  LayoutIssue issue{};
  ((issue = issue.problem == LayoutProblem::None ? MemberTwiceAfter<R, I>(all) : issue), ...);
  return issue;
}

// A member listed at two offsets (a copy-and-paste slip that the byte ranges
// alone do not show: one field would be written twice and another never).
template <class R> constexpr LayoutIssue FindMemberListedTwice() {
  return MemberTwiceIn<R>(std::make_index_sequence<std::tuple_size_v<decltype(R::Layout())>>{});
}

} // namespace record_detail

template <class R> constexpr std::size_t RecordAlign() {
  std::size_t align = 1;
  for (const FieldSpan &s : record_detail::Spans<R>()) {
    align = std::max(align, s.align);
  }
  return align;
}

// The first problem of R's layout, or LayoutProblem::None.
template <class R> constexpr LayoutIssue FindLayoutIssue() {
  auto spans = record_detail::Spans<R>();
  const std::size_t size = R::kSize;
  for (const FieldSpan &s : spans) {
    if (s.offset > size || s.width > size - s.offset) {
      return {LayoutProblem::PastEnd, s.offset};
    }
    if (s.offset % s.align != 0) {
      return {LayoutProblem::Misaligned, s.offset};
    }
    if (s.filler && (s.width == 0 || s.width > 3 || (s.offset + s.width) % 4 != 0)) {
      return {LayoutProblem::FillerNotPadding, s.offset};
    }
  }
  // Insertion sort by offset, then walk the ranges from 0 to kSize.
  for (std::size_t i = 1; i < spans.size(); ++i) {
    for (std::size_t j = i; j > 0 && spans[j].offset < spans[j - 1].offset; --j) {
      std::swap(spans[j], spans[j - 1]);
    }
  }
  std::size_t at = 0;
  for (const FieldSpan &s : spans) {
    if (s.offset < at) {
      return {LayoutProblem::Overlap, s.offset};
    }
    if (s.offset > at) {
      return {LayoutProblem::Gap, at};
    }
    at = s.offset + s.width;
  }
  if (at < size) {
    return {LayoutProblem::Gap, at};
  }
  if (size % RecordAlign<R>() != 0) {
    return {LayoutProblem::SizeNotRounded, size};
  }
  return record_detail::FindMemberListedTwice<R>();
}

// Instantiated with the layout's first problem: a broken layout stops the
// build here, and the compiler's message shows R and the issue.
template <class R, LayoutIssue Issue> struct LayoutVerdict {
  static_assert(Issue.problem == LayoutProblem::None,
                "record layout broken: see R and the LayoutIssue {problem, offset} in this "
                "instantiation");
  static constexpr bool ok = true;
};

template <class R> constexpr bool CheckRecordLayout() {
  return LayoutVerdict<R, FindLayoutIssue<R>()>::ok;
}

// ---- Codec ----

// A struct that describes its packed form as above.
template <class R>
concept WireRecord = requires {
  { R::kSize } -> std::convertible_to<std::size_t>;
  R::Layout();
};

// Packs `record` into `out`, zero-filling it first.
template <class R> void EncodeRecordInto(const R &record, std::span<std::uint8_t, R::kSize> out) {
  static_assert(CheckRecordLayout<R>());
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::span<std::uint8_t> bytes(out);
  std::apply([&](const auto &...f) { (f.Write(record, bytes), ...); }, R::Layout());
}

template <class R> std::array<std::uint8_t, R::kSize> EncodeRecord(const R &record) {
  std::array<std::uint8_t, R::kSize> out{};
  EncodeRecordInto(record, std::span<std::uint8_t, R::kSize>(out));
  return out;
}

template <class R> R DecodeRecord(std::span<const std::uint8_t, R::kSize> in) {
  static_assert(CheckRecordLayout<R>());
  R record{};
  std::span<const std::uint8_t> bytes(in);
  std::apply([&](const auto &...f) { (f.Read(bytes, record), ...); }, R::Layout());
  return record;
}

// Decodes a buffer that must hold exactly one R; nothing when its size differs.
template <class R> std::optional<R> TryDecodeRecord(std::span<const std::uint8_t> in) {
  if (in.size() != R::kSize) {
    return std::nullopt;
  }
  return DecodeRecord<R>(std::span<const std::uint8_t, R::kSize>(in.data(), R::kSize));
}

} // namespace zarvelin
