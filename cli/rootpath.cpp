#include "rootpath.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace yxcli {

RootedName::~RootedName() {
  if (dirFd >= 0) close(dirFd);
}

namespace {

bool Inside(const fs::path &root, const fs::path &p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

RootCheck ResolveInRoot(const std::string &root, const std::string &remote, RootedName *out,
                        std::string *why) {
  if (remote.empty()) {
    *why = "empty name";
    return RootCheck::Refused;
  }
  if (remote[0] == '/' || remote[0] == '\\') {
    *why = "absolute path";
    return RootCheck::Refused;
  }
  if (remote.find(':') != std::string::npos) {
    *why = "drive or stream name";
    return RootCheck::Refused;
  }
  std::vector<std::string> parts;
  std::string cur;
  for (char c : remote + "/") {
    if (c == '/' || c == '\\') {
      if (cur.empty()) {
        *why = "empty path component";
        return RootCheck::Refused;
      }
      if (cur == "..") {
        *why = "\"..\" in the name";
        return RootCheck::Refused;
      }
      if (cur != ".") parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // A trailing separator made the last component empty and was refused above.
  if (parts.empty()) {
    *why = "no file name";
    return RootCheck::Refused;
  }
  std::error_code ec;
  fs::path canonRoot = fs::canonical(root, ec);
  if (ec) {
    *why = "the served root is gone";
    return RootCheck::NotFound;
  }
  fs::path parent = canonRoot;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  fs::path canonParent = fs::weakly_canonical(parent, ec);
  if (ec || !Inside(canonRoot, canonParent)) {
    *why = "resolves outside the served root";
    return RootCheck::Refused;
  }
  int fd = open(canonParent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = "no such directory";
    return RootCheck::NotFound;
  }
  // The directory may have been swapped for a link since it was resolved:
  // check again what was actually opened.
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !Inside(canonRoot, opened)) {
    close(fd);
    *why = "resolves outside the served root";
    return RootCheck::Refused;
  }
  out->dirFd = fd;
  out->leaf = parts.back();
  return RootCheck::Ok;
}

}  // namespace yxcli
