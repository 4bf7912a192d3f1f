#pragma once
// Test helper of the chat tests that check what was archived: every row of
// the Messages table in the order written, as sender, receiver and the
// plain text (UTF-8).
#include "client/chat/archive_store.h"
#include "shared/base/gbk.h"
#include "shared/storage/database.h"
#include "tests/support/qt_pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin::test {

struct ArchivedRow {
  std::int32_t Sender = 0;
  std::int32_t Receiver = 0;
  std::string Text;
  bool operator==(const ArchivedRow &) const = default;
};

// Reads the rows back on the archive's database worker, after what it was
// given, and turns the Qt event loop until they are posted back.
inline std::vector<ArchivedRow> ReadArchivedRows(MessageArchive &archive) {
  std::optional<std::vector<ArchivedRow>> answer;
  AnswerScope scope;
  archive.Ask<std::vector<ArchivedRow>>(
      [](ArchiveReader &reader) {
        std::vector<ArchivedRow> rows;
        auto q = reader.Db().Prepare(
            "SELECT SenderId, ReceiverId, Content, Length FROM Messages ORDER BY msgID");
        while (q.Step()) {
          ArchivedMessage m;
          m.Content = q.ColumnText(2);
          m.Length = static_cast<std::int32_t>(q.ColumnInt64(3));
          rows.push_back({static_cast<std::int32_t>(q.ColumnInt64(0)),
                          static_cast<std::int32_t>(q.ColumnInt64(1)),
                          GbkToUtf8(ArchivedPlainGbk(m))});
        }
        return rows;
      },
      scope.token(), [&answer](std::vector<ArchivedRow> rows) { answer = std::move(rows); });
  EXPECT_TRUE(PumpQtUntil([&answer] { return answer.has_value(); }, std::chrono::seconds(30)));
  return answer.value_or(std::vector<ArchivedRow>{});
}

} // namespace zarvelin::test
