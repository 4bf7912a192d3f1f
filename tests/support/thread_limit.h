#pragma once
// For a forked child before it execs a program: no thread can be made, so
// the program's first thread creation fails as it does when a system runs
// out of processes.
//
// RLIMIT_NPROC counts the processes of the real user, and root is never
// held to it: as root the child first becomes a user no process runs as
// and gets the folders it must write. Call only in the child.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>

namespace zarvelin::test {

inline constexpr uid_t kThreadLimitedUid = 61234;

inline void LimitThreadsInChild(std::initializer_list<std::filesystem::path> writable) {
  if (::geteuid() == 0) {
    for (const std::filesystem::path &p : writable) {
      [[maybe_unused]] const int rc = ::chown(p.c_str(), kThreadLimitedUid, kThreadLimitedUid);
    }
    [[maybe_unused]] int rc = ::setgid(kThreadLimitedUid);
    rc = ::setuid(kThreadLimitedUid);
  }
  // The process itself is the one process allowed.
  const rlimit one{1, 1};
  ::setrlimit(RLIMIT_NPROC, &one);
}

} // namespace zarvelin::test
