#pragma once
// The message archive: table Messages of the local database, one row per
// sender and receiver of every contact chat message.
//
// A row keeps the plain text as upper-case hex digits of its GBK bytes,
// padded with "00" pairs up to the message's cipher length, with the byte
// count of the plain text beside it; the send time as ISO-8601 text; the
// sender's font; and in Room the ids of the member set in reverse order, each
// followed by ",".
//
// Every value reaches SQL as a bound parameter.
//
// Reading holds up at a million rows: a conversation is one range of the
// index MessagesConversation, counted there and read a page at a time from
// a known msgID on (keyset paging: no OFFSET, no sort); a search runs as
// one query whose keyword test works on the stored hex text inside SQLite
// (the function zv_archive_has) and keeps the msgIDs it found, so its pages
// are read by key and nothing is copied (TempMessages, the scratch table of
// the old program, is only emptied).
//
// Nothing here holds up the UI thread: SaveChatMessage turns the message
// into its row at once and hands it to the client's database worker
// (database_worker.h) as a kept write, which writes the rows in the order
// they were handed over, on a connection of its own; the viewer's reads,
// searches, deletes and exports run on that worker too (Ask, ArchiveReader)
// and come after the rows handed over before them. Another program's write
// lock (the companions write the same file) only delays them. A write that
// fails (a missing table is created again first; a read-only file, a full
// disk) keeps the rows in memory, tells the user once per cause through the
// failure hook, and tries again every little while; once writing works the
// rows follow in their order. The destruction writes what is still waiting
// (for a few seconds at most, should the database stay locked).
//
// Thread: MessageArchive belongs to the UI thread (the thread of the
// Database passed in, see database.h), which runs no statement through it;
// ArchiveReader to the thread of its connection. The failure hook and the
// answers run on the UI thread, posted through its event loop.
#include "shared/base/string_cipher.h"
#include "shared/protocol/conversation_records.h"
#include "shared/storage/database.h"
#include "shared/storage/database_worker.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin {

class UiDispatcher;

// One row of Messages.
struct ArchivedMessage {
  std::int64_t MsgId = 0;
  std::string SendTime; // ISO-8601
  std::int32_t SenderId = 0;
  std::int32_t ReceiverId = 0;
  std::string Content;     // hex digits of the plain GBK bytes, "00"-padded
  std::int32_t Length = 0; // byte count of the plain text
  std::string FontName;
  std::int32_t FontColor = 0; // colour value, red in the low byte
  std::int32_t FontSize = 0;  // column FonrSize
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  std::string Room;
};

// The plain GBK bytes of a row: the first Length bytes of Content, ended at
// the first NUL byte. Decoding stops at the end of Content or at the first
// pair that is not hex, so a damaged row shows what it still holds.
std::string ArchivedPlainGbk(const ArchivedMessage &row);

// The Room text of a member set: its ids from the last to the first, each
// followed by ",".
std::string ArchiveRoomText(const TChatMembers &members);

// An open result of the viewer, the rows it pages through, exports and
// deletes: a conversation of Messages, or the rows a search found. It is a
// snapshot: rows archived after it was opened (msgID above LastMsgId) are
// not part of it and are never deleted through it.
struct ArchiveResult {
  enum class Table : std::uint8_t { Messages, Search };
  Table Source = Table::Messages;
  std::int32_t OwnId = 0;  // Messages: the conversation of OwnId
  std::int32_t PeerId = 0; // and PeerId, either direction
  std::int64_t LastMsgId = 0;
  // Search: the msgIDs found, ascending; never changed once found, so a
  // copy on another thread reads it safely.
  std::shared_ptr<const std::vector<std::int64_t>> Found;
};

struct ArchiveSearch {
  std::int32_t OwnId = 0;
  std::optional<std::int32_t> PeerId; // nothing: every row the user sent or received
  std::optional<std::string> After;   // ISO-8601: only rows sent later; nothing: no limit
  // UTF-8; when it holds more than blanks, only rows whose text contains it
  // (case-sensitive, character for character, no wildcards) are kept.
  std::string Keyword;
};

// Why archive rows could not be written.
struct ArchiveWriteFailure {
  enum class Cause : std::uint8_t {
    MissingTable, // the table is gone and could not be created again
    ReadOnly,     // the file or its folder cannot be written
    DiskFull,
    TooManyUnsaved, // the memory set aside for unsaved rows is used up
    Other,
  };
  Cause What = Cause::Other;
  std::string Detail;          // SQLite's or the system's message
  std::size_t UnsavedRows = 0; // rows waiting in memory when it was noticed

  // "聊天记录保存失败：" and the reason, for a notice line or a message box.
  std::string Text() const;
};

// Settings of the archive beyond the constructor's; the defaults serve the
// program.
struct MessageArchiveOptions {
  // Told once per cause while writing fails (again after writing worked in
  // between), on the UI thread. Empty: a non-modal message box.
  std::function<void(const ArchiveWriteFailure &)> OnWriteFailure;
  // Opens the writer thread's connection, on that thread. Empty: a new
  // connection to the file of the Database passed in.
  std::function<Database(const std::filesystem::path &file)> OpenWriter;
  // The client's database worker, which writes the rows; null: the archive
  // makes one of its own on the settings below.
  DatabaseWorker *Worker = nullptr;
  // The pause before a failed write is tried again.
  std::chrono::milliseconds RetryPause{2000};
  // Rows waiting in memory may take up to this many bytes; rows beyond it
  // are refused (the rows already waiting keep their order).
  std::size_t MaxUnsavedBytes = 64u << 20;
  // How long the destruction keeps trying to write the rows still waiting.
  std::chrono::milliseconds ShutdownDrain{5000};
};

