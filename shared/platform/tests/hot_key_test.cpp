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
  const Case cases[] = {
      {68, XK_d},           {'A', XK_a},       {'Z', XK_z},        {'0', XK_0},
      {'9', XK_9},          {0x70, XK_F1},     {0x7B, XK_F12},     {0x20, XK_space},
      {0x1B, XK_Escape},    {0x2E, XK_Delete}, {0x25, XK_Left},    {'a', std::nullopt},
      {0x7C, std::nullopt}, {0, std::nullopt}, {-5, std::nullopt}, {0x10, std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(X11KeySymOfVirtualKey(c.key), c.sym) << c.key;
  }
}

TEST(HotKey, WithoutADisplayNothingIsRegistered) {
  const char *display = std::getenv("DISPLAY");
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
