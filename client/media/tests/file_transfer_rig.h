/*
 * Runs two file-transfer clients against each other inside one thread and lets a test step them
 * until nothing is left to move. What a client sends to the server lands in the rig's packet queue
 * and is handed to the other side's client. What it sends over its media link goes through
 * FakeNet, which may lose or alter it before passing it to the sink of the link that owns the
 * target endpoint. Drain alternates these two queues with the posted mover results, and RunUntil
 * adds the passing of time. The clients keep pointers and references into the rig, so it has to
 * stay in place and outlive them.
 */
#pragma once
// Two file-transfer clients (alice 10001 sends, bob 10002 receives) in one
// test, on a manual clock: the server link is a queue of packets, the media
// links are fake links that find each other by endpoint and pass their
// datagrams through a seeded lossy network (drops, duplicates, reordering,
// corrupted chunk data). Files are real, in a temporary AppDir per client.
//
// Thread: the test's thread plays both UI threads; movers run on their own
// threads and post through a ManualUiDispatcher, which Pump runs.
#include "client/media/file_transfer.h"
#include "client/media/move_file.h"
#include "client/media/tests/media_test_support.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/protocol/packet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <thread>

namespace zarvelin::testing {

namespace fs = std::filesystem;

// Chances run from 0 to 1. A field left at its default draws no random number, so switching one on
// also shifts the pattern the others produce for the same seed.
struct Impairment {
  double drop = 0;       // each datagram
  double duplicate = 0;  // each delivered datagram is delivered twice
  // At 1 the queue is strictly first in, first out.
  int reorderWindow = 1; // the next datagram is taken from the first N queued
  double corrupt = 0;    // a chunk's data byte flipped (its digest then fails)
};

// Records what a client shows and answers its questions from fields the test sets beforehand, so
// no call waits for a user.
class FakeWindow : public TFileTransferWindow {
public:
  std::map<std::string, std::string> inner;
  std::map<std::string, std::string> widths;
  std::map<std::string, std::string> attributes; // "id/name"
  std::vector<std::string> appended;
  std::vector<fs::path> openable;
  // Handed back as it is when a save path is asked for. The rig fills it in for bob only, so alice
  // answers with no path unless a test sets one.
  std::optional<fs::path> saveAnswer;
  fs::path lastSuggested;
  std::string lastSuffix;
  bool resumeAnswer = true;
  int resumeAsked = 0;
  int saveAsked = 0;
  std::vector<std::string> errors;
  std::vector<std::string> infos;
  TChatMembers members;
  // Counts writes to elements whose id starts with "Percent_", including a write that repeats the
  // text already there.
  int percentChanges = 0;

  void SetInnerHtml(const std::string &id, const std::string &html) override {
    inner[id] = html;
    if (id.rfind("Percent_", 0) == 0) {
      ++percentChanges;
    }
  }
  void SetAttribute(const std::string &id, const std::string &name,
                    const std::string &value) override {
    attributes[id + "/" + name] = value;
  }
  void SetWidthStyle(const std::string &id, const std::string &value) override {
    widths[id] = value;
  }
  void AppendHtml(const std::string &html) override { appended.push_back(html); }
  void RegisterOpenablePath(const fs::path &path) override { openable.push_back(path); }
  std::optional<fs::path> AskSavePath(const fs::path &suggested,
                                      const std::string &suffix) override {
    ++saveAsked;
    lastSuggested = suggested;
    lastSuffix = suffix;
    return saveAnswer;
  }
  bool AskResume() override {
    ++resumeAsked;
    return resumeAnswer;
  }
  void ShowError(const std::string &text) override { errors.push_back(text); }
  void ShowInformation(const std::string &text) override { infos.push_back(text); }
  TChatMembers Members() const override { return members; }
  std::string AllText() const {
    std::string all;
    for (const auto &a : appended) {
      all += a;
    }
    return all;
  }
};

class FakeNet;

// Adds itself to nothing: FakeNet::Make registers it and the destructor takes it out again, so the
// net must outlive its links and never holds a dangling pointer.
class FakeLink final : public TFileLink {
public:
  FakeLink(FakeNet &net, std::int32_t owner, std::int32_t peer, TMediaSink *sink, int port)
      : net_(net), owner_(owner), peer_(peer), sink_(sink), local_{"127.0.0.1", port} {}
  ~FakeLink() override;
  // Only the local endpoint is used as the target of later sends. Until this is called they go to
  // a default endpoint.
  void SetPeerEndpoints(const TEndpoint &local, const TEndpoint &pub) override {
    peerLocal_ = local;
    (void)pub;
  }
  void Connect() override { ++connects; }
  // Runs the callback before returning, so callers see a link that is ready at once, even without
  // Connect.
  void WhenReady(std::function<void()> fn) override { fn(); }
  TEndpoint OwnLocal() const override { return local_; }
  TEndpoint OwnPublic() const override { return {"10.9.9.9", local_.Port}; }
  // The three sends report true even when the net drops the datagram, so a loss shows up only as a
  // missing reply.
  bool SendFileChunk(std::span<const std::uint8_t> body) override;
  bool SendFileChunkSmall(std::span<const std::uint8_t> body) override;
  bool SendFileAck(std::span<const std::uint8_t> body) override;

