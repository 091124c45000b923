// Prints the tick count at its first use, runs the loop with a 10 ms timer
// for the number of milliseconds given, then prints the tick count again
// and how often the timer ran: "first second fires".
#include <cstdio>
#include <cstdlib>

#include "yxcomm_host.h"

namespace {
int g_fires = 0;
void YXAPI Count(uint32_t, void *) { ++g_fires; }
}  // namespace

int main(int argc, char **argv) {
  const uint32_t runMs = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 0;
  const uint32_t first = YxHostTickCount();
  if (YxHostSetTimer(10, Count, nullptr) == 0) return 3;
  YxHostRunFor(runMs);
  const uint32_t second = YxHostTickCount();
  std::printf("%u %u %d\n", first, second, g_fires);
  return 0;
}
