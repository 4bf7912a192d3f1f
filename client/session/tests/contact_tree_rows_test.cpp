// The contact tree's rows as a view sees them through the item model's row
// signals, against the tree itself, and the places of contacts that arrive
// one by one against a whole rebuild.
#include "client/session/contact_tree_model.h"
#include "client/session/session_model.h"
#include "client/session/tree_item_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace zarvelin;

namespace {

TGroupItem RowsGroup(std::int32_t id, const std::string &name) {
  TGroupItem g;
  g.GroupId = id;
  g.GroupName = name;
  return g;
}

// The nickname comes from the id, so every contact has its own text and a swapped pair shows in
// Dump.
TUserItem RowsContact(std::int32_t id, std::int32_t group, const std::string &state) {
  TUserItem u;
  u.UserId = id;
  u.NickName = "c" + std::to_string(id);
  u.GroupId = group;
  u.State = state;
  return u;
}

// Mixes states that go to the front of a group with states that go to its back. The tests pick
// with rng() % 5, which has to match the number of entries.
const char *const kStates[] = {"联机", "断开", "忙碌", "隐身", "离开"};

// A copy of the rows kept only from the item model's signals (inserts,
// removals, moves, resets): wrong row numbers in a signal make it drift from
// the tree.
class SignalMirror {
public:
  // The connections have no receiver object, so they last as long as the item model. The lambdas
  // capture this: the tree must not change once the mirror is gone.
  explicit SignalMirror(TContactTreeItemModel &m) : m_(m) {
    QObject::connect(
        &m, &QAbstractItemModel::rowsInserted, [this](const QModelIndex &p, int a, int b) {
          // Ascending order matters: each insert makes room for the next row. A new node starts
          // without children, so contacts in a new group have to be signalled on their own to
          // reach the copy.
          for (int row = a; row <= b; ++row) {
            Node n{static_cast<const TTreeNode *>(m_.index(row, 0, p).internalPointer()), {}};
            auto &list = ListOf(p);
            list.insert(list.begin() + row, n);
          }
        });
    QObject::connect(&m, &QAbstractItemModel::rowsRemoved,
                     [this](const QModelIndex &p, int a, int b) {
                       auto &list = ListOf(p);
                       // Qt gives the last row inclusively, erase wants the one behind it.
                       list.erase(list.begin() + a, list.begin() + b + 1);
                     });
    QObject::connect(&m, &QAbstractItemModel::rowsMoved,
                     [this](const QModelIndex &from, int a, int b, const QModelIndex &to, int row) {
                       // The copy handles moves of a single row only.
                       ASSERT_EQ(a, b);
                       // The destination's parent index is taken before the
                       // move changes the rows of `from`.
                       auto &source = ListOf(from);
                       // Copied before the erase, together with its children, so a moved group
                       // keeps its contacts.
                       Node n = source[static_cast<std::size_t>(a)];
                       source.erase(source.begin() + a);
                       // Qt counts the destination row before the move. Moving row 0 behind the
                       // last of three rows is sent as 3; after the erase two rows are left and
                       // the right place is 2.
                       if (from == to && row > a) {
                         --row;
                       }
                       auto &target = ListOf(to);
                       target.insert(target.begin() + row, n);
                     });
    QObject::connect(&m, &QAbstractItemModel::modelReset, [this] { Rebuild(); });
    Rebuild();
  }

  // True when the copy holds exactly the tree's nodes in the tree's order.
  bool Matches(const TContactTreeModel &tree) const {
    if (roots_.size() != tree.Roots().size()) {
      return false;
    }
    for (std::size_t i = 0; i < roots_.size(); ++i) {
      const TTreeNode *node = tree.Roots()[i].get();
      if (roots_[i].node != node || roots_[i].children.size() != node->Children.size()) {
        return false;
      }
      for (std::size_t j = 0; j < node->Children.size(); ++j) {
        if (roots_[i].children[j].node != node->Children[j].get()) {
          return false;
        }
      }
    }
    return true;
  }

private:
  struct Node {
    // Only compared, never followed: the tree may already have freed the node when its removal is
    // signalled.
    const TTreeNode *node = nullptr;
    std::vector<Node> children;
  };

  std::vector<Node> &ListOf(const QModelIndex &parent) {
    if (!parent.isValid()) {
      return roots_;
    }
    // Two levels: a parent is a group at the root.
    const auto *group = static_cast<const TTreeNode *>(parent.internalPointer());
    for (Node &n : roots_) {
      if (n.node == group) {
        return n.children;
      }
    }
    // Records the failure without returning, because the callers need a list to work on.
    ADD_FAILURE() << "a signal names a parent the copy does not hold";
    static std::vector<Node> none;
    none.clear();
    return none;
  }

