// Path confinement below a served root, one directory descriptor at a time.
#include "system/rootpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace yxcli {

RootedName::~RootedName() {
  if (dirFd_ >= 0) close(dirFd_);
}

int RootedName::OpenToRead() const {
  return openat(dirFd_, leaf_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool RootedName::LookAt(FileFacts *out) const {
  struct stat st;
  if (fstatat(dirFd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  out->regular = S_ISREG(st.st_mode);
  out->directory = S_ISDIR(st.st_mode);
  out->link = S_ISLNK(st.st_mode);
  out->size = static_cast<uintmax_t>(st.st_size);
  return true;
}

int RootedName::CreateBeside(const std::string &name) const {
  return openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool RootedName::PlaceAs(const std::string &name, bool replace) const {
  if (replace) return renameat(dirFd_, name.c_str(), dirFd_, leaf_.c_str()) == 0;
  if (renameat2(dirFd_, name.c_str(), dirFd_, leaf_.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  if (linkat(dirFd_, name.c_str(), dirFd_, leaf_.c_str(), 0) != 0) return false;
  unlinkat(dirFd_, name.c_str(), 0);
  return true;
}

bool RootedName::RemoveBeside(const std::string &name) const {
  return unlinkat(dirFd_, name.c_str(), 0) == 0;
}

// Every other component is an ordinary name here.
std::string RefusedHere(const std::string &) { return std::string(); }

RootCheck ResolveInRoot(const std::string &root, const std::string &remote, RootedName *out,
                        std::string *why) {
  std::vector<std::string> parts;
  if (!SplitRemoteName(remote, &parts, why)) return RootCheck::Refused;
  // The root itself may be a link (the operator named it); below it every
  // directory is opened without following a link, one component at a time,
  // so no link anywhere on the way is ever taken.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = "the served root is gone";
    return RootCheck::NotFound;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    close(fd);
    if (next < 0) {
      if (err == ENOENT) {
        *why = "no such directory";
        return RootCheck::NotFound;
      }
      // ELOOP for a link, ENOTDIR for a file (or, with O_NOFOLLOW, a link).
      struct stat st;
      std::string sofar;
      for (size_t j = 0; j <= i; ++j) sofar += (j ? "/" : "") + parts[j];
      bool link = lstat((root + "/" + sofar).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      *why = link || err == ELOOP ? "a symbolic link on the way (" + sofar + ")"
                                  : sofar + " is not a directory";
      return link || err == ELOOP ? RootCheck::Refused : RootCheck::NotFound;
    }
    fd = next;
  }
  out->dirFd_ = fd;
  out->leaf_ = parts.back();
  return RootCheck::Ok;
}

}  // namespace yxcli
