#include "shared/base/ini_file.h"

#include "shared/base/ascii_text.h"
#include "shared/base/blanks.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"

#include <QDebug>
#include <QString>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvelin {

using ini_detail::Change;
using ini_detail::Document;
using ini_detail::Line;
using ini_detail::Parsed;

namespace {

// Settings files are a few kilobytes; anything this large is not one, and is
// neither parsed nor overwritten.
constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

constexpr auto npos = std::string_view::npos;

bool IsBlank(char c) {
  return kSpaceAndTab.find(c) != std::string_view::npos;
}

// Names and values are trimmed of spaces and tabs.
std::string_view Trim(std::string_view s) {
  return TrimBlanks(s, kSpaceAndTab);
}

// Full Unicode case folding, so that names compare as they did under the
// ANSI profile functions for Latin, Greek and Cyrillic letters alike.
std::string Fold(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))
      .toCaseFolded()
      .toStdString();
}

// The first ']' that is not the trail byte of a double-byte GBK character
// (trail bytes range over 0x40-0xFE, which includes ']').
std::size_t FindCloseBracket(std::string_view gbk) {
  for (std::size_t i = 0; i < gbk.size(); ++i) {
    auto c = static_cast<unsigned char>(gbk[i]);
    if (c == ']') {
      return i;
    }
    if (c >= 0x81 && c <= 0xFE) {
      ++i;
    }
  }
  return npos;
}

void Classify(Line &line) {
  line.kind = Line::Kind::Other;
  line.name.clear();
  line.folded.clear();
  line.valueStart = 0;
  const std::string_view t = line.text;
  const std::size_t first = t.find_first_not_of(" \t");
  if (first == npos) {
    return;
  }
  if (t[first] == ';') {
    line.kind = Line::Kind::Comment;
    return;
  }
  if (t[first] == '[') {
    const std::string_view rest = t.substr(first + 1);
    line.kind = Line::Kind::Section;
    line.name = GbkToUtf8(Trim(rest.substr(0, FindCloseBracket(rest))));
    line.folded = Fold(line.name);
    return;
  }
  // '=' (0x3D) is never a GBK trail byte, so a plain search is safe.
  const std::size_t eq = t.find('=');
  if (eq == npos) {
    return;
  }
  const std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) {
    return;
  }
  line.kind = Line::Kind::Key;
  line.name = GbkToUtf8(key);
  line.folded = Fold(line.name);
  line.valueStart = eq + 1;
}

std::string_view ValueOf(const Line &line) {
  return Trim(std::string_view(line.text).substr(line.valueStart));
}

// Where a line ends, the one rule for reading and writing: at CR LF, at LF,
// or at a CR that no LF follows. So no line's text holds a CR or LF, and
// appending a line after any line cannot join or split lines the file
// already has.
Document Parse(std::string_view bytes) {
  Document doc;
  bool eolSeen = false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Line line;
    const std::size_t end = bytes.find_first_of("\r\n", pos);
    if (end == npos) {
      line.text = bytes.substr(pos);
      pos = bytes.size();
    } else {
      line.text = bytes.substr(pos, end - pos);
      if (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') {
        line.eol = "\r\n";
      } else {
        line.eol = bytes.substr(end, 1);
      }
      pos = end + line.eol.size();
      if (!eolSeen) {
        doc.eol = line.eol;
        eolSeen = true;
      }
    }
    Classify(line);
    doc.lines.push_back(std::move(line));
  }
  return doc;
}

std::string Serialize(const Document &doc) {
  std::string out;
  for (const Line &line : doc.lines) {
    out += line.text;
    out += line.eol;
  }
  return out;
}

// [header, end) of every section named `folded`, in file order.
std::vector<std::pair<std::size_t, std::size_t>> SectionRanges(const Document &doc,
                                                               const std::string &folded) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  bool open = false;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    if (doc.lines[i].kind != Line::Kind::Section) {
      continue;
    }
    if (open) {
      ranges.back().second = i;
      open = false;
    }
    if (!folded.empty() && doc.lines[i].folded == folded) {
      ranges.emplace_back(i, doc.lines.size());
      open = true;
    }
  }
  return ranges;
}

