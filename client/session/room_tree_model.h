#pragma once
// TRoomTreeModel: the data behind the meeting-room tree, without any widget.
// The window adds two fixed entries at the root, "视频会议室" (-2, starts a
// meeting) and "我的收藏" (-1, the favourites folder); the server lists one
// entry per room (command 116 at the root, command 115 under the favourites).
// A room id is listed once: a second item of the same id changes nothing.
//
// Thread: UI thread.
#include "shared/protocol/session_records.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin {

inline constexpr std::int32_t kStartMeetingRoomId = -2;
inline constexpr std::int32_t kFavoriteRoomsId = -1;
inline constexpr const char *kStartMeetingRoomName = "视频会议室";
inline constexpr const char *kFavoriteRoomsName = "我的收藏";

struct TRoomNode;

// A room entry (the node data of the room tree).
struct TRoomEntry {
  std::int32_t RoomId = 0; // -2 start a meeting, -1 favourites, above 0 a room
  std::string RoomName;
  std::int32_t Tag = 0; // the TRoomItem's second int32
  TRoomNode *Node = nullptr;
  bool Flag = false; // the TRoomItem's flag byte
};

struct TRoomNode {
  TRoomEntry *Entry = nullptr;
  TRoomNode *Parent = nullptr;
  std::vector<std::unique_ptr<TRoomNode>> Children;
};

class TRoomTreeModel {
public:
  struct Hooks {
    std::function<void()> BeginChange;
    std::function<void()> EndChange;
  };

  explicit TRoomTreeModel(Hooks hooks = {});
  ~TRoomTreeModel();
  TRoomTreeModel(const TRoomTreeModel &) = delete;
  TRoomTreeModel &operator=(const TRoomTreeModel &) = delete;

  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // The two fixed entries, at the root.
  void AddFixedEntries();
  // Adds the room under `parentId` (0: the root). Nothing when an entry of
  // that id exists or the parent does not. Returns the new entry or nullptr.
  TRoomEntry *AddRoom(const TRoomItem &item, std::int32_t parentId = 0);
  TRoomEntry *FindRoom(std::int32_t roomId);
  // Removes the entry and its node with everything under it.
  void RemoveRoom(std::int32_t roomId);

  // Command 116: at the root. Command 115: flag set, under the favourites;
  // flag clear, removed.
  void HandleRoomItem(const TRoomItem &item);
  void HandleRoomFavorite(const TRoomItem &item);

  // Frees every entry (the window's destruction).
  void Clear();

  // 0 for the start-a-meeting entry, 2 for the folder, 1 for rooms.
  static int ImageIndex(const TRoomEntry &entry);
  // The room a click enters: 0 for the start-a-meeting entry, the id for a
  // room; nothing for the folder.
  static std::optional<std::int32_t> ClickedRoom(const TRoomEntry &entry);

  const std::vector<std::unique_ptr<TRoomNode>> &Roots() const { return roots_; }
  const std::vector<std::unique_ptr<TRoomEntry>> &Entries() const { return entries_; }

private:
  void Begin();
  void End();

  Hooks hooks_;
  std::vector<std::unique_ptr<TRoomNode>> roots_;
  std::vector<std::unique_ptr<TRoomEntry>> entries_;
};

} // namespace zarvelin
