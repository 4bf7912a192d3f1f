// What a flood of file offers costs a client with its real media links:
// nothing until one is accepted, then that one's socket and thread.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/media/file_transfer_link.h"
#include "client/media/tests/e2e/loopback_test_support.h"
#include "client/media/tests/file_transfer_rig.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/media/udp_socket.h"

namespace zarvelin::testing {
namespace {

// The error_code overload turns an unreadable folder into a count of 0 instead of an exception.
// Listing /proc/self/fd holds a descriptor of its own, which appears in every such count and so
// cancels out when two are compared.
std::size_t EntriesOf(const char *folder) {
  std::error_code ec;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

TEST(FileOfferCost, TwoHundredPlainOffersOpenNoSocketNorThread) {
  QtUiDispatcher ui;
  QtTimerService timers;
  const fs::path appDir =
      fs::temp_directory_path() / ("zarvelin-offers-" + std::to_string(::getpid()));
  fs::remove_all(appDir);
  fs::create_directories(appDir / "Cache");
  FakeWindow window;
  window.saveAnswer = appDir / "accepted.bin";
  {
    // The client lives only in this block, so it is gone before the last wait, while ui and
    // timers, declared outside, still exist.
    TFileTransferOptions o;
    o.OwnId = kBob;
    o.OwnName = "鲍勃";
    o.AppDir = appDir;
    o.TimeSource = &SystemClock();
    o.Timers = &timers;
    o.Ui = &ui;
    TFileLinkSettings ls;
    ls.OwnId = kBob;
    ls.Network.CurrentServer = "127.0.0.1";
    ls.Network.CurrentPort = 9; // nobody answers: the link stays relayed
    ls.TimeSource = &SystemClock();
    ls.Timers = &timers;
    ls.Ui = &ui;
    o.MakeLink = MySocketFileLinks(ls);
    o.ResolveOffer = [&window](const TFileOffer &) -> std::optional<TOfferPeer> {
      return TOfferPeer{&window, "爱丽丝", true};
    };
    TFileTransferClient files(std::move(o));

    // Both baselines are taken once the client stands, so whatever its construction opened is not
    // charged to the offers.
    const std::size_t fds = EntriesOf("/proc/self/fd");
    const std::size_t threads = EntriesOf("/proc/self/task");
    for (int n = 1; n <= 200; ++n) {
      TFileOffer offer;
      offer.ReceiverId = kBob;
      offer.SenderId = kAlice;
      offer.FileName = "f" + std::to_string(n) + ".bin";
      offer.FileKey = MakeFileKey(offer.FileName, 1000);
      // The number at the end keeps the ids apart: the first offer's ends in _1, the last one's in
      // _200.
      offer.TaskId = "10001_10002_" + offer.FileKey + "_" + std::to_string(n);
      offer.FileSize = 1000;
      offer.LocalIP = "127.0.0.1";
      offer.LocalPort = 9;
      files.HandleFileInvite(EncodeRecord(offer));
    }
    // The condition never holds, so the events run for the full 200 ms and work queued by the
    // offers gets its chance to open something.
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(files.Count(), 200u);
    EXPECT_EQ(EntriesOf("/proc/self/fd"), fds);
    EXPECT_EQ(EntriesOf("/proc/self/task"), threads);
    EXPECT_EQ(ThxUDPSocket::LiveReceiveThreads(), 0);

    ASSERT_TRUE(files.HandleLink("TFAccept_" + files.Transfers()[0]->TaskId()));
    // The receive thread comes up asynchronously after the accept, hence a wait rather than a
    // direct check.
    EXPECT_TRUE(PumpUntil([] { return ThxUDPSocket::LiveReceiveThreads() == 1; }, 5000));
    EXPECT_NE(files.Transfers()[0]->Link(), nullptr);
    EXPECT_EQ(files.Transfers()[1]->Link(), nullptr);
  }
  // Waits for the accepted transfer's receive thread to end before its folder is removed.
  EXPECT_TRUE(PumpUntil([] { return ThxUDPSocket::LiveReceiveThreads() == 0; }, 5000));
  fs::remove_all(appDir);
}

} // namespace
} // namespace zarvelin::testing
