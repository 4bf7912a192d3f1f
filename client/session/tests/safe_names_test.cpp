/*
 * Two tables of strings go through IsWebAddress and IsSafePictureName, and the answer for each row
 * is compared with the flag beside it. A failing row prints its input, so a new case needs nothing
 * more than a new row.
 */
#include "client/session/safe_names.h"

#include <gtest/gtest.h>

using namespace zarvelin;

// The scheme may be in upper case, but a leading space, or a blank, line break or backslash after
// the slashes, refuses the whole text.
TEST(SafeNames, OnlyHttpAndHttpsAddressesWithAHostAreOpened) {
  const std::pair<const char *, bool> table[] = {
      {"https://example.com/a?b=1", true},
      {"http://example.com", true},
      {"HTTPS://Example.com", true},
      {"http://", false},
      {"http:///etc/passwd", false},
      {"https:example.com", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"C:\\Windows\\system32\\calc.exe", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"mailto:a@b.c", false},
      {"http://a b", false},
      {"http://a\nb", false},
      {"http://a\\b", false},
      {" https://example.com", false},
      {"", false},
  };
  for (const auto &[url, ok] : table) {
    EXPECT_EQ(IsWebAddress(url), ok) << url;
  }
}

// The two long digit rows pin the length limit: 20 characters pass, 21 do not.
TEST(SafeNames, PictureNamesArePlainShortAsciiNames) {
  const std::pair<const char *, bool> table[] = {
      {"1", true},
      {"zarvelin", true},
      {"A1B2-c_3", true},
      {"12345678901234567890", true},
      {"123456789012345678901", false},
      {"", false},
      {"..", false},
      {"../../etc/passwd", false},
      {"a/b", false},
      {"a.bmp", false},
      {"头像", false},
      {"a b", false},
  };
  for (const auto &[name, ok] : table) {
    EXPECT_EQ(IsSafePictureName(name), ok) << name;
  }
}