  // Reads through the item model and not the tree, so its row counts and indexes are tested along
  // with the signals.
  void Rebuild() {
    roots_.clear();
    for (int r = 0; r < m_.rowCount(); ++r) {
      const QModelIndex g = m_.index(r, 0);
      Node n{static_cast<const TTreeNode *>(g.internalPointer()), {}};
      for (int c = 0; c < m_.rowCount(g); ++c) {
        n.children.push_back(
            {static_cast<const TTreeNode *>(m_.index(c, 0, g).internalPointer()), {}});
      }
      roots_.push_back(std::move(n));
    }
  }

  TContactTreeItemModel &m_;
  std::vector<Node> roots_;
};

// Stacks the tree, the item model on it and the mirror on that. The mirror is made while the tree
// is still empty, so everything it holds later has come through signals.
class RowsTree {
public:
  RowsTree() {
    TContactTreeModel::Hooks hooks;
    hooks.DrawContactPicture = [](const TUserItem &, int size) {
      return QImage(size, size, QImage::Format_RGB888);
    };
    hooks.LoadTreePictures = [](int size) {
      return std::vector<QImage>(6, QImage(size, size, QImage::Format_RGB888));
    };
    hooks.RecentContactIds = [this] { return recent; };
    tree = std::make_unique<TContactTreeModel>(webUsers, std::move(hooks));
    items = std::make_unique<TContactTreeItemModel>(*tree);
    mirror = std::make_unique<SignalMirror>(*items);
  }
  // Taken down from the top, since each layer holds a reference to the one below.
  ~RowsTree() {
    mirror.reset();
    items.reset();
    tree.reset();
  }

  std::vector<std::string> Dump() const {
    std::vector<std::string> lines;
    for (const auto &root : tree->Roots()) {
      lines.push_back(tree->VSTGetText(*root, 0));
      for (const auto &child : root->Children) {
        // The mark keeps a mirror from passing for the contact's own row when two dumps are
        // compared.
        lines.push_back("  " + tree->VSTGetText(*child, 0) + (child->Mirror ? " (recent)" : ""));
      }
    }
    return lines;
  }

  ThreadSafeRegistry<TOwnedEntry> webUsers;
  std::vector<std::int32_t> recent;
  std::unique_ptr<TContactTreeModel> tree;
  std::unique_ptr<TContactTreeItemModel> items;
  std::unique_ptr<SignalMirror> mirror;
};

} // namespace

// Twelve seeds give twelve mixes of groups, states and batch sizes. Placing contacts singly has to
// end in the same rows as one build, including the recent ones, whose order comes from the listed
// ids and not from their arrival.
TEST(ContactTreeRows, ContactsArrivingInAnyOrderTakeThePlacesOfAWholeRebuild) {
  const std::vector<TGroupItem> groups = {RowsGroup(1, "我的好友"), RowsGroup(3, "最近联系人"),
                                          RowsGroup(10, "同事"), RowsGroup(11, "客户")};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<TUserItem> arrivals;
    for (int i = 0; i < 80; ++i) {
      // Group 77 does not exist: group 1 takes the contact.
      const std::int32_t group = std::vector<std::int32_t>{1, 10, 11, 77}[rng() % 4];
      arrivals.push_back(RowsContact(5000 + i, group, kStates[rng() % 5]));
    }
    // The ids were given in order; shuffling keeps a placement by id from passing for one by
    // arrival.
    std::shuffle(arrivals.begin(), arrivals.end(), rng);

    // One by one, as the list items come, in batches of any size.
    RowsTree incremental;
    // 4242 never arrives and has to be skipped in both trees.
    incremental.recent = {5003, 5001, 4242};
    for (const TGroupItem &g : groups) {
      incremental.tree->AddGroupNode(g);
    }
    std::size_t i = 0;
    while (i < arrivals.size()) {
      // Batches hold 1 to 17 contacts; the last one may be cut short by the end of the list.
      const std::size_t batch = 1 + rng() % 17;
      incremental.tree->BeginBatch();
      for (std::size_t n = 0; n < batch && i < arrivals.size(); ++n, ++i) {
        incremental.tree->AddContactEntry(arrivals[i]);
      }
      incremental.tree->EndBatch();
      // Checked only after EndBatch, when the view has to be up to date again.
      ASSERT_TRUE(incremental.mirror->Matches(*incremental.tree)) << "after item " << i;
    }

    // The whole rebuild takes its list from the last to the first: the
    // arrivals reversed.
    RowsTree rebuilt;
    rebuilt.recent = incremental.recent;
    // Arrivals A, B, C become the list C, B, A, which the build takes as A, B, C again: both trees
    // place the contacts in the same order.
    std::vector<TUserItem> list(arrivals.rbegin(), arrivals.rend());
    rebuilt.tree->BuildTrees(groups, list);
    EXPECT_EQ(incremental.Dump(), rebuilt.Dump());
    EXPECT_TRUE(rebuilt.mirror->Matches(*rebuilt.tree));
    for (const TUserItem &u : arrivals) {
      ASSERT_NE(incremental.tree->FindContactEntry(u.UserId), nullptr);
      EXPECT_EQ(incremental.tree->FindContactEntry(u.UserId)->User.State, u.State);
    }
  }
}

