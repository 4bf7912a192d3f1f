/*
 * Drives a contact tree through whole builds and single changes and compares the result as text,
 * with group rows at the left and their children indented. Each test starts from BuildTrees, then
 * adds, moves, renames or removes entries and reads the tree again through Dump, Node or the entry
 * lookups. The fixture stands in for the view: its hooks supply pictures and recent ids, record
 * what is drawn and fail the test when two changes overlap. Visitors live in a registry outside
 * the model, so an entry can be checked apart from its node. A group text such as "(2/5)" gives
 * the online contacts, then all.
 */
#include "client/session/contact_tree_model.h"

#include "client/session/session_model.h"
#include "client/session/tests/contact_list_test_support.h"
#include "shared/base/lang_strings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

// A group entry whose operation and position fields are set (7 and 4): the
// tree's entries keep neither.
TGroupItem SentGroup(std::int32_t id, const std::string &name) {
  TGroupItem g = Group(id, name, 4);
  g.Operation = 7;
  return g;
}

// A contact entry with a picture of its own, "p<id>".
TUserItem PicturedContact(std::int32_t id, const std::string &nick, std::int32_t group,
                          const std::string &state = "联机") {
  TUserItem u = Contact(id, nick, group, state);
  u.Picture = "p" + std::to_string(id);
  return u;
}

// Builds a visitor with no name, so the model has to make one up. The last part of the address
// follows from the id, which lets a test tell whose record was stored: 503 % 200 gives 103.
TWebUserRecord Visitor(std::int32_t id) {
  TWebUserRecord r;
  r.VisitorId = id;
  r.VisitorIdText = std::to_string(id);
  r.Ip = "10.0.0." + std::to_string(id % 200);
  return r;
}

// Owns the registry, the model and the values its hooks read or record. The hooks capture this, so
// the fixture has to outlive the model.
class TreeTest : public ::testing::Test {
protected:
  TreeTest() {
    TContactTreeModel::Hooks hooks;
    // Notes each drawn contact in order, so that tests can check both which pictures are redrawn
    // and that no others are.
    hooks.DrawContactPicture = [this](const TUserItem &u, int size) {
      drawn.push_back(u.UserId);
      QImage image(size, size, QImage::Format_RGB888);
      image.fill(QColor(u.UserId % 256, 0, 0));
      return image;
    };
    // Returns six fixed pictures. They come first in the picture list, so contact pictures start
    // at index 6.
    hooks.LoadTreePictures = [](int size) {
      return std::vector<QImage>(6, QImage(size, size, QImage::Format_RGB888));
    };
    hooks.RecentContactIds = [this] { return recent; };
    // Begin and end have to alternate strictly: a nested begin fails here, and an end without a
    // begin fails in EndChange.
    hooks.BeginChange = [this] {
      EXPECT_FALSE(inChange) << "changes must not overlap";
      inChange = true;
      ++begins;
    };
    hooks.EndChange = [this] {
      EXPECT_TRUE(inChange);
      inChange = false;
      ++ends;
    };
    // The model only gets the registry to work with; the entries put there stay the fixture's to
    // free.
    model = std::make_unique<TContactTreeModel>(webUsers, std::move(hooks));
    model->SetPictureSize(20);
  }
  // The model goes first, while the members its hooks use still exist. Left to the implicit
  // destruction it would go after recent, drawn and inChange, which are declared behind it.
  ~TreeTest() override {
    model.reset();
    // Walks a snapshot because Remove changes the registry during the loop. The registry does not
    // free what is removed from it here, so each entry is handed to a unique_ptr.
    for (TOwnedEntry *e : webUsers.Snapshot()) {
      webUsers.Remove(e);
      std::unique_ptr<TOwnedEntry> owned(e);
    }
  }

  // The tree as text: roots at the left, children indented by two blanks.
  std::vector<std::string> Dump() const {
    std::vector<std::string> lines;
    for (const auto &root : model->Roots()) {
      lines.push_back(model->VSTGetText(*root, 0));
      for (const auto &child : root->Children) {
        lines.push_back("  " + model->VSTGetText(*child, 0));
      }
    }
    return lines;
  }