  std::int32_t owner() const { return owner_; }
  TMediaSink *sink() const { return sink_; }
  const TEndpoint &peerLocal() const { return peerLocal_; }
  int connects = 0;

private:
  FakeNet &net_;
  std::int32_t owner_;
  [[maybe_unused]] std::int32_t peer_;
  TMediaSink *sink_;
  TEndpoint local_;
  TEndpoint peerLocal_;
};

struct NetDatagram {
  std::uint8_t code = 0;
  Bytes body;
  TEndpoint to;
  std::int32_t from = 0;
};

class FakeNet {
public:
  explicit FakeNet(std::uint32_t seed = 1) : rng(seed) {}
  std::mt19937 rng;
  Impairment impair;
  std::deque<NetDatagram> queue;
  std::vector<FakeLink *> links;
  std::vector<NetDatagram> sent; // everything sent, before loss
  bool blocked = false;          // the path drops everything
  int nextPort = 30000;

  std::unique_ptr<TFileLink> Make(std::int32_t owner, std::int32_t peer, TMediaSink *sink) {
    // Each link gets a port of its own, the first one 30001, which is what lets DeliverOne find a
    // receiver by endpoint alone.
    auto link = std::make_unique<FakeLink>(*this, owner, peer, sink, ++nextPort);
    links.push_back(link.get());
    return link;
  }
  void Forget(FakeLink *l) { links.erase(std::remove(links.begin(), links.end(), l), links.end()); }
  void Send(std::int32_t from, std::uint8_t code, std::span<const std::uint8_t> body,
            const TEndpoint &to) {
    NetDatagram d{code, Bytes(body.begin(), body.end()), to, from};
    // Copied before blocking, loss and corruption, so tests see the bytes just as the client sent
    // them.
    sent.push_back(d);
    if (blocked || Chance(impair.drop)) {
      return;
    }
    if ((code == cmdFileChunk || code == cmdFileChunkSmall) && Chance(impair.corrupt)) {
      // XOR with a nonzero value is sure to change the byte. It happens before the duplicate is
      // queued, so both copies carry the same damage.
      d.body[108] ^= 0x5A;
    }
    queue.push_back(d);
    if (Chance(impair.duplicate)) {
      queue.push_back(d);
    }
  }
  // Delivers one queued datagram; false when none is queued.
  bool DeliverOne() {
    if (queue.empty()) {
      return false;
    }
    std::size_t i = 0;
    if (impair.reorderWindow > 1) {
      // Limited to what is queued: with 3 datagrams and a window of 8, the index is drawn from 0
      // to 2.
      const std::size_t window = std::min<std::size_t>(queue.size(), impair.reorderWindow);
      i = std::uniform_int_distribution<std::size_t>(0, window - 1)(rng);
    }
    // Taken out of the queue before the sink runs, because the sink may answer at once and push
    // new datagrams onto it.
    NetDatagram d = std::move(queue[i]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
    for (FakeLink *l : links) {
      if (l->OwnLocal() == d.to) {
        TMediaSink *sink = l->sink();
        if (d.code == cmdFileChunk) {
          sink->FileChunk(d.body);
        } else if (d.code == cmdFileChunkSmall) {
          sink->FileChunkSmall(d.body);
        } else {
          sink->FileAck(d.body);
        }
        // Leaving the loop here matters beyond speed: the sink call may create or destroy links,
        // which changes the vector being walked.
        break;
      }
    }
    // Also true when no link owns the endpoint. The datagram is then used up without effect, as
    // when its receiver has already closed.
    return true;
  }
  // Decodes acknowledgements from both sides in sending order, including those the net then
  // dropped.
  std::vector<TFileAck> AcksSent() const {
    std::vector<TFileAck> out;
    for (const auto &d : sent) {
      if (d.code == cmdFileAck) {
        out.push_back(*TryDecodeRecord<TFileAck>(d.body));
      }
    }
    return out;
  }

private:
  // The draw is below 1, so p = 1 always hits. The engine's output is fixed by the C++ standard
  // but the distribution's is not, so a seed may give another loss pattern with a different
  // standard library.
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }
};

inline FakeLink::~FakeLink() {
  net_.Forget(this);
}
inline bool FakeLink::SendFileChunk(std::span<const std::uint8_t> body) {
  net_.Send(owner_, cmdFileChunk, body, peerLocal_);
  return true;
}
inline bool FakeLink::SendFileChunkSmall(std::span<const std::uint8_t> body) {
  net_.Send(owner_, cmdFileChunkSmall, body, peerLocal_);
  return true;
}
inline bool FakeLink::SendFileAck(std::span<const std::uint8_t> body) {
  net_.Send(owner_, cmdFileAck, body, peerLocal_);
  return true;
}

// The body excludes the packet marker and the code byte, which the SendPacket callback strips.
struct Packet {
  std::int32_t from = 0;
  std::uint8_t code = 0;
  Bytes body;
};

// One side: a client with its window, AppDir and the packets it sent.
struct Side {
  std::int32_t id = 0;
  fs::path appDir;
  FakeWindow window;
  std::unique_ptr<TFileTransferClient> client;
  std::vector<Packet> sentPackets;
  // When false, ResolveOffer returns no peer at all, unless `nowhere` is set, which is tested
  // first.
  bool contact = true;
  // Known, but with no window to show an offer in.
  bool nowhere = false;
  TFileTransferWindow *windowOverride = nullptr; // offers go here instead
  // Read again on each Settings call, so a test can change it while a transfer runs.
  TFileTransferSettings settings;
  std::vector<std::pair<fs::path, std::vector<std::string>>> started;

