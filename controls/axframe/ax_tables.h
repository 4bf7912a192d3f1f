#pragma once
// The member and event tables of the controls and the class table of the
// five control libraries.
//
// A control's member table lists its dual interface in method-table order:
// the 38 standard accessors of the active form, then the control's own
// members. Late-bound calls (by dispatch id) are checked and converted
// against it, and the typed C++ interface of each control declares the
// same members in the same order. The event table lists the eight standard
// events, then the control's own, with their arguments.
//
// Thread: read-only data.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "controls/axframe/ax_types.h"

namespace zarvelin::ax {

// The kinds of a late-bound call, with the automation flag values.
enum class InvokeKind : std::uint16_t {
  Method = 1,
  PropertyGet = 2,
  PropertyPut = 4,
  PropertyPutRef = 8
};

// The byte length of an address (IntPtr) argument or result: a fixed count,
// or kBytesInNextArg when the argument after it gives the length.
inline constexpr std::int32_t kBytesInNextArg = -1;
// A picture header (BITMAPINFOHEADER) and a sound format (WAVEFORMATEX with
// its extra bytes), as the controls hand them out.
inline constexpr std::int32_t kPictureHeaderBytes = 40;
inline constexpr std::int32_t kSoundFormatBytes = 20;

struct ArgInfo {
  std::string_view name;
  VarType type = VarType::I4;
  bool byRef = false;
  // For an address: how many bytes it covers (0: not an address).
  std::int32_t bytes = 0;
};

struct MemberInfo {
  std::int32_t dispid = 0;
  std::string_view name;
  InvokeKind kind = InvokeKind::Method;
  VarType result = VarType::Empty; // the value a get or method returns
  std::vector<ArgInfo> args;       // a put: the one new value
  bool hidden = false;
  // For a member that returns an address: how many bytes it covers.
  std::int32_t resultBytes = 0;
};

struct EventInfo {
  std::int32_t dispid = 0;
  std::string_view name;
  std::vector<ArgInfo> args;
};

// Standard dispatch ids of the form.
namespace dispid {
inline constexpr std::int32_t kCaption = -518;
inline constexpr std::int32_t kColor = -501;
inline constexpr std::int32_t kFont = -512;
inline constexpr std::int32_t kEnabled = -514;
// The first own member of every control.
inline constexpr std::int32_t kFirstOwnMember = 217;
// The first own event of every control.
inline constexpr std::int32_t kFirstOwnEvent = 209;
inline constexpr std::int32_t kOnActivate = 201;
inline constexpr std::int32_t kOnClick = 202;
inline constexpr std::int32_t kOnCreate = 203;
inline constexpr std::int32_t kOnDblClick = 204;
inline constexpr std::int32_t kOnDestroy = 205;
inline constexpr std::int32_t kOnDeactivate = 206;
inline constexpr std::int32_t kOnKeyPress = 207;
inline constexpr std::int32_t kOnPaint = 208;
} // namespace dispid

// How many bytes the address at `index` of `args` covers, by its ArgInfo:
// the fixed count, or the (already converted) next argument's value.
// nullopt when the argument is not an address, the table gives no length,
// or the length argument is missing or negative.
std::optional<std::int64_t> AddressBytes(const std::vector<ArgInfo> &infos, std::size_t index,
                                         const std::vector<Variant> &args);

// The 38 accessors of the 20 standard form properties, in method-table
// order.
const std::vector<MemberInfo> &StandardMembers();
// The eight standard events.
const std::vector<EventInfo> &StandardEvents();

// A control's tables: the standard ones followed by its own.
class ControlTables {
public:
  ControlTables(std::vector<MemberInfo> ownMembers, std::vector<EventInfo> ownEvents);

  const std::vector<MemberInfo> &Members() const { return members_; }
  const std::vector<EventInfo> &Events() const { return events_; }
  // The entries after the 38 standard ones.
  std::span<const MemberInfo> OwnMembers() const;

  const MemberInfo *Find(std::int32_t dispid, InvokeKind kind) const;
  // The dispatch id of a member or event name (case-insensitive), or
  // nullopt.
  std::optional<std::int32_t> MemberId(std::string_view name) const;
  const EventInfo *FindEvent(std::int32_t dispid) const;
  const EventInfo *FindEvent(std::string_view name) const;
  bool HasMember(std::int32_t dispid) const;

private:
  std::vector<MemberInfo> members_;
  std::vector<EventInfo> events_;
};

// One row of the class table: a control library with its one coclass.
struct ControlClassEntry {
  std::string_view deliverable;  // Quillet, Ostrela, ...
  std::string_view controlClass; // TQuillet, ...
  std::string_view dualName;     // IQuillet
  Guid iid;
  std::string_view eventsName; // IQuilletEvents
  Guid eventsIid;
  std::string_view coclassName; // Quillet
  Guid clsid;
  std::string_view typeLibName; // Quillet
  Guid libid;
  std::string_view progId;      // Quillet.Quillet
  std::string_view libraryFile; // Quillet.so, looked for in AppDir
  std::string_view threadingModel;
  std::string_view fileVersion;
  int width = 0;
  int height = 0;
  // Whether a web page may create it: false for a control that only the
  // client creates.
  bool safeForScripting = true;
};

// MiscStatus of every control: simple frame and acts like a label.
inline constexpr std::uint32_t kMiscStatus = 0x12000;

const std::vector<ControlClassEntry> &ClassTable();
const ControlClassEntry *FindClassByClsid(const Guid &clsid);
const ControlClassEntry *FindClassByProgId(std::string_view progId);
const ControlClassEntry *FindClassByName(std::string_view deliverable);

} // namespace zarvelin::ax
