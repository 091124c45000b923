// The directory cleanup: every file of every communication directory goes
// but the names other programs keep there.
#include <cstring>

#include "core/dirtable.h"
#include "maintenance/maintenance.h"
#include "platform/platform.h"

namespace yx {

bool IsSparedName(const char *name) {
  if (name == nullptr) return false;
  if (EqualNoCase(name, "NOTIFY.YX") || EqualNoCase(name, "YXKSNW")) return true;
  const char *dot = std::strchr(name, '.');
  return dot != nullptr && EqualNoCase(dot + 1, "SLB");
}

void CleanDirectory(const char *dirPath) {
  // An empty path would be the root of the file system.
  if (dirPath == nullptr || *dirPath == '\0') return;
  char pattern[kShortPathSize];
  if (!JoinPath(dirPath, "*.*", pattern, sizeof pattern)) return;  // passed over
  char path[kShortPathSize];
  JoinPath(dirPath, "", path, sizeof path);  // shorter than the pattern: fits
  const size_t prefix = std::strlen(path);

  plat::FindEntry entry;
  plat::Find find = plat::FindFirst(pattern, &entry);
  if (find == nullptr) return;
  do {
    // Subdirectories (with "." and "..") are neither entered nor removed. A
    // symbolic link is removed itself, never what it points to.
    if (entry.isDirectory || IsSparedName(entry.name)) continue;
    const size_t len = std::strlen(entry.name);
    if (prefix + len >= sizeof path) continue;  // a cut path names another file
    std::memcpy(path + prefix, entry.name, len + 1);
    plat::RemoveFile(path);
  } while (plat::FindNext(find, &entry));
  plat::FindClose(find);
}

void CommDirCleanup() {
  ForEachCommDir([](const char * /*name*/, const char *path) {
    CleanDirectory(path);
    return false;
  });
}

}  // namespace yx
