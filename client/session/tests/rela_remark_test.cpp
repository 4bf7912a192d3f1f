// The private notes on contacts (RelaRemark), the note page of the
// user-information window, and the validation and group-name windows.
#include "client/session/forms/user_info_form.h"
#include "client/session/forms/validate_form.h"
#include "client/session/rela_remark.h"
#include "client/session/tests/contact_list_test_support.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/storage/client_database.h"
#include "test_artifacts.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

using namespace zarvelin;
using namespace zarvelin::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kOwner = kAlice;

// Gives an empty directory named after the label, the process and the running test, so neither
// parallel programs nor other tests collide in it. Call it only while a test runs, because
// current_test_info() is null otherwise. Leftovers of an earlier run are removed first; removing
// the directory afterwards is the caller's task.
fs::path FreshDir(const std::string &what) {
  fs::path dir =
      fs::temp_directory_path() / ("zv_remark_" + what + "_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// One row as it lies in the table, before decoding. hex holds the note's GBK bytes as hex digits
// and length their number, so hex is twice as long as length says.
struct RemarkRow {
  std::int64_t rela;
  std::int64_t user;
  std::string nickname;
  std::int64_t cooperate;
  std::string hex;
  std::string addTime;
  std::int64_t length;
  friend bool operator==(const RemarkRow &, const RemarkRow &) = default;
};

class RelaRemarkTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = FreshDir("db");
    db_ = std::make_unique<Database>(OpenClientDatabase(dir_));
  }
  void TearDown() override {
    // The database is closed before its files are removed.
    db_.reset();
    fs::remove_all(dir_);
  }
  // Reads the table with plain SQL and not through TRelaRemark, so a mistake made alike in saving
  // and loading cannot hide. The columns must stay in the order of RemarkRow's members, which are
  // filled by position.
  std::vector<RemarkRow> Rows() {
    std::vector<RemarkRow> rows;
    Statement st = db_->Prepare("SELECT RelaID, UserID, RelaNickname, Cooperate, Remark, AddTime, "
                                "length FROM RelaRemark ORDER BY rowid");
    while (st.Step()) {
      rows.push_back({st.ColumnInt64(0), st.ColumnInt64(1), st.ColumnText(2), st.ColumnInt64(3),
                      st.ColumnText(4), st.ColumnText(5), st.ColumnInt64(6)});
    }
    return rows;
  }

  fs::path dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(RelaRemarkTest, FirstSaveInsertsSecondUpdatesPerOwner) {
  TRelaRemark mine(*db_, kOwner, "2026-12-17");
  EXPECT_FALSE(mine.Exists(kBob));
  EXPECT_FALSE(mine.Load(kBob).has_value());

  ASSERT_TRUE(mine.Save({kBob, "鲍勃(先生)", 2, "你好"}));
  EXPECT_TRUE(mine.Exists(kBob));
  // 你好 is C4E3 BAC3 in GBK: 4 bytes, hence length 4 and 8 hex digits. The date is the one given to
  // the constructor.
  ASSERT_EQ(Rows(),
            (std::vector<RemarkRow>{{kBob, kOwner, "鲍勃(先生)", 2, "C4E3BAC3", "2026-12-17", 4}}));

  // The second save changes mark, note and length of the same row; the
  // nickname and the date of the first stay.
  ASSERT_TRUE(mine.Save({kBob, "别的名字", 4, "abc"}));
  ASSERT_EQ(Rows(),
            (std::vector<RemarkRow>{{kBob, kOwner, "鲍勃(先生)", 4, "616263", "2026-12-17", 3}}));
  EXPECT_EQ(mine.Load(kBob), (TRemark{kBob, "鲍勃(先生)", 4, "abc"}));

  // Another owner of the same installation has rows of his own.
  TRelaRemark other(*db_, 2000, "2026-12-18");
  // A row belongs to a pair of owner and contact, so the note on the same contact is not visible
  // to owner 2000.
  EXPECT_FALSE(other.Exists(kBob));
  ASSERT_TRUE(other.Save({kBob, "b", 1, "x"}));
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(mine.Load(kBob)->Remark, "abc");
}

TEST_F(RelaRemarkTest, LongNoteStoredAsItsFirst511Bytes) {
  TRelaRemark mine(*db_, kOwner);
  // 600 bytes of ASCII: the first 511 are kept.
  ASSERT_TRUE(mine.Save({kBob, "b", 1, std::string(600, 'a')}));
  std::vector<RemarkRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].length, 511);
  EXPECT_EQ(rows[0].hex, BytesToHex(std::string(511, 'a')));
  EXPECT_EQ(mine.Load(kBob)->Remark, std::string(511, 'a'));
  // 300 Chinese characters (600 GBK bytes): cut on a character boundary at
  // 510 bytes, never half a character.
  std::string chinese;
  for (int i = 0; i < 300; ++i) {
    chinese += "汉";
  }
  ASSERT_TRUE(mine.Save({kBob, "b", 1, chinese}));
  rows = Rows();
  EXPECT_EQ(rows[0].length, 510);
  EXPECT_EQ(rows[0].hex.size(), 1020u);
  // 510 GBK bytes are 255 characters of 2 bytes. Load gives UTF-8, where each of them takes 3
  // bytes, so the expected text is the first 765 bytes of the input.
  EXPECT_EQ(mine.Load(kBob)->Remark, chinese.substr(0, 255 * 3));
  // Upper-case hex digits.
  EXPECT_EQ(rows[0].hex.substr(0, 4), "BABA");
}

