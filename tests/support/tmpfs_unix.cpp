/*
 * Mounts a tmpfs when run as root and keeps in mounted_ whether an unmount is still owed, which
 * Unmount and the destructor both go by. FillToBrim uses up a file system's space through one
 * file.
 */
#include "tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace yxtest {

Tmpfs::Tmpfs(const std::string &path, const std::string &options) : path_(path) {
  if (geteuid() != 0) {
    why_ = "mounting a tmpfs needs root";
    return;
  }
  // The result is not needed: an existing directory will do, and a missing one makes the mount
  // fail with its own reason.
  mkdir(path.c_str(), 0755);
  if (mount("yxrel", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_ = std::string("mount refused: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

Tmpfs::~Tmpfs() {
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

bool Tmpfs::RemountReadOnly() {
  return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool Tmpfs::Unmount() {
  if (!mounted_ || umount2(path_.c_str(), MNT_DETACH) != 0) return false;
  mounted_ = false;
  return true;
}

size_t FillToBrim(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  std::vector<char> chunk(65536, 'f');
  size_t total = 0;
  // Big pieces first, then single bytes for the last partial page.
  for (size_t piece : {size_t(65536), size_t(4096), size_t(1)}) {
    for (;;) {
      ssize_t n = write(fd, chunk.data(), piece);
      // A short write is counted and the loop goes on; only 0 or an error moves to the next
      // smaller piece.
      if (n <= 0) break;
      total += size_t(n);
    }
  }
  fsync(fd);
  close(fd);
  return total;
}

}  // namespace yxtest
