#pragma once
// Start-up failures that end a program with a reason instead of an abort.
//
// An exception that leaves main() (a thread that cannot be created, a
// folder that cannot be made, ...) ends the process through std::terminate
// with SIGABRT and a core. The programs catch it where they build their
// objects and end with exit status 1 and the reason.
//
// Thread: the main thread.
#include <functional>
#include <string>
#include <string_view>

namespace zarvelin {

// The reason of the exception being handled (call it inside a catch block):
// what() of a std::exception, "unknown error" for anything else.
std::string CurrentExceptionReason();

// Runs a console program's `body` (main() after its arguments) and gives
// its result; an exception that escapes `body` gives exit status 1 with
// "<program>: <reason>" on stderr.
int RunReportingFailure(std::string_view program, const std::function<int()> &body);

} // namespace zarvelin