TEST_F(RelaRemarkTest, StoredRowsThatDoNotDecodeGiveAnEmptyNote) {
  // The row is written by plain SQL to hold what Save would not produce: a note with an odd number
  // of characters that are no hex digits, and a mark of 9.
  Statement st = db_->Prepare("INSERT INTO RelaRemark (RelaID, UserID, RelaNickname, Cooperate, "
                              "Remark, AddTime, length) VALUES (?1, ?2, 'n', 9, 'XYZ', '', 3)");
  st.Bind(1, kBob).Bind(2, kOwner);
  st.Execute();
  TRelaRemark mine(*db_, kOwner);
  const auto loaded = mine.Load(kBob);
  // An unreadable note still counts as a row found; an empty result is kept for a contact without
  // a row.
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Remark, "");
  EXPECT_EQ(loaded->Cooperate, kCooperateNone); // a mark out of range: none
  // A length beyond the stored bytes reads only what is there.
  EXPECT_EQ(DecodeRemark("616263", 400), "abc");
  EXPECT_EQ(DecodeRemark("616263", -1), "");
}

TEST_F(RelaRemarkTest, SaveFailsWhenTheTableIsGone) {
  // Dropped before the object is made, so the constructor has to work without the table too. Both
  // calls report the database error by their result, and no exception reaches the caller.
  db_->Exec("DROP TABLE RelaRemark");
  TRelaRemark mine(*db_, kOwner);
  EXPECT_FALSE(mine.Save({kBob, "b", 1, "x"}));
  EXPECT_FALSE(mine.Load(kBob).has_value());
}

// The marks just outside the range, 0 and 5, become kCooperateNone. The note is cut to 511 bytes
// here already, the same limit that Save keeps.
TEST(RemarkOfPage, EmptyNoteBecomesOneBlankAndMarksAreChecked) {
  EXPECT_EQ(RemarkOfPage(7, "n", 3, ""), (TRemark{7, "n", 3, " "}));
  EXPECT_EQ(RemarkOfPage(7, "n", 0, "x").Cooperate, kCooperateNone);
  EXPECT_EQ(RemarkOfPage(7, "n", 5, "x").Cooperate, kCooperateNone);
  EXPECT_EQ(RemarkOfPage(7, "n", 4, std::string(600, 'z')).Remark, std::string(511, 'z'));
}

TEST(SexTitle, Table) {
  const std::pair<const char *, const char *> cases[] = {
      {"男", "先生"}, {"女", "女士"}, {"", "先生/女士"}, {"保密", "先生/女士"}, {"x", "先生/女士"}};
  for (const auto &[sex, title] : cases) {
    EXPECT_EQ(SexTitle(sex), title) << sex;
  }
}

