#include "host/ownfiles.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "host/log.h"
#include "host/withdraw.h"
#include "system/system.h"

namespace fs = std::filesystem;

namespace yxcli {

namespace {

// The next of this process's own names: "y", four hex digits, ".yx". They
// start at a place of the process's own, so that runs side by side seldom
// try the same name.
std::string NextOwnName() {
  static unsigned counter = static_cast<unsigned>(ProcessId()) * 2654435761u >> 16;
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
    FileFacts facts;
    if (!LookAt(Join(dirPath, name), &facts)) return name;
  }
  return NextOwnName();
}

int ReserveName(const std::string &dirPath, std::string *name) {
  for (unsigned tries = 0; tries < 0x10000u; ++tries) {
    *name = NextOwnName();
    int fd = CreatePrivate(Join(dirPath, *name));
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
  static unsigned counter = static_cast<unsigned>(std::random_device{}());
  return ".yxpart-" + std::to_string(ProcessId()) + "-" + std::to_string(++counter);
}

int CreateUnderFreshName(const std::function<int(const std::string &)> &create,
                         std::string *name) {
  for (int tries = 0; tries < 100; ++tries) {
    *name = PartTempName();
    const int fd = create(*name);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int CreateTempBeside(const std::string &path, std::string *temp) {
  std::string dir;
  if (ToStdout(path)) {
    const std::string tmp = UserTempDirectory();
    dir = tmp.empty() ? DefaultTempDirectory() : tmp;
  } else {
    dir = fs::path(path).parent_path().string();
  }
  std::string name;
  return CreateUnderFreshName(
      [&](const std::string &n) {
        *temp = dir.empty() ? n : (fs::path(dir) / n).string();
        return CreatePrivate(*temp);
      },
      &name);
}

namespace {

// Copies what `in` holds from where it stands to `out`; false, with errno
// telling why, when a read or a write failed.
bool CopyFd(int in, int out) {
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    const std::ptrdiff_t n = FillBuffer(in, chunk.data(), chunk.size());
    if (n <= 0) return n == 0;
    if (!WriteAll(out, chunk.data(), static_cast<size_t>(n))) return false;
  }
}

// Copies `from` to a new temporary beside `to`, its path in *temp; false
// with errno set when a step failed (what was written of *temp is left for
// the caller to remove).
bool CopyBeside(const std::string &from, const std::string &to, std::string *temp) {
  temp->clear();
  int in = OpenToRead(from);
  if (in < 0) return false;
  int out = CreateTempBeside(to, temp);
  if (out < 0) {
    int e = errno;
    CloseFile(in);
    temp->clear();
    errno = e;
    return false;
  }
  NoteOwnFile(*temp);
  bool ok = CopyFd(in, out);
  int e = errno;
  if (!CloseFile(out) && ok) {
    ok = false;
    e = errno;
  }
  CloseFile(in);
  errno = e;
  return ok;
}

}  // namespace

bool MoveInto(const std::string &from, const std::string &to, std::string *why) {
  if (ToStdout(to)) {
    int in = OpenToRead(from);
    bool ok = in >= 0 && CopyToOutput(in);
    int e = errno;
    if (in >= 0) CloseFile(in);
    RemoveFile(from);
    if (!ok && e == EINTR) {
      *why = std::string("stopped by ") + StopSignalName() + " before standard output took it all";
    } else if (!ok) {
      NoteOutputFailure(e);
      *why = std::string("cannot write standard output: ") + std::strerror(e);
    }
    return ok;
  }
  if (GiveModeOf(from, to) && RenameFile(from, to)) return true;
  if (errno != EXDEV) {
    *why = "cannot write " + to + ": " + std::strerror(errno);
    return false;
  }
  std::string temp;
  bool ok = CopyBeside(from, to, &temp) && GiveModeOf(temp, to) && RenameFile(temp, to);
  int e = errno;
  if (!ok && !temp.empty()) RemoveFile(temp);
  if (!temp.empty()) ForgetOwnFile(temp);
  if (!ok) {
    *why = "cannot write " + to + ": " + std::strerror(e);
    return false;
  }
  RemoveFile(from);
  return true;
}

bool MakeEmpty(const std::string &path, std::string *why) {
  if (ToStdout(path)) return true;
  std::string temp;
  int fd = CreateTempBeside(path, &temp);
  if (fd < 0 || !CloseFile(fd) || !GiveModeOf(temp, path) || !RenameFile(temp, path)) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    if (fd >= 0) RemoveFile(temp);
    return false;
  }
  return true;
}

}  // namespace yxcli
