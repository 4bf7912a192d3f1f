/*
 * Drives the control through its properties, methods and simulated clicks, then checks results,
 * raised events, toolbar states and widget geometry. Tests on LumbrixDisplay need no decoder and
 * often feed junk bytes, while those on LumbrixXvid encode real frames and are skipped when the
 * library cannot be loaded. FrameAssembler and the region outline are also tested directly. Time
 * comes from the fixture's clock, which a test advances by hand.
 */
#include "controls/lumbrix/tests/lumbrix_test_support.h"

#include <QCoreApplication>

namespace zarvelin {
namespace {

using namespace ax;
using namespace lumbrix_test;

using LumbrixDisplay = LumbrixFixture;

TEST(LumbrixTables, MembersAndEventsInInterfaceOrder) {
  const ControlTables &t = LumbrixTables();
  // A property with a getter and a setter, such as BigVideo, is listed twice. The size is asserted
  // first because the loop indexes both lists.
  const char *names[] = {"VideoInfoHead", "VideoInfoHead",   "SetVideoDate",     "BigVideo",
                         "BigVideo",      "XSName",          "XSName",           "PicturePath",
                         "PicturePath",   "SetAudioMacDate", "SetAudioFileDate", "HaveManage",
                         "HaveManage",    "TimerCaption",    "TimerCaption",     "DestroyActive"};
  ASSERT_EQ(t.OwnMembers().size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(t.OwnMembers()[i].name, names[i]) << i;
  EXPECT_EQ(*t.MemberId("DestroyActive"), 226);
  ASSERT_EQ(t.Events().size(), 17u);
  EXPECT_EQ(t.FindEvent("OnVideoEven")->dispid, 209);
  EXPECT_EQ(t.FindEvent("OnTurnoff")->dispid, 217);
}

TEST_F(LumbrixDisplay, PictureOffAtCreationIgnoresPagesUntilToggled) {
  EXPECT_TRUE(control_->PictureOff());
  EXPECT_EQ(control_->ToolbarState("Image5"), 5);
  const std::vector<std::uint8_t> junk(100, 1);
  // With the picture off, the page is accepted with S_OK but has no visible effect, so the caller
  // sees no error.
  EXPECT_EQ(Whole(junk, 1, true), S_OK);
  EXPECT_TRUE(control_->Panel().isHidden());
  Click(control_->Part("Image5"));
  auto ev = sink_->Of(lumbrix_dispid::kOnVideoEven);
  ASSERT_EQ(ev.size(), 1u);
  // The event carries 0 when the picture is turned on, while the toolbar goes from image 5 (off)
  // to 4 (shown).
  EXPECT_EQ(ev[0].args[0].num, 0);
  EXPECT_EQ(control_->ToolbarState("Image5"), 4);
  EXPECT_EQ(Whole(junk, 2, false), S_OK);                     // waiting: a _Type 0 page is ignored
  EXPECT_TRUE(control_->Panel().isVisibleTo(control_.get())); // the page still shows the panel
  EXPECT_TRUE(control_->LastPicture().empty());
}

TEST_F(LumbrixDisplay, PagesAreCheckedBeforeUse) {
  PictureOn();
  const std::vector<std::uint8_t> f(10, 1);
  struct Case {
    std::int32_t len, count, pageNo;
  };
  // Each row spoils a valid {10, 10, 1}: no frame size, a size one byte above kMaxFrameBytes, a
  // negative length, a page longer than its frame, and page number 0. The control refuses these
  // outright, where FrameAssembler would clamp a size.
  const Case bad[] = {{10, 0, 1}, {10, 2097153, 1}, {-1, 10, 1}, {11, 10, 1}, {10, 10, 0}};
  for (const Case &c : bad) {
    EXPECT_EQ(control_->SetVideoDate(reinterpret_cast<std::intptr_t>(f.data()), c.len, c.count,
                                     c.pageNo, 1, 1, 1),
              E_INVALIDARG)
        << c.len << "/" << c.count << "/" << c.pageNo;
  }
  // A null address with a nonzero length is refused as well.
  EXPECT_EQ(control_->SetVideoDate(0, 5, 10, 1, 1, 1, 1), E_INVALIDARG);
}

TEST(FrameAssembler, LostPageDropsTheFrameAndWaitsForAKeyFrame) {
  FrameAssembler a;
  const std::uint8_t p[4] = {1, 2, 3, 4};
  using P = FrameAssembler::Page;
  EXPECT_EQ(a.Add(p, 4, 12, 1, 3, 7, 0), P::Ignored); // waiting at start
  EXPECT_EQ(a.Add(p, 4, 12, 1, 3, 7, 1), P::Partial);
  EXPECT_EQ(a.Add(p, 4, 12, 3, 3, 7, 1), P::Dropped); // page 2 lost
  EXPECT_TRUE(a.Waiting());
  EXPECT_EQ(a.Add(p, 4, 4, 1, 1, 8, 0), P::Ignored); // not a key frame
  EXPECT_EQ(a.Add(p, 4, 8, 1, 2, 9, 1), P::Partial);
  // The page number 2 is the expected one, so it is the sample number alone, 10 against 9, that
  // drops the frame.
  EXPECT_EQ(a.Add(p, 4, 8, 2, 2, 10, 1), P::Dropped); // another frame's page
  EXPECT_EQ(a.Add(p, 4, 8, 1, 2, 11, 1), P::Partial);
  // Pages adding up past CountData stop at its end.
  EXPECT_EQ(a.Add(p, 4, 8, 2, 3, 11, 1), P::Partial);
  // The first two pages already filled all 8 bytes, so this one copies nothing. It still completes
  // the frame, because completion compares page numbers and not bytes.
  EXPECT_EQ(a.Add(p, 4, 8, 3, 3, 11, 1), P::Complete);
  EXPECT_EQ(a.Frame().size(), 8u);
  EXPECT_TRUE(a.KeyFrame());
  // Page 1 has just stored -1 as the current sample, so the equality test would pass; only the
  // check for a negative number refuses it.
  EXPECT_EQ(a.Add(p, 4, 4, 1, 1, -1, 1), P::Dropped); // negative frame number
}

class LumbrixXvid : public LumbrixFixture {
protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so the check stands before the base fixture is set
    // up.
    if (!XvidAvailable())
      GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
    LumbrixFixture::SetUp();
  }
};

TEST_F(LumbrixXvid, SinglePageKeyFrameIsDecodedAtOnceAndLostPagesWaitForTheNextKey) {
  PutHeader(320, 240);
  PictureOn();
  TestEncoder enc;
  const auto k0 = enc.Encode(0, true);
  ASSERT_EQ(Whole(k0, 0, true), S_OK);
  EXPECT_EQ(control_->Panel().Drawn(), 1);
  // 320 * 240 * 3 = 230400 bytes. XviD is lossy, so the picture is compared by signal-to-noise
  // ratio in decibels and not byte for byte.
  ASSERT_EQ(control_->LastPicture().size(), 230400u);
  const auto pic0 = MovingTestPicture(320, 240, 0);
  EXPECT_GT(PicturePsnrDb(pic0.data(), control_->LastPicture().data(), 230400), 25.0);

  // A key frame in three pages, page 2 lost: dropped.
  const auto k1 = enc.Encode(1, true);
  const std::size_t third = k1.size() / 3;
  ASSERT_EQ(Page(k1, 1, 3, 1, 1, 0, third), S_OK);
  // A lost page is no error for the caller: the call returns S_OK and only the draw count shows
  // that the frame was dropped.
  ASSERT_EQ(Page(k1, 3, 3, 1, 1, 2 * third), S_OK);
  EXPECT_EQ(control_->Panel().Drawn(), 1);
  // The next, a non-key frame, is dropped too.
  const auto p2 = enc.Encode(2, false);
  ASSERT_EQ(Whole(p2, 2, false), S_OK);
  EXPECT_EQ(control_->Panel().Drawn(), 1);
  // The next key frame, in three whole pages, is drawn.
  const auto k3 = enc.Encode(3, true);
  // The division rounds down, so the last page starts at twice this value and takes the remainder:
  // 1000 bytes split into 333, 333 and 334.
  const std::size_t t3 = k3.size() / 3;
  ASSERT_EQ(Page(k3, 1, 3, 3, 1, 0, t3), S_OK);
  ASSERT_EQ(Page(k3, 2, 3, 3, 1, t3, t3), S_OK);
  ASSERT_EQ(Page(k3, 3, 3, 3, 1, 2 * t3), S_OK);
  EXPECT_EQ(control_->Panel().Drawn(), 2);
  const auto pic3 = MovingTestPicture(320, 240, 3);
  EXPECT_GT(PicturePsnrDb(pic3.data(), control_->LastPicture().data(), 230400), 25.0);
}

TEST_F(LumbrixXvid, VideoInfoHeadIsCheckedAndSizesTheDecoder) {
  std::intptr_t at = 0;
  // The getter hands out an address, from which the test reads a 40-byte header. It is all zeros
  // until one has been set.
  ASSERT_EQ(control_->get_VideoInfoHead(&at), S_OK);
  EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t *>(at),
                                      reinterpret_cast<std::uint8_t *>(at) + 40),
            std::vector<std::uint8_t>(40, 0));
  PutHeader(176, 144);
  ASSERT_EQ(control_->get_VideoInfoHead(&at), S_OK);
  EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t *>(at),
                                      reinterpret_cast<std::uint8_t *>(at) + 40),
            header_);
  // Far too large, zero width, odd width and 2050 pixels wide. The test asks only for a refusal,
  // not for a particular error code.
  for (auto [w, h] : {std::pair{10000, 10000}, {0, 240}, {321, 240}, {2050, 100}}) {
    const auto bad = Header(w, h);
    EXPECT_NE(control_->put_VideoInfoHead(reinterpret_cast<std::intptr_t>(bad.data())), S_OK) << w;
  }
  EXPECT_EQ(control_->put_VideoInfoHead(0), E_POINTER);
  ASSERT_EQ(control_->get_VideoInfoHead(&at), S_OK);
  EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t *>(at),
                                      reinterpret_cast<std::uint8_t *>(at) + 40),
            header_); // the refused ones changed nothing

  // 640 x 480 is larger than the 230,400-byte buffer of creation: the
  // buffer grows with it (ASan watches the decoder's writes).
  PutHeader(640, 480);
  // 640 * 480 * 3 = 921600 bytes, four times the size at creation.
  EXPECT_GE(control_->Codec()->FrameBufferSize(), 640u * 480u * 3u);
  PictureOn();
  TestEncoder enc(640, 480);
  ASSERT_EQ(Whole(enc.Encode(0, true), 0, true), S_OK);
  ASSERT_EQ(control_->LastPicture().size(), 640u * 480u * 3u);
  const auto pic = MovingTestPicture(640, 480, 0);
  EXPECT_GT(PicturePsnrDb(pic.data(), control_->LastPicture().data(), pic.size()), 25.0);
}

