#include "rules/text.h"

#include <cstdio>

namespace yxcli {

bool IsPrintable(const uint8_t *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = bytes[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string Hex(const uint8_t *bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

namespace {

// One quoting loop for both forms: JSON escapes other bytes as \u00XX,
// the human-readable form as \xXX.
std::string Escaped(const char *bytes, size_t length, bool json) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c > 0x7e) {
          std::snprintf(buf, sizeof buf, json ? "\\u%04x" : "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string JsonString(const char *bytes, size_t length) { return Escaped(bytes, length, true); }

std::string JsonString(const std::string &text) { return JsonString(text.data(), text.size()); }

std::string Quoted(const char *bytes, size_t length) { return Escaped(bytes, length, false); }

std::string Quoted(const std::string &text) { return Quoted(text.data(), text.size()); }

bool IsControlCharacter(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool HasControlCharacter(const std::string &text) {
  for (char c : text)
    if (IsControlCharacter(c)) return true;
  return false;
}

std::string Lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool EqualNoCase(const std::string &a, const std::string &b) { return Lower(a) == Lower(b); }

std::string FieldText(const uint8_t *field, size_t width, bool *terminated) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  if (terminated) *terminated = n < width;
  return std::string(reinterpret_cast<const char *>(field), n);
}

}  // namespace yxcli
