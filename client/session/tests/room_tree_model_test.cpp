/*
 * Feeds rooms to the tree model and compares the tree it builds, printed as indented lines. The
 * two fixed entries are added first, since favourites are placed under one of them. Plain rooms go
 * to the root, and a room id is listed once, wherever it came in first. Pictures and click results
 * are checked on the entries found by id.
 */
#include "client/session/room_tree_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zarvelin;

namespace {

// The tag is ten times the id, so a mix-up of the two shows. Without favorite, HandleRoomFavorite
// takes the item as a removal.
TRoomItem Room(std::int32_t id, const std::string &name, bool favorite = false) {
  TRoomItem r;
  r.RoomId = id;
  r.Tag = id * 10;
  r.RoomName = name;
  r.Favorite = favorite;
  return r;
}

// Names of the tree, children indented.
std::vector<std::string> Dump(const TRoomTreeModel &m) {
  std::vector<std::string> lines;
  for (const auto &root : m.Roots()) {
    lines.push_back(root->Entry->RoomName);
    for (const auto &c : root->Children) {
      lines.push_back("  " + c->Entry->RoomName);
    }
  }
  return lines;
}

using Lines = std::vector<std::string>;

} // namespace

TEST(RoomTree, RoomItemsAndFavourites) {
  int changes = 0;
  TRoomTreeModel m({[&] { ++changes; }, [] {}});
  m.AddFixedEntries();
  EXPECT_EQ(Dump(m), (Lines{"视频会议室", "我的收藏"}));

  m.HandleRoomItem(Room(7, "周会"));
  m.HandleRoomItem(Room(7, "周会二")); // the same id again: listed once
  m.HandleRoomFavorite(Room(8, "技术交流", true));
  m.HandleRoomFavorite(Room(7, "周会", true)); // already listed at the root
  EXPECT_EQ(Dump(m), (Lines{"视频会议室", "我的收藏", "  技术交流", "周会"}));
  EXPECT_EQ(m.FindRoom(8)->Tag, 80);
  EXPECT_TRUE(m.FindRoom(8)->Flag);

  // Flag clear: removed; for a room that is not listed nothing happens.
  m.HandleRoomFavorite(Room(9, "不存在"));
  // The two fixed entries and the rooms 7 and 8.
  EXPECT_EQ(m.Entries().size(), 4u);
  m.HandleRoomFavorite(Room(8, "技术交流"));
  EXPECT_EQ(Dump(m), (Lines{"视频会议室", "我的收藏", "周会"}));
  // The fixed entries never leave.
  m.HandleRoomFavorite(Room(kFavoriteRoomsId, ""));
  m.HandleRoomFavorite(Room(kStartMeetingRoomId, ""));
  EXPECT_EQ(Dump(m), (Lines{"视频会议室", "我的收藏", "周会"}));
  EXPECT_GT(changes, 0);
}

TEST(RoomTree, RemovingAFolderTakesItsRooms) {
  TRoomTreeModel m;
  m.AddFixedEntries();
  m.HandleRoomFavorite(Room(8, "技术交流", true));
  // Called directly, RemoveRoom does remove a fixed entry, which HandleRoomFavorite refuses to do.
  m.RemoveRoom(kFavoriteRoomsId);
  EXPECT_EQ(Dump(m), (Lines{"视频会议室"}));
  EXPECT_EQ(m.FindRoom(8), nullptr);
}

TEST(RoomTree, PicturesAndClicks) {
  TRoomTreeModel m;
  m.AddFixedEntries();
  m.HandleRoomItem(Room(12, "大厅"));
  const TRoomEntry &start = *m.FindRoom(kStartMeetingRoomId);
  const TRoomEntry &folder = *m.FindRoom(kFavoriteRoomsId);
  const TRoomEntry &room = *m.FindRoom(12);
  EXPECT_EQ(TRoomTreeModel::ImageIndex(start), 0);
  EXPECT_EQ(TRoomTreeModel::ImageIndex(room), 1);
  EXPECT_EQ(TRoomTreeModel::ImageIndex(folder), 2);
  // 0 is a real answer here; a click that opens no room gives nullopt.
  EXPECT_EQ(TRoomTreeModel::ClickedRoom(start), 0);
  EXPECT_EQ(TRoomTreeModel::ClickedRoom(room), 12);
  EXPECT_EQ(TRoomTreeModel::ClickedRoom(folder), std::nullopt);
}
