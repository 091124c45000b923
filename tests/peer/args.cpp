// The peer's one reader of command lines, and what every mode shares.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "peer.h"

namespace peer {

namespace {

std::vector<std::string> Split(const char *list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// Words and settings land in the same map, given_, under their names, so Text and Number look both
// up alike. A false return may leave some of them stored.
bool Args::Read(const Mode &mode, int argc, char **argv, int first) {
  std::vector<std::string> words = Split(mode.words);
  // Starts as the full count and drops to the index of the first "?" name: "dir socket parts count
  // maxms ?stall" gives 5 of 6.
  size_t required = words.size();
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i][0] == '?') {
      words[i].erase(0, 1);
      if (required == words.size()) required = i;
    }
  }
  const bool rest = !words.empty() && words.back().size() > 3 &&
                    words.back().compare(words.back().size() - 3, 3, "...") == 0;
  if (rest) words.back().resize(words.back().size() - 3);
  std::map<std::string, bool> settings;
  for (std::string s : Split(mode.settings)) {
    const bool env = s[0] == '$';
    if (env) s.erase(0, 1);
    settings[s] = env;
    if (env) fromEnvironment_.push_back(s);
  }
  size_t word = 0;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // A bare "--" is too short to name a setting and is taken as a word.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const std::string name = arg.substr(2);
      if (settings.count(name) == 0 || i + 1 >= argc) {
        std::fprintf(stderr, "yxpeer %s: no setting %s, or no value for it\n", mode.name, arg.c_str());
        return false;
      }
      // The next argument is the value whatever it looks like, even if it begins with "--".
      given_[name].push_back(argv[++i]);
    } else if (word < words.size()) {
      given_[words[word]].push_back(arg);
      // With "..." the index stays on the last name, so each further word is appended to that
      // name's list.
      if (!(rest && word + 1 == words.size())) ++word;
    } else {
      std::fprintf(stderr, "yxpeer %s: a word too many: %s\n", mode.name, arg.c_str());
      return false;
    }
  }
  if (word < required) {
    std::fprintf(stderr, "yxpeer %s: %s is missing\n", mode.name, words[word].c_str());
    return false;
  }
  return true;
}

std::string Args::FromEnvironment(const std::string &name) const {
  bool allowed = false;
  for (const std::string &s : fromEnvironment_) allowed = allowed || s == name;
  if (!allowed) return "";
  std::string var = "YXPEER_";
  // "first-id" becomes YXPEER_FIRST_ID. The cast matters because toupper is undefined for negative
  // char values.
  for (char c : name) var.push_back(c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c))));
  const char *v = std::getenv(var.c_str());
  return v != nullptr ? v : "";
}

std::string Args::Text(const std::string &name, const std::string &fallback) const {
  auto it = given_.find(name);
  // back() is valid here because Read creates an entry only by pushing a value into it. An empty
  // last value falls through to the environment, not to an earlier value.
  if (it != given_.end() && !it->second.back().empty()) return it->second.back();
  const std::string env = FromEnvironment(name);
  return env.empty() ? fallback : env;
}

long Args::Number(const std::string &name, long fallback) const {
  // Only missing or empty text yields the fallback; text that is no number gives 0 from atol.
  const std::string text = Text(name);
  return text.empty() ? fallback : std::atol(text.c_str());
}

// Tests for presence, not truth: "--quiet 0" still counts as given.
bool Args::Has(const std::string &name) const { return !Text(name).empty(); }

// Looks at the command line alone and keeps empty values, unlike Text.
std::vector<std::string> Args::All(const std::string &name) const {
  auto it = given_.find(name);
  return it == given_.end() ? std::vector<std::string>{} : it->second;
}

Request RequestOf(const CommEvent *e) {
  Request r;
  r.id = e->requestId;
  // Kept apart from dirName so that Dir() can hand back null rather than an empty name.
  r.mainDir = e->dirName == nullptr;
  if (e->dirName != nullptr) r.dirName = e->dirName;
  if (e->peerName != nullptr) r.peerName = e->peerName;
  r.code = e->code;
  // Copied by length, so zero bytes inside survive; the file fetch in cross.cpp cuts the name at
  // one.
  if (e->data != nullptr && e->length > 0)
    r.body.assign(static_cast<const char *>(e->data), size_t(e->length));
  return r;
}

std::string Printable(const std::string &s, size_t max) {
  std::string out;
  // Spaces become dots too, so the result stays one field of a printed line.
  for (size_t i = 0; i < s.size() && i < max; ++i) out.push_back(s[i] >= 0x21 && s[i] < 0x7f ? s[i] : '.');
  return out;
}

}  // namespace peer
