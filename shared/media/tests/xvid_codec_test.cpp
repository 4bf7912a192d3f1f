/*
 * Exercises the Xvid codec wrapper against the real shared library, and skips where no copy can be
 * loaded. Synthetic pictures are encoded by EncodeSequence, and the resulting streams are decoded
 * by the same object or by another one, which stands for a peer. Around that round trip the tests
 * pin down what is refused and with which error: bad sizes, short input, streams too large for the
 * decoded area, and calls on a closed object. The last part covers closing during running calls
 * and the places where the library file is looked for.
 */
#include "shared/base/app_dir.h"
#include "shared/media/xvid_codec.h"
#include "shared/media/xvid_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zarvelin {
namespace {

namespace fs = std::filesystem;

// A smooth, moving test picture: 24-bit BGR, bottom-up rows (as a camera
// hands them out), a gradient background and a bright square that moves
// two pixels per frame.
std::vector<uint8_t> TestPicture(int width, int height, int t) {
  std::vector<uint8_t> pic(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const int row = height - 1 - y; // bottom-up
    for (int x = 0; x < width; ++x) {
      uint8_t *p = &pic[(static_cast<size_t>(row) * width + x) * 3];
      p[0] = static_cast<uint8_t>(64 + (x + t) % 128);
      // The three channels follow different ramps, so swapped channels or flipped rows would cost
      // far more than coding loss. Blue also shifts by one pixel per frame, which gives the
      // background some motion of its own.
      p[1] = static_cast<uint8_t>(40 + (y * 150) / height);
      p[2] = static_cast<uint8_t>(90 + ((x + y) * 80) / (width + height));
      const int sx = 40 + 2 * t;
      if (x >= sx && x < sx + 48 && y >= 60 && y < 108) {
        p[0] = 230;
        p[1] = 220;
        p[2] = 200;
      }
    }
  }
  return pic;
}

// Peak signal-to-noise ratio in decibels over n bytes; n must not be 0. The limit of 25 dB used
// below allows a mean squared error of about 206, since 65025 / 10^2.5 = 205.6. Equal buffers
// would divide by zero, so they get a fixed high score.
double Psnr(const uint8_t *a, const uint8_t *b, size_t n) {
  double sse = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sse += d * d;
  }
  if (sse == 0) {
    return 99.0;
  }
  return 10.0 * std::log10(255.0 * 255.0 / (sse / static_cast<double>(n)));
}

// The installed library's file, found through the system search.
std::string SystemLibraryPath() {
  void *module = dlopen(kXvidLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    return {};
  }
  // dlopen does not tell which file it picked. The address of a symbol does, because dladdr maps
  // it back to the file it was loaded from.
  void *sym = dlsym(module, "xvid_global");
  Dl_info info{};
  std::string path;
  if (sym != nullptr && dladdr(sym, &info) != 0 && info.dli_fname != nullptr) {
    // Copied into the string before dlclose, since the name belongs to the loaded module's
    // records.
    path = info.dli_fname;
  }
  dlclose(module);
  return path;
}

class XvidCodecTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping here keeps the test body from running at all, so the tests may rely on a library
    // that loads.
    if (BindXvidLibrary(kXvidLibraryFile, TZarvelinXVIDClass::kVersion) == nullptr) {
      GTEST_SKIP() << "xvidcore (" << kXvidLibraryFile << ") cannot be loaded on this machine";
    }
  }

  // Encodes frames 0..count-1 of the test picture; returns each bitstream.
  static std::vector<std::vector<uint8_t>> EncodeSequence(TZarvelinXVIDClass &codec, int w, int h,
                                                          int count) {
    std::vector<std::vector<uint8_t>> out;
    for (int t = 0; t < count; ++t) {
      const auto pic = TestPicture(w, h, t);
      XvidEncodeInput in;
      in.picture = pic.data();
      in.length = pic.size();
      in.stride = w * 3;
      // The first frame is forced to be a key frame so that a decoder can start there; for the
      // others the encoder chooses.
      in.type = t == 0 ? XVID_TYPE_IVOP : XVID_TYPE_AUTO;
      bool key = false;
      const int n = codec.EncodeFrame(in, &key);
      EXPECT_GT(n, 0) << "frame " << t;
      // A fatal assertion cannot be used in a function that returns a value. The loop ends
      // instead, and callers notice the failure by comparing the number of streams with the count
      // they asked for.
      if (n <= 0) {
        break;
      }
      EXPECT_EQ(key, t == 0) << "frame " << t;
      // Each stream is copied out, so it stays valid whatever the next call does with the codec's
      // own area.
      out.emplace_back(codec.EncodedArea(), codec.EncodedArea() + n);
    }
    return out;
  }
};