std::string FoldName(std::string_view name) {
  return Fold(Trim(name));
}

// Calls fn(index) for each key line of the section named `section`, in
// order; stops when fn returns false.
template <typename Fn> void ForEachKeyLine(const Document &doc, std::string_view section, Fn fn) {
  for (const auto &[begin, end] : SectionRanges(doc, FoldName(section))) {
    for (std::size_t i = begin + 1; i < end; ++i) {
      if (doc.lines[i].kind == Line::Kind::Key && !fn(i)) {
        return;
      }
    }
  }
}

std::optional<std::size_t> FindKey(const Document &doc, std::string_view section,
                                   std::string_view key) {
  const std::string folded = FoldName(key);
  std::optional<std::size_t> found;
  if (folded.empty()) {
    return found;
  }
  ForEachKeyLine(doc, section, [&](std::size_t i) {
    if (doc.lines[i].folded == folded) {
      found = i;
      return false;
    }
    return true;
  });
  return found;
}

void InsertLine(Document &doc, std::size_t at, std::string text) {
  // Only the last line can lack a line end; it gets the file's before a line
  // follows it. So does a lone CR ending the file, most likely a CR LF cut
  // short; a lone CR between lines stays as it is.
  if (at > 0) {
    std::string &eol = doc.lines[at - 1].eol;
    if (eol.empty() || (eol == "\r" && at == doc.lines.size())) {
      eol = doc.eol;
    }
  }
  Line line;
  line.text = std::move(text);
  line.eol = doc.eol;
  Classify(line);
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

void RemoveMarked(Document &doc, const std::vector<bool> &remove) {
  std::vector<Line> kept;
  kept.reserve(doc.lines.size());
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    if (!remove[i]) {
      kept.push_back(std::move(doc.lines[i]));
    }
  }
  doc.lines = std::move(kept);
}

// A lone CR that a change left just before an empty LF line is one CR LF to
// a reader: joined, the lines held are the lines a reader of the text
// parses, and later changes act on the same lines in both.
void JoinSplitCrLf(Document &doc) {
  for (std::size_t i = 0; i + 1 < doc.lines.size(); ++i) {
    if (doc.lines[i].eol == "\r" && doc.lines[i + 1].text.empty() && doc.lines[i + 1].eol == "\n") {
      doc.lines[i].eol = "\r\n";
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
  }
}

void ApplyWrite(Document &doc, const Change &c) {
  const std::string value = Utf8ToGbk(c.value);
  if (std::optional<std::size_t> at = FindKey(doc, c.section, c.key)) {
    Line &line = doc.lines[*at];
    if (ValueOf(line) == value) {
      return; // unchanged: the line keeps its exact bytes
    }
    // Keep the key as spelt and the blanks around '='.
    std::size_t keep = line.valueStart;
    while (!value.empty() && keep < line.text.size() && IsBlank(line.text[keep])) {
      ++keep;
    }
    line.text = line.text.substr(0, keep) + value;
    Classify(line);
    return;
  }
  std::string keyLine = Utf8ToGbk(Trim(c.key)) + "=" + value;
  const auto ranges = SectionRanges(doc, FoldName(c.section));
  if (!ranges.empty()) {
    const auto [begin, end] = ranges.front();
    std::size_t at = begin + 1;
    for (std::size_t i = begin + 1; i < end; ++i) {
      if (doc.lines[i].kind == Line::Kind::Key) {
        at = i + 1;
      }
    }
    InsertLine(doc, at, std::move(keyLine));
    return;
  }
  InsertLine(doc, doc.lines.size(), "[" + Utf8ToGbk(Trim(c.section)) + "]");
  InsertLine(doc, doc.lines.size(), std::move(keyLine));
}

void ApplyChange(Document &doc, const Change &c) {
  switch (c.kind) {
  case Change::Kind::Write:
    ApplyWrite(doc, c);
    return;
  case Change::Kind::DeleteKey: {
    // Every occurrence goes, so that a duplicate does not take its place.
    std::vector<bool> remove(doc.lines.size(), false);
    const std::string folded = FoldName(c.key);
    ForEachKeyLine(doc, c.section, [&](std::size_t i) {
      if (doc.lines[i].folded == folded) {
        remove[i] = true;
      }
      return true;
    });
    RemoveMarked(doc, remove);
    return;
  }
  case Change::Kind::EraseSection: {
    std::vector<bool> remove(doc.lines.size(), false);
    for (const auto &[begin, end] : SectionRanges(doc, FoldName(c.section))) {
      for (std::size_t i = begin; i < end; ++i) {
        remove[i] = true;
      }
    }
    RemoveMarked(doc, remove);
    return;
  }
  }
}

void Apply(Document &doc, const Change &c) {
  ApplyChange(doc, c);
  JoinSplitCrLf(doc);
}

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != npos;
}

