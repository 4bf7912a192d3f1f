/*
 * Holds the tree of groups, contacts and web visitors, and tells a view what changes in it. A
 * ChangeScope brackets a whole change, while the structure_ hooks bracket single inserts, removals
 * and moves of rows, except during a reset. Nodes own their children, and groups_ and contacts_
 * own the records; the two sides point at one another with raw pointers, so they must be updated
 * together. Contacts are found through id indexes, placed in their group by state, and mirrored
 * into the recent contacts group as a change ends. Visitors belong to the registry, and only their
 * nodes live here.
 */
#include "client/session/contact_tree_model.h"

#include "client/session/session_model.h"
#include "shared/base/blanks.h"
#include "shared/base/lang_strings.h"

#include <algorithm>
#include <unordered_set>

namespace zarvelin {

namespace {

// The name the client gives a visitor who gave none: "客户" and the number,
// the word in the current language.
std::string VisitorName(std::int32_t id) {
  return LangStringOr("kehu", "客户") + std::to_string(id);
}

using NodeList = std::vector<std::unique_ptr<TTreeNode>>;

bool TakesMoveItem(std::int32_t groupId) {
  // Contacts may be moved into group 1 and the user's own groups only; the
  // fixed groups 2 to 9 and the visitor group are no targets.
  return groupId == kDefaultGroupId || groupId >= kFirstOwnGroupId;
}

} // namespace

// PlaceContact, PlaceByState and OnlineCount all ask here, so a contact placed at the front as
// online is also counted as online.
bool ShowsOnline(const std::string &stateText) {
  return IsOnlineState(stateText);
}

// Brackets a change for the view; only the outermost scope reports. The
// recent contacts asked for inside it are rebuilt as its last step.
class TContactTreeModel::ChangeScope {
public:
  explicit ChangeScope(TContactTreeModel &m) : m_(m) {
    // The depth rises before the hook runs, so a change started from inside BeginChange counts as
    // nested and is not reported again.
    if (m_.changeDepth_++ == 0 && m_.hooks_.BeginChange) {
      m_.hooks_.BeginChange();
    }
  }
  ~ChangeScope() {
    // The rebuild runs while the depth is still 1. The scope that RebuildRecentContactsNow opens
    // then goes from 1 to 2 and back, so it reports nothing and the view sees one change. The flag
    // is cleared first, so the request is served once.
    if (m_.changeDepth_ == 1 && m_.recentPending_) {
      m_.recentPending_ = false;
      m_.RebuildRecentContactsNow();
    }
    if (--m_.changeDepth_ == 0 && m_.hooks_.EndChange) {
      m_.hooks_.EndChange();
    }
  }
  ChangeScope(const ChangeScope &) = delete;
  ChangeScope &operator=(const ChangeScope &) = delete;

private:
  TContactTreeModel &m_;
};

// Opens the same bracket as ChangeScope, but across calls: changes made before the matching
// EndBatch are nested in it, and the view gets one begin and one end for them all.
void TContactTreeModel::BeginBatch() {
  if (changeDepth_++ == 0 && hooks_.BeginChange) {
    hooks_.BeginChange();
  }
}

void TContactTreeModel::EndBatch() {
  // An EndBatch without a BeginBatch is ignored; a negative depth would keep the next change from
  // being reported.
  if (changeDepth_ <= 0) {
    return;
  }
  if (changeDepth_ == 1 && recentPending_) {
    recentPending_ = false;
    RebuildRecentContactsNow();
  }
  if (--changeDepth_ == 0 && hooks_.EndChange) {
    hooks_.EndChange();
  }
}

// ---- Node operations ----

NodeListRef TContactTreeModel::SiblingsOf(const TTreeNode &node) {
  return node.Parent != nullptr ? node.Parent->Children : roots_;
}

// Searches by address, so the cost grows with the number of siblings. The result is -1 when the
// node is not in its parent's list, which Detach, MoveTo and PlaceContact take as "not in the
// tree".
int TContactTreeModel::RowOf(const TTreeNode &node) {
  const NodeList &list = SiblingsOf(node);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() == &node) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Puts the node into the parent's list, or among the roots when `parent` is null, and returns its
// address, which stays valid while the node lives because the list holds pointers. A row past the
// end is cut to the end: row 7 in a list of 3 becomes 3.
TTreeNode *TContactTreeModel::InsertAt(TTreeNode *parent, std::size_t row,
                                       std::unique_ptr<TTreeNode> node) {
  NodeList &list = parent != nullptr ? parent->Children : roots_;
  row = std::min(row, list.size());
  // Inside a reset the view rereads the whole tree, so single rows are not announced. Otherwise
  // BeginInsert must come before the list changes and EndInsert after it, with the row as it will
  // be.
  const bool announce = resetDepth_ == 0;
  if (announce && structure_.BeginInsert) {
    structure_.BeginInsert(parent, static_cast<int>(row));
  }
  node->Parent = parent;
  TTreeNode *raw = node.get();
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(row), std::move(node));
  if (announce && structure_.EndInsert) {
    structure_.EndInsert();
  }
  return raw;
}

TTreeNode *TContactTreeModel::InsertFirst(TTreeNode &parent, std::unique_ptr<TTreeNode> node) {
  return InsertAt(&parent, 0, std::move(node));
}

TTreeNode *TContactTreeModel::Append(TTreeNode &parent, std::unique_ptr<TTreeNode> node) {
  return InsertAt(&parent, parent.Children.size(), std::move(node));
}

