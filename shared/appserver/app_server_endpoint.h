#pragma once
// Where the companions find the application server: [WebLogin] Host and
// Port of AppDir + "WebLogin.ini", which the client writes before it starts
// them. The client writes no Port, so the default port is the usual case.
//
// Thread: any.
#include <cstdint>
#include <filesystem>
#include <string>

namespace zarvelin::appserver {

inline constexpr const char *kWebLoginFile = "WebLogin.ini";
inline constexpr const char *kWebLoginSection = "WebLogin";
// The application server's address when WebLogin.ini names none.
inline constexpr const char *kDefaultAppServerHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultAppServerPort = 2193;

struct TAppServerEndpoint {
  std::string Host;
  std::uint16_t Port = kDefaultAppServerPort;
};

// Host (default kDefaultAppServerHost, also for a blank value) and Port
// (default 2193). A Port that is no integer in 1..65535 throws
// AppServerError (Kind::Config). A missing file gives the defaults.
TAppServerEndpoint ReadAppServerEndpoint(const std::filesystem::path &appDir);

} // namespace zarvelin::appserver
