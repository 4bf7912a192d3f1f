/*
 * Keeps one note per contact and owner in the local database and converts it between UTF-8 and the
 * stored hex with its byte count. Save looks for the row and then updates or inserts; the owner's
 * id is part of each WHERE clause, so users sharing a database do not see each other's notes.
 * Exists, Insert and Update let database errors through, while Load and Save catch and log them.
 * TRemarkWorker runs Load and Save as jobs on the database worker and passes the results back to
 * the UI thread.
 */
#include "client/session/rela_remark.h"

#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/base/ui_dispatcher.h"
#include "shared/storage/client_database.h"
#include "shared/storage/database.h"
#include "shared/storage/database_worker.h"
#include "shared/storage/iso_time.h"

#include <QDebug>

#include <algorithm>
#include <chrono>

namespace zarvelin {

TStoredRemark EncodeRemark(std::string_view utf8) {
  // The cut comes before the hex, so Length counts GBK bytes and is half the number of hex digits:
  // "你好" gives C4E3BAC3 and 4, and the longest note gives 1022 digits.
  const std::string gbk = Utf8ToGbkCut(utf8, kRemarkCapacity);
  return {BytesToHex(gbk), static_cast<std::int32_t>(gbk.size())};
}

std::string DecodeRemark(std::string_view hex, std::int64_t length) {
  const auto bytes = HexToBytes(hex);
  if (!bytes) {
    qDebug() << "RelaRemark: stored note is not hex";
    return {};
  }
  // The stored length is not relied on: a negative one counts as 0, and one of 600 for a 4-byte
  // text gives 4. CutGbk then drops a half character at the end, so C4E3BAC3 with length 3 reads
  // as "你".
  const std::int64_t limit = std::min<std::int64_t>({std::max<std::int64_t>(length, 0),
                                                     static_cast<std::int64_t>(kRemarkCapacity),
                                                     static_cast<std::int64_t>(bytes->size())});
  return GbkToUtf8(CutGbk(*bytes, static_cast<std::size_t>(limit)));
}

TRemark RemarkOfPage(std::int32_t contactId, const std::string &nickname, std::int32_t cooperate,
                     const std::string &note) {
  TRemark r;
  r.RelaID = contactId;
  r.RelaNickname = nickname;
  r.Cooperate =
      cooperate >= kCooperateNone && cooperate <= kCooperateMost ? cooperate : kCooperateNone;
  // Going to GBK and back gives the caller the note as a later Load will return it, already cut to
  // what the row can hold.
  r.Remark = note.empty() ? std::string(" ") : GbkToUtf8(Utf8ToGbkCut(note, kRemarkCapacity));
  return r;
}

TRelaRemark::TRelaRemark(Database &db, std::int32_t ownUserId, std::string today)
    : db_(db), ownUserId_(ownUserId), today_(std::move(today)) {}

bool TRelaRemark::Exists(std::int32_t relaId) {
  Statement st = db_.Prepare("SELECT 1 FROM RelaRemark WHERE RelaID = ?1 AND UserID = ?2");
  st.Bind(1, relaId).Bind(2, ownUserId_);
  return st.Step();
}

std::optional<TRemark> TRelaRemark::Load(std::int32_t relaId) {
  try {
    Statement st = db_.Prepare("SELECT RelaNickname, Cooperate, Remark, length FROM RelaRemark "
                               "WHERE RelaID = ?1 AND UserID = ?2");
    st.Bind(1, relaId).Bind(2, ownUserId_);
    if (!st.Step()) {
      return std::nullopt;
    }
    TRemark r;
    r.RelaID = relaId;
    r.RelaNickname = st.ColumnText(0);
    // Read as 64 bits and checked before narrowing; 4294967298 cast first would wrap to 2 and pass
    // for a valid mark.
    const std::int64_t cooperate = st.ColumnInt64(1);
    r.Cooperate = cooperate >= kCooperateNone && cooperate <= kCooperateMost
                      ? static_cast<std::int32_t>(cooperate)
                      : kCooperateNone;
    r.Remark = DecodeRemark(st.ColumnText(2), st.ColumnInt64(3));
    return r;
  } catch (const std::exception &e) {
    qDebug() << "RelaRemark: load failed:" << e.what();
    return std::nullopt;
  }
}

void TRelaRemark::Insert(const TRemark &remark) {
  const TStoredRemark stored = EncodeRemark(remark.Remark);
  const std::string today = today_.empty() ? IsoDate(std::chrono::system_clock::now()) : today_;
  Statement st = db_.Prepare("INSERT INTO RelaRemark (RelaID, UserID, RelaNickname, Cooperate, "
                             "Remark, AddTime, length) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  // Bound as a view, like the hex and the date, so these locals have to live until Execute.
  const std::string nickname = GbkToUtf8(Utf8ToGbkCut(remark.RelaNickname, 40));
  st.Bind(1, remark.RelaID)
      .Bind(2, ownUserId_)
      .Bind(3, std::string_view(nickname))
      .Bind(4, remark.Cooperate)
      .Bind(5, std::string_view(stored.Hex))
      .Bind(6, std::string_view(today))
      .Bind(7, stored.Length);
  st.Execute();
}

void TRelaRemark::Update(const TRemark &remark) {
  const TStoredRemark stored = EncodeRemark(remark.Remark);
  // RelaNickname and AddTime keep the values from the first Insert. With no matching row the
  // statement changes nothing and raises no error, which is why Save asks Exists first.
  Statement st = db_.Prepare("UPDATE RelaRemark SET Cooperate = ?1, Remark = ?2, length = ?3 "
                             "WHERE RelaID = ?4 AND UserID = ?5");
  st.Bind(1, remark.Cooperate)
      .Bind(2, std::string_view(stored.Hex))
      .Bind(3, stored.Length)
      .Bind(4, remark.RelaID)
      .Bind(5, ownUserId_);
  st.Execute();
}

bool TRelaRemark::Save(const TRemark &remark) {
  try {
    if (Exists(remark.RelaID)) {
      Update(remark);
    } else {
      Insert(remark);
    }
    return true;
  } catch (const std::exception &e) {
    qDebug() << "RelaRemark: save failed:" << e.what();
    return false;
  }
}

// ---- TRemarkWorker ----

void TRemarkWorker::Load(std::int32_t ownUserId, std::int32_t relaId,
                         std::function<void(std::optional<TRemark>)> done) {
  // The job runs after this call has returned, so it captures its arguments by value and makes its
  // own TRelaRemark on the worker's connection.
  worker_.Ask<std::optional<TRemark>>(
      [ownUserId, relaId](Database &db) { return TRelaRemark(db, ownUserId).Load(relaId); },
      answers_.token(), std::move(done));
}

void TRemarkWorker::Save(std::int32_t ownUserId, const TRemark &remark,
                         std::function<void(bool)> done) {
  worker_.Ask<bool>(
      [ownUserId, remark](Database &db) { return TRelaRemark(db, ownUserId).Save(remark); },
      answers_.token(), std::move(done));
}

} // namespace zarvelin