// Online goes to the front of the group and offline to its end. This alone keeps online contacts
// above offline ones; nothing sorts the list.
TTreeNode *TContactTreeModel::InsertByState(TTreeNode &group, std::unique_ptr<TTreeNode> node,
                                            bool online) {
  return online ? InsertFirst(group, std::move(node)) : Append(group, std::move(node));
}

// Takes the node with its whole subtree out of the tree and hands over ownership. A caller that
// drops the result frees them all, so pointers to those nodes held in contacts or visitors must be
// cleared by the caller.
std::unique_ptr<TTreeNode> TContactTreeModel::Detach(TTreeNode &node) {
  const int row = RowOf(node);
  if (row < 0) {
    return nullptr;
  }
  TTreeNode *parent = node.Parent;
  // The list must be looked up while Parent is still set; once Parent is null, SiblingsOf would
  // answer with the roots.
  NodeList &list = SiblingsOf(node);
  const bool announce = resetDepth_ == 0;
  if (announce && structure_.BeginRemove) {
    structure_.BeginRemove(parent, row);
  }
  std::unique_ptr<TTreeNode> owned = std::move(list[static_cast<std::size_t>(row)]);
  list.erase(list.begin() + row);
  owned->Parent = nullptr;
  if (announce && structure_.EndRemove) {
    structure_.EndRemove();
  }
  return owned;
}

// Moves a node to the front or the end of a group without making a new one, so the pointers to it
// stay good. It returns null when the node is not in the tree. `parent` must not lie under `node`.
TTreeNode *TContactTreeModel::MoveTo(TTreeNode &node, TTreeNode &parent, bool first) {
  const int row = RowOf(node);
  if (row < 0) {
    return nullptr;
  }
  TTreeNode *from = node.Parent;
  NodeList &source = SiblingsOf(node);
  // The target row is counted before the node is taken out, as Qt's row moves expect. In a group
  // of 3, moving row 2 to the end gives toRow 3, which is row + 1: the node stays where it is and
  // nothing is announced. Moving row 0 to the end also gives 3, and that is announced.
  const int toRow = first ? 0 : static_cast<int>(parent.Children.size());
  // Qt's rule: a move onto the node's own place is no move.
  const bool stays = resetDepth_ != 0 || (from == &parent && (toRow == row || toRow == row + 1));
  if (!stays && structure_.BeginMove) {
    structure_.BeginMove(from, row, &parent, toRow);
  }
  std::unique_ptr<TTreeNode> owned = std::move(source[static_cast<std::size_t>(row)]);
  source.erase(source.begin() + row);
  owned->Parent = &parent;
  TTreeNode *raw = owned.get();
  if (first) {
    parent.Children.insert(parent.Children.begin(), std::move(owned));
  } else {
    parent.Children.push_back(std::move(owned));
  }
  if (!stays && structure_.EndMove) {
    structure_.EndMove();
  }
  return raw;
}

// Walks from the last child to the first, so that removing one does not shift those still to be
// tested. The result of Detach is dropped, which frees the node.
void TContactTreeModel::RemoveChildrenIf(TTreeNode &parent,
                                         const std::function<bool(const TTreeNode &)> &pred) {
  for (std::size_t i = parent.Children.size(); i-- > 0;) {
    if (pred(*parent.Children[i])) {
      Detach(*parent.Children[i]);
    }
  }
}

namespace {

// Drops `entry` from its id index; an older entry of the same id takes its
// place (the operations here never make two, but the lookup stays exact).
template <typename Entry, typename Index, typename Owned, typename IdOf>
void UnindexEntry(Index &byId, const Owned &all, const Entry &entry, IdOf idOf) {
  // The entry is read here and compared by address below, so this must run before its owner erases
  // it from the list. When the index already points at another entry with this id, it is left
  // alone.
  const auto id = idOf(entry);
  auto it = byId.find(id);
  if (it == byId.end() || it->second != &entry) {
    return;
  }
  byId.erase(it);
  for (auto e = all.rbegin(); e != all.rend(); ++e) {
    if (e->get() != &entry && idOf(**e) == id) {
      byId[id] = e->get();
      return;
    }
  }
}

} // namespace

// The index keeps raw pointers. They survive growth of contacts_, which holds its entries by
// unique_ptr, but an entry must leave the index before it is freed.
void TContactTreeModel::IndexContact(TContactEntry &entry) {
  contactById_[entry.User.UserId] = &entry;
}

void TContactTreeModel::UnindexContact(const TContactEntry &entry) {
  UnindexEntry(contactById_, contacts_, entry,
               [](const TContactEntry &e) { return e.User.UserId; });
}

void TContactTreeModel::IndexGroup(TGroupEntry &entry) {
  groupById_[entry.Group.GroupId] = &entry;
}

void TContactTreeModel::UnindexGroup(const TGroupEntry &entry) {
  UnindexEntry(groupById_, groups_, entry, [](const TGroupEntry &e) { return e.Group.GroupId; });
}

TContactTreeModel::TContactTreeModel(ThreadSafeRegistry<TOwnedEntry> &webUsers, Hooks hooks)
    : webUsers_(webUsers), hooks_(std::move(hooks)),
      self_(std::make_shared<TContactTreeModel *>(this)) {}

// The token goes first, so that an OnFree callback still held by a visitor finds no model. The
// visitors stay in the registry after the tree is gone, so their node pointers are cleared too.
TContactTreeModel::~TContactTreeModel() {
  self_.reset();
  hooks_.BeginChange = nullptr;
  hooks_.EndChange = nullptr;
  ForgetVisitorNodes();
}

