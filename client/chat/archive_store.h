#pragma once
// The message archive: table Messages of the local database, one row per
// sender and receiver of every contact chat message, and the search scratch
// table TempMessages.
//
// A row keeps the plain text as upper-case hex digits of its GBK bytes,
// padded with "00" pairs up to the message's cipher length, with the byte
// count of the plain text beside it; the send time as ISO-8601 text; the
// sender's font; and in Room the ids of the member set in reverse order, each
// followed by ",".
//
// Every value reaches SQL as a bound parameter. Writes to Messages happen
// under the client's MessageArchiveLock. A write that meets a database locked
// by another program waits on SQLite's busy timeout (database.h) and is then
// dropped with a debug log; nothing pumps the UI loop while it waits.
//
// Thread: UI thread (the connection's thread, see database.h).
#include "shared/base/string_cipher.h"
#include "shared/protocol/conversation_records.h"
#include "shared/storage/database.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin {

// One row of Messages or TempMessages.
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
// deletes: a conversation of Messages, or the rows of TempMessages that the
// last search left. It is a snapshot: rows archived after it was opened
// (msgID above LastMsgId) are not part of it and are never deleted through
// it.
struct ArchiveResult {
  enum class Table : std::uint8_t { Messages, TempMessages };
  Table Source = Table::Messages;
  std::int32_t OwnId = 0;  // Messages: the conversation of OwnId
  std::int32_t PeerId = 0; // and PeerId, either direction
  std::int64_t LastMsgId = 0;
};

struct ArchiveSearch {
  std::int32_t OwnId = 0;
  std::optional<std::int32_t> PeerId; // nothing: every row the user sent or received
  std::optional<std::string> After;   // ISO-8601: only rows sent later; nothing: no limit
  // UTF-8; when it holds more than blanks, only rows whose text contains it
  // (case-sensitive, character for character, no wildcards) are kept.
  std::string Keyword;
};

class MessageArchive {
public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;

  // `archiveLock` is the client's MessageArchiveLock; `cipherKey` the
  // configured string-cipher key; `now` the wall clock (system time when
  // empty). The database and the lock must outlive the archive.
  MessageArchive(Database &db, std::mutex &archiveLock,
                 std::string cipherKey = std::string(kDefaultStringCipherKey), NowFn now = {});

  // Archives one row for `message` as it stands: its receiver id is the
  // member that the row is for (senders call this once per other member).
  // The send time is read leniently and replaced by the local time when it
  // cannot be read. False when the row was not stored (a member set above 30,
  // a database error; logged at debug level).
  bool SaveChatMessage(const TChatMessage &message);

  // The conversation of `ownId` and `peerId` on Messages, in msgID order.
  ArchiveResult OpenConversation(std::int32_t ownId, std::int32_t peerId);

  // Fills TempMessages with the rows `search` selects (in one transaction:
  // the table keeps its old rows when this throws) and returns them as a
  // result.
  ArchiveResult Search(const ArchiveSearch &search);

  std::int64_t CountRows(const ArchiveResult &result);
  // At most `limit` rows from row `offset` (0 first), in msgID order.
  std::vector<ArchivedMessage> ReadRows(const ArchiveResult &result, std::int64_t offset,
                                        std::int64_t limit);
  // Visits every row in msgID order until `visit` returns false.
  void ForEachRow(const ArchiveResult &result,
                  const std::function<bool(const ArchivedMessage &)> &visit);
  // Deletes the rows of `result`; a search result deletes only its rows of
  // TempMessages and leaves the archive as it is. Returns the rows deleted.
  int DeleteRows(const ArchiveResult &result);

  std::chrono::system_clock::time_point Now() const;
  Database &Db() { return db_; }

private:
  Database &db_;
  std::mutex &lock_;
  std::string key_;
  NowFn now_;
};

// True when `keyword` holds a character above a blank.
bool KeywordHoldsMoreThanBlanks(std::string_view keyword);

// True when the plain GBK text contains `keywordUtf8` character for
// character. The comparison runs on UTF-8, where a match can never start or
// end inside a character (on GBK bytes "A" would match the second byte of
// "丄").
bool ArchiveTextContains(std::string_view plainGbk, std::string_view keywordUtf8);

} // namespace zarvelin
