#pragma once
// The one table of keys a hot key may use: each virtual-key code (the key
// part of a stored 16-bit shortcut) with its Qt key and its X key symbol.
// The settings dialog's hot-key box and the X11 hot-key layer both read it,
// so a key the box accepts is a key the desktop can grab.
//
// Keys: letters (65..90) and digits (48..57) by their ASCII code, F1..F12
// (112..123), Escape, Space, the arrows, Home, End, Page Up and Down,
// Insert, Delete, and the punctuation keys 0xBA..0xC0 and 0xDB..0xDE
// (; = , - . / ` [ \ ] ').
//
// Thread: any.
#include <QtCore/qnamespace.h>

#include <cstdint>
#include <optional>

namespace zarvelin {

// The Qt key of a virtual-key code, or nothing for a code outside the table.
std::optional<Qt::Key> QtKeyOfVirtualKey(std::int32_t virtualKey);

// The virtual-key code of a Qt key, or nothing. Lower-case letters and the
// shifted characters of the US layout's digit and punctuation keys ("!",
// ":", "?", ...) give the code of their key, since Qt reports Shift+/ as "?".
std::optional<std::int32_t> VirtualKeyOfQtKey(int qtKey);

// The X key symbol of a virtual-key code, or nothing.
std::optional<unsigned long> X11KeySymOfVirtualKey(std::int32_t virtualKey);

} // namespace zarvelin
