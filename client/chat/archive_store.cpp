#include "client/chat/archive_store.h"

#include "client/chat/archive_time.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/storage/client_database.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <sqlite3.h>

#include <algorithm>

namespace zarvelin {

namespace {

// The columns of Messages and TempMessages, in ArchivedMessage's order.
#define ARCHIVE_COLUMNS                                                                            \
  "msgID, SendTime, SenderID, ReceiverID, Content, Length, FontName, FontColor, FonrSize, Bold, "  \
  "Italic, Underline, StrikeOut, Room"

// The rows of one conversation: ?1 the smaller and ?2 the larger of the two
// user ids (a pair in either direction has the same two), ?3 the last msgID.
// The terms are those of the index MessagesConversation, so the rows come
// as one index range in msgID order.
constexpr std::string_view kConversationWhere =
    " WHERE min(SenderID, ReceiverID) = ?1 AND max(SenderID, ReceiverID) = ?2"
    " AND msgID <= ?3";

std::string ConversationSql(std::string_view head, std::string_view tail) {
  std::string sql(head);
  sql += " FROM Messages";
  sql += kConversationWhere;
  sql += tail;
  return sql;
}

void BindConversation(Statement &st, const ArchiveResult &result) {
  st.Bind(1, std::min(result.OwnId, result.PeerId))
      .Bind(2, std::max(result.OwnId, result.PeerId))
      .Bind(3, result.LastMsgId);
}

// zv_archive_has(Content, Length, keyword GBK bytes): ArchiveHexContains.
void ArchiveHasFunction(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
  if (argc != 3) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const auto *hex = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
  const int hexBytes = sqlite3_value_bytes(argv[0]);
  const sqlite3_int64 length = sqlite3_value_int64(argv[1]);
  const auto *keyword = static_cast<const char *>(sqlite3_value_blob(argv[2]));
  const int keywordBytes = sqlite3_value_bytes(argv[2]);
  if (hex == nullptr || keyword == nullptr || keywordBytes <= 0) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  sqlite3_result_int(
      ctx, ArchiveHexContains(std::string_view(hex, static_cast<std::size_t>(hexBytes)), length,
                              std::string_view(keyword, static_cast<std::size_t>(keywordBytes)))
               ? 1
               : 0);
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

// A row of Messages as the worker inserts it.
struct PendingRow {
  std::string SendTime;
  std::int32_t SenderId = 0;
  std::int32_t ReceiverId = 0;
  std::string Content;
  std::int64_t Length = 0;
  std::string FontName;
  std::int32_t FontColor = 0;
  std::int32_t FontSize = 0;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  std::string Room;

  std::size_t Bytes() const {
    return sizeof(PendingRow) + SendTime.size() + Content.size() + FontName.size() + Room.size();
  }
};

// Worker thread: inserts the row, inside the worker's transaction.
void InsertRow(Database &db, const PendingRow &row) {
  Statement st = db.Prepare("INSERT INTO Messages (SendTime, SenderID, ReceiverID, Content, "
                            "Length, FontName, FontColor, FonrSize, Bold, Italic, Underline, "
                            "StrikeOut, Room) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.Bind(1, std::string_view(row.SendTime))
      .Bind(2, row.SenderId)
      .Bind(3, row.ReceiverId)
      .Bind(4, std::string_view(row.Content))
      .Bind(5, row.Length)
      .Bind(6, std::string_view(row.FontName))
      .Bind(7, row.FontColor)
      .Bind(8, row.FontSize)
      .Bind(9, row.Bold ? 1 : 0)
      .Bind(10, row.Italic ? 1 : 0)
      .Bind(11, row.Underline ? 1 : 0)
      .Bind(12, row.StrikeOut ? 1 : 0)
      .Bind(13, std::string_view(row.Room));
  st.Execute();
}

ArchiveWriteFailure ArchiveFailureOf(const KeptWriteFailure &kept) {
  ArchiveWriteFailure failure;
  failure.What = static_cast<ArchiveWriteFailure::Cause>(kept.What);
  failure.Detail = kept.Detail;
  failure.UnsavedRows = kept.UnsavedItems;
  return failure;
}

} // namespace

void RegisterArchiveKeywordTest(Database &db) {
  const int rc = sqlite3_create_function_v2(
      db.Handle(), "zv_archive_has", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
      nullptr, &ArchiveHasFunction, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    qDebug() << "archive: the keyword test is not available:" << sqlite3_errstr(rc);
  }
}

namespace {

std::int64_t MaxMsgId(Database &db, ArchiveResult::Table) {
  Statement st = db.Prepare("SELECT COALESCE(MAX(msgID), 0) FROM Messages");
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

namespace {

// Whether the text can hold the keyword at all, without decoding it: the
// keyword's upper-case digits stand somewhere in the hex, or the hex has a
// lower-case digit (a row written in lower case is decoded to be sure).
// Every decoded byte comes from two digits at an even offset, so a hit in
// the decoded text of an upper-case row is always a hit of the digits.
bool MayHoldKeyword(std::string_view contentHex, std::string_view keywordGbk) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  thread_local std::string digits;
  digits.clear();
  for (const char c : keywordGbk) {
    const auto b = static_cast<unsigned char>(c);
    digits.push_back(kDigits[b >> 4]);
    digits.push_back(kDigits[b & 0x0F]);
  }
  if (contentHex.find(digits) != std::string_view::npos) {
    return true;
  }
  return std::any_of(contentHex.begin(), contentHex.end(),
                     [](char c) { return c >= 'a' && c <= 'f'; });
}

} // namespace

bool ArchiveHexContains(std::string_view contentHex, std::int64_t length,
                        std::string_view keywordGbk) {
  if (keywordGbk.empty()) {
    return true;
  }
  // The plain bytes as ArchivedPlainGbk reads them: the first `length`, up
  // to the first NUL byte or the first pair that is not hex. A text holds at
  // most a record's 2548 bytes; a longer one is read whole all the same.
  const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
  const std::size_t pairs = std::min(wanted, contentHex.size() / 2);
  if (pairs < keywordGbk.size()) {
    return false;
  }
  // Most rows of a search hold no hit: they are passed over on their
  // digits, which is several times faster than decoding each.
  if (!MayHoldKeyword(contentHex.substr(0, 2 * pairs), keywordGbk)) {
    return false;
  }
  thread_local std::string plain;
  plain.clear();
  for (std::size_t i = 0; i < pairs; ++i) {
    const int hi = HexDigitValue(contentHex[2 * i]);
    const int lo = HexDigitValue(contentHex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      break;
    }
    const char byte = static_cast<char>(hi * 16 + lo);
    if (byte == '\0') {
      break;
    }
    plain.push_back(byte);
  }
  // Every hit of the bytes, kept only when it starts a character: the
  // characters are walked from the start (a GBK lead byte 0x81 to 0xFE takes
  // the byte after it along).
  std::size_t walked = 0;
  for (std::size_t at = plain.find(keywordGbk); at != std::string::npos;
       at = plain.find(keywordGbk, at + 1)) {
    while (walked < at) {
      const auto b = static_cast<unsigned char>(plain[walked]);
      walked += (b >= 0x81 && b <= 0xFE && walked + 1 < plain.size()) ? 2 : 1;
    }
    if (walked == at) {
      return true;
    }
  }
  return false;
}

std::string ArchiveWriteFailure::Text() const {
  std::string reason;
  switch (What) {
  case Cause::MissingTable:
    reason = "数据表丢失，且无法重新建立";
    break;
  case Cause::ReadOnly:
    reason = "数据库文件不可写";
    break;
  case Cause::DiskFull:
    reason = "磁盘空间已满";
    break;
  case Cause::TooManyUnsaved:
    reason = "未保存的记录太多，新的消息暂不保存";
    break;
  case Cause::Other:
    reason = "数据库出错";
    break;
  }
  if (!Detail.empty()) {
    reason += "（" + Detail + "）";
  }
  if (What != Cause::TooManyUnsaved) {
    reason += "。未保存的记录留在内存中，可以写入时自动补存。";
  }
  return "聊天记录保存失败：" + reason;
}

MessageArchive::MessageArchive(Database &db, std::mutex &archiveLock, std::string cipherKey,
                               NowFn now)
    : MessageArchive(db, archiveLock, std::move(cipherKey), std::move(now),
                     MessageArchiveOptions{}) {}

MessageArchive::MessageArchive(Database &db, std::mutex &archiveLock, std::string cipherKey,
                               NowFn now, MessageArchiveOptions options)
    : db_(db), lock_(archiveLock), key_(std::move(cipherKey)), now_(std::move(now)),
      options_(std::move(options)) {
  // The keyword test, for readers on this connection (tools and tests).
  RegisterArchiveKeywordTest(db_);
  worker_ = options_.Worker;
  if (worker_ == nullptr) {
    // An archive on its own (the tests, the benchmark) has a worker of its
    // own that answers through the Qt event loop.
    ownUi_ = std::make_unique<QtUiDispatcher>();
    DatabaseWorkerOptions wo;
    wo.RetryPause = options_.RetryPause;
    wo.MaxUnsavedBytes = options_.MaxUnsavedBytes;
    wo.ShutdownDrain = options_.ShutdownDrain;
    wo.RestoreTables = [](Database &conn) { RestoreMissingClientTables(conn); };
    auto open = options_.OpenWriter;
    const std::filesystem::path file = db_.Path();
    ownWorker_ = std::make_unique<DatabaseWorker>(
        *ownUi_, [open, file] { return open ? open(file) : Database(file); }, std::move(wo));
    worker_ = ownWorker_.get();
  }
  worker_->OnConnect([](Database &conn) { RegisterArchiveKeywordTest(conn); });
  AnswerScope::Token token = alive_.token();
  worker_->SetFailureHook([this, token](const KeptWriteFailure &kept) {
    if (!token.expired()) {
      ReportFailure(ArchiveFailureOf(kept));
    }
  });
}

MessageArchive::~MessageArchive() {
  // Its own worker writes the rows still waiting; a shared one is told to
  // report to nobody.
  if (ownWorker_ == nullptr) {
    worker_->SetFailureHook({});
  }
  ownWorker_.reset();
}

void MessageArchive::SetWriteFailureHook(WriteFailureHook hook) {
  options_.OnWriteFailure = std::move(hook);
}

void MessageArchive::ReportFailure(const ArchiveWriteFailure &failure) {
  qDebug() << "archive:" << failure.Text().c_str();
  if (options_.OnWriteFailure) {
    options_.OnWriteFailure(failure);
    return;
  }
  if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
    return;
  }
  // Not modal: the chat goes on while the box is up.
  auto *box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8("聊天记录保存失败"),
                              QString::fromStdString(failure.Text()), QMessageBox::Ok,
                              QApplication::activeWindow());
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

std::size_t MessageArchive::UnsavedRows() const {
  return worker_->UnsavedWrites();
}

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
  PendingRow row;
  row.SendTime = ArchiveSendTime(message.SendTime, Now());
  row.SenderId = message.SenderId;
  row.ReceiverId = message.ReceiverId;
  row.Content = std::move(content);
  row.Length = static_cast<std::int64_t>(plain.size());
  row.FontName = message.FontName;
  row.FontColor = message.FontColor;
  row.FontSize = message.FontSize;
  row.Bold = message.Bold;
  row.Italic = message.Italic;
  row.Underline = message.Underline;
  row.StrikeOut = message.StrikeOut;
  row.Room = ArchiveRoomText(message.Members);
  const std::size_t bytes = row.Bytes();
  if (!worker_->Keep([row = std::move(row)](Database &db) { InsertRow(db, row); }, bytes)) {
    qDebug() << "archive: row of" << message.SenderId << "to" << message.ReceiverId
             << "refused: too many rows wait unsaved";
    return false;
  }
  return true;
}

ArchiveResult ArchiveReader::OpenConversation(std::int32_t ownId, std::int32_t peerId) {
  ArchiveResult result;
  result.Source = ArchiveResult::Table::Messages;
  result.OwnId = ownId;
  result.PeerId = peerId;
  result.LastMsgId = MaxMsgId(db_, ArchiveResult::Table::Messages);
  return result;
}

ArchiveResult ArchiveReader::Search(const ArchiveSearch &search) {
  // The old program's scratch table holds nothing from here on.
  db_.Prepare("DELETE FROM TempMessages").Execute();

  ArchiveResult result;
  result.Source = ArchiveResult::Table::Search;
  result.OwnId = search.OwnId;
  result.PeerId = search.PeerId.value_or(0);
  result.LastMsgId = MaxMsgId(db_, ArchiveResult::Table::Messages);
  auto found = std::make_shared<std::vector<std::int64_t>>();
  result.Found = found;

  std::optional<std::string> keyword;
  if (KeywordHoldsMoreThanBlanks(search.Keyword)) {
    keyword = Utf8ToGbk(search.Keyword);
    if (GbkToUtf8(*keyword) != search.Keyword) {
      // A character GBK cannot hold: no stored text holds it either.
      return result;
    }
  }
  // ?1 own id (or the smaller id of the pair), ?2 the larger id of the
  // pair, ?3 time limit (or NULL), ?4 the keyword's GBK bytes (or NULL),
  // ?5 the last msgID.
  std::string sql = "SELECT msgID FROM Messages WHERE ";
  sql += search.PeerId ? "min(SenderID, ReceiverID) = ?1 AND max(SenderID, ReceiverID) = ?2"
                       : "(SenderID = ?1 OR ReceiverID = ?1)";
  sql += " AND msgID <= ?5 AND (?3 IS NULL OR SendTime > ?3)"
         " AND (?4 IS NULL OR zv_archive_has(Content, Length, ?4)) ORDER BY msgID";
  Statement st = db_.Prepare(sql);
  if (search.PeerId) {
    st.Bind(1, std::min(search.OwnId, *search.PeerId));
    st.Bind(2, std::max(search.OwnId, *search.PeerId));
  } else {
    st.Bind(1, search.OwnId);
    st.BindNull(2);
  }
  if (search.After) {
    st.Bind(3, std::string_view(*search.After));
  } else {
    st.BindNull(3);
  }
  if (keyword) {
    st.BindBlob(4, std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t *>(keyword->data()), keyword->size()));
  } else {
    st.BindNull(4);
  }
  st.Bind(5, result.LastMsgId);
  while (st.Step()) {
    found->push_back(st.ColumnInt64(0));
  }
  return result;
}

namespace {

// The rows of `ids` (ascending), in that order.
std::vector<ArchivedMessage> RowsByIds(Database &db, std::span<const std::int64_t> ids) {
  std::vector<ArchivedMessage> rows;
  if (ids.empty()) {
    return rows;
  }
  Statement st = db.Prepare("SELECT " ARCHIVE_COLUMNS " FROM Messages WHERE msgID = ?1");
  for (std::int64_t id : ids) {
    st.Reset();
    st.Bind(1, id);
    if (st.Step()) {
      rows.push_back(ReadRow(st));
    }
  }
  return rows;
}

std::span<const std::int64_t> FoundOf(const ArchiveResult &result) {
  if (!result.Found) {
    return {};
  }
  return *result.Found;
}

} // namespace

std::int64_t ArchiveReader::CountRows(const ArchiveResult &result) {
  if (result.Source == ArchiveResult::Table::Search) {
    return static_cast<std::int64_t>(FoundOf(result).size());
  }
  Statement st = db_.Prepare(ConversationSql("SELECT COUNT(*)", ""));
  BindConversation(st, result);
  st.Step();
  return st.ColumnInt64(0);
}

std::vector<ArchivedMessage> ArchiveReader::ReadRows(const ArchiveResult &result,
                                                     std::int64_t offset, std::int64_t limit) {
  offset = std::max<std::int64_t>(offset, 0);
  limit = std::max<std::int64_t>(limit, 0);
  if (result.Source == ArchiveResult::Table::Search) {
    const std::span<const std::int64_t> found = FoundOf(result);
    const auto from = static_cast<std::size_t>(
        std::min<std::int64_t>(offset, static_cast<std::int64_t>(found.size())));
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>(limit, static_cast<std::int64_t>(found.size() - from)));
    return RowsByIds(db_, found.subspan(from, count));
  }
  Statement st =
      db_.Prepare(ConversationSql("SELECT " ARCHIVE_COLUMNS, " ORDER BY msgID LIMIT ?4 OFFSET ?5"));
  BindConversation(st, result);
  st.Bind(4, limit).Bind(5, offset);
  std::vector<ArchivedMessage> rows;
  while (st.Step()) {
    rows.push_back(ReadRow(st));
  }
  return rows;
}