TEST_F(XvidCodecTest, RoundTripKeyFrameAndFollowingFramesAbove25dB) {
  TZarvelinXVIDClass codec;
  ASSERT_TRUE(codec.Open(320, 240, 15));
  EXPECT_TRUE(codec.Opened());
  EXPECT_NE(codec.EncoderHandle(), nullptr);
  EXPECT_NE(codec.DecoderHandle(), nullptr);
  const auto stream = EncodeSequence(codec, 320, 240, 8);
  ASSERT_EQ(stream.size(), 8u);
  EXPECT_LT(stream[1].size(), stream[0].size()) << "a following frame should be predicted";

  const int stride = 320 * 3;
  // The order matters: a following frame is predicted from the picture decoded before it.
  for (size_t t = 0; t < stream.size(); ++t) {
    // BGR with the vertical flip gives bottom-up rows without padding, the layout of TestPicture,
    // so the two buffers can be compared byte by byte.
    const XvidDecodeResult r = codec.DecodeFrame(stream[t].data(), stream[t].size(),
                                                 XVID_CSP_BGR | XVID_CSP_VFLIP, stride);
    ASSERT_EQ(r.status, XvidDecodeStatus::Decoded) << "frame " << t;
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 240);
    EXPECT_EQ(r.frame_type, t == 0 ? XVID_TYPE_IVOP : XVID_TYPE_PVOP) << "frame " << t;
    const auto want = TestPicture(320, 240, static_cast<int>(t));
    EXPECT_GT(Psnr(want.data(), codec.DecodedArea(), want.size()), 25.0) << "frame " << t;
  }
}

TEST_F(XvidCodecTest, PictureSizesAreCheckedBeforeTheLibraryIsTouched) {
  // A library file that exists nowhere: a bad size must be refused as such,
  // which shows the check comes before the library is looked for.
  XvidConfig missing;
  missing.library_file = "libzarvelin-absent-xvid.so.4";
  struct Case {
    int w, h;
  } bad[] = {{0, 240},    {320, 0},    {-320, 240},  {321, 240}, {320, 239},
             {4096, 240}, {320, 4096}, {2048, 2048}, {1, 1}};
  // Covers zero, negative and odd sides as well as sizes that are too large. 4096x240 needs only
  // 2949120 bytes at 24 bits, less than the 2048x1224 picture allowed below, so a long side is
  // refused even when the area is small.
  for (const Case &c : bad) {
    TZarvelinXVIDClass codec(missing);
    EXPECT_FALSE(codec.Open(c.w, c.h, 15)) << c.w << "x" << c.h;
    EXPECT_EQ(codec.LastError(), XvidOpenError::BadSize) << c.w << "x" << c.h;
    EXPECT_FALSE(codec.Opened());
    EXPECT_EQ(codec.EncoderEntry(), nullptr);
  }
  TZarvelinXVIDClass codec(missing);
  // With a good size the same configuration gets as far as the library search, which proves that
  // the earlier BadSize results did not come from there.
  EXPECT_FALSE(codec.Open(320, 240, 15));
  EXPECT_EQ(codec.LastError(), XvidOpenError::LibraryMissing);

  // The biggest picture the client's buffer decodes as 24 bits is allowed.
  TZarvelinXVIDClass client;
  EXPECT_TRUE(client.PictureSizeAllowed(2048, 1224));
  // Two more rows raise the need from 7520256 to 7532544 bytes.
  EXPECT_FALSE(client.PictureSizeAllowed(2048, 1226));

  // The frame display control's buffer holds exactly one 320x240 picture.
  XvidConfig display;
  display.frame_buffer_size = 230400;
  // The decoded area then begins at the start of the frame buffer and has all of it, 320 * 240 * 3
  // = 230400 bytes.
  display.decode_at_start = true;
  TZarvelinXVIDClass small(display);
  EXPECT_EQ(small.DecodedArea(), small.FrameBuffer());
  EXPECT_EQ(small.DecodedCapacity(), 230400u);
  EXPECT_TRUE(small.PictureSizeAllowed(320, 240));
  EXPECT_FALSE(small.PictureSizeAllowed(320, 242));
}

