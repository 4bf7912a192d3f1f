/*
 * Writes a list of strings as one comma-separated line and parses such a line back. The reader
 * moves a single index forward, taking one quoted or bare item per turn and then at most one
 * comma.
 */
#include "client/translation/comma_text.h"

namespace zarvelin {

namespace {

constexpr char kQuote = '"';
constexpr char kDelimiter = ',';

bool IsBlankOrControl(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would split
  // multi-byte text.
  return static_cast<unsigned char>(c) <= ' ';
}

bool NeedsQuotes(std::string_view item) {
  for (char c : item) {
    if (IsBlankOrControl(c) || c == kQuote || c == kDelimiter) {
      return true;
    }
  }
  return false;
}

std::string Quoted(std::string_view item) {
  std::string out(1, kQuote);
  for (char c : item) {
    out += c;
    if (c == kQuote) {
      out += kQuote;
    }
  }
  out += kQuote;
  return out;
}

} // namespace

std::string ToCommaText(const std::vector<std::string> &items) {
  // An empty line reads back as no items, so a single empty item has to be written as a pair of
  // quotes.
  if (items.size() == 1 && items[0].empty()) {
    return std::string(2, kQuote);
  }
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += kDelimiter;
    }
    out += NeedsQuotes(items[i]) ? Quoted(items[i]) : items[i];
  }
  return out;
}

std::vector<std::string> FromCommaText(std::string_view text) {
  std::vector<std::string> items;
  std::size_t p = 0;
  const std::size_t n = text.size();
  auto skipBlanks = [&] {
    while (p < n && IsBlankOrControl(text[p])) {
      ++p;
    }
  };
  skipBlanks();
  while (p < n) {
    std::string item;
    if (text[p] == kQuote) {
      // Quoted: up to the closing quote, a doubled quote standing for one.
      ++p;
      while (p < n) {
        if (text[p] == kQuote) {
          ++p;
          // A missing closing quote is accepted: the item then runs to the end of the text.
          if (p >= n || text[p] != kQuote) {
            break;
          }
        }
        item += text[p];
        ++p;
      }
    } else {
      // For "a,,b" the second turn starts on a comma, so the bare item is empty and is still
      // stored.
      const std::size_t start = p;
      while (p < n && !IsBlankOrControl(text[p]) && text[p] != kDelimiter) {
        ++p;
      }
      item.assign(text.substr(start, p - start));
    }
    items.push_back(std::move(item));
    skipBlanks();
    if (p < n && text[p] == kDelimiter) {
      if (p + 1 == n) {
        items.emplace_back(); // a trailing comma ends in an empty item
      }
      ++p;
      skipBlanks();
    }
  }
  return items;
}

} // namespace zarvelin