// The viewer's reads and deletes on one connection of the archive's file:
// the database worker's in the client (MessageArchive::Ask), any other in
// tools and tests. The connection needs the keyword test of a search
// (RegisterArchiveKeywordTest); the worker's gets it when it opens.
//
// Thread: the connection's.
class ArchiveReader {
public:
  // `archiveLock` is the client's MessageArchiveLock, held while rows are
  // deleted.
  ArchiveReader(Database &db, std::mutex &archiveLock) : db_(db), lock_(archiveLock) {}

  // The conversation of `ownId` and `peerId` on Messages, in msgID order.
  ArchiveResult OpenConversation(std::int32_t ownId, std::int32_t peerId);

  // Finds the rows `search` selects (the scratch table TempMessages is
  // emptied first, as the old program did) and returns them as a result, in
  // msgID order.
  ArchiveResult Search(const ArchiveSearch &search);

  std::int64_t CountRows(const ArchiveResult &result);
  // At most `limit` rows from row `offset` (0 first), in msgID order.
  std::vector<ArchivedMessage> ReadRows(const ArchiveResult &result, std::int64_t offset,
                                        std::int64_t limit);
  // At most `limit` rows whose msgID is above `afterMsgId`, in msgID order.
  std::vector<ArchivedMessage> ReadRowsAfter(const ArchiveResult &result, std::int64_t afterMsgId,
                                             std::int64_t limit);
  // The last `limit` rows (at most) whose msgID is below `beforeMsgId`, in
  // msgID order.
  std::vector<ArchivedMessage> ReadRowsBefore(const ArchiveResult &result, std::int64_t beforeMsgId,
                                              std::int64_t limit);
  // Visits every row in msgID order until `visit` returns false.
  void ForEachRow(const ArchiveResult &result,
                  const std::function<bool(const ArchivedMessage &)> &visit);
  // Deletes the rows of a conversation. A search result's rows stay in the
  // archive: the count found is returned and the caller lets go of them
  // (the found msgIDs are shared and never change).
  int DeleteRows(const ArchiveResult &result);

  Database &Db() { return db_; }

private:
  Database &db_;
  std::mutex &lock_;
};

// Makes the keyword test of a search (zv_archive_has) known to `db`.
void RegisterArchiveKeywordTest(Database &db);

class MessageArchive {
public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;
  using WriteFailureHook = std::function<void(const ArchiveWriteFailure &)>;

  // `archiveLock` is the client's MessageArchiveLock; `cipherKey` the
  // configured string-cipher key; `now` the wall clock (system time when
  // empty). The database and the lock must outlive the archive.
  MessageArchive(Database &db, std::mutex &archiveLock,
                 std::string cipherKey = std::string(kDefaultStringCipherKey), NowFn now = {});
  MessageArchive(Database &db, std::mutex &archiveLock, std::string cipherKey, NowFn now,
                 MessageArchiveOptions options);
  // Writes the rows still waiting (see ShutdownDrain), then ends the writer.
  ~MessageArchive();
  MessageArchive(const MessageArchive &) = delete;
  MessageArchive &operator=(const MessageArchive &) = delete;

  // Archives one row for `message` as it stands: its receiver id is the
  // member that the row is for (senders call this once per other member).
  // The send time is read leniently and replaced by the local time when it
  // cannot be read. Returns at once: true when the row was taken (it is
  // written by the writer thread, in order); false when it was refused (a
  // member set above 30, the memory for unsaved rows used up; logged at
  // debug level).
  bool SaveChatMessage(const TChatMessage &message);

  // Rows taken but not written yet.
  std::size_t UnsavedRows() const;

  // Replaces the failure hook (empty: the message box).
  void SetWriteFailureHook(WriteFailureHook hook);

  // Runs `job` on the worker's connection after every row taken so far was
  // handed to it (a row whose write failed waits for its retry and may be
  // missing), then posts its result to `answer` on the UI thread unless the
  // scope of `token` is gone by then. A job that fails answers a
  // value-initialised R.
  template <typename R>
  void Ask(std::function<R(ArchiveReader &)> job, AnswerScope::Token token,
           std::function<void(R)> answer) {
    worker_->Ask<R>(
        [job = std::move(job), lock = &lock_](Database &db) {
          ArchiveReader reader(db, *lock);
          return job(reader);
        },
        std::move(token), std::move(answer));
  }

  std::chrono::system_clock::time_point Now() const;

private:
  void ReportFailure(const ArchiveWriteFailure &failure);

  Database &db_;
  std::mutex &lock_;
  std::string key_;
  NowFn now_;
  MessageArchiveOptions options_;
  // Failure reports posted after the archive went are dropped.
  AnswerScope alive_;
  std::unique_ptr<UiDispatcher> ownUi_;
  // Stopped (its rows written) first in the destruction.
  std::unique_ptr<DatabaseWorker> ownWorker_;
  DatabaseWorker *worker_ = nullptr;
};

// True when `keyword` holds a character above a blank.
bool KeywordHoldsMoreThanBlanks(std::string_view keyword);

// True when the plain GBK text contains `keywordUtf8` character for
// character. The comparison runs on UTF-8, where a match can never start or
// end inside a character (on GBK bytes "A" would match the second byte of
// "丄").
bool ArchiveTextContains(std::string_view plainGbk, std::string_view keywordUtf8);

// The same test on a row as stored: `contentHex` and `length` as in
// ArchivedMessage, `keywordGbk` the keyword's GBK bytes. The keyword's bytes
// must stand in the row's plain text (ArchivedPlainGbk) starting on a
// character boundary, so a match across two characters is no hit. What
// zv_archive_has runs in the search query.
bool ArchiveHexContains(std::string_view contentHex, std::int64_t length,
                        std::string_view keywordGbk);

} // namespace zarvelin
