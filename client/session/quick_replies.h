#pragma once
// TLeaveWord: the quick replies (phrases of the chat window's quick-phrase
// menu) and automatic replies (texts of the settings dialog's automatic-reply
// box) of each user, in the table LeaveWord of the local database.
//
// A text is stored as upper-case hex of its GBK bytes (LeWoText) with its
// byte count (length), at most 200 bytes: "你好!" is C4E3BAC321, length 5.
//
// A new user gets the five default quick replies once. AppDir/LeaveWord.ini
// [LeaveWord] <user id>=1 records that this was done, so a user who deletes
// every phrase does not get them back.
//
// Database errors are swallowed, as everywhere in the client: the operation
// has no effect, reads give nothing, and the reason is logged at debug level.
//
// Thread: UI thread, on the data module's connection. The own user changes
// with the login: make a TLeaveWord where it is used, with the session's own
// user id of that moment.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin {

class Database;

// LeWoType of a row.
inline constexpr std::int32_t kQuickReply = 1;
inline constexpr std::int32_t kAutoReply = 2;

// Longest text a row holds, in GBK bytes.
inline constexpr std::size_t kLeaveWordCapacity = 200;

// The file that marks the users who got the defaults, relative to AppDir.
inline constexpr const char *kLeaveWordIniPath = "LeaveWord.ini";

// The defaults, stored as quick replies in this order.
inline constexpr const char *kDefaultQuickReplies[] = {"你好!", "最近一切可好", "很高兴认识你",
                                                       "非常感谢您的支持", "希望有机会合作"};

// One row as callers see it; Text is UTF-8.
struct TPhrase {
  std::int32_t ID = 0;
  std::string Text;
  std::int32_t LeWoType = kQuickReply;
  friend bool operator==(const TPhrase &, const TPhrase &) = default;
};

// A text as it is stored: the hex of its GBK bytes, cut to 200 bytes on a
// character boundary, and the byte count.
struct TStoredText {
  std::string Hex;
  std::int32_t Length = 0;
};
TStoredText EncodeLeaveWordText(std::string_view utf8);

// A stored text back in UTF-8: the first `length` bytes of the hex (at most
// 200, and no more than the hex holds, ending on a character boundary). Hex
// that is not hex decodes to the empty text.
std::string DecodeLeaveWordText(std::string_view hex, std::int64_t length);

class TLeaveWord {
public:
  TLeaveWord(Database &db, std::filesystem::path appDir, std::int32_t ownUserId);

  // Stores a new row of the own user: the text (cut to 200 bytes) of kind
  // `leWoType`. The new row's ID, or nullopt when nothing was stored.
  std::optional<std::int32_t> Add(std::string_view text, std::int32_t leWoType);
  // Replaces the text of one of the own user's rows; false when there is no
  // such row or it could not be changed.
  bool Edit(std::int32_t id, std::string_view text);
  // Deletes one of the own user's rows; false when there is no such row.
  bool Delete(std::int32_t id);
  // The text of one of the own user's rows, empty when there is none.
  std::string GetText(std::int32_t id);

  // Every row of `userId` in the order they were added (both kinds), after
  // storing the defaults for that user when he has no rows and LeaveWord.ini
  // does not mark him yet.
  std::vector<TPhrase> LoadForUser(std::int32_t userId);
  // Only the rows of one kind, with the same seeding first.
  std::vector<TPhrase> LoadForUser(std::int32_t userId, std::int32_t leWoType);

private:
  std::vector<TPhrase> Select(std::int32_t userId);
  void SeedDefaults(std::int32_t userId);

  Database &db_;
  std::filesystem::path appDir_;
  std::int32_t ownUserId_;
};

} // namespace zarvelin
