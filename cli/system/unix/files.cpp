// Files by descriptor and by path, the lock files of the mailboxes' turns.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "system/system.h"

namespace yxcli {

namespace {

void FillFacts(const struct stat &st, FileFacts *out) {
  out->regular = S_ISREG(st.st_mode);
  out->directory = S_ISDIR(st.st_mode);
  out->link = S_ISLNK(st.st_mode);
  out->size = static_cast<uintmax_t>(st.st_size);
  out->changeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  out->mine = st.st_uid == geteuid();
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
}

}  // namespace

int OpenToRead(const std::string &path, bool noWait) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | (noWait ? O_NONBLOCK : 0));
}

int OpenData(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    errno = e;
    return -1;
  }
  // A pipe is read as it comes: each read waits for its writer.
  if (!S_ISREG(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int CreateNew(const std::string &path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

int CreatePrivate(const std::string &path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool GiveModeOf(const std::string &path, const std::string &like) {
  struct stat st;
  if (stat(like.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    const mode_t mask = umask(0);
    umask(mask);
    return chmod(path.c_str(), 0666 & ~mask) == 0;
  }
  // Only root gives a file away; an owner may still give it a group of its
  // own. The set-id bits are not carried over to content that came from a
  // peer.
  if (lchown(path.c_str(), st.st_uid, st.st_gid) != 0) lchown(path.c_str(), -1, st.st_gid);
  return chmod(path.c_str(), st.st_mode & 01777) == 0;
}

bool CloseFile(int fd) { return close(fd) == 0; }

bool SyncFile(int fd) { return fsync(fd) == 0; }

std::ptrdiff_t FillBuffer(int fd, uint8_t *buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(got);
}

bool SeekTo(int fd, uint64_t offset) {
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool WriteAll(int fd, const uint8_t *data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadHead(const std::string &path, uint8_t *buf, size_t size, size_t *got) {
  *got = 0;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::ptrdiff_t n = regular ? FillBuffer(fd, buf, size) : -1;
  close(fd);
  if (n > 0) *got = static_cast<size_t>(n);
  return regular;
}

bool LookAt(const std::string &path, FileFacts *out, bool followLinks) {
  struct stat st;
  if ((followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
  FillFacts(st, out);
  return true;
}

bool LookAtOpen(int fd, FileFacts *out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  FillFacts(st, out);
  return true;
}

bool MayWriteIn(const std::string &dir) { return access(dir.c_str(), R_OK | W_OK | X_OK) == 0; }

bool ListNames(const std::string &dir, std::vector<std::string> *names) {
  names->clear();
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(d);
  return true;
}

bool RenameFile(const std::string &from, const std::string &to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

bool RenameNoReplace(const std::string &from, const std::string &to) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool RemoveFile(const std::string &path) { return unlink(path.c_str()) == 0; }

bool RemoveDirectory(const std::string &path) { return rmdir(path.c_str()) == 0; }

std::string MakeUniqueDirectory(const std::string &prefix) {
  std::vector<char> buf(prefix.begin(), prefix.end());
  for (char c : std::string("XXXXXX")) buf.push_back(c);
  buf.push_back(0);
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

std::string UserTempDirectory() {
  const char *tmp = getenv("TMPDIR");
  return tmp ? tmp : "";
}

std::string DefaultTempDirectory() { return "/tmp"; }

std::string WhyNotRemovable(const std::string &dirPath, const std::string &name) {
  if (access(dirPath.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  struct stat dir, file;
  uid_t me = geteuid();
  if (me != 0 && stat(dirPath.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) &&
      lstat((dirPath + "/" + name).c_str(), &file) == 0 && file.st_uid != me && dir.st_uid != me)
    return std::string(std::strerror(EPERM)) +
           ": the directory is sticky, and the mailbox belongs to another user";
  return "the file system kept it";
}

LockTake TryLockFile(const std::string &path, int *fdOut) {
  // Read-only: a lock needs no more, so a lock file that another user made
  // is taken like one's own.
  // One that is there is opened without O_CREAT, which a sticky directory
  // refuses for another user's file (fs.protected_regular).
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Every user of the directory must be able to open it, or theirs would
    // find no turn to take: a new one is made readable by all, whatever
    // the umask.
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) fchmod(fd, 0644);
  }
  if (fd < 0) {
    if (errno == EEXIST || errno == EINTR) return LockTake::Busy;
    // A lock file that is there but that this user may not open is another
    // user's turn, or one left by a sender of theirs that was killed: never
    // a file system without locks, or this sender would write without a
    // turn over a request that waits. So is one another user makes at this
    // moment, before it is readable.
    struct stat st;
    if (errno == EACCES && lstat(path.c_str(), &st) == 0) return LockTake::Refused;
    return LockTake::NoLocks;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK || e == EINTR) return LockTake::Busy;
    unlink(path.c_str());
    return LockTake::NoLocks;
  }
  // The holder before removes the file when its turn ends: a lock on the
  // file it removed is no turn, and the next look takes the new one.
  struct stat held, named;
  if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    close(fd);
    return LockTake::Busy;
  }
  *fdOut = fd;
  return LockTake::Held;
}

void UnlockFile(const std::string &path, int fd) {
  // A share that refuses to remove an open file (smbnetfs) gets it removed
  // once closed.
  const bool removed = unlink(path.c_str()) == 0;
  close(fd);
  if (!removed) unlink(path.c_str());
}

}  // namespace yxcli
