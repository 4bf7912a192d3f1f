/*
 * Builds the tables that describe the controls and searches them linearly. StandardMembers,
 * StandardEvents and ClassTable each build a function-local static on first use and return that
 * same vector afterwards, so pointers from the FindClass functions stay valid while the program
 * runs. ControlTables copies the standard entries and appends a control's own; that order is
 * relied on by OwnMembers and by lookups, which return the first match. AddressBytes works on one
 * call instead, combining an argument's table entry with the call's converted values.
 */
#include "controls/axframe/ax_tables.h"

#include <algorithm>
#include <cctype>

namespace zarvelin::ax {

namespace {

// The size test must come first, since std::equal reads as many characters from b as a has.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Expands the 20 properties into 38 accessors: 20 gets, 17 puts (three rows are read-only) and one
// put by reference for the font. A new row or a changed put flag shifts the position of every
// control's own members, which the typed interfaces must follow.
std::vector<MemberInfo> MakeStandardMembers() {
  using K = InvokeKind;
  struct Prop {
    std::int32_t id;
    std::string_view name;
    VarType type;
    bool put;
    bool hidden;
  };
  // TxActiveFormBorderStyle and TxPrintScale cross as their 32-bit values.
  static constexpr Prop kProps[] = {
      {201, "Visible", VarType::Bool, true, true},
      {202, "AutoScroll", VarType::Bool, true, false},
      {203, "AutoSize", VarType::Bool, true, false},
      {204, "AxBorderStyle", VarType::I4, true, false},
      {dispid::kCaption, "Caption", VarType::String, true, false},
      {dispid::kColor, "Color", VarType::I4, true, false},
      {dispid::kFont, "Font", VarType::Font, true, false},
      {205, "KeyPreview", VarType::Bool, true, false},
      {206, "PixelsPerInch", VarType::I4, true, false},
      {207, "PrintScale", VarType::I4, true, false},
      {208, "Scaled", VarType::Bool, true, false},
      {209, "Active", VarType::Bool, false, true},
      {210, "DropTarget", VarType::Bool, true, true},
      {211, "HelpFile", VarType::String, true, true},
      {212, "ScreenSnap", VarType::Bool, true, true},
      {213, "SnapBuffer", VarType::I4, true, true},
      {214, "DoubleBuffered", VarType::Bool, true, true},
      {215, "AlignDisabled", VarType::Bool, false, true},
      {216, "VisibleDockClientCount", VarType::I4, false, true},
      {dispid::kEnabled, "Enabled", VarType::Bool, true, true},
  };
  std::vector<MemberInfo> out;
  // The accessors of one property stay together in the order get, put, put by reference, and share
  // one dispatch id. The id alone therefore does not identify an entry; Find also needs the kind.
  for (const Prop &p : kProps) {
    out.push_back({p.id, p.name, K::PropertyGet, p.type, {}, p.hidden});
    // A put returns nothing, so its result is Empty and the property's type moves to its single
    // argument, "Value".
    if (p.put)
      out.push_back({p.id, p.name, K::PropertyPut, VarType::Empty, {{"Value", p.type}}, p.hidden});
    // The font is an object property, which automation callers may assign by value or by
    // reference, so it gets both kinds.
    if (p.id == dispid::kFont) {
      out.push_back(
          {p.id, p.name, K::PropertyPutRef, VarType::Empty, {{"Value", p.type}}, p.hidden});
    }
  }
  return out;
}

} // namespace

const std::vector<MemberInfo> &StandardMembers() {
  static const std::vector<MemberInfo> members = MakeStandardMembers();
  return members;
}

const std::vector<EventInfo> &StandardEvents() {
  // Event ids are numbered apart from member ids: 201 is OnActivate here and the Visible property
  // in the member table. Key is passed by reference, so a handler can change it.
  static const std::vector<EventInfo> events = {
      {dispid::kOnActivate, "OnActivate", {}},
      {dispid::kOnClick, "OnClick", {}},
      {dispid::kOnCreate, "OnCreate", {}},
      {dispid::kOnDblClick, "OnDblClick", {}},
      {dispid::kOnDestroy, "OnDestroy", {}},
      {dispid::kOnDeactivate, "OnDeactivate", {}},
      {dispid::kOnKeyPress, "OnKeyPress", {{"Key", VarType::I2, true}}},
      {dispid::kOnPaint, "OnPaint", {}},
  };
  return events;
}

// Duplicate ids or names are not rejected. As the standard entries come first, they win over an
// own entry with the same id and kind, or the same name.
ControlTables::ControlTables(std::vector<MemberInfo> ownMembers, std::vector<EventInfo> ownEvents)
    : members_(StandardMembers()), events_(StandardEvents()) {
  members_.insert(members_.end(), ownMembers.begin(), ownMembers.end());
  events_.insert(events_.end(), ownEvents.begin(), ownEvents.end());
}

std::span<const MemberInfo> ControlTables::OwnMembers() const {
  // The view points into members_, so it must not outlive this object. The constructor guarantees
  // that the skipped prefix is there.
  return std::span<const MemberInfo>(members_).subspan(StandardMembers().size());
}

// Returns nullptr for a known id with the wrong kind as well: a put on 209 (Active, read-only)
// finds nothing, although HasMember(209) is true. Callers can use the two together to tell the
// cases apart.
const MemberInfo *ControlTables::Find(std::int32_t id, InvokeKind kind) const {
  for (const MemberInfo &m : members_) {
    if (m.dispid == id && m.kind == kind)
      return &m;
  }
  return nullptr;
}

bool ControlTables::HasMember(std::int32_t id) const {
  return std::any_of(members_.begin(), members_.end(),
                     [&](const MemberInfo &m) { return m.dispid == id; });
}

// Searches members and not events; event names are resolved by FindEvent. The first match is
// enough for a standard property because its accessors carry the same id.
std::optional<std::int32_t> ControlTables::MemberId(std::string_view name) const {
  for (const MemberInfo &m : members_) {
    if (SameName(m.name, name))
      return m.dispid;
  }
  return std::nullopt;
}

const EventInfo *ControlTables::FindEvent(std::int32_t id) const {
  for (const EventInfo &e : events_) {
    if (e.dispid == id)
      return &e;
  }
  return nullptr;
}

const EventInfo *ControlTables::FindEvent(std::string_view name) const {
  for (const EventInfo &e : events_) {
    if (SameName(e.name, name))
      return &e;
  }
  return nullptr;
}

std::optional<std::int64_t> AddressBytes(const std::vector<ArgInfo> &infos, std::size_t index,
                                         const std::vector<Variant> &args) {
  if (index >= infos.size() || infos[index].type != VarType::IntPtr)
    return std::nullopt;
  const std::int32_t bytes = infos[index].bytes;
  // A fixed length is returned without looking at args at all.
  if (bytes > 0)
    return bytes;
  // Going on requires exactly kBytesInNextArg; 0 or another negative count means no length is
  // known. The bound is args.size(), since a call may pass fewer arguments than the table lists.
  if (bytes != kBytesInNextArg || index + 1 >= args.size())
    return std::nullopt;
  const Variant &length = args[index + 1];
  // Text is not parsed here, so arguments must have been through Coerce first. With the address at
  // index 0, a following I4 of 1024 gives 1024 and an I4 of 0 gives 0, while -5 or the text "1024"
  // gives nullopt.
  if (length.type != VarType::I4 && length.type != VarType::I2)
    return std::nullopt;
  if (length.num < 0)
    return std::nullopt;
  return length.num;
}

const std::vector<ControlClassEntry> &ClassTable() {
  // Rows are filled by position and must follow the field order of ControlClassEntry. The trailing
  // false in the Ostrela row overrides the default of safeForScripting; the other rows leave it
  // true.
  static const std::vector<ControlClassEntry> table = {
      {"Quillet", "TQuillet", "IQuillet", MakeGuid("{D7E9DE94-2EF2-407B-AE19-5619D324B933}"),
       "IQuilletEvents", MakeGuid("{9728CA8B-22D1-4025-8E6E-BFE53A34C40E}"), "Quillet",
       MakeGuid("{0E9665E0-E7F5-4F98-A5DF-B7CA4E7A9927}"), "Quillet",
       MakeGuid("{96C686F7-C804-452C-AEEA-296BAE6E58D3}"), "Quillet.Quillet", "Quillet.so",
       "Apartment", "6.0.0.0", 341, 86},
      {"Ostrela", "TOstrela", "IOstrela", MakeGuid("{479648F7-01C8-4FEF-8981-8ED067268700}"),
       "IOstrelaEvents", MakeGuid("{EE607932-340D-4C31-BD63-8641E9BB7B65}"), "Ostrela",
       MakeGuid("{7CFD0ABC-14FD-45DE-A935-AFD3B95CC29E}"), "Ostrela",
       MakeGuid("{17F0BF7B-C3A7-4FE8-840A-92304548C81C}"), "Ostrela.Ostrela", "Ostrela.so",
       "Apartment", "1.0.0.0", 252, 175, false},
      {"Brannow", "TZVPlayFile", "IZVPlayFile", MakeGuid("{77205717-CA4A-4A0B-9360-1DCACB6A03D4}"),
       "IZVPlayFileEvents", MakeGuid("{08E46C49-B783-48B9-B848-A3A6B2634FB5}"), "ZVPlayFile",
       MakeGuid("{C4D5318C-3C23-4A06-B6D2-AD32726C542B}"), "Brannow",
       MakeGuid("{3E2612F4-4B2E-456A-93CA-1BE714247878}"), "Brannow.ZVPlayFile", "Brannow.so",
       "Apartment", "1.0.0.0", 295, 223},
      {"Lumbrix", "TLumbrix", "ILumbrix", MakeGuid("{C7E893C0-7B03-4AA6-AFCA-D2CB7420BB38}"),
       "ILumbrixEvents", MakeGuid("{699BDC09-D1A7-411A-8267-D5207E5DAE49}"), "Lumbrix",
       MakeGuid("{13777990-8BA9-46DD-964E-A58A18D4F7D9}"), "Lumbrix",
       MakeGuid("{A6A35410-211F-49FA-8C95-52F94C1DADDA}"), "Lumbrix.Lumbrix", "Lumbrix.so",
       "Apartment", "1.0.0.0", 180, 215},
      {"WebZarvelin", "TZarvelin", "IZarvelin", MakeGuid("{0CD10BC7-50C7-4B8F-98A6-67E0D62D7B48}"),
       "IZarvelinEvents", MakeGuid("{ACBAC261-080B-4E2A-BF53-CA73A22F481A}"), "Zarvelin",
       MakeGuid("{4357707B-32B8-40EA-83C8-C1B5A712304E}"), "WebZarvelin",
       MakeGuid("{E8888AD6-9DD6-4BFA-AEBE-3D3C9441155C}"), "WebZarvelin.Zarvelin", "WebZarvelin.so",
       "Both", "1.0.0.0", 198, 127},
  };
  return table;
}

const ControlClassEntry *FindClassByClsid(const Guid &clsid) {
  for (const ControlClassEntry &e : ClassTable()) {
    if (e.clsid == clsid)
      return &e;
  }
  return nullptr;
}

const ControlClassEntry *FindClassByProgId(std::string_view progId) {
  for (const ControlClassEntry &e : ClassTable()) {
    if (SameName(e.progId, progId))
      return &e;
  }
  return nullptr;
}

// Matches the deliverable, which can differ from the coclass: "Brannow" finds its row,
// "ZVPlayFile" does not.
const ControlClassEntry *FindClassByName(std::string_view deliverable) {
  for (const ControlClassEntry &e : ClassTable()) {
    if (SameName(e.deliverable, deliverable))
      return &e;
  }
  return nullptr;
}

} // namespace zarvelin::ax
