#include "client/chat/chat_form_services.h"

#include "client/link/link_tcp_client.h"
#include "client/session/client_request.h"

#include <QDebug>

namespace zarvelin {

void TClientRequestSender::SendPacket(std::span<const std::uint8_t> packet) {
  request_.Link().SendBuffer(packet.data(), packet.size());
}

bool TClientRequestSender::TrySendPacket(std::span<const std::uint8_t> packet) {
  TMyIdTCPClient &link = request_.Link();
  if (!link.Connected()) {
    return false;
  }
  link.SendBuffer(packet.data(), packet.size());
  // A failed write drops the connection.
  return link.Connected();
}

namespace {

bool BelongsTo(const TEndableSession &session, const TChatingForm *form) {
  const auto *task = dynamic_cast<const TChatFormTask *>(&session);
  return task != nullptr && task->OwnerChatForm() == form;
}

int CountIn(const ThreadSafeRegistry<TEndableSession> &registry, const TChatingForm *form) {
  int n = 0;
  for (const TEndableSession *session : registry.Snapshot()) {
    if (BelongsTo(*session, form)) {
      ++n;
    }
  }
  return n;
}

void EndIn(const ThreadSafeRegistry<TEndableSession> &registry, const TChatingForm *form) {
  registry.ForEachSnapshot([form](TEndableSession &session) {
    if (!BelongsTo(session, form)) {
      return;
    }
    try {
      session.EndSession();
    } catch (const std::exception &e) {
      qDebug() << "ending a task of a closing chat window failed:" << e.what();
    }
  });
}

} // namespace

TChatTaskCounts CountChatFormTasks(const ClientGlobals &globals, const TChatingForm *form) {
  TChatTaskCounts counts;
  counts.Files = CountIn(globals.FileTransfers, form);
  counts.Voice = CountIn(globals.AudioSessions, form);
  counts.Video = CountIn(globals.VideoSessions, form);
  counts.Screen = CountIn(globals.ScreenSessions, form);
  return counts;
}

void EndChatFormTasks(const ClientGlobals &globals, const TChatingForm *form) {
  EndIn(globals.FileTransfers, form);
  EndIn(globals.AudioSessions, form);
  EndIn(globals.VideoSessions, form);
  EndIn(globals.ScreenSessions, form);
}

} // namespace zarvelin
