// Directory probe and directory cleanup.
#pragma once

#include <cstdint>

namespace yx {

struct ProbeResult {
  int32_t status;  // 0 all passed; 1 create, 2 rename, 3 delete failed
  // The failing step's number, as the system's own calls for that step
  // report it: for the create (1), the system's own code of the failure
  // (LastSystemError(): the errno value on Linux, the system error code on
  // Windows); for the rename (2) and the delete (3), the errno value on
  // every system, as the run-time library gives it. 0 when all passed.
  int32_t detail;
};

// Where and why the probe stopped, beside its result: what a host needs to
// report the failure without probing again.
struct ProbeFinding {
  ProbeResult result;
  // The failing step's cause as an errno value, the same on every system
  // (result.detail is the system's own code where the create failed); 0
  // when all passed.
  int32_t cause;
  const char *dirName;  // the failing directory's name; null for the main one
  const char *dirPath;  // its path as the library holds it; null when all passed
};

ProbeResult Check();
ProbeFinding CheckFinding();
// Probes one directory; the failing step's errno value in *cause (0 when
// all passed).
ProbeResult ProbeDirectory(const char *dirPath, int32_t *cause);
void CommDirCleanup();
void CleanDirectory(const char *dirPath);
// True when the cleanup spares a file of this name.
bool IsSparedName(const char *name);

}  // namespace yx