  // Returns null both for an unknown contact and for a known one without a node. A test that means
  // the second case has to check FindContactEntry as well.
  const TTreeNode *Node(std::int32_t userId) {
    TContactEntry *e = model->FindContactEntry(userId);
    return e != nullptr ? e->Node : nullptr;
  }

  // Declared before the model, which is built on it, so that it is also destroyed after the model.
  ThreadSafeRegistry<TOwnedEntry> webUsers;
  std::unique_ptr<TContactTreeModel> model;
  // Ids for the recent contacts group, in display order. A test that wants them in the first build
  // sets them before BuildTrees.
  std::vector<std::int32_t> recent;
  // Contact ids in the order their pictures were drawn; tests clear it to look at a single step.
  std::vector<std::int32_t> drawn;
  bool inChange = false;
  int begins = 0;
  int ends = 0;
};

using Lines = std::vector<std::string>;

} // namespace

// The list is taken from the last contact to the first: online ones go to the front of their
// group, the rest to the back. Group 1 grows as 6, then 6 4, then 3 6 4, then 3 6 4 2, and ends as
// 1 3 6 4 2. Being 隐身 counts as not online and 忙碌 as online, hence 2 of 5.
TEST_F(TreeTest, BuildPlacesOnlineContactsFirstInReverseListOrderAndStraysInGroupOne) {
  model->BuildTrees({SentGroup(1, "我的好友"), SentGroup(2, "陌生人"), SentGroup(10, "同事")},
                    {
                        PicturedContact(1, "甲", 1, "联机"),
                        PicturedContact(2, "乙", 1, "断开"),
                        PicturedContact(3, "丙", 1, "忙碌"),
                        PicturedContact(4, "丁", 1, "隐身"),
                        PicturedContact(5, "戊", 10, "断开"),
                        PicturedContact(6, "己", 77, "断开"), // no group 77: group 1
                        PicturedContact(7, "庚", 10, "开会中"),
                    });
  EXPECT_EQ(Dump(), (Lines{"我的好友(2/5)", "  甲", "  丙", "  己", "  丁", "  乙", "陌生人(0/0)",
                           "同事(1/2)", "  庚", "  戊"}));
  // Being shown in group 1 is only a matter of placement; the stored id still names the group the
  // contact was sent with.
  EXPECT_EQ(model->FindContactEntry(6)->User.GroupId, 77) << "the record keeps its group id";
  // With the picture size of 20 set by the fixture, a row is 22 high.
  EXPECT_EQ(model->DefaultNodeHeight(), 22);
  EXPECT_EQ(Node(1)->Height, 22);
  // Six fixed pictures and one per contact, drawn from the last to the first.
  EXPECT_EQ(model->Pictures().size(), 13u);
  EXPECT_EQ(drawn, (std::vector<std::int32_t>{7, 6, 5, 4, 3, 2, 1}));
  // Indexes follow the drawing order behind the fixed pictures 0 to 5: contact 7 is drawn first
  // and gets 6, contact 1 is drawn seventh and gets 12.
  EXPECT_EQ(model->FindContactEntry(7)->PictureIndex, 6);
  EXPECT_EQ(model->FindContactEntry(1)->PictureIndex, 12);
  // Move targets: group 1 and the user's own groups only.
  EXPECT_EQ(model->MoveItems(), (std::vector<TMoveItem>{{"我的好友", 1}, {"同事", 10}}));
  // A whole build is announced as one change, however many groups and contacts it places.
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
}

TEST_F(TreeTest, GroupEntriesZeroTheirOperationAndPosition) {
  model->BuildTrees({SentGroup(1, "我的好友")}, {});
  ASSERT_NE(model->GroupEntry(1), nullptr);
  EXPECT_EQ(model->GroupEntry(1)->Group.Operation, 0);
  EXPECT_EQ(model->GroupEntry(1)->Group.Position, 0);
}

