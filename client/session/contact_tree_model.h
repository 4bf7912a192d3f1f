#pragma once
// TContactTreeModel: the data behind the main window's contact tree, without
// any widget. It holds the group entries, the contact entries and the nodes
// of the tree (groups at the root; contacts, recent contacts and web
// visitors under them), the tree's picture list, and the items of the
// "用户移动" submenu, and it carries out every rule of order and text:
//
// - a contact whose state text is neither "断开" nor "隐身" goes before the
//   first child of its group, any other after the last child;
// - a contact of a group that does not exist goes into group 1;
// - group 3 ("recent contacts") mirrors the contacts that ReceUser lists for
//   the own user: its nodes point to the same contact entries;
// - the web visitors hang under group -1 ("网站访客"), whose entries live in
//   the WebUsers registry of the client globals;
// - a group reads "name(online/children)", a contact its remark name or
//   nickname with the signature in brackets, a visitor the name the user
//   gave him or "客户<id>".
//
// A Qt item model shows it in a QTreeView (tree_item_models.h): every node
// that comes, goes or moves is announced through the structure hooks
// (inserts, removals, moves; a reset only when the whole tree is rebuilt or
// cleared), so the view never reads a node that is going away and keeps its
// open groups, selection and scroll position by itself. The BeginChange and
// EndChange hooks bracket each change as a whole: only the outermost change
// calls them, and a caller that applies many items at once (a batch of the
// contact list) brackets them in one change with BeginBatch and EndBatch,
// so that the view is repainted, the move menu looked at and the recent
// contacts rebuilt once for the whole batch.
//
// Lookups by id (contacts, groups) go through hash maps, so a list of
// thousands of contacts loads in linear time.
//
// Thread: UI thread only, like the window that owns it.
#include "client/session/client_globals.h"
#include "client/session/web_users.h"
#include "shared/protocol/session_records.h"

#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvelin {

class TGroupList;
struct TGroupEntry;
struct TContactEntry;

enum class TNodeKind { Group, Contact, WebUser };

struct TTreeNode;
using NodeListRef = std::vector<std::unique_ptr<TTreeNode>> &;

// One node of the tree. Exactly one of the three entries is set, as the
// kind says. Nodes own their children.
struct TTreeNode {
  TNodeKind Kind = TNodeKind::Group;
  TGroupEntry *Group = nullptr;
  TContactEntry *Contact = nullptr;
  TWebUserPack *WebUser = nullptr;
  // A node of group 3 that mirrors a contact shown in its own group.
  bool Mirror = false;
  bool Expanded = false;
  int Height = 0;
  TTreeNode *Parent = nullptr;
  std::vector<std::unique_ptr<TTreeNode>> Children;
};

struct TGroupEntry {
  TTreeNode *Node = nullptr;
  bool HasMoveItem = false;
  TGroupItem Group; // its Operation and Position are 0
};

struct TContactEntry {
  TTreeNode *Node = nullptr; // null only when no group could take it
  TUserItem User;
  int PictureIndex = -1; // in the tree's picture list
};

// An item of the "用户移动" submenu: a target group of MoveUserClick.
struct TMoveItem {
  std::string Caption;
  std::int32_t GroupId = 0;
  bool operator==(const TMoveItem &) const = default;
};

// Indexes of the fixed pictures at the head of the picture list.
inline constexpr int kPicGroupExpanded = 0;
inline constexpr int kPicGroupCollapsed = 1;
inline constexpr int kPicCamera = 2;
inline constexpr int kPicVisitorOffline = 3;
inline constexpr int kPicVisitorOnline = 4;
inline constexpr int kPicVisitorBusy = 5;
inline constexpr int kFixedTreePictures = 6;
// No picture.
inline constexpr int kNoPicture = -1;

// The name of the web-visitor group the tree creates on demand.
inline constexpr const char *kWebVisitorGroupName = "网站访客";
// Display name of a visitor entry without a visitor (ids -1 and 0).
inline constexpr const char *kLeftMessageName = "客户留言  ";

// Whether a state text sorts and counts as online ("断开" and "隐身" do not).
bool ShowsOnline(const std::string &stateText);

class TContactTreeModel {
public:
  struct Hooks {
    // The tree picture of a contact, `size` pixels square.
    std::function<QImage(const TUserItem &contact, int size)> DrawContactPicture;
    // The six fixed pictures for the picture size.
    std::function<std::vector<QImage>(int size)> LoadTreePictures;
    // The user ids that ReceUser holds for the own user, in table order.
    std::function<std::vector<std::int32_t>()> RecentContactIds;
    // Around every change of nodes, texts or pictures (may nest: only the
    // outermost change calls them).
    std::function<void()> BeginChange;
    std::function<void()> EndChange;
    // Region and area of a visitor's IP address; empty texts when unknown.
    std::function<std::pair<std::string, std::string>(const std::string &ip)> LocateVisitor;
  };