// To be called while no change is open: hooks swapped halfway would give the new EndChange an end
// without its begin.
void TContactTreeModel::SetChangeHooks(std::function<void()> begin, std::function<void()> end) {
  hooks_.BeginChange = std::move(begin);
  hooks_.EndChange = std::move(end);
}

void TContactTreeModel::SetPictureSize(int size) {
  pictureSize_ = size;
  nodeHeight_ = size;
}

// The height is copied when the node is made; a later SetPictureSize does not change nodes that
// are already in the tree.
std::unique_ptr<TTreeNode> TContactTreeModel::NewNode(TNodeKind kind) {
  auto node = std::make_unique<TTreeNode>();
  node->Kind = kind;
  node->Height = nodeHeight_;
  return node;
}

// ---- Groups ----

void TContactTreeModel::AddMoveItem(const TGroupItem &item) {
  moveItems_.push_back({item.GroupName, item.GroupId});
  ++moveItemsVersion_;
}

// Makes the record and its node and links them both ways. With `appendAtRoot` the group goes last,
// which keeps the order of a full list; otherwise one of the user's own groups goes just above the
// strangers' group. With roots 1, 2 and strangers, a new own group takes row 2 and strangers moves
// to row 3.
TGroupEntry *TContactTreeModel::NewGroupEntry(const TGroupItem &item, bool appendAtRoot) {
  auto entry = std::make_unique<TGroupEntry>();
  entry->Group = item;
  entry->Group.Operation = 0;
  entry->Group.Position = 0;
  std::unique_ptr<TTreeNode> node = NewNode(TNodeKind::Group);
  node->Group = entry.get();
  node->Expanded = groupsStartOpen_;
  entry->Node = node.get();

  std::size_t at = roots_.size();
  if (!appendAtRoot && item.GroupId >= kFirstOwnGroupId) {
    // The user's own groups go before the strangers' group.
    if (TGroupEntry *strangers = GroupEntry(kStrangerGroupId)) {
      const int row = RowOf(*strangers->Node);
      if (row >= 0) {
        at = static_cast<std::size_t>(row);
      }
    }
  }
  if (TakesMoveItem(item.GroupId)) {
    // RemoveGroupNode reads this flag to know whether there is a move item to take away.
    entry->HasMoveItem = true;
    AddMoveItem(entry->Group);
  }
  // The entry is in place before its node shows.
  groups_.push_back(std::move(entry));
  TGroupEntry *added = groups_.back().get();
  IndexGroup(*added);
  InsertAt(nullptr, at, std::move(node));
  return added;
}

TGroupEntry *TContactTreeModel::GroupEntry(std::int32_t groupId) {
  auto it = groupById_.find(groupId);
  return it != groupById_.end() ? it->second : nullptr;
}

// Falls back to group 1 for an unknown id, so a contact of a group not in the tree still gets a
// place. The result is null only when group 1 is missing as well.
TGroupEntry *TContactTreeModel::FindGroupNode(std::int32_t groupId) {
  if (TGroupEntry *entry = GroupEntry(groupId)) {
    return entry;
  }
  return GroupEntry(kDefaultGroupId);
}

// Adds the group and returns true. For an id already in the tree it takes over only the name, in
// the record and in the move item, and returns false. The version of the move items rises only
// when a caption really differs.
bool TContactTreeModel::AddGroupNode(const TGroupItem &item) {
  ChangeScope change(*this);
  if (TGroupEntry *existing = GroupEntry(item.GroupId)) {
    existing->Group.GroupName = item.GroupName;
    for (TMoveItem &move : moveItems_) {
      if (move.GroupId == item.GroupId && move.Caption != item.GroupName) {
        move.Caption = item.GroupName;
        ++moveItemsVersion_;
      }
    }
    return false;
  }
  NewGroupEntry(item, false);
  return true;
}

void TContactTreeModel::RenameGroupNode(const TGroupItem &item) {
  TGroupEntry *entry = GroupEntry(item.GroupId);
  if (entry == nullptr) {
    return;
  }
  ChangeScope change(*this);
  entry->Group.GroupName = item.GroupName;
  for (TMoveItem &move : moveItems_) {
    if (move.GroupId == item.GroupId && move.Caption != item.GroupName) {
      move.Caption = item.GroupName;
      ++moveItemsVersion_;
    }
  }
}

void TContactTreeModel::RemoveGroupNode(std::int32_t groupId) {
  TGroupEntry *entry = GroupEntry(groupId);
  if (entry == nullptr) {
    return;
  }
  ChangeScope change(*this);
  TTreeNode &node = *entry->Node;

  // Its contacts move into group 1; when group 1 itself goes, or there is
  // none, they stay listed but lose their node until a group takes them.
  std::vector<TContactEntry *> members;
  // The members are collected first, because moving them below changes the very list walked here.
  // Mirrors are left out: they go with this node, while the contact's own node stands in another
  // group. Visitors lose their node pointer because Detach will free those nodes.
  for (const auto &child : node.Children) {
    if (child->Kind == TNodeKind::Contact && !child->Mirror) {
      members.push_back(child->Contact);
    }
    if (child->Kind == TNodeKind::WebUser && child->WebUser != nullptr) {
      child->WebUser->Node = nullptr;
    }
  }
  TGroupEntry *target = groupId == kDefaultGroupId ? nullptr : GroupEntry(kDefaultGroupId);
  for (TContactEntry *member : members) {
    // MoveContactToGroup puts online members at the front one after another, so online members A
    // and B arrive in group 1 as B, A.
    if (target != nullptr) {
      MoveContactToGroup(member->User.UserId, kDefaultGroupId);
    } else {
      member->Node = nullptr;
    }
  }

  if (entry->HasMoveItem) {
    std::erase_if(moveItems_, [&](const TMoveItem &m) { return m.GroupId == groupId; });
    ++moveItemsVersion_;
  }
  Detach(node); // frees the node and what is left under it
  // The order matters: the node goes while the record it points at still exists, and the index
  // lets go before the record is freed.
  UnindexGroup(*entry);
  std::erase_if(groups_, [&](const auto &g) { return g.get() == entry; });
}