TEST_F(LumbrixDisplay, PanelHidesAfterThreeSecondsWithoutPages) {
  PictureOn();
  const std::vector<std::uint8_t> page(10, 0);
  ASSERT_EQ(Whole(page, 0, true), S_OK); // a page at 0
  EXPECT_FALSE(control_->Panel().isHidden());
  // 2800 and then 3200 ms in total leave 200 ms on either side of the three-second limit, so the
  // test does not depend on the exact tick.
  clock_.Advance(2800);
  EXPECT_FALSE(control_->Panel().isHidden());
  clock_.Advance(400);
  EXPECT_TRUE(control_->Panel().isHidden());
}

TEST_F(LumbrixDisplay, BigVideoOpensOneWindowAndClosingItComesBackToThePanel) {
  ASSERT_EQ(control_->put_BigVideo(1), S_OK);
  QPointer<TBigVideoForm> first = control_->BigForm();
  ASSERT_TRUE(first);
  // Setting the property again while the window is open must keep the same form, not create a
  // second one.
  ASSERT_EQ(control_->put_BigVideo(1), S_OK);
  EXPECT_EQ(control_->BigForm(), first.data());
  EXPECT_EQ(first->windowTitle(), QString::fromUtf8("大视频"));
  EXPECT_EQ(first->size(), QSize(320, 240));
  EXPECT_TRUE(first->windowFlags() & Qt::WindowStaysOnTopHint);
  int windows = 0;
  for (QWidget *w : QApplication::topLevelWidgets())
    windows += qobject_cast<QWidget *>(w) != nullptr && w->objectName() == "BigVideoForm" &&
               w->isVisible();
  EXPECT_EQ(windows, 1);

  first->close(); // by hand
  QCoreApplication::processEvents();
  // processEvents does not deliver deferred deletions when no event loop is running, so they are
  // sent explicitly. Without this the QPointer could still be set below.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::int32_t v = -1;
  ASSERT_EQ(control_->get_BigVideo(&v), S_OK);
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(first);
  EXPECT_EQ(control_->BigForm(), nullptr);
  // Closing through the property works as well.
  ASSERT_EQ(control_->put_BigVideo(1), S_OK);
  ASSERT_NE(control_->BigForm(), nullptr);
  ASSERT_EQ(control_->put_BigVideo(0), S_OK);
  QCoreApplication::processEvents();
  EXPECT_EQ(control_->BigForm(), nullptr);
}

