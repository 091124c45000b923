/*
 * Turns the command line into CommOptions and those into the configuration string the library is
 * opened with. Args::Parse sorts words into options and positionals, ReadCommon checks the shared
 * options and fills CommOptions, and BuildConfig writes them out as key and value pairs. The raw
 * --config string has the last word, so BuildConfig and GuardMs both split it with ConfigTokens to
 * learn which keys it sets.
 */
#include "options.h"

#include <cctype>
#include <cstdlib>
#include <set>

namespace yxcli {

namespace {

std::string Lower(std::string s) {
  // The cast matters for bytes above 127: tolower is undefined for a negative char.
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The keys of a configuration string as the library reads it: runs of "="
// and ";" separate tokens, and tokens pair up as key and value.
std::vector<std::string> ConfigTokens(const std::string &config) {
  // Empty tokens vanish, which can shift the pairs: "A==1;;B=2" gives A, 1, B, 2, but "A=;B=2"
  // gives A, B, 2, where B is the value of A and 2 a key.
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

std::set<std::string> ConfigKeys(const std::string &config) {
  std::vector<std::string> tokens = ConfigTokens(config);
  std::set<std::string> keys;
  for (size_t i = 0; i < tokens.size(); i += 2) keys.insert(Lower(tokens[i]));
  return keys;
}

// A value holding a separator would be split into further tokens and upset every pair after it.
bool FitsConfig(const std::string &value) {
  return value.find_first_of("=;") == std::string::npos;
}

}  // namespace

bool Args::Parse(int argc, char **argv, int first, const std::vector<OptionDef> &defs,
                 std::string *error) {
  bool optionsDone = false;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    // Words shorter than three characters, "--" among them, cannot be long options and take this
    // branch.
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
    // Only the first "=" splits, so "--dir=N=/p" gives the name "dir" and the value "N=/p".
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
      // The next word is taken whatever it looks like, even when it starts with "--".
      value = argv[++i];
    } else if (!def->takesValue && inlineValue) {
      *error = "option --" + name + " takes no value";
      return false;
    }
    // Repeats are kept in order: Get returns the last, GetAll all of them. A flag is stored with
    // an empty value.
    values_[name].push_back(value);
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
  return {{"dir", true},    {"socket", true}, {"scan", true}, {"timeout", true},
          {"config", true}, {"json", false},  {"help", false}, {"no-wake", false}};
}

bool ParseNumber(const std::string &text, uint32_t max, uint32_t *out) {
  // At most ten digits keep the value far below the range of strtoull, so it cannot overflow
  // before the comparison with `max`, which is itself allowed. On failure *out stays as it was.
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
  if (out->socket.empty() || out->socket.size() > 6) {
    *error = "a socket name has 1 to 6 characters: " + out->socket;
    return false;
  }
  // Without the option the value already in *out stands.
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
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
      *error = "--dir needs NAME=PATH: " + entry;
      return false;
    }
    out->dirs.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  out->rawConfig = args.Get("config");
  out->json = args.Has("json");
  out->wake = !args.Has("no-wake");
  return true;
}

// The longest wait to expect: the largest of --timeout and the raw string's two timeouts, plus
// five seconds. With 10000 from the option and "AsyncRequestTimeout=20000" in the raw string the
// result is 25000; a smaller raw value does not shorten it.
uint32_t GuardMs(const CommOptions &o) {
  long long timeout = o.timeoutMs;
  std::vector<std::string> tokens = ConfigTokens(o.rawConfig);
  for (size_t i = 0; i < tokens.size(); i += 2) {
    if (Lower(tokens[i]) != "asyncrequesttimeout" && Lower(tokens[i]) != "blockingrequesttimeout")
      continue;
    long long v = i + 1 < tokens.size() ? std::atoll(tokens[i + 1].c_str()) : 0;
    if (v > timeout) timeout = v;
  }
  timeout += 5000;
  // The sum is held in a long long, so a --timeout of 2147483647 plus 5000 is capped here instead
  // of wrapping.
  return timeout > 0x7fffffff ? 0x7fffffffu : static_cast<uint32_t>(timeout);
}

bool BuildConfig(const CommOptions &o, std::string *config, std::string *error) {
  if (!FitsConfig(o.mainDir)) {
    *error = "a directory path given to the library cannot hold \"=\" or \";\": " + o.mainDir;
    return false;
  }
  std::set<std::string> given = ConfigKeys(o.rawConfig);
  std::vector<std::pair<std::string, std::string>> keys = {
      {"CommDir", o.mainDir},
      {"MessageScanTime", std::to_string(o.scanMs)},
      {"BlockingMessageScanTime", std::to_string(o.scanMs)},
      {"AsyncRequestTimeout", std::to_string(o.timeoutMs)},
      {"BlockingRequestTimeout", std::to_string(o.timeoutMs)},
      {"WakeOnChange", o.wake ? "1" : "0"},
  };
  std::string ours;
  for (auto &kv : keys) {
    // A key the raw string sets, in whatever case, is left out of ours: with "commdir=/x" no
    // CommDir is written. An empty main directory is left out too, as "CommDir=" would take the
    // next key as its value.
    if (given.count(Lower(kv.first)) || kv.second.empty()) continue;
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
