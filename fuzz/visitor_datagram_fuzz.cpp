// Fuzzes the web visitor control's datagram dispatch (DataReceived): every
// code, length and source it may meet, with a peer set up so that the punch
// and media paths run. The module runs once for the process on a manual
// clock that each input advances, so the scheduled answers go out too (to
// loopback only).
//
// Input: byte 0 picks the source (bit 0: the server's endpoint, bit 1: the
// peer's LAN endpoint, else a stranger); the rest is the datagram.
#include "controls/quillet/quillet_hub.h"
#include "controls/quillet/quillet_module.h"
#include "controls/quillet/quillet_transport.h"
#include "shared/base/clock.h"

#include <filesystem>
#include <memory>
#include <unistd.h>

using namespace zarvelin;
using namespace zarvelin::quillet;

namespace {

struct Harness {
  ManualClock clock;
  std::unique_ptr<TMySocket> builder;
  Harness() {
    QuilletOptions o;
    o.clock = &clock;
    o.timers = &clock;
    o.notify = [](const std::string &) {};
    o.folder =
        std::filesystem::temp_directory_path() / ("quillet-fuzz-" + std::to_string(::getpid()));
    o.udpPort = 9; // discard
    StartControlModule(std::move(o));
    CurrentModule()->SetServerAddress("127.0.0.1");
    CurrentModule()->SetOwnId(1000001);
    builder = std::make_unique<TMySocket>(CurrentModule()->Transport(), 77);
    CurrentModule()->Transport().SetPeerLan({"127.0.0.1", 9});
    CurrentModule()->Transport().SetPeerPublic({"127.0.0.2", 9});
  }
  // The module goes before the clock it runs on.
  ~Harness() {
    builder.reset();
    StopControlModule();
  }
};

Harness &Get() {
  static Harness h;
  return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  Harness &h = Get();
  QuilletTransport &t = CurrentModule()->Transport();
  UdpEndpointText from{"127.0.0.3", 4000};
  if ((data[0] & 1) != 0) {
    from = t.ServerEndpoint();
  } else if ((data[0] & 2) != 0) {
    from = t.PeerLan();
  }
  t.DataReceived(std::span<const std::uint8_t>(data + 1, size - 1), from);
  h.clock.Advance(200);
  return 0;
}