TEST_F(XvidCodecTest, FailedResizeLeavesTheObjectClosed) {
  TZarvelinXVIDClass codec;
  EXPECT_FALSE(codec.ResizeEncoder(320, 240, 15)) << "not open";
  EXPECT_EQ(codec.LastError(), XvidOpenError::NotOpen);

  ASSERT_TRUE(codec.Open(320, 240, 15));
  // A refused resize does not fall back to the old 320x240 encoder: both instances are gone, and a
  // caller has to open the object again.
  EXPECT_FALSE(codec.ResizeEncoder(321, 240, 15));
  EXPECT_FALSE(codec.Opened());
  EXPECT_EQ(codec.EncoderHandle(), nullptr);
  EXPECT_EQ(codec.DecoderHandle(), nullptr);
  XvidEncodeInput in;
  EXPECT_EQ(codec.EncodeFrame(in), XVID_ERR_FAIL);
}

TEST_F(XvidCodecTest, ResizedEncoderProducesTheNewSizeAndTheDecoderFollows) {
  TZarvelinXVIDClass codec;
  ASSERT_TRUE(codec.Open(320, 240, 15));
  ASSERT_TRUE(codec.ResizeEncoder(176, 144, 15));
  EXPECT_TRUE(codec.Opened());
  EXPECT_EQ(codec.EncoderWidth(), 176);
  const auto stream = EncodeSequence(codec, 176, 144, 2);
  ASSERT_EQ(stream.size(), 2u);
  // DecodeFrame takes a stride but no picture size. The caller learns from the result that
  // pictures are now 176x144.
  const XvidDecodeResult r =
      codec.DecodeFrame(stream[0].data(), stream[0].size(), XVID_CSP_BGR | XVID_CSP_VFLIP, 176 * 3);
  ASSERT_EQ(r.status, XvidDecodeStatus::Decoded);
  EXPECT_EQ(r.width, 176);
  EXPECT_EQ(r.height, 144);

  // A picture of the wrong size for the encoder is refused, not read past.
  const auto small = TestPicture(160, 120, 0);
  XvidEncodeInput in;
  in.picture = small.data();
  in.length = small.size();
  in.stride = 176 * 3;
  // The encoder needs 176 * 144 * 3 = 76032 bytes, but 160x120 supplies only 57600. The length is
  // what gives the mismatch away, as the stride fits the encoder.
  EXPECT_EQ(codec.EncodeFrame(in), XVID_ERR_FORMAT);
}

