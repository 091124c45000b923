/*
 * Matches names by their spelling alone, without looking at the directory.
 */
#include "rules/spared.h"

#include "rules/text.h"

namespace yxcli {

bool IsKeptForOthers(const std::string &name) {
  for (const char *kept : {"NOTIFY.YX", "YXKSNW"})
    if (EqualNoCase(name, kept)) return true;
  return false;
}

bool IsSpared(const std::string &name) {
  if (IsKeptForOthers(name)) return true;
  // "a.slb" is spared, "a.b.slb" is not: its text is "b.slb".
  size_t dot = name.find('.');
  return dot != std::string::npos && EqualNoCase(name.substr(dot + 1), "SLB");
}

}  // namespace yxcli
