#pragma once
// TRelaRemark: the user's private notes on his contacts, one row per
// contact and owner in the table RelaRemark of the local database. The
// note is stored as upper-case hex of its GBK bytes with its byte count
// (at most 511 bytes).
//
// TRemarkWorker runs these statements for the user-information window on
// the client's database worker and hands the results to the UI thread, so
// that a database held by another program never stalls the window.
//
// Thread: TRelaRemark on the thread of its connection; TRemarkWorker's
// calls and callbacks on the UI thread, its statements on the worker's.
#include "shared/storage/database_worker.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarvelin {

class Database;

// Longest note, in GBK bytes.
inline constexpr std::size_t kRemarkCapacity = 511;
// Cooperation marks: 1 none ("无"), 2 to 4 one to three marks.
inline constexpr std::int32_t kCooperateNone = 1;
inline constexpr std::int32_t kCooperateMost = 4;

inline constexpr const char *kRemarkSavedText = "修改成功！";
inline constexpr const char *kRemarkFailedText = "修改失败！";

struct TRemark {
  std::int32_t RelaID = 0;
  std::string RelaNickname;
  std::int32_t Cooperate = kCooperateNone;
  std::string Remark; // UTF-8
  bool operator==(const TRemark &) const = default;
};

// A note as it is stored: the hex of its GBK bytes, cut to 511 bytes on a
// character boundary, and the byte count.
struct TStoredRemark {
  std::string Hex;
  std::int32_t Length = 0;
};
TStoredRemark EncodeRemark(std::string_view utf8);
// The stored note back in UTF-8 (at most `length` and 511 bytes, ending on
// a character boundary); text that is not hex gives the empty note.
std::string DecodeRemark(std::string_view hex, std::int64_t length);

// What the note page's "修改" stores: an empty note becomes one blank, a
// mark outside 1 to 4 counts as none, the note is cut to 511 bytes.
TRemark RemarkOfPage(std::int32_t contactId, const std::string &nickname, std::int32_t cooperate,
                     const std::string &note);

class TRelaRemark {
public:
  // `today` is the AddTime of new rows (ISO-8601 date); empty: the date of
  // the call.
  TRelaRemark(Database &db, std::int32_t ownUserId, std::string today = {});

  // Whether the own user has a row for the contact. Throws on database
  // errors.
  bool Exists(std::int32_t relaId);
  // The row, or nothing when there is none or reading failed (logged).
  std::optional<TRemark> Load(std::int32_t relaId);
  // Throw on database errors.
  void Insert(const TRemark &remark);
  void Update(const TRemark &remark);
  // Update when the row exists, else Insert; false on any error.
  bool Save(const TRemark &remark);

private:
  Database &db_;
  std::int32_t ownUserId_;
  std::string today_;
};

// The note store of the user-information window.
class TRemarkStore {
public:
  virtual ~TRemarkStore() = default;
  virtual void Load(std::int32_t ownUserId, std::int32_t relaId,
                    std::function<void(std::optional<TRemark>)> done) = 0;
  virtual void Save(std::int32_t ownUserId, const TRemark &remark,
                    std::function<void(bool)> done) = 0;
};

class TRemarkWorker final : public TRemarkStore {
public:
  explicit TRemarkWorker(DatabaseWorker &worker) : worker_(worker) {}

  // `done` runs on the UI thread, unless this store went first.
  void Load(std::int32_t ownUserId, std::int32_t relaId,
            std::function<void(std::optional<TRemark>)> done) override;
  void Save(std::int32_t ownUserId, const TRemark &remark, std::function<void(bool)> done) override;

private:
  DatabaseWorker &worker_;
  AnswerScope answers_;
};

} // namespace zarvelin
