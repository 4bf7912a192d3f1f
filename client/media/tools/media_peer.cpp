// zarvelin-media-peer: one end of a media session over the real TMySocket,
// for trying the transport by hand and in the demo and network tests.
//
//   zarvelin-media-peer --server ADDR --port N --id ID --peer ID
//                       --login NAME:PASSWORD --me FILE --them FILE
//                       [--frame-bytes N] [--direct-timeout S] [--duration S]
//
// It logs in as NAME over TCP first (the server answers a media
// registration only for a user logged in from the same address) and keeps
// that link for the run. It registers with the server's UDP endpoint, writes its endpoints to
// --me and waits for the peer's in --them (the two files stand for the
// session invitation and its reply), then sends a test frame while still
// relayed, connects, and once direct (or after --direct-timeout seconds
// without) sends a second frame and ten audio blocks. It prints one line
// per event: registration, "relayed", "direct via A:P after N ms" (from
// the connect), each frame that
// arrives (and whether it came relayed or direct), audio blocks and the
// rate text. It ends after --duration seconds: status 0 when both of the
// peer's frames arrived intact, 3 otherwise.
//
// Thread: the UI thread runs the socket; frames go out from a thread of
// their own, as the capture thread sends them.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "client/media/my_socket.h"
#include "shared/base/md5.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/base/socket_io.h"
#include "shared/media/udp_socket.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace zarvelin;
using Bytes = std::vector<std::uint8_t>;

void Say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Text(const TEndpoint &e) {
  return (e.IP.empty() ? std::string("?") : e.IP) + ":" + std::to_string(e.Port);
}

Bytes TestFrame(std::size_t size, std::int32_t number) {
  Bytes f(size);
  for (std::size_t i = 0; i < size; ++i) {
    f[i] = static_cast<std::uint8_t>(number * 31 + i * 7);
  }
  return f;
}

// Reassembles the peer's frames and reports each once it is whole.
class PeerSink : public TMediaSink {
public:
  explicit PeerSink(std::size_t chunkSize) : chunkSize_(chunkSize) {}

  void VideoChunk(const TVideoChunkHeader &h, std::span<const std::uint8_t> d) override {
    if (h.FrameLength <= 0 || h.ChunkIndex < 1 || done_.count(h.FrameNumber) != 0) {
      return;
    }
    Frame &f = frames_[h.FrameNumber];
    f.data.resize(static_cast<std::size_t>(h.FrameLength));
    const std::size_t at = static_cast<std::size_t>(h.ChunkIndex - 1) * chunkSize_;
    if (at + d.size() > f.data.size()) {
      return;
    }
    std::copy(d.begin(), d.end(), f.data.begin() + static_cast<std::ptrdiff_t>(at));
    f.received += d.size();
    // A relayed chunk still carries the destination the server read.
    f.relayed = f.relayed || !h.DestIP.empty();
    if (f.received == f.data.size()) {
      const bool intact = f.data == TestFrame(f.data.size(), h.FrameNumber);
      Say("frame " + std::to_string(h.FrameNumber) + " arrived " +
          (f.relayed ? "relayed" : "direct") + " (" + std::to_string(f.data.size()) + " bytes" +
          (intact ? ")" : ", damaged)"));
      if (intact) {
        ++intactFrames_;
      }
      done_.insert({h.FrameNumber, true});
      frames_.erase(h.FrameNumber);
    }
  }

  void AudioBlock(std::span<const std::uint8_t> body) override {
    (void)body;
    ++audio_;
    if (audio_ == 1) {
      Say("audio blocks arriving");
    }
  }

  int IntactFrames() const { return intactFrames_; }
  int AudioBlocks() const { return audio_; }

private:
  struct Frame {
    Bytes data;
    std::size_t received = 0;
    bool relayed = false;
  };
  std::size_t chunkSize_;
  std::map<std::int32_t, Frame> frames_;
  std::map<std::int32_t, bool> done_;
  int audio_ = 0;
  int intactFrames_ = 0;
};

