#pragma once
// The session records of the messaging server link, byte for byte: login,
// registration, contacts and groups, states, profiles, search, company
// information, meeting rooms, web visitors and notices.
//
// Each record is a struct of in-memory values (texts as UTF-8) with its packed
// layout (shared/base/record.h): EncodeRecord / DecodeRecord / TryDecodeRecord
// move it to and from the wire; short strings are cut to their capacity on a
// character boundary when written and their length byte is clamped to the
// capacity when read. Areas that the client does not interpret are kept as
// raw bytes (Reserved<offset>) so that a record can be passed on unchanged.
//
// State texts travel in string[20] fields; see StateOnline and the others
// below.
#include "shared/base/record.h"
#include "shared/protocol/session_numbers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zarvelin {

// The state texts the client writes and compares. StateOffline and
// StateInvisible count as not online wherever contacts are sorted or counted;
// any other text (a custom state the user typed) counts as online.
inline constexpr std::string_view StateOnline = "联机";
inline constexpr std::string_view StateBusy = "忙碌";
inline constexpr std::string_view StateAwayOnBusiness = "有事不在";
inline constexpr std::string_view StateOutForMeal = "外出就餐";
inline constexpr std::string_view StateAwayIdle = "离 开";
inline constexpr std::string_view StateInvisible = "隐身";
inline constexpr std::string_view StateOffline = "断开";

bool IsOnlineState(std::string_view state);

// Sex texts of the string[2] fields; empty means not told.
inline constexpr std::string_view SexMale = "男";
inline constexpr std::string_view SexFemale = "女";

