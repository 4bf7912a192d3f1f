/*
 * Names and creates the client's folders at start, and at exit takes its registries down. The
 * teardown helpers walk a copy of a registry backwards and differ in what they do with the
 * registry itself: session registries are cleared after the ending, owned entries are taken out
 * before they are freed, and window registries are left for the windows to leave.
 */
#include "client/session/client_globals.h"

#include <QDebug>
#include <algorithm>
#include <memory>

namespace zarvelin {

namespace {

template <typename T, typename Fn> void EndAll(ThreadSafeRegistry<T> &registry, Fn &&end) {
  // The copy holds plain pointers, so ending one entry must not free another that still waits in
  // it.
  std::vector<T *> entries = registry.Snapshot();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    try {
      end(*it);
    } catch (const std::exception &e) {
      qDebug() << "ending an entry at exit failed:" << e.what();
    } catch (...) {
      qDebug() << "ending an entry at exit failed";
    }
  }
}

void EndSessions(ThreadSafeRegistry<TEndableSession> &registry) {
  EndAll(registry, [](TEndableSession *s) { s->EndSession(); });
  // Drops the sessions that did not remove themselves or whose ending threw.
  registry.Clear();
}

void CloseWindows(ThreadSafeRegistry<TClosableWindow> &registry) {
  EndAll(registry, [](TClosableWindow *w) { w->CloseWindow(); });
}

void FreeEntries(ThreadSafeRegistry<TOwnedEntry> &registry) {
  // The registry's owner frees its entries: take them out first, then free.
  std::vector<TOwnedEntry *> entries = registry.Snapshot();
  registry.Clear();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::unique_ptr<TOwnedEntry> owned(*it);
  }
}

} // namespace

void InitClientGlobals(ClientGlobals &globals, const std::filesystem::path &appDir) {
  ClientFolders &f = globals.Folders;
  f.Program = appDir;
  f.Cache = appDir / "Cache";
  f.UserPicture = appDir / "UserPicture";
  f.Pic = appDir / "Pic";
  f.Sound = appDir / "sound";
  f.Help = appDir / "help";
  f.Head = appDir / "Head";
  f.Screens = appDir / "Screens";
  for (const auto *dir :
       {&f.Cache, &f.Screens, &f.UserPicture, &f.Pic, &f.Sound, &f.Help, &f.Head}) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, so the remaining folders are still
    // tried.
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
      qDebug() << "cannot create folder" << dir->c_str() << ec.message().c_str();
    }
  }
}

void FreeAllSessions(ClientGlobals &globals, const std::function<void()> &pumpEvents) {
  auto pump = [&] {
    // Calling an empty std::function would throw.
    if (pumpEvents) {
      pumpEvents();
    }
  };
  FreeEntries(globals.PendingMessages);
  EndSessions(globals.VideoSessions);
  EndSessions(globals.AudioSessions);
  EndSessions(globals.FileTransfers);
  EndSessions(globals.ScreenSessions);
  CloseWindows(globals.ChatForms);
  CloseWindows(globals.NoticeForms);
  CloseWindows(globals.WebNoticeForms);
  pump();
  CloseWindows(globals.AddFriendForms);
  FreeEntries(globals.WebUsers);
  pump();
  // A second turn can handle events that were posted during the first.
  pump();
}

} // namespace zarvelin
