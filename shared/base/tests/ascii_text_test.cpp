/*
 * Checks that lowering letters leaves other bytes alone and that an errno text joins the step with
 * strerror's wording.
 */
#include "shared/base/ascii_text.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace zarvelin;

TEST(AsciiText, LowersOnlyAsciiLettersWhateverTheBytesAround) {
  // "头像" in GBK, then an ending: the GBK bytes pass unchanged.
  EXPECT_EQ(AsciiLower("\xCD\xB7\xCF\xF1.BMP"), "\xCD\xB7\xCF\xF1.bmp");
  EXPECT_EQ(AsciiLower("E10ADC3949BA59ABBE56E057F20F883E"), "e10adc3949ba59abbe56e057f20f883e");
  // '@', '[', '`' and '{' are the direct neighbours of A-Z and a-z, so a range one too wide would
  // show here.
  EXPECT_EQ(AsciiLower("\xC4\xD6"
                       "Az@[`{"),
            "\xC4\xD6"
            "az@[`{");
}

TEST(AsciiText, ErrnoTextNamesTheStepAndTheSystemsReason) {
  errno = ENOENT;
  EXPECT_EQ(ErrnoText("cannot open"), std::string("cannot open: ") + std::strerror(ENOENT));
}
