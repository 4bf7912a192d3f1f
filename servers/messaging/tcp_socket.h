#pragma once
// Loopback helpers of the stand-in servers and the test proxies, over the
// suite's socket layer (shared/base/socket_io: descriptor owner, wake-up
// event, whole writes and exact reads): a listener, accepting until a stop,
// a client connection, peer checks, and reads of whatever has arrived.
//
// Thread: free functions, safe from any thread on descriptors the caller
// owns.
#include "shared/base/socket_io.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvelin::messaging {

// A TCP listener on 127.0.0.1 (`port` 0: any free port). Returns an invalid
// descriptor on failure, with the reason in `error`.
UniqueFd ListenLoopback(std::uint16_t port, std::uint16_t *boundPort, std::string *error);

// Waits for a connection; an invalid descriptor when `stop` fired or accept
// failed.
UniqueFd AcceptOrStop(int listenFd, const WakeEvent &stop);

// True when the peer has closed its side or the socket failed, without
// waiting and without reading.
bool PeerClosed(int fd);

// The peer's IPv4 address as text ("127.0.0.1"), or empty.
std::string PeerAddress(int fd);

// Connects to 127.0.0.1:port (blocking); invalid on failure.
UniqueFd ConnectLoopback(std::uint16_t port);

// Reads what is there (at most `capacity`), waiting for at least one byte:
// > 0 bytes read, 0 end of stream, -1 failure or stop.
long ReadSome(int fd, void *buffer, std::size_t capacity, const WakeEvent &stop);

} // namespace zarvelin::messaging
