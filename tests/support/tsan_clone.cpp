// ThreadSanitizer builds of the test programs only: hands clone() straight
// to the C library, past the runtime's interceptor.
//
// QProcess starts its programs through clone() with CLONE_VM|CLONE_VFORK.
// The ThreadSanitizer runtime of GCC 12 and Clang 14 intercepts clone() and
// runs its after-fork handling inside that child, which shares the parent's
// memory and thread-local state: the calling thread of the test process then
// ignores its own accesses and synchronisation for good (every later race
// with it is missed, and its unlocks no longer order anything, so correct
// hand-offs are reported as races), and the process dies at its next
// pthread_create as if it were the child of a multi-threaded fork. The child
// of clone(CLONE_VM|CLONE_VFORK) only execs, and the parent thread is
// suspended until it has, so the runtime need not know of it at all. Nothing
// else in these programs calls clone() itself: threads come from
// pthread_create, other children from posix_spawn.
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

namespace {

using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);

CloneFn LibcClone() {
  static const CloneFn fn = [] {
    void *libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    return libc != nullptr ? reinterpret_cast<CloneFn>(::dlsym(libc, "clone")) : nullptr;
  }();
  return fn;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int clone(int (*fn)(void *), void *stack,
                                                            int flags, void *arg, ...) {
  va_list ap;
  va_start(ap, arg);
  auto *parentTid = va_arg(ap, pid_t *);
  void *tls = va_arg(ap, void *);
  auto *childTid = va_arg(ap, pid_t *);
  va_end(ap);
  return LibcClone()(fn, stack, flags, arg, parentTid, tls, childTid);
}
