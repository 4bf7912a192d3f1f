#pragma once
// SOCKS5 UDP relay set-up (RFC 1928 UDP ASSOCIATE, RFC 1929 user name and
// password) and the 10-byte header that every relayed datagram carries.
//
// Thread: the set-up waits on the proxy (bounded in total by timeout_ms), so
// it runs on the thread that opens the socket only for a caller that may
// wait; ThxUDPSocket::OpenAsync runs it on a worker. The header helpers are
// pure.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvelin {

// An IPv4 endpoint; address and port in host order.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  bool operator==(const Ipv4Endpoint &) const = default;
};

// Dotted IPv4 text ("a.b.c.d", no names, no short forms) to an address.
bool ParseIpv4(const std::string &text, uint32_t *address);
std::string Ipv4Text(uint32_t address);

inline constexpr size_t kRelayHeaderSize = 10;

// 00 00 (reserved), 00 (fragment: never fragmented), 01 (IPv4), the
// destination's address and port in network order.
void BuildRelayHeader(const Ipv4Endpoint &destination, uint8_t out[kRelayHeaderSize]);

// The sender named by a relayed datagram's header; false when the datagram
// is shorter than the header or does not begin 00 00 00 01 (fragments and
// other address types are not taken).
bool ParseRelayHeader(const uint8_t *data, size_t length, Ipv4Endpoint *sender);

struct Socks5Settings {
  std::string host; // dotted IPv4 text
  uint16_t port = 0;
  std::string user; // blank after trimming: no authentication
  std::string password;
  int timeout_ms = 5000; // the whole set-up: connect, every request and reply
};

struct Socks5Association {
  int control_fd = -1; // the TCP connection that keeps the association alive
  Ipv4Endpoint relay;
};

// Connects to the proxy, negotiates the method (and authenticates when a
// user name is set) and asks for a UDP association for the local address
// 0.0.0.0:localPort. Throws TUDPException with the string-table text of
// "wufalianjiefuwuqi", "dailishenfenyanzhengshibai" or "dailibuzhichi" and
// the error code; nothing stays open then. A relay address of 0.0.0.0 in
// the reply means the proxy's own address.
Socks5Association Socks5UdpAssociate(const Socks5Settings &settings, uint16_t localPort);

} // namespace zarvelin
