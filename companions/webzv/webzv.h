#pragma once
// Webzv, the chat launcher: asks the running client to open the chat with a
// user and to put a text into its input box, then ends. Whoever starts it
// (a web page's link handler, another program) passes
//
//   webzv <ignored> <user id> [<nick name> [<text>]]
//
// The id is decimal, 1..2147483647; nick name and text are UTF-8 and go to
// the client as GBK, cut to 50 bytes on a character boundary.
//
// The client is found by its main window's endpoint (kClientWindowClass).
// When none answers, AppDir/zarvelin is started (argument vector only, in a
// session of its own) and the request is lost: a second start of Webzv
// once the client is up delivers it.
//
// Exit codes: 0 the client handled the request, or the client was started;
// 2 a missing or bad user id (nothing is sent); 1 the client could not be
// started or did not answer in time. Each failure prints one line on
// standard error.
//
// Thread: the program's only thread; blocking.
#include "shared/platform/window_endpoint.h"
#include "shared/protocol/web_chat_request.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin::webzv {

struct TWebzvOptions {
  // Where the client's endpoint is looked for; empty: the default folder.
  std::filesystem::path EndpointFolder;
  // The folder of the client program; empty: AppDir().
  std::filesystem::path AppDir;
  // How long the client may take to handle the request.
  int SendTimeoutMs = kSendWindowMessageTimeoutMs;
};

// A decimal user id in 1..2147483647 (digits only); nothing otherwise.
std::optional<std::int32_t> ParseUserId(std::string_view text);

// Whether the client's window is there. When it is not, the client program
// is started; `error` then says why when that failed too.
bool FindClientWindow(const TWebzvOptions &options, std::string *error);

// The request as the client receives it: WM_COPYDATA with data kind 22 and
// the 108-byte record.
TWindowMessage BuildWebChatMessage(const TWebChatRequest &request);

// Sends the request to the client's window and waits for its handling.
TSendOutcome SendWebChatRequest(const TWebChatRequest &request, const TWebzvOptions &options);

// The program over its arguments (argv without the program name's use:
// args[0] is the program, args[1] ignored, args[2..4] as above).
int RunWebzv(const std::vector<std::string> &args, const TWebzvOptions &options);

int WebzvMain(int argc, char **argv);

} // namespace zarvelin::webzv
