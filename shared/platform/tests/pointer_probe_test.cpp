/*
 * Checks that a probe made without DISPLAY gives no position, on the first call and on a repeated
 * one, then restores the variable.
 */
#include "shared/platform/pointer_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace zarvelin;

TEST(X11PointerProbe, WithoutADisplayAnswersNothing) {
  const char *saved = std::getenv("DISPLAY");
  std::string keep = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  TX11PointerProbe probe;
  EXPECT_FALSE(probe.PointerPos());
  EXPECT_FALSE(probe.PointerPos());
  if (saved != nullptr) {
    setenv("DISPLAY", keep.c_str(), 1);
  }
}