// The name is the remark if there is one, else the nickname. The signature follows in brackets
// after trimming, and one made of blanks only leaves no empty brackets behind.
TEST_F(TreeTest, ContactTextsUseRemarkAndTrimmedSignature) {
  TUserItem a = PicturedContact(1, "阿明", 1);
  a.Signature = "  今天很忙 ";
  TUserItem b = PicturedContact(2, "阿华", 1);
  b.Remark = "华姐";
  TUserItem c = PicturedContact(3, "小李", 1);
  c.Remark = "李工";
  c.Signature = "在线";
  TUserItem d = PicturedContact(4, "老王", 1);
  d.Signature = "   ";
  model->BuildTrees({SentGroup(1, "好友")}, {a, b, c, d});
  EXPECT_EQ(model->VSTGetText(*Node(1), 0), "阿明(今天很忙)");
  EXPECT_EQ(model->VSTGetText(*Node(2), 0), "华姐");
  EXPECT_EQ(model->VSTGetText(*Node(3), 0), "李工(在线)");
  EXPECT_EQ(model->VSTGetText(*Node(4), 0), "老王");
  // Column 1 carries pictures only, so its text is empty even for a contact with a signature.
  EXPECT_EQ(model->VSTGetText(*Node(1), 1), "");
}

// Follows one own group, 11, through its life, with the strangers' group present to show where new
// groups are put.
TEST_F(TreeTest, GroupAddRenameAndRemove) {
  model->BuildTrees({SentGroup(1, "我的好友"), SentGroup(2, "陌生人"), SentGroup(3, "最近联系人")},
                    {PicturedContact(1, "甲", 1), PicturedContact(2, "乙", 1, "断开")});
  // An own group goes before the strangers' group; others at the end.
  EXPECT_TRUE(model->AddGroupNode(SentGroup(11, "同学")));
  EXPECT_TRUE(model->AddGroupNode(SentGroup(5, "其他")));
  // Group 5 is in the tree but is not offered as a move target, while 11 is.
  EXPECT_EQ(model->MoveItems(), (std::vector<TMoveItem>{{"我的好友", 1}, {"同学", 11}}));
  model->AddContactEntry(PicturedContact(3, "丙", 11));
  model->AddContactEntry(PicturedContact(4, "丁", 11, "断开"));
  EXPECT_EQ(Dump(), (Lines{"我的好友(1/2)", "  甲", "  乙", "同学(1/2)", "  丙", "  丁",
                           "陌生人(0/0)", "最近联系人(0/0)", "其他(0/0)"}));

  // The same id again renames it.
  EXPECT_FALSE(model->AddGroupNode(SentGroup(11, "老同学")));
  EXPECT_EQ(Dump()[3], "老同学(1/2)");
  model->RenameGroupNode(SentGroup(11, "大学同学"));
  EXPECT_EQ(Dump()[3], "大学同学(1/2)");
  EXPECT_EQ(model->MoveItems()[1], (TMoveItem{"大学同学", 11}));

  // Removing it moves its contacts into group 1, placed by state.
  model->RemoveGroupNode(11);
  // Group 1 held 1 and 2. The online contact 3 goes to its front and the offline 4 to its back,
  // giving 3 1 2 4.
  EXPECT_EQ(Dump(), (Lines{"我的好友(2/4)", "  丙", "  甲", "  乙", "  丁", "陌生人(0/0)",
                           "最近联系人(0/0)", "其他(0/0)"}));
  // Here the record does change its group id, unlike a contact that was sent with an unknown group
  // and is only shown in group 1.
  EXPECT_EQ(model->FindContactEntry(3)->User.GroupId, 1);
  EXPECT_EQ(model->MoveItems(), (std::vector<TMoveItem>{{"我的好友", 1}}));
  EXPECT_EQ(model->GroupEntry(11), nullptr);
  // Unknown ids change nothing.
  model->RemoveGroupNode(99);
  model->RenameGroupNode(SentGroup(99, "无"));
  // Four groups and four contacts are left, as before the two calls with id 99.
  EXPECT_EQ(Dump().size(), 8u);
}

