#pragma once
// client.ini: what the user changes by using the client (rather than through
// the settings dialog's system.ini): the chat input font, send key, chat
// background and chat window bounds per login name, and, shared by every
// user of the installation, the main window's hot key, picture size and
// bounds, the microphone and speaker volumes, the theme colour and the
// version of the advert picture last fetched.
//
// Layout (AppDir/client.ini, GBK, booleans "1"/"0", integers in decimal; a
// missing file, section or key gives the default):
//   [<login name>] FontName="宋体" FontSize=9 FontColor=0 FontfsBold=0
//                  fsUnderline=0 fsItalic=0 fsStrikeOut=0 MessageHot=0
//                  BackGroundImage= ChatingFormLeft=100 ChatingFormTop=100
//                  ChatingFormwidth=500 ChatingFormheight=500
//   [Main]         HotKey=68 HotKeyAlt=1 HotKeyCtrl=1 MainHotKey=49220 tu=20
//                  MainFormLeft=100 MainFormTop=100 MainFormwidth=200
//                  MainFormheight=500
//   [MIC]          Vol=32767 Wav=32767
//   [DefaultColor] DefaultColor=12115943 (0x00BBGGRR)
//   [kkkkkk]       jjjjjj=0 (advert version)
// The key names are spelt exactly so; the companion program Morvane reads
// [DefaultColor] from the same file.
//
// Every accessor opens the file, reads or writes its own keys and closes it
// again; nothing is cached. A
// write changes only its own keys (IniFile replays them on the file as it is
// on disk, under its lock) and returns false when the file could not be
// written or the login name cannot name a section.
//
// Login names come from the server: a name that cannot be a section name
// (see UserSectionName) reads the defaults and writes nothing, so it can
// never break the file.
//
// Thread: UI thread, except WriteAdvertVersion, which the avatar and advert
// download thread calls; accessors of different threads may meet on the
// file, since each one opens and writes it under the file's lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QRect>

