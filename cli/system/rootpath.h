// Remote file names, which come from peers, resolved inside a served root.
#pragma once

#include <string>
#include <vector>

#include "system/system.h"

namespace yxcli {

enum class RootCheck { Ok, Refused, NotFound };

// An open directory inside the root and the last component of the name;
// every call on it works relative to that directory, never by a path that
// could lead elsewhere meanwhile.
class RootedName {
 public:
  RootedName() = default;
  ~RootedName();
  RootedName(const RootedName &) = delete;
  RootedName &operator=(const RootedName &) = delete;

  const std::string &leaf() const { return leaf_; }
  // The leaf opened to read without waiting and never through a link
  // (ELOOP for one); -1 when it cannot be opened.
  int OpenToRead() const;
  // The facts of the leaf itself; false when it cannot be looked at.
  bool LookAt(FileFacts *out) const;
  // Creates `name` beside the leaf, new and never through a link; -1 when
  // it cannot be made.
  int CreateBeside(const std::string &name) const;
  // Renames `name`, beside the leaf, to the leaf. Without `replace` a file
  // there is never replaced (EEXIST), where the file system refuses the
  // rename that never replaces too (then a hard link is the step).
  bool PlaceAs(const std::string &name, bool replace) const;
  bool RemoveBeside(const std::string &name) const;

 private:
  friend RootCheck ResolveInRoot(const std::string &, const std::string &, RootedName *,
                                 std::string *);
  int dirFd_ = -1;
  std::string leaf_;
  // Where directories are not opened by descriptor (Windows): the path of
  // the leaf's directory, and the directories on the way, held open so
  // that none is renamed or replaced while the name is in use.
  std::string dirPath_;
  std::vector<void *> held_;
};

// Accepts only a relative name made of plain components ("/" or "\"
// between them; no "..", no ":", nothing empty) whose directories below
// `root` are real directories: a symbolic link anywhere on the way is
// refused. The last component is opened later without following a link,
// relative to the directory, so a link there is refused too.
RootCheck ResolveInRoot(const std::string &root, const std::string &remote, RootedName *out,
                        std::string *why);

// The components of a remote name as ResolveInRoot accepts them ("." left
// out), or false with *why: the rules of both systems, and then the
// system's own rule for each component (RefusedHere).
bool SplitRemoteName(const std::string &remote, std::vector<std::string> *parts,
                     std::string *why);
// What this system refuses of one component beyond the common rules (a
// name Windows would change or take for a device); empty when none.
std::string RefusedHere(const std::string &component);

}  // namespace yxcli
