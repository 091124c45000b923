// Descriptors and their I/O, with the results the Windows calls give (-1
// on failure, 0 at the end of a file); the calls on names that replace or
// remove, the stamps of files, and the thread's last error.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/unix/files.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {
namespace unix_files {

using unix_sys::Sys;

namespace {
// ---------------------------------------------------------------- state
// The calling thread's last failure (LastError()): per thread, as errno is,
// so that no thread reads another's cause.
thread_local int t_lastError = 0;
}  // namespace

int Fail() {
  t_lastError = errno;
  return -1;
}

int FailWith(int error) {
  t_lastError = error;
  return -1;
}

int Fd(File f) { return f >= 0 && f <= INT_MAX ? static_cast<int>(f) : -1; }

// Every open of a name in a directory that others write into takes only a
// regular file: a FIFO, socket or device put there under a protocol name
// would block the open or a read for ever, or never end. The open itself
// never waits (O_NONBLOCK) and never follows a symbolic link in the last
// part of the name (O_NOFOLLOW); anything but a regular file is closed
// again and fails as a file that cannot be opened.
File OpenWith(const char *path, int flags) {
  if (path == nullptr) {
    errno = EFAULT;
    return kNoFile;
  }
  int fd;
  do {
    fd = Sys().open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoFile;
  struct stat st {};
  int error = 0;
  if (Sys().fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
  } else {
    // A regular file: reads and writes go on as without the flag. The
    // status flags are the ones asked for (F_SETFL keeps the access mode),
    // so they need not be read back first.
    if (Sys().fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error != 0) {
    Sys().close(fd);
    errno = error;
    return kNoFile;
  }
  return static_cast<File>(fd);
}

int RenameCall(const char *from, const char *to) {
  return WithBusyRetry([&] { return Sys().rename(from, to); });
}
int UnlinkCall(const char *path) {
  return WithBusyRetry([&] { return Sys().unlink(path); });
}

bool DirectoryOf(const char *path, char *out, size_t size) {
  const char *slash = std::strrchr(path, '/');
  const char *dir = slash ? path : ".";
  size_t n = slash ? (slash == path ? 1 : size_t(slash - path)) : 1;
  if (n >= size) return false;
  std::memcpy(out, dir, n);
  out[n] = '\0';
  return true;
}

}  // namespace unix_files

using unix_files::Fd;
using unix_files::OpenWith;
using unix_files::RenameCall;
using unix_files::UnlinkCall;
using unix_sys::Sys;

namespace {
// An open that failed keeps errno as the thread's last error.
File Kept(File f) {
  if (f == kNoFile) unix_files::Fail();
  return f;
}
}  // namespace

File Create(const char *path) { return Kept(OpenWith(path, O_WRONLY | O_CREAT | O_TRUNC)); }

File CreateNew(const char *path) { return Kept(OpenWith(path, O_WRONLY | O_CREAT | O_EXCL)); }

// Share modes cannot be enforced on Linux. What stands in for "deny write":
// every writer of this library publishes a file by renaming a complete
// temporary file into place, so nobody ever writes into a published file,
// and a reader that has it open keeps reading the file it opened even when
// the name is replaced meanwhile.
File OpenRead(const char *path, Share /*share*/) { return Kept(OpenWith(path, O_RDONLY)); }

File OpenCreate(const char *path) { return Kept(OpenWith(path, O_RDWR | O_CREAT | O_TRUNC)); }

int32_t Read(File f, void *buffer, uint32_t count) {
  if (buffer == nullptr && count > 0) return unix_files::FailWith(EFAULT);
  if (count > static_cast<uint32_t>(INT32_MAX)) count = INT32_MAX;
  auto *out = static_cast<char *>(buffer);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = Sys().read(Fd(f), out + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already read are handed over; the error shows on the next call.
      return done > 0 ? static_cast<int32_t>(done) : unix_files::Fail();
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

int32_t Write(File f, const void *buffer, uint32_t count) {
  if (buffer == nullptr && count > 0) return unix_files::FailWith(EFAULT);
  if (count > static_cast<uint32_t>(INT32_MAX)) return unix_files::FailWith(EINVAL);
  auto *in = static_cast<const char *>(buffer);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = Sys().write(Fd(f), in + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unix_files::Fail();  // a part of the bytes is not a success
    }
    if (n == 0) return unix_files::FailWith(EIO);
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

int32_t Seek(File f, int32_t offset, int origin) {
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return unix_files::FailWith(EINVAL);
  }
  off_t pos = Sys().lseek(Fd(f), static_cast<off_t>(offset), whence);
  if (pos < 0) return unix_files::Fail();
  if (pos > INT32_MAX) return unix_files::FailWith(EOVERFLOW);
  return static_cast<int32_t>(pos);
}

int32_t Close(File f) {
  // Not retried on EINTR: Linux has released the descriptor either way.
  return Sys().close(Fd(f)) == 0 ? 0 : unix_files::Fail();
}

// unlink, not remove(): remove() would also delete an empty directory.
int RemoveFile(const char *path) { return UnlinkCall(path) == 0 ? 0 : unix_files::Fail(); }

int RemoveFileOnce(const char *path) { return Sys().unlink(path) == 0 ? 0 : unix_files::Fail(); }

int Access(const char *path, int mode) {
  int how = F_OK;
  if (mode & 2) how |= W_OK;
  if (mode & 4) how |= R_OK;
  return Sys().access(path, how) == 0 ? 0 : unix_files::Fail();
}

namespace {
void StampOf(const struct stat &st, FileStamp *stamp) {
  stamp->volume = uint64_t(st.st_dev);
  stamp->file = uint64_t(st.st_ino);
  stamp->size = uint64_t(st.st_size);
  stamp->written = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
}
}  // namespace

bool StampOfFile(File f, FileStamp *stamp) {
  struct stat st {};
  if (stamp == nullptr) return unix_files::FailWith(EFAULT) == 0;
  if (Sys().fstat(Fd(f), &st) != 0) return unix_files::Fail() == 0;
  StampOf(st, stamp);
  return true;
}

bool StampOfPath(const char *path, FileStamp *stamp) {
  struct stat st {};
  if (path == nullptr || stamp == nullptr) return unix_files::FailWith(EFAULT) == 0;
  if (Sys().lstat(path, &st) != 0) return unix_files::Fail() == 0;
  StampOf(st, stamp);
  return true;
}

PathKind KindOfPath(const char *path, uint64_t *size) {
  struct stat st {};
  if (path == nullptr) {
    unix_files::FailWith(EFAULT);
    return PathKind::None;
  }
  if (Sys().lstat(path, &st) != 0) {
    unix_files::Fail();
    return PathKind::None;
  }
  if (!S_ISREG(st.st_mode)) return PathKind::Other;
  if (size != nullptr) *size = uint64_t(st.st_size);
  return PathKind::Regular;
}

int LastError() { return unix_files::t_lastError; }

void SetLastError(int error) { unix_files::t_lastError = error; }

uint32_t LastSystemError() { return static_cast<uint32_t>(unix_files::t_lastError); }

// Here the system's code is the errno value itself: one number kept.
ErrorKeeper::ErrorKeeper()
    : error_(unix_files::t_lastError), systemError_(static_cast<uint32_t>(error_)) {}

ErrorKeeper::~ErrorKeeper() { unix_files::t_lastError = error_; }

uint32_t ErrorNotFound() { return ENOENT; }

uint32_t ErrorNameTooLong() { return ENAMETOOLONG; }

}  // namespace yx::plat
