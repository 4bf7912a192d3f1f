/*
 * Starts the whole client inside the test process and checks what the start leaves in its program
 * folder. Each test points that folder at a temporary directory through SetAppDirForTest and hands
 * back an empty path at the end. The Started hook receives the running client, copies what the
 * checks need into the test's locals and queues an exit with a chosen code, so RunClientProgram
 * returns and the checks can follow. Opening TfrmDM again on the same folder then stands for the
 * next start.
 */
#include "client/app/client.h"
#include "client/app/program.h"
#include "client/session/client_globals.h"
#include "client/session/data_module.h"
#include "client/session/session_core.h"
#include "shared/base/app_dir.h"

#include "tests/support/temp_dir.h"
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zarvelin;
namespace fs = std::filesystem;

TEST(ClientProgram, FreshAppDirGetsFoldersAndAPrivateDatabaseWithAllTables) {
  test::TempDir temp("zv_program");
  const fs::path &dir = temp.path();
  SetAppDirForTest(dir);

  std::vector<std::string> tables;
  fs::path program, core;
  TClientProgramHooks hooks;
  hooks.Started = [&](TZarvelinClient &client) {
    // ORDER BY makes the result comparable with the fixed, alphabetical list below; the version
    // table and SQLite's own tables are left out of it.
    auto q = client.Db().Prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'SchemaVersion' "
        "AND name NOT LIKE 'sqlite_%' ORDER BY name");
    while (q.Step()) {
      tables.push_back(q.ColumnText(0));
    }
    program = client.Globals().Folders.Program;
    core = client.Core().AppDir();
    // Ends before the login dialog would wait for an answer.
    QTimer::singleShot(0, [] { QApplication::exit(7); });
  };
  // 7 is the code the queued exit passes, so a match also shows that the hook ran.
  EXPECT_EQ(RunClientProgram(hooks), 7);
  EXPECT_EQ(tables, (std::vector<std::string>{"Automaticanswer", "FindUsers", "GroupUser",
                                              "LeaveWord", "LoginUsers", "Messages", "ReceUser",
                                              "RelaRemark", "TempMessages", "UserList"}));
  for (const char *sub : {"Cache", "UserPicture", "Pic", "sound", "help", "Head", "data"}) {
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/Client.db").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode; 0600 leaves reading and writing to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // One program folder for the whole client.
  EXPECT_EQ(program, dir);
  EXPECT_EQ(core, dir);

  // A second start from another working folder finds the same database.
  const fs::path before = fs::current_path();
  fs::current_path(fs::temp_directory_path());
  TfrmDM again(AppDir());
  auto q = again.ACon.Prepare("SELECT COUNT(*) FROM LoginUsers");
  ASSERT_TRUE(q.Step());
  EXPECT_EQ(q.ColumnInt64(0), 0);
  // The working folder belongs to the whole process, so later tests would inherit the change.
  fs::current_path(before);
  SetAppDirForTest({});
}

TEST(ClientProgram, ADamagedDatabaseIsMovedAsideTheUserToldOnceAndTheProgramRuns) {
  test::TempDir temp("zv_program3");
  const fs::path &dir = temp.path();
  SetAppDirForTest(dir);
  {
    // The inner scope destroys this connection before the file is cut.
    TfrmDM first(dir);
    auto ins = first.ACon.Prepare("INSERT INTO Messages (SenderID, Content) VALUES (1, ?)");
    // 300 rows of 600 bytes are 180,000 bytes of content, so cutting the file to a third takes
    // away real data.
    for (int i = 0; i < 300; ++i) {
      ins.Reset();
      ins.Bind(1, std::string(600, 'q')).Execute();
    }
  }
  const fs::path file = dir / "data/Client.db";
  fs::resize_file(file, fs::file_size(file) / 3);
  const auto truncatedSize = fs::file_size(file);

  std::vector<QString> notices;
  // Stays -1 unless the query yields a row, which sets a failed read apart from an empty table.
  std::int64_t rows = -1;
  fs::path moved;
  TClientProgramHooks hooks;
  hooks.Started = [&](TZarvelinClient &client) {
    moved = client.DataModule().MovedAside;
    auto q = client.Db().Prepare("SELECT COUNT(*) FROM Messages");
    if (q.Step()) {
      rows = q.ColumnInt64(0);
    }
    for (QWidget *w : QApplication::topLevelWidgets()) {
      if (auto *box = qobject_cast<QMessageBox *>(w); box != nullptr && box->isVisible()) {
        notices.push_back(box->text());
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_FALSE(box->isModal());
      }
    }
    QTimer::singleShot(0, [] { QApplication::exit(3); });
  };
  EXPECT_EQ(RunClientProgram(hooks), 3);
  EXPECT_EQ(rows, 0);
  ASSERT_FALSE(moved.empty());
  // The moved file still has its truncated size, so it was kept as found.
  EXPECT_EQ(fs::file_size(moved), truncatedSize);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].contains(QString::fromStdString(moved.string())))
      << notices[0].toStdString();
  EXPECT_TRUE(notices[0].contains(QString::fromUtf8("损坏")));

  // The next start opens the fresh file as it is and says nothing.
  TfrmDM again(dir);
  EXPECT_TRUE(again.MovedAside.empty());
  SetAppDirForTest({});
}
