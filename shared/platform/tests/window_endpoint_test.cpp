/*
 * Tests window messages sent over a Unix socket named after a window class. A sender writes a
 * frame, the endpoint takes it on its own side and hands it to the UI dispatcher, and the
 * handler's result travels back as the reply. The fixture pumps the dispatcher by hand, so a test
 * decides when a hand-off runs, and can stop the endpoint or the dispatcher while one is queued.
 * Other tests write raw bytes to the socket to reach the refusals, and check which folders, names
 * and existing files are accepted.
 */
#include "shared/platform/window_endpoint.h"

#include "shared/base/manual_ui_dispatcher.h"
#include "shared/base/record.h"
#include "shared/base/socket_io.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zarvelin {
namespace {

namespace fs = std::filesystem;

constexpr const char *kClass = "TTestWindow";

// A raw client: connects to the endpoint and writes what the test gives.
UniqueFd RawConnect(const fs::path &socketPath) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy leaves out the last byte, so the path stays
  // terminated even if it is cut.
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    // This records a failure but does not stop the test; the caller still gets the descriptor.
    ADD_FAILURE() << "connect " << socketPath << ": " << std::strerror(errno);
  }
  return fd;
}

// Whether the receiver closed the connection without a reply (a close with
// our bytes still unread there reaches us as a reset).
bool ClosedWithoutReply(int fd) {
  std::uint8_t byte = 0;
  // A byte that arrives counts as a reply, and ten seconds of silence as a connection still open;
  // both give false.
  const IoResult r = RecvExact(fd, &byte, 1, IoDeadlineIn(10'000));
  return r.status == IoStatus::Closed || (r.status == IoStatus::Failed && r.error == ECONNRESET);
}

// The test's thread plays the UI thread: it runs the hand-offs while a
// sender on another thread waits.
class WindowEndpointTest : public ::testing::Test {
protected:
  test::TempDir dir{"zv_wep"};
  fs::path folder = dir / "zarvelin";
  ManualUiDispatcher ui;
  std::vector<TWindowMessage> seen;

  TWindowEndpoint::Options Opts() {
    TWindowEndpoint::Options o;
    o.Folder = folder;
    return o;
  }
  // The handler runs inside ui.RunPending, on the test's own thread, so the list of seen messages
  // needs no lock. It points back to the fixture, which must outlive the endpoint.
  std::unique_ptr<TWindowEndpoint> Bind(TWindowEndpoint::Options o, std::int32_t result = 7) {
    return std::make_unique<TWindowEndpoint>(
        kClass, ui,
        [this, result](const TWindowMessage &m) {
          seen.push_back(m);
          return result;
        },
        std::move(o));
  }
  // Sends from another thread and serves the hand-off here.
  TSendOutcome SendServed(const TWindowMessage &m, int timeoutMs = 10'000) {
    // The lambda borrows the message and the timeout. That holds because this method does not
    // return before the sender has finished.
    auto outcome = std::async(std::launch::async,
                              [&] { return SendWindowMessage(kClass, m, timeoutMs, folder); });
    // The sender blocks until the handler's result arrives, and the handler runs only when this
    // thread pumps. A plain wait here would last until the sender's timeout.
    while (outcome.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      ui.RunPending();
    }
    return outcome.get();
  }
};

TEST_F(WindowEndpointTest, ASentMessageReachesTheHandlerAndItsResultComesBack) {
  auto endpoint = Bind(Opts(), 0x1234);
  ASSERT_TRUE(endpoint->Bound()) << endpoint->Error();
  EXPECT_EQ(endpoint->SocketPath(), folder / kClass);
  EXPECT_TRUE(FindWindow(kClass, folder));
  EXPECT_FALSE(FindWindow("TOtherWindow", folder));

  // A negative parameter and data with a zero and a 255 inside show that signs survive and that
  // the data is not treated as text.
  TWindowMessage m{kWmCopyData, -3, 77, 22, {1, 2, 3, 0, 255}};
  const TSendOutcome out = SendServed(m);
  EXPECT_EQ(out.Status, TSendStatus::Done) << out.Error;
  EXPECT_EQ(out.Result, 0x1234);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], m);

  // A posted message arrives too; an empty one as well.
  EXPECT_TRUE(PostWindowMessage(kClass, TWindowMessage{2259, 42, 42, 0, {}}, folder));
  // A post brings no result back to wait for, so the test waits for the hand-off to be queued
  // before running it.
  ASSERT_TRUE(ui.WaitForPending());
  ui.RunPending();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (TWindowMessage{2259, 42, 42, 0, {}}));

  // Closed: the socket is gone and nobody is found.
  endpoint->Stop();
  EXPECT_FALSE(fs::exists(folder / kClass));
  EXPECT_FALSE(FindWindow(kClass, folder));
  EXPECT_FALSE(PostWindowMessage(kClass, TWindowMessage{2260, 1, 1, 0, {}}, folder));
  EXPECT_EQ(SendWindowMessage(kClass, m, 1000, folder).Status, TSendStatus::NoWindow);
}

