#pragma once
// Test helpers of the message archive: a fresh client database in a
// temporary folder and messages as the senders build them.
#include "client/chat/archive_store.h"
#include "client/chat/archive_viewer.h"
#include "shared/storage/client_database.h"
#include "shared/storage/iso_time.h"
#include "tests/support/qt_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace zarvelin::archive_test {

// The people of the message manager tests: the own user and three contacts.
inline constexpr std::int32_t kOwn = 1001;
inline constexpr std::int32_t kBob = 1002;
inline constexpr std::int32_t kCarol = 1003;
inline constexpr std::int32_t kDave = 1004;

// A local time point, independent of the machine's time zone rules at the
// call (mktime is given the local fields).
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour = 0,
                                                       int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Runs `job` on the archive's database worker, after every row handed to
// the archive so far, and turns the Qt event loop until its answer is
// posted back.
template <typename R> R AskArchive(MessageArchive &archive, std::function<R(ArchiveReader &)> job) {
  std::optional<R> answer;
  AnswerScope scope;
  archive.Ask<R>(std::move(job), scope.token(), [&answer](R r) { answer = std::move(r); });
  EXPECT_TRUE(
      test::PumpQtUntil([&answer] { return answer.has_value(); }, std::chrono::seconds(30)));
  return answer ? std::move(*answer) : R{};
}

// The worker has run what was handed to it so far (a row whose write failed
// still waits).
inline void Settle(MessageArchive &archive) {
  AskArchive<bool>(archive, [](ArchiveReader &) { return true; });
}

// Turns the event loop until the viewer's answers came.
inline void Wait(const ArchiveViewer &v) {
  EXPECT_TRUE(test::PumpQtUntil([&v] { return !v.Waiting(); }, std::chrono::seconds(30)));
}

class TempFolder {
public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("zarvelin_archive_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path &Path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A client database with an archive whose clock stands at `Now`.
struct ArchiveFixture {
  TempFolder Folder;
  std::chrono::system_clock::time_point Now = LocalTime(2024, 6, 15, 12, 0, 0);
  Database Db{OpenClientDatabase(Folder.Path())};
  std::mutex Lock;
  MessageArchive Archive{Db, Lock, std::string(kDefaultStringCipherKey), [this] { return Now; }};

  // Counts on the worker, after the rows handed to the archive.
  std::int64_t Count(std::string_view sql) {
    return AskArchive<std::int64_t>(Archive, [q = std::string(sql)](ArchiveReader &reader) {
      Statement st = reader.Db().Prepare(q);
      st.Step();
      return st.ColumnInt64(0);
    });
  }
  // A reader on the fixture's own connection, after the worker settled.
  ArchiveReader Reader() {
    Settle(Archive);
    return ArchiveReader(Db, Lock);
  }
};

// A message as the chat window builds it: the text enciphered, the font set.
inline TChatMessage Message(std::int32_t sender, std::initializer_list<std::int32_t> members,
                            std::string_view text, std::string_view sendTime) {
  TChatMessage m;
  m.SendTime = std::string(sendTime);
  m.SenderId = sender;
  m.Members = *MakeChatMembers(members);
  m.FontName = "宋体";
  m.FontColor = 0x0080FF; // orange: red FF, green 80
  m.FontSize = 10;
  m.Italic = true;
  EncipherChatText(m, text);
  return m;
}

// Archives a two-member message between `sender` and `receiver` sent at `when`.
inline void Archive2(MessageArchive &archive, std::int32_t sender, std::int32_t receiver,
                     std::string_view text, std::chrono::system_clock::time_point when) {
  std::string iso = IsoDateTime(when);
  iso[10] = ' ';
  TChatMessage m = Message(sender, {sender, receiver}, text, iso);
  m.ReceiverId = receiver;
  ASSERT_TRUE(archive.SaveChatMessage(m));
}

} // namespace zarvelin::archive_test