bool ReadEndpoints(const std::string &path, TEndpoint *local, TEndpoint *pub) {
  std::ifstream in(path);
  std::string kind;
  int found = 0;
  while (in >> kind) {
    TEndpoint e;
    if (!(in >> e.IP >> e.Port)) {
      return false;
    }
    if (e.IP == "-") {
      e.IP.clear();
    }
    if (kind == "local") {
      *local = e;
      ++found;
    } else if (kind == "public") {
      *pub = e;
      ++found;
    }
  }
  return found == 2;
}

bool WriteEndpoints(const std::string &path, const TEndpoint &local, const TEndpoint &pub) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "local " << (local.IP.empty() ? "-" : local.IP) << " " << local.Port << "\n"
        << "public " << (pub.IP.empty() ? "-" : pub.IP) << " " << pub.Port << "\n";
    if (!out) {
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec); // the peer never reads half a file
  return !ec;
}

int Usage() {
  std::fprintf(stderr, "usage: zarvelin-media-peer --server ADDR --port N --id ID --peer ID "
                       "--login NAME:PASSWORD --me FILE --them FILE [--frame-bytes N] "
                       "[--direct-timeout S] [--duration S]\n");
  return 2;
}

// Logs in over TCP and waits up to 5 s for the server's first answer; the
// link stays open (its descriptor) for the run. Invalid on failure.
UniqueFd LogIn(const std::string &server, long port, const std::string &name,
               const std::string &password) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, server.c_str(), &a.sin_addr) != 1) {
    return UniqueFd();
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    return UniqueFd();
  }
  TLoginRequest r;
  r.LoginName = name;
  r.PasswordDigest = Md5HexLower(password);
  r.State = "联机";
  r.ClientVersion = 100;
  const Bytes packet = BuildClientPacket(cmdLogin, r);
  std::size_t sent = 0;
  while (sent < packet.size()) {
    const ssize_t n = ::send(fd.Get(), packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return UniqueFd();
    }
    sent += static_cast<std::size_t>(n);
  }
  pollfd p{fd.Get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) {
    return UniqueFd();
  }
  return fd;
}

