// Files, renames and removals on POSIX descriptors, with the results the
// Windows calls give (-1 on failure, 0 at the end of a file).
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {
namespace {

using unix_sys::Sys;

thread_local int t_lastError = 0;

int Fail() {
  t_lastError = errno;
  return -1;
}

// The descriptor a File holds; one outside the range of descriptors is
// none (the call then fails with EBADF).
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
    // A regular file: reads and writes go on as without the flag.
    const int status = Sys().fcntl(fd, F_GETFL, 0);
    if (status < 0 || Sys().fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error != 0) {
    Sys().close(fd);
    errno = error;
    return kNoFile;
  }
  return static_cast<File>(fd);
}

// renameat2 answers these when the file system (or kernel) lacks the flag.
bool FlagRefused(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// link() answers these on a file system without hard links (a FUSE SMB
// client says EPERM, others EIO).
bool LinkRefused(int error) {
  return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP ||
         error == EIO;
}

// Errors after which what was learnt of a directory's file system may be
// stale: the mount went away, or another one is there now.
bool FileSystemChanged(int error) {
  return error == ESTALE || error == ENOTCONN || error == ENODEV || error == ENXIO ||
         error == EIO;
}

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
    Sys().clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    if (pauseMs < 8) pauseMs *= 2;
  }
}

int RenameCall(const char *from, const char *to) {
  return WithBusyRetry([&] { return Sys().rename(from, to); });
}
int UnlinkCall(const char *path) {
  return WithBusyRetry([&] { return Sys().unlink(path); });
}

// False on file systems that number inodes per name rather than per file
// (FUSE ones such as sshfs, whose protocol carries no inode numbers): two
// names of one file never compare equal there, so the unlink of the source
// below is the only judge of who has the file.
bool InodesNameFiles(const char *path) {
  constexpr long kFuseMagic = 0x65735546;
  struct statfs fs {};
  return Sys().statfs(path, &fs) != 0 || long(fs.f_type) != kFuseMagic;
}

// ---------------------------------------------------------------- ways of a directory

// What each directory's file system was found to offer for a move that
// never replaces, learnt by its first moves and kept until an error says
// the file system changed. Few directories are in use at a time; the
// oldest entry makes room for a new one.
struct WayState {
  int renameFlag = -1;       // RENAME_NOREPLACE: -1 not known yet, 0 refused, 1 works
  int links = -1;            // hard links, the same way
  int inodesNameFiles = -1;  // -1 not asked yet
  bool operator!=(const WayState &o) const {
    return renameFlag != o.renameFlag || links != o.links || inodesNameFiles != o.inodesNameFiles;
  }
  bool Known() const { return renameFlag >= 0 || links >= 0; }
};
struct DirWay {
  char dir[PATH_MAX];
  WayState state;
  unsigned long used;
};
constexpr int kDirWays = 16;
DirWay g_dirWays[kDirWays];
unsigned long g_dirWayClock = 0;
std::mutex g_dirWayLock;

// The directory part of a path ("." for a bare name). False when it is too long.
bool DirectoryOf(const char *path, char *out, size_t size) {
  const char *slash = std::strrchr(path, '/');
  const char *dir = slash ? path : ".";
  size_t n = slash ? (slash == path ? 1 : size_t(slash - path)) : 1;
  if (n >= size) return false;
  std::memcpy(out, dir, n);
  out[n] = '\0';
  return true;
}

DirWay *FindWay(const char *dir) {
  for (DirWay &w : g_dirWays)
    if (w.used != 0 && std::strcmp(w.dir, dir) == 0) return &w;
  return nullptr;
}

WayState LoadWay(const char *dir) {
  std::lock_guard<std::mutex> lock(g_dirWayLock);
  DirWay *w = FindWay(dir);
  if (!w) return {};
  w->used = ++g_dirWayClock;
  return w->state;
}

