/*
 * Sets up a UDP relay through a SOCKS5 proxy over TCP and converts the IPv4 header that relayed
 * datagrams carry. Socks5UdpAssociate connects, greets and logs in, then asks for the relay, in
 * that order and against one deadline, so time spent in one step is taken from the next. A step
 * that fails throws through Fail with its own text key. On success the TCP descriptor passes to
 * the caller together with the relay's endpoint.
 */
#include "shared/media/socks5_udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "shared/base/lang_strings.h"
#include "shared/base/socket_io.h"
#include "shared/media/udp_socket.h"

namespace zarvelin {

bool ParseIpv4(const std::string &text, uint32_t *address) {
  in_addr a{};
  // inet_pton gives 1 only for a complete dotted quad; on other text *address keeps its old value.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    return false;
  }
  *address = ntohl(a.s_addr);
  return true;
}

std::string Ipv4Text(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

void BuildRelayHeader(const Ipv4Endpoint &destination, uint8_t out[kRelayHeaderSize]) {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0; // fragment number
  out[3] = 1; // IPv4
  out[4] = static_cast<uint8_t>(destination.address >> 24);
  out[5] = static_cast<uint8_t>(destination.address >> 16);
  out[6] = static_cast<uint8_t>(destination.address >> 8);
  out[7] = static_cast<uint8_t>(destination.address);
  out[8] = static_cast<uint8_t>(destination.port >> 8);
  out[9] = static_cast<uint8_t>(destination.port);
}

bool ParseRelayHeader(const uint8_t *data, size_t length, Ipv4Endpoint *sender) {
  if (length < kRelayHeaderSize || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) {
    return false;
  }
  // Bytes 10, 1, 2, 3 become 0x0A010203, and port bytes 0x1F, 0x90 become 8080. A refused header
  // leaves *sender untouched.
  sender->address = (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) |
                    (uint32_t{data[6]} << 8) | uint32_t{data[7]};
  sender->port = static_cast<uint16_t>((data[8] << 8) | data[9]);
  return true;
}

namespace {

[[noreturn]] void Fail(const char *key, int code) {
  throw TUDPException(LangStringWithCode(key, code), code);
}

int Connect(const Socks5Settings &s, IoDeadline deadline) {
  uint32_t address = 0;
  if (!ParseIpv4(s.host, &address)) {
    Fail("wufalianjiefuwuqi", EINVAL);
  }
  // The socket is non-blocking so that the wait for the connection is bounded by the deadline and
  // not by the system's own connect timeout.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    Fail("wufalianjiefuwuqi", errno);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(s.port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) {
      Fail("wufalianjiefuwuqi", errno);
    }
    if (const IoResult w = WaitFd(fd.Get(), POLLOUT, deadline); !w.ok()) {
      Fail("wufalianjiefuwuqi", w.error);
    }
    // Writability only says that the attempt has ended, well or badly; SO_ERROR tells which.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      Fail("wufalianjiefuwuqi", err);
    }
  }
  // Ownership moves to the caller; the throwing paths above leave the descriptor with UniqueFd.
  return fd.Release();
}

// The greeting and login of the suite's one SOCKS5 client; a broken stream
// reports its system error, a refusal the proxy's byte.
void Negotiate(int fd, const Socks5Settings &s, IoDeadline deadline) {
  // The callbacks return only true or false, so the last system error is kept here for the message
  // built after the greeting.
  int ioError = 0;
  Socks5Io io;
  io.Send = [&](const void *data, size_t size) {
    const IoResult r = SendAll(fd, data, size, deadline);
    ioError = r.error;
    return r.ok();
  };
  io.Recv = [&](void *buffer, size_t size) {
    const IoResult r = RecvExact(fd, buffer, size, deadline);
    ioError = r.error;
    return r.ok();
  };
  // The login request stores each length in one byte, so 255 is the longest name or password it
  // can carry. With a blank user name neither is checked.
  if (!Socks5UserIsBlank(s.user) && (s.user.size() > 255 || s.password.size() > 255)) {
    Fail("dailishenfenyanzhengshibai", EINVAL);
  }
  const Socks5Result greeted = Socks5Greet(io, s.user, s.password);
  if (!greeted.ok()) {
    Fail("dailishenfenyanzhengshibai", greeted.transport ? ioError : greeted.replyCode);
  }
}

Ipv4Endpoint Associate(int fd, uint16_t localPort, uint32_t proxyAddress, IoDeadline deadline) {
  const char *key = "dailibuzhichi";
  // Our own address is 0.0.0.0: the socket is bound to any local address.
  const uint8_t request[10] = {5,
                               3,
                               0,
                               1,
                               0,
                               0,
                               0,
                               0,
                               static_cast<uint8_t>(localPort >> 8),
                               static_cast<uint8_t>(localPort)};
  if (const IoResult r = SendAll(fd, request, sizeof request, deadline); !r.ok()) {
    Fail(key, r.error);
  }
  uint8_t head[4];
  if (const IoResult r = RecvExact(fd, head, 4, deadline); !r.ok()) {
    Fail(key, r.error);
  }
  // A nonzero reply byte is reported as it is, so a proxy answering 7 gives code 7; a wrong
  // version with reply 0 gives EPROTO.
  if (head[0] != 5 || head[1] != 0) {
    Fail(key, head[1] != 0 ? head[1] : EPROTO);
  }
  // Only an IPv4 relay can carry our IPv4 datagrams.
  if (head[3] != 1) {
    Fail(key, EAFNOSUPPORT);
  }
  // The rest of an IPv4 reply: four address bytes and two port bytes, high byte first.
  uint8_t rest[6];
  if (const IoResult r = RecvExact(fd, rest, 6, deadline); !r.ok()) {
    Fail(key, r.error);
  }
  Ipv4Endpoint relay;
  relay.address = (uint32_t{rest[0]} << 24) | (uint32_t{rest[1]} << 16) | (uint32_t{rest[2]} << 8) |
                  uint32_t{rest[3]};
  relay.port = static_cast<uint16_t>((rest[4] << 8) | rest[5]);
  if (relay.address == 0) {
    relay.address = proxyAddress;
  }
  if (relay.port == 0) {
    Fail(key, EPROTO);
  }
  return relay;
}

} // namespace

Socks5Association Socks5UdpAssociate(const Socks5Settings &settings, uint16_t localPort) {
  const IoDeadline deadline = IoDeadlineIn(settings.timeout_ms);
  UniqueFd fd(Connect(settings, deadline));
  uint32_t proxy_address = 0;
  ParseIpv4(settings.host, &proxy_address);
  Negotiate(fd.Get(), settings, deadline);
  Socks5Association a;
  a.relay = Associate(fd.Get(), localPort, proxy_address, deadline);
  // Released last: if a step above throws, the connection is still owned by the local fd.
  a.control_fd = fd.Release();
  return a;
}

} // namespace zarvelin
