#pragma once
// One accepted connection of the stand-in messaging server, shared by the
// server's source files (messaging_server.cpp, visitor_links.cpp).
//
// Thread: the fields marked below are guarded by the server's lock; writes
// go under writeMu.
#include "servers/messaging/messaging_server.h"
#include "shared/base/socket_io.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace zarvelin::messaging {

struct MessagingServer::Connection {
  std::uint64_t id = 0;
  UniqueFd fd;
  std::string peerIp;
  std::mutex writeMu;
  std::atomic<bool> closing{false};
  // Guarded by the server's mu_:
  std::int32_t user = 0;
  std::string state;
  bool audio = false;
  bool video = false;
  std::string windowsVersion;
  // A web visitor's link (its own port, no marker), and the users whose
  // record it has been sent.
  bool visitor = false;
  std::set<std::int32_t> introduced;
};

} // namespace zarvelin::messaging
