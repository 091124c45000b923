// Directory listing by a wildcard pattern, matched as Windows matches it:
// without regard to ASCII case, "*.*" is every entry, and a pattern ending
// in ".*" also takes names that have no dot.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <new>
#include <sys/stat.h>

#include "platform/platform.h"
#include "platform/unix/files.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {
namespace {

using unix_sys::Sys;

constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxName = sizeof(FindEntry::name) - 1;  // 259

struct FindState {
  DIR *dir = nullptr;
  char directory[kMaxPath] = {};
  char pattern[kMaxName + 1] = {};
};

bool IsDirectoryEntry(const FindState &s, const struct dirent *e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  char path[kMaxPath + kMaxName + 2];
  int n = std::snprintf(path, sizeof path, "%s/%s", s.directory, e->d_name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
  struct stat st {};
  return Sys().lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool NextMatch(FindState *s, FindEntry *entry) {
  for (;;) {
    errno = 0;
    struct dirent *e = Sys().readdir(s->dir);
    if (e == nullptr) return false;
    const size_t len = strnlen(e->d_name, sizeof e->d_name);
    if (len > kMaxName || len == sizeof e->d_name) continue;  // no room for it
    if (!WildcardMatch(s->pattern, e->d_name)) continue;
    std::memcpy(entry->name, e->d_name, len);
    entry->name[len] = '\0';
    entry->isDirectory = IsDirectoryEntry(*s, e);
    return true;
  }
}

// No listing, with `error` as the thread's last error.
Find NoFind(int error) {
  unix_files::FailWith(error);
  return nullptr;
}

}  // namespace

Find FindFirst(const char *pattern, FindEntry *entry) {
  if (pattern == nullptr || entry == nullptr) return NoFind(EFAULT);
  const size_t len = strnlen(pattern, kMaxPath);
  if (len >= kMaxPath) return NoFind(ENAMETOOLONG);
  const char *slash = std::strrchr(pattern, '/');
  const char *last = slash != nullptr ? slash + 1 : pattern;
  const size_t lastLen = std::strlen(last);
  if (lastLen == 0 || lastLen > kMaxName) return NoFind(lastLen == 0 ? EINVAL : ENAMETOOLONG);

  auto *s = new (std::nothrow) FindState;
  if (s == nullptr) return NoFind(ENOMEM);
  std::memcpy(s->pattern, last, lastLen + 1);
  if (slash == nullptr) {
    std::memcpy(s->directory, ".", 2);
  } else if (slash == pattern) {
    std::memcpy(s->directory, "/", 2);
  } else {
    const size_t dirLen = static_cast<size_t>(slash - pattern);
    std::memcpy(s->directory, pattern, dirLen);
    s->directory[dirLen] = '\0';
  }
  s->dir = Sys().opendir(s->directory);
  if (s->dir == nullptr) {
    const int error = errno;
    FindClose(s);
    return NoFind(error);
  }
  if (!NextMatch(s, entry)) {
    // A listing that ended with an error keeps it; one that matched nothing
    // fails as for a missing name.
    const int error = errno != 0 ? errno : ENOENT;
    FindClose(s);
    return NoFind(error);
  }
  return s;
}

bool FindNext(Find find, FindEntry *entry) {
  auto *s = static_cast<FindState *>(find);
  if (s == nullptr || entry == nullptr || s->dir == nullptr) return false;
  return NextMatch(s, entry);
}

void FindClose(Find find) {
  auto *s = static_cast<FindState *>(find);
  if (s == nullptr) return;
  if (s->dir != nullptr) Sys().closedir(s->dir);
  delete s;
}

bool IsSymbolicLink(const char *path) {
  if (path == nullptr) return false;
  struct stat st {};
  return Sys().lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace yx::plat
