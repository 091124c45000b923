#include "platform/names.h"

#include <cstring>
#include <initializer_list>

namespace yx::plat::names {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

namespace {

// "1" to "9", and the code page's superscript one, two and three.
bool IsPortDigit(unsigned char c) { return (c >= '1' && c <= '9') || c == 0xB9 || c == 0xB2 || c == 0xB3; }

}  // namespace

bool EqualNoCase(const char *a, size_t n, const char *b) {
  for (size_t i = 0; i < n; ++i, ++b)
    if (*b == '\0' || LowerAscii(a[i]) != LowerAscii(*b)) return false;
  return *b == '\0';
}

bool HasPlainForm(const char *name) {
  if (name == nullptr || *name == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "/\\:") == nullptr;
}

bool IsReservedOnWindows(const char *name) {
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  if (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ')) return true;
  for (const char *p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || std::strchr("<>\"|?*", c) != nullptr) return true;
  }
  // The device is named by what comes before the first dot, spaces after
  // it not counted: "con", "Con.txt" and "CON .rsp" are all the console.
  size_t base = std::strcspn(name, ".");
  while (base > 0 && name[base - 1] == ' ') --base;
  for (const char *device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (EqualNoCase(name, base, device)) return true;
  return base == 4 && (EqualNoCase(name, 3, "COM") || EqualNoCase(name, 3, "LPT")) &&
         IsPortDigit(static_cast<unsigned char>(name[3]));
}

}  // namespace yx::plat::names