TEST_F(WindowEndpointTest, TheFrameIsFiveLittleEndianFieldsAndTheData) {
  const TWindowMessage m{0x4A, 0x01020304, -1, 22, {0xAB, 0xCD}};
  const std::vector<std::uint8_t> frame = EncodeWindowFrame(m);
  // Low bytes come first: 0x01020304 becomes 4, 3, 2, 1 and -1 becomes four 0xFF. Five fields of 4
  // bytes and 2 bytes of data make 22.
  const std::vector<std::uint8_t> expected = {0x4A, 0,  0, 0, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF,
                                              0xFF, 22, 0, 0, 0, 2, 0, 0, 0,    0xAB, 0xCD};
  EXPECT_EQ(frame, expected);
  TWindowMessage big;
  // One byte over the limit: the encoder throws, while posting reports the same message as false.
  big.Data.resize(kWindowMessageDataLimit + 1);
  EXPECT_THROW(EncodeWindowFrame(big), std::length_error);
  EXPECT_FALSE(PostWindowMessage(kClass, big, folder));
}

TEST_F(WindowEndpointTest, APeerOfAnotherUserGetsNothing) {
  TWindowEndpoint::Options o = Opts();
  // Expecting a different user id makes the test's own connection look foreign, so no second
  // account is needed.
  o.PeerUid = ::getuid() + 1;
  auto endpoint = Bind(o);
  ASSERT_TRUE(endpoint->Bound()) << endpoint->Error();
  UniqueFd fd = RawConnect(endpoint->SocketPath());
  const std::vector<std::uint8_t> frame = EncodeWindowFrame({2259, 1, 1, 0, {}});
  // The receiver may close before the frame is out: the write may fail.
  (void)SendAll(fd.Get(), frame.data(), frame.size(), IoDeadlineIn(5000));
  EXPECT_TRUE(ClosedWithoutReply(fd.Get()));
  // Nothing may have been queued by the refused peer; a hand-off run here would show up in the
  // checks below.
  ui.RunPending();
  EXPECT_EQ(ui.PendingCount(), 0u);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(endpoint->Dispatched(), 0u);
}

