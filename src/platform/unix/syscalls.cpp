#include "platform/unix/syscalls.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

namespace yx::plat::unix_sys {
namespace {

int RealOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int RealRenameat2(int fromDir, const char *from, int toDir, const char *to,
                  unsigned int flags) {
  return ::renameat2(fromDir, from, toDir, to, flags);
}

int RealLstat(const char *path, struct stat *st) { return ::lstat(path, st); }

int RealStatfs(const char *path, struct statfs *buf) { return ::statfs(path, buf); }

int RealFstat(int fd, struct stat *st) { return ::fstat(fd, st); }

int RealFcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

ssize_t RealGetrandom(void *buffer, size_t count, unsigned int flags) {
  return ::getrandom(buffer, count, flags);
}

int RealInotifyInit1(int flags) { return ::inotify_init1(flags); }
int RealInotifyAddWatch(int fd, const char *path, uint32_t mask) {
  return ::inotify_add_watch(fd, path, mask);
}
int RealInotifyRmWatch(int fd, int wd) { return ::inotify_rm_watch(fd, wd); }
int RealPpoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
              const sigset_t *mask) {
  return ::ppoll(fds, count, timeout, mask);
}

const Syscalls kReal = {
    RealOpen,      ::read,          ::write,   ::lseek,   ::close,
    RealRenameat2, ::link,          ::unlink,  ::rename,  ::access,
    ::opendir,     ::readdir,       ::closedir, RealLstat, ::clock_gettime,
    ::clock_nanosleep, ::getpid, RealStatfs, RealFstat, RealFcntl,
    RealGetrandom,
    RealInotifyInit1, RealInotifyAddWatch, RealInotifyRmWatch, RealPpoll,
};

}  // namespace

Syscalls &Sys() {
  static Syscalls table = kReal;
  return table;
}

const Syscalls &RealSyscalls() { return kReal; }

}  // namespace yx::plat::unix_sys
