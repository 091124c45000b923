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

// A JSON string literal, quotes included. UTF-8 goes out as it is; control
// characters (C0, DEL and C1) and U+2028, U+2029 as \uXXXX; each byte that is not part of valid UTF-8
// as \udcXX, XX the byte (0x80 to 0xff): the lone low surrogate of the
// "surrogate escape" that Python's os.fsencode turns back into the byte.
// Whatever came in, the output is valid JSON and the bytes can be had back.
std::string JsonString(const char *bytes, size_t length);
std::string JsonString(const std::string &text);
// The length of the valid UTF-8 sequence at `bytes` (at most `length`
// bytes), 1 to 4; 0 when none starts there (a stray, overlong or cut
// sequence, a surrogate, beyond U+10FFFF).
size_t Utf8SequenceAt(const uint8_t *bytes, size_t length);
// Whether all of `text` is valid UTF-8.
bool IsUtf8(const std::string &text);
// A name as JSON members: "key":"..." and, when the name is not valid
// UTF-8, "keyHex":"..." with its bytes in hex as well, for readers that
// cannot keep a lone surrogate.
std::string JsonNameMembers(const std::string &key, const std::string &name);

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
