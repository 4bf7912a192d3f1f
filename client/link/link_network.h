#pragma once
// Where the server link connects: the [Network] block of the settings, read
// by the link at each connect (TSystemSet::Network in the client).
//
// Thread: a plain value; the link takes a copy on the UI thread.
#include <cstdint>
#include <string>

namespace zarvelin {

struct TNetwork {
  std::string CurrentServer; // at most 20 GBK bytes
  std::int32_t CurrentPort = 0;
  std::int32_t ProxyType = 0; // 1 none, 2 SOCKS5, 3 HTTP CONNECT; 0 behaves as 1
  std::string ProxyServer;    // at most 20 GBK bytes
  std::int32_t ProxyPort = 0;
  std::string UserName; // at most 20 GBK bytes
  std::string Password; // clear in memory, at most 32 GBK bytes; protected on disk
  std::string Field;
};

} // namespace zarvelin
