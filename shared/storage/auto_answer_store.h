#pragma once
// The automatic answers to web visitors in the client database (table
// Automaticanswer): one row per id given by the application server, with
// its owner (the user whose visitors are answered) and the question and
// answer as upper-case hex of their GBK bytes.
//
// The one home of the table: the sync program and the message manager
// write it (Upsert, ReplaceOwnerRows, Delete); the client reads it
// (FindAnswer) when a visitor writes. Every value reaches SQL as a bound
// parameter. Hex is checked before anything is written: hex digits of even
// length, at most 10240 characters (5120 bytes); it is stored in upper case,
// the form FindAnswer compares.
//
// Thread: one connection per thread (database.h); the store is used on the
// thread that owns its Database.
#include "shared/storage/database.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvelin {

// The longest question or answer in hex digits (5120 bytes).
inline constexpr std::size_t kMaxAutoAnswerHex = 10240;
// The most bytes of an answer that FindAnswer uses.
inline constexpr std::size_t kMaxAutoAnswerTextBytes = 1024;

// Hex that breaks the rules above.
class AutoAnswerError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One entry as the application server gives it (its own owner field is not
// used: the owner is whoever the rows were asked for).
struct TAutoAnswerRow {
  std::int32_t ID = 0;
  std::string Issue;  // hex
  std::string Answer; // hex
};

// The hex in upper case, or nothing when it breaks the rules.
std::optional<std::string> NormalizeAutoAnswerHex(std::string_view hex);

class TAutoAnswerStore {
public:
  explicit TAutoAnswerStore(Database &db) : db_(db) {}

  // Inserts the row of `id`, or updates it when it exists, owner included:
  // an id that belongs to another owner takes the new one. Throws
  // AutoAnswerError for bad hex (nothing written), DatabaseError when the
  // statement fails.
  void Upsert(std::int32_t id, std::int32_t owner, std::string_view issueHex,
              std::string_view answerHex);

  // In one transaction: deletes every row of `owner`, then upserts `rows` in
  // order (of two rows with the same ID the second wins). On any failure
  // (bad hex in any row, a database error) the table is left as it was and
  // the error is thrown.
  void ReplaceOwnerRows(std::int32_t owner, std::span<const TAutoAnswerRow> rows);

  // Deletes the row of `id` (none: nothing happens). Throws DatabaseError.
  void Delete(std::int32_t id);

  // The rows of `owner`, by ID.
  std::vector<TAutoAnswerRow> OwnerRows(std::int32_t owner);

  // The client's look-up when a visitor writes to `owner`: the first answer
  // (lowest ID) of `owner` whose Issue starts with the hex of the visitor's
  // text, decoded from hex and cut to 1024 bytes on a character boundary,
  // as UTF-8. Nothing for an empty text, without a row, for an Answer that
  // is not hex, or when the query fails (logged at debug level; never
  // throws).
  std::optional<std::string> FindAnswer(std::int32_t owner, std::string_view visitorTextUtf8);

private:
  void UpsertRow(std::int32_t id, std::int32_t owner, const std::string &issueHex,
                 const std::string &answerHex);

  Database &db_;
};

} // namespace zarvelin