TEST(ContactPicturePath, OwnPictureElseTheDefault) {
  const fs::path dir = FreshDir("pic");
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // lookup. Its content is no bitmap: the choice depends on the file's existence, not on what is
  // in it.
  std::ofstream(dir / "bob01.bmp") << "x";
  EXPECT_EQ(ContactPicturePath(dir, "bob01"), dir / "bob01.bmp");
  // The default picture does not exist in this directory either; its path is returned without a
  // look at the disk.
  EXPECT_EQ(ContactPicturePath(dir, "carol01"), dir / "zarvelin.bmp");
  EXPECT_EQ(ContactPicturePath(dir, ""), dir / "zarvelin.bmp");
  // A name that is no picture name never picks a path.
  EXPECT_EQ(ContactPicturePath(dir, "../bob01"), dir / "zarvelin.bmp");
  fs::remove_all(dir);
}

TEST(ContactInfoView, ProfileOfAContact) {
  TUserItem bob;
  bob.UserId = kBob;
  bob.NickName = "鲍勃";
  bob.Sex = "保密";
  bob.Signature = "sig";
  bob.Province = "浙江";
  bob.City = "杭州";
  bob.Telephone = "1";
  bob.Mobile = "2";
  bob.Email = "b@x.org";
  bob.RegisterTime = "2020-01-01";
  const TUserInfoView v = ContactInfoViewOf(bob);
  EXPECT_EQ(v.Nickname, "鲍勃(先生/女士)");
  EXPECT_EQ(v.RelaName, "鲍勃(先生/女士)");
  EXPECT_EQ(v.Caption, "鲍勃个人资料");
  EXPECT_EQ(v.Address, "浙江 杭州");
  // The names of the view's fields do not tell their content: Phone takes the telephone, Auth the
  // mobile number and Credit the e-mail. The values all differ, so a mix-up would show.
  EXPECT_EQ(v.Phone, "1");
  EXPECT_EQ(v.Auth, "2");
  EXPECT_EQ(v.Credit, "b@x.org");
  EXPECT_EQ(v.RegTime, "2020-01-01");
  EXPECT_TRUE(v.RemarkTabVisible);
}

