#pragma once
// What the typed contract (AppServerApi) needs of a link to the application
// server: open a provider with parameters, call a method with arguments.
// TAppServerConnection is the TCP one; tests may put their own in its place.
//
// Thread: a transport is used by one thread at a time.
#include "shared/appserver/app_server_messages.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace zarvelin::appserver {

// Every failure of a request: no connection, a time-out, a frame or answer
// of the wrong shape, or the server's own error (its text).
class AppServerError : public std::runtime_error {
public:
  enum class Kind { Connect, Timeout, Protocol, Server, Config };
  AppServerError(Kind kind, const std::string &text) : std::runtime_error(text), kind_(kind) {}
  Kind GetKind() const { return kind_; }

private:
  Kind kind_;
};

class IAppServerTransport {
public:
  virtual ~IAppServerTransport() = default;
  // The provider's fields and rows. Throws AppServerError.
  virtual OpenAnswer Open(const std::string &provider, const std::vector<Param> &params) = 0;
  // The method's result and the by-reference values. Throws AppServerError.
  virtual CallAnswer Call(const std::string &method, const std::vector<Arg> &args) = 0;
};

} // namespace zarvelin::appserver
