// Turning bytes from files and peers into text that is safe to print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace yxcli {

// True when every byte is printable ASCII or a tab, line feed or carriage
// return: such a body is shown as text, anything else as hex.
bool IsPrintable(const uint8_t *bytes, size_t length);

// Lower-case hex digits, two per byte, no separators.
std::string Hex(const uint8_t *bytes, size_t length);

// A JSON string literal, quotes included. Bytes outside printable ASCII
// are written as \u00XX so the output stays valid whatever came in.
std::string JsonString(const char *bytes, size_t length);
std::string JsonString(const std::string &text);

// A double-quoted literal for humans: C escapes for quotes, backslashes and
// control characters, \xHH for bytes outside printable ASCII.
std::string Quoted(const char *bytes, size_t length);
std::string Quoted(const std::string &text);

// A byte below 0x20 or DEL; whether `text` holds one.
bool IsControlCharacter(char c);
bool HasControlCharacter(const std::string &text);

// ASCII letters in lower case; every other byte as it is.
std::string Lower(std::string text);
// Equal but for the case of ASCII letters, as the library compares names
// and configuration keys.
bool EqualNoCase(const std::string &a, const std::string &b);

// The text of a fixed-width field: up to its first zero byte, or all of it.
std::string FieldText(const uint8_t *field, size_t width, bool *terminated);

}  // namespace yxcli