namespace zarvelin {

// The file, relative to AppDir.
inline constexpr const char *kClientIniPath = "client.ini";

// appDir / "client.ini".
std::filesystem::path ClientIniFile(const std::filesystem::path &appDir);

// The section of a login name: the name itself, trimmed of blanks. nullopt
// when the name is empty or blank, holds a control character or ']', or has a
// character that GBK cannot hold (it would land in another user's section).
// Section names compare without regard to case, as login names do.
std::optional<std::string> UserSectionName(std::string_view loginName);

// ---- per login name ----

struct TChatFont {
  std::string Name = "宋体";
  std::int32_t Size = 9; // points
  QColor Color = Qt::black;
  bool Bold = false;
  bool Underline = false;
  bool Italic = false;
  bool StrikeOut = false;
};

// Point sizes that a stored FontSize may take; another value reads as 9.
inline constexpr std::int32_t kMinChatFontSize = 1;
inline constexpr std::int32_t kMaxChatFontSize = 72;

// A font with the face, size and styles of `font` (the colour is the text
// colour of the input box and is not part of a QFont).
QFont ToQFont(const TChatFont &font);
TChatFont ChatFontFromQFont(const QFont &font, const QColor &color);

// FontName, FontSize, FontColor and the four style keys. An empty FontName
// reads as "宋体".
TChatFont ReadChatFont(const std::filesystem::path &appDir, std::string_view loginName);
bool WriteChatFont(const std::filesystem::path &appDir, std::string_view loginName,
                   const TChatFont &font);

// MessageHot: which key sends in the chat window.
inline constexpr std::int32_t kSendByCtrlEnter = 0;
inline constexpr std::int32_t kSendByEnter = 1;
inline constexpr std::int32_t kSendByAltS = 2;
std::int32_t ReadSendKeyMode(const std::filesystem::path &appDir, std::string_view loginName);
bool WriteSendKeyMode(const std::filesystem::path &appDir, std::string_view loginName,
                      std::int32_t mode);

// BackGroundImage: the chat window's background picture (a path, or empty).
std::string ReadBackgroundImage(const std::filesystem::path &appDir, std::string_view loginName);
bool WriteBackgroundImage(const std::filesystem::path &appDir, std::string_view loginName,
                          std::string_view path);

// Window bounds as left, top, width, height. A stored rectangle whose width
// or height is not positive, or whose numbers do not fit the 16-bit window
// coordinates of X11, reads as the default rectangle.
QRect ReadChatFormBounds(const std::filesystem::path &appDir, std::string_view loginName);
bool WriteChatFormBounds(const std::filesystem::path &appDir, std::string_view loginName,
                         const QRect &bounds);

// ---- shared by all users ----

// The main window's global hot key: the virtual-key code the file keeps
// (letters and digits are their upper-case ASCII codes; 68 is D), which the
// X11 layer maps to a key symbol, and its modifiers.
struct TMainHotKey {
  std::int32_t Key = 68;
  bool Alt = true;
  bool Ctrl = true;
};

// The id the main window registers its hot key under.
inline constexpr std::uint32_t kMainHotKeyId = 0xDDDDDD;

// Modifier bits of a 16-bit shortcut (key code in the low bits).
inline constexpr std::uint16_t kShortcutShift = 0x2000;
inline constexpr std::uint16_t kShortcutCtrl = 0x4000;
inline constexpr std::uint16_t kShortcutAlt = 0x8000;
inline constexpr std::uint16_t kShortcutKeyMask = 0x1FFF;
// Ctrl+Alt+D, the default of MainHotKey.
inline constexpr std::int32_t kDefaultMainHotKey = 49220;

// [Main] HotKey, HotKeyAlt, HotKeyCtrl.
TMainHotKey ReadMainHotKey(const std::filesystem::path &appDir);
// The modifier set the hot key is registered with: Alt+Ctrl, Alt or Ctrl;
// nullopt when neither key is set (then no hot key is registered).
std::optional<Qt::KeyboardModifiers> MainHotKeyModifiers(const TMainHotKey &hotKey);

// Registers a global hot key; the main window's X11 layer provides it.
using HotKeyRegistrar =
    std::function<bool(std::uint32_t id, Qt::KeyboardModifiers modifiers, std::int32_t key)>;

// Reads the hot key and registers it with kMainHotKeyId through `registrar`, unless it has neither
// Alt nor Ctrl. True when a hot key was registered.
bool RegisterMainHotKey(const std::filesystem::path &appDir, const HotKeyRegistrar &registrar);

// Splits a 16-bit shortcut (key code plus kShortcut* bits) and writes
// HotKey (the key code), MainHotKey (the whole shortcut), HotKeyAlt and
// HotKeyCtrl. Shift has no place in the registered hot key.
bool WriteMainHotKey(const std::filesystem::path &appDir, std::uint16_t shortcut);
// [Main] MainHotKey, as the settings dialog shows it.
std::int32_t ReadMainHotKeyShortcut(const std::filesystem::path &appDir);

// [Main] tu: the contact tree's picture size, 20 (small) or 28 (large); any
// other stored or given value counts as 20.
inline constexpr std::int32_t kSmallIconSize = 20;
inline constexpr std::int32_t kLargeIconSize = 28;
std::int32_t ReadIconSize(const std::filesystem::path &appDir);
bool WriteIconSize(const std::filesystem::path &appDir, std::int32_t size);

// [Main] MainFormLeft, MainFormTop, MainFormwidth, MainFormheight, checked as
// the chat window's bounds are.
QRect ReadMainFormBounds(const std::filesystem::path &appDir);
bool WriteMainFormBounds(const std::filesystem::path &appDir, const QRect &bounds);

// [MIC] Vol (microphone) and Wav (speaker), mixer values 0..65535; values
// outside are clamped on read and write.
inline constexpr std::int32_t kDefaultVolume = 0x7FFF;
std::int32_t ReadMicVolume(const std::filesystem::path &appDir);
bool WriteMicVolume(const std::filesystem::path &appDir, std::int32_t value);
std::int32_t ReadWaveVolume(const std::filesystem::path &appDir);
bool WriteWaveVolume(const std::filesystem::path &appDir, std::int32_t value);

// [DefaultColor] DefaultColor, stored as 0x00BBGGRR (skin_tint.h).
QColor ReadThemeColor(const std::filesystem::path &appDir);
bool WriteThemeColor(const std::filesystem::path &appDir, const QColor &color);

// [kkkkkk] jjjjjj: the version of the advert picture last downloaded. The
// download thread writes it after a download and leaves the version it
// loaded (each client's avatar thread keeps its own) alone, so a relogin in the same run compares
// with the value loaded at start while the next start does not fetch the same picture again.
std::int32_t ReadAdvertVersion(const std::filesystem::path &appDir);
bool WriteAdvertVersion(const std::filesystem::path &appDir, std::int32_t version);

} // namespace zarvelin
