/*
 * Holds the meeting-room tree in two linked structures: a flat list that owns the entries and is
 * searched by id, and a tree of nodes that owns its branches. Each entry and its node point at
 * each other, so both sides have to be added and removed together. Changes to them run between the
 * Begin and End hooks, through which a view can follow. AddFixedEntries has to come before
 * favourites arrive, and again after Clear, because favourites are placed under one of its
 * entries.
 */
#include "client/session/room_tree_model.h"

#include <algorithm>

namespace zarvelin {

TRoomTreeModel::TRoomTreeModel(Hooks hooks) : hooks_(std::move(hooks)) {}

TRoomTreeModel::~TRoomTreeModel() = default;

void TRoomTreeModel::Begin() {
  // Hooks may be left empty, and calling an empty std::function throws.
  if (hooks_.BeginChange) {
    hooks_.BeginChange();
  }
}

void TRoomTreeModel::End() {
  if (hooks_.EndChange) {
    hooks_.EndChange();
  }
}

void TRoomTreeModel::AddFixedEntries() {
  TRoomItem start;
  start.RoomId = kStartMeetingRoomId;
  start.RoomName = kStartMeetingRoomName;
  AddRoom(start);
  TRoomItem favorites;
  favorites.RoomId = kFavoriteRoomsId;
  favorites.RoomName = kFavoriteRoomsName;
  AddRoom(favorites);
}

TRoomEntry *TRoomTreeModel::FindRoom(std::int32_t roomId) {
  // The list holds pointers to the entries, so a returned entry stays in place while others are
  // added; RemoveRoom and Clear end its life.
  for (const auto &e : entries_) {
    if (e->RoomId == roomId) {
      return e.get();
    }
  }
  return nullptr;
}

TRoomEntry *TRoomTreeModel::AddRoom(const TRoomItem &item, std::int32_t parentId) {
  if (FindRoom(item.RoomId) != nullptr) {
    return nullptr;
  }
  TRoomNode *parent = nullptr;
  if (parentId != 0) {
    TRoomEntry *p = FindRoom(parentId);
    if (p == nullptr) {
      return nullptr;
    }
    parent = p->Node;
  }
  // Both refusals return above this line, so a rejected item triggers no hook and Begin is matched
  // by End.
  Begin();
  auto entry = std::make_unique<TRoomEntry>();
  entry->RoomId = item.RoomId;
  entry->RoomName = item.RoomName;
  entry->Tag = item.Tag;
  entry->Flag = item.Favorite;
  auto node = std::make_unique<TRoomNode>();
  node->Entry = entry.get();
  node->Parent = parent;
  entry->Node = node.get();
  (parent != nullptr ? parent->Children : roots_).push_back(std::move(node));
  entries_.push_back(std::move(entry));
  TRoomEntry *added = entries_.back().get();
  End();
  return added;
}

void TRoomTreeModel::RemoveRoom(std::int32_t roomId) {
  TRoomEntry *entry = FindRoom(roomId);
  if (entry == nullptr) {
    return;
  }
  Begin();
  // The entries under the node go with it.
  std::vector<const TRoomEntry *> gone;
  // The ids are collected first because erasing the node below frees its whole branch. Removing a
  // folder that holds rooms 7 and 9 erases one node from its siblings but three entries from the
  // list.
  std::vector<const TRoomNode *> stack{entry->Node};
  while (!stack.empty()) {
    const TRoomNode *n = stack.back();
    stack.pop_back();
    gone.push_back(n->Entry);
    for (const auto &c : n->Children) {
      stack.push_back(c.get());
    }
  }
  TRoomNode *node = entry->Node;
  auto &siblings = node->Parent != nullptr ? node->Parent->Children : roots_;
  std::erase_if(siblings, [&](const auto &n) { return n.get() == node; });
  std::erase_if(entries_, [&](const auto &e) {
    return std::find(gone.begin(), gone.end(), e.get()) != gone.end();
  });
  End();
}

void TRoomTreeModel::HandleRoomItem(const TRoomItem &item) {
  AddRoom(item);
}

void TRoomTreeModel::HandleRoomFavorite(const TRoomItem &item) {
  if (item.Favorite) {
    // Adds nothing while the favourites folder is missing or the room is already listed elsewhere
    // in the tree.
    AddRoom(item, kFavoriteRoomsId);
  } else if (item.RoomId > 0) {
    // Only rooms leave the favourites; the fixed entries stay.
    RemoveRoom(item.RoomId);
  }
}

void TRoomTreeModel::Clear() {
  Begin();
  roots_.clear();
  entries_.clear();
  End();
}

int TRoomTreeModel::ImageIndex(const TRoomEntry &entry) {
  if (entry.RoomId == kStartMeetingRoomId) {
    return 0;
  }
  if (entry.RoomId == kFavoriteRoomsId) {
    return 2;
  }
  return 1;
}

std::optional<std::int32_t> TRoomTreeModel::ClickedRoom(const TRoomEntry &entry) {
  if (entry.RoomId == kStartMeetingRoomId) {
    return 0;
  }
  if (entry.RoomId > 0) {
    return entry.RoomId;
  }
  // Reached for the folder, which a click does not enter.
  return std::nullopt;
}

} // namespace zarvelin
