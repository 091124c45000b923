// The wildcard matcher of the directory listing, one for every backend, so
// that a pattern means the same on each: "*" any run and "?" exactly one
// character, ASCII letters without regard to case, "*.*" every entry, and a
// pattern ending in ".*" also takes names that have no dot.
#include <cstring>

#include "platform/names.h"
#include "platform/platform.h"

namespace yx::plat {
namespace {

// `*` any run, `?` exactly one character; the first `len` bytes of pattern.
bool MatchPlain(const char *p, size_t len, const char *n) {
  const char *end = p + len;
  const char *starP = nullptr;  // position after the last '*'
  const char *starN = nullptr;  // name position that '*' stands at
  while (*n != '\0') {
    if (p < end && *p == '*') {
      starP = ++p;
      starN = n;
    } else if (p < end && (*p == '?' || names::LowerAscii(*p) == names::LowerAscii(*n))) {
      ++p;
      ++n;
    } else if (starP != nullptr) {
      p = starP;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < end && *p == '*') ++p;
  return p == end;
}

}  // namespace

bool WildcardMatch(const char *pattern, const char *name) {
  if (pattern == nullptr || name == nullptr) return false;
  const size_t len = std::strlen(pattern);
  if (std::strcmp(pattern, "*.*") == 0) return true;
  if (MatchPlain(pattern, len, name)) return true;
  // "name.*" also matches "name": a dotless name has an empty extension.
  if (len >= 2 && pattern[len - 2] == '.' && pattern[len - 1] == '*' &&
      std::strchr(name, '.') == nullptr)
    return MatchPlain(pattern, len - 2, name);
  return false;
}

}  // namespace yx::plat
