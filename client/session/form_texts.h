#pragma once
// Checks' messages and waits that more than one window shows (registration,
// network settings, the settings dialog, the chat window), kept in one place
// so they stay alike.

namespace zarvelin {

inline constexpr const char *kPasswordMismatchText = "密码确认不一致！";
inline constexpr const char *kEmptyNicknameText = "昵称不能为空！";
inline constexpr const char *kBadServerPortText = "服务器端口号不对！必须是数字！";
inline constexpr const char *kBadProxyPortText = "代理服务器端口号不对！必须是数字！";

// Shown while rows are read off the UI thread (the quick-phrase menu, the
// settings' reply lists), with its key in the language file's [strings].
inline constexpr const char *kReadingText = "正在读取…";
inline constexpr const char *kReadingKey = "zhengzaiduqu";

} // namespace zarvelin