// ---- Contacts ----

int TContactTreeModel::AddPicture(const TContactEntry &entry) {
  QImage picture;
  if (hooks_.DrawContactPicture) {
    picture = hooks_.DrawContactPicture(entry.User, pictureSize_);
  }
  pictures_.push_back(std::move(picture));
  return static_cast<int>(pictures_.size()) - 1;
}

void TContactTreeModel::RedrawPicture(TContactEntry &entry) {
  // An index outside the list means the contact has no slot yet, so it gets one. Otherwise the
  // slot is drawn over and the index that VSTGetImageIndex returns stays the same.
  if (entry.PictureIndex < 0 || entry.PictureIndex >= static_cast<int>(pictures_.size())) {
    entry.PictureIndex = AddPicture(entry);
    return;
  }
  if (hooks_.DrawContactPicture) {
    pictures_[entry.PictureIndex] = hooks_.DrawContactPicture(entry.User, pictureSize_);
  }
}

TContactEntry *TContactTreeModel::NewContactEntry(const TUserItem &item) {
  auto entry = std::make_unique<TContactEntry>();
  entry->User = item;
  contacts_.push_back(std::move(entry));
  IndexContact(*contacts_.back());
  return contacts_.back().get();
}

// Moves the contact's node when it has one in the tree, else makes one, so a contact has a single
// node besides its mirrors. With no group it does nothing, and a new contact then stays listed
// without a node.
void TContactTreeModel::PlaceContact(TContactEntry &entry, TGroupEntry *group) {
  if (group == nullptr) {
    return;
  }
  const bool online = ShowsOnline(entry.User.State);
  if (entry.Node != nullptr && RowOf(*entry.Node) >= 0) {
    entry.Node = MoveTo(*entry.Node, *group->Node, online);
    return;
  }
  std::unique_ptr<TTreeNode> node = NewNode(TNodeKind::Contact);
  node->Contact = &entry;
  entry.Node = InsertByState(*group->Node, std::move(node), online);
}

// Puts the node at the front or end of the group it is in. An online contact goes to the front
// even when its state has not changed.
void TContactTreeModel::PlaceByState(TContactEntry &entry) {
  if (entry.Node == nullptr || entry.Node->Parent == nullptr) {
    return;
  }
  TTreeNode &group = *entry.Node->Parent;
  entry.Node = MoveTo(*entry.Node, group, ShowsOnline(entry.User.State));
}

TContactEntry *TContactTreeModel::FindContactEntry(std::int32_t userId) {
  auto it = contactById_.find(userId);
  return it != contactById_.end() ? it->second : nullptr;
}

void TContactTreeModel::AddContactEntry(const TUserItem &item) {
  ChangeScope change(*this);
  if (TContactEntry *entry = FindContactEntry(item.UserId)) {
    // The old state and group are kept before the record is overwritten; they decide whether the
    // node must move and the picture be redrawn. An unchanged contact that has a node keeps its
    // row.
    const std::string oldState = entry->User.State;
    const std::int32_t oldGroup = entry->User.GroupId;
    entry->User = item;
    if (oldState != item.State || oldGroup != item.GroupId || entry->Node == nullptr) {
      MoveContactToGroup(item.UserId, item.GroupId);
    }
    if (oldState != item.State) {
      RedrawPicture(*entry);
    }
  } else {
    TContactEntry *added = NewContactEntry(item);
    PlaceContact(*added, FindGroupNode(item.GroupId));
    added->PictureIndex = AddPicture(*added);
  }
  RebuildRecentContacts();
}

// Writes back the id of the group that was really found: a contact sent to group 42 when there is
// no such group ends with GroupId 1, so the record agrees with the place of the node.
void TContactTreeModel::MoveContactToGroup(std::int32_t userId, std::int32_t groupId) {
  TGroupEntry *target = FindGroupNode(groupId);
  TContactEntry *entry = FindContactEntry(userId);
  if (target == nullptr || entry == nullptr) {
    return;
  }
  ChangeScope change(*this);
  entry->User.GroupId = target->Group.GroupId;
  PlaceContact(*entry, target);
}

void TContactTreeModel::ContactStateChanged(const TStateChange &c) {
  TContactEntry *entry = FindContactEntry(c.UserId);
  if (entry == nullptr) {
    return;
  }
  ChangeScope change(*this);
  entry->User.State = c.State;
  entry->User.Ip = c.Ip;
  entry->User.WindowsVersion = c.WindowsVersion;
  entry->User.HasVideo = c.HasVideo;
  PlaceByState(*entry);
  RedrawPicture(*entry);
  RebuildRecentContacts();
}

