/*
 * Builds the display texts for a person from a contact record or a friend request, and picks a
 * contact's picture file. The two contact views share a base: ContactInfoViewOf takes the result
 * of UserInfoViewOf and overwrites the fields that read differently.
 */
#include "client/session/user_info.h"

#include "client/session/safe_names.h"

namespace zarvelin {

std::string FormOfAddress(const std::string &sex) {
  if (sex == SexMale) {
    return "先生";
  }
  if (sex == SexFemale) {
    return "女士";
  }
  if (sex.empty()) {
    return "先生/女士";
  }
  // A value that is neither known nor empty gives no text, so UserInfoViewOf shows "Name()";
  // SexTitle gives both forms instead.
  return {};
}

std::string SexTitle(const std::string &sex) {
  if (sex == SexMale) {
    return "先生";
  }
  if (sex == SexFemale) {
    return "女士";
  }
  return "先生/女士";
}

std::filesystem::path ContactPicturePath(const std::filesystem::path &userPictureDir,
                                         const std::string &pictureName) {
  // The name is checked before it becomes part of a path. With the error_code overload a failed
  // file query counts as "no file" and leads to the default picture instead of throwing.
  if (IsSafePictureName(pictureName)) {
    std::filesystem::path own = userPictureDir / (pictureName + ".bmp");
    std::error_code ec;
    if (std::filesystem::is_regular_file(own, ec)) {
      return own;
    }
  }
  return userPictureDir / "zarvelin.bmp";
}

TUserInfoView UserInfoViewOf(const TUserItem &contact) {
  TUserInfoView v;
  v.ContactId = contact.UserId;
  v.Nickname = contact.NickName + "(" + FormOfAddress(contact.Sex) + ")";
  v.Sign = contact.Signature;
  v.Address = contact.Province + contact.City;
  v.Title = contact.NickName;
  v.Phone = contact.Telephone;
  // Auth carries the mobile number and Credit the email address.
  v.Auth = contact.Mobile;
  v.Credit = contact.Email;
  v.RegTime = contact.RegisterTime;
  v.RemarkTabVisible = true;
  return v;
}

TUserInfoView ContactInfoViewOf(const TUserItem &contact) {
  TUserInfoView v = UserInfoViewOf(contact);
  v.Nickname = contact.NickName + "(" + SexTitle(contact.Sex) + ")";
  // Copied after Nickname is replaced, so both show the SexTitle form.
  v.RelaName = v.Nickname;
  v.Caption = contact.NickName + "个人资料";
  v.Address = contact.Province + " " + contact.City;
  return v;
}

TUserInfoView UserInfoViewOf(const TAddFriendRequest &request) {
  TUserInfoView v;
  v.ContactId = request.RequesterId;
  v.Nickname = request.RequesterNickName;
  v.Title = request.RequesterNickName;
  v.Address = request.RequesterProvince + "-" + request.RequesterCity;
  v.RemarkTabVisible = false;
  v.StayOnTop = true;
  return v;
}

} // namespace zarvelin