bool Number(const char *text, long low, long high, long *out) {
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) {
    return false;
  }
  *out = v;
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::string server, me, them, login;
  long port = 0, id = 0, peer = 0, frameBytes = 3000, directTimeout = 3, duration = 6;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      return Usage();
    }
    const char *value = argv[++i];
    bool ok = true;
    if (arg == "--server") {
      server = value;
    } else if (arg == "--port") {
      ok = Number(value, 1, 65535, &port);
    } else if (arg == "--id") {
      ok = Number(value, 1, INT32_MAX, &id);
    } else if (arg == "--peer") {
      ok = Number(value, 1, INT32_MAX, &peer);
    } else if (arg == "--login") {
      login = value;
    } else if (arg == "--me") {
      me = value;
    } else if (arg == "--them") {
      them = value;
    } else if (arg == "--frame-bytes") {
      ok = Number(value, 1, 1 << 24, &frameBytes);
    } else if (arg == "--direct-timeout") {
      ok = Number(value, 0, 3600, &directTimeout);
    } else if (arg == "--duration") {
      ok = Number(value, 1, 3600, &duration);
    } else {
      ok = false;
    }
    if (!ok) {
      return Usage();
    }
  }
  const auto colon = login.find(':');
  if (server.empty() || port == 0 || id == 0 || peer == 0 || me.empty() || them.empty() ||
      colon == std::string::npos || colon == 0) {
    return Usage();
  }
  const UniqueFd link = LogIn(server, port, login.substr(0, colon), login.substr(colon + 1));
  if (!link.Valid()) {
    Say("cannot log in as " + login.substr(0, colon) + " at " + server + ":" +
        std::to_string(port));
    return 1;
  }

  QCoreApplication app(argc, argv);
  // What the server sends on the link is read and dropped, so that its
  // queue for this link never fills.
  QSocketNotifier linkReader(link.Get(), QSocketNotifier::Read);
  QObject::connect(&linkReader, &QSocketNotifier::activated, [&] {
    std::uint8_t buffer[4096];
    if (::recv(link.Get(), buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
      linkReader.setEnabled(false);
    }
  });
  QtUiDispatcher ui;
  QtTimerService timers;
  PeerSink sink(1024);

  TMySocketOptions o;
  o.OwnId = static_cast<std::int32_t>(id);
  o.PeerId = static_cast<std::int32_t>(peer);
  o.Network.CurrentServer = server;
  o.Network.CurrentPort = static_cast<std::int32_t>(port);
  o.TimeSource = &SystemClock();
  o.Timers = &timers;
  o.Ui = &ui;
  o.Sink = &sink;

  std::unique_ptr<TMySocket> socket;
  std::thread sender;
  bool secondSent = false;
  std::string lastRate;
  std::chrono::steady_clock::time_point connectedAt;
  QTimer peerFile;
  QTimer directWait;
  directWait.setSingleShot(true);

  // Frames go out from a thread of their own; one at a time.
  auto sendFrame = [&](std::int32_t number) {
    if (sender.joinable()) {
      sender.join();
    }
    const bool relayed = socket->Relayed();
    Say("sending frame " + std::to_string(number) + " (" + std::to_string(frameBytes) + " bytes) " +
        (relayed ? "relayed" : "direct"));
    TMySocket *s = socket.get();
    const auto size = static_cast<std::size_t>(frameBytes);
    const auto own = o.OwnId;
    sender = std::thread([s, number, size, own, withAudio = number == 2] {
      TVideoChunkHeader h;
      h.SenderId = own;
      h.FrameNumber = number;
      h.KeyFrame = 1;
      s->SendVideoFrame(h, TestFrame(size, number));
      if (withAudio) {
        const Bytes block(65 * 15, 0x55); // fifteen voice blocks' worth
        for (int i = 0; i < 10; ++i) {
          s->SendAudio(block);
          std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a voice pace
        }
      }
    });
  };
  auto sendSecond = [&] {
    if (!secondSent) {
      secondSent = true;
      sendFrame(2);
    }
  };

  o.OnRegistrationEnded = [&](bool registered) {
    const TEndpoint local = socket->OwnLocal();
    const TEndpoint pub = socket->OwnPublic();
    Say(std::string(registered ? "registered" : "registration failed") + " local " + Text(local) +
        " public " + Text(pub));
    if (!WriteEndpoints(me, local, pub)) {
      Say("cannot write " + me);
      app.exit(1);
      return;
    }
    peerFile.start(50);
  };
  o.OnRate = [&](const std::string &text) {
    if (text != lastRate) {
      lastRate = text;
      Say("rate " + text);
    }
  };
  o.OnDirect = [&](const TEndpoint &direct) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - connectedAt)
                        .count();
    Say("direct via " + Text(direct) + " after " + std::to_string(ms) + " ms");
    directWait.stop();
    // Let the peer switch too before the second frame goes.
    QTimer::singleShot(300, &app, sendSecond);
  };

  QObject::connect(&peerFile, &QTimer::timeout, [&] {
    TEndpoint local, pub;
    if (!ReadEndpoints(them, &local, &pub)) {
      return;
    }
    peerFile.stop();
    Say("peer " + std::to_string(peer) + " local " + Text(local) + " public " + Text(pub));
    socket->SetPeerLocal(local);
    socket->SetPeerPublic(pub);
    Say("relayed");
    sendFrame(1);
    connectedAt = std::chrono::steady_clock::now();
    socket->Connect();
    directWait.start(static_cast<int>(directTimeout * 1000));
  });
  QObject::connect(&directWait, &QTimer::timeout, [&] {
    Say("still relayed after " + std::to_string(directTimeout) + " s");
    sendSecond();
  });

  Say("registering with " + server + ":" + std::to_string(port));
  socket = std::make_unique<TMySocket>(o, std::make_unique<TUdpMediaPort>(ui));
  QTimer::singleShot(static_cast<int>(duration * 1000), &app, [&] { app.exit(0); });
  const int status = app.exec();
  socket->StopSending();
  if (sender.joinable()) {
    sender.join();
  }
  Say(std::string("mode at the end: ") + (socket->Relayed() ? "relayed" : "direct") +
      ", audio blocks arrived: " + std::to_string(sink.AudioBlocks()));
  socket.reset();
  // The socket's receive thread ends once its last hand-off returns.
  for (int i = 0; i < 200 && ThxUDPSocket::LiveReceiveThreads() > 0; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  ui.Stop();
  if (status != 0) {
    return status;
  }
  return sink.IntactFrames() == 2 ? 0 : 3;
}