TEST_F(WindowEndpointTest, OversizedAndBrokenFramesAreDroppedAndTheNextIsServed) {
  TWindowEndpoint::Options o = Opts();
  o.FrameTimeoutMs = 200; // the hanging peer below
  auto endpoint = Bind(o);
  ASSERT_TRUE(endpoint->Bound()) << endpoint->Error();
  struct Case {
    const char *what;
    std::vector<std::uint8_t> bytes;
    bool hangUp; // close our side after writing; otherwise hang until dropped
  };
  // A header alone, announcing one byte more data than allowed. No data follows, so the endpoint
  // has to refuse it from the length field.
  std::vector<std::uint8_t> tooLong(kWindowFrameHeaderSize);
  WriteUInt32(tooLong, 0, kWmCopyData);
  WriteUInt32(tooLong, 12, 22);
  WriteUInt32(tooLong, 16, kWindowMessageDataLimit + 1);
  std::vector<std::uint8_t> shortData = EncodeWindowFrame({kWmCopyData, 0, 0, 22, {1, 2, 3, 4}});
  // The header still announces 4 bytes, but 3 follow.
  shortData.pop_back();
  const Case cases[] = {
      {"data length 4097, refused unread", tooLong, false},
      {"half a header", {0x4A, 0, 0, 0, 0, 0, 0}, true},
      {"data cut short", shortData, true},
      {"half a header, then silence", {0x4A, 0, 0}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = RawConnect(endpoint->SocketPath());
    ASSERT_TRUE(SendAll(fd.Get(), c.bytes.data(), c.bytes.size(), IoDeadlineIn(5000)).ok());
    // Shutting down just the write side gives the receiver an end of file and leaves our read side
    // open to see its answer. In the silent case the connection ends through the 200 ms frame
    // timeout instead.
    if (c.hangUp) {
      ::shutdown(fd.Get(), SHUT_WR);
    }
    EXPECT_TRUE(ClosedWithoutReply(fd.Get()));
    ui.RunPending();
    EXPECT_TRUE(seen.empty());
    // The next good frame is still served.
    const TSendOutcome out = SendServed({2259, 5, 5, 0, {}});
    EXPECT_EQ(out.Status, TSendStatus::Done) << out.Error;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].WParam, 5);
    // The next case starts by expecting an empty list.
    seen.clear();
  }
}