std::vector<ArchivedMessage> ArchiveReader::ReadRowsAfter(const ArchiveResult &result,
                                                          std::int64_t afterMsgId,
                                                          std::int64_t limit) {
  limit = std::max<std::int64_t>(limit, 0);
  if (result.Source == ArchiveResult::Table::Search) {
    const std::span<const std::int64_t> found = FoundOf(result);
    const auto from = static_cast<std::size_t>(
        std::upper_bound(found.begin(), found.end(), afterMsgId) - found.begin());
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>(limit, static_cast<std::int64_t>(found.size() - from)));
    return RowsByIds(db_, found.subspan(from, count));
  }
  Statement st = db_.Prepare(
      ConversationSql("SELECT " ARCHIVE_COLUMNS, " AND msgID > ?4 ORDER BY msgID LIMIT ?5"));
  BindConversation(st, result);
  st.Bind(4, afterMsgId).Bind(5, limit);
  std::vector<ArchivedMessage> rows;
  while (st.Step()) {
    rows.push_back(ReadRow(st));
  }
  return rows;
}

std::vector<ArchivedMessage> ArchiveReader::ReadRowsBefore(const ArchiveResult &result,
                                                           std::int64_t beforeMsgId,
                                                           std::int64_t limit) {
  limit = std::max<std::int64_t>(limit, 0);
  if (result.Source == ArchiveResult::Table::Search) {
    const std::span<const std::int64_t> found = FoundOf(result);
    const auto end = static_cast<std::size_t>(
        std::lower_bound(found.begin(), found.end(), beforeMsgId) - found.begin());
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(limit, static_cast<std::int64_t>(end)));
    return RowsByIds(db_, found.subspan(end - count, count));
  }
  Statement st = db_.Prepare(
      ConversationSql("SELECT " ARCHIVE_COLUMNS, " AND msgID < ?4 ORDER BY msgID DESC LIMIT ?5"));
  BindConversation(st, result);
  st.Bind(4, beforeMsgId).Bind(5, limit);
  std::vector<ArchivedMessage> rows;
  while (st.Step()) {
    rows.push_back(ReadRow(st));
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

void ArchiveReader::ForEachRow(const ArchiveResult &result,
                               const std::function<bool(const ArchivedMessage &)> &visit) {
  if (result.Source == ArchiveResult::Table::Search) {
    Statement st = db_.Prepare("SELECT " ARCHIVE_COLUMNS " FROM Messages WHERE msgID = ?1");
    for (std::int64_t id : FoundOf(result)) {
      st.Reset();
      st.Bind(1, id);
      if (st.Step() && !visit(ReadRow(st))) {
        return;
      }
    }
    return;
  }
  Statement st = db_.Prepare(ConversationSql("SELECT " ARCHIVE_COLUMNS, " ORDER BY msgID"));
  BindConversation(st, result);
  while (st.Step()) {
    if (!visit(ReadRow(st))) {
      return;
    }
  }
}

int ArchiveReader::DeleteRows(const ArchiveResult &result) {
  if (result.Source == ArchiveResult::Table::Search) {
    // The archive keeps the rows.
    return static_cast<int>(FoundOf(result).size());
  }
  Statement st = db_.Prepare(ConversationSql("DELETE", ""));
  BindConversation(st, result);
  std::lock_guard guard(lock_);
  return st.Execute();
}

} // namespace zarvelin
