/*
 * Fills a constant table with the C library's calls and hands out a writable copy of it, through
 * which the backend makes its calls.
 */
#include "platform/unix/syscalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace yx::plat::unix_sys {
namespace {

// open() is variadic, so its address doesn't fit the table's three-argument pointer; without
// O_CREAT or O_TMPFILE the mode is ignored.
int RealOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int RealRenameat2(int fromDir, const char *from, int toDir, const char *to,
                  unsigned int flags) {
  return ::renameat2(fromDir, from, toDir, to, flags);
}

int RealLstat(const char *path, struct stat *st) { return ::lstat(path, st); }

int RealStatfs(const char *path, struct statfs *buf) { return ::statfs(path, buf); }

int RealFstat(int fd, struct stat *st) { return ::fstat(fd, st); }

// Filled by position, so the order must match the members of Syscalls: link and rename share a
// signature, and swapping them would still compile.
const Syscalls kReal = {
    RealOpen,      ::read,          ::write,   ::lseek,   ::close,
    RealRenameat2, ::link,          ::unlink,  ::rename,  ::access,
    ::opendir,     ::readdir,       ::closedir, RealLstat, ::clock_gettime,
    ::clock_nanosleep, ::getpid, RealStatfs, RealFstat,
};

}  // namespace

// The copy is made once, on first use; replacing an entry leaves kReal intact to restore from.
Syscalls &Sys() {
  static Syscalls table = kReal;
  return table;
}

const Syscalls &RealSyscalls() { return kReal; }

}  // namespace yx::plat::unix_sys
