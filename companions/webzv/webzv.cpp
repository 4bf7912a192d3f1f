/*
 * Checks the arguments, looks for the client's endpoint and then either sends it one request or
 * starts the client. RunWebzv keeps the order: the id is parsed first, so a bad one neither sends
 * nor starts anything, and a request is sent only after the window was found. Folders and timeout
 * come in through the options, and WebzvMain uses their defaults.
 */
#include "companions/webzv/webzv.h"

#include "shared/base/app_dir.h"

#include <QDebug>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace zarvelin::webzv {

namespace {

constexpr const char *kClientProgram = "zarvelin";

// True means that the process was created, not that the client is ready for requests; nothing here
// waits for it.
bool StartClient(const std::filesystem::path &appDir, std::string *error) {
  const std::filesystem::path program = appDir / kClientProgram;
  if (::access(program.c_str(), X_OK) != 0) {
    *error = "no client program at " + program.string() + ": " + std::strerror(errno);
    return false;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the client outlives this launcher and whatever
  // terminal or page handler started it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string path = program.string();
  char *argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) {
    *error = "the client program " + path + " did not start: " + std::strerror(rc);
    return false;
  }
  return true;
}

} // namespace

std::optional<std::int32_t> ParseUserId(std::string_view text) {
  // Ten characters is the length of 2147483647. At most 9999999999 can build up, which fits 64
  // bits, so the range check below sees the true value. Leading zeros count towards the length:
  // "007" gives 7, but eleven characters are refused.
  if (text.empty() || text.size() > 10) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 2147483647) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

bool FindClientWindow(const TWebzvOptions &options, std::string *error) {
  if (FindWindow(kClientWindowClass, options.EndpointFolder)) {
    return true;
  }
  const std::filesystem::path appDir = options.AppDir.empty() ? AppDir() : options.AppDir;
  if (!StartClient(appDir, error)) {
    return false;
  }
  // Both ways out of a missing window return false. An empty error tells RunWebzv that the client
  // was started, and a filled one that the start failed.
  error->clear();
  return false;
}

TWindowMessage BuildWebChatMessage(const TWebChatRequest &request) {
  const auto record = EncodeRecord(request);
  TWindowMessage m;
  m.Message = kWmCopyData;
  m.DataKind = kWebChatDataKind;
  m.Data.assign(record.begin(), record.end());
  return m;
}

TSendOutcome SendWebChatRequest(const TWebChatRequest &request, const TWebzvOptions &options) {
  return SendWindowMessage(kClientWindowClass, BuildWebChatMessage(request), options.SendTimeoutMs,
                           options.EndpointFolder);
}

int RunWebzv(const std::vector<std::string> &args, const TWebzvOptions &options) {
  // args[1] is not read, but it must be present so that the id stands at args[2].
  if (args.size() < 3) {
    std::cerr << "webzv: no user id (usage: webzv <ignored> <user id> [<nick name> [<text>]])\n";
    return 2;
  }
  const std::optional<std::int32_t> userId = ParseUserId(args[2]);
  if (!userId) {
    std::cerr << "webzv: \"" << args[2] << "\" is no user id (a number from 1 to 2147483647)\n";
    return 2;
  }
  TWebChatRequest request;
  request.UserID = *userId;
  // Missing texts become empty ones: "webzv x 7 n" gives the nick name "n" and no text. Arguments
  // after the text are ignored.
  request.NickName = args.size() > 3 ? args[3] : std::string();
  request.Text = args.size() > 4 ? args[4] : std::string();

  std::string error;
  if (!FindClientWindow(options, &error)) {
    if (!error.empty()) {
      std::cerr << "webzv: " << error << "\n";
      return 1;
    }
    // The client is starting; this request is lost.
    return 0;
  }
  // The client can go away between the lookup and the send, so finding its window does not promise
  // success.
  const TSendOutcome out = SendWebChatRequest(request, options);
  if (out.Status != TSendStatus::Done) {
    std::cerr << "webzv: the client did not take the request: " << out.Error << "\n";
    return 1;
  }
  return 0;
}

int WebzvMain(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  return RunWebzv(args, TWebzvOptions{});
}

} // namespace zarvelin::webzv
