/*
 * Turns exceptions that escape a program's body into a one-line reason on stderr and exit status
 * 1.
 */
#include "shared/base/start_failure.h"

#include <exception>
#include <iostream>

namespace zarvelin {

std::string CurrentExceptionReason() {
  try {
    // Rethrows the exception being handled to learn its type; outside a catch block this bare
    // throw would call std::terminate.
    throw;
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

int RunReportingFailure(std::string_view program, const std::function<int()> &body) {
  try {
    return body();
  } catch (...) {
    std::cerr << program << ": " << CurrentExceptionReason() << std::endl;
    return 1;
  }
}

} // namespace zarvelin