TEST_F(WindowEndpointTest, AStaleSocketIsReplacedButALiveOneIsNotTaken) {
  ASSERT_EQ(PrepareWindowEndpointFolder(folder), "");
  {
    // A socket whose program ended without removing it.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (folder / kClass).c_str(), sizeof a.sun_path - 1);
    // Binding creates the file, and closing the descriptor at the end of the block does not remove
    // it. That leaves the same state as a program that crashed.
    ASSERT_EQ(::bind(stale.Get(), reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);
  }
  ASSERT_TRUE(fs::exists(folder / kClass));
  // The file exists but nobody listens on it, so existence alone must not count as a window.
  EXPECT_FALSE(FindWindow(kClass, folder));
  auto first = Bind(Opts(), 1);
  ASSERT_TRUE(first->Bound()) << first->Error();

  auto second = Bind(Opts(), 2);
  EXPECT_FALSE(second->Bound());
  EXPECT_NE(second->Error().find("another program"), std::string::npos) << second->Error();
  second.reset(); // its close leaves the first one's socket alone
  const TSendOutcome out = SendServed({2259, 1, 1, 0, {}});
  EXPECT_EQ(out.Status, TSendStatus::Done) << out.Error;
  // The result 1 belongs to the first endpoint's handler; a 2 would mean that the second had taken
  // over the socket.
  EXPECT_EQ(out.Result, 1);

  // A file that is no socket is never removed.
  first.reset();
  test::WriteFileBytes(folder / kClass, "not a socket");
  auto third = Bind(Opts());
  EXPECT_FALSE(third->Bound());
  EXPECT_EQ(test::ReadFileBytes(folder / kClass), "not a socket");
}

TEST_F(WindowEndpointTest, OnlyARealPrivateFolderOfTheUserIsUsed) {
  // Created with 0700.
  EXPECT_EQ(PrepareWindowEndpointFolder(folder), "");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the check also fails if one of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // An existing open folder is made private.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(PrepareWindowEndpointFolder(folder), "");
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link to a folder, a folder of another user, a file.
  const fs::path linked = dir / "linked";
  fs::create_directory_symlink(folder, linked);
  EXPECT_NE(PrepareWindowEndpointFolder(linked), "");
  EXPECT_NE(PrepareWindowEndpointFolder(folder, ::getuid() + 1), "");
  test::WriteFileBytes(dir / "file", "x");
  EXPECT_NE(PrepareWindowEndpointFolder(dir / "file"), "");

  TWindowEndpoint::Options o = Opts();
  o.Folder = linked;
  auto viaLink = Bind(o);
  EXPECT_FALSE(viaLink->Bound());
  // The link leads to a valid private folder, so a socket here would mean that the link had been
  // followed.
  EXPECT_FALSE(fs::exists(folder / kClass));
  if (::getuid() == 0) {
    // Only root can hand the folder to another user.
    ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    o.Folder = folder;
    auto foreign = Bind(o);
    EXPECT_FALSE(foreign->Bound());
    EXPECT_NE(foreign->Error().find("belongs to user 4242"), std::string::npos) << foreign->Error();
  }
}

TEST_F(WindowEndpointTest, StopCancelsAHandOffThatWaitsForTheUiThread) {
  auto endpoint = Bind(Opts());
  ASSERT_TRUE(endpoint->Bound()) << endpoint->Error();
  auto outcome = std::async(std::launch::async, [&] {
    return SendWindowMessage(kClass, {2259, 3, 3, 0, {}}, 10'000, folder);
  });
  // Without this wait, Stop could run before the sender has connected, and the case of a queued
  // hand-off would not be tested.
  ASSERT_TRUE(ui.WaitForPending());
  endpoint->Stop(); // on the UI thread, with the hand-off queued
  const TSendOutcome out = outcome.get();
  // The exact status is left open; what matters is that the sender does not report success for a
  // message the handler did not see.
  EXPECT_NE(out.Status, TSendStatus::Done);
  ui.RunPending(); // the queued work finds the endpoint stopped
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(fs::exists(folder / kClass));
}

TEST_F(WindowEndpointTest, AStoppingDispatcherEndsTheWaitWithoutAReply) {
  auto endpoint = Bind(Opts());
  ASSERT_TRUE(endpoint->Bound()) << endpoint->Error();
  auto outcome = std::async(std::launch::async, [&] {
    return SendWindowMessage(kClass, {2259, 3, 3, 0, {}}, 10'000, folder);
  });
  ASSERT_TRUE(ui.WaitForPending());
  // Here the dispatcher stops while the endpoint is still bound, so the wait has to end from the
  // dispatcher's side.
  ui.Stop();
  EXPECT_NE(outcome.get().Status, TSendStatus::Done);
  EXPECT_TRUE(seen.empty());
}

TEST_F(WindowEndpointTest, ASenderGivesUpAfterItsTimeout) {
  auto endpoint = Bind(Opts());
  ASSERT_TRUE(endpoint->Bound()) << endpoint->Error();
  // Nobody runs the UI thread's work: no reply comes.
  const TSendOutcome out = SendWindowMessage(kClass, {2259, 3, 3, 0, {}}, 100, folder);
  // The sender runs on the test's own thread here, so nothing can pump the dispatcher during its
  // 100 ms.
  EXPECT_EQ(out.Status, TSendStatus::TimedOut) << out.Error;
}

TEST(WindowEndpointFolder, RuntimeFolderOrTmpOfTheUser) {
  const char *old = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied before setenv changes it; afterwards the old pointer serves only to tell
  // whether the variable existed.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(DefaultWindowEndpointFolder(), fs::path("/run/user/4242/zarvelin"));
  const fs::path tmp = fs::path("/tmp") / ("zarvelin-" + std::to_string(::getuid()));
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // A relative runtime folder is treated like a missing one, since it would depend on the current
  // directory.
  EXPECT_EQ(DefaultWindowEndpointFolder(), tmp);
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DefaultWindowEndpointFolder(), tmp);
  if (old != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  }
}

TEST(WindowClassName, LettersDigitsAndUnderscoreOnly) {
  EXPECT_TRUE(IsWindowClassName("TfrmMainZarvelin"));
  EXPECT_TRUE(IsWindowClassName("T_1"));
  // The class name becomes the socket's file name, so a slash or dots could lead out of the
  // endpoint folder.
  for (const char *bad : {"", "../x", "a/b", "a b", "a.b"}) {
    EXPECT_FALSE(IsWindowClassName(bad)) << bad;
  }
  EXPECT_FALSE(IsWindowClassName(std::string(65, 'a')));
}

} // namespace
} // namespace zarvelin