TEST_F(XvidCodecTest, StreamLargerThanTheDecodedAreaIsRefusedBeforeWriting) {
  // A 640x480 stream from a peer...
  TZarvelinXVIDClass sender;
  ASSERT_TRUE(sender.Open(640, 480, 15));
  const auto big = EncodeSequence(sender, 640, 480, 2);
  ASSERT_EQ(big.size(), 2u);

  // ...reaches a decoder whose decoded area holds one 320x240 24-bit picture.
  XvidConfig small;
  small.frame_buffer_size = 2 * 320 * 240 * 3;
  TZarvelinXVIDClass receiver(small);
  ASSERT_TRUE(receiver.Open(320, 240, 15));
  // A known fill pattern makes a stray write visible; the loop below looks for any byte that
  // changed.
  std::memset(receiver.DecodedArea(), 0xA5, receiver.DecodedCapacity());
  const int csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
  for (const auto &frame : big) {
    const XvidDecodeResult r = receiver.DecodeFrame(frame.data(), frame.size(), csp, 640 * 3);
    EXPECT_NE(r.status, XvidDecodeStatus::Decoded);
  }
  // The key frame is sent once more to pin down the exact status. The result still reports the
  // stream's size, so a caller can tell how large the area would have to be.
  const XvidDecodeResult first = receiver.DecodeFrame(big[0].data(), big[0].size(), csp, 640 * 3);
  EXPECT_EQ(first.status, XvidDecodeStatus::TooLarge);
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(first.height, 480);
  for (size_t i = 0; i < receiver.DecodedCapacity(); ++i) {
    ASSERT_EQ(receiver.DecodedArea()[i], 0xA5) << "byte " << i << " was written";
  }

  // A stream that fits is decoded by the same object afterwards.
  TZarvelinXVIDClass peer;
  // A second sender is used because the receiver's own encoder plays no part here; only its
  // decoder has to recover from the refused stream.
  ASSERT_TRUE(peer.Open(320, 240, 15));
  const auto fits = EncodeSequence(peer, 320, 240, 1);
  ASSERT_EQ(fits.size(), 1u);
  const XvidDecodeResult ok = receiver.DecodeFrame(fits[0].data(), fits[0].size(), csp, 320 * 3);
  EXPECT_EQ(ok.status, XvidDecodeStatus::Decoded);

  // The same size with an output description that needs more room than the
  // area (32-bit pixels) is refused too.
  const XvidDecodeResult wide =
      receiver.DecodeFrame(fits[0].data(), fits[0].size(), XVID_CSP_BGRA, 320 * 4);
  // 320 * 240 * 4 = 307200 bytes exceed the 230400 of the area, although the picture itself is the
  // one just decoded.
  EXPECT_EQ(wide.status, XvidDecodeStatus::TooLarge);
}

TEST_F(XvidCodecTest, DecodeRefusesBadInputAndClosedObjects) {
  TZarvelinXVIDClass codec;
  const uint8_t junk[16] = {0, 0, 1, 0xB6, 1, 2, 3};
  EXPECT_EQ(codec.DecodeFrame(junk, sizeof junk, XVID_CSP_I420, 320).status,
            XvidDecodeStatus::NotOpen);
  ASSERT_TRUE(codec.Open(320, 240, 15));
  EXPECT_EQ(codec.DecodeFrame(nullptr, 10, XVID_CSP_I420, 320).status, XvidDecodeStatus::BadInput);
  EXPECT_EQ(codec.DecodeFrame(junk, 0, XVID_CSP_I420, 320).status, XvidDecodeStatus::BadInput);
  // A number that is no known colour space is refused, as no output size could be worked out for
  // it.
  EXPECT_EQ(codec.DecodeFrame(junk, sizeof junk, 12345, 320).status, XvidDecodeStatus::BadInput);
  EXPECT_EQ(codec.DecodeFrame(junk, sizeof junk, XVID_CSP_BGR, 0).status,
            XvidDecodeStatus::BadInput);
  // A picture before any stream header writes nothing.
  const XvidDecodeResult r = codec.DecodeFrame(junk, sizeof junk, XVID_CSP_I420, 320);
  EXPECT_NE(r.status, XvidDecodeStatus::Decoded);
}

