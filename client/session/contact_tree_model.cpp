#include "client/session/contact_tree_model.h"

#include "client/session/session_model.h"
#include "shared/base/blanks.h"

#include <algorithm>
#include <unordered_set>

namespace zarvelin {

namespace {

using NodeList = std::vector<std::unique_ptr<TTreeNode>>;

bool TakesMoveItem(std::int32_t groupId) {
  // Contacts may be moved into group 1 and the user's own groups only; the
  // fixed groups 2 to 9 and the visitor group are no targets.
  return groupId == kDefaultGroupId || groupId >= kFirstOwnGroupId;
}

} // namespace

bool ShowsOnline(const std::string &stateText) {
  return IsOnlineState(stateText);
}

// Brackets a change for the view; only the outermost scope reports.
class TContactTreeModel::ChangeScope {
public:
  explicit ChangeScope(TContactTreeModel &m) : m_(m) {
    if (m_.changeDepth_++ == 0 && m_.hooks_.BeginChange) {
      m_.hooks_.BeginChange();
    }
  }
  ~ChangeScope() {
    if (--m_.changeDepth_ == 0 && m_.hooks_.EndChange) {
      m_.hooks_.EndChange();
    }
  }
  ChangeScope(const ChangeScope &) = delete;
  ChangeScope &operator=(const ChangeScope &) = delete;

private:
  TContactTreeModel &m_;
};

namespace {

NodeList &SiblingsOf(TTreeNode &node, NodeList &roots) {
  return node.Parent != nullptr ? node.Parent->Children : roots;
}

std::unique_ptr<TTreeNode> Detach(TTreeNode &node, NodeList &roots) {
  NodeList &list = SiblingsOf(node, roots);
  auto it = std::find_if(list.begin(), list.end(), [&](const auto &p) { return p.get() == &node; });
  if (it == list.end()) {
    return nullptr;
  }
  std::unique_ptr<TTreeNode> owned = std::move(*it);
  list.erase(it);
  owned->Parent = nullptr;
  return owned;
}

TTreeNode *InsertFirst(TTreeNode &parent, std::unique_ptr<TTreeNode> node) {
  node->Parent = &parent;
  TTreeNode *raw = node.get();
  parent.Children.insert(parent.Children.begin(), std::move(node));
  return raw;
}

TTreeNode *Append(TTreeNode &parent, std::unique_ptr<TTreeNode> node) {
  node->Parent = &parent;
  TTreeNode *raw = node.get();
  parent.Children.push_back(std::move(node));
  return raw;
}

// Online contacts go before the group's first child, the others after its
// last child.
TTreeNode *InsertByState(TTreeNode &group, std::unique_ptr<TTreeNode> node, bool online) {
  return online ? InsertFirst(group, std::move(node)) : Append(group, std::move(node));
}

} // namespace

TContactTreeModel::TContactTreeModel(ThreadSafeRegistry<TOwnedEntry> &webUsers, Hooks hooks)
    : webUsers_(webUsers), hooks_(std::move(hooks)),
      self_(std::make_shared<TContactTreeModel *>(this)) {}

TContactTreeModel::~TContactTreeModel() {
  self_.reset();
  hooks_.BeginChange = nullptr;
  hooks_.EndChange = nullptr;
  ForgetVisitorNodes();
}

void TContactTreeModel::SetChangeHooks(std::function<void()> begin, std::function<void()> end) {
  hooks_.BeginChange = std::move(begin);
  hooks_.EndChange = std::move(end);
}

void TContactTreeModel::SetPictureSize(int size) {
  pictureSize_ = size;
  nodeHeight_ = size;
}

std::unique_ptr<TTreeNode> TContactTreeModel::NewNode(TNodeKind kind) {
  auto node = std::make_unique<TTreeNode>();
  node->Kind = kind;
  node->Height = nodeHeight_;
  return node;
}

// ---- Groups ----

void TContactTreeModel::AddMoveItem(const TGroupItem &item) {
  moveItems_.push_back({item.GroupName, item.GroupId});
}

TGroupEntry *TContactTreeModel::NewGroupEntry(const TGroupItem &item, bool appendAtRoot) {
  auto entry = std::make_unique<TGroupEntry>();
  entry->Group = item;
  entry->Group.Operation = 0;
  entry->Group.Position = 0;
  std::unique_ptr<TTreeNode> node = NewNode(TNodeKind::Group);
  node->Group = entry.get();
  node->Expanded = groupsStartOpen_;
  entry->Node = node.get();

  auto at = roots_.end();
  if (!appendAtRoot && item.GroupId >= kFirstOwnGroupId) {
    // The user's own groups go before the strangers' group.
    if (TGroupEntry *strangers = GroupEntry(kStrangerGroupId)) {
      at = std::find_if(roots_.begin(), roots_.end(),
                        [&](const auto &p) { return p.get() == strangers->Node; });
    }
  }
  roots_.insert(at, std::move(node));
  if (TakesMoveItem(item.GroupId)) {
    entry->HasMoveItem = true;
    AddMoveItem(entry->Group);
  }
  groups_.push_back(std::move(entry));
  return groups_.back().get();
}

TGroupEntry *TContactTreeModel::GroupEntry(std::int32_t groupId) {
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
    if ((*it)->Group.GroupId == groupId) {
      return it->get();
    }
  }
  return nullptr;
}

