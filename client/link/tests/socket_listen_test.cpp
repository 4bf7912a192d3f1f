// The reader thread: framing of every body shape, the bounds of the two
// lengths, unknown codes, loss of the connection, SilentLogin, and shutdown
// without deadlock.
#include "client/link/socket_listen.h"
#include "client/link/tests/link_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zarvelin {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::PumpUntil;

void PutInt32(Bytes &b, std::size_t offset, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) {
    b[offset + i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
}

// A command with a body of `size` bytes, each byte its offset modulo 251,
// so a shifted frame shows.
Bytes Command(std::uint8_t code, std::size_t size) {
  Bytes b(1 + size);
  b[0] = code;
  for (std::size_t i = 0; i < size; ++i) {
    b[1 + i] = static_cast<std::uint8_t>(i % 251);
  }
  return b;
}

Bytes ChatMessage(std::int32_t n, std::size_t tailSent) {
  Bytes b = Command(104, 217 + tailSent);
  PutInt32(b, 1 + 32, n);
  return b;
}

Bytes SystemNotice(std::int32_t n, std::size_t textSent) {
  Bytes b = Command(200, 112 + textSent);
  PutInt32(b, 1 + 108, n);
  for (std::size_t i = 0; i < textSent; ++i) {
    b[1 + 112 + i] = 'a' + i % 26; // no zero byte inside the text
  }
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

struct Received {
  std::uint8_t code;
  Bytes body;
};

// A reader on one end of a stream socket pair; the test writes the server's
// side on the other end and pumps the UI queue.
class ReaderHarness {
public:
  ReaderHarness() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    socket_ = LinkSocket::Adopt(fds[0]);
    TSocketListen::Hooks hooks;
    hooks.Dispatch = [this](std::uint8_t code, std::span<const std::uint8_t> body) {
      if (beforeDispatch) {
        beforeDispatch(code);
      }
      received.push_back({code, Bytes(body.begin(), body.end())});
      if (table != nullptr) {
        table->Dispatch(code, body);
      }
    };
    hooks.ConnectionLost = [this] { ++lost; };
    hooks.BatchBegin = [this] {
      EXPECT_FALSE(inBatch) << "batches do not nest";
      inBatch = true;
      batchStart = received.size();
    };
    hooks.BatchEnd = [this] {
      EXPECT_TRUE(inBatch);
      inBatch = false;
      batches.push_back(received.size() - batchStart);
    };
    listen_ = TSocketListen::Create(socket_, ui, std::move(hooks));
  }

  ~ReaderHarness() {
    listen_->Terminate();
    socket_->Shutdown();
    ui.Stop();
    EXPECT_TRUE(listen_->WaitEnded(std::chrono::seconds(10)));
    JoinWriter();
    if (peer_ >= 0) {
      ::close(peer_);
    }
  }

  // Writes from a thread of its own: the test thread is the UI thread and
  // must keep running hand-offs while the reader drains the socket.
  void Send(const Bytes &bytes, bool oneBytePerWrite = false) {
    JoinWriter();
    writer_ = std::thread([this, bytes, oneBytePerWrite] {
      if (!oneBytePerWrite) {
        ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return;
      }
      for (std::uint8_t b : bytes) {
        if (::send(peer_, &b, 1, MSG_NOSIGNAL) != 1) {
          return;
        }
      }
    });
  }

  void JoinWriter() {
    if (writer_.joinable()) {
      writer_.join();
    }
  }

  void ClosePeer() {
    JoinWriter();
    ::close(peer_);
    peer_ = -1;
  }

  bool WaitReceived(std::size_t count) {
    return PumpUntil(ui, [&] { return received.size() >= count; });
  }
  bool WaitLost() {
    return PumpUntil(ui, [&] { return lost > 0; }) && listen_->WaitEnded(std::chrono::seconds(10));
  }

  ManualUiDispatcher ui;
  std::vector<Received> received;
  // Items dispatched by each batch of list items, in order.
  std::vector<std::size_t> batches;
  bool inBatch = false;
  std::size_t batchStart = 0;
  // When set, every command also goes through it (as the link's does).
  TDispatchTable *table = nullptr;
  int lost = 0;
  std::function<void(std::uint8_t)> beforeDispatch;
  std::shared_ptr<TSocketListen> &Listen() { return listen_; }
  std::shared_ptr<LinkSocket> &Socket() { return socket_; }

private:
  int peer_ = -1;
  std::thread writer_;
  std::shared_ptr<LinkSocket> socket_;
  std::shared_ptr<TSocketListen> listen_;
};

struct FramingCase {
  const char *name;
  Bytes stream;
  std::vector<std::pair<std::uint8_t, std::size_t>> expected; // code, body length
};

class ReaderFraming : public ::testing::TestWithParam<std::tuple<FramingCase, bool>> {};

std::vector<FramingCase> FramingCases() {
  return {
      {"codes 101 and 111 read no body",
       Concat({Command(101, 0), Command(111, 0), Command(4, 52)}),
       {{101, 0}, {111, 0}, {4, 52}}},
      {"chat message with length 0 reads 3 more bytes",
       Concat({ChatMessage(0, 3), Command(101, 0)}),
       {{104, 220}, {101, 0}}},
      {"chat message with the largest length",
       Concat({ChatMessage(2548, 2551), Command(111, 0)}),
       {{104, 217 + 2551}, {111, 0}}},
      {"system notice of exactly 2048 bytes",
       Concat({SystemNotice(2048, 2048), Command(101, 0)}),
       {{200, 112 + 2048}, {101, 0}}},
      {"system notice with n = 0",
       Concat({SystemNotice(0, 0), Command(101, 0)}),
       {{200, 112}, {101, 0}}},
      {"unknown code: the next byte is read as a code",
       Concat({Command(250, 0), Command(101, 0), Command(15, 40)}),
       {{101, 0}, {15, 40}}},
      {"codes sharing a buffer keep their own sizes",
       Concat({Command(237, 584), Command(32, 584), Command(17, 368), Command(118, 368),
               Command(2, 2452), Command(34, 12)}),
       {{237, 584}, {32, 584}, {17, 368}, {118, 368}, {2, 2452}, {34, 12}}},
  };
}

TEST_P(ReaderFraming, FramesEachCommand) {
  const auto &[c, oneBytePerWrite] = GetParam();
  ReaderHarness h;
  h.Send(c.stream, oneBytePerWrite);
  ASSERT_TRUE(h.WaitReceived(c.expected.size()));
  ASSERT_EQ(h.received.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(h.received[i].code, c.expected[i].first) << i;
    EXPECT_EQ(h.received[i].body.size(), c.expected[i].second) << i;
  }
  EXPECT_EQ(h.lost, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderFraming,
                         ::testing::Combine(::testing::ValuesIn(FramingCases()), ::testing::Bool()),
                         [](const auto &info) {
                           std::string name = std::get<0>(info.param).name;
                           for (char &ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return name + (std::get<1>(info.param) ? "_OneBytePerWrite" : "");
                         });

TEST(SocketListen, BodyBytesArriveUnshifted) {
  ReaderHarness h;
  Bytes notice = SystemNotice(5, 5);
  h.Send(Concat({Command(13, 244), notice}));
  ASSERT_TRUE(h.WaitReceived(2));
  Bytes profile = Command(13, 244);
  Bytes expected(profile.begin() + 1, profile.end());
  EXPECT_EQ(h.received[0].body, expected);
  const Bytes &text = h.received[1].body;
  ASSERT_EQ(text.size(), 117u);
  EXPECT_EQ(std::string(text.begin() + 112, text.end()), "abcde");
}

struct BrokenCase {
  const char *name;
  Bytes stream;
};

class ReaderBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(ReaderBroken, LosesTheConnectionOnceWithoutDispatching) {
  ReaderHarness h;
  h.Send(Concat({Command(101, 0), GetParam().stream, Command(111, 0)}));
  ASSERT_TRUE(h.WaitLost());
  EXPECT_EQ(h.lost, 1);
  ASSERT_EQ(h.received.size(), 1u);
  EXPECT_EQ(h.received[0].code, 101);
  EXPECT_FALSE(h.Socket()->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderBroken,
    ::testing::Values(BrokenCase{"ChatLengthAbove2548", ChatMessage(2549, 2552)},
                      BrokenCase{"ChatLengthNegative", ChatMessage(-1, 0)},
                      BrokenCase{"NoticeLengthAbove2048", SystemNotice(2049, 2049)},
                      BrokenCase{"NoticeLengthNegative", SystemNotice(-5, 0)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SocketListen, ServerClosingMidBodyLosesTheConnectionOnce) {
  ReaderHarness h;
  Bytes login = Command(2, 2452);
  login.resize(1 + 1000); // cut inside the body
  h.Send(Concat({Command(101, 0), login}));
  h.ClosePeer();
  ASSERT_TRUE(h.WaitLost());
  EXPECT_EQ(h.lost, 1);
  ASSERT_EQ(h.received.size(), 1u);
}

TEST(SocketListen, ServerClosingBetweenCommandsLosesTheConnectionOnce) {
  ReaderHarness h;
  h.Send(Command(111, 0));
  h.ClosePeer();
  ASSERT_TRUE(h.WaitLost());
  EXPECT_EQ(h.lost, 1);
  EXPECT_EQ(h.received.size(), 1u);
}

TEST(SocketListen, TerminateEndsAtOnceWithoutConnectionLost) {
  ReaderHarness h;
  h.Send(Command(101, 0));
  ASSERT_TRUE(h.WaitReceived(1));
  // The link's Disconnect: terminate, then shut the socket down.
  h.Listen()->Terminate();
  h.Socket()->Shutdown();
  EXPECT_TRUE(h.Listen()->WaitEnded(std::chrono::seconds(10)));
  h.ui.RunPending();
  EXPECT_EQ(h.lost, 0);
}

TEST(SocketListen, TerminateDropsAHandOffThatHasNotRunYet) {
  ReaderHarness h;
  h.Send(Command(101, 0));
  ASSERT_TRUE(h.ui.WaitForPending(1));
  h.Listen()->Terminate();
  h.Socket()->Shutdown();
  h.ui.RunPending(); // the queued hand-off runs as a no-op
  EXPECT_TRUE(h.Listen()->WaitEnded(std::chrono::seconds(10)));
  EXPECT_TRUE(h.received.empty());
  EXPECT_EQ(h.lost, 0);
}

TEST(SocketListen, StoppingTheDispatcherReleasesAWaitingReader) {
  // The UI thread is closing and will never run the queued hand-off: the
  // reader must not hang in it.
  ReaderHarness h;
  h.Send(Command(101, 0));
  ASSERT_TRUE(h.ui.WaitForPending(1));
  h.ui.Stop();
  EXPECT_TRUE(h.Listen()->WaitEnded(std::chrono::seconds(10)));
  EXPECT_TRUE(h.received.empty());
}

TEST(SocketListen, AnExceptionInAHandlerLeavesTheLoopRunning) {
  ReaderHarness h;
  h.beforeDispatch = [](std::uint8_t code) {
    if (code == 4) {
      throw std::runtime_error("handler failed");
    }
  };
  h.Send(Concat({Command(4, 52), Command(101, 0)}));
  ASSERT_TRUE(h.WaitReceived(1));
  EXPECT_EQ(h.received[0].code, 101);
  EXPECT_EQ(h.lost, 0);
}

TEST(DispatchTable, SilentLoginSkipsGroupAndContactItemsOnly) {
  TDispatchTable table;
  bool silent = true;
  std::vector<std::uint8_t> ran;
  for (std::uint8_t code : {7, 8, 9, 101}) {
    table.Register(code, [&ran, code](std::span<const std::uint8_t>) { ran.push_back(code); });
  }
  table.SetSilentLogin([&] { return silent; });
  Bytes body(36);
  EXPECT_FALSE(table.Dispatch(7, body));
  EXPECT_FALSE(table.Dispatch(8, body));
  EXPECT_TRUE(table.Dispatch(9, body));
  EXPECT_TRUE(table.Dispatch(101, {}));
  EXPECT_EQ(ran, (std::vector<std::uint8_t>{9, 101}));
  silent = false;
  EXPECT_TRUE(table.Dispatch(7, body));
  EXPECT_TRUE(table.Dispatch(8, body));
  EXPECT_EQ(ran, (std::vector<std::uint8_t>{9, 101, 7, 8}));
}

TEST(DispatchTable, CodeWithoutHandlerIsDroppedAndHandlerErrorsAreSwallowed) {
  TDispatchTable table;
  EXPECT_FALSE(table.Dispatch(13, {}));
  table.Register(13, [](std::span<const std::uint8_t>) { throw std::runtime_error("x"); });
  EXPECT_TRUE(table.Dispatch(13, {}));
  table.Unregister(13);
  EXPECT_FALSE(table.Has(13));
}

} // namespace

// A contact item whose first four bytes tell it apart.
Bytes Item(std::uint8_t code, std::size_t size, std::int32_t tag) {
  Bytes b = Command(code, size);
  PutInt32(b, 1, tag);
  return b;
}

std::int32_t TagOf(const Received &r) {
  return static_cast<std::int32_t>(r.body[0] | (r.body[1] << 8) | (r.body[2] << 16) |
                                   (r.body[3] << 24));
}

TEST(SocketListen, ListItemsInTheInputGoInOneHandOffInOrder) {
  ReaderHarness h;
  // One write: the reader finds the whole list in one read.
  h.Send(Concat({Command(2, 2452), Item(7, 36, 1), Item(8, 372, 2), Item(8, 372, 3),
                 Item(9, 136, 4), Item(8, 372, 5), Command(101, 0), Item(8, 372, 6)}));
  ASSERT_TRUE(h.WaitReceived(8));
  ASSERT_EQ(h.received.size(), 8u);
  const std::vector<std::uint8_t> codes = {2, 7, 8, 8, 9, 8, 101, 8};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(h.received[i].code, codes[i]) << i;
  }
  for (std::size_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(TagOf(h.received[i]), static_cast<std::int32_t>(i)) << i;
    EXPECT_EQ(h.received[i].body.size(), i == 1 ? 36u : (i == 4 ? 136u : 372u));
  }
  EXPECT_EQ(TagOf(h.received[7]), 6);
  // The five items before the list end in one batch; the login reply and
  // the list end on their own; the last item in a batch of its own.
  EXPECT_EQ(h.batches, (std::vector<std::size_t>{5, 1}));
  EXPECT_FALSE(h.inBatch);
}

TEST(SocketListen, TerminateInsideABatchDropsTheItemsAfterIt) {
  ReaderHarness h;
  h.beforeDispatch = [&h](std::uint8_t) {
    if (h.received.size() == 2) {
      // The third item's handler ends the link (as a logout would).
      h.Listen()->Terminate();
      h.Socket()->Shutdown();
    }
  };
  h.Send(Concat({Item(8, 372, 1), Item(8, 372, 2), Item(8, 372, 3), Item(8, 372, 4),
                 Item(8, 372, 5), Command(101, 0)}));
  ASSERT_TRUE(h.WaitReceived(3));
  EXPECT_TRUE(h.Listen()->WaitEnded(std::chrono::seconds(10)));
  h.ui.RunPending();
  ASSERT_EQ(h.received.size(), 3u);
  EXPECT_EQ(TagOf(h.received[2]), 3);
  EXPECT_EQ(h.batches, (std::vector<std::size_t>{3}));
  EXPECT_EQ(h.lost, 0);
}

TEST(SocketListen, SilentLoginIsAskedForEachItemOfABatch) {
  // The dispatch table behind the reader, as the link has it: a web address
  // item turns SilentLogin on, so the group and contact items after it in
  // the same batch are skipped, and the web address items still run.
  TDispatchTable table;
  bool silent = false;
  std::vector<std::int32_t> ran;
  table.SetSilentLogin([&] { return silent; });
  for (std::uint8_t code : {7, 8, 9}) {
    table.Register(code, [&ran, &silent, code](std::span<const std::uint8_t> body) {
      ran.push_back(TagOf(Received{code, Bytes(body.begin(), body.end())}));
      if (code == 9) {
        silent = true;
      }
    });
  }
  ReaderHarness h;
  h.table = &table;
  h.Send(Concat({Item(7, 36, 1), Item(8, 372, 2), Item(9, 136, 3), Item(8, 372, 4), Item(7, 36, 5),
                 Item(9, 136, 6), Command(101, 0)}));
  ASSERT_TRUE(h.WaitReceived(7));
  EXPECT_EQ(h.batches, (std::vector<std::size_t>{6}));
  EXPECT_EQ(ran, (std::vector<std::int32_t>{1, 2, 3, 6}));
}

TEST(SocketListen, ListBatchesQueueWithoutWaitingUpToTheBound) {
  // A batch carries its own bytes, so the reader reads on while batches wait
  // for the UI thread, but no more than kMaxBatchesInFlight of them: a slow
  // UI thread holds the reader back. Handled later, every item arrives once
  // and in order.
  ReaderHarness h;
  constexpr std::int32_t kItems = 3000;
  Bytes stream;
  for (std::int32_t i = 1; i <= kItems; ++i) {
    const Bytes item = Item(8, 372, i);
    stream.insert(stream.end(), item.begin(), item.end());
  }
  const Bytes end = Command(101, 0);
  stream.insert(stream.end(), end.begin(), end.end());
  h.Send(stream);

  const std::size_t bound = TSocketListen::kMaxBatchesInFlight;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h.ui.PendingCount() < bound && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(h.ui.PendingCount(), bound) << "batches were not queued while none ran";
  // The reader is held back now; give it time to overrun the bound if it
  // were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(h.ui.PendingCount(), bound);
  EXPECT_TRUE(h.received.empty());

  ASSERT_TRUE(h.WaitReceived(kItems + 1));
  ASSERT_EQ(h.received.size(), static_cast<std::size_t>(kItems) + 1);
  for (std::int32_t i = 0; i < kItems; ++i) {
    ASSERT_EQ(h.received[i].code, 8) << i;
    ASSERT_EQ(TagOf(h.received[i]), i + 1) << i;
  }
  EXPECT_EQ(h.received.back().code, 101);
  std::size_t inBatches = 0;
  for (std::size_t n : h.batches) {
    EXPECT_LE(n, TSocketListen::kMaxBatchItems);
    inBatches += n;
  }
  EXPECT_EQ(inBatches, static_cast<std::size_t>(kItems));
}

} // namespace zarvelin
