#pragma once
// The two proxy handshakes of the server link, run on a socket that is
// already connected to the proxy: SOCKS5 with user name and password
// (RFC 1928, RFC 1929) and the HTTP CONNECT tunnel.
//
// Thread: the thread that connects (the UI thread), before any reader exists.
#include "shared/base/link_socket.h"

#include <cstdint>
#include <string>

namespace zarvelin {

// Asks a SOCKS5 proxy for a connection to host:port, after the greeting and
// login of shared/base/socket_io.h (a blank `user` offers "no
// authentication" only; otherwise the proxy must ask for `user` and
// `password`, at most 255 bytes each). A host
// that is an IPv4 or IPv6 literal travels as an address, any other as a
// domain name. False with the reason in `error` on any refusal.
bool Socks5Connect(LinkSocket &socket, const std::string &host, std::uint16_t port,
                   const std::string &user, const std::string &password, LinkDeadline deadline,
                   std::string *error);

// The exact request text of the tunnel; no proxy credentials are sent.
std::string HttpConnectRequest(const std::string &host, std::uint16_t port);

// Finds the end of the proxy's header block one byte at a time, so that no
// byte of the tunnelled stream is taken: the first empty line, whether lines
// end in CR LF or in LF alone.
class HttpHeaderEnd {
public:
  // Feeds one byte; true once the header block has ended.
  bool Feed(std::uint8_t byte);
  bool Ended() const { return state_ == 4; }

private:
  int state_ = 0;
};

// The status code of an HTTP status line ("HTTP/1.1 200 Connection
// established"), or -1 when the line is not one.
int HttpStatusCode(const std::string &statusLine);

// Sends the CONNECT request and reads the proxy's header block. Only a 2xx
// status opens the tunnel; any other answer fails the attempt ("HTTP proxy
// refused the tunnel"), as do a short send ("HTTP proxy send error") and a
// failed read ("HTTP proxy recv error").
bool HttpConnectTunnel(LinkSocket &socket, const std::string &host, std::uint16_t port,
                       LinkDeadline deadline, std::string *error);

} // namespace zarvelin
