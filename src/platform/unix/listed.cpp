// Whether a name is in its directory now, asked where the answer is fresh.
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "platform/unix/filesystem.h"
#include "platform/unix/files.h"
#include "platform/unix/host.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {

int unix_host::NameListedNow(const char *path) {
  using unix_sys::Sys;
  if (path == nullptr) return unix_files::FailWith(EFAULT);
  const char *slash = std::strrchr(path, '/');
  const char *name = slash != nullptr ? slash + 1 : path;
  char dir[PATH_MAX];
  if (*name == '\0') return unix_files::FailWith(EISDIR);
  if (!unix_files::DirectoryOf(path, dir, sizeof dir)) return unix_files::FailWith(ENAMETOOLONG);
  // Polled while an answer waits: what the file system is comes from the
  // kept answer, not from statfs at every call.
  if (!unix_fs::NetworkClient(dir)) {
    struct stat st {};
    if (Sys().lstat(path, &st) == 0) return 1;
    return errno == ENOENT ? 0 : unix_files::Fail();
  }
  DIR *d = Sys().opendir(dir);
  if (d == nullptr) return unix_files::Fail();
  int found = 0;
  errno = 0;
  while (struct dirent *e = Sys().readdir(d)) {
    if (std::strcmp(e->d_name, name) == 0) {
      found = 1;
      break;
    }
  }
  // A listing cut short by an error tells nothing of the names after it.
  const int error = found ? 0 : errno;
  Sys().closedir(d);
  return error != 0 ? unix_files::FailWith(error) : found;
}

bool ListedOnShare(const char *path) {
  char dir[PATH_MAX];
  if (path == nullptr || !unix_files::DirectoryOf(path, dir, sizeof dir)) return false;
  ErrorKeeper keep;
  return unix_fs::NetworkClient(dir) && unix_host::NameListedNow(path) == 1;
}

}  // namespace yx::plat
