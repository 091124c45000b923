// The listing patterns are the library's own, but the names are whatever a
// directory on a share holds. Checks the matcher against a plain dynamic
// programming model of the same rules.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool Plain(const std::string &p, const std::string &n) {
  // m[i][j]: p[0..i) matches n[0..j)
  std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(n.size() + 1, 0));
  m[0][0] = 1;
  for (size_t i = 1; i <= p.size(); ++i) {
    for (size_t j = 0; j <= n.size(); ++j) {
      if (p[i - 1] == '*')
        m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
      else if (j > 0 && (p[i - 1] == '?' || Lower(p[i - 1]) == Lower(n[j - 1])))
        m[i][j] = m[i - 1][j - 1];
    }
  }
  return m[p.size()][n.size()];
}

bool Model(const std::string &p, const std::string &n) {
  if (p == "*.*") return true;
  if (Plain(p, n)) return true;
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0 &&
      n.find('.') == std::string::npos)
    return Plain(p.substr(0, p.size() - 2), n);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 600) return 0;  // keeps the model's table small
  const char *text = reinterpret_cast<const char *>(data);
  const void *zero = std::memchr(text, 0, size);
  size_t plen = zero ? size_t(static_cast<const char *>(zero) - text) : size;
  std::string pattern(text, plen);
  std::string name = plen < size ? std::string(text + plen + 1, size - plen - 1) : "";
  name = name.substr(0, name.find('\0'));

  // Exact-size heap copies, so a read past either end is caught.
  std::vector<char> p(pattern.begin(), pattern.end()), n(name.begin(), name.end());
  p.push_back('\0');
  n.push_back('\0');
  bool got = yx::plat::WildcardMatch(p.data(), n.data());
  if (got != Model(pattern, name)) __builtin_trap();
  return 0;
}
