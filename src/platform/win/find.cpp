// Directory listing. The system lists every entry ("dir\*") and the
// library's own matcher picks the ones the pattern names, so the listing
// has the same meaning as on Linux: FindFirstFile's own matching would also
// take a name whose 8.3 short form matches ("a.slbx" for "*.slb").
#include <cstring>
#include <new>

#include "platform/win/win.h"

namespace yx::plat {
namespace {

constexpr size_t kMaxName = sizeof(FindEntry::name) - 1;  // 259

struct FindState {
  HANDLE handle = INVALID_HANDLE_VALUE;
  char pattern[kMaxName + 1] = {};
};

// Copies a found entry when the pattern takes it and it fits.
bool Take(const FindState &s, const WIN32_FIND_DATAA &data, FindEntry *entry) {
  const size_t len = strnlen(data.cFileName, sizeof data.cFileName);
  if (len > kMaxName || len == sizeof data.cFileName) return false;
  if (!WildcardMatch(s.pattern, data.cFileName)) return false;
  std::memcpy(entry->name, data.cFileName, len);
  entry->name[len] = '\0';
  entry->isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

bool NextMatch(FindState *s, FindEntry *entry) {
  WIN32_FIND_DATAA data;
  while (::FindNextFileA(s->handle, &data))
    if (Take(*s, data, entry)) return true;
  return false;
}

// No listing, with `systemError` as the thread's last error.
Find NoFind(DWORD systemError) {
  win::FailWith(systemError);
  return nullptr;
}

}  // namespace

Find FindFirst(const char *pattern, FindEntry *entry) {
  if (pattern == nullptr || entry == nullptr) return NoFind(ERROR_INVALID_PARAMETER);
  const size_t len = strnlen(pattern, MAX_PATH);
  if (len >= MAX_PATH) return NoFind(ERROR_FILENAME_EXCED_RANGE);
  // The last component is the pattern; what comes before it, separator
  // included, is the directory.
  size_t dirLen = len;
  while (dirLen > 0 && !IsPathSep(pattern[dirLen - 1]) && pattern[dirLen - 1] != ':') --dirLen;
  const size_t lastLen = len - dirLen;
  if (lastLen == 0) return NoFind(ERROR_INVALID_PARAMETER);
  if (lastLen > kMaxName) return NoFind(ERROR_FILENAME_EXCED_RANGE);

  char all[MAX_PATH];
  if (dirLen + 2 > sizeof all) return NoFind(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(all, pattern, dirLen);
  all[dirLen] = '*';
  all[dirLen + 1] = '\0';

  auto *s = new (std::nothrow) FindState;
  if (s == nullptr) return NoFind(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(s->pattern, pattern + dirLen, lastLen);
  s->pattern[lastLen] = '\0';

  WIN32_FIND_DATAA data;
  s->handle = ::FindFirstFileA(all, &data);
  if (s->handle == INVALID_HANDLE_VALUE || (!Take(*s, data, entry) && !NextMatch(s, entry))) {
    // Nothing listed, or nothing matched: the system's own answer to both.
    const DWORD error = s->handle == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_FILE_NOT_FOUND;
    FindClose(s);
    return NoFind(error);
  }
  return s;
}

bool FindNext(Find find, FindEntry *entry) {
  auto *s = static_cast<FindState *>(find);
  if (s == nullptr || entry == nullptr || s->handle == INVALID_HANDLE_VALUE) return false;
  return NextMatch(s, entry);
}

void FindClose(Find find) {
  auto *s = static_cast<FindState *>(find);
  if (s == nullptr) return;
  if (s->handle != INVALID_HANDLE_VALUE) ::FindClose(s->handle);
  delete s;
}

bool IsSymbolicLink(const char *path) {
  if (path == nullptr) return false;
  const DWORD attributes = ::GetFileAttributesA(path);
  // Junctions are reparse points too, and just as little to be followed.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace yx::plat
