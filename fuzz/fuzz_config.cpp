// The configuration string is the host's input, but hosts pass it on from
// their own configuration files: any bytes. Checks the key lookup against
// a plain strtok model and the number parser against strtol.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"

namespace {

const char *const kKeys[] = {"CommDir", "AsyncRequestTimeout", "MessageScanTime",
                             "BlockingMessageScanTime", "BlockingRequestTimeout", "CCDir"};

bool SameNoCase(const std::string &a, const char *b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Model(const std::string &config, const char *key) {
  std::vector<char> copy(config.begin(), config.end());
  copy.push_back('\0');
  std::vector<std::string> tokens;
  for (char *t = std::strtok(copy.data(), "=;"); t; t = std::strtok(nullptr, "=;"))
    tokens.emplace_back(t);
  for (size_t i = 0; i < tokens.size(); i += 2)
    if (SameNoCase(tokens[i], key)) return i + 1 < tokens.size() ? tokens[i + 1] : "";
  return "";
}

int32_t DecimalModel(const std::string &text) {
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // First byte: which key; with the high bit, the key is the text after the
  // first zero of the rest.
  const uint8_t sel = data[0];
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string config = rest.substr(0, rest.find('\0'));
  std::string key = kKeys[(sel & 0x7f) % 6];
  if (sel & 0x80) {
    size_t zero = rest.find('\0');
    key = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
    key = key.substr(0, key.find('\0'));
  }

  std::string value = yx::GetConfigValue(config.c_str(), key.c_str());
  if (value != Model(config, key.c_str())) __builtin_trap();
  if (value.find_first_of("=;") != std::string::npos) __builtin_trap();

  if (yx::ParseDecimal(value) != DecimalModel(value)) __builtin_trap();
  if (yx::ParseDecimal(config) != DecimalModel(config)) __builtin_trap();

  (void)yx::GetConfigValue(nullptr, key.c_str());
  return 0;
}
