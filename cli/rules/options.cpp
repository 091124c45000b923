#include "rules/options.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <set>

#include "rules/text.h"
#include "system/system.h"

namespace yxcli {

std::vector<std::string> ConfigTokens(const std::string &config) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : config) {
    if (c == '=' || c == ';') {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

std::optional<std::string> ConfigValue(const std::string &config, const std::string &key) {
  std::vector<std::string> tokens = ConfigTokens(config);
  for (size_t i = 0; i < tokens.size(); i += 2)
    if (EqualNoCase(tokens[i], key)) return i + 1 < tokens.size() ? tokens[i + 1] : "";
  return std::nullopt;
}

int32_t ConfigNumber(const std::string &text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // An overlong number saturates, as the run-time library's atol does.
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX + int64_t(1)) value = INT32_MAX + int64_t(1);
  }
  if (negative) value = -value;
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

int32_t FirstRequestIdOf(const std::string &config) {
  std::optional<std::string> value = ConfigValue(config, "FirstRequestId");
  int32_t id = value ? ConfigNumber(*value) : 0;
  return id >= 1 ? (id - 1) % kMaxFirstRequestId + 1 : 0;
}

std::string MainDirOf(const CommOptions &o) {
  std::optional<std::string> dir = ConfigValue(o.rawConfig, "CommDir");
  return dir ? *dir : o.mainDir;
}

namespace {

bool FitsConfig(const std::string &value) {
  return value.find_first_of("=;") == std::string::npos;
}

}  // namespace

bool IsPlainName(const std::string &n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\:") == std::string::npos;
}

bool CheckPlainName(const std::string &what, const std::string &name, size_t max,
                    std::string *error) {
  std::string why;
  if (name.empty())
    why = "it is empty";
  else if (name == "." || name == "..")
    why = "\".\" and \"..\" name directories";
  else if (name.find_first_of("/\\:") != std::string::npos)
    why = "it holds \"/\", \"\\\" or \":\" (it must be a plain name, not a path)";
  else if (name.size() > max) {
    // The library keeps bytes; a character outside ASCII takes several.
    size_t characters = 0;
    for (char c : name) characters += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    if (characters == name.size())
      why = "it has " + std::to_string(name.size()) + " characters, and the library keeps " +
            std::to_string(max);
    else
      why = "it has " + std::to_string(name.size()) + " bytes (" + std::to_string(characters) +
            " characters), and the library keeps " + std::to_string(max) + " bytes";
  }
  else if (HasControlCharacter(name))
    why = "it holds a control character";
  if (why.empty()) return true;
  std::string shown;
  for (char c : name) shown += IsControlCharacter(c) ? '?' : c;
  *error = what + " \"" + shown + "\" is refused: " + why;
  return false;
}

uint32_t FreshFirstRequestId() {
  // Ids run from 1 to 99999999 (8 digits); a run keeps 99999 of them for
  // its own requests, far more than any command makes.
  constexpr uint64_t kRoom = 99999999ull - 99999ull;
  uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  uint64_t x = ns ^ (static_cast<uint64_t>(ProcessId()) << 40) ^ static_cast<uint64_t>(ProcessId());
  // splitmix64: every bit of the clock and the id moves the result.
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  return static_cast<uint32_t>(x % kRoom) + 1;
}

namespace {
int32_t g_nextId = 1;
bool g_sentAny = false;
}  // namespace

int32_t NextRequestId() { return g_nextId; }
void CountSend(int32_t id) {
  g_sentAny = true;
  g_nextId = id >= 1 && id < kMaxFirstRequestId ? id + 1 : 1;
}

bool Args::Parse(int argc, char **argv, int first, const std::vector<OptionDef> &defs,
                 std::string *error) {
  // Help and version win over every error, wherever they stand among the
  // options; a word that is an option's value ("--data -h") is no option.
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a == "-h" || a == "--help" || a == "--version") {
      values_[a == "--version" ? "version" : "help"].push_back("");
      return true;
    }
    if (a.size() > 2 && a.compare(0, 2, "--") == 0 && a.find('=') == std::string::npos)
      for (auto &d : defs)
        if (d.takesValue && a.compare(2, std::string::npos, d.name) == 0) ++i;
  }
  bool optionsDone = false;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (optionsDone || a.size() < 3 || a.compare(0, 2, "--") != 0) {
      if (a == "--") {
        optionsDone = true;
        continue;
      }
      positional_.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    bool inlineValue = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    const OptionDef *def = nullptr;
    for (auto &s : defs)
      if (name == s.name) def = &s;
    if (!def) {
      *error = "unknown option --" + name;
      return false;
    }
    if (def->takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        *error = "option --" + name + " needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!def->takesValue && inlineValue) {
      *error = "option --" + name + " takes no value";
      return false;
    }
    values_[name].push_back(value);
  }
  return true;
}

