/*
 * Checks a parentless control's size, caption, dispatch errors, table counts and class entry.
 */
#include <gtest/gtest.h>

#include "controls/webzarvelin/zarvelin_control.h"

namespace zarvelin {
namespace {

using namespace ax;

TEST(WebZarvelin, IsTheEmptyFrame) {
  TZarvelin z;
  EXPECT_EQ(z.width(), 198);
  EXPECT_EQ(z.height(), 127);
  EXPECT_TRUE(z.children().isEmpty() || z.findChildren<QWidget *>().isEmpty());
  Variant r;
  std::vector<Variant> none;
  ASSERT_EQ(z.Invoke(dispid::kCaption, InvokeKind::PropertyGet, none, &r), S_OK);
  EXPECT_EQ(r.str, "Zarvelin");
  // 0x80020003 is the value of DISP_E_MEMBERNOTFOUND, so a call and a read of id 217 fail alike.
  EXPECT_EQ(z.Invoke(217, InvokeKind::Method, none, &r), static_cast<HRESULT>(0x80020003u));
  EXPECT_EQ(z.Invoke(217, InvokeKind::PropertyGet, none, &r), DISP_E_MEMBERNOTFOUND);
  // The control adds empty tables, so these 38 members and 8 events come from the frame.
  EXPECT_EQ(z.Tables().Members().size(), 38u);
  EXPECT_EQ(z.Tables().Events().size(), 8u);
  std::string caption;
  ASSERT_EQ(z.get_Caption(&caption), S_OK);
  EXPECT_EQ(caption, "Zarvelin");
  EXPECT_EQ(z.ClassEntry().progId, "WebZarvelin.Zarvelin");
}

} // namespace
} // namespace zarvelin