// A store that answers when the test says so.
class FakeRemarks final : public TRemarkStore {
public:
  // Nothing is answered here; the test calls pendingLoad when it wants the answer to arrive. A
  // further Load replaces the callback, so a test that needs the earlier one has to copy it first.
  void Load(std::int32_t owner, std::int32_t rela,
            std::function<void(std::optional<TRemark>)> done) override {
    loads.push_back({owner, rela});
    pendingLoad = std::move(done);
  }
  void Save(std::int32_t owner, const TRemark &remark, std::function<void(bool)> done) override {
    saved.push_back({owner, remark});
    pendingSave = std::move(done);
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> loads;
  std::vector<std::pair<std::int32_t, TRemark>> saved;
  std::function<void(std::optional<TRemark>)> pendingLoad;
  std::function<void(bool)> pendingSave;
};

TUserItem Bob() {
  TUserItem bob;
  bob.UserId = kBob;
  bob.NickName = "鲍勃";
  bob.Sex = "男";
  bob.Province = "p";
  bob.City = "c";
  return bob;
}

TEST(UserInfoNotePage, LoadsShowsAndSavesTheNote) {
  FakeRemarks store;
  TfrmUserInfo form;
  std::vector<std::string> messages;
  form.ShowMessage = [&](const std::string &m) { messages.push_back(m); };
  form.ShowContactInfo(Bob(), QImage(), &store, kOwner);
  EXPECT_EQ(form.windowTitle(), QStringLiteral("鲍勃个人资料"));
  EXPECT_EQ(form.edtNickname->text(), QStringLiteral("鲍勃(先生)"));
  EXPECT_EQ(form.lblRelaName->text(), QStringLiteral("鲍勃(先生)"));
  EXPECT_EQ(form.edtAddress->text(), QStringLiteral("p c"));
  EXPECT_TRUE(form.PageControl1->isTabVisible(form.PageControl1->indexOf(form.TabSheet2)));
  ASSERT_EQ(store.loads, (std::vector<std::pair<std::int32_t, std::int32_t>>{{kOwner, kBob}}));

  // Marks count from 1 and the buttons from 0, so mark 3 ticks RB[2]. The tags in the note must
  // appear as typed and not be taken as formatting.
  store.pendingLoad(TRemark{kBob, "鲍勃(先生)", 3, "<b>note</b>"});
  EXPECT_TRUE(form.RB[2]->isChecked());
  EXPECT_EQ(form.memRemark->toPlainText(), QStringLiteral("<b>note</b>"));
  zarvelin::testing::SaveWindowPicture(form, "user_info_profile");
  form.PageControl1->setCurrentWidget(form.TabSheet2);
  zarvelin::testing::SaveWindowPicture(form, "user_info_note");

  // An emptied note is saved as one blank with the ticked mark.
  form.memRemark->clear();
  form.RB[1]->setChecked(true);
  form.btnModify->click();
  ASSERT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(store.saved[0].first, kOwner);
  // The nickname saved is the contact's plain one, without the title that the loaded note and the
  // window show. RB[1] gives mark 2.
  EXPECT_EQ(store.saved[0].second, (TRemark{kBob, "鲍勃", 2, " "}));
  EXPECT_EQ(form.memRemark->toPlainText(), QStringLiteral(" "));
  // The same callback is called twice to see both messages; a real store would answer a save once.
  store.pendingSave(true);
  store.pendingSave(false);
  EXPECT_EQ(messages, (std::vector<std::string>{kRemarkSavedText, kRemarkFailedText}));
}

TEST(UserInfoNotePage, AnswersForAnEarlierPersonAreDropped) {
  FakeRemarks store;
  TfrmUserInfo form;
  form.ShowContactInfo(Bob(), QImage(), &store, kOwner);
  // Bob's answer is held back until the window shows someone else. Taken over then, it would put
  // his note and mark under the wrong person.
  auto late = store.pendingLoad;
  // A search result's details: the note page hidden, nothing loaded.
  TUserInfoView found;
  found.ContactId = 77;
  found.Nickname = "carol";
  found.RemarkTabVisible = false;
  found.StayOnTop = true;
  form.ShowView(found, QImage());
  late(TRemark{kBob, "x", 4, "stale"});
  EXPECT_TRUE(form.memRemark->toPlainText().isEmpty());
  EXPECT_TRUE(form.RB[0]->isChecked());
  EXPECT_FALSE(form.PageControl1->isTabVisible(form.PageControl1->indexOf(form.TabSheet2)));
  EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(form.windowTitle(), QStringLiteral("用户信息"));
  // Without a store, "修改" fails at once.
  std::vector<std::string> messages;
  form.ShowMessage = [&](const std::string &m) { messages.push_back(m); };
  // The store given for Bob must be forgotten by now: had the save gone to it, no message would
  // come until the test called pendingSave.
  form.btnModifyClick();
  EXPECT_EQ(messages, (std::vector<std::string>{kRemarkFailedText}));
}

TEST(RemarkWorker, RunsOffTheUiThreadAndAnswersThere) {
  const fs::path dir = FreshDir("worker");
  ManualUiDispatcher ui;
  // The directory is copied into the function, which therefore does not depend on the local
  // variable when the worker calls it.
  DatabaseWorker database(ui, [dir] { return OpenClientDatabase(dir); });
  {
    TRemarkWorker worker(database);
    std::optional<bool> saved;
    worker.Save(kOwner, TRemark{kBob, "n", 3, "hello"}, [&](bool ok) { saved = ok; });
    // Waits until the answer is queued, so the next check shows that it is ready but has not run.
    ASSERT_TRUE(ui.WaitForPending(1));
    EXPECT_FALSE(saved.has_value()); // only the UI thread runs the answer
    ui.RunPending();
    EXPECT_EQ(saved, true);
    // The outer optional tells whether the answer came, the inner one whether a note was found.
    std::optional<std::optional<TRemark>> loaded;
    worker.Load(kOwner, kBob, [&](std::optional<TRemark> r) { loaded = r; });
    ASSERT_TRUE(ui.WaitForPending(1));
    ui.RunPending();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, (TRemark{kBob, "n", 3, "hello"}));
    // An answer still queued when the store goes is dropped.
    worker.Load(kOwner, kBob, [&](std::optional<TRemark>) { FAIL() << "ran after the store"; });
    // Without this wait the worker might go before the answer is queued, and the case of a queued
    // answer would not be tested.
    ASSERT_TRUE(ui.WaitForPending(1));
  }
  ui.RunPending();
  fs::remove_all(dir);
}

