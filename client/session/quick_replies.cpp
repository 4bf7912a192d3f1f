/*
 * Stores a user's phrases in the LeaveWord table as hex of their GBK bytes plus a byte length, and
 * gives them back as UTF-8. Writes go through EncodeLeaveWordText and reads through
 * DecodeLeaveWordText, so the two must change together. Adding, editing, deleting and reading one
 * phrase are tied to the user id given at construction, while loading takes the id as an argument.
 * Loading a user with no phrases first tries to store the defaults, with a flag in an ini file
 * recording that this was done. Database errors are logged and become empty or false results.
 */
#include "client/session/quick_replies.h"

#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/storage/database.h"

#include <algorithm>
#include <limits>

#include <QDebug>

namespace zarvelin {

namespace {

constexpr const char *kSection = "LeaveWord";

void LogError(const char *step, const std::exception &e) {
  qDebug() << "LeaveWord:" << step << "failed:" << e.what();
}

// Checked before narrowing a 64-bit database value, which would otherwise silently turn into a
// different id or type.
bool FitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

} // namespace

TStoredText EncodeLeaveWordText(std::string_view utf8) {
  const std::string gbk = Utf8ToGbkCut(utf8, kLeaveWordCapacity);
  // The length counts GBK bytes, not UTF-8 bytes or hex digits: "你好" is 4 bytes in GBK, so it is
  // stored as 8 hex digits with length 4.
  return {BytesToHex(gbk), static_cast<std::int32_t>(gbk.size())};
}

std::string DecodeLeaveWordText(std::string_view hex, std::int64_t length) {
  const auto bytes = HexToBytes(hex);
  if (!bytes) {
    qDebug() << "LeaveWord: stored text is not hex";
    return {};
  }
  // The stored length is not relied on alone. A negative one becomes 0 and gives empty text, which
  // also keeps the cast to size_t valid; a length of 10 with 4 decoded bytes is cut to 4.
  const std::int64_t limit = std::min<std::int64_t>({std::max<std::int64_t>(length, 0),
                                                     static_cast<std::int64_t>(kLeaveWordCapacity),
                                                     static_cast<std::int64_t>(bytes->size())});
  return GbkToUtf8(CutGbk(*bytes, static_cast<std::size_t>(limit)));
}

TLeaveWord::TLeaveWord(Database &db, std::filesystem::path appDir, std::int32_t ownUserId)
    : db_(db), appDir_(std::move(appDir)), ownUserId_(ownUserId) {}

std::optional<std::int32_t> TLeaveWord::Add(std::string_view text, std::int32_t leWoType) {
  try {
    const TStoredText stored = EncodeLeaveWordText(text);
    Statement st = db_.Prepare(
        "INSERT INTO LeaveWord (LeWoText, LeWoType, UserID, length) VALUES (?1, ?2, ?3, ?4)");
    st.Bind(1, std::string_view(stored.Hex))
        .Bind(2, leWoType)
        .Bind(3, ownUserId_)
        .Bind(4, stored.Length);
    st.Execute();
    // Must follow the insert directly, because another insert on the same connection would replace
    // this value.
    const std::int64_t id = db_.LastInsertRowId();
    if (!FitsInt32(id)) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(id);
  } catch (const std::exception &e) {
    LogError("add", e);
    return std::nullopt;
  }
}

// False covers an id that does not exist, a phrase of another user and a database error alike. The
// phrase's type is left as it was.
bool TLeaveWord::Edit(std::int32_t id, std::string_view text) {
  try {
    const TStoredText stored = EncodeLeaveWordText(text);
    Statement st = db_.Prepare(
        "UPDATE LeaveWord SET LeWoText = ?1, length = ?2 WHERE ID = ?3 AND UserID = ?4");
    st.Bind(1, std::string_view(stored.Hex)).Bind(2, stored.Length).Bind(3, id).Bind(4, ownUserId_);
    return st.Execute() > 0;
  } catch (const std::exception &e) {
    LogError("edit", e);
    return false;
  }
}

bool TLeaveWord::Delete(std::int32_t id) {
  try {
    Statement st = db_.Prepare("DELETE FROM LeaveWord WHERE ID = ?1 AND UserID = ?2");
    st.Bind(1, id).Bind(2, ownUserId_);
    return st.Execute() > 0;
  } catch (const std::exception &e) {
    LogError("delete", e);
    return false;
  }
}

// An empty result does not tell a missing row from a failed read, undecodable hex or a phrase that
// is itself empty.
std::string TLeaveWord::GetText(std::int32_t id) {
  try {
    Statement st =
        db_.Prepare("SELECT LeWoText, length FROM LeaveWord WHERE ID = ?1 AND UserID = ?2");
    st.Bind(1, id).Bind(2, ownUserId_);
    if (!st.Step()) {
      return {};
    }
    return DecodeLeaveWordText(st.ColumnText(0), st.ColumnInt64(1));
  } catch (const std::exception &e) {
    LogError("read", e);
    return {};
  }
}

// Exceptions pass through to LoadForUser, which handles them. Ordering by ID keeps the rows in a
// stable order from one load to the next.
std::vector<TPhrase> TLeaveWord::Select(std::int32_t userId) {
  std::vector<TPhrase> rows;
  Statement st = db_.Prepare(
      "SELECT ID, LeWoText, LeWoType, length FROM LeaveWord WHERE UserID = ?1 ORDER BY ID");
  st.Bind(1, userId);
  while (st.Step()) {
    const std::int64_t id = st.ColumnInt64(0);
    const std::int64_t type = st.ColumnInt64(2);
    if (!FitsInt32(id) || !FitsInt32(type)) {
      qDebug() << "LeaveWord: row skipped, id or type out of range";
      continue;
    }
    rows.push_back({static_cast<std::int32_t>(id),
                    DecodeLeaveWordText(st.ColumnText(1), st.ColumnInt64(3)),
                    static_cast<std::int32_t>(type)});
  }
  return rows;
}

void TLeaveWord::SeedDefaults(std::int32_t userId) {
  IniFile ini(appDir_ / kLeaveWordIniPath);
  const std::string key = std::to_string(userId);
  // The flag is kept per user outside the database, so someone who has deleted every phrase does
  // not get the defaults back at the next load.
  if (ini.ReadBool(kSection, key, false)) {
    return;
  }
  // All five or none, so that a failure part-way leaves the user unmarked and
  // a later load tries again from the start.
  Transaction tx(db_);
  Statement st = db_.Prepare(
      "INSERT INTO LeaveWord (LeWoText, LeWoType, UserID, length) VALUES (?1, ?2, ?3, ?4)");
  for (const char *text : kDefaultQuickReplies) {
    const TStoredText stored = EncodeLeaveWordText(text);
    // One prepared statement serves all the inserts; it has to be reset after each execution
    // before new values can be bound.
    st.Reset();
    st.Bind(1, std::string_view(stored.Hex))
        .Bind(2, kQuickReply)
        .Bind(3, userId)
        .Bind(4, stored.Length);
    st.Execute();
  }
  tx.Commit();
  // Marked after the commit, so the flag is never set for rows that were not stored. If the write
  // fails, the stored rows themselves keep LoadForUser from seeding again while the user still has
  // any.
  ini.WriteBool(kSection, key, true);
  if (!ini.UpdateFile()) {
    qDebug() << "LeaveWord.ini could not be written:" << ini.Path().c_str();
  }
}

std::vector<TPhrase> TLeaveWord::LoadForUser(std::int32_t userId) {
  try {
    std::vector<TPhrase> rows = Select(userId);
    if (!rows.empty()) {
      return rows;
    }
    // A seeding failure is caught separately so that it does not abort the load; the second Select
    // then returns whatever the table holds, possibly nothing.
    try {
      SeedDefaults(userId);
    } catch (const std::exception &e) {
      LogError("storing the default quick replies", e);
    }
    return Select(userId);
  } catch (const std::exception &e) {
    LogError("load", e);
    return {};
  }
}

std::vector<TPhrase> TLeaveWord::LoadForUser(std::int32_t userId, std::int32_t leWoType) {
  // Filtering comes after the full load, so seeding depends on the user having no phrases of any
  // type. A user with phrases of other types alone gets an empty list here, not the defaults.
  std::vector<TPhrase> rows = LoadForUser(userId);
  std::erase_if(rows, [&](const TPhrase &p) { return p.LeWoType != leWoType; });
  return rows;
}

} // namespace zarvelin
