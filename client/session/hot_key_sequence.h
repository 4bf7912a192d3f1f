#pragma once
// The settings dialog's hot-key box speaks Qt key sequences; client.ini and
// the desktop hot key speak 16-bit shortcuts (a virtual-key code plus
// 0x2000 Shift, 0x4000 Ctrl, 0x8000 Alt). Both conversions take their keys
// from the one table of shared/platform/virtual_keys.h, so every key the
// box accepts can also be registered.
//
// Thread: any.
#include <QKeySequence>

#include <cstdint>
#include <optional>

namespace zarvelin {

// An empty sequence for a key outside the table.
QKeySequence ShortcutToSequence(std::uint16_t shortcut);

// The first combination of `sequence` as a shortcut; nothing when the
// sequence is empty or its key is outside the table.
std::optional<std::uint16_t> SequenceToShortcut(const QKeySequence &sequence);

} // namespace zarvelin