TEST(ValidateForm, AnswerCutOnACharacterBoundary) {
  // The outer optional is filled once the window has answered; the inner one is empty after a
  // cancel.
  std::optional<std::optional<TValidationAnswer>> answer;
  TfrmValidate *form = OpenValidateForm(nullptr, "<i>bob</i>", {"我的好友", "同事"},
                                        [&](std::optional<TValidationAnswer> a) { answer = a; });
  EXPECT_EQ(form->windowTitle(), QStringLiteral("验证信息"));
  EXPECT_EQ(form->lblName->textFormat(), Qt::PlainText);
  EXPECT_EQ(form->lblName->text(), QStringLiteral("<i>bob</i>"));
  // 60 bytes: 25 Chinese characters (50 bytes) and 10 letters.
  std::string text;
  for (int i = 0; i < 25; ++i) {
    text += "验";
  }
  // The leading letter makes the characters start on odd offsets, so the limit of 50 bytes falls
  // inside one of them.
  form->memValidate->setPlainText(QString::fromStdString("a" + text + "bcdefghij"));
  form->CBGroup->setCurrentIndex(1);
  zarvelin::testing::SaveWindowPicture(*form, "validate_form");
  form->btnOK->click();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  // 1 + 24 x 2 = 49 bytes: the 25th character would pass 50.
  EXPECT_EQ((*answer)->Text, "a" + text.substr(0, 24 * 3));
  EXPECT_EQ((*answer)->GroupName, "同事");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(ValidateForm, CancelAndDestructionAnswerNothingOnce) {
  int calls = 0;
  // Starts filled, so that the empty answer of the cancel button can be told from no answer.
  std::optional<TValidationAnswer> last{TValidationAnswer{}};
  TfrmValidate *form =
      OpenValidateForm(nullptr, "bob", {}, [&](std::optional<TValidationAnswer> a) {
        ++calls;
        last = a;
      });
  form->btnCancel->click();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(last.has_value());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  calls = 0;
  form = OpenValidateForm(nullptr, "bob", {}, [&](std::optional<TValidationAnswer>) { ++calls; });
  // Deleted without a click, the window still answers, so whoever opened it is not left waiting.
  delete form;
  EXPECT_EQ(calls, 1);
}

TEST(EditGroupForm, NameCutTo20BytesUntrimmed) {
  std::optional<std::optional<std::string>> answer;
  TfrmEditGroup *form =
      OpenEditGroupForm(nullptr, "老朋友", [&](std::optional<std::string> a) { answer = a; });
  EXPECT_EQ(form->windowTitle(), QStringLiteral("请输入组名"));
  EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(form->edtGroupName->text(), QStringLiteral("老朋友"));
  // 25 bytes with blanks on both ends: the first 20, blanks kept.
  form->edtGroupName->setText(QStringLiteral("  abcdefghijklmnopqrstu  "));
  // The two leading blanks count towards the limit, which leaves room for 18 letters, a to r.
  EXPECT_EQ(form->Group().GroupName, "  abcdefghijklmnopqr");
  zarvelin::testing::SaveWindowPicture(*form, "edit_group_form");
  form->btnOK->click();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::optional<std::string>("  abcdefghijklmnopqr"));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // Cleared so that the answer of the first window cannot pass for that of the second.
  answer.reset();
  form = OpenEditGroupForm(nullptr, "x", [&](std::optional<std::string> a) { answer = a; });
  form->btnCancel->click();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
