// The wait dialog's timing, seen through the platform layer's system-call
// table: every claim attempt is noted with the library's own tick count.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blk_host.h"
#include "blocking/waitdlg.h"
#include "platform/unix/syscalls.h"
#include "support.h"

using namespace blk;
using yxtest::TempDir;
namespace sys = yx::plat::unix_sys;

namespace {

// 'A' for a claim attempt, 'Q' for a question, in the order they came.
std::string g_sequence;
std::vector<uint32_t> g_attempts;

bool EndsWith(const char *s, const char *suffix) {
  const size_t n = std::strlen(s), m = std::strlen(suffix);
  return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

int RecordingRenameat2(int fromDir, const char *from, int toDir, const char *to,
                       unsigned int flags) {
  if (EndsWith(to, ".@@@")) {
    g_attempts.push_back(YxHostTickCount());
    g_sequence += 'A';
  }
  return sys::RealSyscalls().renameat2(fromDir, from, toDir, to, flags);
}

class Wait : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sequence.clear();
    g_attempts.clear();
    sys::Sys().renameat2 = RecordingRenameat2;
  }
  void TearDown() override { sys::Sys() = sys::RealSyscalls(); }

  // A blocking request nobody answers; the handler notes each question.
  Call Unanswered(const std::string &config) {
    OpenHost(dir_.path(), config);
    g_onPrompt = [](const Prompt &) { g_sequence += 'Q'; };
    Buffer buf(8);
    return Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);
  }

  TempDir dir_;
};

double Ratio(uint32_t a, uint32_t b) { return b == 0 ? 0.0 : double(a) / double(b); }

}  // namespace

