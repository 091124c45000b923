// The scan cycle that moves every asynchronous exchange forward.
#pragma once

#include <cstdint>

namespace yx {

struct PendingRequest;

// One cycle; the scan timer's procedure.
void ScanTick();
// One cycle for a change wake: as ScanTick, but no CE_IDLE and no counting
// toward the SLB scan, so those keep the timer's cadence. While a blocking
// call waits, it hands the wake to that wait instead (SetBlockingWake), and
// the cycle of what the wake told runs once the call has returned.
void ScanWake();
// The next request intake starts at the main directory again, as at load.
void RestartIntake();
// What a change wake does while a blocking call waits; null for nothing.
void SetBlockingWake(void (*onWake)());

// Id of the request a blocking call waits for; 0 when none waits. While it
// is set every cycle returns at once; setting it back to 0 after a wake came
// meanwhile asks for a wake (PostWake), so that the changes told during the
// call are looked at as soon as the host's loop runs.
int32_t BlockingRequestId();
void SetBlockingRequestId(int32_t id);

// Deadlines compare by the signed difference of the two ticks, so they hold
// across the wrap of the tick count.
inline bool TickPassed(uint32_t now, uint32_t deadline) {
  return static_cast<int32_t>(now - deadline) > 0;
}

// The texts of the CE_ERROR that ends a request: no part came in time, or
// its directory became unreachable. The event's length counts the zero.
inline constexpr char kTimeoutText[] = "COMMERR:Timeout";
inline constexpr char kNetworkErrorText[] = "COMMERR:Network error";

// Reports the SLB files of one directory (inside the cycle's SLB scan).
void ScanSlbFiles(const char *dirName, const char *dirPath);

}  // namespace yx