// Group 1 is where contacts of a removed group go, so its own contacts have nowhere to fall back
// to. Their entries survive without a node.
TEST_F(TreeTest, RemovingGroupOneLeavesItsContactsWithoutNodes) {
  model->BuildTrees({SentGroup(1, "我的好友"), SentGroup(10, "同事")},
                    {PicturedContact(1, "甲", 1), PicturedContact(2, "乙", 10)});
  model->RemoveGroupNode(1);
  EXPECT_EQ(Dump(), (Lines{"同事(1/1)", "  乙"}));
  // Checked first because Node returns null for a missing entry too.
  ASSERT_NE(model->FindContactEntry(1), nullptr);
  EXPECT_EQ(Node(1), nullptr);
  // Moving it into a group that exists shows it again.
  model->MoveContactToGroup(1, 10);
  EXPECT_EQ(Dump(), (Lines{"同事(2/2)", "  甲", "  乙"}));
}

// An unknown id resolves to group 1, and to null once group 1 is gone, so callers have to be ready
// for null.
TEST_F(TreeTest, FindGroupNodeFallsBackToGroupOneThenNothing) {
  model->BuildTrees({SentGroup(1, "我的好友"), SentGroup(10, "同事")}, {});
  EXPECT_EQ(model->FindGroupNode(10)->Group.GroupId, 10);
  EXPECT_EQ(model->FindGroupNode(42)->Group.GroupId, 1);
  model->RemoveGroupNode(1);
  EXPECT_EQ(model->FindGroupNode(42), nullptr);
  // A contact of an unknown group then has no place; nothing breaks.
  model->AddContactEntry(PicturedContact(5, "戊", 42));
  EXPECT_EQ(Node(5), nullptr);
  EXPECT_EQ(Dump(), (Lines{"同事(0/0)"}));
}

// Adding a known id updates that entry instead of making a second one. The steps change the state,
// the group and the nickname in turn, to show what each of them sets off.
TEST_F(TreeTest, AddContactEntryRefreshesAndMovesByStateAndGroup) {
  model->BuildTrees({SentGroup(1, "我的好友"), SentGroup(10, "同事")},
                    {PicturedContact(1, "甲", 1), PicturedContact(2, "乙", 1, "断开")});
  drawn.clear();
  // A state change moves the node and redraws the picture in place.
  const int pictures = static_cast<int>(model->Pictures().size());
  // Kept to show that a redraw reuses the contact's slot: the index and the number of pictures
  // both stay the same, so no stale picture is left behind.
  const int index = model->FindContactEntry(2)->PictureIndex;
  model->AddContactEntry(PicturedContact(2, "乙", 1, "联机"));
  EXPECT_EQ(Dump(), (Lines{"我的好友(2/2)", "  乙", "  甲", "同事(0/0)"}));
  EXPECT_EQ(drawn, (std::vector<std::int32_t>{2}));
  EXPECT_EQ(model->FindContactEntry(2)->PictureIndex, index);
  EXPECT_EQ(static_cast<int>(model->Pictures().size()), pictures);
  // A group change moves it; no redraw without a state change.
  drawn.clear();
  model->AddContactEntry(PicturedContact(1, "甲", 10));
  EXPECT_EQ(Dump(), (Lines{"我的好友(1/1)", "  乙", "同事(1/1)", "  甲"}));
  EXPECT_TRUE(drawn.empty());
  // Texts follow the record.
  model->AddContactEntry(PicturedContact(1, "甲甲", 10));
  EXPECT_EQ(Dump()[3], "  甲甲");
  // Four calls with ids 1 and 2 have left two entries.
  EXPECT_EQ(model->Contacts().size(), 2u);
}

// The build leaves 1 2 3. Going 隐身 sends contact 1 to the back and lowers the count to 2 of 3;
// going 忙碌 brings it to the front again.
TEST_F(TreeTest, StateChangeCopiesItsFieldsAndPlacesTheNode) {
  model->BuildTrees(
      {SentGroup(1, "我的好友")},
      {PicturedContact(1, "甲", 1), PicturedContact(2, "乙", 1), PicturedContact(3, "丙", 1)});
  TStateChange change;
  change.UserId = 1;
  change.State = "隐身";
  change.Ip = "192.168.1.9";
  change.WindowsVersion = "Linux 6.1";
  change.HasVideo = true;
  model->ContactStateChanged(change);
  EXPECT_EQ(Dump(), (Lines{"我的好友(2/3)", "  乙", "  丙", "  甲"}));
  const TUserItem &u = model->FindContactEntry(1)->User;
  EXPECT_EQ(u.Ip, "192.168.1.9");
  EXPECT_EQ(u.WindowsVersion, "Linux 6.1");
  EXPECT_TRUE(u.HasVideo);
  // Column 1 shows the camera for a contact with video and nothing for the others.
  EXPECT_EQ(model->VSTGetImageIndex(*Node(1), 1), kPicCamera);
  EXPECT_EQ(model->VSTGetImageIndex(*Node(2), 1), kNoPicture);
  change.State = "忙碌";
  model->ContactStateChanged(change);
  EXPECT_EQ(Dump()[1], "  甲");
}

