/*
 * Turns a socket already connected to a proxy into a byte stream to the real server, by a SOCKS5
 * exchange or an HTTP CONNECT request. Both handshakes block on the caller's thread and pass one
 * absolute deadline to each send and read, so a slow step leaves less time for the next. They
 * consume exactly the proxy's answer, so the next byte read from the socket belongs to the server.
 * On failure the socket stays open and partly used, and closing it is left to the caller.
 */
#include "client/link/link_proxy.h"

#include "shared/base/socket_io.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <vector>

namespace zarvelin {

namespace {

// Returns false in every case, so a caller can record the reason and leave in one statement; a
// null `error` just drops the reason.
bool Fail(std::string *error, const char *reason) {
  if (error != nullptr) {
    *error = reason;
  }
  return false;
}

} // namespace

bool Socks5Connect(LinkSocket &socket, const std::string &host, std::uint16_t port,
                   const std::string &user, const std::string &password, LinkDeadline deadline,
                   std::string *error) {
  // Lends the socket and deadline to the shared greeting code; the lambdas capture by reference,
  // so `io` must not outlive this call.
  Socks5Io io;
  io.Send = [&](const void *data, std::size_t size) {
    return socket.SendAll(data, size, deadline);
  };
  io.Recv = [&](void *buffer, std::size_t size) {
    return size == 0 || socket.RecvExact(buffer, size, deadline);
  };
  if (Socks5Result greeted = Socks5Greet(io, user, password); !greeted.ok()) {
    if (error != nullptr) {
      *error = greeted.reason;
    }
    return false;
  }

  std::vector<std::uint8_t> request = {0x05, 0x01, 0x00};
  in_addr v4{};
  in6_addr v6{};
  // inet_pton writes the address in network byte order, so its bytes are copied into the request
  // unchanged.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    request.push_back(0x01);
    const auto *b = reinterpret_cast<const std::uint8_t *>(&v4);
    request.insert(request.end(), b, b + 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    request.push_back(0x04);
    const auto *b = reinterpret_cast<const std::uint8_t *>(&v6);
    request.insert(request.end(), b, b + 16);
  } else {
    // The name's length travels in a single byte, which caps it at 255.
    if (host.empty() || host.size() > 255) {
      return Fail(error, "SOCKS5: bad host name");
    }
    request.push_back(0x03);
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  // High byte first: port 8080 (0x1F90) goes out as 0x1F, 0x90.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (!socket.SendAll(request.data(), request.size(), deadline)) {
    return Fail(error, "SOCKS5: send error");
  }

  std::uint8_t reply[4];
  if (!socket.RecvExact(reply, 4, deadline)) {
    return Fail(error, "SOCKS5: no answer to the connect request");
  }
  if (reply[0] != 0x05) {
    return Fail(error, "SOCKS5: bad answer to the connect request");
  }
  if (reply[1] != 0x00) {
    return Fail(error, "SOCKS5: connect request refused");
  }
  // Skip the bound address and port, whose size the address type gives.
  std::size_t rest;
  switch (reply[3]) {
  case 0x01:
    rest = 4 + 2;
    break;
  case 0x04:
    rest = 16 + 2;
    break;
  case 0x03: {
    std::uint8_t len;
    if (!socket.RecvExact(&len, 1, deadline)) {
      return Fail(error, "SOCKS5: short answer");
    }
    // The length byte is already consumed, leaving the name and two port bytes: at most 255 + 2 =
    // 257, which fits `skip`.
    rest = std::size_t{len} + 2;
    break;
  }
  default:
    return Fail(error, "SOCKS5: unknown address type in the answer");
  }
  std::uint8_t skip[258];
  // Left unread, these bytes would be taken for the start of the server's stream.
  if (!socket.RecvExact(skip, rest, deadline)) {
    return Fail(error, "SOCKS5: short answer");
  }
  return true;
}

std::string HttpConnectRequest(const std::string &host, std::uint16_t port) {
  std::string target = host + ":" + std::to_string(port);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// State 0 is inside a line, 2 at the start of a line, 1 and 3 the same after a CR, and 4 the end,
// which is never left. CR LF CR LF walks 0, 1, 2, 3, 4; LF LF walks 0, 2, 4.
bool HttpHeaderEnd::Feed(std::uint8_t byte) {
  switch (state_) {
  case 0:
  case 2:
    if (byte == '\r') {
      state_ = state_ == 0 ? 1 : 3;
    } else if (byte == '\n') {
      state_ = state_ == 0 ? 2 : 4;
    } else {
      state_ = 0;
    }
    break;
  case 1:
    state_ = byte == '\n' ? 2 : 0;
    break;
  case 3:
    state_ = byte == '\n' ? 4 : 0;
    break;
  default:
    break;
  }
  return state_ == 4;
}

int HttpStatusCode(const std::string &statusLine) {
  // "HTTP/" version SP three digits (SP reason)
  if (statusLine.compare(0, 5, "HTTP/") != 0) {
    return -1;
  }
  std::size_t sp = statusLine.find(' ');
  // Three characters must follow the space: in "HTTP/1.1 200" it is at 8, and 8 + 4 equals the
  // size of 12, so the line passes.
  if (sp == std::string::npos || sp + 4 > statusLine.size()) {
    return -1;
  }
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(statusLine[i]))) {
      return -1;
    }
    code = code * 10 + (statusLine[i] - '0');
  }
  // A fourth digit, as in "2000", is rejected; a CR is accepted because HttpConnectTunnel strips
  // only the LF.
  if (sp + 4 < statusLine.size() && statusLine[sp + 4] != ' ' && statusLine[sp + 4] != '\r') {
    return -1;
  }
  return code;
}

bool HttpConnectTunnel(LinkSocket &socket, const std::string &host, std::uint16_t port,
                       LinkDeadline deadline, std::string *error) {
  std::string request = HttpConnectRequest(host, port);
  if (!socket.SendAll(request.data(), request.size(), deadline)) {
    return Fail(error, "HTTP proxy send error");
  }
  // Only the status line is kept; the rest of the header block is skipped.
  constexpr std::size_t kStatusLineCap = 1024;
  std::string statusLine;
  bool inStatusLine = true;
  HttpHeaderEnd end;
  for (;;) {
    std::uint8_t byte;
    if (!socket.RecvExact(&byte, 1, deadline)) {
      return Fail(error, "HTTP proxy recv error");
    }
    if (inStatusLine) {
      if (byte == '\n') {
        inStatusLine = false;
      } else if (statusLine.size() < kStatusLineCap) {
        // Past the cap, bytes are dropped from the line but still reach `end`.
        statusLine.push_back(static_cast<char>(byte));
      }
    }
    if (end.Feed(byte)) {
      break;
    }
  }
  int status = HttpStatusCode(statusLine);
  // The -1 of a malformed status line also falls below 200 and is refused here.
  if (status < 200 || status > 299) {
    return Fail(error, "HTTP proxy refused the tunnel");
  }
  return true;
}

} // namespace zarvelin
