// Every system call of the Linux backend goes through this one table, so a
// test can make any of them fail (or behave as another file system would)
// by replacing an entry, and put the original back afterwards.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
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
  int (*clock_gettime)(clockid_t clock, struct timespec *ts);
  // Returns the error number itself, as clock_nanosleep does.
  int (*clock_nanosleep)(clockid_t clock, int flags, const struct timespec *request,
                         struct timespec *remain);
  pid_t (*getpid)();
  int (*statfs)(const char *path, struct statfs *buf);
  int (*fstat)(int fd, struct stat *st);
};

// The table in use. Replacing an entry affects the whole process.
Syscalls &Sys();
// The table as the backend starts with it: the real calls.
const Syscalls &RealSyscalls();

}  // namespace yx::plat::unix_sys
