// What the reliability tests and the soak share with the peer's load modes:
// the bodies requests carry, so that any process can tell a whole,
// untouched body from a half or foreign one.
#pragma once

#include <cstdint>
#include <string>

namespace relpeer {

// "<tag>:<seq>:" followed by bytes that depend on tag and seq, `size` bytes
// in all (at least the prefix).
inline std::string Body(const std::string &tag, uint32_t seq, size_t size) {
  std::string b = tag + ":" + std::to_string(seq) + ":";
  uint32_t x = seq * 2654435761u + uint32_t(tag.size()) * 40503u;
  for (char c : tag) x = x * 31u + uint8_t(c);
  while (b.size() < size) {
    x = x * 1103515245u + 12345u;
    b.push_back(char('a' + (x >> 16) % 26));
  }
  return b;
}

// True when `body` is exactly Body(tag, seq, body.size()) for the tag and
// seq its prefix names; the tag is returned.
inline bool Whole(const std::string &body, std::string *tag) {
  size_t a = body.find(':');
  if (a == std::string::npos) return false;
  size_t b = body.find(':', a + 1);
  if (b == std::string::npos) return false;
  *tag = body.substr(0, a);
  uint32_t seq = uint32_t(std::stoul("0" + body.substr(a + 1, b - a - 1)));
  return Body(*tag, seq, body.size()) == body;
}

}  // namespace relpeer
