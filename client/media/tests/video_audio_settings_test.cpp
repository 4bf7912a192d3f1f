/*
 * Checks that the camera, sound and capture format settings survive a trip through
 * Videoandaudio.ini. One test reads from a directory without the file and expects the defaults;
 * the other writes values, looks for their spelling in the raw text and reads them back. Each
 * works in a temporary directory of its own.
 */
#include <gtest/gtest.h>

#include "client/media/video_audio_settings.h"
#include "tests/support/temp_dir.h"

namespace zarvelin {
namespace {

TEST(VideoAudioSettings, MissingFileGivesTheDefaults) {
  test::TempDir dir("vaini");
  EXPECT_EQ(ReadCamDriver(dir.path()), 0);
  EXPECT_EQ(ReadWaveInDriver(dir.path()), 0);
  EXPECT_EQ(ReadWaveOutDriver(dir.path()), 0);
  TBitmapInfoHeader h = ReadCaptureFormat(dir.path());
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 320);
  EXPECT_EQ(h.biHeight, 240);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, 24);
  // 320 * 240 pixels at 3 bytes each.
  EXPECT_EQ(h.biSizeImage, 230400u);
  EXPECT_EQ(h.biClrImportant, 0u);
}

TEST(VideoAudioSettings, WritesSpellTheSectionsAndKeys) {
  test::TempDir dir("vaini");
  ASSERT_TRUE(WriteWaveInDriver(dir.path(), -1));
  ASSERT_TRUE(WriteWaveOutDriver(dir.path(), 2));
  ASSERT_TRUE(WriteCamDriver(dir.path(), -2));
  // The size again fits the picture, 160 * 120 * 3 = 57600, and the closing 7 differs from the
  // default 0, so a lost write would show.
  TBitmapInfoHeader h{40, 160, 120, 1, 24, 0, 57600, 0, 0, 0, 7};
  ASSERT_TRUE(WriteCaptureFormat(dir.path(), h));
  const std::string text = test::ReadFileBytes(dir / "Videoandaudio.ini");
  for (const char *needle :
       {"[audio]", "WavInDriver=-1", "WavOutDriver=2", "[Video]", "CamDriver=-2",
        "[BITMAPINFOHEADER]", "biSizeImage=57600", "biClrImportant=7", "biWidth=160"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(ReadWaveInDriver(dir.path()), -1);
  EXPECT_EQ(ReadWaveOutDriver(dir.path()), 2);
  EXPECT_EQ(ReadCamDriver(dir.path()), -2);
  TBitmapInfoHeader back = ReadCaptureFormat(dir.path());
  EXPECT_EQ(back.biWidth, 160);
  EXPECT_EQ(back.biSizeImage, 57600u);
  EXPECT_EQ(back.biClrImportant, 7u);
}

} // namespace
} // namespace zarvelin