void TContactTreeModel::UpdateContactEntry(const TUserInfo &info) {
  TContactEntry *entry = FindContactNode(info.UserId);
  if (entry == nullptr) {
    return;
  }
  ChangeScope change(*this);
  TUserItem &u = entry->User;
  // `u` refers to the stored record, so the old group must be kept before the fields are copied
  // over it.
  const std::int32_t oldGroup = u.GroupId;
  u.Ip = info.Ip;
  u.NickName = info.NickName;
  u.Picture = info.Picture;
  u.Level = info.Level;
  u.Sex = info.Sex;
  u.Signature = info.Signature;
  u.Province = info.Province;
  u.City = info.City;
  u.Email = info.Email;
  u.Telephone = info.Telephone;
  u.Mobile = info.Mobile;
  u.Remark = info.Remark;
  u.RegisterTime = info.RegisterTime;
  u.State = info.State;
  u.HasAudio = info.HasAudio;
  u.HasVideo = info.HasVideo;
  u.GroupId = info.GroupId;
  u.Blocked = info.BlockedOrValidation;
  if (oldGroup != info.GroupId || entry->Node == nullptr) {
    // The node follows the new group id, so that the tree shows the contact
    // where its record says it is.
    MoveContactToGroup(info.UserId, info.GroupId);
  } else {
    PlaceByState(*entry);
  }
  RedrawPicture(*entry);
}

// Takes over only what the person edits in a profile. State, group, remark, level and address stay
// as the server last gave them, so the node remains in its group.
void TContactTreeModel::UpdateContactProfile(const TUserInfo &info) {
  TContactEntry *entry = FindContactNode(info.UserId);
  if (entry == nullptr) {
    return;
  }
  ChangeScope change(*this);
  TUserItem &u = entry->User;
  u.NickName = info.NickName;
  u.Picture = info.Picture;
  u.Sex = info.Sex;
  u.Signature = info.Signature;
  u.Province = info.Province;
  u.City = info.City;
  u.Telephone = info.Telephone;
  u.Mobile = info.Mobile;
  u.Email = info.Email;
  PlaceByState(*entry);
  RedrawPicture(*entry);
}

// The mirrors go first, because RemoveRecentContactNode finds them through the contact they point
// at. Afterwards no node of this contact is left in the tree, and the record can be freed.
void TContactTreeModel::RemoveContactNodes(TContactEntry &entry) {
  RemoveRecentContactNode(entry.User.UserId);
  if (entry.Node != nullptr) {
    Detach(*entry.Node);
    entry.Node = nullptr;
  }
}

void TContactTreeModel::RemoveContactEntry(std::int32_t userId) {
  TContactEntry *entry = FindContactEntry(userId);
  if (entry == nullptr) {
    return;
  }
  ChangeScope change(*this);
  // Nodes first, then the index, then the record: both the nodes and the index point at it.
  RemoveContactNodes(*entry);
  UnindexContact(*entry);
  std::erase_if(contacts_, [&](const auto &c) { return c.get() == entry; });
  RebuildRecentContacts();
}

void TContactTreeModel::RemoveRecentContactNode(std::int32_t userId) {
  TGroupEntry *recent = GroupEntry(kRecentContactsGroupId);
  if (recent == nullptr) {
    return;
  }
  ChangeScope change(*this);
  RemoveChildrenIf(*recent->Node, [&](const TTreeNode &n) {
    return n.Mirror && n.Contact != nullptr && n.Contact->User.UserId == userId;
  });
}

// Inside a change this only notes the wish, so a batch that touches hundreds of contacts rebuilds
// the group once. Code that runs later in the same change still sees the old mirrors.
void TContactTreeModel::RebuildRecentContacts() {
  if (changeDepth_ > 0) {
    // Once, when the change (or the batch) that asks ends.
    recentPending_ = true;
    return;
  }
  RebuildRecentContactsNow();
}

void TContactTreeModel::RebuildRecentContactsNow() {
  // Only the real group 3: FindGroupNode would fall back to group 1.
  TGroupEntry *recent = GroupEntry(kRecentContactsGroupId);
  if (recent == nullptr) {
    return;
  }
  ChangeScope change(*this);
  // Only mirrors are removed, so any node that is not a mirror stays in the group. Without the
  // RecentContactIds hook the group is then left with no mirrors.
  RemoveChildrenIf(*recent->Node, [](const TTreeNode &n) { return n.Mirror; });
  if (!hooks_.RecentContactIds) {
    return;
  }
  // The mirrors follow the order of the ids, whatever the state of the contacts, and ids not in
  // the contact list are passed over. A mirror shares the contact's record and picture, but
  // entry->Node keeps pointing at the contact's own node.
  for (std::int32_t id : hooks_.RecentContactIds()) {
    TContactEntry *entry = FindContactEntry(id);
    if (entry == nullptr) {
      continue;
    }
    std::unique_ptr<TTreeNode> node = NewNode(TNodeKind::Contact);
    node->Contact = entry;
    node->Mirror = true;
    Append(*recent->Node, std::move(node));
  }
}

// ---- Whole tree ----

void TContactTreeModel::ForgetVisitorNodes() {
  for (TOwnedEntry *e : webUsers_.Snapshot()) {
    if (auto *pack = dynamic_cast<TWebUserPack *>(e)) {
      pack->Node = nullptr;
    }
  }
}

// Frees all nodes. The visitors' pointers are cleared first because the visitors outlive the
// nodes. Contacts and groups still hold theirs, so the caller must empty contacts_ and groups_
// before anything uses them.
void TContactTreeModel::ClearNodes() {
  ForgetVisitorNodes();
  roots_.clear();
}

// Tells the view that the whole tree is about to be replaced; until the matching EndReset,
// InsertAt, Detach and MoveTo announce no rows. It must come before the first node is touched.
void TContactTreeModel::BeginReset() {
  if (resetDepth_++ == 0 && structure_.BeginReset) {
    structure_.BeginReset();
  }
}

void TContactTreeModel::EndReset() {
  if (--resetDepth_ == 0 && structure_.EndReset) {
    structure_.EndReset();
  }
}