void StoreWay(const char *dir, const WayState &state) {
  std::lock_guard<std::mutex> lock(g_dirWayLock);
  DirWay *w = FindWay(dir);
  if (!w) {
    if (!state.Known()) return;
    w = &g_dirWays[0];
    for (DirWay &c : g_dirWays)
      if (c.used < w->used) w = &c;
    std::snprintf(w->dir, sizeof w->dir, "%s", dir);
  }
  w->state = state;
  w->used = ++g_dirWayClock;
}

// What a move is for.
enum class Purpose {
  Move,     // any file, the source possibly known to others
  Claim,    // a message part: an empty file is a publisher's reservation
  Publish,  // the caller's own temporary file
};

// The claim on a file system without RENAME_NOREPLACE: link() fails with
// EEXIST when `to` is taken, so it is the atomic step; the source name is
// removed after it. *refused tells a file system without links.
int LinkThenUnlink(const char *from, const char *to, bool ownSource, bool inodesNameFiles,
                   bool *refused) {
  *refused = false;
  if (Sys().link(from, to) != 0) {
    const int error = errno;
    // Nobody else knows an own source's name, so it was there for the link
    // when it is still there to be removed now; a link that then says
    // ENOENT was made, and `to` was claimed before the file system looked
    // it up again.
    if (ownSource && error == ENOENT && UnlinkCall(from) == 0) return 0;
    *refused = LinkRefused(error);
    errno = error;
    return -1;
  }
  struct stat linked {}, source {};
  // Gone already: a file published under `to` that a peer claimed the
  // moment it appeared. It was ours; only the source name is left to go.
  if (Sys().lstat(to, &linked) == 0) {
    // Two claimers linking one source to two different names both succeed;
    // only the one whose unlink removes the source has it. The other (its
    // unlink finds nothing, or the name now holds another file) takes its
    // link back and fails as a rename of a missing file would.
    bool same = Sys().lstat(from, &source) == 0 && linked.st_dev == source.st_dev &&
                (linked.st_ino == source.st_ino || !inodesNameFiles);
    if (!same) {
      UnlinkCall(to);
      errno = ENOENT;
      return -1;
    }
  }
  if (UnlinkCall(from) != 0) {
    int error = errno;
    UnlinkCall(to);
    errno = error;
    return -1;
  }
  return 0;
}

