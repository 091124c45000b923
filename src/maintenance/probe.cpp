// The directory probe: create, rename and delete a test file in every
// communication directory, stopping at the first that fails.
#include <cerrno>
#include <cstdio>

#include "files/msgfile.h"
#include "core/dirtable.h"
#include "maintenance/maintenance.h"
#include "platform/platform.h"

namespace yx {

ProbeResult ProbeDirectory(const char *dirPath, int32_t *cause) {
  int32_t &why = *cause;
  why = 0;
  // An empty path would probe the root of the file system: it counts as a
  // directory that cannot be reached.
  if (dirPath == nullptr || *dirPath == '\0') {
    why = ENOENT;
    return {1, static_cast<int32_t>(plat::ErrorNotFound())};
  }

  // The separator goes in whatever the path ends with. The number is this
  // process's own, not the tick: two probes of one directory in one
  // millisecond, by two processes, would otherwise take each other's file.
  char first[kPathSize];
  const int n = std::snprintf(first, sizeof first, "%s%c%08lx.tst", dirPath, plat::kPathSep,
                              static_cast<unsigned long>(NextOwnNumber()));
  // A cut name would be a file of another directory: too long is a failed create.
  if (n < 0 || static_cast<size_t>(n) >= sizeof first) {
    why = ENAMETOOLONG;
    return {1, static_cast<int32_t>(plat::ErrorNameTooLong())};
  }

  // The create reports the system's own code, as the system's create does;
  // the rename and the removal the run time's errno.
  const plat::File f = plat::OpenCreate(first);
  if (f == plat::kNoFile) {
    why = plat::LastError();
    return {1, static_cast<int32_t>(plat::LastSystemError())};
  }
  plat::Close(f);

  char second[kPathSize];
  ReplaceExtension(first, ".qqq", second, sizeof second);  // same length: it fits
  if (plat::RenameNoReplace(first, second) != 0) {
    why = plat::LastError();
    return {2, why};
  }
  if (plat::RemoveFile(second) != 0) {
    why = plat::LastError();
    return {3, why};
  }
  return {0, 0};
}

ProbeFinding CheckFinding() {
  ProbeFinding finding{{0, 0}, 0, nullptr, nullptr};
  ForEachCommDir([&finding](const char *name, const char *path) {
    finding.result = ProbeDirectory(path, &finding.cause);
    if (finding.result.status == 0) return false;
    finding.dirName = name;
    finding.dirPath = path;
    return true;
  });
  return finding;
}

ProbeResult Check() { return CheckFinding().result; }

}  // namespace yx
