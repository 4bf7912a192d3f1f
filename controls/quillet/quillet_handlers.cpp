/*
 * Turns each command the link's reader hands over into one call on the module or its sessions, on
 * the hub's thread. Invitations for audio, video and files first pass the busy check, which
 * answers the requester over the link and keeps the sessions from seeing them; replies, cancels
 * and stops go straight through. The packet builders share one layout, a code byte followed by the
 * encoded record.
 */
#include "controls/quillet/quillet_handlers.h"

#include "controls/quillet/quillet_link.h"
#include "controls/quillet/quillet_module.h"
#include "controls/quillet/quillet_transport.h"
#include "shared/base/record.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

namespace zarvelin::quillet {

namespace {

// Reads bytes 4 to 7 as the sender's id. A body shorter than 8 bytes gives 0 instead of a read
// past its end, so the call is harmless for every code.
std::int32_t SenderAt4(std::span<const std::uint8_t> body) {
  return body.size() >= 8 ? ReadInt32(body, 4) : 0;
}

std::string PeerName(QuilletModule &module, std::int32_t peer) {
  auto record = module.FindUserItem(peer);
  return record ? record->nickName : std::string(kUnknownPeerName);
}

} // namespace

std::vector<std::uint8_t> BuildLoginPacket(std::int32_t ownId, const std::string &publicIp) {
  TWebUserRecord r;
  r.VisitorId = ownId;
  r.VisitorIdText = std::to_string(ownId);
  r.Ip = publicIp;
  const auto body = EncodeRecord(r);
  std::vector<std::uint8_t> packet;
  packet.reserve(1 + body.size());
  packet.push_back(cmdWebLogin);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

std::vector<std::uint8_t> BuildBusyReply(std::int32_t ownId, std::int32_t requester,
                                         std::string_view text) {
  TWebChatMessage m;
  m.SenderId = ownId;
  m.ReceiverId = requester;
  m.FontName = "宋体";
  m.FontColor = 0xFF0000;
  m.FontSize = 9;
  m.Text = std::string(text);
  const auto body = EncodeRecord(m);
  std::vector<std::uint8_t> packet;
  packet.reserve(1 + body.size());
  packet.push_back(cmdWebChatMessageAlt);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// The three checks are independent: with an audio and a file session both open, the requester gets
// two replies. Callers must drop the invitation when this returns true.
bool RefuseWhenBusy(QuilletModule &module, std::int32_t requester) {
  bool busy = false;
  auto refuse = [&](std::string_view text) {
    auto packet = BuildBusyReply(module.OwnId(), requester, text);
    module.Link().SendBuffer(packet.data(), packet.size());
    busy = true;
  };
  if (!module.AudioSessions().Empty()) {
    refuse(kBusyAudioText);
  }
  if (!module.VideoSessions().Empty()) {
    refuse(kBusyVideoText);
  }
  if (!module.FileTransfers().Empty()) {
    refuse(kBusyFileText);
  }
  return busy;
}

std::string PlainPeerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Where char is signed, a UTF-8 byte such as 0xE5 would be negative, pass the test below 0x20
    // and be dropped. The unsigned value keeps multi-byte names whole.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

void HandleServerCommand(QuilletModule &module, std::uint8_t code,
                         std::span<const std::uint8_t> body) {
  QuilletSessions &sessions = module.Sessions();
  const std::int32_t sender = SenderAt4(body);
  switch (code) {
  case cmdPeerUserItem:
    module.StoreUserItem(body);
    return;
  case cmdAudioInvite:
    if (!RefuseWhenBusy(module, sender)) {
      sessions.InvitedAudio(sender, PeerName(module, sender), body);
    }
    return;
  case cmdVideoInvite:
    if (!RefuseWhenBusy(module, sender)) {
      sessions.InvitedVideo(sender, PeerName(module, sender), body);
    }
    return;
  case cmdAudioReply:
    sessions.AudioReply(sender, body);
    return;
  case cmdAudioCancel:
    sessions.AudioCancel(sender);
    return;
  case cmdAudioStop:
    sessions.AudioStop(sender);
    return;
  case cmdVideoReply:
    sessions.VideoReply(sender, body);
    return;
  case cmdVideoCancel:
    sessions.VideoCancel(sender);
    return;
  case cmdVideoStop:
    sessions.VideoStop(sender);
    return;
  // The offer goes on as raw bytes; the sender read above serves only to address a refusal.
  case cmdFileOffer:
    if (!RefuseWhenBusy(module, sender)) {
      sessions.FileOffer(body);
    }
    return;
  case cmdFileReply:
    sessions.FileAnswer(body);
    return;
  case cmdFileCancel:
    sessions.FileCancel(body);
    return;
  case cmdFileInterrupt:
    sessions.FileInterrupt(body);
    return;
  case cmdFileFinished:
    sessions.FileFinished(body);
    return;
  // The reader passes on only the codes IsQuilletHandledCode accepts, so a new case here needs its
  // code there too.
  default:
    return;
  }
}

} // namespace zarvelin::quillet
