// Directory probe and directory cleanup.
#pragma once

#include <cstdint>

namespace yx {

struct ProbeResult {
  int32_t status;  // 0 all passed; 1 create, 2 rename, 3 delete failed
  int32_t detail;  // the failing operation's error code
};

// Where and why the probe stopped, beside its result: what a host needs to
// report the failure without probing again.
struct ProbeFinding {
  ProbeResult result;
  // The failing step's cause as an errno value, the same on every system
  // (result.detail is the platform's own number); 0 when all passed.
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