// Why a write of these names and value would break the file; empty when
// it is fine.
std::string RefusalReason(std::string_view section, std::string_view key, std::string_view value) {
  const std::string_view s = Trim(section);
  const std::string_view k = Trim(key);
  if (s.empty() || HasLineBreakOrNul(s) || s.find(']') != npos) {
    return "section name is empty or holds a line break, NUL or ']'";
  }
  if (k.empty() || HasLineBreakOrNul(k) || k.find('=') != npos || k.front() == '[' ||
      k.front() == ';') {
    return "key name is empty, holds a line break, NUL or '=', or starts with '[' or ';'";
  }
  if (HasLineBreakOrNul(value)) {
    return "value holds a line break or NUL";
  }
  return {};
}

void LogFailure(const std::filesystem::path &path, const std::string &what) {
  qDebug().noquote() << "IniFile" << QString::fromStdString(path.string()) << ":"
                     << QString::fromStdString(what);
}

struct FileState {
  bool exists = false;
  mode_t mode = 0;
  std::string bytes;
};

// Reads the whole file; a missing file is not an error.
bool ReadWholeFile(const std::filesystem::path &path, FileState &state, std::string &error) {
  state = FileState{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return true;
    }
    error = ErrnoText("cannot open");
    return false;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = ErrnoText("cannot stat");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  state.exists = true;
  state.mode = st.st_mode & 07777;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = ErrnoText("cannot read");
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (state.bytes.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      error = "file larger than " + std::to_string(kMaxFileSize) + " bytes";
      return false;
    }
    state.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `bytes` to a new file beside `target` and renames it over `target`.
// `mode` is the mode of the file being replaced; a new file gets 0666 less
// the umask, like any file the program creates.
bool WriteAtomically(const std::filesystem::path &target, std::string_view bytes,
                     std::optional<mode_t> mode, std::string &error) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / ("." + target.filename().string() + ".tmp" + std::to_string(::getpid()) + "." +
                  std::to_string(counter.fetch_add(1)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      error = ErrnoText("cannot create temporary file");
      return false;
    }
  }
  if (fd < 0) {
    error = "no free temporary file name";
    return false;
  }
  bool ok = true;
  if (mode && ::fchmod(fd, *mode) != 0) {
    error = ErrnoText("cannot set mode");
    ok = false;
  }
  if (ok && !WriteAll(fd, bytes)) {
    error = ErrnoText("cannot write");
    ok = false;
  }
  if (ok && ::fsync(fd) != 0) {
    error = ErrnoText("cannot sync");
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    error = ErrnoText("cannot close");
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    error = ErrnoText("cannot rename");
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable; a failure here loses nothing already
  // visible, so it is not reported.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

// One mutex per file for the threads of this process. flock alone would do
// between processes, but the mutex keeps threads from queueing on the kernel
// lock and makes the order among them plain.
std::mutex &PathMutex(const std::string &key) {
  static std::mutex mapMutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard<std::mutex> guard(mapMutex);
  std::unique_ptr<std::mutex> &m = mutexes[key];
  if (!m) {
    m = std::make_unique<std::mutex>();
  }
  return *m;
}

// An exclusive flock on "<file>.lock", held until destruction. The lock file
// stays: removing it would let a third program lock a fresh file while the
// second still holds the old one.
class FileLock {
public:
  bool Acquire(const std::string &lockPath, std::string &error) {
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error = ErrnoText("cannot open lock file");
      return false;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = ErrnoText("cannot lock");
        return false;
      }
    }
    return true;
  }
  ~FileLock() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

private:
  int fd_ = -1;
};

