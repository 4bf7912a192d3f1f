#pragma once
// Command codes of the messaging server link (TCP), both directions, and the
// marker that starts every packet the client sends.
//
// A code names the same command in both directions where it travels both
// ways (10, 33, 103, 104, 105, 108, 170, 236, 237 and the media and file
// control codes); body sizes per direction are in frame_table.h. Datagram
// kinds of the media sockets are not link codes and live with the media
// transport (the value 176 is the remote-desktop invitation here and a small
// file chunk there).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarvelin {

// Client-to-server packet: PacketMarker, the code byte, the record.
inline constexpr std::string_view PacketMarker = "Zarvelin";
inline constexpr std::size_t kPacketMarkerSize = 8;
inline constexpr std::size_t kPacketHeadSize = kPacketMarkerSize + 1;
static_assert(PacketMarker.size() == kPacketMarkerSize);

// Session (client to server).
inline constexpr std::uint8_t cmdLogin = 1;
inline constexpr std::uint8_t cmdCheckName = 3;
inline constexpr std::uint8_t cmdRegister = 5;
inline constexpr std::uint8_t cmdModifyUserInfo = 12;
inline constexpr std::uint8_t cmdModifyPassword = 14;
inline constexpr std::uint8_t cmdFriendOperation = 16;
inline constexpr std::uint8_t cmdAskWebUser = 40;
inline constexpr std::uint8_t cmdKeepAlive = 99;
inline constexpr std::uint8_t cmdFindUsers = 109;
inline constexpr std::uint8_t cmdCompanyInfo = 231;

// Session (server to client).
inline constexpr std::uint8_t cmdLoginReply = 2;
inline constexpr std::uint8_t cmdCheckNameReply = 4;
inline constexpr std::uint8_t cmdRegisterReply = 6;
inline constexpr std::uint8_t cmdGroupItem = 7;
inline constexpr std::uint8_t cmdUserItem = 8;
inline constexpr std::uint8_t cmdWebURLItem = 9;
inline constexpr std::uint8_t cmdUserInfoChanged = 13;
inline constexpr std::uint8_t cmdPasswordChanged = 15;
inline constexpr std::uint8_t cmdFriendReply = 17;
inline constexpr std::uint8_t cmdWebUserOnline = 32;
inline constexpr std::uint8_t cmdPresence = 34;
inline constexpr std::uint8_t cmdWebChatMessageAlt = 38;
inline constexpr std::uint8_t cmdOpenUrl = 39;
inline constexpr std::uint8_t cmdListEnd = 101;
inline constexpr std::uint8_t cmdFindResult = 110;
inline constexpr std::uint8_t cmdFindEnd = 111;
inline constexpr std::uint8_t cmdRoomInvite = 114;
inline constexpr std::uint8_t cmdRoomFavorite = 115;
inline constexpr std::uint8_t cmdRoomItem = 116;
inline constexpr std::uint8_t cmdFriendNotice = 118;
inline constexpr std::uint8_t cmdSystemNotice = 200;
inline constexpr std::uint8_t cmdWebNotice = 201;
inline constexpr std::uint8_t cmdCompanyInfoReply = 232;

// The web visitor's link: its login (visitor to server; on the client's
// link the same value is cmdRegisterReply) and the record of a user it is
// about to hear from (server to visitor).
inline constexpr std::uint8_t cmdWebLogin = 6;
inline constexpr std::uint8_t cmdPeerUserItem = 229;

// Both directions.
inline constexpr std::uint8_t cmdChangeState = 10;
inline constexpr std::uint8_t cmdWebChatMessage = 33;
inline constexpr std::uint8_t cmdChatNotice = 103;
inline constexpr std::uint8_t cmdChatMessage = 104;
inline constexpr std::uint8_t cmdGroupOperation = 105;
inline constexpr std::uint8_t cmdAddFriend = 108;
inline constexpr std::uint8_t cmdGroupChat = 170;
inline constexpr std::uint8_t cmdWebUserNote = 236;
inline constexpr std::uint8_t cmdWebUserInfo = 237;

// File control (both directions, relayed by the server).
inline constexpr std::uint8_t cmdFileOffer = 150;
inline constexpr std::uint8_t cmdFileReply = 151;
inline constexpr std::uint8_t cmdFileCancel = 154;
inline constexpr std::uint8_t cmdFileInterrupt = 155;
inline constexpr std::uint8_t cmdFileFinished = 156;

// Media-session control (both directions, relayed by the server).
inline constexpr std::uint8_t cmdAudioInvite = 159;
inline constexpr std::uint8_t cmdAudioReply = 160;
inline constexpr std::uint8_t cmdAudioCancel = 161;
inline constexpr std::uint8_t cmdAudioStop = 162;
inline constexpr std::uint8_t cmdVideoInvite = 163;
inline constexpr std::uint8_t cmdVideoCancel = 164;
inline constexpr std::uint8_t cmdVideoReply = 165;
inline constexpr std::uint8_t cmdVideoStop = 166;
inline constexpr std::uint8_t cmdVideoFormat = 168;
inline constexpr std::uint8_t cmdScreenInvite = 176;
inline constexpr std::uint8_t cmdScreenCancel = 177;
inline constexpr std::uint8_t cmdScreenReply = 178;
inline constexpr std::uint8_t cmdScreenStop = 179;

// Media-session reports (client to server only).
inline constexpr std::uint8_t cmdSessionReport = 234;
inline constexpr std::uint8_t cmdSessionReportRelayed = 235;

// "cmdLogin" and so on, for logs; empty for a value that is no link code.
std::string_view CommandName(std::uint8_t code);

} // namespace zarvelin
