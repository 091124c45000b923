/*
 * Runs the host loop in short slices until a test's condition holds or time runs out.
 */
#include <chrono>

#include "support.h"
#include "yxcomm_host.h"

namespace yxtest {

bool RunLoopUntil(const std::function<bool()> &done, uint32_t timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // Asked once more, so a success at the deadline counts.
    if (std::chrono::steady_clock::now() >= end) return done();
    YxHostRunFor(2);
  }
  return true;
}

void RunLoopFor(uint32_t ms) { YxHostRunFor(ms); }

}  // namespace yxtest
