#include "client/chat/archive_store.h"

#include "client/chat/archive_time.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/storage/client_database.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// How long one attempt of the writer waits for another connection's write
// lock before it looks at its queue again (a stop, a flush).
constexpr int kWriterBusyMs = 250;
// The most rows written in one transaction.
constexpr std::size_t kWriterBatch = 200;
// The pause between attempts while the destruction drains a failing queue.
constexpr std::chrono::milliseconds kDrainRetryPause{100};

// A row of Messages as the writer inserts it.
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

bool IsMissingTable(const DatabaseError &e) {
  return std::string_view(e.what()).find("no such table") != std::string_view::npos;
}

ArchiveWriteFailure::Cause CauseOf(const DatabaseError &e) {
  using Cause = ArchiveWriteFailure::Cause;
  if (IsMissingTable(e)) {
    return Cause::MissingTable;
  }
  switch (e.Code() & 0xFF) {
  case SQLITE_READONLY:
  case SQLITE_PERM:
    return Cause::ReadOnly;
  case SQLITE_FULL:
    return Cause::DiskFull;
  default:
    return Cause::Other;
  }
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
    const int hi = HexDigit(row.Content[2 * i]);
    const int lo = HexDigit(row.Content[2 * i + 1]);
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

// The writer thread and the queue it works through. Every member but the
// connection is guarded by m_; the connection belongs to the writer thread.
class MessageArchive::Writer {
public:
  using Report = std::function<void(const ArchiveWriteFailure &)>;

  Writer(std::filesystem::path file, std::mutex &archiveLock, const MessageArchiveOptions &options,
         Report report)
      : file_(std::move(file)), archiveLock_(archiveLock), options_(options),
        report_(std::move(report)), thread_([this] { Run(); }) {}

  ~Writer() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
      stopDeadline_ = std::chrono::steady_clock::now() + options_.ShutdownDrain;
    }
    wake_.notify_all();
    thread_.join();
  }

  // UI thread.
  bool Add(PendingRow row) {
    std::unique_lock lk(m_);
    if (bytes_ + row.Bytes() > options_.MaxUnsavedBytes) {
      ArchiveWriteFailure failure;
      failure.What = ArchiveWriteFailure::Cause::TooManyUnsaved;
      failure.UnsavedRows = queue_.size();
      const bool first = reported_.insert(failure.What).second;
      lk.unlock();
      qDebug() << "archive: row of" << row.SenderId << "to" << row.ReceiverId
               << "refused:" << failure.UnsavedRows << "rows wait unsaved";
      if (first) {
        report_(failure);
      }
      return false;
    }
    bytes_ += row.Bytes();
    queue_.push_back(std::move(row));
    lk.unlock();
    wake_.notify_all();
    return true;
  }

  // UI thread.
  bool Flush(std::chrono::milliseconds wait) {
    std::unique_lock lk(m_);
    if (queue_.empty()) {
      return true;
    }
    poke_ = true;
    wake_.notify_all();
    return drained_.wait_for(lk, wait, [this] { return queue_.empty(); });
  }

  std::size_t Unsaved() const {
    std::lock_guard lk(m_);
    return queue_.size();
  }