// Replaces the whole tree. Groups are made before contacts, because a contact is placed by looking
// up its group. Visitors lose their nodes here and get them back from AddOrUpdateWebUser or
// RecreateVisitorNodes.
void TContactTreeModel::BuildTrees(const std::vector<TGroupItem> &groups,
                                   const std::vector<TUserItem> &users) {
  ChangeScope change(*this);
  BeginReset();
  moveItems_.clear();
  ++moveItemsVersion_;
  ClearNodes();
  // Set before the first node is made, since NewNode copies it: a picture size of 20 gives rows of
  // 22.
  nodeHeight_ = pictureSize_ + 2;
  pictures_.clear();
  if (hooks_.LoadTreePictures) {
    pictures_ = hooks_.LoadTreePictures(pictureSize_);
  }
  // Keeps the fixed pictures at the first indexes whatever the hook returned: missing ones become
  // empty pictures and extra ones are cut off. The contacts' pictures start right behind them.
  pictures_.resize(kFixedTreePictures);
  contacts_.clear();
  groups_.clear();
  contactById_.clear();
  groupById_.clear();
  contactById_.reserve(users.size());

  for (const TGroupItem &g : groups) {
    NewGroupEntry(g, true);
  }
  // Walked backwards because online contacts are put at the front one by one, which brings them
  // back into list order. With A and C online and B and D offline, the list A, B, C, D gives A, C,
  // D, B: the offline ones end up reversed.
  for (auto it = users.rbegin(); it != users.rend(); ++it) {
    TContactEntry *entry = NewContactEntry(*it);
    PlaceContact(*entry, FindGroupNode(it->GroupId));
    entry->PictureIndex = AddPicture(*entry);
  }
  // The reset ends before the recent contacts are rebuilt at the end of the change, so the view
  // has the new tree by then and gets the mirrors as ordinary row changes.
  EndReset();
  RebuildRecentContacts();
}

void TContactTreeModel::Clear() {
  ChangeScope change(*this);
  BeginReset();
  ClearNodes();
  contacts_.clear();
  groups_.clear();
  contactById_.clear();
  groupById_.clear();
  moveItems_.clear();
  ++moveItemsVersion_;
  EndReset();
}

// Drops the groups and contacts whose ids are not in the lists. Groups go first: a contact of a
// dropped group moves to group 1, and stays there only if its own id is listed. Both loops run
// backwards because the removals shorten the vectors.
void TContactTreeModel::ReconcileTreesAtListEnd(const std::vector<std::int32_t> &groupIds,
                                                const std::vector<std::int32_t> &userIds) {
  ChangeScope change(*this);
  const std::unordered_set<std::int32_t> keepGroups(groupIds.begin(), groupIds.end());
  const std::unordered_set<std::int32_t> keepUsers(userIds.begin(), userIds.end());
  for (std::size_t i = groups_.size(); i-- > 0;) {
    const std::int32_t id = groups_[i]->Group.GroupId;
    if (!keepGroups.contains(id)) {
      RemoveGroupNode(id);
    }
  }
  for (std::size_t i = contacts_.size(); i-- > 0;) {
    if (i >= contacts_.size()) {
      continue;
    }
    const std::int32_t id = contacts_[i]->User.UserId;
    if (!keepUsers.contains(id)) {
      RemoveContactEntry(id);
    }
  }
}

// Opens no change scope. The flag also decides whether TotalHeight, and so NodeAtY, counts the
// children.
void TContactTreeModel::SetExpanded(TTreeNode &node, bool expanded) {
  // A change of the expanded flag only changes the group's picture; the view
  // already knows and repaints.
  node.Expanded = expanded;
}

// ---- Web visitors ----

void TContactTreeModel::WatchWebUser(TWebUserPack &pack) {
  // The callback holds a weak token instead of `this`, since a visitor can outlive the model. Once
  // the destructor has reset self_, lock() gives null and the callback does nothing.
  std::weak_ptr<TContactTreeModel *> self = self_;
  pack.OnFree = [self](TWebUserPack &freed) {
    if (auto model = self.lock()) {
      (*model)->DetachWebUser(freed);
    }
  };
}

// Gives the visitor a node, if the visitor group is there. The caller must have an open change,
// and pack.Node must be null, or the old node would stay in the tree as a second one.
void TContactTreeModel::AttachWebUserNode(TWebUserPack &pack) {
  TGroupEntry *group = GroupEntry(kWebVisitorGroupId);
  if (group == nullptr) {
    return;
  }
  std::unique_ptr<TTreeNode> node = NewNode(TNodeKind::WebUser);
  node->WebUser = &pack;
  TTreeNode &parent = *group->Node;
  // While the group has fewer than two nodes, new ones go to the end; after that they go to the
  // front. Visitors 1, 2 and 3 arriving in turn are shown as 3, 1, 2.
  pack.Node = parent.Children.size() < 2 ? Append(parent, std::move(node))
                                         : InsertFirst(parent, std::move(node));
}

void TContactTreeModel::DetachWebUser(TWebUserPack &pack) {
  if (pack.Node == nullptr) {
    return;
  }
  ChangeScope change(*this);
  Detach(*pack.Node);
  pack.Node = nullptr;
}

// Reads Record.Ip, so the record must be filled in first. The old place is cleared beforehand, so
// nothing of a former address is left when there is no hook.
void TContactTreeModel::LocateWebUser(TWebUserPack &pack) const {
  pack.Country.clear();
  pack.Area.clear();
  if (hooks_.LocateVisitor) {
    std::tie(pack.Country, pack.Area) = hooks_.LocateVisitor(pack.Record.Ip);
  }
}

