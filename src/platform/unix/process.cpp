// Paths and the process id on Linux.
#include <cerrno>
#include <sys/random.h>
#include <time.h>

#include "platform/names.h"
#include "platform/platform.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {

const char kPathSep = '/';

bool IsPathSep(char c) { return c == '/'; }

// Linux file systems have no device names; the form is still kept to what
// a Windows peer's names can be.
bool IsPlainFileName(const char *name) { return names::HasPlainForm(name); }

uint32_t ProcessId() { return static_cast<uint32_t>(unix_sys::Sys().getpid()); }

uint64_t RandomNumber() {
  uint64_t value = 0;
  ssize_t n;
  do {
    n = unix_sys::Sys().getrandom(&value, sizeof value, GRND_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof value)) return value;
  // No random source yet (early boot) or none at all: the clocks to the
  // nanosecond and the process id still tell machines apart.
  struct timespec wall {}, mono {};
  unix_sys::Sys().clock_gettime(CLOCK_REALTIME, &wall);
  unix_sys::Sys().clock_gettime(CLOCK_MONOTONIC, &mono);
  return (uint64_t(wall.tv_sec) * 1000000000u + uint64_t(wall.tv_nsec)) ^
         (uint64_t(mono.tv_nsec) << 32) ^ (uint64_t(mono.tv_sec) << 20) ^ ProcessId();
}

}  // namespace yx::plat
