/*
 * Reads host and port as text, trims both and keeps the default for whichever is blank, so a Port
 * throws only when it is present but wrong.
 */
#include "shared/appserver/app_server_endpoint.h"

#include "shared/appserver/app_server_transport.h"
#include "shared/base/ini_file.h"

#include <algorithm>
#include <cctype>

namespace zarvelin::appserver {

namespace {

std::string TrimBlanks(std::string text) {
  // Takes unsigned char because isspace is undefined for the negative values that a plain char can
  // hold for bytes above 127.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

} // namespace

TAppServerEndpoint ReadAppServerEndpoint(const std::filesystem::path &appDir) {
  const IniFile ini(appDir / kWebLoginFile);
  TAppServerEndpoint endpoint;
  endpoint.Host = TrimBlanks(ini.ReadString(kWebLoginSection, "Host", ""));
  if (endpoint.Host.empty()) {
    endpoint.Host = kDefaultAppServerHost;
  }
  const std::string portText = TrimBlanks(ini.ReadString(kWebLoginSection, "Port", ""));
  if (!portText.empty()) {
    const std::optional<std::int32_t> port = IniFile::ParseInteger(portText);
    // Checked before the cast to 16 bits, which would turn 65537 into port 1.
    if (!port || *port < 1 || *port > 65535) {
      throw AppServerError(AppServerError::Kind::Config,
                           "WebLogin.ini: Port \"" + portText + "\" is not in 1..65535");
    }
    endpoint.Port = static_cast<std::uint16_t>(*port);
  }
  return endpoint;
}

} // namespace zarvelin::appserver