// One update changes the name, state and group together. Contact 2 leaves group 1 and turns up
// offline in group 10, so both counts have to follow.
TEST_F(TreeTest, UpdateContactEntryCopiesFieldsAndFollowsTheGroupId) {
  model->BuildTrees({SentGroup(1, "我的好友"), SentGroup(10, "同事")},
                    {PicturedContact(1, "甲", 1), PicturedContact(2, "乙", 1)});
  TUserInfo info;
  info.Kind = Wire(TFriendInfoKind::Details);
  info.UserId = 2;
  info.NickName = "新乙";
  info.Remark = "小乙";
  info.State = "断开";
  info.GroupId = 10;
  info.BlockedOrValidation = 3;
  model->UpdateContactEntry(info);
  EXPECT_EQ(Dump(), (Lines{"我的好友(1/1)", "  甲", "同事(0/1)", "  小乙"}));
  // The value arrives in BlockedOrValidation; with the kind Details it ends up in Blocked.
  EXPECT_EQ(model->FindContactEntry(2)->User.Blocked, 3);
  info.UserId = 99; // unknown: nothing
  model->UpdateContactEntry(info);
  EXPECT_EQ(model->Contacts().size(), 2u);
}

// Mirrors are extra rows in group 3 for contacts that keep their own row elsewhere. They follow
// the order of the listed ids and not the state, so the offline 2 stands before the online 1, and
// the unknown 99 is skipped.
TEST_F(TreeTest, RecentContactsMirrorTheListedContactsThatExist) {
  recent = {2, 99, 1};
  model->BuildTrees({SentGroup(1, "我的好友"), SentGroup(3, "最近联系人")},
                    {PicturedContact(1, "甲", 1), PicturedContact(2, "乙", 1, "断开")});
  EXPECT_EQ(Dump(), (Lines{"我的好友(1/2)", "  甲", "  乙", "最近联系人(1/2)", "  乙", "  甲"}));
  const TTreeNode &mirror = *model->GroupEntry(3)->Node->Children[0];
  EXPECT_TRUE(mirror.Mirror);
  // A mirror points to the same entry as the contact's own row; it is no copy.
  EXPECT_EQ(mirror.Contact, model->FindContactEntry(2));
  // Removing a contact removes its mirror too.
  model->RemoveContactEntry(2);
  // The hook still lists 2, but its entry is gone, so no mirror is made for it.
  EXPECT_EQ(Dump(), (Lines{"我的好友(1/1)", "  甲", "最近联系人(1/1)", "  甲"}));
  // Without a group 3 nothing is rebuilt, and group 1 keeps its contacts.
  model->RemoveGroupNode(3);
  model->RebuildRecentContacts();
  EXPECT_EQ(Dump(), (Lines{"我的好友(1/1)", "  甲"}));
}

// The first list names the groups to keep, the second the contacts. Group 11 goes but its contact
// 3 is kept and falls to the front of group 1; contact 2 goes although its group 10 stays.
TEST_F(TreeTest, ReconcileAtListEndRemovesWhatTheListsNoLongerHold) {
  model->BuildTrees(
      {SentGroup(1, "我的好友"), SentGroup(10, "同事"), SentGroup(11, "旧组")},
      {PicturedContact(1, "甲", 1), PicturedContact(2, "乙", 10), PicturedContact(3, "丙", 11)});
  model->ReconcileTreesAtListEnd({1, 10}, {1, 3});
  EXPECT_EQ(Dump(), (Lines{"我的好友(2/2)", "  丙", "  甲", "同事(0/0)"}));
}

