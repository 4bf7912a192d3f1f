#pragma once
// TWebUserPack: what the client keeps about one web visitor while it runs,
// held in the WebUsers registry of the client globals.
//
// The contact tree creates the entries (one per visitor id) and shows a node
// for each visitor other than the ids -1 and 0, which stand for messages
// left without a visitor. The registry's owner frees the entries at exit
// (FreeAllSessions); an entry tells the tree when it goes, so that the tree
// never shows a freed entry.
//
// Thread: UI thread. FindWebUser may run on any thread (it only scans the
// registry under its lock).
#include "client/session/client_globals.h"
#include "shared/protocol/session_records.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zarvelin {

struct TTreeNode;

// Entry states.
inline constexpr std::int32_t kWebUserOffline = 0;
inline constexpr std::int32_t kWebUserOnline = 1;

// The marker kept in entries that have a tree node.
inline constexpr std::int32_t kWebUserNodeMarker = 3;

class TWebUserPack final : public TOwnedEntry {
public:
  TWebUserPack() = default;
  ~TWebUserPack() override;
  TWebUserPack(const TWebUserPack &) = delete;
  TWebUserPack &operator=(const TWebUserPack &) = delete;

  TTreeNode *Node = nullptr; // none for visitor ids -1 and 0
  TWebUserRecord Record;
  std::string DisplayName;
  std::int32_t State = kWebUserOffline; // 0 offline, 1 online
  std::string StateText;                // "联机" or "忙碌"
  std::string Country;
  std::string Area;
  std::int32_t Marker = 0; // kWebUserNodeMarker for visitors with a node

  // Runs once, from the destructor, while the entry is still whole. The tree
  // sets it to drop the entry's node.
  std::function<void(TWebUserPack &)> OnFree;
};

// The entry of `visitorId` in `webUsers` (the first from the front), or
// nullptr.
TWebUserPack *FindWebUser(const ThreadSafeRegistry<TOwnedEntry> &webUsers, std::int32_t visitorId);

} // namespace zarvelin