TEST(XvidOutputBytes, Table) {
  // 0 means that the combination cannot be written. Packed formats need stride times height, as in
  // 960 * 240 = 230400; I420 adds half of that again for chroma, 320 * 240 * 3 / 2 = 115200. For
  // 3x3 the sides count as 4, so the stride of 12 is just enough and 12 * 4 = 48.
  struct Case {
    int csp, w, h, stride;
    size_t want;
  } cases[] = {
      {XVID_CSP_BGR | XVID_CSP_VFLIP, 320, 240, 960, 230400},
      {XVID_CSP_BGR, 320, 240, 959, 0}, // stride too small
      {XVID_CSP_I420, 320, 240, 320, 115200},
      {XVID_CSP_I420, 320, 240, 321, 0}, // odd planar stride
      {XVID_CSP_YUY2, 320, 240, 640, 153600},
      {XVID_CSP_BGRA, 2, 2, 8, 16},
      {XVID_CSP_BGR, 3, 3, 12, 48}, // odd sizes count as the next even size
      {XVID_CSP_NULL, 320, 240, 960, 0},
      {XVID_CSP_BGR, 0, 240, 960, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TZarvelinXVIDClass::OutputBytes(c.csp, c.w, c.h, c.stride), c.want)
        << c.csp << " " << c.w << "x" << c.h << " stride " << c.stride;
  }
}

TEST_F(XvidCodecTest, OpenOnOpenObjectCloseTwiceAndTwoObjectsShareTheLibrary) {
  TZarvelinXVIDClass never;
  // Close has to be harmless on an object that was never opened, and when repeated.
  never.Close();
  never.Close();
  EXPECT_FALSE(never.Opened());

  TZarvelinXVIDClass a;
  TZarvelinXVIDClass b;
  ASSERT_TRUE(a.Open(320, 240, 15));
  ASSERT_TRUE(a.Open(176, 144, 15)); // replaces the instances
  EXPECT_EQ(a.EncoderWidth(), 176);
  ASSERT_TRUE(b.Open(320, 240, 15));
  EXPECT_EQ(a.EncoderEntry(), b.EncoderEntry()) << "one loaded library";
  // Closing one object must not take the shared library away from the other, which still encodes
  // and decodes below.
  a.Close();
  a.Close();
  EXPECT_FALSE(a.Opened());
  const auto stream = EncodeSequence(b, 320, 240, 1);
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(b.DecodeFrame(stream[0].data(), stream[0].size(), XVID_CSP_I420, 320).status,
            XvidDecodeStatus::Decoded);
}