TEST_F(LumbrixXvid, DrawingMovesToTheBigWindowAndBack) {
  PutHeader(320, 240);
  PictureOn();
  TestEncoder enc;
  ASSERT_EQ(control_->put_BigVideo(1), S_OK);
  ASSERT_EQ(Whole(enc.Encode(0, true), 0, true), S_OK);
  ASSERT_NE(control_->BigForm(), nullptr);
  EXPECT_EQ(control_->BigForm()->Face().Drawn(), 1);
  EXPECT_EQ(control_->Panel().Drawn(), 0);
  control_->BigForm()->close();
  QCoreApplication::processEvents();
  // This is not a key frame, so drawing it shows that the decoder kept its state when the output
  // moved back to the panel.
  ASSERT_EQ(Whole(enc.Encode(1, false), 1, false), S_OK);
  EXPECT_EQ(control_->Panel().Drawn(), 1);
}

TEST_F(LumbrixDisplay, LayoutFollowsHaveManageAndTheRegionCutsTheCorners) {
  EXPECT_EQ(control_->height(), 188);
  EXPECT_EQ(control_->width(), 172);
  EXPECT_FALSE(control_->Part("Label3")->isHidden());
  EXPECT_FALSE(control_->Part("Image10")->isHidden());
  EXPECT_TRUE(control_->Part("Image1")->isHidden());
  // The six tools start at 2 and follow every 21 pixels.
  const int xs[] = {2, 23, 44, 65, 86, 107};
  const char *tools[] = {"Image3", "Image4", "Image5", "Image6", "Image7", "Image8"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(control_->Part(tools[i])->x(), xs[i]) << tools[i];
    EXPECT_EQ(control_->Part(tools[i])->y(), 142) << tools[i];
  }
  EXPECT_EQ(control_->Part("Image9")->x(), 143);
  EXPECT_EQ(control_->Part("PaintBox2")->geometry(), control_->Part("Image9")->geometry());

  // Setting HaveManage to 1 hides the microphone buttons and their labels and swaps the skin: 188
  // - 166 = 22 pixels less height.
  ASSERT_EQ(control_->put_HaveManage(1), S_OK);
  EXPECT_EQ(control_->height(), 166);
  for (const char *n : {"Label3", "Label4", "Label5", "Label6", "Image11", "Image14", "Image10"})
    EXPECT_TRUE(control_->Part(n)->isHidden()) << n;
  EXPECT_FALSE(control_->Part("Image1")->isHidden());

  // Both control heights are tried. The outline's right and bottom edges are exclusive, so the
  // last pixel is at 171 and h - 1, and (2, 2) is the first point clear of both corner steps.
  for (int h : {166, 188}) {
    const QRegion r(LumbrixRegionPolygon(h));
    EXPECT_FALSE(r.contains(QPoint(0, 0))) << h;
    EXPECT_FALSE(r.contains(QPoint(171, 0))) << h;
    EXPECT_FALSE(r.contains(QPoint(0, h - 1))) << h;
    EXPECT_FALSE(r.contains(QPoint(171, h - 1))) << h;
    EXPECT_TRUE(r.contains(QPoint(10, 10))) << h;
    EXPECT_TRUE(r.contains(QPoint(2, 2))) << h;
  }
  EXPECT_FALSE(control_->mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(control_->mask().contains(QPoint(10, 10)));

  // Top line: the icon 5 pixels from the right, the labels left of it.
  ASSERT_EQ(control_->put_TimerCaption(Variant::Str("00:12")), S_OK);
  QWidget *icon = control_->Part("Image2");
  EXPECT_EQ(icon->x(), 172 - icon->width() - 5);
  // QRect::right() is the last pixel inside, x + width - 1, so 1 is added to get the edge. The gap
  // between neighbours is 2 pixels.
  EXPECT_EQ(control_->Part("Label2")->geometry().right() + 1, icon->x() - 2);
  EXPECT_EQ(control_->Part("Label1")->geometry().right() + 1, control_->Part("Label2")->x() - 2);
}

TEST_F(LumbrixDisplay, MicrophoneButtonsRaiseTheirEvents) {
  const char *labels[] = {"Label3", "Label4", "Label5", "Label6"};
  for (const char *l : labels)
    Click(control_->Part(l));
  std::vector<std::int32_t> ids;
  for (const Event &e : sink_->events)
    ids.push_back(e.dispid);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{214, 215, 216, 217}));
  EXPECT_EQ(control_->ToolbarState("Image11"), 1); // released again

  // Without a sink nothing is raised and nothing fails.
  control_->Advise(nullptr);
  Click(control_->Part("Label3"));
  EXPECT_EQ(sink_->events.size(), 4u);
}

