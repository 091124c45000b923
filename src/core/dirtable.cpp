#include "core/dirtable.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace yx {
namespace {

struct DirTable {
  int32_t count = 0;
  char names[kMaxDirs][kDirNameSize] = {};
  char paths[kMaxDirs][kPathSize] = {};
};

std::unique_ptr<DirTable> table;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

void DropOneTrailingSeparator(char *path) {
  size_t n = std::strlen(path);
  if (n > 0 && plat::IsPathSep(path[n - 1])) path[n - 1] = '\0';
}

// Compares the first `n` characters of `a` with all of `b`.
bool EqualNoCaseN(const char *a, size_t n, const char *b) {
  for (size_t i = 0; i < n; ++i, ++b)
    if (*b == '\0' || LowerAscii(a[i]) != LowerAscii(*b)) return false;
  return *b == '\0';
}

}  // namespace

void CopyBounded(char *dst, const char *src, size_t size) {
  std::strncpy(dst, src ? src : "", size);
  dst[size - 1] = '\0';
}

bool JoinPath(const char *dir, const char *file, char *out, size_t size) {
  size_t dirLen = std::strlen(dir);
  size_t fileLen = std::strlen(file);
  bool sep = dirLen == 0 || !plat::IsPathSep(dir[dirLen - 1]);
  size_t total = dirLen + (sep ? 1 : 0) + fileLen;
  size_t pos = 0;
  auto put = [&](const char *s, size_t n) {
    size_t room = size - 1 - pos;
    size_t k = n < room ? n : room;
    std::memcpy(out + pos, s, k);
    pos += k;
  };
  put(dir, dirLen);
  if (sep) put(&plat::kPathSep, 1);
  put(file, fileLen);
  out[pos] = '\0';
  return total < size;
}

bool EqualNoCase(const char *a, const char *b) {
  if (!a || !b) return a == b;
  return EqualNoCaseN(a, std::strlen(a), b);
}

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
  if (EqualNoCaseN(filePath, n, GetSettings().mainCommDir)) return nullptr;
  if (!table) return nullptr;
  for (int i = 0; i < table->count; ++i)
    if (EqualNoCaseN(filePath, n, table->paths[i])) return table->names[i];
  return nullptr;
}

bool DirTableExists() { return table != nullptr; }
int DirCount() { return table ? table->count : 0; }
const char *DirEntryName(int index) { return table->names[index]; }
const char *DirEntryPath(int index) { return table->paths[index]; }

}  // namespace yx
