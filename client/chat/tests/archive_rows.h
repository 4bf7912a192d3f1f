#pragma once
// Test helper of the chat tests that check what was archived: every row of
// the Messages table in the order written, as sender, receiver and the
// plain text (UTF-8).
#include "client/chat/archive_store.h"
#include "shared/base/gbk.h"
#include "shared/storage/database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zarvelin::test {

struct ArchivedRow {
  std::int32_t Sender = 0;
  std::int32_t Receiver = 0;
  std::string Text;
  bool operator==(const ArchivedRow &) const = default;
};

// Waits until the archive's own thread has written what it was given, then
// reads the rows back.
inline std::vector<ArchivedRow> ReadArchivedRows(MessageArchive &archive, Database &db) {
  EXPECT_TRUE(archive.Flush(std::chrono::seconds(30)));
  std::vector<ArchivedRow> rows;
  auto q = db.Prepare("SELECT SenderId, ReceiverId, Content, Length FROM Messages ORDER BY msgID");
  while (q.Step()) {
    ArchivedMessage m;
    m.Content = q.ColumnText(2);
    m.Length = static_cast<std::int32_t>(q.ColumnInt64(3));
    rows.push_back({static_cast<std::int32_t>(q.ColumnInt64(0)),
                    static_cast<std::int32_t>(q.ColumnInt64(1)), GbkToUtf8(ArchivedPlainGbk(m))});
  }
  return rows;
}

} // namespace zarvelin::test
