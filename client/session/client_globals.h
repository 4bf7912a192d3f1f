#pragma once
// The client's process-wide state: folder names under AppDir, the message
// archive lock, the eleven registries and the global flags of the session.
//
// Set up by InitClientGlobals before the main window exists and torn down by
// FreeAllSessions (sessions, windows, entries) when the main window goes.
//
// Thread: the flags and texts belong to the UI thread. The registries and
// MessageArchiveLock are safe from any thread.
#include "shared/base/registry.h"

#include <QColor>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace zarvelin {

// What the registries hold. The subsystems that own the entries derive their
// classes from these; the session layer only needs to end or close them.

// A voice, video or remote-desktop session, or a file transfer.
class TEndableSession {
public:
  virtual ~TEndableSession() = default;
  // Ends the session. May remove the session from its registry (and take the
  // registry's lock) while FreeAllSessions is running.
  virtual void EndSession() = 0;
};

class TChatingForm;

// Implemented by every session and transfer that a chat window owns, next to
// TEndableSession, so that the window finds its own entries in the session
// registries. Any thread may ask.
class TChatFormTask {
public:
  virtual ~TChatFormTask() = default;
  virtual const TChatingForm *OwnerChatForm() const = 0;
};

// A window that closes itself and leaves its registry when it is freed.
class TClosableWindow {
public:
  virtual ~TClosableWindow() = default;
  virtual void CloseWindow() = 0;
};

// An entry owned by its registry's owner and freed at exit (the parked
// message copies, the web-visitor entries).
class TOwnedEntry {
public:
  virtual ~TOwnedEntry() = default;
};

struct ClientFolders {
  std::filesystem::path Program;     // AppDir
  std::filesystem::path Cache;       // partial received files
  std::filesystem::path Screens;     // received pictures, a folder per sender
  std::filesystem::path UserPicture; // avatars
  std::filesystem::path Pic;         // window pictures
  std::filesystem::path Sound;
  std::filesystem::path Help;
  std::filesystem::path Head;
};

struct ClientGlobals {
  ClientFolders Folders;

  // Serialises the writes to the message archive.
  std::mutex MessageArchiveLock;

  // The eleven registries, in the order they are created.
  ThreadSafeRegistry<TEndableSession> AudioSessions;
  ThreadSafeRegistry<TEndableSession> VideoSessions;
  ThreadSafeRegistry<TEndableSession> FileTransfers;
  ThreadSafeRegistry<TClosableWindow> ChatForms;
  ThreadSafeRegistry<TEndableSession> ScreenSessions;
  ThreadSafeRegistry<TClosableWindow> UnreadChatForms;
  ThreadSafeRegistry<TOwnedEntry> PendingMessages;
  ThreadSafeRegistry<TClosableWindow> NoticeForms;
  ThreadSafeRegistry<TClosableWindow> WebNoticeForms;
  ThreadSafeRegistry<TOwnedEntry> WebUsers;
  ThreadSafeRegistry<TClosableWindow> AddFriendForms;

  // Session flags (UI thread).
  bool IsOnline = false;
  bool AutoReconnect = false;
  bool SilentLogin = false;
  bool ListsLoaded = false;
  bool LoginAnswered = false;
  std::string WindowsVersionText;
  std::string UpdateUrl;

  // The colour skin pictures and window sheets are tinted to: read from
  // client.ini by the main window's recolouring, set by the settings
  // dialog's skin and colour choices. Each client has its own (UI thread).
  // Starts as client.ini's default, 0xB8DFE7 (kDefaultThemeColorRef).
  QColor ThemeColor{0xE7, 0xDF, 0xB8};
};

// Builds the six folder names under `appDir` and creates the folders that
// are missing. Registries start empty and flags off.
void InitClientGlobals(ClientGlobals &globals, const std::filesystem::path &appDir);

// Ends every session and closes every window, in this order, each registry
// from its last entry to its first: parked messages (freed), video, voice,
// file transfers, remote desktop, then the chat, notice, web-notice and
// add-friend windows, then the web-visitor entries (freed). `pumpEvents` lets
// the UI event queue run once where windows need it to finish closing.
//
// Each registry is read as a copy taken under its lock and the entries are
// ended outside it, so an entry that removes itself while being ended never
// deadlocks. An entry that throws does not stop the rest.
void FreeAllSessions(ClientGlobals &globals, const std::function<void()> &pumpEvents);

} // namespace zarvelin