std::atomic<std::uint64_t> parseCount{0};

// The parsed content of the files opened lately, so that the many objects a
// program opens on one file in a row (every settings block, every helper)
// parse it once. An entry is used only while the file's bytes are exactly
// the ones it was parsed from; comparing bytes costs far less than parsing
// (case folding and GBK conversion of every name), and unlike a time stamp
// it cannot miss a change made within one clock tick.
class ParseCache {
public:
  static ParseCache &Instance() {
    static ParseCache cache;
    return cache;
  }

  std::shared_ptr<const Parsed> Get(const std::string &key, std::string bytes) {
    if (std::shared_ptr<const Parsed> hit = Find(key); hit && hit->bytes == bytes) {
      return hit;
    }
    // Parsed outside the lock: another thread's open of another file does
    // not wait for this one.
    auto parsed = std::make_shared<Parsed>();
    parsed->doc = Parse(bytes);
    parsed->bytes = std::move(bytes);
    parseCount.fetch_add(1, std::memory_order_relaxed);
    Put(key, parsed);
    return parsed;
  }

  void Put(const std::string &key, std::shared_ptr<const Parsed> parsed) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase_if(entries_, [&](const Entry &e) { return e.key == key; });
    entries_.insert(entries_.begin(), Entry{key, std::move(parsed)});
    // Newest first; a few entries and a bounded sum of sizes, the newest
    // always kept.
    std::size_t total = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      total += entries_[i].parsed->bytes.size();
      if (i > 0 && (i >= kMaxEntries || total > kMaxBytes)) {
        entries_.resize(i);
        break;
      }
    }
  }

private:
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::size_t kMaxBytes = 32 * 1024 * 1024;

  struct Entry {
    std::string key;
    std::shared_ptr<const Parsed> parsed;
  };

  std::shared_ptr<const Parsed> Find(const std::string &key) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Entry &e : entries_) {
      if (e.key == key) {
        return e.parsed;
      }
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

std::string CacheKey(const std::filesystem::path &path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path.string() : absolute.lexically_normal().string();
}

std::shared_ptr<const Parsed> EmptyContent() {
  static const auto empty = std::make_shared<const Parsed>();
  return empty;
}

} // namespace

IniFile::IniFile(std::filesystem::path path) : path_(std::move(path)) {
  FileState state;
  std::string error;
  if (!ReadWholeFile(path_, state, error)) {
    LogFailure(path_, error + "; read as empty");
    base_ = EmptyContent();
    return;
  }
  base_ = ParseCache::Instance().Get(CacheKey(path_), std::move(state.bytes));
}

IniFile IniFile::FromText(std::string_view bytes) {
  IniFile ini;
  ini.hasFile_ = false;
  auto parsed = std::make_shared<Parsed>();
  parsed->bytes = std::string(bytes);
  parsed->doc = Parse(bytes);
  ini.base_ = std::move(parsed);
  return ini;
}

std::string IniFile::Text() const {
  return Serialize(Doc());
}

std::uint64_t IniFile::ParseCount() {
  return parseCount.load(std::memory_order_relaxed);
}

const std::filesystem::path &IniFile::Path() const {
  return path_;
}

bool IniFile::SectionExists(std::string_view section) const {
  return !SectionRanges(Doc(), FoldName(section)).empty();
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindKey(Doc(), section, key).has_value();
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  if (std::optional<std::size_t> at = FindKey(Doc(), section, key)) {
    return GbkToUtf8(ValueOf(Doc().lines[*at]));
  }
  return std::string(def);
}

