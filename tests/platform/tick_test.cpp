// The tick count, in fresh processes so that YXCOMM_TICK_START is read at
// their first use.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "support.h"
#include "yxcomm_host.h"

namespace {

struct ProbeResult {
  bool ok = false;
  uint32_t first = 0, second = 0;
  int fires = 0;
};

ProbeResult RunProbe(const char *tickStart, uint32_t runMs) {
  yxtest::TempDir dir;
  const std::string out = dir / "out.txt";
  std::map<std::string, std::string> env;
  if (tickStart != nullptr) env["YXCOMM_TICK_START"] = tickStart;
  auto child = yxtest::Child::Start(PLATFORM_TICK_PROBE, {std::to_string(runMs)}, env, out);
  ProbeResult r;
  if (child.Wait(20000) != 0) return r;
  unsigned first = 0, second = 0;
  int fires = 0;
  r.ok = std::sscanf(yxtest::ReadText(out).c_str(), "%u %u %d", &first, &second, &fires) == 3;
  r.first = first;
  r.second = second;
  r.fires = fires;
  return r;
}

uint32_t MonotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

}  // namespace

// Started just before the wrap, the count wraps through zero and timers go
// on firing across it.
TEST(Tick, StartsFromTheEnvironmentAndWraps) {
  ProbeResult r = RunProbe("4294967000", 600);
  ASSERT_TRUE(r.ok);
  EXPECT_GE(r.first, 4294967000u);
  EXPECT_LT(r.second, r.first) << "did not wrap";
  EXPECT_GE(r.second - r.first, 600u) << "unsigned difference across the wrap";
  EXPECT_LT(r.second, 60000u);
  EXPECT_GE(r.fires, 10);
}

// Anything but a decimal number that fits 32 bits is ignored: the count is
// the monotonic clock's.
TEST(Tick, IgnoresWhatIsNotANumber) {
  for (const char *value : {"abc", "-5", "99999999999", "12x", ""}) {
    uint32_t before = MonotonicMs();
    ProbeResult r = RunProbe(value, 0);
    uint32_t after = MonotonicMs();
    ASSERT_TRUE(r.ok) << value;
    EXPECT_LE(r.first - before, after - before) << "value \"" << value << "\"";
  }
}

TEST(Tick, HostCountIsThePlatformCount) {
  uint32_t a = yx::plat::GetTickCount();
  uint32_t b = YxHostTickCount();
  uint32_t c = yx::plat::GetTickCount();
  EXPECT_LE(b - a, c - a);
}