namespace {

std::string TrimBlanks(const std::string &text) {
  const char *blanks = " \t\r";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// One line of an arguments file as a word for Args::Parse; false with the
// reason when it is wrong.
bool ArgsFileWord(const std::string &line, const std::vector<OptionDef> &defs,
                  const std::string &self, std::string *word, std::string *error) {
  if (line[0] != '-') {
    *word = line;
    return true;
  }
  if (line.size() < 3 || line[1] != '-') {
    *error = Quoted(line) + " is no option (they are written --NAME) and no DIR";
    return false;
  }
  size_t end = line.find_first_of(" \t=", 2);
  std::string name = line.substr(2, end == std::string::npos ? end : end - 2);
  std::string value;
  bool hasValue = end != std::string::npos;
  if (hasValue) value = line[end] == '=' ? line.substr(end + 1) : TrimBlanks(line.substr(end));
  const OptionDef *def = nullptr;
  for (auto &d : defs)
    if (name == d.name) def = &d;
  if (name == self) {
    *error = "--" + name + " cannot stand in an arguments file";
    return false;
  }
  if (!def) {
    *error = "unknown option --" + name;
    return false;
  }
  if (def->takesValue && !hasValue) {
    *error = "option --" + name + " needs a value";
    return false;
  }
  if (!def->takesValue && hasValue) {
    *error = "option --" + name + " takes no value";
    return false;
  }
  *word = def->takesValue ? "--" + name + "=" + value : "--" + name;
  return true;
}

}  // namespace

bool ReadArgsFile(const std::string &path, const std::vector<OptionDef> &defs,
                  const std::string &self, std::vector<std::string> *words, std::string *error) {
  int fd = OpenData(path);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // One byte beyond the largest file tells a file that is too long.
  std::string text(kArgsFileMax + 1, '\0');
  std::ptrdiff_t got = FillBuffer(fd, reinterpret_cast<uint8_t *>(&text[0]), text.size());
  int readError = errno;
  CloseFile(fd);
  if (got < 0) {
    *error = std::strerror(readError);
    return false;
  }
  if (static_cast<size_t>(got) > kArgsFileMax) {
    *error = "longer than " + std::to_string(kArgsFileMax) + " bytes";
    return false;
  }
  text.resize(static_cast<size_t>(got));
  size_t lineNumber = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = TrimBlanks(text.substr(start, end - start));
    start = end + 1;
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;
    std::string word, why = "a NUL byte";
    if (line.find('\0') != std::string::npos || !ArgsFileWord(line, defs, self, &word, &why)) {
      *error = "line " + std::to_string(lineNumber) + ": " + why;
      return false;
    }
    words->push_back(word);
  }
  return true;
}

std::string Args::Get(const std::string &name, const std::string &fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second.back();
}

