/*
 * Converts between 16-bit shortcuts and Qt key sequences. Both directions look the key up first
 * and give up when the table lacks it, then carry Shift, Ctrl and Alt across one flag at a time.
 */
#include "client/session/hot_key_sequence.h"

#include "client/session/client_ini.h"
#include "shared/platform/virtual_keys.h"

namespace zarvelin {

QKeySequence ShortcutToSequence(std::uint16_t shortcut) {
  const std::optional<Qt::Key> key = QtKeyOfVirtualKey(shortcut & kShortcutKeyMask);
  if (!key) {
    return {};
  }
  // The flags are independent bits, so they combine: 0x6000 in the shortcut is 0x2000 plus 0x4000
  // and gives Shift and Ctrl together.
  Qt::KeyboardModifiers m;
  if (shortcut & kShortcutShift) {
    m |= Qt::ShiftModifier;
  }
  if (shortcut & kShortcutCtrl) {
    m |= Qt::ControlModifier;
  }
  if (shortcut & kShortcutAlt) {
    m |= Qt::AltModifier;
  }
  return QKeySequence(QKeyCombination(m, *key));
}

std::optional<std::uint16_t> SequenceToShortcut(const QKeySequence &sequence) {
  if (sequence.isEmpty()) {
    return std::nullopt;
  }
  const QKeyCombination combination = sequence[0];
  const std::optional<std::int32_t> vk = VirtualKeyOfQtKey(combination.key());
  if (!vk) {
    return std::nullopt;
  }
  auto s = static_cast<std::uint16_t>(*vk);
  const Qt::KeyboardModifiers m = combination.keyboardModifiers();
  if (m & Qt::ShiftModifier) {
    s |= kShortcutShift;
  }
  if (m & Qt::ControlModifier) {
    s |= kShortcutCtrl;
  }
  if (m & Qt::AltModifier) {
    s |= kShortcutAlt;
  }
  return s;
}

} // namespace zarvelin