// Makes sure that the visitor group exists both in `groups` and in the tree, then updates the
// known visitor or makes a new one. The returned visitor belongs to the registry, not to the
// caller.
TWebUserPack *TContactTreeModel::AddOrUpdateWebUser(const TWebUserRecord &record,
                                                    std::int32_t state, TGroupList &groups) {
  ChangeScope change(*this);
  if (groups.FindGroup(kWebVisitorGroupId) == nullptr) {
    TGroupItem visitors;
    visitors.GroupId = kWebVisitorGroupId;
    visitors.GroupName = kWebVisitorGroupName;
    groups.AddGroup(visitors);
    AddGroupNode(visitors);
  } else if (GroupEntry(kWebVisitorGroupId) == nullptr) {
    // The list has the group but the tree lost it (a rebuild).
    TGroupItem visitors = *groups.FindGroup(kWebVisitorGroupId);
    AddGroupNode(visitors);
  }

  if (TWebUserPack *pack = FindWebUser(webUsers_, record.VisitorId)) {
    // This tests the old state, so it must stand before the new one is stored: a visitor who was
    // offline goes to the front of the group, while one already online keeps his row.
    if (pack->State == kWebUserOffline && pack->Node != nullptr && pack->Node->Parent != nullptr) {
      TTreeNode &group = *pack->Node->Parent;
      pack->Node = MoveTo(*pack->Node, group, true);
    }
    pack->State = state;
    pack->Record = record;
    LocateWebUser(*pack);
    if (pack->Node == nullptr && pack->Marker == kWebUserNodeMarker) {
      // The entry lost its node with its group (a list from position 0 that
      // the list end reconciled, a rebuild): the visitor is shown again.
      AttachWebUserNode(*pack);
    }
    return pack;
  }

  auto pack = std::make_unique<TWebUserPack>();
  // For the ids -1 and 0 only the id of the record is kept, and `state` is not used. They get no
  // marker and no node here, so they are in the registry without being shown.
  if (record.VisitorId == -1 || record.VisitorId == 0) {
    pack->Record.VisitorId = record.VisitorId;
    pack->DisplayName = kLeftMessageName;
    pack->State = kWebUserOffline;
  } else {
    pack->Record = record;
    pack->DisplayName = VisitorName(record.VisitorId);
    pack->Marker = kWebUserNodeMarker;
    pack->State = state;
    LocateWebUser(*pack);
    AttachWebUserNode(*pack);
    WatchWebUser(*pack);
  }
  TWebUserPack *raw = pack.get();
  // The unique_ptr keeps ownership until Add has returned, so an exception thrown there does not
  // leak the visitor.
  webUsers_.Add(raw);
  (void)pack.release(); // NOLINT(bugprone-unused-return-value): the registry's owner frees it at
                        // exit (FreeAllSessions)
  return raw;
}

// Makes the visitors' nodes and names anew, with the words of the current language. With no
// visitors it returns before the group is made, so no empty visitor group appears.
void TContactTreeModel::RecreateVisitorNodes(TGroupList &groups) {
  std::vector<TWebUserPack *> packs;
  for (TOwnedEntry *e : webUsers_.Snapshot()) {
    if (auto *pack = dynamic_cast<TWebUserPack *>(e)) {
      packs.push_back(pack);
    }
  }
  if (packs.empty()) {
    return;
  }
  ChangeScope change(*this);
  if (groups.FindGroup(kWebVisitorGroupId) == nullptr) {
    TGroupItem visitors;
    visitors.GroupId = kWebVisitorGroupId;
    visitors.GroupName = kWebVisitorGroupName;
    groups.AddGroup(visitors);
    AddGroupNode(visitors);
  } else if (GroupEntry(kWebVisitorGroupId) == nullptr) {
    AddGroupNode(*groups.FindGroup(kWebVisitorGroupId));
  }
  for (TWebUserPack *pack : packs) {
    const std::int32_t id = pack->Record.VisitorId;
    // Id 0 is passed over and keeps what it has. Id -1, which gets no node in AddOrUpdateWebUser,
    // is given one here under its fixed name.
    if (id == 0) {
      continue;
    }
    // The old node must go first; attaching only overwrites pack->Node and would leave the old one
    // in the tree.
    DetachWebUser(*pack);
    pack->DisplayName = id == -1 ? std::string(kLeftMessageName) : VisitorName(id);
    pack->Marker = kWebUserNodeMarker;
    AttachWebUserNode(*pack);
  }
}

void TContactTreeModel::WebUserPresence(const TPresence &presence) {
  TWebUserPack *pack = FindWebUser(webUsers_, presence.VisitorId);
  if (pack == nullptr) {
    return;
  }
  ChangeScope change(*this);
  // State 1 is online, with Busy choosing the text; 3 is online whatever Busy says; 0 is offline
  // and sends the node to the end of the group. Other values change nothing. A visitor coming
  // online here keeps his row.
  switch (presence.State) {
  case 1:
    pack->State = kWebUserOnline;
    pack->StateText = presence.Busy != 0 ? std::string(StateBusy) : std::string(StateOnline);
    break;
  case 0:
    pack->State = kWebUserOffline;
    if (pack->Node != nullptr && pack->Node->Parent != nullptr) {
      TTreeNode &group = *pack->Node->Parent;
      pack->Node = MoveTo(*pack->Node, group, false);
    }
    break;
  case 3:
    pack->State = kWebUserOnline;
    pack->StateText = std::string(StateOnline);
    break;
  default:
    break;
  }
}

