/*
 * Renders raw bytes as hex or quoted literals and compares text without regard to ASCII case. Both
 * quoted forms run through Escaped, which asks Utf8SequenceAt about each byte from 0x80 up when it
 * writes JSON. IsUtf8 walks a string with the same function, so JsonNameMembers adds its hex
 * member exactly when JsonString had to write a lone surrogate. Lengths are explicit, so a zero
 * byte is ordinary data except in FieldText, where it ends the text.
 */
#include "rules/text.h"

#include <cstdio>

namespace yxcli {

// Empty input counts as printable.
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

// One quoting loop for both forms: JSON keeps UTF-8 and escapes other
// bytes as \udcXX, the human-readable form escapes every byte outside
// printable ASCII as \xXX.
std::string Escaped(const char *bytes, size_t length, bool json) {
  std::string out = "\"";
  char buf[8];
  // Read as unsigned, since plain char may be signed and the tests against 0x80 would then fail.
  const uint8_t *u = reinterpret_cast<const uint8_t *>(bytes);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = u[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (json && c >= 0x80) {
          const size_t n = Utf8SequenceAt(u + i, length - i);
          // The C1 controls (a terminal may act on U+009B as on ESC [)
          // and the line separators go escaped, as the C0 controls do.
          const bool c1 = n == 2 && c == 0xc2 && u[i + 1] < 0xa0;
          const bool separator = n == 3 && c == 0xe2 && u[i + 1] == 0x80 &&
                                 (u[i + 2] == 0xa8 || u[i + 2] == 0xa9);
          if (c1 || separator) {
            std::snprintf(buf, sizeof buf, "\\u%04x",
                          c1 ? u[i + 1] : 0x2000u + (u[i + 2] - 0x80u));
            out += buf;
            // The loop's own ++i steps over the remaining byte of the sequence.
            i += n - 1;
          } else if (n > 0) {
            out.append(bytes + i, n);
            i += n - 1;
          } else {
            // Only this one byte is consumed, so the next one is judged afresh as a possible
            // start.
            std::snprintf(buf, sizeof buf, "\\udc%02x", c);
            out += buf;
          }
        } else if (c < 0x20 || c > 0x7e) {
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

size_t Utf8SequenceAt(const uint8_t *p, size_t length) {
  if (length == 0) return 0;
  const uint8_t c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  uint8_t low = 0x80, high = 0xbf;  // the range of the second byte
  // 0xc0 and 0xc1 could only start overlong forms, so they fall through to 0 as stray continuation
  // bytes do.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) low = 0xa0;   // no overlong form
    if (c == 0xed) high = 0x9f;  // no surrogate
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) low = 0x90;   // no overlong form
    if (c == 0xf4) high = 0x8f;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut off at the end never leads to a read past it.
  if (length < n || p[1] < low || p[1] > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if (p[k] < 0x80 || p[k] > 0xbf) return 0;
  return n;
}

bool IsUtf8(const std::string &text) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(p + i, text.size() - i);
    if (n == 0) return false;
    // n is at least 1 here, so the walk always advances; an empty text is valid.
    i += n;
  }
  return true;
}

std::string JsonNameMembers(const std::string &key, const std::string &name) {
  std::string out = "\"" + key + "\":" + JsonString(name);
  if (!IsUtf8(name))
    out += ",\"" + key + "Hex\":\"" +
           Hex(reinterpret_cast<const uint8_t *>(name.data()), name.size()) + "\"";
  return out;
}

std::string Quoted(const char *bytes, size_t length) { return Escaped(bytes, length, false); }

std::string Quoted(const std::string &text) { return Quoted(text.data(), text.size()); }

// Without the cast, a signed char from 0x80 up would be negative and pass for a control character.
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
  // False means the text fills the whole field with no zero byte; a caller that does not care
  // passes null.
  if (terminated) *terminated = n < width;
  return std::string(reinterpret_cast<const char *>(field), n);
}

}  // namespace yxcli