  // How the nodes change, for the Qt item model. `parent` null: the roots.
  // Rows count in the parent's children before the change; a move's
  // destination row is that of Qt's beginMoveRows.
  struct StructureHooks {
    std::function<void(const TTreeNode *parent, int row)> BeginInsert;
    std::function<void()> EndInsert;
    std::function<void(const TTreeNode *parent, int row)> BeginRemove;
    std::function<void()> EndRemove;
    std::function<void(const TTreeNode *from, int row, const TTreeNode *to, int toRow)> BeginMove;
    std::function<void()> EndMove;
    std::function<void()> BeginReset;
    std::function<void()> EndReset;
  };

  TContactTreeModel(ThreadSafeRegistry<TOwnedEntry> &webUsers, Hooks hooks);
  ~TContactTreeModel();
  TContactTreeModel(const TContactTreeModel &) = delete;
  TContactTreeModel &operator=(const TContactTreeModel &) = delete;

  // Replaces the BeginChange and EndChange hooks (the Qt item model).
  void SetChangeHooks(std::function<void()> begin, std::function<void()> end);
  void SetStructureHooks(StructureHooks hooks) { structure_ = std::move(hooks); }

  // Brackets many operations as one change (they nest with the changes of
  // the operations themselves): the outermost change ends, and the recent
  // contacts are rebuilt at most once, at EndBatch.
  void BeginBatch();
  void EndBatch();

  // Counts every change of MoveItems(): the window rebuilds its move menu
  // only when it differs from the one it built.
  std::uint64_t MoveItemsVersion() const { return moveItemsVersion_; }

  // Whether new group nodes start open (the window shows its contacts at
  // once); false by default.
  void SetGroupsStartOpen(bool open) { groupsStartOpen_ = open; }

  // The picture size s (client.ini [Main] tu); new nodes get the default
  // node height, s until the first build and s + 2 after it.
  void SetPictureSize(int size);
  int PictureSize() const { return pictureSize_; }
  int DefaultNodeHeight() const { return nodeHeight_; }

  // ---- Operations ----

  // Rebuilds the whole tree from the two lists: groups in list order,
  // contacts from the last to the first. Web-visitor entries lose their
  // nodes.
  void BuildTrees(const std::vector<TGroupItem> &groups, const std::vector<TUserItem> &users);
  // A new group entry (true), or the new name of the one that exists.
  bool AddGroupNode(const TGroupItem &item);
  void RenameGroupNode(const TGroupItem &item);
  // Moves the group's contacts into group 1 and removes the group.
  void RemoveGroupNode(std::int32_t groupId);
  // The entry of `groupId` (the last one), else of group 1, else nullptr.
  TGroupEntry *FindGroupNode(std::int32_t groupId);
  // The entry of exactly `groupId`, or nullptr.
  TGroupEntry *GroupEntry(std::int32_t groupId);

  void AddContactEntry(const TUserItem &item);
  // Kind 7: the contact's fields from `info`, placed by state.
  void UpdateContactEntry(const TUserInfo &info);
  void ContactStateChanged(const TStateChange &change);
  // Kind 20: the profile texts of `info` (nickname, picture, sex, signature,
  // province, city, phone, mobile, e-mail; not the level) into the entry,
  // the node placed by state inside its group and its picture drawn anew.
  // Nothing when the contact has no entry.
  void UpdateContactProfile(const TUserInfo &info);
  void MoveContactToGroup(std::int32_t userId, std::int32_t groupId);
  // The entry of `userId` (the newest), or nullptr.
  TContactEntry *FindContactEntry(std::int32_t userId);
  TContactEntry *FindContactNode(std::int32_t userId) { return FindContactEntry(userId); }
  void RemoveContactEntry(std::int32_t userId);
  void RebuildRecentContacts();
  void RemoveRecentContactNode(std::int32_t userId);

  // Adds a visitor entry or refreshes his entry (commands 32, 237, 33, 38).
  // The visitor group is created first when `groups` has none (it is added
  // to `groups` too). Returns the entry.
  TWebUserPack *AddOrUpdateWebUser(const TWebUserRecord &record, std::int32_t state,
                                   TGroupList &groups);
  // Command 34.
  // After a rebuild of the tree (the picture size changed): every visitor
  // entry gets its node under group -1 again (the group is added to
  // `groups` and the tree when missing), named "客户留言" for -1 and
  // "客户<id>" otherwise. An entry of id 0 stands for no visitor and is
  // skipped.
  void RecreateVisitorNodes(TGroupList &groups);
  void WebUserPresence(const TPresence &presence);
  // Command 236: the user's notes on a known visitor.
  void WebUserNote(const TWebUserRecord &record);

  // Command 101, once the whole list has come: groups that the group list
  // no longer holds and contacts that the contact list no longer holds go.
  void ReconcileTreesAtListEnd(const std::vector<std::int32_t> &groupIds,
                               const std::vector<std::int32_t> &userIds);

  // Frees every node and entry (the window's destruction). Visitor entries
  // stay with their registry.
  void Clear();

  // Changes the stored expanded flag (the view tells it).
  void SetExpanded(TTreeNode &node, bool expanded);

  // ---- What the view shows ----

