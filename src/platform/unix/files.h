// What the Linux backend's file calls share: the thread's last error, the
// opening of a name, and the busy retry of renames and removals.
#pragma once

#include <cerrno>
#include <cstddef>
#include <ctime>

#include "platform/platform.h"
#include "platform/unix/syscalls.h"

namespace yx::plat::unix_files {

// Keep errno, or `error`, as the calling thread's LastError(); return -1.
int Fail();
int FailWith(int error);

// The descriptor a File holds; one outside the range of descriptors is
// none (the call then fails with EBADF).
int Fd(File f);

// Opens `path` with `flags` (and O_CLOEXEC, O_NONBLOCK, O_NOFOLLOW), taking
// only a regular file. kNoFile on failure, with errno telling why.
File OpenWith(const char *path, int flags);

// The one policy for renames and removals that collide with a file that is
// still open for a moment (a FUSE client closes its remote handle after
// close() has returned, and its server refuses meanwhile with a sharing
// violation, which the client reports as EBUSY): tried again a few times,
// within about 15 ms, before the failure counts.
template <class Attempt>
int WithBusyRetry(Attempt attempt) {
  constexpr int kAttempts = 5;
  unsigned pauseMs = 1;
  for (int i = 1;; ++i) {
    if (attempt() == 0) return 0;
    if (errno != EBUSY || i >= kAttempts) return -1;
    struct timespec pause {0, long(pauseMs) * 1000000L};
    unix_sys::Sys().clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    if (pauseMs < 8) pauseMs *= 2;
  }
}

// The directory part of a path ("." for a bare name). False when it is too
// long for `size`.
bool DirectoryOf(const char *path, char *out, size_t size);

// rename(2) and unlink(2) under the busy retry; errno tells a failure.
int RenameCall(const char *from, const char *to);
int UnlinkCall(const char *path);

}  // namespace yx::plat::unix_files