TEST_F(XvidCodecTest, LibraryPutInPlaceAfterAFailedOpenIsFoundByTheNextOpen) {
  const std::string system_copy = SystemLibraryPath();
  if (system_copy.empty()) {
    GTEST_SKIP() << "no copy of xvidcore in the system's library search to put in place";
  }
  const fs::path dir =
      fs::temp_directory_path() / ("zarvelin-xvid-appdir-" + std::to_string(::getpid()));
  // The process id in the name keeps test runs at the same time out of each other's folder.
  fs::create_directories(dir);
  SetAppDirForTest(dir);

  // A file name the system search does not know: only AppDir can supply it.
  XvidConfig config;
  config.library_file = "libzarvelin-appdir-xvid.so.4";
  TZarvelinXVIDClass codec(config);
  // This failure must not be remembered: the same object and the same file name have to succeed
  // once the file is there.
  EXPECT_FALSE(codec.Open(320, 240, 15));
  EXPECT_EQ(codec.LastError(), XvidOpenError::LibraryMissing);
  EXPECT_FALSE(codec.Opened());

  fs::copy_file(system_copy, dir / config.library_file, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(codec.Open(320, 240, 15));
  EXPECT_TRUE(codec.Opened());
  codec.Close();

  // AppDir stops pointing at the temporary folder before it is deleted. Passing an error code to
  // remove_all keeps a failed clean-up from throwing.
  SetAppDirForTest({});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST_F(XvidCodecTest, CloseWaitsForRunningCallsAndLaterCallsFail) {
  // The owner closes while a sharing thread encodes and a receive thread
  // decodes: the close must wait for the running calls, never destroy a codec
  // under them, and every call after it must fail as on a closed object.
  TZarvelinXVIDClass codec;
  ASSERT_TRUE(codec.Open(320, 240, 15));
  const auto stream = EncodeSequence(codec, 320, 240, 1);
  ASSERT_EQ(stream.size(), 1u);
  const auto pic = TestPicture(320, 240, 3);

  // Atomic because the worker threads write them while this thread reads the first two in its
  // waiting loop.
  std::atomic<int> encoded{0};
  std::atomic<int> decoded{0};
  std::atomic<int> encodeAfterClose{0};
  std::atomic<int> decodeAfterClose{0};
  std::thread encoder([&] {
    XvidEncodeInput in;
    in.picture = pic.data();
    in.length = pic.size();
    in.stride = 320 * 3;
    for (;;) {
      const int n = codec.EncodeFrame(in);
      // The loop has no other stop signal: the error for a closed object is what ends it.
      if (n == XVID_ERR_FAIL) {
        encodeAfterClose = XVID_ERR_FAIL;
        return;
      }
      if (n <= 0) {
        // 0 is also the starting value, so a result of 0 is stored as -1000 to show up as a fault
        // of its own.
        encodeAfterClose = n == 0 ? -1000 : n; // any other result is a fault
        return;
      }
      ++encoded;
    }
  });
  std::thread decoder([&] {
    for (;;) {
      // The same key frame can be decoded over and over, as it needs no earlier picture.
      const XvidDecodeResult r = codec.DecodeFrame(stream[0].data(), stream[0].size(),
                                                   XVID_CSP_BGR | XVID_CSP_VFLIP, 320 * 3);
      if (r.status != XvidDecodeStatus::Decoded) {
        decodeAfterClose = static_cast<int>(r.status);
        return;
      }
      ++decoded;
    }
  });
  // Both threads must have finished two calls before the close, so that it meets loops that are
  // really running and not threads still starting.
  while (encoded < 2 || decoded < 2) {
    std::this_thread::yield();
  }
  codec.Close();
  // Joined before the results are checked and before the codec, the stream and the picture that
  // the threads refer to go out of scope.
  encoder.join();
  decoder.join();
  EXPECT_EQ(encodeAfterClose, XVID_ERR_FAIL);
  EXPECT_EQ(decodeAfterClose, static_cast<int>(XvidDecodeStatus::NotOpen));
  EXPECT_FALSE(codec.Opened());
  EXPECT_EQ(codec.EncoderHandle(), nullptr);
  EXPECT_EQ(codec.DecoderHandle(), nullptr);

  // Reopened, it works again.
  ASSERT_TRUE(codec.Open(320, 240, 15));
  EXPECT_EQ(EncodeSequence(codec, 320, 240, 1).size(), 1u);
}

} // namespace
} // namespace zarvelin

namespace zarvelin {
namespace {

// Does not use the fixture, so it looks for the library file itself and skips when there is none
// to copy.
TEST(XvidLibrary, FirstFolderIsSearchedBeforeAppDir) {
  const std::filesystem::path system = "/usr/lib/x86_64-linux-gnu/libxvidcore.so.4";
  if (!std::filesystem::exists(system)) {
    GTEST_SKIP() << "no xvidcore to copy";
  }
  const auto folder =
      std::filesystem::temp_directory_path() / ("xvid-first-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // A name only the first folder has, so neither AppDir nor the system finds it.
  const std::string name = "libxvidcore-first-folder.so.4";
  std::filesystem::copy_file(system, folder / name,
                             std::filesystem::copy_options::overwrite_existing);
  // Without the folder the name must not be found. That also checks that a failed binding does not
  // spoil the next attempt for the same name.
  EXPECT_EQ(BindXvidLibrary(name, TZarvelinXVIDClass().Version()), nullptr);
  const XvidBinding *b = BindXvidLibrary(name, TZarvelinXVIDClass().Version(), folder.string());
  ASSERT_NE(b, nullptr);
  // The binding reports the file it was loaded from, which proves that the copy in the first
  // folder was taken.
  EXPECT_EQ(b->path, (folder / name).string());
  EXPECT_EQ(QuilletXvidConfig(folder.string()).first_folder, folder.string());
  EXPECT_EQ(QuilletXvidConfig({}).frame_buffer_size, 15040512u);
  EXPECT_EQ(QuilletXvidConfig({}).max_key_interval, 10000);
  std::filesystem::remove_all(folder);
}

} // namespace
} // namespace zarvelin
