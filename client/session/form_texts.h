#pragma once
// Checks' messages that more than one window shows (registration, network
// settings and the settings dialog), kept in one place so they stay alike.

namespace zarvelin {

inline constexpr const char *kPasswordMismatchText = "密码确认不一致！";
inline constexpr const char *kEmptyNicknameText = "昵称不能为空！";
inline constexpr const char *kBadServerPortText = "服务器端口号不对！必须是数字！";
inline constexpr const char *kBadProxyPortText = "代理服务器端口号不对！必须是数字！";

} // namespace zarvelin