  // Counts what was sent, whether or not it has been delivered, so packets kept off the link are
  // included.
  int SentCount(std::uint8_t code) const {
    return static_cast<int>(std::count_if(sentPackets.begin(), sentPackets.end(),
                                          [code](const Packet &p) { return p.code == code; }));
  }
};

class TransferRig {
public:
  explicit TransferRig(std::uint32_t seed = 1, TFileLayer *bobFiles = nullptr) : net(seed) {
    // Process id plus a counter keeps parallel runs and several rigs in one process apart. The
    // removal below clears leftovers from an earlier process with the same id.
    root = fs::temp_directory_path() /
           ("zarvelin-ft-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter()));
    fs::remove_all(root);
    Setup(alice, kAlice, "爱丽丝", nullptr);
    Setup(bob, kBob, "鲍勃", bobFiles);
    alice.window.members = *MakeChatMembers({kAlice, kBob});
    bob.window.members = alice.window.members;
    bob.window.saveAnswer = root / "bob-target" / "out.bin";
    fs::create_directories(root / "bob-target");
  }
  ~TransferRig() {
    // The clients go first, while the clock, dispatcher and net they point to still exist and
    // before their directories are deleted.
    alice.client.reset();
    bob.client.reset();
    // With an error code, a failed removal is ignored instead of throwing out of the destructor,
    // which would end the test program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  ManualClock clock{1000};
  ManualUiDispatcher ui;
  FakeNet net;
  fs::path root;
  Side alice;
  Side bob;
  std::deque<Packet> link; // the server link, both ways
  bool holdLink = false;   // packets wait in `link` until released

  Side &Other(std::int32_t id) { return id == kAlice ? bob : alice; }

  fs::path WriteSource(const std::string &name, const Bytes &bytes) {
    fs::path p = root / "src" / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before a client opens it.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  static Bytes Random(std::size_t n, std::uint32_t seed) {
    // The same seed yields the same bytes on every platform, because the engine is used directly,
    // without a distribution.
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto &x : b) {
      x = static_cast<std::uint8_t>(g());
    }
    return b;
  }
  static Bytes ReadAll(const fs::path &p) {
    // A file that can't be opened reads as empty, so compare against nonempty content to prove
    // that it exists.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Hands the queued server-link packets over (not the network).
  void DeliverLink() {
    // Ignores holdLink, which makes this the way to release held packets. Replies queued by a
    // handler are delivered in the same call.
    while (!link.empty()) {
      Packet p = std::move(link.front());
      link.pop_front();
      Other(p.from).client->HandleServerRecord(p.code, p.body);
    }
  }

  // Runs the link, the network and the posted mover results until nothing
  // moves; returns the datagrams delivered.
  int Drain() {
    int n = 0;
    for (;;) {
      bool moved = false;
      while (!holdLink && !link.empty()) {
        Packet p = std::move(link.front());
        link.pop_front();
        Other(p.from).client->HandleServerRecord(p.code, p.body);
        moved = true;
      }
      if (net.DeliverOne()) {
        ++n;
        // Starts over after each datagram, so server packets it gave rise to arrive before the
        // next datagram.
        continue;
      }
      // Waits in real time, not on the manual clock, until the movers finish and their results are
      // posted. The count must reach zero without the dispatcher's help, since it runs only
      // afterwards.
      while (alice.client->MoversRunning() + bob.client->MoversRunning() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (ui.RunPending() > 0) {
        moved = true;
      }
      // A round that handled packets or callbacks is followed by another, as those may have
      // started new work. Held packets don't count as work, or this would never return.
      if (!moved && (holdLink || link.empty()) && net.queue.empty()) {
        return n;
      }
    }
  }

  // Drains, then advances the clock a second at a time (stall checks) until
  // `done` or `limitMs` of test time pass.
  template <class Done> bool RunUntil(Done done, Millis limitMs = 3'600'000) {
    // `done` is checked before time moves, and the limit is inclusive: 2000 gives checks at 0,
    // 1000 and 2000. On failure the clock has moved one step past the limit.
    for (Millis t = 0; t <= limitMs; t += 1000) {
      Drain();
      if (done()) {
        return true;
      }
      clock.Advance(1000);
    }
    return false;
  }

  bool BothIdle() const {
    return alice.client->Count() == 0 && bob.client->Count() == 0 &&
           alice.client->MoversRunning() == 0 && bob.client->MoversRunning() == 0;
  }

private:
  static int &Counter() {
    static int c = 0;
    return c;
  }
  void Setup(Side &s, std::int32_t id, const std::string &name, TFileLayer *files) {
    s.id = id;
    s.appDir = root / std::to_string(id);
    fs::create_directories(s.appDir / "Cache");
    fs::create_directories(s.appDir / "Screens");
    TFileTransferOptions o;
    o.OwnId = id;
    o.OwnName = name;
    o.AppDir = s.appDir;
    // One clock supplies both the time and the timers, so advancing it moves the two together.
    o.TimeSource = &clock;
    o.Timers = &clock;
    o.Ui = &ui;
    o.Files = files;
    o.SendPacket = [this, &s](std::span<const std::uint8_t> packet) {
      EXPECT_GE(packet.size(), kPacketMarkerSize + 1);
      Packet p{s.id, packet[kPacketMarkerSize],
               Bytes(packet.begin() + kPacketMarkerSize + 1, packet.end())};
      s.sentPackets.push_back(p);
      // Friend operations are recorded in sentPackets but never reach the other client.
      if (p.code != cmdFriendOperation) {
        link.push_back(std::move(p));
      }
    };
    o.MakeLink = [this, id](std::int32_t peer, TMediaSink *sink) {
      return net.Make(id, peer, sink);
    };
    o.Settings = [&s] { return s.settings; };
    o.StartProgram = [&s](const fs::path &program, const std::vector<std::string> &args) {
      s.started.emplace_back(program, args);
      return true;
    };
    o.ResolveOffer = [&s, this](const TFileOffer &) -> std::optional<TOfferPeer> {
      if (s.nowhere) {
        TOfferPeer none;
        none.Ignore = true;
        return none;
      }
      if (!s.contact) {
        return std::nullopt;
      }
      TFileTransferWindow *w = s.windowOverride != nullptr ? s.windowOverride : &s.window;
      // The other client is looked up when an offer arrives, not here in Setup, because bob's
      // client doesn't exist yet while alice's is being built.
      return TOfferPeer{w, Other(s.id).client->Options().OwnName, true};
    };
    (void)name;
    s.client = std::make_unique<TFileTransferClient>(std::move(o));
  }
};

// Null for none and for several alike, so a test also notices an unexpected second transfer.
inline std::shared_ptr<TTransmitFile> Only(TFileTransferClient &c) {
  auto all = c.Transfers();
  return all.size() == 1 ? all.front() : nullptr;
}

// Alice offers `bytes`, bob accepts; returns bob's transfer (running).
inline std::shared_ptr<TTransmitFile> OfferAndAccept(TransferRig &rig, const Bytes &bytes,
                                                     bool large = true, bool drain = true) {
  const fs::path src = rig.WriteSource("f.bin", bytes);
  auto sent = rig.alice.client->SendFile(rig.alice.window, kBob, "鲍勃", src, large);
  EXPECT_TRUE(sent);
  // Carries the offer to bob, so holdLink must be off here and bob must have no other transfer.
  rig.Drain();
  auto t = Only(*rig.bob.client);
  EXPECT_TRUE(t);
  if (!t) {
    return nullptr;
  }
  const bool hold = rig.net.blocked;
  // With `drain` false, datagrams sent while accepting are lost, though still listed in `sent`.
  // With it true the path is open for this step even if the test had blocked it; the earlier
  // setting returns afterwards.
  rig.net.blocked = !drain;
  EXPECT_TRUE(rig.bob.client->HandleLink("TFAccept_" + t->TaskId()));
  rig.net.blocked = hold;
  // Only server packets are delivered. Datagrams alice sends in response stay queued, so the
  // caller gets the transfer before any of them arrive.
  rig.DeliverLink(); // alice hears the acceptance
  return t;
}

} // namespace zarvelin::testing