TEST_F(LumbrixDisplay, SoundToggleMutesPlaybackAndToPlayOneNeverPlays) {
  const auto tone = GsmTone(2);
  auto feed = [&](int toPlay) {
    return control_->SetAudioFileDate(reinterpret_cast<std::intptr_t>(tone.data()), 65, toPlay);
  };
  ASSERT_EQ(feed(0), S_OK);
  EXPECT_EQ(control_->PlayedBlocks(), 1);
  // A nonzero last argument is accepted but adds no played block, even with the sound on.
  ASSERT_EQ(feed(1), S_OK);
  EXPECT_EQ(control_->PlayedBlocks(), 1);
  Click(control_->Part("Image4"));
  auto ev = sink_->Of(lumbrix_dispid::kOnAudioEven);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].args[0].num, 1);
  EXPECT_EQ(control_->ToolbarState("Image4"), 3);
  ASSERT_EQ(feed(0), S_OK);
  EXPECT_EQ(control_->PlayedBlocks(), 1);
  Click(control_->Part("Image4"));
  ASSERT_EQ(feed(0), S_OK);
  // The count is 2 and not 3: the block that came while muted was discarded, not kept for later.
  EXPECT_EQ(control_->PlayedBlocks(), 2);
  EXPECT_EQ(control_->SetAudioFileDate(0, 65, 0), E_INVALIDARG);
  EXPECT_EQ(control_->SetAudioMacDate(0, 0, 0, 0, 0, 0), S_OK);
}

} // namespace
} // namespace zarvelin