  // Column 0 the name, column 1 empty.
  std::string VSTGetText(const TTreeNode &node, int column) const;
  // An index into Pictures(), or kNoPicture.
  int VSTGetImageIndex(const TTreeNode &node, int column) const;
  // Whether the node shows an expand button: every group does.
  bool HasChildrenButton(const TTreeNode &node) const { return node.Kind == TNodeKind::Group; }

  const std::vector<std::unique_ptr<TTreeNode>> &Roots() const { return roots_; }
  const std::vector<QImage> &Pictures() const { return pictures_; }
  const std::vector<TMoveItem> &MoveItems() const { return moveItems_; }
  const std::vector<std::unique_ptr<TGroupEntry>> &Groups() const { return groups_; }
  const std::vector<std::unique_ptr<TContactEntry>> &Contacts() const { return contacts_; }

  // The node whose row holds `y` (pixels from the tree's client top), with
  // the rows laid out from `offsetY` (0, or negative when scrolled down), or
  // nullptr when no row is there.
  const TTreeNode *NodeAtY(int y, int offsetY) const;
  // A node's row and its expanded descendants.
  static int TotalHeight(const TTreeNode &node);

private:
  class ChangeScope;
  friend class ChangeScope;

  // The node operations, each announced to the view.
  NodeListRef SiblingsOf(const TTreeNode &node);
  int RowOf(const TTreeNode &node);
  TTreeNode *InsertAt(TTreeNode *parent, std::size_t row, std::unique_ptr<TTreeNode> node);
  TTreeNode *InsertFirst(TTreeNode &parent, std::unique_ptr<TTreeNode> node);
  TTreeNode *Append(TTreeNode &parent, std::unique_ptr<TTreeNode> node);
  // Online contacts go before the group's first child, the others after its
  // last child.
  TTreeNode *InsertByState(TTreeNode &group, std::unique_ptr<TTreeNode> node, bool online);
  // Takes the node out of the tree (its subtree goes with it).
  std::unique_ptr<TTreeNode> Detach(TTreeNode &node);
  // Moves a node that is in the tree before the first or after the last
  // child of `parent`.
  TTreeNode *MoveTo(TTreeNode &node, TTreeNode &parent, bool first);
  // Removes the children of `parent` that `pred` picks.
  void RemoveChildrenIf(TTreeNode &parent, const std::function<bool(const TTreeNode &)> &pred);
  void IndexContact(TContactEntry &entry);
  void UnindexContact(const TContactEntry &entry);
  void IndexGroup(TGroupEntry &entry);
  void UnindexGroup(const TGroupEntry &entry);
  void RebuildRecentContactsNow();
  // Around a rebuild of the whole tree: the view resets once, and the node
  // operations inside announce nothing.
  void BeginReset();
  void EndReset();

  std::unique_ptr<TTreeNode> NewNode(TNodeKind kind);
  TGroupEntry *NewGroupEntry(const TGroupItem &item, bool appendAtRoot);
  TContactEntry *NewContactEntry(const TUserItem &item);
  void PlaceContact(TContactEntry &entry, TGroupEntry *group);
  // Moves a contact's node inside its own group by its state.
  void PlaceByState(TContactEntry &entry);
  void RedrawPicture(TContactEntry &entry);
  int AddPicture(const TContactEntry &entry);
  void AddMoveItem(const TGroupItem &item);
  void RemoveContactNodes(TContactEntry &entry);
  // A node for a visitor entry under the visitor group (appended while the
  // group has fewer than two children, else first).
  void AttachWebUserNode(TWebUserPack &pack);
  void DetachWebUser(TWebUserPack &pack);
  // Country and Area of the entry from its IP address (empty when unknown).
  void LocateWebUser(TWebUserPack &pack) const;
  void ClearNodes();
  void ForgetVisitorNodes();
  void WatchWebUser(TWebUserPack &pack);
  int OnlineCount(const TTreeNode &group) const;

  ThreadSafeRegistry<TOwnedEntry> &webUsers_;
  Hooks hooks_;
  StructureHooks structure_;
  int pictureSize_ = 20;
  int nodeHeight_ = 20;
  int changeDepth_ = 0;
  int resetDepth_ = 0;
  // A rebuild of the recent contacts asked for inside a change runs once
  // when the outermost change ends.
  bool recentPending_ = false;
  std::uint64_t moveItemsVersion_ = 0;
  // Id -> entry (the newest of that id).
  std::unordered_map<std::int32_t, TContactEntry *> contactById_;
  std::unordered_map<std::int32_t, TGroupEntry *> groupById_;
  bool groupsStartOpen_ = false;
  std::vector<std::unique_ptr<TTreeNode>> roots_;
  std::vector<std::unique_ptr<TGroupEntry>> groups_;
  std::vector<std::unique_ptr<TContactEntry>> contacts_;
  std::vector<QImage> pictures_;
  std::vector<TMoveItem> moveItems_;
  // Visitor entries that tell this model when they are freed hold a weak
  // reference to it, so an entry freed after the model does nothing.
  std::shared_ptr<TContactTreeModel *> self_;
};

} // namespace zarvelin
