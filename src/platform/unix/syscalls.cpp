/*
 * Supplies the call table that the backend's moves, clock and change wake go through. Thin
 * adapters and the C library's own functions fill one constant table; the first use copies it into
 * a changeable one, and callers reach the system through that copy. Errors pass through untouched,
 * so errno handling and retries stay with the callers.
 */
#include "platform/unix/syscalls.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

namespace yx::plat::unix_sys {
namespace {

// open is variadic and cannot be stored under the table's fixed signature; without O_CREAT or
// O_TMPFILE the mode is ignored.
int RealOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int RealRenameat2(int fromDir, const char *from, int toDir, const char *to,
                  unsigned int flags) {
  return ::renameat2(fromDir, from, toDir, to, flags);
}

int RealLstat(const char *path, struct stat *st) { return ::lstat(path, st); }

// Only the file type and size are requested, so callers must not rely on other fields, such as
// times or permission bits.
int RealStatx(const char *path, bool forceSync, struct statx *st) {
  const int flags = AT_SYMLINK_NOFOLLOW | (forceSync ? AT_STATX_FORCE_SYNC : 0);
  return ::statx(AT_FDCWD, path, flags, STATX_TYPE | STATX_SIZE, st);
}

int RealStatfs(const char *path, struct statfs *buf) { return ::statfs(path, buf); }

int RealFstat(int fd, struct stat *st) { return ::fstat(fd, st); }

// Also variadic in the library; commands that take a pointer do not fit this form.
int RealFcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

ssize_t RealGetrandom(void *buffer, size_t count, unsigned int flags) {
  return ::getrandom(buffer, count, flags);
}

int RealInotifyInit1(int flags) { return ::inotify_init1(flags); }
// Watching a directory again returns the same descriptor and replaces its mask, unless IN_MASK_ADD
// is given.
int RealInotifyAddWatch(int fd, const char *path, uint32_t mask) {
  return ::inotify_add_watch(fd, path, mask);
}
int RealInotifyRmWatch(int fd, int wd) { return ::inotify_rm_watch(fd, wd); }
// The timeout is a span, not a deadline: the caller subtracts the current time first.
int RealPpoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
              const sigset_t *mask) {
  return ::ppoll(fds, count, timeout, mask);
}

// Each entry by name (a C++20 form that GCC and Clang take in C++17 too):
// calls of one type, as link and rename are, put in each other's places
// would compile unseen in a list by position.
const Syscalls kReal = {
    .open = RealOpen,
    .read = ::read,
    .write = ::write,
    .lseek = ::lseek,
    .close = ::close,
    .renameat2 = RealRenameat2,
    .link = ::link,
    .unlink = ::unlink,
    .rename = ::rename,
    .access = ::access,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .lstat = RealLstat,
    .statx = RealStatx,
    .clock_gettime = ::clock_gettime,
    .clock_nanosleep = ::clock_nanosleep,
    .getpid = ::getpid,
    .statfs = RealStatfs,
    .fstat = RealFstat,
    .fcntl = RealFcntl,
    .getrandom = RealGetrandom,
    .inotify_init1 = RealInotifyInit1,
    .inotify_add_watch = RealInotifyAddWatch,
    .inotify_rm_watch = RealInotifyRmWatch,
    .ppoll = RealPpoll,
};

}  // namespace

// The static is set up on first call, even from another file's initialiser. It is a copy, so
// replaced entries leave kReal intact for ResetSyscall. Entries are read without a lock: replace
// them only while no other thread makes calls.
Syscalls &Sys() {
  static Syscalls table = kReal;
  return table;
}

const Syscalls &RealSyscalls() { return kReal; }

}  // namespace yx::plat::unix_sys