// The name is made when the visitor arrives: 501 keeps the text of the first language table after
// the table is emptied, and 502 gets the default word.
TEST_F(TreeTest, AVisitorWithoutANameIsNamedInTheCurrentLanguage) {
  model->BuildTrees({SentGroup(1, "我的好友")}, {});
  TGroupList groups;
  groups.AddGroup(SentGroup(1, "我的好友"));
  SetLangStrings({{"kehu", "Visitor"}});
  model->AddOrUpdateWebUser(Visitor(501), kWebUserOnline, groups);
  SetLangStrings({});
  model->AddOrUpdateWebUser(Visitor(502), kWebUserOnline, groups);
  EXPECT_EQ(Dump(), (Lines{"我的好友(0/0)", "网站访客(2/2)", "  Visitor501", "  客户502"}));
}

// The rows grow as 501, then 501 502, because a group with fewer than two visitors is appended to.
// From then on 503 and 504 go on top, giving 504 503 501 502.
TEST_F(TreeTest, VisitorsAppendWhileFewerThanTwoThenGoOnTop) {
  model->BuildTrees({SentGroup(1, "我的好友")}, {});
  TGroupList groups;
  groups.AddGroup(SentGroup(1, "我的好友"));
  model->AddOrUpdateWebUser(Visitor(501), kWebUserOnline, groups);
  // The visitor group is created in the list and in the tree.
  ASSERT_NE(groups.FindGroup(kWebVisitorGroupId), nullptr);
  EXPECT_EQ(groups.FindGroup(kWebVisitorGroupId)->GroupName, "网站访客");
  model->AddOrUpdateWebUser(Visitor(502), kWebUserOffline, groups);
  model->AddOrUpdateWebUser(Visitor(503), kWebUserOnline, groups);
  model->AddOrUpdateWebUser(Visitor(504), kWebUserOnline, groups);
  EXPECT_EQ(Dump(), (Lines{"我的好友(0/0)", "网站访客(3/4)", "  客户504", "  客户503", "  客户501",
                           "  客户502"}));
  EXPECT_EQ(model->MoveItems().size(), 1u) << "the visitor group is no move target";
  TWebUserPack *pack = FindWebUser(webUsers, 503);
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->Marker, kWebUserNodeMarker);
  EXPECT_EQ(pack->Record.Ip, "10.0.0.103");
  EXPECT_EQ(webUsers.Count(), 4u);

  // A known visitor is updated, not added; an offline one moves to the top
  // when he comes back.
  model->AddOrUpdateWebUser(Visitor(502), kWebUserOnline, groups);
  EXPECT_EQ(webUsers.Count(), 4u);
  EXPECT_EQ(Dump()[2], "  客户502");
  // The name the user gave him is shown.
  TWebUserRecord note = Visitor(502);
  note.Name = "王先生";
  note.Email = "wang@example.com";
  // Only the note's name replaces the made-up one in the row; the visitor keeps his place.
  model->WebUserNote(note);
  EXPECT_EQ(Dump()[2], "  王先生");
  EXPECT_EQ(FindWebUser(webUsers, 502)->Record.Email, "wang@example.com");
}

// The id -1 stands for messages left without a visitor. Its entry is made, and the visitor group
// with it, but it gets no row and does not count in "(0/0)".
TEST_F(TreeTest, MessagesWithoutVisitorGetAnEntryWithoutNode) {
  model->BuildTrees({SentGroup(1, "我的好友")}, {});
  TGroupList groups;
  TWebUserRecord r = Visitor(-1);
  r.Ip = "1.2.3.4";
  TWebUserPack *pack = model->AddOrUpdateWebUser(r, kWebUserOnline, groups);
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->Node, nullptr);
  EXPECT_EQ(pack->DisplayName, "客户留言  ");
  // The entry is offline although the call passes online.
  EXPECT_EQ(pack->State, kWebUserOffline);
  EXPECT_EQ(pack->Record.Ip, "") << "only the id is kept";
  EXPECT_EQ(Dump(), (Lines{"我的好友(0/0)", "网站访客(0/0)"}));
}

