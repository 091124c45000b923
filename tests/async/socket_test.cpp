// The socket: name and id, the one scan timer, the handles that share one
// state, and the events' fixed fields.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "async/scan.h"
#include "async/socket.h"
#include "recorder.h"
#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

using asynctest::Rec;
using asynctest::RecordEvent;
using yxtest::TempDir;

// Builds the settings string for one fresh directory; with the default it ends in
// "MessageScanTime=5". The 60000 ms timeout far outlasts these tests, so a request nobody answers
// stays pending instead of raising an error midway.
std::string Config(const TempDir &dir, int scanMs = 5) {
  return "CommDir=" + dir.path() + ";AsyncRequestTimeout=60000;MessageScanTime=" +
         std::to_string(scanMs);
}

TEST(Socket, NameIsCutToSixAndCopiedAsStrncpyDoes) {
  TempDir dir;
  YXCOMM comm = YxCommCreate(0, Config(dir).c_str());
  ASSERT_NE(comm, nullptr);
  char buffer[16];
  // Filling with 'x' makes every byte the call leaves alone visible, so a missing terminator or a
  // write past the given size shows up.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(YxCommGetSocketName(comm, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "");  // empty before CreateSocket

  EXPECT_EQ(YxCommCreateSocket(comm, 7, "ABCDEFGH", RecordEvent), 1);
  struct Case {
    int32_t size;
    std::string expect;  // the bytes written; the rest stays 'x'
  } cases[] = {
      {0, ""},
      {3, "ABC"},                              // no terminator
      {6, "ABCDEF"},                           // the name's length: still none
      {7, std::string("ABCDEF\0", 7)},         // terminated
      {10, std::string("ABCDEF\0\0\0\0", 10)}, // the rest zero-filled
  };
  for (const Case &c : cases) {
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(YxCommGetSocketName(comm, buffer, c.size), 1) << c.size;
    // Built from pointer and length, so the zeros take part in the comparison: size 10 must give
    // six letters and four zeros, which a C string comparison would not see.
    EXPECT_EQ(std::string(buffer, size_t(c.size)), c.expect) << c.size;
    // The largest size is 10 and the buffer holds 16, so this index stays in bounds. For size 0 it
    // checks that the first byte was not touched.
    EXPECT_EQ(buffer[c.size], 'x') << "wrote past " << c.size;
  }
  YxCommDestroy(comm);
}

TEST(Socket, TwoHandlesShareOneStateAndDestroyingOneClearsNothing) {
  TempDir dir;
  YXCOMM first = YxCommCreate(0, Config(dir).c_str());
  YXCOMM second = YxCommCreate(0, Config(dir).c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(YxCommCreateSocket(first, 1, "ONE", RecordEvent), 1);
  char name[8] = {};
  // Eight bytes hold the longest name, six characters, and its terminator, so the result can be
  // compared as a C string.
  YxCommGetSocketName(second, name, sizeof name);
  EXPECT_STREQ(name, "ONE");

  int32_t id = YxCommSendRequest(first, nullptr, "PEER", 1, 5, "x", 1);
  ASSERT_EQ(id, 1);
  // Sent through one handle and asked through the other: the pending requests are shared, not just
  // the socket's name.
  EXPECT_EQ(YxCommIsRequestPending(second, id), 1);
  YxCommDestroy(first);
  YxCommDestroy(nullptr);  // no effect
  EXPECT_EQ(YxCommIsRequestPending(second, id), 1);
  YxCommGetSocketName(second, name, sizeof name);
  EXPECT_STREQ(name, "ONE");
  // The timer still runs for the live handle.
  Rec().Clear();
  // Events recorded before the destroy were cleared, so these two idle events must come from
  // cycles run after the first handle was gone.
  EXPECT_TRUE(yxtest::RunLoopUntil([] { return Rec().Count(CE_IDLE) >= 2; }, 5000));
  YxCommDestroy(second);
}

TEST(Socket, SecondCreateSocketRearmsTheOneTimer) {
  TempDir dir;
  YXCOMM comm = YxCommCreate(0, Config(dir, 20).c_str());
  ASSERT_EQ(YxCommCreateSocket(comm, 1, "ONE", RecordEvent), 1);
  ASSERT_EQ(YxCommCreateSocket(comm, 2, "TWO", RecordEvent), 1);
  ASSERT_EQ(YxCommCreateSocket(comm, 3, "THREE", RecordEvent), 1);
  Rec().Clear();
  const auto start = std::chrono::steady_clock::now();
  // At one cycle per 20 ms, 25 idle events take about 500 ms, and the bound below is then 500 / 20
  // + 2 = 27. Three timers would get there in about 170 ms, where the bound is only 10, so the
  // check would fail.
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Rec().Count(CE_IDLE) >= 25; }, 10000));
  const long elapsed = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
  // One timer of 20 ms gives at most a cycle per 20 ms; three would give
  // three. A loaded machine gives fewer, never more.
  EXPECT_LE(long(Rec().Count(CE_IDLE)), elapsed / 20 + 2) << elapsed << " ms";
  YxCommDestroy(comm);
}

