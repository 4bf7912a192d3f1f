/*
 * Converts virtual key codes to Qt keys and X11 key symbols, and Qt keys back to virtual keys.
 * Letters, digits and F1 to F12 are computed as an offset in a run, and the other keys come from
 * one table that serves both directions. A second table, used only on the way back from Qt, leads
 * shifted characters to their key. A code that fits nowhere gives an empty result.
 */
#include "shared/platform/virtual_keys.h"

// Only the key symbol macros: Xlib.h itself stays in hot_key_x11.cpp.
#include <X11/keysym.h>

#include <array>

namespace zarvelin {

namespace {

// One key in its three codings. Keeping them in one row means that a key added here works in each
// conversion.
struct KeyRow {
  std::int32_t VirtualKey;
  Qt::Key QtKey;
  unsigned long KeySym;
};

// Letters, digits and F1..F12 follow their runs and are not listed.
constexpr std::array<KeyRow, 23> kOtherKeys = {{
    {0x1B, Qt::Key_Escape, XK_Escape},
    {0x20, Qt::Key_Space, XK_space},
    {0x21, Qt::Key_PageUp, XK_Prior},
    {0x22, Qt::Key_PageDown, XK_Next},
    {0x23, Qt::Key_End, XK_End},
    {0x24, Qt::Key_Home, XK_Home},
    {0x25, Qt::Key_Left, XK_Left},
    {0x26, Qt::Key_Up, XK_Up},
    {0x27, Qt::Key_Right, XK_Right},
    {0x28, Qt::Key_Down, XK_Down},
    {0x2D, Qt::Key_Insert, XK_Insert},
    {0x2E, Qt::Key_Delete, XK_Delete},
    {0xBA, Qt::Key_Semicolon, XK_semicolon},
    {0xBB, Qt::Key_Equal, XK_equal},
    {0xBC, Qt::Key_Comma, XK_comma},
    {0xBD, Qt::Key_Minus, XK_minus},
    {0xBE, Qt::Key_Period, XK_period},
    {0xBF, Qt::Key_Slash, XK_slash},
    {0xC0, Qt::Key_QuoteLeft, XK_grave},
    {0xDB, Qt::Key_BracketLeft, XK_bracketleft},
    {0xDC, Qt::Key_Backslash, XK_backslash},
    {0xDD, Qt::Key_BracketRight, XK_bracketright},
    {0xDE, Qt::Key_Apostrophe, XK_apostrophe},
}};

// What Qt reports for a key pressed with Shift, by the key's code.
struct ShiftedRow {
  // A plain int, like the parameter it is compared with in VirtualKeyOfQtKey.
  int QtKey;
  std::int32_t VirtualKey;
};
constexpr std::array<ShiftedRow, 21> kShiftedKeys = {{
    {Qt::Key_ParenRight, '0'},  {Qt::Key_Exclam, '1'},      {Qt::Key_At, '2'},
    {Qt::Key_NumberSign, '3'},  {Qt::Key_Dollar, '4'},      {Qt::Key_Percent, '5'},
    {Qt::Key_AsciiCircum, '6'}, {Qt::Key_Ampersand, '7'},   {Qt::Key_Asterisk, '8'},
    {Qt::Key_ParenLeft, '9'},   {Qt::Key_Colon, 0xBA},      {Qt::Key_Plus, 0xBB},
    {Qt::Key_Less, 0xBC},       {Qt::Key_Underscore, 0xBD}, {Qt::Key_Greater, 0xBE},
    {Qt::Key_Question, 0xBF},   {Qt::Key_AsciiTilde, 0xC0}, {Qt::Key_BraceLeft, 0xDB},
    {Qt::Key_Bar, 0xDC},        {Qt::Key_BraceRight, 0xDD}, {Qt::Key_QuoteDbl, 0xDE},
}};

// Returns null for a code without a row. The pointer leads into a constant table, so it stays
// valid for the whole run.
const KeyRow *RowOfVirtualKey(std::int32_t vk) {
  for (const KeyRow &row : kOtherKeys) {
    if (row.VirtualKey == vk) {
      return &row;
    }
  }
  return nullptr;
}

bool IsLetter(std::int32_t vk) {
  return vk >= 'A' && vk <= 'Z';
}
bool IsDigit(std::int32_t vk) {
  return vk >= '0' && vk <= '9';
}
bool IsFunctionKey(std::int32_t vk) {
  return vk >= 0x70 && vk <= 0x7B;
}

} // namespace

std::optional<Qt::Key> QtKeyOfVirtualKey(std::int32_t vk) {
  // Qt's letter and digit keys carry the ASCII codes of the virtual keys.
  if (IsLetter(vk) || IsDigit(vk)) {
    return static_cast<Qt::Key>(vk);
  }
  if (IsFunctionKey(vk)) {
    // 0x72 is two past 0x70 and gives Qt::Key_F3.
    return static_cast<Qt::Key>(Qt::Key_F1 + (vk - 0x70));
  }
  if (const KeyRow *row = RowOfVirtualKey(vk)) {
    return row->QtKey;
  }
  return std::nullopt;
}

// Expects a key code without modifier bits, because the comparisons are exact and a combined value
// would match nothing.
std::optional<std::int32_t> VirtualKeyOfQtKey(int key) {
  if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) {
    return key;
  }
  if (key >= 'a' && key <= 'z') {
    // 'q' is 0x71, and 0x71 - 0x61 + 0x41 gives 0x51, the code of 'Q'.
    return key - 'a' + 'A';
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) {
    return 0x70 + (key - Qt::Key_F1);
  }
  for (const KeyRow &row : kOtherKeys) {
    if (row.QtKey == key) {
      return row.VirtualKey;
    }
  }
  // The pairs follow the US keyboard layout, so '!' leads to the key '1' there whatever layout is
  // in use.
  for (const ShiftedRow &row : kShiftedKeys) {
    if (row.QtKey == key) {
      return row.VirtualKey;
    }
  }
  return std::nullopt;
}

std::optional<unsigned long> X11KeySymOfVirtualKey(std::int32_t vk) {
  if (IsLetter(vk)) {
    // The lower case symbol is the one without Shift: 68 is 'D', three past 'A', and gives XK_d.
    return XK_a + static_cast<unsigned long>(vk - 'A');
  }
  if (IsDigit(vk)) {
    return XK_0 + static_cast<unsigned long>(vk - '0');
  }
  if (IsFunctionKey(vk)) {
    return XK_F1 + static_cast<unsigned long>(vk - 0x70);
  }
  if (const KeyRow *row = RowOfVirtualKey(vk)) {
    return row->KeySym;
  }
  return std::nullopt;
}

} // namespace zarvelin