// The steps act on visitor 601 one after another, so each starts from the state the one before
// left. Presence 1 with a busy value other than 0 gives the busy picture.
TEST_F(TreeTest, VisitorPresenceSetsStateTextPictureAndPlace) {
  model->BuildTrees({SentGroup(1, "我的好友")}, {});
  TGroupList groups;
  model->AddOrUpdateWebUser(Visitor(601), kWebUserOnline, groups);
  model->AddOrUpdateWebUser(Visitor(602), kWebUserOnline, groups);
  model->AddOrUpdateWebUser(Visitor(603), kWebUserOnline, groups);
  auto picture = [&](std::int32_t id) {
    return model->VSTGetImageIndex(*FindWebUser(webUsers, id)->Node, 0);
  };
  struct Step {
    TPresence presence;
    int picture;
    std::string stateText;
  };
  const Step steps[] = {
      {{601, 1, 0}, kPicVisitorOnline, "联机"},  {{601, 1, 7}, kPicVisitorBusy, "忙碌"},
      {{601, 3, 0}, kPicVisitorOnline, "联机"},  {{601, 0, 0}, kPicVisitorOffline, "联机"},
      {{601, 9, 0}, kPicVisitorOffline, "联机"},
  };
  for (const Step &s : steps) {
    model->WebUserPresence(s.presence);
    EXPECT_EQ(picture(601), s.picture) << s.presence.State << "/" << s.presence.Busy;
    EXPECT_EQ(FindWebUser(webUsers, 601)->StateText, s.stateText);
  }
  EXPECT_EQ(model->VSTGetImageIndex(*FindWebUser(webUsers, 601)->Node, 1), kNoPicture);
  // Going offline moved him behind the others; the count follows.
  EXPECT_EQ(Dump(),
            (Lines{"我的好友(0/0)", "网站访客(2/3)", "  客户603", "  客户602", "  客户601"}));
  model->WebUserPresence({777, 1, 0}); // unknown: nothing
}

// Freeing an entry while the model lives has to take its node off the tree, or the node would keep
// a pointer to freed memory.
TEST_F(TreeTest, FreedVisitorEntriesLeaveTheTree) {
  model->BuildTrees({SentGroup(1, "我的好友")}, {});
  TGroupList groups;
  model->AddOrUpdateWebUser(Visitor(701), kWebUserOnline, groups);
  TWebUserPack *pack = FindWebUser(webUsers, 701);
  // As FreeAllSessions frees the registry's entries.
  webUsers.Remove(pack);
  // Deleted through the base type, as the owner of the registry holds it.
  std::unique_ptr<TOwnedEntry>(pack).reset();
  EXPECT_EQ(Dump(), (Lines{"我的好友(0/0)", "网站访客(0/0)"}));
  // The removal has closed the change it opened.
  EXPECT_FALSE(inChange);
}

// The picture of a group depends on its expanded flag alone. SetGroupsStartOpen applies to groups
// added later: 10 starts expanded without a call of SetExpanded.
TEST_F(TreeTest, GroupPicturesFollowTheExpandedFlag) {
  model->BuildTrees({SentGroup(1, "我的好友")}, {PicturedContact(1, "甲", 1)});
  TTreeNode &group = *model->GroupEntry(1)->Node;
  EXPECT_EQ(model->VSTGetImageIndex(group, 0), kPicGroupCollapsed);
  model->SetExpanded(group, true);
  EXPECT_EQ(model->VSTGetImageIndex(group, 0), kPicGroupExpanded);
  EXPECT_EQ(model->VSTGetImageIndex(group, 1), kNoPicture);
  EXPECT_TRUE(model->HasChildrenButton(group));
  EXPECT_FALSE(model->HasChildrenButton(*Node(1)));
  model->SetGroupsStartOpen(true);
  model->AddGroupNode(SentGroup(10, "同事"));
  EXPECT_EQ(model->VSTGetImageIndex(*model->GroupEntry(10)->Node, 0), kPicGroupExpanded);
}

