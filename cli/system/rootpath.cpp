// The common rules of a remote name's components, before either system
// looks at what the name leads to.
#include "system/rootpath.h"

namespace yxcli {

bool SplitRemoteName(const std::string &remote, std::vector<std::string> *parts,
                     std::string *why) {
  if (remote.empty()) {
    *why = "empty name";
    return false;
  }
  if (remote[0] == '/' || remote[0] == '\\') {
    *why = "absolute path";
    return false;
  }
  // "C:x" names the current directory of drive C, "a:b" a stream of a.
  if (remote.find(':') != std::string::npos) {
    *why = "drive or stream name";
    return false;
  }
  std::string cur;
  for (char c : remote + "/") {
    if (c != '/' && c != '\\') {
      cur.push_back(c);
      continue;
    }
    // A trailing separator makes the last component empty: refused here.
    if (cur.empty()) {
      *why = "empty path component";
      return false;
    }
    if (cur == "..") {
      *why = "\"..\" in the name";
      return false;
    }
    if (cur != ".") {
      *why = RefusedHere(cur);
      if (!why->empty()) return false;
      parts->push_back(cur);
    }
    cur.clear();
  }
  if (parts->empty()) {
    *why = "no file name";
    return false;
  }
  return true;
}

}  // namespace yxcli
