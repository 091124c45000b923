// Paths and the process id on Linux.
#include "platform/platform.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {

const char kPathSep = '/';

bool IsPathSep(char c) { return c == '/'; }

uint32_t ProcessId() { return static_cast<uint32_t>(unix_sys::Sys().getpid()); }

}  // namespace yx::plat
