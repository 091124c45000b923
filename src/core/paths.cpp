/*
 * Builds cut but terminated text in the caller's buffers and compares names without regard to
 * case, null included.
 */
#include "core/paths.h"

#include <cstring>

#include "platform/names.h"
#include "platform/platform.h"

namespace yx {

void CopyBounded(char *dst, const char *src, size_t size) {
  std::strncpy(dst, src ? src : "", size);
  dst[size - 1] = '\0';
}

bool JoinPath(const char *dir, const char *file, char *out, size_t size) {
  size_t dirLen = std::strlen(dir);
  size_t fileLen = std::strlen(file);
  bool sep = dirLen == 0 || !plat::IsPathSep(dir[dirLen - 1]);
  // The uncut length, so a cut shows in the result: 200 + 1 + 59 makes 260, which fails for a size
  // of 260 because the terminator needs a byte.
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
  return plat::names::EqualNoCase(a, std::strlen(a), b);
}

}  // namespace yx
