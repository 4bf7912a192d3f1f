#include "client/chat/archive_store.h"

#include "client/chat/archive_time.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"

#include <QDebug>
#include <algorithm>

namespace zarvelin {

namespace {

// The columns of Messages and TempMessages, in ArchivedMessage's order.
#define ARCHIVE_COLUMNS                                                                            \
  "msgID, SendTime, SenderID, ReceiverID, Content, Length, FontName, FontColor, FonrSize, Bold, "  \
  "Italic, Underline, StrikeOut, Room"

// Parameters of every result query: ?1 own id, ?2 peer id, ?3 last msgID.
constexpr std::string_view kConversationWhere =
    " WHERE ((SenderID = ?1 AND ReceiverID = ?2) OR (SenderID = ?2 AND ReceiverID = ?1))"
    " AND msgID <= ?3";

std::string ResultSql(const ArchiveResult &result, std::string_view head, std::string_view tail) {
  std::string sql(head);
  if (result.Source == ArchiveResult::Table::Messages) {
    sql += " FROM Messages";
    sql += kConversationWhere;
  } else {
    // The whole table. ?1 and ?2 are bound but unused: SQLite numbers the
    // slots up to the highest one written.
    sql += " FROM TempMessages WHERE msgID <= ?3";
  }
  sql += tail;
  return sql;
}

void BindResult(Statement &st, const ArchiveResult &result) {
  st.Bind(1, result.OwnId).Bind(2, result.PeerId).Bind(3, result.LastMsgId);
}

ArchivedMessage ReadRow(const Statement &st) {
  ArchivedMessage row;
  row.MsgId = st.ColumnInt64(0);
  row.SendTime = st.ColumnText(1);
  row.SenderId = static_cast<std::int32_t>(st.ColumnInt64(2));
  row.ReceiverId = static_cast<std::int32_t>(st.ColumnInt64(3));
  row.Content = st.ColumnText(4);
  row.Length = static_cast<std::int32_t>(st.ColumnInt64(5));
  row.FontName = st.ColumnText(6);
  row.FontColor = static_cast<std::int32_t>(st.ColumnInt64(7));
  row.FontSize = static_cast<std::int32_t>(st.ColumnInt64(8));
  row.Bold = st.ColumnInt64(9) != 0;
  row.Italic = st.ColumnInt64(10) != 0;
  row.Underline = st.ColumnInt64(11) != 0;
  row.StrikeOut = st.ColumnInt64(12) != 0;
  row.Room = st.ColumnText(13);
  return row;
}

std::int64_t MaxMsgId(Database &db, ArchiveResult::Table table) {
  Statement st = db.Prepare(table == ArchiveResult::Table::Messages
                                ? "SELECT COALESCE(MAX(msgID), 0) FROM Messages"
                                : "SELECT COALESCE(MAX(msgID), 0) FROM TempMessages");
  st.Step();
  return st.ColumnInt64(0);
}

} // namespace

std::string ArchivedPlainGbk(const ArchivedMessage &row) {
  const std::size_t wanted = static_cast<std::size_t>(std::max<std::int32_t>(row.Length, 0));
  std::string out;
  for (std::size_t i = 0; i < wanted && 2 * i + 1 < row.Content.size(); ++i) {
    const int hi = HexDigitValue(row.Content[2 * i]);
    const int lo = HexDigitValue(row.Content[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      break;
    }
    const char byte = static_cast<char>(hi * 16 + lo);
    if (byte == '\0') {
      break;
    }
    out.push_back(byte);
  }
  return out;
}

std::string ArchiveRoomText(const TChatMembers &members) {
  std::string room;
  const auto ids = members.Ids();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    room += std::to_string(*it);
    room += ',';
  }
  return room;
}

bool KeywordHoldsMoreThanBlanks(std::string_view keyword) {
  return std::any_of(keyword.begin(), keyword.end(),
                     [](char c) { return static_cast<unsigned char>(c) > ' '; });
}

bool ArchiveTextContains(std::string_view plainGbk, std::string_view keywordUtf8) {
  return GbkToUtf8(plainGbk).find(keywordUtf8) != std::string::npos;
}

MessageArchive::MessageArchive(Database &db, std::mutex &archiveLock, std::string cipherKey,
                               NowFn now)
    : db_(db), lock_(archiveLock), key_(std::move(cipherKey)), now_(std::move(now)) {}

std::chrono::system_clock::time_point MessageArchive::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

bool MessageArchive::SaveChatMessage(const TChatMessage &message) {
  if (!message.Members.IsValid()) {
    qDebug() << "archive: message of" << message.SenderId << "not stored: member count"
             << message.Members.Count;
    return false;
  }
  const std::size_t n = ChatCipherBytes(message).size();
  const std::string plain = DecipherChatText(message, key_);
  std::string content = BytesToHex(plain);
  content.append(2 * (n - plain.size()), '0');
  const std::string sendTime = ArchiveSendTime(message.SendTime, Now());
  try {
    std::lock_guard guard(lock_);
    Statement st = db_.Prepare("INSERT INTO Messages (SendTime, SenderID, ReceiverID, Content, "
                               "Length, FontName, FontColor, FonrSize, Bold, Italic, Underline, "
                               "StrikeOut, Room) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.Bind(1, std::string_view(sendTime))
        .Bind(2, message.SenderId)
        .Bind(3, message.ReceiverId)
        .Bind(4, std::string_view(content))
        .Bind(5, static_cast<std::int64_t>(plain.size()))
        .Bind(6, std::string_view(message.FontName))
        .Bind(7, message.FontColor)
        .Bind(8, message.FontSize)
        .Bind(9, message.Bold ? 1 : 0)
        .Bind(10, message.Italic ? 1 : 0)
        .Bind(11, message.Underline ? 1 : 0)
        .Bind(12, message.StrikeOut ? 1 : 0)
        .Bind(13, std::string_view(ArchiveRoomText(message.Members)));
    st.Execute();
    return true;
  } catch (const DatabaseError &e) {
    qDebug() << "archive: message of" << message.SenderId << "to" << message.ReceiverId
             << "not stored:" << e.what();
    return false;
  }
}

ArchiveResult MessageArchive::OpenConversation(std::int32_t ownId, std::int32_t peerId) {
  ArchiveResult result;
  result.Source = ArchiveResult::Table::Messages;
  result.OwnId = ownId;
  result.PeerId = peerId;
  result.LastMsgId = MaxMsgId(db_, ArchiveResult::Table::Messages);
  return result;
}

ArchiveResult MessageArchive::Search(const ArchiveSearch &search) {
  Transaction tx(db_);
  db_.Prepare("DELETE FROM TempMessages").Execute();
  // ?1 own id, ?2 peer id (or NULL), ?3 time limit (or NULL).
  Statement copy = db_.Prepare(
      "INSERT INTO TempMessages (" ARCHIVE_COLUMNS ") SELECT " ARCHIVE_COLUMNS " FROM Messages"
      " WHERE (CASE WHEN ?2 IS NULL THEN (SenderID = ?1 OR ReceiverID = ?1)"
      " ELSE ((SenderID = ?1 AND ReceiverID = ?2) OR (SenderID = ?2 AND ReceiverID = ?1)) END)"
      " AND (?3 IS NULL OR SendTime > ?3) ORDER BY msgID");
  copy.Bind(1, search.OwnId);
  if (search.PeerId) {
    copy.Bind(2, *search.PeerId);
  } else {
    copy.BindNull(2);
  }
  if (search.After) {
    copy.Bind(3, std::string_view(*search.After));
  } else {
    copy.BindNull(3);
  }
  copy.Execute();

  if (KeywordHoldsMoreThanBlanks(search.Keyword)) {
    std::vector<std::int64_t> misses;
    Statement rows = db_.Prepare("SELECT msgID, Content, Length FROM TempMessages");
    while (rows.Step()) {
      ArchivedMessage row;
      row.Content = rows.ColumnText(1);
      row.Length = static_cast<std::int32_t>(rows.ColumnInt64(2));
      if (!ArchiveTextContains(ArchivedPlainGbk(row), search.Keyword)) {
        misses.push_back(rows.ColumnInt64(0));
      }
    }
    Statement drop = db_.Prepare("DELETE FROM TempMessages WHERE msgID = ?");
    for (std::int64_t id : misses) {
      drop.Reset();
      drop.Bind(1, id);
      drop.Execute();
    }
  }

  ArchiveResult result;
  result.Source = ArchiveResult::Table::TempMessages;
  result.OwnId = search.OwnId;
  result.PeerId = search.PeerId.value_or(0);
  result.LastMsgId = MaxMsgId(db_, ArchiveResult::Table::TempMessages);
  tx.Commit();
  return result;
}

std::int64_t MessageArchive::CountRows(const ArchiveResult &result) {
  Statement st = db_.Prepare(ResultSql(result, "SELECT COUNT(*)", ""));
  BindResult(st, result);
  st.Step();
  return st.ColumnInt64(0);
}

std::vector<ArchivedMessage> MessageArchive::ReadRows(const ArchiveResult &result,
                                                      std::int64_t offset, std::int64_t limit) {
  Statement st = db_.Prepare(
      ResultSql(result, "SELECT " ARCHIVE_COLUMNS, " ORDER BY msgID LIMIT ?4 OFFSET ?5"));
  BindResult(st, result);
  st.Bind(4, std::max<std::int64_t>(limit, 0)).Bind(5, std::max<std::int64_t>(offset, 0));
  std::vector<ArchivedMessage> rows;
  while (st.Step()) {
    rows.push_back(ReadRow(st));
  }
  return rows;
}

void MessageArchive::ForEachRow(const ArchiveResult &result,
                                const std::function<bool(const ArchivedMessage &)> &visit) {
  Statement st = db_.Prepare(ResultSql(result, "SELECT " ARCHIVE_COLUMNS, " ORDER BY msgID"));
  BindResult(st, result);
  while (st.Step()) {
    if (!visit(ReadRow(st))) {
      return;
    }
  }
}

int MessageArchive::DeleteRows(const ArchiveResult &result) {
  Statement st = db_.Prepare(ResultSql(result, "DELETE", ""));
  BindResult(st, result);
  if (result.Source == ArchiveResult::Table::Messages) {
    std::lock_guard guard(lock_);
    return st.Execute();
  }
  return st.Execute();
}

} // namespace zarvelin
