// The monotonic clock that the tick count and the timers share.
#pragma once

#include <cstdint>

namespace yx::plat::unix_clock {

// Nanoseconds of CLOCK_MONOTONIC (never wraps in practice).
uint64_t NowNs();
// Milliseconds of CLOCK_MONOTONIC.
inline uint64_t NowMs() { return NowNs() / 1000000u; }

// Sleeps until the monotonic clock reaches `deadlineNs` or a signal comes.
void SleepUntilNs(uint64_t deadlineNs);

}  // namespace yx::plat::unix_clock
