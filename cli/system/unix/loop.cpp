// The loop is the library's own host loop.
#include <map>

#include "system/system.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

// What each timer runs, by the library's timer id; changed and read on the
// main thread only.
std::map<uint32_t, void (*)()> g_ticks;

void YXAPI OnTimer(uint32_t timer, void *) {
  auto it = g_ticks.find(timer);
  if (it != g_ticks.end()) it->second();
}

}  // namespace

void RunLoopFor(uint32_t ms) { YxHostRunFor(ms); }

void RunLoopOnce(uint32_t ms) { YxHostRunOnce(ms); }

void EndTurn() { YxHostQuit(1); }

uint32_t SetLoopTimer(uint32_t periodMs, void (*tick)()) {
  const uint32_t timer = YxHostSetTimer(periodMs, OnTimer, nullptr);
  if (timer) g_ticks[timer] = tick;
  return timer;
}

void KillLoopTimer(uint32_t timer) {
  YxHostKillTimer(timer);
  g_ticks.erase(timer);
}

}  // namespace yxcli