// Makes 400 random changes and compares the copy with the tree after each, so a wrong row number
// is caught at the step that sent it.
TEST(ContactTreeRows, EveryChangeReachesTheViewAsTheRowsItMoves) {
  RowsTree t;
  t.recent = {7002, 7004};
  t.tree->BuildTrees({RowsGroup(1, "我的好友"), RowsGroup(2, "陌生人"), RowsGroup(3, "最近联系人"),
                      RowsGroup(10, "同事")},
                     {RowsContact(7001, 1, "联机"), RowsContact(7002, 10, "断开"),
                      RowsContact(7003, 10, "联机"), RowsContact(7004, 1, "隐身")});
  ASSERT_TRUE(t.mirror->Matches(*t.tree));
  std::mt19937 rng(7);
  // New ids start above those of the first build and only count up, so an id that was removed is
  // never used again.
  std::int32_t nextContact = 7100;
  std::int32_t nextGroup = 20;
  for (int step = 0; step < 400; ++step) {
    // Read anew at every step, because earlier steps may have removed contacts and groups.
    std::vector<std::int32_t> ids;
    for (const auto &c : t.tree->Contacts()) {
      ids.push_back(c->User.UserId);
    }
    std::vector<std::int32_t> groupIds;
    for (const auto &g : t.tree->Groups()) {
      groupIds.push_back(g->Group.GroupId);
    }
    const std::int32_t anyContact = ids.empty() ? 7001 : ids[rng() % ids.size()];
    const std::int32_t anyGroup = groupIds.empty() ? 1 : groupIds[rng() % groupIds.size()];
    switch (rng() % 8) {
    case 0:
    case 1: {
      TStateChange c;
      c.UserId = anyContact;
      c.State = kStates[rng() % 5];
      t.tree->ContactStateChanged(c);
      break;
    }
    case 2:
      t.tree->MoveContactToGroup(anyContact, anyGroup);
      break;
    case 3:
      t.tree->AddContactEntry(RowsContact(nextContact++, anyGroup, kStates[rng() % 5]));
      break;
    case 4:
      // A known contact with a random group and state: both may change in one call, which still
      // has to reach the copy as proper rows.
      t.tree->AddContactEntry(RowsContact(anyContact, anyGroup, kStates[rng() % 5]));
      break;
    case 5:
      // Removals are rarer than additions, so the tree grows and the row numbers get more varied.
      if (rng() % 3 == 0) {
        t.tree->RemoveContactEntry(anyContact);
      }
      break;
    case 6:
      if (rng() % 4 == 0) {
        t.tree->AddGroupNode(RowsGroup(nextGroup, "组" + std::to_string(nextGroup)));
        ++nextGroup;
      } else if (rng() % 4 == 0 && anyGroup != 1) {
        t.tree->RemoveGroupNode(anyGroup);
      }
      break;
    default:
      // Replaces the whole list by one contact, so old mirrors have to go and a new one has to
      // come.
      t.recent = {anyContact};
      t.tree->RebuildRecentContacts();
      break;
    }
    ASSERT_TRUE(t.mirror->Matches(*t.tree)) << "step " << step;
  }
  // A list end that keeps half the contacts and no own group.
  std::vector<std::int32_t> keep;
  for (std::size_t i = 0; i < t.tree->Contacts().size(); i += 2) {
    keep.push_back(t.tree->Contacts()[i]->User.UserId);
  }
  // Kept contacts of the dropped groups have to move while others vanish, all within one call.
  t.tree->ReconcileTreesAtListEnd({1, 2, 3}, keep);
  EXPECT_TRUE(t.mirror->Matches(*t.tree));
  t.tree->Clear();
  EXPECT_TRUE(t.mirror->Matches(*t.tree));
}

// The version tells a user of MoveItems when to read it again. Contacts and a rename to the same
// name leave it alone; a new or renamed own group changes it. Only equality is checked, not the
// size of the step.
TEST(ContactTreeRows, MoveItemsVersionChangesOnlyWithTheMoveTargets) {
  RowsTree t;
  t.tree->BuildTrees({RowsGroup(1, "我的好友"), RowsGroup(10, "同事")}, {});
  const std::uint64_t built = t.tree->MoveItemsVersion();
  t.tree->AddContactEntry(RowsContact(1, 10, "联机"));
  t.tree->AddGroupNode(RowsGroup(10, "同事")); // the same name: nothing new
  EXPECT_EQ(t.tree->MoveItemsVersion(), built);
  t.tree->AddGroupNode(RowsGroup(11, "客户"));
  EXPECT_NE(t.tree->MoveItemsVersion(), built);
  const std::uint64_t added = t.tree->MoveItemsVersion();
  t.tree->RenameGroupNode(RowsGroup(11, "大客户"));
  EXPECT_NE(t.tree->MoveItemsVersion(), added);
  EXPECT_EQ(t.tree->MoveItems().back(), (TMoveItem{"大客户", 11}));
}