TGroupEntry *TContactTreeModel::FindGroupNode(std::int32_t groupId) {
  if (TGroupEntry *entry = GroupEntry(groupId)) {
    return entry;
  }
  return GroupEntry(kDefaultGroupId);
}

bool TContactTreeModel::AddGroupNode(const TGroupItem &item) {
  ChangeScope change(*this);
  if (TGroupEntry *existing = GroupEntry(item.GroupId)) {
    existing->Group.GroupName = item.GroupName;
    for (TMoveItem &move : moveItems_) {
      if (move.GroupId == item.GroupId) {
        move.Caption = item.GroupName;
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
    if (move.GroupId == item.GroupId) {
      move.Caption = item.GroupName;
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
    if (target != nullptr) {
      MoveContactToGroup(member->User.UserId, kDefaultGroupId);
    } else {
      member->Node = nullptr;
    }
  }

  if (entry->HasMoveItem) {
    std::erase_if(moveItems_, [&](const TMoveItem &m) { return m.GroupId == groupId; });
  }
  Detach(node, roots_); // frees the node and what is left under it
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
  return contacts_.back().get();
}

void TContactTreeModel::PlaceContact(TContactEntry &entry, TGroupEntry *group) {
  if (group == nullptr) {
    return;
  }
  std::unique_ptr<TTreeNode> node;
  if (entry.Node != nullptr) {
    node = Detach(*entry.Node, roots_);
  }
  if (!node) {
    node = NewNode(TNodeKind::Contact);
    node->Contact = &entry;
  }
  entry.Node = InsertByState(*group->Node, std::move(node), ShowsOnline(entry.User.State));
}

void TContactTreeModel::PlaceByState(TContactEntry &entry) {
  if (entry.Node == nullptr || entry.Node->Parent == nullptr) {
    return;
  }
  TTreeNode &group = *entry.Node->Parent;
  std::unique_ptr<TTreeNode> node = Detach(*entry.Node, roots_);
  entry.Node = InsertByState(group, std::move(node), ShowsOnline(entry.User.State));
}

TContactEntry *TContactTreeModel::FindContactEntry(std::int32_t userId) {
  for (auto it = contacts_.rbegin(); it != contacts_.rend(); ++it) {
    if ((*it)->User.UserId == userId) {
      return it->get();
    }
  }
  return nullptr;
}

void TContactTreeModel::AddContactEntry(const TUserItem &item) {
  ChangeScope change(*this);
  if (TContactEntry *entry = FindContactEntry(item.UserId)) {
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

void TContactTreeModel::RemoveContactNodes(TContactEntry &entry) {
  RemoveRecentContactNode(entry.User.UserId);
  if (entry.Node != nullptr) {
    Detach(*entry.Node, roots_);
    entry.Node = nullptr;
  }
}

void TContactTreeModel::RemoveContactEntry(std::int32_t userId) {
  TContactEntry *entry = FindContactEntry(userId);
  if (entry == nullptr) {
    return;
  }
  ChangeScope change(*this);
  RemoveContactNodes(*entry);
  std::erase_if(contacts_, [&](const auto &c) { return c.get() == entry; });
  RebuildRecentContacts();
}

void TContactTreeModel::RemoveRecentContactNode(std::int32_t userId) {
  TGroupEntry *recent = GroupEntry(kRecentContactsGroupId);
  if (recent == nullptr) {
    return;
  }
  ChangeScope change(*this);
  std::erase_if(recent->Node->Children, [&](const auto &n) {
    return n->Mirror && n->Contact != nullptr && n->Contact->User.UserId == userId;
  });
}

void TContactTreeModel::RebuildRecentContacts() {
  // Only the real group 3: FindGroupNode would fall back to group 1.
  TGroupEntry *recent = GroupEntry(kRecentContactsGroupId);
  if (recent == nullptr) {
    return;
  }
  ChangeScope change(*this);
  std::erase_if(recent->Node->Children, [](const auto &n) { return n->Mirror; });
  if (!hooks_.RecentContactIds) {
    return;
  }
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

void TContactTreeModel::ClearNodes() {
  ForgetVisitorNodes();
  roots_.clear();
}

void TContactTreeModel::BuildTrees(const std::vector<TGroupItem> &groups,
                                   const std::vector<TUserItem> &users) {
  ChangeScope change(*this);
  moveItems_.clear();
  ClearNodes();
  nodeHeight_ = pictureSize_ + 2;
  pictures_.clear();
  if (hooks_.LoadTreePictures) {
    pictures_ = hooks_.LoadTreePictures(pictureSize_);
  }
  pictures_.resize(kFixedTreePictures);
  contacts_.clear();
  groups_.clear();

  for (const TGroupItem &g : groups) {
    NewGroupEntry(g, true);
  }
  for (auto it = users.rbegin(); it != users.rend(); ++it) {
    TContactEntry *entry = NewContactEntry(*it);
    PlaceContact(*entry, FindGroupNode(it->GroupId));
    entry->PictureIndex = AddPicture(*entry);
  }
  RebuildRecentContacts();
}

void TContactTreeModel::Clear() {
  ChangeScope change(*this);
  ClearNodes();
  contacts_.clear();
  groups_.clear();
  moveItems_.clear();
}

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

void TContactTreeModel::SetExpanded(TTreeNode &node, bool expanded) {
  // A change of the expanded flag only changes the group's picture; the view
  // already knows and repaints.
  node.Expanded = expanded;
}

// ---- Web visitors ----

void TContactTreeModel::WatchWebUser(TWebUserPack &pack) {
  std::weak_ptr<TContactTreeModel *> self = self_;
  pack.OnFree = [self](TWebUserPack &freed) {
    if (auto model = self.lock()) {
      (*model)->DetachWebUser(freed);
    }
  };
}

void TContactTreeModel::AttachWebUserNode(TWebUserPack &pack) {
  TGroupEntry *group = GroupEntry(kWebVisitorGroupId);
  if (group == nullptr) {
    return;
  }
  std::unique_ptr<TTreeNode> node = NewNode(TNodeKind::WebUser);
  node->WebUser = &pack;
  TTreeNode &parent = *group->Node;
  pack.Node = parent.Children.size() < 2 ? Append(parent, std::move(node))
                                         : InsertFirst(parent, std::move(node));
}

void TContactTreeModel::DetachWebUser(TWebUserPack &pack) {
  if (pack.Node == nullptr) {
    return;
  }
  ChangeScope change(*this);
  Detach(*pack.Node, roots_);
  pack.Node = nullptr;
}

void TContactTreeModel::LocateWebUser(TWebUserPack &pack) const {
  pack.Country.clear();
  pack.Area.clear();
  if (hooks_.LocateVisitor) {
    std::tie(pack.Country, pack.Area) = hooks_.LocateVisitor(pack.Record.Ip);
  }
}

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
    if (pack->State == kWebUserOffline && pack->Node != nullptr && pack->Node->Parent != nullptr) {
      TTreeNode &group = *pack->Node->Parent;
      pack->Node = InsertFirst(group, Detach(*pack->Node, roots_));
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
  if (record.VisitorId == -1 || record.VisitorId == 0) {
    pack->Record.VisitorId = record.VisitorId;
    pack->DisplayName = kLeftMessageName;
    pack->State = kWebUserOffline;
  } else {
    pack->Record = record;
    pack->DisplayName = "客户" + std::to_string(record.VisitorId);
    pack->Marker = kWebUserNodeMarker;
    pack->State = state;
    LocateWebUser(*pack);
    AttachWebUserNode(*pack);
    WatchWebUser(*pack);
  }
  TWebUserPack *raw = pack.get();
  webUsers_.Add(raw);
  (void)pack.release(); // NOLINT(bugprone-unused-return-value): the registry's owner frees it at
                        // exit (FreeAllSessions)
  return raw;
}

void TContactTreeModel::WebUserPresence(const TPresence &presence) {
  TWebUserPack *pack = FindWebUser(webUsers_, presence.VisitorId);
  if (pack == nullptr) {
    return;
  }
  ChangeScope change(*this);
  switch (presence.State) {
  case 1:
    pack->State = kWebUserOnline;
    pack->StateText = presence.Busy != 0 ? std::string(StateBusy) : std::string(StateOnline);
    break;
  case 0:
    pack->State = kWebUserOffline;
    if (pack->Node != nullptr && pack->Node->Parent != nullptr) {
      TTreeNode &group = *pack->Node->Parent;
      pack->Node = Append(group, Detach(*pack->Node, roots_));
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
    if (node.WebUser->State == kWebUserOffline) {
      return kPicVisitorOffline;
    }
    return node.WebUser->StateText == StateBusy ? kPicVisitorBusy : kPicVisitorOnline;
  case TNodeKind::Contact:
    if (node.Contact == nullptr) {
      return kNoPicture;
    }
    if (column == 0) {
      return node.Contact->PictureIndex;
    }
    return node.Contact->User.HasVideo ? kPicCamera : kNoPicture;
  }
  return kNoPicture;
}

int TContactTreeModel::TotalHeight(const TTreeNode &node) {
  int total = node.Height;
  if (node.Expanded) {
    for (const auto &child : node.Children) {
      total += TotalHeight(*child);
    }
  }
  return total;
}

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