TEST(Socket, DestroyingTheLastHandleStopsTheScanTimer) {
  TempDir dir;
  YXCOMM comm = YxCommCreate(0, Config(dir).c_str());
  ASSERT_EQ(YxCommCreateSocket(comm, 1, "ONE", RecordEvent), 1);
  // Shows that the timer was running; without this, the silence after the destroy would prove
  // nothing.
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Rec().Count(CE_IDLE) >= 1; }, 5000));
  YxCommDestroy(comm);
  Rec().Clear();
  // Twenty periods of 5 ms: a timer still alive would have fired many times.
  yxtest::RunLoopFor(100);
  EXPECT_EQ(Rec().events.size(), 0u);
}

TEST(Socket, IdleAndSlbCarryNoSocketWhileRequestResponseAndErrorCarryItZeroExtended) {
  TempDir dir;
  YXCOMM comm = YxCommCreate(
      0, ("CommDir=" + dir.path() + ";AsyncRequestTimeout=-1;MessageScanTime=5").c_str());
  Rec().comm = comm;
  // 0x1FFFF keeps 0xFFFF, which must be reported as 65535; a sign-extended 16-bit value would come
  // out as -1 instead.
  ASSERT_EQ(YxCommCreateSocket(comm, 0x1FFFF, "SOCK", RecordEvent), 1);  // low 16 bits
  yxtest::WriteBytes(dir / "SOCK", asynctest::RequestFileBytes(9, "00000009.rsp", "P", 1, "q"));
  yxtest::WriteText(dir / "ABCDEF.slb", "");
  int32_t answered = YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "a", 1);
  int32_t failing = YxCommSendRequest(comm, nullptr, "NOBODY", 1, 1, "b", 1);
  // Written only after the send, because both the file's name and its contents carry the id that
  // the send returned.
  yxtest::WriteBytes(dir / asynctest::ResponseName(answered),
                     asynctest::ResponseFileBytes(answered, 0xFFFF, "PEER", 0, "r"));
  // Twenty direct cycles: the SLB scan comes with the twentieth.
  for (int i = 0; i < 20; ++i) yx::ScanTick();

  auto requests = Rec().OfKind(CE_REQUEST);
  auto responses = Rec().OfKind(CE_RESPONSE);
  auto errors = Rec().OfKind(CE_ERROR);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(responses.size(), 1u);
  ASSERT_EQ(errors.size(), 1u);
  for (const auto &e : {requests[0], responses[0], errors[0]}) {
    EXPECT_EQ(e.socketId, 65535u) << e.kind;
    EXPECT_EQ(e.socketName, "SOCK") << e.kind;
    EXPECT_EQ(e.inCallback, 1) << e.kind;
  }
  // The single error belongs to the request for NOBODY, so the answered one did not fail as well.
  EXPECT_EQ(errors[0].requestId, failing);
  auto idles = Rec().OfKind(CE_IDLE);
  // One idle event per direct cycle. The host loop is not run in this test, so the count is exact.
  ASSERT_EQ(idles.size(), 20u);
  for (const auto &e : idles) {
    EXPECT_EQ(e.socketId, 0u);
    EXPECT_EQ(e.socketName, "");
    EXPECT_EQ(e.requestId, 0);
    EXPECT_FALSE(e.dirNameNull);  // an empty text, not null
    EXPECT_EQ(e.dirName, "");
    EXPECT_EQ(e.peerName, "");
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.length, 0);
    EXPECT_TRUE(e.zeroAfterData);
    EXPECT_EQ(e.lastPart, 1u);
    EXPECT_EQ(e.inCallback, 1);
  }
  auto slbs = Rec().OfKind(CE_SLB);
  ASSERT_EQ(slbs.size(), 1u);
  EXPECT_EQ(slbs[0].socketId, 0u);
  EXPECT_EQ(slbs[0].socketName, "");
  EXPECT_EQ(slbs[0].inCallback, 1);
  // Each event checked above saw 1 from inside its callback; once the cycles have returned, the
  // state must be back to 0.
  EXPECT_EQ(YxCommIsInCallback(comm), 0);
  YxCommDestroy(comm);
}

}  // namespace