// The walk looks for the row at y minus offset. Group 1 covers 0 to 21, its contacts 22 to 65 and
// group 10 covers 66 to 87; its contact is hidden by the collapsed group, so 88 is past the end.
TEST_F(TreeTest, RowWalkFindsTheNodeUnderAPointer) {
  // Rows of 22 pixels: group 1 (expanded: 甲, 乙), group 10 (collapsed: 丙).
  model->BuildTrees(
      {SentGroup(1, "我的好友"), SentGroup(10, "同事")},
      {PicturedContact(1, "甲", 1), PicturedContact(2, "乙", 1), PicturedContact(3, "丙", 10)});
  model->SetExpanded(*model->GroupEntry(1)->Node, true);
  struct Case {
    int y;
    int offset;
    std::string text; // "" for no row
  };
  const Case cases[] = {
      {0, 0, "我的好友(2/2)"},
      {21, 0, "我的好友(2/2)"},
      {22, 0, "甲"},
      {43, 0, "甲"},
      {44, 0, "乙"},
      {66, 0, "同事(1/1)"},
      {88, 0, ""},
      {0, -22, "甲"},
      {30, -44, "同事(1/1)"},
      {-1, 0, ""},
  };
  for (const Case &c : cases) {
    const TTreeNode *n = model->NodeAtY(c.y, c.offset);
    EXPECT_EQ(n != nullptr ? model->VSTGetText(*n, 0) : "", c.text) << c.y << " " << c.offset;
  }
}

// The visitor group comes back because AddOrUpdateWebUser put it in the group list too. The
// entry's node pointer has to be cleared, since the build destroys the old nodes.
TEST_F(TreeTest, BuildDropsVisitorNodesButKeepsTheirEntries) {
  model->BuildTrees({SentGroup(1, "我的好友")}, {});
  TGroupList groups;
  groups.AddGroup(SentGroup(1, "我的好友"));
  model->AddOrUpdateWebUser(Visitor(801), kWebUserOnline, groups);
  model->BuildTrees(groups.Snapshot(), {});
  EXPECT_EQ(FindWebUser(webUsers, 801)->Node, nullptr);
  EXPECT_EQ(Dump(), (Lines{"我的好友(0/0)", "网站访客(0/0)"}));
}

// Losing a node does not lose the visitor: the next record finds the old entry and gives it a new
// node.
TEST_F(TreeTest, VisitorsWhoLostTheirNodesGetThemBackWithTheirNextRecord) {
  model->BuildTrees({SentGroup(1, "我的好友")}, {});
  TGroupList groups;
  groups.AddGroup(SentGroup(1, "我的好友"));
  model->AddOrUpdateWebUser(Visitor(801), kWebUserOnline, groups);
  model->AddOrUpdateWebUser(Visitor(802), kWebUserOnline, groups);
  model->AddOrUpdateWebUser(Visitor(-1), kWebUserOnline, groups);
  // The list end of a list without the visitor group takes the group off.
  model->ReconcileTreesAtListEnd({1}, {});
  ASSERT_EQ(model->GroupEntry(kWebVisitorGroupId), nullptr);
  EXPECT_EQ(FindWebUser(webUsers, 801)->Node, nullptr);

  // With the group gone from the list as well, the next visitor record has to create it in both
  // places.
  groups.RemoveGroup(kWebVisitorGroupId);
  model->AddOrUpdateWebUser(Visitor(801), kWebUserOnline, groups);
  model->AddOrUpdateWebUser(Visitor(802), kWebUserOnline, groups);
  model->AddOrUpdateWebUser(Visitor(-1), kWebUserOnline, groups);
  EXPECT_EQ(Dump(), (Lines{"我的好友(0/0)", "网站访客(2/2)", "  客户801", "  客户802"}));
  // Entry and node have to point to each other again.
  EXPECT_EQ(FindWebUser(webUsers, 801)->Node->WebUser, FindWebUser(webUsers, 801));
  EXPECT_EQ(FindWebUser(webUsers, -1)->Node, nullptr) << "a left message has no node";
  // The three entries from before were reused, none added.
  EXPECT_EQ(webUsers.Count(), 3u);
}
