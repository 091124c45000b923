// Remote file names, which come from peers, resolved inside a served root.
#pragma once

#include <string>

namespace yxcli {

// An open directory inside the root and the last component of the name.
struct RootedName {
  int dirFd = -1;
  std::string leaf;
  ~RootedName();
  RootedName() = default;
  RootedName(const RootedName &) = delete;
  RootedName &operator=(const RootedName &) = delete;
};

enum class RootCheck { Ok, Refused, NotFound };

// Accepts only a relative name made of plain components ("/" or "\"
// between them; no "..", no ":", nothing empty) whose directories below
// `root` are real directories: a symbolic link anywhere on the way is
// refused. The last component is opened later with O_NOFOLLOW relative to
// `dirFd`, so a link there is refused too.
RootCheck ResolveInRoot(const std::string &root, const std::string &remote, RootedName *out,
                        std::string *why);

}  // namespace yxcli
