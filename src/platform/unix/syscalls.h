// Every system call of the Linux backend goes through this one table, so a
// test can make any of them fail (or behave as another file system would)
// by replacing an entry, and put the original back afterwards.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <time.h>

namespace yx::plat::unix_sys {

struct Syscalls {
  int (*open)(const char *path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void *buffer, size_t count);
  ssize_t (*write)(int fd, const void *buffer, size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*close)(int fd);
  int (*renameat2)(int fromDir, const char *from, int toDir, const char *to,
                   unsigned int flags);
  int (*link)(const char *from, const char *to);
  int (*unlink)(const char *path);
  int (*rename)(const char *from, const char *to);
  int (*access)(const char *path, int mode);
  DIR *(*opendir)(const char *path);
  struct dirent *(*readdir)(DIR *dir);
  int (*closedir)(DIR *dir);
  int (*lstat)(const char *path, struct stat *st);
  // statx of a path, never following a link; `forceSync` asks a network
  // client past its cache of attributes (AT_STATX_FORCE_SYNC).
  int (*statx)(const char *path, bool forceSync, struct statx *st);
  int (*clock_gettime)(clockid_t clock, struct timespec *ts);
  // Returns the error number itself, as clock_nanosleep does.
  int (*clock_nanosleep)(clockid_t clock, int flags, const struct timespec *request,
                         struct timespec *remain);
  pid_t (*getpid)();
  int (*statfs)(const char *path, struct statfs *buf);
  int (*fstat)(int fd, struct stat *st);
  // fcntl with an integer argument (F_GETFL, F_SETFL).
  int (*fcntl)(int fd, int command, int argument);
  ssize_t (*getrandom)(void *buffer, size_t count, unsigned int flags);
  // The change wake.
  int (*inotify_init1)(int flags);
  int (*inotify_add_watch)(int fd, const char *path, uint32_t mask);
  int (*inotify_rm_watch)(int fd, int wd);
  int (*ppoll)(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
               const sigset_t *mask);
};

// The table in use. Replacing an entry affects the whole process.
Syscalls &Sys();
// The table as the backend starts with it: the real calls.
const Syscalls &RealSyscalls();
// Puts one entry back to the real call and leaves the others replaced:
// ResetSyscall(&Syscalls::statfs).
template <class Entry>
void ResetSyscall(Entry Syscalls::*entry) {
  Sys().*entry = RealSyscalls().*entry;
}

}  // namespace yx::plat::unix_sys
