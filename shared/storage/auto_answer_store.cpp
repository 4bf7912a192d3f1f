/*
 * Stores automatic answers as hex text and finds the one that fits a visitor's message. Both
 * writing paths pass their hex through CheckedHex before any SQL runs and end in UpsertRow, so
 * stored rows have one form. FindAnswer depends on that form: it turns the visitor's text into hex
 * the same way and compares prefixes.
 */
#include "shared/storage/auto_answer_store.h"

#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"

#include <QDebug>

#include <algorithm>
#include <vector>

namespace zarvelin {

namespace {

// Turns a refused value into an exception that names the row and the side at fault; otherwise
// returns the upper-case form to store.
std::string CheckedHex(std::string_view hex, const char *what, std::int32_t id) {
  std::optional<std::string> upper = NormalizeAutoAnswerHex(hex);
  if (!upper) {
    throw AutoAnswerError(std::string("automatic answer ") + std::to_string(id) + ": the " + what +
                          " is not hex text of at most 10240 digits");
  }
  return *upper;
}

} // namespace

std::optional<std::string> NormalizeAutoAnswerHex(std::string_view hex) {
  return UpperHex(hex, kMaxAutoAnswerHex);
}

void TAutoAnswerStore::UpsertRow(std::int32_t id, std::int32_t owner, const std::string &issueHex,
                                 const std::string &answerHex) {
  // A conflict on ID rewrites the row in place, owner included, so ids are unique across all
  // owners and not per owner.
  Statement st =
      db_.Prepare("INSERT INTO Automaticanswer (ID, UserID, Issue, Answer) VALUES (?1, ?2, ?3, ?4) "
                  "ON CONFLICT(ID) DO UPDATE SET UserID = excluded.UserID, Issue = excluded.Issue, "
                  "Answer = excluded.Answer");
  st.Bind(1, id);
  st.Bind(2, owner);
  st.Bind(3, std::string_view(issueHex));
  st.Bind(4, std::string_view(answerHex));
  st.Execute();
}

void TAutoAnswerStore::Upsert(std::int32_t id, std::int32_t owner, std::string_view issueHex,
                              std::string_view answerHex) {
  // Both checks run while the arguments are built, so bad hex throws before a statement is
  // prepared.
  UpsertRow(id, owner, CheckedHex(issueHex, "question", id), CheckedHex(answerHex, "answer", id));
}

void TAutoAnswerStore::ReplaceOwnerRows(std::int32_t owner, std::span<const TAutoAnswerRow> rows) {
  // Every row is checked before the owner's rows go, so bad input never
  // reaches the transaction; the transaction covers database failures.
  std::vector<std::pair<std::string, std::string>> hex;
  hex.reserve(rows.size());
  for (const TAutoAnswerRow &r : rows) {
    hex.emplace_back(CheckedHex(r.Issue, "question", r.ID), CheckedHex(r.Answer, "answer", r.ID));
  }
  Transaction transaction(db_);
  Statement del = db_.Prepare("DELETE FROM Automaticanswer WHERE UserID = ?1");
  del.Bind(1, owner);
  del.Execute();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // An ID still present after the delete belongs to another owner or came earlier in rows; the
    // upsert takes it over instead of failing.
    UpsertRow(rows[i].ID, owner, hex[i].first, hex[i].second);
  }
  transaction.Commit();
}

void TAutoAnswerStore::Delete(std::int32_t id) {
  Statement st = db_.Prepare("DELETE FROM Automaticanswer WHERE ID = ?1");
  st.Bind(1, id);
  st.Execute();
}

std::vector<TAutoAnswerRow> TAutoAnswerStore::OwnerRows(std::int32_t owner) {
  Statement st =
      db_.Prepare("SELECT ID, Issue, Answer FROM Automaticanswer WHERE UserID = ?1 ORDER BY ID");
  st.Bind(1, owner);
  std::vector<TAutoAnswerRow> rows;
  while (st.Step()) {
    rows.push_back(
        {static_cast<std::int32_t>(st.ColumnInt64(0)), st.ColumnText(1), st.ColumnText(2)});
  }
  return rows;
}

std::optional<std::string> TAutoAnswerStore::FindAnswer(std::int32_t owner,
                                                        std::string_view visitorTextUtf8) {
  // An empty text would give the pattern "%", which matches any question of this owner.
  if (visitorTextUtf8.empty()) {
    return std::nullopt;
  }
  try {
    // Hex digits hold no LIKE wildcard, so the pattern matches a prefix.
    const std::string pattern = BytesToHex(Utf8ToGbk(visitorTextUtf8)) + "%";
    // The visitor's text must begin the stored question, not the reverse: "hi" becomes "6869%" and
    // finds "hi!" (686921), but "hi!" does not find "hi".
    Statement query = db_.Prepare("SELECT Answer FROM Automaticanswer WHERE UserID = ?1 AND "
                                  "Issue LIKE ?2 ORDER BY ID LIMIT 1");
    query.Bind(1, owner);
    query.Bind(2, std::string_view(pattern));
    if (!query.Step() || query.IsNull(0)) {
      return std::nullopt;
    }
    const std::string hex = query.ColumnText(0);
    // One byte more than is used, so that the cut sees whether the last
    // used byte starts a character that goes on.
    const std::string_view used =
        std::string_view(hex).substr(0, std::min(hex.size(), 2 * (kMaxAutoAnswerTextBytes + 1)));
    // At most 2 * 1025 = 2050 digits are decoded. The even limit keeps digit pairs whole, and a
    // bad digit beyond it goes unnoticed.
    const std::optional<std::string> bytes = HexToBytes(used);
    if (!bytes) {
      qDebug() << "an automatic answer of" << owner << "is not hex text";
      return std::nullopt;
    }
    // The cut comes before the conversion because the limit counts GBK bytes; the UTF-8 result can
    // be longer than 1024 bytes.
    return GbkToUtf8(CutGbk(*bytes, kMaxAutoAnswerTextBytes));
  } catch (const DatabaseError &e) {
    qDebug() << "looking up an automatic answer failed:" << e.what();
    return std::nullopt;
  }
}

} // namespace zarvelin