std::vector<std::string> Args::GetAll(const std::string &name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<OptionDef> CommonOptionDefs() {
  return {{"dir", true},    {"socket", true}, {"scan", true},  {"timeout", true},
          {"config", true}, {"json", false},  {"help", false}, {"quiet", false},
          {"verbose", false}, {"no-wake", false}};
}

bool ParseNumber(const std::string &text, uint32_t max, uint32_t *out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ReadCommon(const Args &args, const std::string &defaultSocket, CommOptions *out,
                std::string *error) {
  out->socket = args.Get("socket", defaultSocket);
  if (!CheckPlainName("the socket name", out->socket, kSocketNameMax, error)) return false;
  if (args.Has("scan") && !ParseNumber(args.Get("scan"), 0x7fffffff, &out->scanMs)) {
    *error = "--scan needs a number of milliseconds";
    return false;
  }
  if (args.Has("timeout") && !ParseNumber(args.Get("timeout"), 0x7fffffff, &out->timeoutMs)) {
    *error = "--timeout needs a number of milliseconds";
    return false;
  }
  for (const std::string &entry : args.GetAll("dir")) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq + 1 == entry.size()) {
      *error = "--dir needs NAME=PATH: " + entry;
      return false;
    }
    std::string name = entry.substr(0, eq);
    if (!CheckPlainName("the --dir name", name, kDirNameMax, error)) return false;
    for (auto &d : out->dirs)
      if (d.first == name) {
        *error = "--dir " + name + " is given twice";
        return false;
      }
    out->dirs.emplace_back(name, entry.substr(eq + 1));
  }
  out->rawConfig = args.Get("config");
  out->json = args.Has("json");
  if (args.Has("quiet") && args.Has("verbose")) {
    *error = "--quiet and --verbose exclude each other";
    return false;
  }
  out->verbosity = args.Has("quiet") ? 0 : args.Has("verbose") ? 2 : 1;
  out->wake = !args.Has("no-wake");
  return true;
}

bool ConfigHasKey(const std::string &config, const std::string &key) {
  return ConfigValue(config, key).has_value();
}

uint32_t GuardMs(const CommOptions &o) {
  long long timeout = o.timeoutMs;
  for (const char *key : {"AsyncRequestTimeout", "BlockingRequestTimeout"})
    if (std::optional<std::string> v = ConfigValue(o.rawConfig, key))
      timeout = std::max<long long>(timeout, ConfigNumber(*v));
  timeout += 5000;
  return timeout > 0x7fffffff ? 0x7fffffffu : static_cast<uint32_t>(timeout);
}

bool BuildConfig(const CommOptions &o, std::string *config, std::string *error) {
  if (!FitsConfig(o.mainDir)) {
    *error = "a directory path given to the library cannot hold \"=\" or \";\": " + o.mainDir;
    return false;
  }
  std::vector<std::pair<std::string, std::string>> keys = {
      {"CommDir", o.mainDir},
      {"MessageScanTime", std::to_string(o.scanMs)},
      {"BlockingMessageScanTime", std::to_string(o.scanMs)},
      {"AsyncRequestTimeout", std::to_string(o.timeoutMs)},
      {"BlockingRequestTimeout", std::to_string(o.timeoutMs)},
      {"WakeOnChange", o.wake ? "1" : "0"},
      {"WaitForMailbox", o.waitForMailbox ? "1" : ""},
      {"FirstRequestId", std::to_string(FreshFirstRequestId())},  // last: read back below
  };
  if (!g_sentAny) {
    // The library takes the key only until the first send of the process,
    // and one it does not take leaves the counter where it starts.
    int32_t first = 1;
    if (ConfigHasKey(o.rawConfig, "FirstRequestId")) {
      if (int32_t raw = FirstRequestIdOf(o.rawConfig)) first = raw;
    } else {
      first = static_cast<int32_t>(std::stol(keys.back().second));
    }
    g_nextId = first;
  }
  std::string ours;
  for (auto &kv : keys) {
    if (ConfigHasKey(o.rawConfig, kv.first) || kv.second.empty()) continue;
    if (!ours.empty()) ours += ";";
    ours += kv.first + "=" + kv.second;
  }
  // Ours go first and the raw string last: a raw string that ends in a key
  // without a value then cannot take one of ours as its value.
  *config = ours;
  if (!o.rawConfig.empty()) *config += (ours.empty() ? "" : ";") + o.rawConfig;
  return true;
}

}  // namespace yxcli
