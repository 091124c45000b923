// Directory probe and directory cleanup.
#pragma once

#include <cstdint>

namespace yx {

struct ProbeResult {
  int32_t status;  // 0 all passed; 1 create, 2 rename, 3 delete failed
  int32_t detail;  // the failing operation's error code
};

ProbeResult Check();
ProbeResult ProbeDirectory(const char *dirPath);
void CommDirCleanup();
void CleanDirectory(const char *dirPath);
// True when the cleanup spares a file of this name.
bool IsSparedName(const char *name);

}  // namespace yx
