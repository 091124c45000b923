#include "core/dirtable.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/names.h"
#include "platform/platform.h"

namespace yx {
namespace {

struct DirTable {
  int32_t count = 0;
  char names[kMaxDirs][kDirNameSize] = {};
  char paths[kMaxDirs][kPathSize] = {};
};

// ---------------------------------------------------------------- state
// The process's directory table. Replaced by ResetDirTable (YxCommCreate),
// grown by AddCommDir, read by every look-up; all on the host's thread. A
// host's callback may replace it, so callers find entries again rather
// than keep pointers into it across a call out.
std::unique_ptr<DirTable> table;

void DropOneTrailingSeparator(char *path) {
  size_t n = std::strlen(path);
  if (n > 0 && plat::IsPathSep(path[n - 1])) path[n - 1] = '\0';
}

}  // namespace

bool ResetDirTable() {
  table.reset(new (std::nothrow) DirTable());
  return table != nullptr;
}

bool AddCommDir(const char *dirName, const char *dirPath) {
  if (!table || table->count >= kMaxDirs) return false;
  if (!dirName) dirName = "";
  if (!dirPath) dirPath = "";
  // A cut name or path would name another directory: refuse instead.
  if (std::strlen(dirName) >= kDirNameSize || std::strlen(dirPath) >= kPathSize) return false;
  std::strcpy(table->names[table->count], dirName);
  std::strcpy(table->paths[table->count], dirPath);
  DropOneTrailingSeparator(table->paths[table->count]);
  ++table->count;
  return true;
}

const char *LookupDirPath(const char *dirName) {
  if (!dirName || !*dirName) return GetSettings().mainCommDir;
  if (!table) return nullptr;
  for (int i = 0; i < table->count; ++i)
    if (EqualNoCase(dirName, table->names[i])) return table->paths[i];
  return nullptr;
}

const char *LookupDirName(const char *filePath) {
  const char *cut = nullptr;
  for (const char *p = filePath; *p; ++p)
    if (plat::IsPathSep(*p)) cut = p;
  size_t n = cut ? size_t(cut - filePath) : std::strlen(filePath);
  if (plat::names::EqualNoCase(filePath, n, GetSettings().mainCommDir)) return nullptr;
  if (!table) return nullptr;
  for (int i = 0; i < table->count; ++i)
    if (plat::names::EqualNoCase(filePath, n, table->paths[i])) return table->names[i];
  return nullptr;
}

bool DirTableExists() { return table != nullptr; }
int DirCount() { return table ? table->count : 0; }
const char *DirEntryName(int index) { return table->names[index]; }
const char *DirEntryPath(int index) { return table->paths[index]; }

}  // namespace yx
