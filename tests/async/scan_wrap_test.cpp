// Deadlines and claims across the wrap of the tick count. The tick count
// can be started near its wrap only on Linux (YXCOMM_TICK_START): on
// Windows it is the system's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "async/pending.h"
#include "recorder.h"
#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

using asynctest::Rec;
using asynctest::RecordEvent;
using asynctest::ResponseFileBytes;
using asynctest::ResponseName;
using yxtest::TempDir;

TEST(ScanWrap, DeadlinesAndClaimsHoldAcrossTheWrapOfTheTickCount) {
  // The tick count starts here at its first use in this process.
  setenv("YXCOMM_TICK_START", "4294967000", 1);
  uint32_t start = YxHostTickCount();
  ASSERT_GE(start, 4294967000u) << "the tick count was used before this test";
  TempDir dir;
  YXCOMM comm = YxCommCreate(
      0, ("CommDir=" + dir.path() + ";AsyncRequestTimeout=1000;MessageScanTime=5").c_str());
  ASSERT_EQ(YxCommCreateSocket(comm, 1, "ME", RecordEvent), 1);
  int32_t silent = YxCommSendRequest(comm, nullptr, "NOBODY", 1, 1, "q", 1);
  int32_t answered = YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "q", 1);
  ASSERT_LT(yx::FindPending(silent)->deadline, 1000u);  // it wrapped
  auto began = std::chrono::steady_clock::now();
  // Past the wrap, then the answer is claimed and delivered.
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return YxHostTickCount() < 0x80000000u; }, 5000));
  EXPECT_EQ(Rec().Count(CE_ERROR), 0u);
  yxtest::WriteBytes(dir / ResponseName(answered),
                     ResponseFileBytes(answered, 0xFFFF, "PEER", 0, "a"));
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Rec().Count(CE_RESPONSE) == 1; }, 5000));
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Rec().Count(CE_ERROR) == 1; }, 5000));
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 900);
  EXPECT_EQ(Rec().OfKind(CE_ERROR)[0].requestId, silent);
  YxCommDestroy(comm);
}

}  // namespace
