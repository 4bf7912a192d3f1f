/*
 * Drives TPeerVideoRoute with 4 x 4 pictures and checks which display took a frame. One test opens
 * and closes the separate window beside a panel; the other destroys the chat widget first and
 * expects the route to refuse frames and new windows. A frame is filled with one byte value, so a
 * single pixel read back tells which frame a display holds.
 */
#include "client/chat/video_form.h"

#include "client/chat/tests/chat_items.h"
#include "shared/media/video_disp.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zarvelin {
namespace {

TBitmapInfoHeader Rgb24(int side) {
  TBitmapInfoHeader h;
  h.biSize = kBitmapInfoHeaderSize;
  h.biWidth = side;
  h.biHeight = side;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = kBiRgb;
  // No row padding is counted, which matches the bitmap rule of 4-byte aligned rows when side * 3
  // is a multiple of 4: side 4 gives 12 bytes a row and 48 in all.
  h.biSizeImage = static_cast<std::uint32_t>(side * side * 3);
  return h;
}

std::vector<std::uint8_t> Frame(int side, std::uint8_t value) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(side * side * 3), value);
}

TEST(VideoForm, FramesGoToTheSeparateWindowWhileItIsOpen) {
  QWidget chat;
  auto *panel = new TVideoDisp(&chat);
  TPeerVideoRoute route(&chat, panel);
  ASSERT_TRUE(route.SetFormat(Rgb24(4)));
  const auto red = Frame(4, 200);
  ASSERT_TRUE(route.DrawFrame(red.data(), red.size(), true));
  EXPECT_FALSE(panel->LastFrame().isNull());

  TVideoForm *form = route.OpenSeparateWindow();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(route.OpenSeparateWindow(), form) << "one window at a time";
  EXPECT_EQ(form->windowTitle(), QStringLiteral("视频窗口"));
  EXPECT_EQ(form->size(), QSize(320, 240));
  EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  const QImage panelBefore = panel->LastFrame();
  const auto grey = Frame(4, 90);
  ASSERT_TRUE(route.DrawFrame(grey.data(), grey.size(), false));
  EXPECT_FALSE(form->Display()->LastFrame().isNull());
  EXPECT_EQ(form->Display()->LastFrame().pixelColor(0, 0), QColor(90, 90, 90));
  EXPECT_EQ(panel->LastFrame(), panelBefore) << "the panel keeps its last frame";

  // Closed: the frames come back to the panel.
  form->close();
  // The form is freed by a deferred delete, so the route's QPointer becomes null once those
  // deletes have run.
  testing::ProcessDeferredDeletes();
  EXPECT_EQ(route.SeparateWindow(), nullptr);
  const auto blue = Frame(4, 30);
  ASSERT_TRUE(route.DrawFrame(blue.data(), blue.size(), true));
  EXPECT_EQ(panel->LastFrame().pixelColor(0, 0), QColor(30, 30, 30));
}

TEST(VideoForm, ChatWindowClosingFirstTakesTheVideoWindowAlong) {
  auto chat = std::make_unique<QWidget>();
  TPeerVideoRoute route(chat.get(), nullptr);
  // Neither display exists yet; the route keeps the header and hands it to the form when that is
  // created.
  route.SetFormat(Rgb24(4));
  QPointer<TVideoForm> form = route.OpenSeparateWindow();
  ASSERT_TRUE(form);
  chat.reset();
  EXPECT_FALSE(form);
  EXPECT_EQ(route.SeparateWindow(), nullptr);
  const auto frame = Frame(4, 1);
  EXPECT_FALSE(route.DrawFrame(frame.data(), frame.size(), true));
  EXPECT_EQ(route.OpenSeparateWindow(), nullptr);
}

} // namespace
} // namespace zarvelin
