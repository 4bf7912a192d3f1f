/*
 * Turns single settings into keys of client.ini and back. A read opens the file, asks for the key
 * with its default and, for sizes, volumes and window bounds, corrects a value that is out of
 * range. A write passes a lambda to WriteShared or WriteUser, which open the file, let the lambda
 * set its keys and finish with Save. Per-user calls first turn the login name into a section
 * through SectionOf, and without one they stop before the file is opened.
 */
#include "client/session/client_ini.h"

#include "client/session/skin_tint.h"
#include "shared/base/blanks.h"
#include "shared/base/gbk.h"
#include "shared/base/ini_file.h"

#include <algorithm>
#include <limits>

#include <QDebug>

namespace zarvelin {

namespace {

constexpr const char *kMain = "Main";
constexpr const char *kMic = "MIC";
// Used as both the section name and the key name.
constexpr const char *kDefaultColor = "DefaultColor";
constexpr const char *kAdvert = "kkkkkk";
constexpr const char *kAdvertKey = "jjjjjj";

// QRect takes x, y, width and height here, so this one spans 100 to 599 in both directions.
constexpr QRect kDefaultChatFormBounds(100, 100, 500, 500);
constexpr QRect kDefaultMainFormBounds(100, 100, 200, 500);

// X11 window positions and sizes are 16-bit.
constexpr std::int32_t kCoordinateLimit = std::numeric_limits<std::int16_t>::max();

// The four key names of one window, so that ReadBounds and WriteBounds can serve the chat window
// and the main window alike.
struct BoundsKeys {
  const char *left;
  const char *top;
  const char *width;
  const char *height;
};
constexpr BoundsKeys kChatFormKeys{"ChatingFormLeft", "ChatingFormTop", "ChatingFormwidth",
                                   "ChatingFormheight"};
constexpr BoundsKeys kMainFormKeys{"MainFormLeft", "MainFormTop", "MainFormwidth",
                                   "MainFormheight"};

// UpdateFile brings the keys set so far to the disk; on failure the path is logged and the caller
// gets false.
bool Save(IniFile &ini) {
  if (ini.UpdateFile()) {
    return true;
  }
  qDebug() << "client.ini could not be written:" << ini.Path().c_str();
  return false;
}

// The section of `loginName`, logging why there is none.
std::optional<std::string> SectionOf(std::string_view loginName) {
  auto section = UserSectionName(loginName);
  if (!section) {
    qDebug() << "client.ini: login name cannot name a section; per-user settings not used";
  }
  return section;
}

// Each missing key takes its own default, but one number out of range discards all four. With the
// chat window's default, a lone left of 300 gives 300, 100, 500, 500, while left 300 with width 0
// gives 100, 100, 500, 500. Negative positions down to -32767 are accepted.
QRect ReadBounds(const IniFile &ini, std::string_view section, const BoundsKeys &keys,
                 const QRect &def) {
  const std::int32_t left = ini.ReadInteger(section, keys.left, def.left());
  const std::int32_t top = ini.ReadInteger(section, keys.top, def.top());
  const std::int32_t width = ini.ReadInteger(section, keys.width, def.width());
  const std::int32_t height = ini.ReadInteger(section, keys.height, def.height());
  const bool fits = left >= -kCoordinateLimit && left <= kCoordinateLimit &&
                    top >= -kCoordinateLimit && top <= kCoordinateLimit && width > 0 &&
                    width <= kCoordinateLimit && height > 0 && height <= kCoordinateLimit;
  return fits ? QRect(left, top, width, height) : def;
}

// Stores the numbers unchecked, because ReadBounds does the checking: an empty rectangle is
// written as it is and reads back as the default.
void WriteBounds(IniFile &ini, std::string_view section, const BoundsKeys &keys,
                 const QRect &bounds) {
  ini.WriteInteger(section, keys.left, bounds.left());
  ini.WriteInteger(section, keys.top, bounds.top());
  ini.WriteInteger(section, keys.width, bounds.width());
  ini.WriteInteger(section, keys.height, bounds.height());
}

// For example 70000 becomes 65535 and -5 becomes 0.
std::int32_t ClampVolume(std::int32_t value) {
  return std::clamp<std::int32_t>(value, 0, 65535);
}

// There is no rounding to the nearer size: 27 gives 20, and only exactly 28 gives 28.
std::int32_t NormalIconSize(std::int32_t size) {
  return size == kLargeIconSize ? kLargeIconSize : kSmallIconSize;
}

// One shared key, written and saved.
template <typename Write> bool WriteShared(const std::filesystem::path &appDir, Write &&write) {
  IniFile ini(ClientIniFile(appDir));
  write(ini);
  return Save(ini);
}

// Writes keys of the user's section; false when the name names none.
template <typename Write>
bool WriteUser(const std::filesystem::path &appDir, std::string_view loginName, Write &&write) {
  // Checked before the file is opened, so an unusable name leaves the file untouched.
  const auto section = SectionOf(loginName);
  if (!section) {
    return false;
  }
  IniFile ini(ClientIniFile(appDir));
  write(ini, *section);
  return Save(ini);
}

} // namespace

std::filesystem::path ClientIniFile(const std::filesystem::path &appDir) {
  return appDir / kClientIniPath;
}

// Only the outer blanks go, so " a b " names the section "a b". The checks run on the trimmed
// name, which is also what is returned.
std::optional<std::string> UserSectionName(std::string_view loginName) {
  const std::string_view name = TrimBlanks(loginName, kSpaceAndTab);
  if (name.empty()) {
    return std::nullopt;
  }
  for (char c : name) {
    // Where char is signed, the bytes of a Chinese name in UTF-8 are negative and would count as
    // control characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    // A ']' would end the section header early and a line break would split it over two lines.
    if (u < 0x20 || u == 0x7F || c == ']') {
      return std::nullopt;
    }
  }
  // Converts to the file's encoding and back; a name that returns changed cannot be stored
  // faithfully.
  if (GbkToUtf8(Utf8ToGbk(name)) != name) {
    return std::nullopt;
  }
  return std::string(name);
}

QFont ToQFont(const TChatFont &font) {
  QFont f(QString::fromStdString(font.Name));
  // Qt expects a point size above zero; ReadChatFont keeps to 1 to 72.
  f.setPointSize(font.Size);
  f.setBold(font.Bold);
  f.setUnderline(font.Underline);
  f.setItalic(font.Italic);
  f.setStrikeOut(font.StrikeOut);
  return f;
}

TChatFont ChatFontFromQFont(const QFont &font, const QColor &color) {
  TChatFont f;
  f.Name = font.family().toStdString();
  // A font whose size was set in pixels reports -1 points; the default of 9 then stays.
  if (font.pointSize() > 0) {
    f.Size = font.pointSize();
  }
  f.Color = color;
  f.Bold = font.bold();
  f.Underline = font.underline();
  f.Italic = font.italic();
  f.StrikeOut = font.strikeOut();
  return f;
}

// Starts from a default TChatFont and replaces one field after another, so a bad value costs only
// its own field.
TChatFont ReadChatFont(const std::filesystem::path &appDir, std::string_view loginName) {
  TChatFont font;
  const auto section = SectionOf(loginName);
  if (!section) {
    return font;
  }
  const IniFile ini(ClientIniFile(appDir));
  const std::string name = ini.ReadString(*section, "FontName", font.Name);
  // The key can be present with nothing after it, in which case the default passed to ReadString
  // does not help.
  if (!name.empty()) {
    font.Name = name;
  }
  // A stored 0 or 100 is ignored and the size stays 9.
  const std::int32_t size = ini.ReadInteger(*section, "FontSize", font.Size);
  if (size >= kMinChatFontSize && size <= kMaxChatFontSize) {
    font.Size = size;
  }
  // The file holds signed integers; the cast hands the same bits on as 0x00BBGGRR, so 255 is pure
  // red.
  font.Color =
      ColorFromColorRef(static_cast<std::uint32_t>(ini.ReadInteger(*section, "FontColor", 0)));
  font.Bold = ini.ReadBool(*section, "FontfsBold", false);
  font.Underline = ini.ReadBool(*section, "fsUnderline", false);
  font.Italic = ini.ReadBool(*section, "fsItalic", false);
  font.StrikeOut = ini.ReadBool(*section, "fsStrikeOut", false);
  return font;
}

// Uses the same key names as ReadChatFont, and the two must stay in step. The size is not checked
// here: 100 would be stored, then read back as 9.
bool WriteChatFont(const std::filesystem::path &appDir, std::string_view loginName,
                   const TChatFont &font) {
  return WriteUser(appDir, loginName, [&](IniFile &ini, const std::string &s) {
    ini.WriteString(s, "FontName", font.Name);
    ini.WriteInteger(s, "FontSize", font.Size);
    ini.WriteInteger(s, "FontColor", static_cast<std::int32_t>(ColorRefFromColor(font.Color)));
    ini.WriteBool(s, "FontfsBold", font.Bold);
    ini.WriteBool(s, "fsUnderline", font.Underline);
    ini.WriteBool(s, "fsItalic", font.Italic);
    ini.WriteBool(s, "fsStrikeOut", font.StrikeOut);
  });
}

// Returns the stored number as it is, so a caller can also get a value outside the three kSendBy
// modes.
std::int32_t ReadSendKeyMode(const std::filesystem::path &appDir, std::string_view loginName) {
  const auto section = SectionOf(loginName);
  if (!section) {
    return kSendByCtrlEnter;
  }
  return IniFile(ClientIniFile(appDir)).ReadInteger(*section, "MessageHot", kSendByCtrlEnter);
}

bool WriteSendKeyMode(const std::filesystem::path &appDir, std::string_view loginName,
                      std::int32_t mode) {
  return WriteUser(appDir, loginName, [&](IniFile &ini, const std::string &s) {
    ini.WriteInteger(s, "MessageHot", mode);
  });
}

// An unusable login name, a missing key and an empty value all give the same empty string.
std::string ReadBackgroundImage(const std::filesystem::path &appDir, std::string_view loginName) {
  const auto section = SectionOf(loginName);
  if (!section) {
    return {};
  }
  return IniFile(ClientIniFile(appDir)).ReadString(*section, "BackGroundImage", "");
}

bool WriteBackgroundImage(const std::filesystem::path &appDir, std::string_view loginName,
                          std::string_view path) {
  return WriteUser(appDir, loginName, [&](IniFile &ini, const std::string &s) {
    ini.WriteString(s, "BackGroundImage", path);
  });
}

QRect ReadChatFormBounds(const std::filesystem::path &appDir, std::string_view loginName) {
  const auto section = SectionOf(loginName);
  if (!section) {
    return kDefaultChatFormBounds;
  }
  // The temporary IniFile lives until the end of the full expression, so the reference held by
  // ReadBounds stays valid.
  return ReadBounds(IniFile(ClientIniFile(appDir)), *section, kChatFormKeys,
                    kDefaultChatFormBounds);
}

bool WriteChatFormBounds(const std::filesystem::path &appDir, std::string_view loginName,
                         const QRect &bounds) {
  return WriteUser(appDir, loginName, [&](IniFile &ini, const std::string &s) {
    WriteBounds(ini, s, kChatFormKeys, bounds);
  });
}

// Reads the split keys and not MainHotKey; WriteMainHotKey sets both forms together so that they
// agree.
TMainHotKey ReadMainHotKey(const std::filesystem::path &appDir) {
  const IniFile ini(ClientIniFile(appDir));
  TMainHotKey hotKey;
  hotKey.Key = ini.ReadInteger(kMain, "HotKey", hotKey.Key);
  hotKey.Alt = ini.ReadBool(kMain, "HotKeyAlt", hotKey.Alt);
  hotKey.Ctrl = ini.ReadBool(kMain, "HotKeyCtrl", hotKey.Ctrl);
  return hotKey;
}

// A key without Alt or Ctrl gives nullopt, since a plain letter taken as a global hot key could no
// longer be typed in other programs.
std::optional<Qt::KeyboardModifiers> MainHotKeyModifiers(const TMainHotKey &hotKey) {
  if (hotKey.Alt && hotKey.Ctrl) {
    return Qt::AltModifier | Qt::ControlModifier;
  }
  if (hotKey.Alt) {
    return Qt::KeyboardModifiers(Qt::AltModifier);
  }
  if (hotKey.Ctrl) {
    return Qt::KeyboardModifiers(Qt::ControlModifier);
  }
  return std::nullopt;
}

// False can mean no modifier, an empty registrar or a refusal by the registrar itself.
bool RegisterMainHotKey(const std::filesystem::path &appDir, const HotKeyRegistrar &registrar) {
  const TMainHotKey hotKey = ReadMainHotKey(appDir);
  const auto modifiers = MainHotKeyModifiers(hotKey);
  if (!modifiers || !registrar) {
    return false;
  }
  return registrar(kMainHotKeyId, *modifiers, hotKey.Key);
}

// For 49220 (0xC044) the mask leaves 0x44, which is 68, and both the Alt and Ctrl bits are set.
// With Shift added (0xE044) HotKey is still 68, and the Shift bit survives only in MainHotKey.
bool WriteMainHotKey(const std::filesystem::path &appDir, std::uint16_t shortcut) {
  return WriteShared(appDir, [&](IniFile &ini) {
    ini.WriteInteger(kMain, "HotKey", shortcut & kShortcutKeyMask);
    ini.WriteInteger(kMain, "MainHotKey", shortcut);
    ini.WriteBool(kMain, "HotKeyAlt", (shortcut & kShortcutAlt) != 0);
    ini.WriteBool(kMain, "HotKeyCtrl", (shortcut & kShortcutCtrl) != 0);
  });
}

// The default 49220 matches the defaults of TMainHotKey, so an empty file shows the same hot key
// that gets registered.
std::int32_t ReadMainHotKeyShortcut(const std::filesystem::path &appDir) {
  return IniFile(ClientIniFile(appDir)).ReadInteger(kMain, "MainHotKey", kDefaultMainHotKey);
}

std::int32_t ReadIconSize(const std::filesystem::path &appDir) {
  // Normalised again on read, since the file may hold a number that WriteIconSize did not put
  // there.
  return NormalIconSize(IniFile(ClientIniFile(appDir)).ReadInteger(kMain, "tu", kSmallIconSize));
}

bool WriteIconSize(const std::filesystem::path &appDir, std::int32_t size) {
  return WriteShared(appDir,
                     [&](IniFile &ini) { ini.WriteInteger(kMain, "tu", NormalIconSize(size)); });
}

// Same checks as for the chat window, but in the shared section and with a default of 200 by 500.
QRect ReadMainFormBounds(const std::filesystem::path &appDir) {
  return ReadBounds(IniFile(ClientIniFile(appDir)), kMain, kMainFormKeys, kDefaultMainFormBounds);
}

bool WriteMainFormBounds(const std::filesystem::path &appDir, const QRect &bounds) {
  return WriteShared(appDir, [&](IniFile &ini) { WriteBounds(ini, kMain, kMainFormKeys, bounds); });
}

std::int32_t ReadMicVolume(const std::filesystem::path &appDir) {
  return ClampVolume(IniFile(ClientIniFile(appDir)).ReadInteger(kMic, "Vol", kDefaultVolume));
}

bool WriteMicVolume(const std::filesystem::path &appDir, std::int32_t value) {
  return WriteShared(appDir,
                     [&](IniFile &ini) { ini.WriteInteger(kMic, "Vol", ClampVolume(value)); });
}

// The speaker value sits next to the microphone's in the same section, under its own key.
std::int32_t ReadWaveVolume(const std::filesystem::path &appDir) {
  return ClampVolume(IniFile(ClientIniFile(appDir)).ReadInteger(kMic, "Wav", kDefaultVolume));
}

bool WriteWaveVolume(const std::filesystem::path &appDir, std::int32_t value) {
  return WriteShared(appDir,
                     [&](IniFile &ini) { ini.WriteInteger(kMic, "Wav", ClampVolume(value)); });
}

// The default passes through a signed integer and back without losing bits: 0xB8DFE7 gives red
// 0xE7, green 0xDF and blue 0xB8.
QColor ReadThemeColor(const std::filesystem::path &appDir) {
  const std::int32_t stored = IniFile(ClientIniFile(appDir))
                                  .ReadInteger(kDefaultColor, kDefaultColor,
                                               static_cast<std::int32_t>(kDefaultThemeColorRef));
  return ColorFromColorRef(static_cast<std::uint32_t>(stored));
}

// The stored form has no place for alpha, so only red, green and blue survive a write and a read.
bool WriteThemeColor(const std::filesystem::path &appDir, const QColor &color) {
  return WriteShared(appDir, [&](IniFile &ini) {
    ini.WriteInteger(kDefaultColor, kDefaultColor,
                     static_cast<std::int32_t>(ColorRefFromColor(color)));
  });
}

// Gives 0 as long as no version has been stored.
std::int32_t ReadAdvertVersion(const std::filesystem::path &appDir) {
  return IniFile(ClientIniFile(appDir)).ReadInteger(kAdvert, kAdvertKey, 0);
}

// The IniFile is local to the call, so a call from another thread shares no object in memory with
// the UI thread's accessors and meets them only at the file.
bool WriteAdvertVersion(const std::filesystem::path &appDir, std::int32_t version) {
  return WriteShared(appDir, [&](IniFile &ini) { ini.WriteInteger(kAdvert, kAdvertKey, version); });
}

} // namespace zarvelin
