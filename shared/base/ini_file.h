#pragma once
// INI files (system.ini, client.ini, WebLogin.ini, ...): sections in brackets,
// key=value lines, GBK text on disk and UTF-8 through this class.
//
// - Section and key names are compared without regard to case; where a
//   section name occurs more than once, the sections count as one (the first
//   occurrence of a key wins, a new key goes into the first of them).
// - Values are trimmed of surrounding blanks when read. Lines starting with
//   ';' are comments. Everything the class does not change (unknown sections
//   and keys, comments, blank lines, spacing, line ends) is written back byte
//   for byte. New lines take the file's first line end, CR LF in a new file.
// - A line ends at CR LF, at LF, or at a CR without an LF after it; no name
//   or value holds a CR. A line whose first non-blank is '[' is a section
//   header, also without a closing ']': its name runs to the first ']', or
//   to the line end. So a file reads the same before and after a write that
//   adds a line after any of its lines, whatever line ends it mixes.
// - A file is parsed once per content: objects opened on the same path while
//   its bytes stay the same share one parsed copy (a small process-wide cache
//   checked against the bytes on disk at each open), and a write hands its
//   result to the cache. A 10 MB file opened by every settings block of the
//   client is read many times but parsed once.
// - Writes go to memory; UpdateFile writes them out. It takes the file's lock
//   (a process-wide mutex per path plus flock on "<file>.lock" beside it),
//   reads the file as it is on disk now, replays this object's changes on it
//   and replaces the file atomically (temporary file in the same folder and
//   rename), keeping the file's mode. So two programs of the suite that write
//   different keys of one file do not lose each other's changes, and a
//   reader never sees half a file.
// - Names and values that would break the line structure (CR, LF or NUL
//   anywhere, '=' or a leading '[' or ';' in a key, ']' in a section name, an
//   empty name) are refused: the write does nothing and the reason is logged
//   at debug level.
//
// Thread: an object is used by one thread at a time; objects on the same
// path may live on different threads and in different processes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvelin {

namespace ini_detail {

// One line of the file as it is on disk (GBK), with what the parser saw in it.
struct Line {
  enum class Kind { Other, Comment, Section, Key };
  std::string text; // without the line end
  std::string eol;  // "\r\n", "\n", "\r"; for the last line also "" (none)
  Kind kind = Kind::Other;
  std::string name;           // section or key name, UTF-8, as spelt in the file
  std::string folded;         // `name` case-folded, for comparisons
  std::size_t valueStart = 0; // Key: index just after the '='
};

struct Document {
  std::vector<Line> lines;
  std::string eol = "\r\n"; // line end for new lines
};

// The bytes of a file and their parsed form; shared read-only between the
// objects open on that content.
struct Parsed {
  std::string bytes;
  Document doc;
};

// A change made through the API, kept until UpdateFile has written it.
struct Change {
  enum class Kind { Write, DeleteKey, EraseSection };
  Kind kind;
  std::string section; // UTF-8
  std::string key;
  std::string value;
};

} // namespace ini_detail

class IniFile {
public:
  // Loads the file if it exists; a missing or unreadable file is empty (an
  // unreadable one is logged and never overwritten by UpdateFile).
  explicit IniFile(std::filesystem::path path);

  // An object over `bytes` with no file behind it (UpdateFile fails); Text()
  // gives the bytes a file would receive.
  static IniFile FromText(std::string_view bytes);
  std::string Text() const;

  // How many times a file's content has been parsed in this process (a
  // content already parsed and still unchanged is not parsed again).
  static std::uint64_t ParseCount();

  const std::filesystem::path &Path() const;

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // Decimal, or hexadecimal after a "0x" or "$" prefix (an optional sign
  // first); a value that is not such a number, or does not fit, gives `def`.
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const;
  // Any non-zero integer is true; a value that is not a number gives `def`.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // Key names of the section in file order, each once.
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Key and value of each key of the section in file order, each key once.
  std::vector<std::pair<std::string, std::string>>
  ReadSectionValues(std::string_view section) const;
  // Section names in file order, each once.
  std::vector<std::string> ReadSections() const;

  // Replaces the value of an existing key in place, or adds the key after
  // the section's last key, or adds the section and key at the end.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value); // "1"/"0"
  void DeleteKey(std::string_view section, std::string_view key);
  // Removes the section with its keys and comments.
  void EraseSection(std::string_view section);

  // Writes the changes made since the last successful UpdateFile (see
  // above). True when there was nothing to write or the file was written;
  // false with the reason logged at debug level otherwise (the changes stay
  // pending for a later call).
  bool UpdateFile();

  // The integer rule of ReadInteger; std::nullopt when `text` is not a
  // number or does not fit in 32 bits ("$FFFFFFFF" is -1).
  static std::optional<std::int32_t> ParseInteger(std::string_view text);

private:
  IniFile() = default;
  const ini_detail::Document &Doc() const { return own_ ? *own_ : base_->doc; }
  void Record(ini_detail::Change change);

  std::filesystem::path path_;
  bool hasFile_ = true;
  // The content as last read or written; shared with the cache and other
  // objects, never changed.
  std::shared_ptr<const ini_detail::Parsed> base_;
  // This object's view once it has made changes: base_ with pending_ applied.
  std::optional<ini_detail::Document> own_;
  std::vector<ini_detail::Change> pending_;
};

} // namespace zarvelin