TEST(WaitInterval, DoublesAndHoldsAtTheLargestPeriod) {
  struct {
    uint32_t in, out;
  } cases[] = {{0, 0},
               {1, 2},
               {500, 1000},
               {0x7FFFFFFFu, 0xFFFFFFFEu},
               {0x80000000u, 0xFFFFFFFFu},
               {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (auto &c : cases) EXPECT_EQ(yx::NextWaitInterval(c.in), c.out) << c.in;
}

TEST_F(Wait, AttemptsComeAtDoublingIntervalsAndTheQuestionAfterTheNextTicksAttempt) {
  // Attempts at about 1, 3, 7 and 15 times the period; the fourth, past the
  // deadline, finds nothing and asks in the same tick.
  Call c = Unanswered("BlockingMessageScanTime=100;BlockingRequestTimeout=1400;AsyncRequestTimeout=60000");
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(g_sequence, "AAAAQ");
  ASSERT_EQ(g_attempts.size(), 4u);
  ASSERT_EQ(g_prompts.size(), 1u);
  const uint32_t d1 = g_attempts[1] - g_attempts[0];
  const uint32_t d2 = g_attempts[2] - g_attempts[1];
  const uint32_t d3 = g_attempts[3] - g_attempts[2];
  EXPECT_GT(Ratio(d2, d1), 1.5) << d1 << " " << d2;
  EXPECT_LT(Ratio(d2, d1), 2.6) << d1 << " " << d2;
  EXPECT_GT(Ratio(d3, d2), 1.5) << d2 << " " << d3;
  EXPECT_LT(Ratio(d3, d2), 2.6) << d2 << " " << d3;
  EXPECT_LT(g_prompts[0].tick - g_attempts[3], d1) << "the question belongs to the fourth tick";
}

// A tick that comes after the deadline (at a zero timeout every tick does,
// as the first tick of a wait whose window was slow to make) claims before
// it judges the deadline: a part that lies there is taken without a
// question, and only a tick that finds none asks.
struct ZeroTimeoutCase {
  const char *name;
  bool partThere;
  int32_t result;
  const char *sequence;
};

class ZeroTimeout : public Wait, public ::testing::WithParamInterface<ZeroTimeoutCase> {};

TEST_P(ZeroTimeout, ClaimsBeforeItAsks) {
  const ZeroTimeoutCase t = GetParam();
  if (t.partThere) Publish(dir_ / ResponseName(777), ResponseBytes(777, true, 4, "came"));
  Call c = Unanswered("FirstRequestId=777;BlockingMessageScanTime=20;BlockingRequestTimeout=0;"
                      "AsyncRequestTimeout=60000");
  EXPECT_EQ(c.result, t.result);
  EXPECT_EQ(g_sequence, t.sequence);
  if (t.partThere) {
    EXPECT_EQ(c.length, 6);
    EXPECT_TRUE(g_prompts.empty()) << g_prompts[0].text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroTimeout,
    ::testing::Values(ZeroTimeoutCase{"PartThere", true, 1, "A"},
                      ZeroTimeoutCase{"NoPart", false, 0, "AQ"}),
    [](const ::testing::TestParamInfo<ZeroTimeoutCase> &p) { return std::string(p.param.name); });

TEST_F(Wait, ZeroPeriodPollsAtTheShortestPeriodWithoutDoubling) {
  // Doubling from 1 ms would make at most 7 attempts in 100 ms.
  Call c = Unanswered("BlockingMessageScanTime=0;BlockingRequestTimeout=100;AsyncRequestTimeout=60000");
  EXPECT_EQ(c.result, 0);
  EXPECT_GE(g_attempts.size(), 20u);
  EXPECT_EQ(g_sequence.back(), 'Q');
}

TEST_F(Wait, RetryClaimsInTheSameTickAndAsksAgainOnlyAfterTheTimeout) {
  OpenHost(dir_.path(), "BlockingMessageScanTime=20;BlockingRequestTimeout=200;AsyncRequestTimeout=60000");
  g_onPrompt = [](const Prompt &) { g_sequence += 'Q'; };
  g_answers = {YX_IDRETRY};  // then Cancel
  Buffer buf(8);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);
  EXPECT_EQ(c.result, 0);
  // Ticks at about 20, 60, 140, 300 (past the deadline: claim, ask, Retry,
  // claim), then 620 (past the new deadline: claim, ask, Cancel).
  EXPECT_EQ(g_sequence, "AAAAQAAQ");
  ASSERT_EQ(g_prompts.size(), 2u);
  EXPECT_GE(g_prompts[1].tick - g_prompts[0].tick, 200u);
}

TEST(WaitWrap, DeadlineHoldsAcrossTheWrapOfTheTickCount) {
  ASSERT_EQ(setenv("YXCOMM_TICK_START", std::to_string(0xFFFFFFFFu - 150).c_str(), 1), 0);
  ASSERT_GT(YxHostTickCount(), 0xFFFFFFFFu - 1000);
  TempDir dir;
  OpenHost(dir.path(), "BlockingMessageScanTime=20;BlockingRequestTimeout=2000;AsyncRequestTimeout=60000");
  HandPeer peer(dir.path(), "PEER", {{2, "late", 400}});
  Buffer buf(16);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(buf.Placed(c.length), std::string("\x02\x00late", 6));
  EXPECT_TRUE(g_prompts.empty());
  EXPECT_LT(YxHostTickCount(), 100000u);  // the count did wrap meanwhile
}

// A fetch whose local file cannot be written whole is not reported as a
// success.
namespace {
int g_localFd = -1;
int OpenNotingLocal(const char *path, int flags, mode_t mode) {
  int fd = sys::RealSyscalls().open(path, flags, mode);
  if (fd >= 0 && EndsWith(path, "/local.bin")) g_localFd = fd;
  return fd;
}
ssize_t WriteFailingLocal(int fd, const void *buffer, size_t count) {
  if (fd == g_localFd) {
    errno = ENOSPC;
    return -1;
  }
  return sys::RealSyscalls().write(fd, buffer, count);
}
}  // namespace

TEST(FetchLocalFile, FailedWriteReportsTheFileAsNotMade) {
  TempDir dir;
  OpenHost(dir.path(), "BlockingMessageScanTime=10;BlockingRequestTimeout=20000;AsyncRequestTimeout=60000");
  HandPeer peer(dir.path(), "PEER", {{0, "content"}, {0, std::string("\0\0more", 6)}});
  sys::Sys().open = OpenNotingLocal;
  sys::Sys().write = WriteFailingLocal;
  const std::string body = FetchBody("r", "local.bin");
  Buffer buf(16);
  Call c = Blocking(nullptr, "PEER", 0, RC_FILE_FETCH, body.data(), 0, buf);
  sys::Sys() = sys::RealSyscalls();
  EXPECT_EQ(c.result, 1);
  EXPECT_NE(g_localFd, -1);
  // Both parts say so: the content of the second would have a hole.
  EXPECT_EQ(Hex(buf.Placed(c.length)), "66666666");
}

// A claim that cannot be opened: the user is told, the file stays under
// its claim name, and only Cancel ends the wait.
namespace {
int OpenRefusingClaims(const char *path, int flags, mode_t mode) {
  if (EndsWith(path, ".@@@")) {
    errno = EACCES;
    return -1;
  }
  return sys::RealSyscalls().open(path, flags, mode);
}
}  // namespace

TEST(WaitClaim, UnopenableClaimIsReportedAndNeverTakenForAPart) {
  TempDir dir;
  OpenHost(dir.path(), "BlockingMessageScanTime=10;BlockingRequestTimeout=300;AsyncRequestTimeout=60000");
  HandPeer peer(dir.path(), "PEER", {{1, "part"}});
  sys::Sys().open = OpenRefusingClaims;
  Buffer buf(16);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);
  sys::Sys() = sys::RealSyscalls();

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.length, 0);
  ASSERT_EQ(g_prompts.size(), 2u);
  EXPECT_EQ(g_prompts[0].text, "Internal error !!!");
  EXPECT_EQ(g_prompts[0].caption, "Communication error");
  EXPECT_EQ(g_prompts[0].buttons, uint32_t(YX_MB_OK));
  EXPECT_EQ(g_prompts[1].text, "No response from workstation");
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"00000001.@@@"});
}
