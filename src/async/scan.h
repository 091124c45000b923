// The scan cycle that moves every asynchronous exchange forward.
#pragma once

#include <cstdint>

namespace yx {

// One cycle; the scan timer's procedure.
void ScanTick();

// Id of the request a blocking call waits for; 0 when none waits. While it
// is set every cycle returns at once.
int32_t BlockingRequestId();
void SetBlockingRequestId(int32_t id);

// Deadlines compare by the signed difference of the two ticks, so they hold
// across the wrap of the tick count.
inline bool TickPassed(uint32_t now, uint32_t deadline) {
  return static_cast<int32_t>(now - deadline) > 0;
}

// Reports the SLB files of one directory (inside the cycle's SLB scan).
void ScanSlbFiles(const char *dirName, const char *dirPath);

}  // namespace yx
