#include "host/ownfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host/log.h"
#include "host/withdraw.h"
#include "system/fileio.h"

namespace fs = std::filesystem;

namespace yxcli {

namespace {

// The next of this process's own names: "y", four hex digits, ".yx". They
// start at a place of the process's own, so that runs side by side seldom
// try the same name.
std::string NextOwnName() {
  static unsigned counter = static_cast<unsigned>(getpid()) * 2654435761u >> 16;
  char name[16];
  std::snprintf(name, sizeof name, "y%04x.yx", ++counter & 0xffffu);
  return name;
}

}  // namespace

std::string Join(const std::string &dir, const std::string &name) {
  return (fs::path(dir.empty() ? "." : dir) / name).string();
}

std::string FreshName(const std::string &dirPath) {
  for (unsigned tries = 0; tries < 0x10000u; ++tries) {
    std::string name = NextOwnName();
    struct stat st;
    if (lstat(Join(dirPath, name).c_str(), &st) != 0) return name;
  }
  return NextOwnName();
}

int ReserveName(const std::string &dirPath, std::string *name) {
  for (unsigned tries = 0; tries < 0x10000u; ++tries) {
    *name = NextOwnName();
    int fd = open(Join(dirPath, *name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool IsOwnFileName(const std::string &name) {
  if (name.size() != kOwnNameSize || name[0] != 'y' || name.compare(5, 3, ".yx") != 0) return false;
  for (size_t i = 1; i < 5; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

std::string PartTempName() {
  static unsigned counter = 0;
  return ".yxpart-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string TempBeside(const std::string &path) {
  if (ToStdout(path)) {
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + PartTempName();
  }
  fs::path dir = fs::path(path).parent_path();
  std::string name = PartTempName();
  return dir.empty() ? name : (dir / name).string();
}

namespace {

// Copies `from` to a new file `temp`; false with errno set when a step failed
// (what was written of `temp` is left for the caller to remove).
// Copies what `in` holds from where it stands to `out`; false, with errno
// telling why, when a read or a write failed.
bool CopyFd(int in, int out) {
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    const ssize_t n = FillBuffer(in, chunk.data(), chunk.size());
    if (n <= 0) return n == 0;
    if (!WriteAll(out, chunk.data(), static_cast<size_t>(n))) return false;
  }
}

bool CopyTo(const std::string &from, const std::string &temp) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    close(in);
    errno = e;
    return false;
  }
  bool ok = CopyFd(in, out);
  int e = errno;
  if (close(out) != 0 && ok) {
    ok = false;
    e = errno;
  }
  close(in);
  errno = e;
  return ok;
}

}  // namespace

bool MoveInto(const std::string &from, const std::string &to, std::string *why) {
  if (ToStdout(to)) {
    std::fflush(stdout);
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0 && CopyFd(in, STDOUT_FILENO);
    int e = errno;
    if (in >= 0) close(in);
    unlink(from.c_str());
    if (!ok) {
      NoteOutputFailure(e);
      *why = std::string("cannot write standard output: ") + std::strerror(e);
    }
    return ok;
  }
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) {
    *why = "cannot write " + to + ": " + std::strerror(errno);
    return false;
  }
  std::string temp = TempBeside(to);
  NoteOwnFile(temp);
  bool ok = CopyTo(from, temp) && rename(temp.c_str(), to.c_str()) == 0;
  int e = errno;
  if (!ok) unlink(temp.c_str());
  ForgetOwnFile(temp);
  if (!ok) {
    *why = "cannot write " + to + ": " + std::strerror(e);
    return false;
  }
  unlink(from.c_str());
  return true;
}

bool MakeEmpty(const std::string &path, std::string *why) {
  if (ToStdout(path)) return true;
  std::string temp = TempBeside(path);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace yxcli
