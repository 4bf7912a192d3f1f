/*
 * Checks the conversions between virtual keys, Qt keys and X11 key symbols, first with chosen
 * values and then over the whole range 0 to 0xFF. The last test creates the hot key object without
 * a display and expects it to refuse a registration quietly.
 */
#include "shared/platform/hot_key.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdlib>

using namespace zarvelin;

TEST(HotKey, VirtualKeysMapToKeySymbols) {
  struct Case {
    std::int32_t key;
    std::optional<unsigned long> sym;
  };
  // The empty results sit next to valid ranges: 'a' is 0x61, past 'Z' at 0x5A, and 0x7C is one
  // past F12.
  const Case cases[] = {
      {68, XK_d},
      {'A', XK_a},
      {'Z', XK_z},
      {'0', XK_0},
      {'9', XK_9},
      {0x70, XK_F1},
      {0x7B, XK_F12},
      {0x20, XK_space},
      {0x1B, XK_Escape},
      {0x2E, XK_Delete},
      {0x25, XK_Left},
      {'a', std::nullopt},
      {0x7C, std::nullopt},
      {0, std::nullopt},
      {-5, std::nullopt},
      {0x10, std::nullopt},
      {0xBA, XK_semicolon},
      {0xC0, XK_grave},
      {0xDB, XK_bracketleft},
      {0xDE, XK_apostrophe},
      {0xBF, XK_slash},
      {0xC1, std::nullopt},
      {0xDA, std::nullopt},
      {0xDF, std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(X11KeySymOfVirtualKey(c.key), c.sym) << c.key;
  }
}

// Every key of the table converts to Qt and back to itself, so the settings
// box can show whatever client.ini holds.
TEST(HotKey, EveryGrabbableKeyHasAQtKeyAndBack) {
  int keys = 0;
  for (std::int32_t vk = 0; vk < 0x100; ++vk) {
    const std::optional<Qt::Key> qt = QtKeyOfVirtualKey(vk);
    EXPECT_EQ(qt.has_value(), X11KeySymOfVirtualKey(vk).has_value()) << vk;
    if (qt) {
      ++keys;
      EXPECT_EQ(VirtualKeyOfQtKey(*qt), vk) << vk;
    }
  }
  // The sum is 71; the last two terms are the 23 listed rows of the key table, so a new row there
  // changes this number.
  EXPECT_EQ(keys, 26 + 10 + 12 + 12 + 11); // letters, digits, F keys, others, punctuation
  EXPECT_EQ(VirtualKeyOfQtKey('q'), 'Q');
  EXPECT_EQ(VirtualKeyOfQtKey(Qt::Key_Exclam), '1');
  EXPECT_FALSE(VirtualKeyOfQtKey(Qt::Key_CapsLock));
}

TEST(HotKey, WithoutADisplayNothingIsRegistered) {
  const char *display = std::getenv("DISPLAY");
  // Copied before unsetenv, because the pointer from getenv may not outlive a change of the
  // environment.
  const std::string saved = display != nullptr ? display : "";
  ::unsetenv("DISPLAY");
  std::unique_ptr<TGlobalHotKey> keys = CreateX11HotKey();
  if (!saved.empty()) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  }
  int fired = 0;
  keys->OnHotKey = [&](std::uint32_t) { ++fired; };
  EXPECT_FALSE(keys->Register(0xDDDDDD, Qt::ControlModifier | Qt::AltModifier, 68));
  keys->Unregister(0xDDDDDD);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(CreateNoHotKey()->Register(1, Qt::AltModifier, 'A'));
}
