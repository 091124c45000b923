// Tick count: CLOCK_MONOTONIC in milliseconds, cut to 32 bits so that it
// wraps as the Windows one does. YXCOMM_TICK_START lets a test start it just
// before the wrap.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/platform.h"
#include "platform/unix/clock.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {
namespace unix_clock {

uint64_t NowNs() {
  struct timespec ts {};
  if (unix_sys::Sys().clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepUntilNs(uint64_t deadlineNs) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000u);
  ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000u);
  // An interruption simply ends the sleep early; the callers look again.
  unix_sys::Sys().clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

}  // namespace unix_clock

namespace {

// Reads YXCOMM_TICK_START: a decimal number that fits 32 bits, nothing else.
bool StartFromEnvironment(uint32_t *start) {
  const char *text = std::getenv("YXCOMM_TICK_START");
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) return false;
  *start = static_cast<uint32_t>(value);
  return true;
}

struct TickOrigin {
  uint64_t baseMs = 0;  // clock reading that maps to `start`
  uint32_t start = 0;
};

const TickOrigin &Origin() {
  // A function-local static: initialised once, safely, on first use from
  // any thread.
  static const TickOrigin origin = [] {
    TickOrigin o;
    uint32_t start = 0;
    if (StartFromEnvironment(&start)) {
      o.baseMs = unix_clock::NowMs();
      o.start = start;
    }
    return o;
  }();
  return origin;
}

}  // namespace

uint32_t GetTickCount() {
  const TickOrigin &o = Origin();
  return static_cast<uint32_t>(unix_clock::NowMs() - o.baseMs) + o.start;
}

}  // namespace yx::plat
