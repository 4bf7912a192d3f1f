#pragma once
// The sockets and the thread in front of a MediaRelay: UDP sockets bound to
// the server's addresses (the messaging port now, the web visitor's port
// later), one thread that reads every arrival, hands it to the relay and
// sends what the relay returns from the socket it names.
//
// Thread: AddSocket before Start, on the owner's thread; Start and Stop on
// the owner's thread; the receive thread inside. Stop wakes the thread at
// once and joins it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "servers/messaging/media_relay.h"
#include "shared/base/socket_io.h"

namespace zarvelin::messaging {

class MediaRelaySockets {
public:
  explicit MediaRelaySockets(MediaRelay &relay);
  ~MediaRelaySockets();
  MediaRelaySockets(const MediaRelaySockets &) = delete;
  MediaRelaySockets &operator=(const MediaRelaySockets &) = delete;

  // Binds a UDP socket on host:port (a dotted IPv4 address; port 0: any
  // free port). Its index for the relay, or nothing with the reason.
  std::optional<std::size_t> AddSocket(const std::string &host, std::uint16_t port,
                                       std::string *error);
  std::uint16_t Port(std::size_t socket) const;
  void Start();
  // Idempotent.
  void Stop();

private:
  void Loop();

  MediaRelay &relay_;
  std::vector<::zarvelin::UniqueFd> sockets_;
  std::vector<std::uint16_t> ports_;
  ::zarvelin::WakeEvent stop_;
  std::thread thread_;
};

// A TCP listener on host:port (dotted IPv4; port 0: any free port), with
// the port bound in *boundPort. -1 with the reason on failure.
int ListenTcpOn(const std::string &host, std::uint16_t port, std::uint16_t *boundPort,
                std::string *error);

} // namespace zarvelin::messaging
