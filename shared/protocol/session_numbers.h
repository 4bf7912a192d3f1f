#pragma once
// The named numbers of the session records: what a result, kind or
// operation field means on the wire, shared by the client and the stand-in
// server.
//
// The values are the wire's, so every enum here is append-only: a name once
// given keeps its value for good, and new ones are added at the end. The
// record fields themselves stay plain integers, because a peer may send any
// value: assign with Wire(), and read with a static_cast (a switch needs a
// default for the values that have no name).
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace zarvelin {

// The wire value of a named number.
template <typename E>
requires std::is_enum_v<E>
constexpr std::underlying_type_t<E> Wire(E value) {
  return static_cast<std::underlying_type_t<E>>(value);
}

// TLoginReply::Result (command 2). Any other value is a failure without a
// message.
enum class TLoginResult : std::uint8_t {
  Ok = 0,
  UpdateRequired = 1, // a newer program must be installed (the reply's UpdateUrl)
  WrongPassword = 2,  // wrong login name or password
  AlreadyOnline = 9,  // the user is logged in elsewhere
  ServerFull = 10,
};

// TFriendOperation::Kind (command 16, from the client).
enum class TFriendOpKind : std::uint8_t {
  Add = 1,               // a contact who accepts additions without validation
  AddByLoginName = 2,    // the find window's add by login name (target id 0)
  Delete = 3,            //
  SetRemarkAndBlock = 5, // the remark name and the blocked flag
  AskAboutUser = 7,      // the data of a user the client does not know
  Move = 9,              // into another group
};

// TUserInfo::Kind (commands 17 and 118, from the server): what became of a
// contact.
enum class TFriendInfoKind : std::uint8_t {
  Added = 1, // added or refreshed
  Removed = 4,
  Details = 7,         // his fields replaced
  AddedAsStranger = 9, // into the strangers' group
  GroupChanged = 11,   // moved to another group
  Profile = 20,        // his profile texts refreshed
};

// TAddFriendRequest::Kind (command 108).
enum class TAddFriendKind : std::uint8_t {
  Request = 2,     // the user asks with a validation text (client)
  Added = 3,       // someone added the user (server)
  AsksConsent = 4, // someone asks the user to accept him (server)
  Answer = 5,      // the user's answer (client)
};

// TAddFriendRequest::Answer of an Answer: the user accepts.
inline constexpr std::int32_t kAddFriendAccepted = 1;

// TGroupItem::Operation (command 105, both ways).
enum class TGroupOperation : std::int32_t {
  Add = 1,
  Rename = 2,
  Delete = 3,
};

// TSystemNotice::Kind (command 200). Other kinds are not shown.
enum class TSystemNoticeKind : std::int32_t {
  Window = 1, // the system-message window
  Toast = 2,
};

// A validation choice (TLoginReply, TUserProfile, TAddFriendRequest's
// requester, TUserInfo of kind 9).
enum class TValidationChoice : std::uint8_t {
  Anyone = 1,     // anyone may add the user as a contact
  Validation = 2, // additions need the user's consent
};

} // namespace zarvelin
