// What a listing by pattern gives, for the tests of FindFirst and FindNext.
#pragma once

#include <set>
#include <string>

#include "platform/platform.h"

namespace yxtest {

// The names FindFirst and FindNext give for `pattern`; those that are
// directories also in *dirs unless it is null.
inline std::set<std::string> List(const std::string &pattern,
                                  std::set<std::string> *dirs = nullptr) {
  std::set<std::string> names;
  yx::plat::FindEntry e{};
  yx::plat::Find f = yx::plat::FindFirst(pattern.c_str(), &e);
  if (f == nullptr) return names;
  do {
    names.insert(e.name);
    if (dirs != nullptr && e.isDirectory) dirs->insert(e.name);
  } while (yx::plat::FindNext(f, &e));
  yx::plat::FindClose(f);
  return names;
}

}  // namespace yxtest