private:
  enum class Outcome { Written, Busy, Failed };

  // Writer thread.
  void Run() {
    std::unique_lock lk(m_);
    for (;;) {
      wake_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) {
        break;
      }
      if (stop_ && std::chrono::steady_clock::now() >= stopDeadline_) {
        qDebug() << "archive:" << queue_.size() << "rows could not be written before the end";
        queue_.clear();
        bytes_ = 0;
        drained_.notify_all();
        break;
      }
      const std::size_t n = std::min(queue_.size(), kWriterBatch);
      const std::vector<PendingRow> batch(queue_.begin(),
                                          queue_.begin() + static_cast<std::ptrdiff_t>(n));
      lk.unlock();
      ArchiveWriteFailure failure;
      const Outcome outcome = WriteBatch(batch, failure);
      lk.lock();
      if (outcome == Outcome::Written) {
        for (std::size_t i = 0; i < n; ++i) {
          bytes_ -= queue_.front().Bytes();
          queue_.pop_front();
        }
        reported_.clear(); // a later failure is news again
        drained_.notify_all();
      } else if (outcome == Outcome::Failed) {
        failure.UnsavedRows = queue_.size();
        if (reported_.insert(failure.What).second) {
          lk.unlock();
          report_(failure);
          lk.lock();
        }
        if (stop_) {
          wake_.wait_for(lk, kDrainRetryPause);
        } else {
          wake_.wait_for(lk, options_.RetryPause, [this] { return stop_ || poke_; });
        }
        poke_ = false;
      }
      // Busy: the attempt has waited its share for the other lock already.
    }
    lk.unlock();
    conn_.reset(); // closed on the thread that used it
  }

  // Writer thread: the rows in one transaction, all or none.
  Outcome WriteBatch(const std::vector<PendingRow> &batch, ArchiveWriteFailure &failure) {
    for (int attempt = 0;; ++attempt) {
      try {
        if (!conn_) {
          conn_.emplace(options_.OpenWriter ? options_.OpenWriter(file_) : Database(file_));
        }
        sqlite3_busy_timeout(conn_->Handle(), kWriterBusyMs);
        Transaction tx(*conn_);
        Statement st =
            conn_->Prepare("INSERT INTO Messages (SendTime, SenderID, ReceiverID, Content, "
                           "Length, FontName, FontColor, FonrSize, Bold, Italic, Underline, "
                           "StrikeOut, Room) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        std::lock_guard guard(archiveLock_);
        for (const PendingRow &row : batch) {
          st.Reset();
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
        tx.Commit();
        return Outcome::Written;
      } catch (const DatabaseError &e) {
        const int primary = e.Code() & 0xFF;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
          return Outcome::Busy;
        }
        if (attempt == 0 && conn_ && IsMissingTable(e)) {
          try {
            RestoreMissingClientTables(*conn_);
            continue;
          } catch (const DatabaseError &again) {
            qDebug() << "archive: the missing table could not be created:" << again.what();
          }
        }
        qDebug() << "archive:" << batch.size() << "rows not written yet:" << e.what();
        failure.What = CauseOf(e);
        failure.Detail = e.what();
        // A new connection next time: one opened while the file was
        // read-only stays read-only.
        conn_.reset();
        return Outcome::Failed;
      } catch (const std::exception &e) {
        qDebug() << "archive:" << batch.size() << "rows not written yet:" << e.what();
        failure.What = ArchiveWriteFailure::Cause::Other;
        failure.Detail = e.what();
        conn_.reset();
        return Outcome::Failed;
      }
    }
  }

  const std::filesystem::path file_;
  std::mutex &archiveLock_;
  const MessageArchiveOptions &options_;
  const Report report_;

  mutable std::mutex m_;
  std::condition_variable wake_;    // the writer: rows, a flush, the stop
  std::condition_variable drained_; // Flush: rows written
  std::deque<PendingRow> queue_;
  std::size_t bytes_ = 0;
  bool stop_ = false;
  bool poke_ = false;
  std::chrono::steady_clock::time_point stopDeadline_;
  std::set<ArchiveWriteFailure::Cause> reported_;

  std::optional<Database> conn_; // writer thread only
  std::thread thread_;           // last: starts once the rest is built
};

MessageArchive::MessageArchive(Database &db, std::mutex &archiveLock, std::string cipherKey,
                               NowFn now)
    : MessageArchive(db, archiveLock, std::move(cipherKey), std::move(now),
                     MessageArchiveOptions{}) {}

MessageArchive::MessageArchive(Database &db, std::mutex &archiveLock, std::string cipherKey,
                               NowFn now, MessageArchiveOptions options)
    : db_(db), lock_(archiveLock), key_(std::move(cipherKey)), now_(std::move(now)),
      options_(std::move(options)), uiContext_(std::make_unique<QObject>()) {}

MessageArchive::~MessageArchive() {
  // The writer goes first: it may still post to uiContext_ until it ends.
  writer_.reset();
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

bool MessageArchive::Flush(std::chrono::milliseconds wait) {
  return writer_ == nullptr || writer_->Flush(wait);
}

std::size_t MessageArchive::UnsavedRows() const {
  return writer_ == nullptr ? 0 : writer_->Unsaved();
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
  if (writer_ == nullptr) {
    QObject *context = uiContext_.get();
    writer_ = std::make_unique<Writer>(
        db_.Path(), lock_, options_, [this, context](const ArchiveWriteFailure &failure) {
          QMetaObject::invokeMethod(
              context, [this, failure] { ReportFailure(failure); }, Qt::QueuedConnection);
        });
  }
  return writer_->Add(std::move(row));
}

ArchiveResult MessageArchive::OpenConversation(std::int32_t ownId, std::int32_t peerId) {
  Flush();
  ArchiveResult result;
  result.Source = ArchiveResult::Table::Messages;
  result.OwnId = ownId;
  result.PeerId = peerId;
  result.LastMsgId = MaxMsgId(db_, ArchiveResult::Table::Messages);
  return result;
}

ArchiveResult MessageArchive::Search(const ArchiveSearch &search) {
  Flush();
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
