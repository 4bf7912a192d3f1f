#pragma once
// The web visitor control's side of the server link's commands: the codes it
// uses, the login and busy-reply packets, the rule that refuses every
// invitation while a session exists, and the handlers of the commands the
// reader hands to the hub.
//
// Thread: the hub's thread (handlers, RefuseWhenBusy); the packet builders
// are free of state.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin::quillet {

class QuilletModule;

// The codes of the media and file records, in the original's table order;
// 6, 38, 229 and 240 are used as literals.
inline constexpr std::array<std::uint8_t, 24> QuilletCommandCodes = {
    150, 151, 152, 176, 153, 154, 155, 156, 158, 159, 160, 161,
    162, 163, 164, 165, 166, 167, 171, 172, 173, 174, 175, 187};

inline constexpr std::string_view kBusyAudioText =
    "该用户正在与其他用户建立语音连接，无法与您进行语音，视频和文件传输！";
inline constexpr std::string_view kBusyVideoText =
    "该用户正在与其他用户建立视频连接，无法与您进行语音，视频和文件传输！";
inline constexpr std::string_view kBusyFileText =
    "该用户正在与其他用户建立文件传输连接，无法与您进行语音，视频和文件传输！";
inline constexpr std::string_view kUnknownPeerName = "对方";
inline constexpr std::string_view kConnectFailedText = "连接服务器失败！";

// Code 6 and the 584-byte visitor record: own id at 0, its decimal text at
// 8, the own public address at 62; all else zero. 585 bytes.
std::vector<std::uint8_t> BuildLoginPacket(std::int32_t ownId, const std::string &publicIp);
// Code 38 and the 564-byte message refusing `requester`'s invitation.
std::vector<std::uint8_t> BuildBusyReply(std::int32_t ownId, std::int32_t requester,
                                         std::string_view text);

// Sends a busy reply for each non-empty session list; whether any was.
bool RefuseWhenBusy(QuilletModule &module, std::int32_t requester);

// A 229 nickname as shown: control characters dropped.
std::string PlainPeerName(std::string_view name);

// Runs the handler of `code` with its body.
void HandleServerCommand(QuilletModule &module, std::uint8_t code,
                         std::span<const std::uint8_t> body);

} // namespace zarvelin::quillet