// Command 1 cmdLogin.
struct TLoginRequest {
  static constexpr std::size_t kSize = 108;
  std::string LoginName;
  std::string PasswordDigest; // 32 lower-case hex digits of the password's MD5
  std::string State;          // initial state text
  bool HasAudio = false;
  bool HasVideo = false;
  std::int32_t ClientVersion = 0;
  std::string WindowsVersion; // the operating system text, filled in by the sender
  bool operator==(const TLoginRequest &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TLoginRequest;
    // clang-format off
    return std::tuple{
        ShortString<20>(&R::LoginName, 0),
        ShortString<32>(&R::PasswordDigest, 21),
        ShortString<20>(&R::State, 54),
        Bool(&R::HasAudio, 75),
        Bool(&R::HasVideo, 76),
        Filler(77, 3),
        Int32(&R::ClientVersion, 80),
        ShortString<20>(&R::WindowsVersion, 84),
        Filler(105, 3),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TLoginRequest>());

// Command 231 cmdCompanyInfo; inside TLoginReply and TCompanyInfoReply.
struct TCompanyInfo {
  static constexpr std::size_t kSize = 936;
  std::int32_t UserId = 0;
  std::string CompanyName;
  std::string Department; // department and position
  std::string Telephone;
  std::string Fax;
  std::string Mobile;
  std::string Email;
  std::string HomePage;
  std::string Address;
  std::string ContactPerson;
  std::string Introduction; // zero-terminated, at most 502 bytes of text
  bool operator==(const TCompanyInfo &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TCompanyInfo;
    // clang-format off
    return std::tuple{
        Int32(&R::UserId, 0),
        ShortString<50>(&R::CompanyName, 4),
        ShortString<15>(&R::Department, 55),
        ShortString<30>(&R::Telephone, 71),
        ShortString<30>(&R::Fax, 102),
        ShortString<30>(&R::Mobile, 133),
        ShortString<100>(&R::Email, 164),
        ShortString<100>(&R::HomePage, 265),
        ShortString<50>(&R::Address, 366),
        ShortString<15>(&R::ContactPerson, 417),
        ZeroTerminated<503>(&R::Introduction, 433),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TCompanyInfo>());

// Command 2 cmdLoginReply.
struct TLoginReply {
  static constexpr std::size_t kSize = 2452;
  // 0 success; 1 a newer version must be installed (UpdateUrl); 2 wrong login
  // name or password; 9 logged in elsewhere; 10 server full; other: failure.
  std::uint8_t Result = 0;
  std::array<std::uint8_t, 81> Reserved1{};
  std::string UpdateUrl;
  std::int32_t UserId = 0;
  std::string LoginName;
  std::string PasswordDigest; // as the server holds it; kept for relogin
  std::string NickName;
  std::string Picture; // avatar file name without ".bmp"
  std::uint8_t Level = 0;
  std::string Sex;
  std::string Signature;
  std::string Province;
  std::string City;
  std::int32_t SearchRight = 0; // above 0 allows the advanced user search
  std::array<std::uint8_t, 4> Reserved372{};
  std::int32_t Reserved376 = 0;
  std::string RegisterTime;
  std::string Email;
  std::string Birthday;
  std::string Telephone;
  std::string Mobile;
  std::uint8_t Validation = 0; // 1 anyone may add the user, 2 additions need validation
  std::string State;
  bool AudioAllowed = false;
  bool VideoAllowed = false;
  std::string FtpHost;
  std::int32_t FtpPort = 0;
  std::string FtpUserName; // string-cipher output, kept as raw bytes
  std::string FtpPassword; // string-cipher output, kept as raw bytes
  std::string SideTabUrl1;
  std::string SideTabUrl2;
  std::string AdvertClickUrl;
  std::string Reserved1081; // an address the client does not use
  std::string MenuUrl;      // written to menu/Menu.ini [menuu3u] URL
  std::string FindPageUrl;
  std::string Reserved1384; // an address the client does not use
  std::int32_t AdvertVersion = 0;
  TCompanyInfo CompanyInfo;
  std::string BaseId; // appended to side-tab addresses as "&BaseID="
  bool operator==(const TLoginReply &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TLoginReply;
    // clang-format off
    return std::tuple{
        UInt8(&R::Result, 0),
        Bytes(&R::Reserved1, 1),
        ShortString<81>(&R::UpdateUrl, 82),
        Int32(&R::UserId, 164),
        ShortString<20>(&R::LoginName, 168),
        ShortString<32>(&R::PasswordDigest, 189),
        ShortString<40>(&R::NickName, 222),
        ShortString<20>(&R::Picture, 263),
        UInt8(&R::Level, 284),
        ShortString<2>(&R::Sex, 285),
        ShortString<64>(&R::Signature, 288),
        ShortString<6>(&R::Province, 353),
        ShortString<6>(&R::City, 360),
        Filler(367, 1),
        Int32(&R::SearchRight, 368),
        Bytes(&R::Reserved372, 372),
        Int32(&R::Reserved376, 376),
        ShortString<20>(&R::RegisterTime, 380),
        ShortString<30>(&R::Email, 401),
        ShortString<20>(&R::Birthday, 432),
        ShortString<20>(&R::Telephone, 453),
        ShortString<20>(&R::Mobile, 474),
        UInt8(&R::Validation, 495),
        ShortString<20>(&R::State, 496),
        Bool(&R::AudioAllowed, 517),
        Bool(&R::VideoAllowed, 518),
        ShortString<52>(&R::FtpHost, 519),
        Int32(&R::FtpPort, 572),
        RawShortString<100>(&R::FtpUserName, 576),
        RawShortString<100>(&R::FtpPassword, 677),
        ShortString<100>(&R::SideTabUrl1, 778),
        ShortString<100>(&R::SideTabUrl2, 879),
        ShortString<100>(&R::AdvertClickUrl, 980),
        ShortString<100>(&R::Reserved1081, 1081),
        ShortString<100>(&R::MenuUrl, 1182),
        ShortString<100>(&R::FindPageUrl, 1283),
        ShortString<100>(&R::Reserved1384, 1384),
        Filler(1485, 3),
        Int32(&R::AdvertVersion, 1488),
        Record(&R::CompanyInfo, 1492),
        ShortString<20>(&R::BaseId, 2428),
        Filler(2449, 3),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TLoginReply>());

// Command 3 cmdCheckName (request) and 4 cmdCheckNameReply (answer).
struct TNameCheck {
  static constexpr std::size_t kSize = 52;
  std::string LoginName;
  bool Taken = false; // answer; false in the request
  bool operator==(const TNameCheck &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    // clang-format off
    return std::tuple{
        ShortString<50>(&TNameCheck::LoginName, 0),
        Bool(&TNameCheck::Taken, 51),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TNameCheck>());

// Command 5 cmdRegister.
struct TRegisterRequest {
  static constexpr std::size_t kSize = 173;
  std::string LoginName;
  std::string PasswordDigest;
  std::string NickName;
  std::string Email;
  std::string Sex;
  std::string Province;
  std::string City;
  bool operator==(const TRegisterRequest &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TRegisterRequest;
    // clang-format off
    return std::tuple{
        ShortString<50>(&R::LoginName, 0),
        ShortString<32>(&R::PasswordDigest, 51),
        ShortString<40>(&R::NickName, 84),
        ShortString<30>(&R::Email, 125),
        ShortString<2>(&R::Sex, 156),
        ShortString<6>(&R::Province, 159),
        ShortString<6>(&R::City, 166),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TRegisterRequest>());

// Command 6 cmdRegisterReply.
struct TRegisterReply {
  static constexpr std::size_t kSize = 255;
  bool Success = false;
  std::string Reason;    // failure reason text
  std::string LoginName; // the registered login name
  bool operator==(const TRegisterReply &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TRegisterReply;
    // clang-format off
    return std::tuple{
        Bool(&R::Success, 0),
        ShortString<80>(&R::Reason, 1),
        ShortString<172>(&R::LoginName, 82),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TRegisterReply>());

// Group ids with a fixed meaning; ids from 10 are the user's own groups and
// 4 to 9 are not offered to the user.
inline constexpr std::int32_t kWebVisitorGroupId = -1;
inline constexpr std::int32_t kDefaultGroupId = 1;
inline constexpr std::int32_t kStrangerGroupId = 2;
inline constexpr std::int32_t kRecentContactsGroupId = 3;
inline constexpr std::int32_t kFirstOwnGroupId = 10;

// Command 7 cmdGroupItem, command 105 cmdGroupOperation both ways.
struct TGroupItem {
  static constexpr std::size_t kSize = 36;
  std::int32_t Operation = 0; // command 105: 1 add, 2 rename, 3 delete
  // Command 7: position in the list (0 first). Command 105 from the client:
  // the own user id.
  std::int32_t Position = 0;
  std::int32_t GroupId = 0;
  std::string GroupName;
  bool operator==(const TGroupItem &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TGroupItem;
    // clang-format off
    return std::tuple{
        Int32(&R::Operation, 0),
        Int32(&R::Position, 4),
        Int32(&R::GroupId, 8),
        ShortString<20>(&R::GroupName, 12),
        Filler(33, 3),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TGroupItem>());

// Command 8 cmdUserItem; the contact-list element.
struct TUserItem {
  static constexpr std::size_t kSize = 372;
  std::array<std::uint8_t, 4> Reserved0{};
  std::int32_t Position = 0; // command 8: position in the list (0 first)
  std::int32_t UserId = 0;
  std::string Ip;
  std::string NickName;
  std::string Picture;
  std::uint8_t Level = 0;
  std::string Sex;
  std::string Signature;
  std::string Province;
  std::string City;
  std::string Email;
  std::string Telephone;
  std::string Mobile;
  std::string RegisterTime;
  std::string State;
  bool HasAudio = false;
  bool HasVideo = false;
  std::int32_t GroupId = 0;
  std::uint8_t Blocked = 0; // 1 or 3: the user blocks this contact; other values: not blocked
  std::uint8_t Age = 0;
  std::string WindowsVersion;
  std::string Remark; // shown instead of the nickname when not empty
  // 2 together with kStrangerGroupId: a stranger whose addition needs the
  // add-friend exchange.
  std::uint8_t StrangerKind = 0;
  bool operator==(const TUserItem &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TUserItem;
    // clang-format off
    return std::tuple{
        Bytes(&R::Reserved0, 0),
        Int32(&R::Position, 4),
        Int32(&R::UserId, 8),
        ShortString<15>(&R::Ip, 12),
        ShortString<40>(&R::NickName, 28),
        ShortString<20>(&R::Picture, 69),
        UInt8(&R::Level, 90),
        ShortString<2>(&R::Sex, 91),
        ShortString<64>(&R::Signature, 94),
        ShortString<6>(&R::Province, 159),
        ShortString<6>(&R::City, 166),
        ShortString<30>(&R::Email, 173),
        ShortString<20>(&R::Telephone, 204),
        ShortString<20>(&R::Mobile, 225),
        ShortString<20>(&R::RegisterTime, 246),
        ShortString<20>(&R::State, 267),
        Bool(&R::HasAudio, 288),
        Bool(&R::HasVideo, 289),
        Filler(290, 2),
        Int32(&R::GroupId, 292),
        UInt8(&R::Blocked, 296),
        UInt8(&R::Age, 297),
        ShortString<20>(&R::WindowsVersion, 298),
        ShortString<50>(&R::Remark, 319),
        UInt8(&R::StrangerKind, 370),
        Filler(371, 1),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TUserItem>());

inline bool IsBlockedFlag(std::uint8_t flag) {
  return flag == 1 || flag == 3;
}

// Commands 17 cmdFriendReply and 118 cmdFriendNotice.
struct TUserInfo {
  static constexpr std::size_t kSize = 368;
  // 1 add or refresh, 4 remove, 7 replace the fields, 9 add as stranger,
  // 11 move to another group, 20 refresh the profile texts.
  std::uint8_t Kind = 0;
  std::int32_t UserId = 0;
  std::string NickName;
  std::string Ip;
  std::string Picture;
  std::uint8_t Level = 0;
  std::string Sex;
  std::string Signature;
  std::string Province;
  std::string City;
  std::string Email;
  std::string Telephone;
  std::string Mobile;
  std::string RegisterTime;
  std::string State;
  bool HasAudio = false;
  bool HasVideo = false;
  std::int32_t GroupId = 0; // kind 11: the target group
  // Kind 9: the stranger's validation choice (1 anyone may add him); other
  // kinds: the blocked flag.
  std::uint8_t BlockedOrValidation = 0;
  std::array<std::uint8_t, 21> Reserved293{};
  std::string Remark;
  std::uint8_t StrangerKind = 0; // copied to TUserItem::StrangerKind
  bool operator==(const TUserInfo &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TUserInfo;
    // clang-format off
    return std::tuple{
        UInt8(&R::Kind, 0),
        Filler(1, 3),
        Int32(&R::UserId, 4),
        ShortString<40>(&R::NickName, 8),
        ShortString<15>(&R::Ip, 49),
        ShortString<20>(&R::Picture, 65),
        UInt8(&R::Level, 86),
        ShortString<2>(&R::Sex, 87),
        ShortString<64>(&R::Signature, 90),
        ShortString<6>(&R::Province, 155),
        ShortString<6>(&R::City, 162),
        ShortString<30>(&R::Email, 169),
        ShortString<20>(&R::Telephone, 200),
        ShortString<20>(&R::Mobile, 221),
        ShortString<20>(&R::RegisterTime, 242),
        ShortString<20>(&R::State, 263),
        Bool(&R::HasAudio, 284),
        Bool(&R::HasVideo, 285),
        Filler(286, 2),
        Int32(&R::GroupId, 288),
        UInt8(&R::BlockedOrValidation, 292),
        Bytes(&R::Reserved293, 293),
        ShortString<50>(&R::Remark, 314),
        UInt8(&R::StrangerKind, 365),
        Filler(366, 2),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TUserInfo>());

// Command 9 cmdWebURLItem: kept whole, never interpreted.
struct TWebURLItem {
  static constexpr std::size_t kSize = 136;
  std::array<std::uint8_t, 136> Data{};
  bool operator==(const TWebURLItem &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    // clang-format off
    return std::tuple{
        Bytes(&TWebURLItem::Data, 0),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TWebURLItem>());

// Command 10 cmdChangeState both ways.
struct TStateChange {
  static constexpr std::size_t kSize = 72;
  std::int32_t UserId = 0; // the sender's own id; from the server: the contact's id
  std::string Ip;
  std::string State;
  bool HasAudio = false;
  bool HasVideo = false;
  std::string WindowsVersion;
  bool operator==(const TStateChange &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TStateChange;
    // clang-format off
    return std::tuple{
        Int32(&R::UserId, 0),
        ShortString<20>(&R::Ip, 4),
        ShortString<20>(&R::State, 25),
        Bool(&R::HasAudio, 46),
        Bool(&R::HasVideo, 47),
        ShortString<20>(&R::WindowsVersion, 48),
        Filler(69, 3),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TStateChange>());

// Command 34 cmdPresence: a web visitor's presence.
struct TPresence {
  static constexpr std::size_t kSize = 12;
  std::int32_t VisitorId = 0;
  std::int32_t State = 0; // 0 offline, 1 online, 3 online
  std::int32_t Busy = 0;  // with state 1: non-zero = busy
  bool operator==(const TPresence &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TPresence;
    // clang-format off
    return std::tuple{
        Int32(&R::VisitorId, 0),
        Int32(&R::State, 4),
        Int32(&R::Busy, 8),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TPresence>());

// Command 12 cmdModifyUserInfo (request) and 13 cmdUserInfoChanged (answer).
struct TUserProfile {
  static constexpr std::size_t kSize = 244;
  std::int32_t UserId = 0;
  std::string NickName;
  std::string Picture;
  std::string Sex;
  std::string Signature;
  std::string Province;
  std::string City;
  std::string Email;
  std::string Telephone;
  std::string Mobile;
  std::string Birthday;
  std::uint8_t Validation = 0; // 1 anyone may add me, 2 additions need validation
  bool Accepted = false;       // answer; false in the request
  bool operator==(const TUserProfile &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TUserProfile;
    // clang-format off
    return std::tuple{
        Int32(&R::UserId, 0),
        ShortString<40>(&R::NickName, 4),
        ShortString<20>(&R::Picture, 45),
        ShortString<2>(&R::Sex, 66),
        ShortString<64>(&R::Signature, 69),
        ShortString<6>(&R::Province, 134),
        ShortString<6>(&R::City, 141),
        ShortString<30>(&R::Email, 148),
        ShortString<20>(&R::Telephone, 179),
        ShortString<20>(&R::Mobile, 200),
        ShortString<20>(&R::Birthday, 221),
        UInt8(&R::Validation, 242),
        Bool(&R::Accepted, 243),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TUserProfile>());

// Command 14 cmdModifyPassword (request) and 15 cmdPasswordChanged (answer).
struct TPasswordChange {
  static constexpr std::size_t kSize = 40;
  std::int32_t UserId = 0;
  std::string PasswordDigest; // of the new password
  bool Changed = false;       // answer; false in the request
  bool operator==(const TPasswordChange &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TPasswordChange;
    // clang-format off
    return std::tuple{
        Int32(&R::UserId, 0),
        ShortString<32>(&R::PasswordDigest, 4),
        Bool(&R::Changed, 37),
        Filler(38, 2),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TPasswordChange>());

// Command 16 cmdFriendOperation.
struct TFriendOperation {
  static constexpr std::size_t kSize = 92;
  // 1 add a contact who accepts additions without validation, 3 delete,
  // 5 set remark and blocked flag, 7 ask for an unknown user's data, 9 move.
  std::uint8_t Kind = 0;
  std::int32_t UserId = 0; // own id
  std::int32_t OtherUserId = 0;
  std::string Name;         // the other's nickname, or a login name (find, add-friend forms)
  std::int32_t GroupId = 0; // kinds 3, 5: current group; kinds 1, 9: target group
  bool Block = false;       // kind 5: block (true) or allow
  std::string Remark;       // kinds 5 and 9
  bool operator==(const TFriendOperation &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TFriendOperation;
    // clang-format off
    return std::tuple{
        UInt8(&R::Kind, 0),
        Filler(1, 3),
        Int32(&R::UserId, 4),
        Int32(&R::OtherUserId, 8),
        ShortString<20>(&R::Name, 12),
        Filler(33, 3),
        Int32(&R::GroupId, 36),
        Bool(&R::Block, 40),
        ShortString<50>(&R::Remark, 41),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TFriendOperation>());

// Command 108 cmdAddFriend both ways.
struct TAddFriendRequest {
  static constexpr std::size_t kSize = 148;
  // 2 request with a validation text (client), 3 someone added the user
  // (server), 4 someone asks to be accepted (server), 5 the user's answer.
  std::uint8_t Kind = 0;
  std::int32_t RequesterId = 0;
  std::int32_t TargetId = 0;
  std::string RequesterLoginName;
  std::string RequesterNickName;
  std::string RequesterProvince;
  std::string RequesterCity;
  std::string ValidationText;
  // 2 in every request the client builds; from the server (kinds 3, 4): 1 =
  // the requester may be added without validation.
  std::uint8_t Validation = 0;
  std::int32_t GroupId = 0; // the group into which the requester puts the target
  std::int32_t Answer = 0;  // kind 5
  bool operator==(const TAddFriendRequest &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TAddFriendRequest;
    // clang-format off
    return std::tuple{
        UInt8(&R::Kind, 0),
        Filler(1, 3),
        Int32(&R::RequesterId, 4),
        Int32(&R::TargetId, 8),
        ShortString<20>(&R::RequesterLoginName, 12),
        ShortString<40>(&R::RequesterNickName, 33),
        ShortString<6>(&R::RequesterProvince, 74),
        ShortString<6>(&R::RequesterCity, 81),
        ShortString<50>(&R::ValidationText, 88),
        UInt8(&R::Validation, 139),
        Int32(&R::GroupId, 140),
        Int32(&R::Answer, 144),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TAddFriendRequest>());

// Command 109 cmdFindUsers. Empty texts match anything.
struct TFindRequest {
  static constexpr std::size_t kSize = 114;
  std::string LoginName;
  std::string Name; // name or nickname to look for
  std::string Sex;
  std::string Province;
  std::string City;
  std::string Email;
  bool OnlineOnly = false;
  std::uint8_t MinAge = 0;
  std::uint8_t MaxAge = 0;
  bool WithCamera = false;
  bool operator==(const TFindRequest &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TFindRequest;
    // clang-format off
    return std::tuple{
        ShortString<20>(&R::LoginName, 0),
        ShortString<40>(&R::Name, 21),
        ShortString<2>(&R::Sex, 62),
        ShortString<6>(&R::Province, 65),
        ShortString<6>(&R::City, 72),
        ShortString<30>(&R::Email, 79),
        Bool(&R::OnlineOnly, 110),
        UInt8(&R::MinAge, 111),
        UInt8(&R::MaxAge, 112),
        Bool(&R::WithCamera, 113),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TFindRequest>());

// Command 110 cmdFindResult: one found user.
struct TFindResult {
  static constexpr std::size_t kSize = 108;
  std::int32_t UserId = 0;
  std::string LoginName;
  std::string NickName;
  std::string Sex;
  std::string Province;
  std::string City;
  std::uint8_t Age = 0;
  std::string State;
  bool HasVideo = false;
  bool AddWithoutValidation = false;
  bool operator==(const TFindResult &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TFindResult;
    // clang-format off
    return std::tuple{
        Int32(&R::UserId, 0),
        ShortString<20>(&R::LoginName, 4),
        ShortString<40>(&R::NickName, 25),
        ShortString<2>(&R::Sex, 66),
        ShortString<6>(&R::Province, 69),
        ShortString<6>(&R::City, 76),
        UInt8(&R::Age, 83),
        ShortString<20>(&R::State, 84),
        Bool(&R::HasVideo, 105),
        Bool(&R::AddWithoutValidation, 106),
        Filler(107, 1),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TFindResult>());

// Command 232 cmdCompanyInfoReply.
struct TCompanyInfoReply {
  static constexpr std::size_t kSize = 1040;
  std::uint8_t Result = 0; // 0: CompanyInfo is valid
  std::array<std::uint8_t, 103> Reserved1{};
  TCompanyInfo CompanyInfo;
  bool operator==(const TCompanyInfoReply &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TCompanyInfoReply;
    // clang-format off
    return std::tuple{
        UInt8(&R::Result, 0),
        Bytes(&R::Reserved1, 1),
        Record(&R::CompanyInfo, 104),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TCompanyInfoReply>());

// Commands 115 cmdRoomFavorite and 116 cmdRoomItem.
struct TRoomItem {
  static constexpr std::size_t kSize = 60;
  std::int32_t RoomId = 0;
  std::int32_t Tag = 0; // kept with the room's tree entry
  std::string RoomName;
  bool Favorite = false; // command 115 only: add to (true) or remove from the favourites
  bool operator==(const TRoomItem &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TRoomItem;
    // clang-format off
    return std::tuple{
        Int32(&R::RoomId, 0),
        Int32(&R::Tag, 4),
        ShortString<50>(&R::RoomName, 8),
        Bool(&R::Favorite, 59),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TRoomItem>());

// Command 114 cmdRoomInvite.
struct TRoomInvite {
  static constexpr std::size_t kSize = 976;
  std::array<std::uint8_t, 39> Reserved0{};
  std::string InviterName;
  std::int32_t RoomId = 0;
  std::string RoomName;
  std::array<std::uint8_t, 636> Reserved340{};
  bool operator==(const TRoomInvite &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TRoomInvite;
    // clang-format off
    return std::tuple{
        Bytes(&R::Reserved0, 0),
        ShortString<40>(&R::InviterName, 39),
        Int32(&R::RoomId, 80),
        ShortString<255>(&R::RoomName, 84),
        Bytes(&R::Reserved340, 340),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TRoomInvite>());

// Commands 32 cmdWebUserOnline, 236 cmdWebUserNote both ways, 237
// cmdWebUserInfo from the server: a web visitor and the user's notes on him.
struct TWebUserRecord {
  static constexpr std::size_t kSize = 584;
  std::int32_t VisitorId = 0; // -1 and 0: visitor messages without a visitor
  std::array<std::uint8_t, 4> Reserved4{};
  std::string VisitorIdText; // the id as decimal text
  std::array<std::uint8_t, 21> Reserved41{};
  std::string Ip;
  std::string PageUrl; // the page the visitor is viewing
  std::int32_t Visits = 0;
  std::string LastVisit;
  // The user's notes (the fields that command 236 from the server updates).
  std::string Email;
  std::string Name; // shown instead of the display name when not empty
  std::string Mobile;
  std::string Sex;
  std::string OfficePhone;
  std::string HomePhone;
  std::string Notes;
  bool operator==(const TWebUserRecord &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TWebUserRecord;
    // clang-format off
    return std::tuple{
        Int32(&R::VisitorId, 0),
        Bytes(&R::Reserved4, 4),
        ShortString<32>(&R::VisitorIdText, 8),
        Bytes(&R::Reserved41, 41),
        ShortString<20>(&R::Ip, 62),
        ShortString<100>(&R::PageUrl, 83),
        Int32(&R::Visits, 184),
        ShortString<20>(&R::LastVisit, 188),
        ShortString<30>(&R::Email, 209),
        ShortString<20>(&R::Name, 240),
        ShortString<20>(&R::Mobile, 261),
        ShortString<2>(&R::Sex, 282),
        ShortString<20>(&R::OfficePhone, 285),
        ShortString<20>(&R::HomePhone, 306),
        ShortString<255>(&R::Notes, 327),
        Filler(583, 1),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TWebUserRecord>());

// Command 200 cmdSystemNotice: this 112-byte header, then TextLength bytes
// of GBK text (0 to 2048). Encode and decode whole bodies with
// EncodeSystemNotice / DecodeSystemNotice.
struct TSystemNotice {
  static constexpr std::size_t kSize = 112;
  static constexpr std::size_t kMaxText = 2048;
  std::int32_t Kind = 0; // 1 notice window, 2 toast
  std::string Title;     // notice window only
  std::int32_t TextLength = 0;
  std::string Text; // behind the header; not part of the layout
  bool operator==(const TSystemNotice &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TSystemNotice;
    // clang-format off
    return std::tuple{
        Int32(&R::Kind, 0),
        ShortString<103>(&R::Title, 4),
        Int32(&R::TextLength, 108),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TSystemNotice>());

// The header followed by the text cut to 2048 bytes on a character boundary;
// TextLength is set from the text.
std::vector<std::uint8_t> EncodeSystemNotice(const TSystemNotice &notice);

// `body` is the header and the bytes that followed it. The text is the first
// TextLength bytes, up to the first zero byte. Nothing when TextLength is out
// of 0..2048 or the body does not hold exactly the header and that many bytes.
std::optional<TSystemNotice> DecodeSystemNotice(std::span<const std::uint8_t> body);

// Command 201 cmdWebNotice.
struct TWebNotice {
  static constexpr std::size_t kSize = 112;
  std::string Url;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  bool operator==(const TWebNotice &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TWebNotice;
    // clang-format off
    return std::tuple{
        ShortString<103>(&R::Url, 0),
        Int32(&R::Width, 104),
        Int32(&R::Height, 108),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TWebNotice>());

// Command 39 cmdOpenUrl: one string[100], the address to open.
struct TOpenUrlBody {
  static constexpr std::size_t kSize = 101;
  std::string Url;
  bool operator==(const TOpenUrlBody &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    // clang-format off
    return std::tuple{
        ShortString<100>(&TOpenUrlBody::Url, 0),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TOpenUrlBody>());

// Commands 40 cmdAskWebUser and 237 cmdWebUserInfo from the client (a
// visitor id) and 99 cmdKeepAlive (the own user id): one int32.
struct TIdBody {
  static constexpr std::size_t kSize = 4;
  std::int32_t Id = 0;
  bool operator==(const TIdBody &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    // clang-format off
    return std::tuple{
        Int32(&TIdBody::Id, 0),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TIdBody>());

} // namespace zarvelin
