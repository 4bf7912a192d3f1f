#pragma once
// What the user-information window shows, without the window: the form of
// address, the contact's picture file and the TUserInfoView builders for a
// contact and for the sender of an add-friend notice. TfrmUserInfo (forms)
// puts a view into its controls.
//
// Thread: any.
#include "shared/protocol/session_records.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace zarvelin {

// The form of address of the contact information window: "男" gives
// "先生", "女" gives "女士", anything else "先生/女士".
std::string SexTitle(const std::string &sex);

// The contact's picture: UserPicture/<name>.bmp when the name is a safe
// picture name and the file exists, else UserPicture/zarvelin.bmp.
std::filesystem::path ContactPicturePath(const std::filesystem::path &userPictureDir,
                                         const std::string &pictureName);

// "男" gives "先生", "女" gives "女士", an empty text "先生/女士", any other
// text an empty text.
std::string FormOfAddress(const std::string &sex);

inline constexpr const char *kRemarkTabCaption = "信息备注";

struct TUserInfoView {
  std::int32_t ContactId = 0;
  std::string Nickname; // edtNickname
  std::string Sign;     // memSign
  std::string Address;  // edtAddress
  std::string Title;    // Label4
  std::string Phone;    // Label12
  std::string Auth;     // edtAuth
  std::string Credit;   // edtCredit
  std::string RegTime;  // edtRegTime
  std::string Caption;  // the window's caption; empty keeps "用户信息"
  std::string RelaName; // the note page's nickname line
  bool RemarkTabVisible = true;
  bool StayOnTop = false;
  bool operator==(const TUserInfoView &) const = default;
};

// A contact's record: edtNickname = nickname + "(" + FormOfAddress(sex) +
// ")", the address province + city, Label4 the nickname, Label12 the
// telephone, edtAuth the mobile, edtCredit the e-mail; the remark tab
// shown.
TUserInfoView UserInfoViewOf(const TUserItem &contact);
// ShowProfile of a contact of the own list: edtNickname and the note page's
// nickname = nickname + "(" + SexTitle(sex) + ")", the caption nickname +
// "个人资料", the address province + " " + city, telephone, mobile, e-mail
// and registration time; the note page shown.
TUserInfoView ContactInfoViewOf(const TUserItem &contact);
// The sender of an add-friend notice, known only from his request: id,
// nickname (also the title), address province + "-" + city, the rest
// empty, the remark tab hidden, in front of other windows.
TUserInfoView UserInfoViewOf(const TAddFriendRequest &request);

} // namespace zarvelin