// Where the file system offers neither: `to` is first reserved with an
// exclusive create (which fails when the name is taken), and the source is
// then renamed onto that empty placeholder, the only file a plain rename
// here ever replaces.
int ReserveThenRename(const char *from, const char *to, Purpose purpose) {
  if (purpose != Purpose::Publish) {
    // Tested first, so a claim that finds nothing costs one lookup, as the
    // other ways' failed rename or link does.
    struct stat st {};
    if (Sys().lstat(from, &st) != 0) return -1;
    if (purpose == Purpose::Claim && S_ISREG(st.st_mode) && st.st_size == 0) {
      errno = ENOENT;
      return -1;
    }
  }
  int fd;
  do {
    fd = Sys().open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  const bool reserved = fd >= 0;
  if (reserved) {
    Sys().close(fd);
  } else if (errno != ENOENT || purpose != Purpose::Publish) {
    // ENOENT for a publish: the placeholder was made and taken at once. A
    // claimer that renames without reserving (the kernel's flag, on the
    // server's side) took the empty file and let it go, and the SMB server,
    // whose create then found its file gone, said ENOENT. The name was
    // free; the own file goes under it. (A lookup here would not tell: the
    // client's cache still shows the placeholder.)
    return -1;
  }
  if (RenameCall(from, to) == 0) return 0;
  const int error = errno;
  struct stat st {};
  if (purpose == Purpose::Publish) {
    // An own source that is gone was renamed, whatever the call said.
    if (Sys().lstat(from, &st) != 0 && errno == ENOENT) return 0;
  } else if (Sys().lstat(to, &st) == 0 && st.st_size > 0) {
    // Nobody else writes a reserved name: bytes there came by the rename.
    return 0;
  }
  // Only an own placeholder that is still empty is taken back.
  if (reserved && Sys().lstat(to, &st) == 0 && st.st_size == 0) UnlinkCall(to);
  errno = error;
  return -1;
}

// A claim that got an empty file got a publisher's reservation (every
// message part holds a header): it lets go of it, and the publisher's
// rename then puts the part under the name again.
int GiveUpPlaceholder(const char *to) {
  struct stat st {};
  if (Sys().lstat(to, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    UnlinkCall(to);
    errno = ENOENT;
    return -1;
  }
  return 0;
}

// The way a move of this purpose takes with what is known of the directory.
// A link is the way only to publish an own file: for a source that others
// share, the removal of the source after the link is not one step with it,
// so two claimers could each keep a link to one part while the second's
// removal takes the next part published meanwhile. A plain rename onto a
// reserved name moves whatever the source is at that moment, once.
MoveWay WayFor(const WayState &state, Purpose purpose) {
  if (state.renameFlag != 0) return state.renameFlag == 1 ? MoveWay::Rename : MoveWay::Unknown;
  if (purpose != Purpose::Publish || state.links == 0) return MoveWay::Reserve;
  return state.links == 1 ? MoveWay::Link : MoveWay::Unknown;
}

int NoReplace(const char *from, const char *to, Purpose purpose) {
  if (from == nullptr || to == nullptr) {
    t_lastError = EFAULT;
    return -1;
  }
  char dir[PATH_MAX];
  const bool cached = DirectoryOf(to, dir, sizeof dir);
  WayState state = cached ? LoadWay(dir) : WayState{};
  const WayState before = state;
  bool redetected = false;
  int result = -1;
  for (;;) {
    if (state.renameFlag != 0) {
      // Never a test followed by a plain rename: the move must be one
      // atomic step that fails when `to` exists.
      if (WithBusyRetry([&] {
            return Sys().renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
          }) == 0) {
        state.renameFlag = 1;
        result = 0;
        break;
      }
      if (FlagRefused(errno)) {
        state.renameFlag = 0;
        continue;
      }
    } else if (purpose == Purpose::Publish && state.links != 0) {
      if (state.inodesNameFiles < 0) state.inodesNameFiles = InodesNameFiles(from) ? 1 : 0;
      bool refused = false;
      if (LinkThenUnlink(from, to, true, state.inodesNameFiles != 0, &refused) == 0) {
        state.links = 1;
        result = 0;
        break;
      }
      if (refused) {
        state.links = 0;
        continue;
      }
    } else if (ReserveThenRename(from, to, purpose) == 0) {
      result = 0;
      break;
    }
    // Learnt of a file system that may be gone: asked again from the
    // strongest way, once in this call.
    if (FileSystemChanged(errno) && !redetected && before.Known()) {
      const int error = errno;
      redetected = true;
      state = WayState{};
      errno = error;
      continue;
    }
    break;
  }
  if (result == 0 && purpose == Purpose::Claim) result = GiveUpPlaceholder(to);
  if (result != 0) t_lastError = errno;
  if (cached && state != before) StoreWay(dir, state);
  return result;
}

}  // namespace

File Create(const char *path) { return OpenWith(path, O_WRONLY | O_CREAT | O_TRUNC); }

File CreateNew(const char *path) {
  const File f = OpenWith(path, O_WRONLY | O_CREAT | O_EXCL);
  if (f == kNoFile) t_lastError = errno;
  return f;
}

// Share modes cannot be enforced on Linux. What stands in for "deny write":
// every writer of this library publishes a file by renaming a complete
// temporary file into place, so nobody ever writes into a published file,
// and a reader that has it open keeps reading the file it opened even when
// the name is replaced meanwhile.
File OpenRead(const char *path, Share /*share*/) { return OpenWith(path, O_RDONLY); }

File OpenCreate(const char *path, uint32_t *errorCode) {
  File f = OpenWith(path, O_RDWR | O_CREAT | O_TRUNC);
  if (errorCode != nullptr) *errorCode = f == kNoFile ? static_cast<uint32_t>(errno) : 0;
  return f;
}

int32_t Read(File f, void *buffer, uint32_t count) {
  if (buffer == nullptr && count > 0) return -1;
  if (count > static_cast<uint32_t>(INT32_MAX)) count = INT32_MAX;
  auto *out = static_cast<char *>(buffer);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = Sys().read(Fd(f), out + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already read are handed over; the error shows on the next call.
      return done > 0 ? static_cast<int32_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

int32_t Write(File f, const void *buffer, uint32_t count) {
  if (buffer == nullptr && count > 0) return -1;
  if (count > static_cast<uint32_t>(INT32_MAX)) return -1;
  auto *in = static_cast<const char *>(buffer);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = Sys().write(Fd(f), in + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;  // a part of the bytes is not a success
    }
    if (n == 0) return -1;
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
    default: return -1;
  }
  off_t pos = Sys().lseek(Fd(f), static_cast<off_t>(offset), whence);
  if (pos < 0 || pos > INT32_MAX) return -1;
  return static_cast<int32_t>(pos);
}

int32_t Close(File f) {
  // Not retried on EINTR: Linux has released the descriptor either way.
  return Sys().close(Fd(f)) == 0 ? 0 : -1;
}

int RenameNoReplace(const char *from, const char *to) { return NoReplace(from, to, Purpose::Move); }

int ClaimNoReplace(const char *part, const char *claim) {
  return NoReplace(part, claim, Purpose::Claim);
}

int PublishNoReplace(const char *ownFile, const char *to) {
  return NoReplace(ownFile, to, Purpose::Publish);
}

int TakeInNoReplace(const char *path, const char *ownName) {
  // Regular files only: a directory or a link of the mailbox's name is
  // never moved.
  struct stat st {};
  if (path == nullptr || Sys().lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    t_lastError = ENOENT;
    return 1;
  }
  if (NoReplace(path, ownName, Purpose::Move) == 0) return 0;
  // Gone between the look and the move: taken by someone else.
  return LastError() == ENOENT ? 1 : -1;
}

MoveWay DirectoryMoveWay(const char *dirPath, bool publish) {
  if (dirPath == nullptr) return MoveWay::Unknown;
  char dir[PATH_MAX];
  size_t n = std::strlen(dirPath);
  while (n > 1 && dirPath[n - 1] == '/') --n;
  if (n == 0 || n >= sizeof dir) return MoveWay::Unknown;
  std::memcpy(dir, dirPath, n);
  dir[n] = '\0';
  return WayFor(LoadWay(dir), publish ? Purpose::Publish : Purpose::Move);
}

int RenameReplace(const char *from, const char *to) {
  return RenameCall(from, to) == 0 ? 0 : Fail();
}

// unlink, not remove(): remove() would also delete an empty directory.
int RemoveFile(const char *path) { return UnlinkCall(path) == 0 ? 0 : Fail(); }

int Access(const char *path, int mode) {
  int how = F_OK;
  if (mode & 2) how |= W_OK;
  if (mode & 4) how |= R_OK;
  return Sys().access(path, how) == 0 ? 0 : -1;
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
  if (stamp == nullptr || Sys().fstat(int(f), &st) != 0) return false;
  StampOf(st, stamp);
  return true;
}

bool StampOfPath(const char *path, FileStamp *stamp) {
  struct stat st {};
  if (path == nullptr || stamp == nullptr || Sys().lstat(path, &st) != 0) return false;
  StampOf(st, stamp);
  return true;
}

int LastError() { return t_lastError; }

int ErrorExists() { return EEXIST; }

uint32_t ErrorNotFound() { return ENOENT; }

uint32_t ErrorNameTooLong() { return ENAMETOOLONG; }

}  // namespace yx::plat
