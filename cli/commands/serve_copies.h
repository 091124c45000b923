// The response name a request carried, read from the carbon copy the
// library makes of it in serve's private directory.
#pragma once

#include <string>

#include "host/host.h"

namespace yxcli {

// Where the private directories go: $TMPDIR, else /tmp.
std::string CopyDirBase();
// A private directory for the copies under $TMPDIR,
// yxcomm-serve-PID-XXXXXX; "" with why when none could be made (or its
// path would not fit the configuration).
std::string MakeCopyDir(std::string *why);
// Removes the private directories that serve processes left behind when
// they were killed (SIGKILL, a crash): those under $TMPDIR of this user
// whose process is gone. Directories of live processes, of other users and
// without a process id in their name stay. Returns how many went.
size_t RemoveOrphanCopyDirs();
// Empties the directory and removes it; "" does nothing. True when it went.
bool RemoveCopyDir(const std::string &dir);

// The response name `e` carried, from its copy in `dir` (the library made
// it just before it raised the event). Every copy is removed. False when
// no copy of this request is there.
bool LearnResponseName(const std::string &dir, const Event &e, std::string *name);
// Removes every copy in `dir` (those the SLB scan makes, for instance).
void DropCopies(const std::string &dir);

}  // namespace yxcli