std::optional<std::int32_t> IniFile::ParseInteger(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  bool hex = false;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    hex = true;
    text.remove_prefix(2);
  } else if (text.starts_with("$")) {
    hex = true;
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex ? HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    if (value > limit) {
      return std::nullopt;
    }
  }
  // Hexadecimal digits give the 32 bits as they stand ("$FFFFFFFF" is -1).
  auto bits = static_cast<std::uint32_t>(value);
  if (negative) {
    bits = 0u - bits;
  }
  return static_cast<std::int32_t>(bits);
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                                  std::int32_t def) const {
  std::optional<std::size_t> at = FindKey(Doc(), section, key);
  if (!at) {
    return def;
  }
  return ParseInteger(ValueOf(Doc().lines[*at])).value_or(def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> names;
  for (const auto &[name, value] : ReadSectionValues(section)) {
    names.push_back(name);
  }
  return names;
}

std::vector<std::pair<std::string, std::string>>
IniFile::ReadSectionValues(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<const std::string *> seen;
  const Document &doc = Doc();
  ForEachKeyLine(doc, section, [&](std::size_t i) {
    const Line &line = doc.lines[i];
    for (const std::string *f : seen) {
      if (*f == line.folded) {
        return true;
      }
    }
    seen.push_back(&line.folded);
    values.emplace_back(line.name, GbkToUtf8(ValueOf(line)));
    return true;
  });
  return values;
}

std::vector<std::string> IniFile::ReadSections() const {
  std::vector<std::string> names;
  std::vector<const std::string *> seen;
  for (const Line &line : Doc().lines) {
    if (line.kind != Line::Kind::Section || line.folded.empty()) {
      continue;
    }
    bool dup = false;
    for (const std::string *f : seen) {
      dup = dup || *f == line.folded;
    }
    if (!dup) {
      seen.push_back(&line.folded);
      names.push_back(line.name);
    }
  }
  return names;
}

void IniFile::Record(Change change) {
  if (!own_) {
    own_ = base_->doc;
  }
  Apply(*own_, change);
  pending_.push_back(std::move(change));
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const std::string reason = RefusalReason(section, key, value);
  if (!reason.empty()) {
    LogFailure(path_, "write refused: " + reason);
    return;
  }
  Record({Change::Kind::Write, std::string(section), std::string(key), std::string(value)});
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  Record({Change::Kind::DeleteKey, std::string(section), std::string(key), {}});
}

void IniFile::EraseSection(std::string_view section) {
  Record({Change::Kind::EraseSection, std::string(section), {}, {}});
}

bool IniFile::UpdateFile() {
  if (pending_.empty()) {
    return true;
  }
  if (!hasFile_) {
    LogFailure(path_, "no file behind this object; not written");
    return false;
  }
  // Through a symbolic link, the file it names is replaced, not the link.
  std::error_code ec;
  std::filesystem::path target = path_;
  if (std::filesystem::is_symlink(path_, ec)) {
    std::filesystem::path resolved = std::filesystem::canonical(path_, ec);
    if (!ec) {
      target = resolved;
    }
  }
  std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  const std::string key = ec ? target.string() : absolute.lexically_normal().string();

  std::lock_guard<std::mutex> processLock(PathMutex(key));
  FileLock fileLock;
  std::string error;
  if (!fileLock.Acquire(key + ".lock", error)) {
    LogFailure(path_, error);
    return false;
  }
  // Replay on the file as it is now, so changes another program made since
  // we loaded it survive. When nobody else wrote meanwhile, this object's
  // own view already is that replay.
  FileState disk;
  if (!ReadWholeFile(target, disk, error)) {
    LogFailure(path_, error + "; not written");
    return false;
  }
  const std::string cacheKey = CacheKey(path_);
  Document doc;
  if (own_ && disk.bytes == base_->bytes) {
    doc = *own_;
  } else {
    doc = ParseCache::Instance().Get(cacheKey, disk.bytes)->doc;
    for (const Change &change : pending_) {
      Apply(doc, change);
    }
  }
  auto written = std::make_shared<Parsed>();
  written->bytes = Serialize(doc);
  const bool unchanged = disk.exists ? written->bytes == disk.bytes : written->bytes.empty();
  if (!unchanged) {
    const std::optional<mode_t> mode =
        disk.exists ? std::optional<mode_t>(disk.mode) : std::nullopt;
    if (!WriteAtomically(target, written->bytes, mode, error)) {
      LogFailure(path_, error);
      return false;
    }
  }
  // What was written parses to `doc` again, so the next open of this content
  // needs no parse.
  written->doc = std::move(doc);
  ParseCache::Instance().Put(cacheKey, written);
  base_ = std::move(written);
  own_.reset();
  pending_.clear();
  return true;
}

} // namespace zarvelin