void TContactTreeModel::WebUserNote(const TWebUserRecord &record) {
  TWebUserPack *pack = FindWebUser(webUsers_, record.VisitorId);
  if (pack == nullptr) {
    return;
  }
  ChangeScope change(*this);
  // Only the personal details are copied. VisitorId and Ip stay, so the visitor is still found by
  // his id and his located place still fits. A name that is not empty replaces DisplayName in the
  // tree.
  TWebUserRecord &r = pack->Record;
  r.Email = record.Email;
  r.Name = record.Name;
  r.Mobile = record.Mobile;
  r.Sex = record.Sex;
  r.OfficePhone = record.OfficePhone;
  r.HomePhone = record.HomePhone;
  r.Notes = record.Notes;
}

// ---- Display ----

int TContactTreeModel::OnlineCount(const TTreeNode &group) const {
  // Visitors are counted from the registry, not from the nodes, so one without a node counts too;
  // id -1 is left out. In other groups the children are counted, which includes the mirrors in the
  // recent contacts group.
  if (group.Group != nullptr && group.Group->Group.GroupId == kWebVisitorGroupId) {
    int online = 0;
    for (TOwnedEntry *e : webUsers_.Snapshot()) {
      const auto *pack = dynamic_cast<const TWebUserPack *>(e);
      if (pack != nullptr && pack->State != kWebUserOffline && pack->Record.VisitorId != -1) {
        ++online;
      }
    }
    return online;
  }
  int online = 0;
  for (const auto &child : group.Children) {
    if (child->Kind == TNodeKind::Contact && child->Contact != nullptr &&
        ShowsOnline(child->Contact->User.State)) {
      ++online;
    }
  }
  return online;
}

std::string TContactTreeModel::VSTGetText(const TTreeNode &node, int column) const {
  if (column != 0) {
    return {};
  }
  switch (node.Kind) {
  case TNodeKind::Group:
    if (node.Group == nullptr) {
      return {};
    }
    // An empty group does not ask OnlineCount, so the visitor group without nodes shows 0/0 even
    // if the registry holds online visitors. A group of three contacts with one online shows its
    // name and (1/3).
    if (node.Children.empty()) {
      return node.Group->Group.GroupName + "(0/0)";
    }
    return node.Group->Group.GroupName + "(" + std::to_string(OnlineCount(node)) + "/" +
           std::to_string(node.Children.size()) + ")";
  case TNodeKind::Contact: {
    if (node.Contact == nullptr) {
      return {};
    }
    const TUserItem &u = node.Contact->User;
    // The remark goes before the nickname. With nickname "Li", remark "Boss" and signature " hi "
    // the text is "Boss(hi)"; a signature of blanks only adds no brackets.
    const std::string name = u.Remark.empty() ? u.NickName : u.Remark;
    const std::string signature(TrimBlanks(u.Signature));
    return signature.empty() ? name : name + "(" + signature + ")";
  }
  case TNodeKind::WebUser:
    if (node.WebUser == nullptr) {
      return {};
    }
    return node.WebUser->Record.Name.empty() ? node.WebUser->DisplayName
                                             : node.WebUser->Record.Name;
  }
  return {};
}

int TContactTreeModel::VSTGetImageIndex(const TTreeNode &node, int column) const {
  switch (node.Kind) {
  case TNodeKind::Group:
    if (column != 0) {
      return kNoPicture;
    }
    return node.Expanded ? kPicGroupExpanded : kPicGroupCollapsed;
  case TNodeKind::WebUser:
    if (column != 0 || node.WebUser == nullptr) {
      return kNoPicture;
    }
    // The state is tested before the text, because going offline leaves StateText as it was: a
    // visitor who left while busy would otherwise still be drawn as busy.
    if (node.WebUser->State == kWebUserOffline) {
      return kPicVisitorOffline;
    }
    return node.WebUser->StateText == StateBusy ? kPicVisitorBusy : kPicVisitorOnline;
  case TNodeKind::Contact:
    if (node.Contact == nullptr) {
      return kNoPicture;
    }
    // Column 0 shows the contact's own picture from his slot; any other column shows the camera if
    // he has video.
    if (column == 0) {
      return node.Contact->PictureIndex;
    }
    return node.Contact->User.HasVideo ? kPicCamera : kNoPicture;
  }
  return kNoPicture;
}

// The children count only while the node is expanded: a group with three contacts, all rows 22
// high, is 88 high when open and 22 when closed.
int TContactTreeModel::TotalHeight(const TTreeNode &node) {
  int total = node.Height;
  if (node.Expanded) {
    for (const auto &child : node.Children) {
      total += TotalHeight(*child);
    }
  }
  return total;
}

// Finds the node at height y, with the first root starting at offsetY. Above the first row or
// below the last the result is null. With rows of 22, offset 0 and an open first group of two
// contacts, y = 50 lies below the group's own row but within its 66, so the search goes down with
// top = 22 and finds the second contact, at 44 to 65.
const TTreeNode *TContactTreeModel::NodeAtY(int y, int offsetY) const {
  int top = offsetY;
  const NodeList *list = &roots_;
  std::size_t i = 0;
  while (i < list->size()) {
    const TTreeNode &node = *(*list)[i];
    const int total = TotalHeight(node);
    if (y >= top && y < top + node.Height) {
      return &node;
    }
    if (y >= top && y < top + total) {
      // The search goes on among the children, which start right below the node's own row. Since y
      // lies within the subtree, the siblings that follow need no look.
      top += node.Height;
      list = &node.Children;
      i = 0;
      continue;
    }
    top += total;
    ++i;
  }
  return nullptr;
}

} // namespace zarvelin
