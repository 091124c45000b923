// The per-thread message loop: where timers run, how often, nesting, kills
// from inside procedures, quit, and that waiting sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support.h"
#include "test_util.h"
#include "yxcomm_host.h"

namespace plat = yx::plat;

namespace {

struct Counter {
  int calls = 0;
  uint32_t lastId = 0;
};

void YXAPI CountProc(uint32_t id, void *context) {
  auto *c = static_cast<Counter *>(context);
  ++c->calls;
  c->lastId = id;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(Loop, TimerRunsOnlyInsideTheLoopAndOncePerPass) {
  Counter a, b;
  uint32_t ida = YxHostSetTimer(1, CountProc, &a);
  uint32_t idb = YxHostSetTimer(0, CountProc, &b);  // 0 = shortest period
  ASSERT_NE(ida, 0u);
  ASSERT_NE(idb, 0u);
  ASSERT_NE(ida, idb);
  SleepMs(30);
  EXPECT_EQ(a.calls, 0) << "a timer must not run outside the loop";
  EXPECT_EQ(YxHostRunFor(0), 1);
  // One pass over what is due: each due timer once, however long it waited.
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(a.lastId, ida);
  EXPECT_EQ(b.lastId, idb);
  EXPECT_TRUE(yxtest::RunLoopUntil([&] { return a.calls >= 3 && b.calls >= 3; }, 5000));
  EXPECT_EQ(YxHostKillTimer(ida), 1);
  EXPECT_EQ(YxHostKillTimer(ida), 0);
  EXPECT_EQ(YxHostKillTimer(idb), 1);
  int before = a.calls + b.calls;
  YxHostRunFor(20);
  EXPECT_EQ(a.calls + b.calls, before);
}

TEST(Loop, RunOnceReturnsAfterThePassThatDispatchedAndAtItsTimeWithNothing) {
  using Clock = std::chrono::steady_clock;
  Counter c;
  uint32_t id = YxHostSetTimer(30, CountProc, &c);
  ASSERT_NE(id, 0u);
  auto t0 = Clock::now();
  EXPECT_EQ(YxHostRunOnce(5000), 1);
  EXPECT_EQ(c.calls, 1);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000)) << "it waited for its time";
  ASSERT_EQ(YxHostKillTimer(id), 1);
  t0 = Clock::now();
  EXPECT_EQ(YxHostRunOnce(20), 1);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
  YxHostQuit(7);
  EXPECT_EQ(YxHostRunOnce(1000), 0);
  EXPECT_EQ(YxHostRunOnce(0), 1) << "the quit is consumed";
}

TEST(Loop, RefusesTimerWithoutProcedure) {
  EXPECT_EQ(YxHostSetTimer(10, nullptr, nullptr), 0u);
  EXPECT_EQ(YxHostKillTimer(0), 0);
}

TEST(Loop, TimersBelongToTheirThread) {
  Counter mine;
  uint32_t id = YxHostSetTimer(1, CountProc, &mine);
  ASSERT_NE(id, 0u);
  std::atomic<int> otherCalls{0};
  int killedFromOther = -1;
  std::thread other([&] {
    Counter theirs;
    uint32_t theirId = YxHostSetTimer(1, CountProc, &theirs);
    yxtest::RunLoopUntil([&] { return theirs.calls >= 3; }, 5000);
    otherCalls = theirs.calls;
    killedFromOther = YxHostKillTimer(id);  // not this thread's timer
    YxHostKillTimer(theirId);
  });
  other.join();
  EXPECT_GE(otherCalls.load(), 3);
  EXPECT_EQ(killedFromOther, 0);
  EXPECT_EQ(mine.calls, 0) << "another thread's loop ran this thread's timer";
  EXPECT_TRUE(yxtest::RunLoopUntil([&] { return mine.calls >= 1; }, 5000));
  EXPECT_EQ(YxHostKillTimer(id), 1);
}

// A procedure that outlasts its period does not leave a burst of ticks
// behind: the next due time is set when its message is taken, so starts of
// consecutive calls are a full period apart.
TEST(Loop, SlowProcedureDoesNotPileUpTicks) {
  struct State {
    std::vector<uint32_t> starts;
  } s;
  constexpr uint32_t kPeriod = 20;
  auto proc = [](uint32_t, void *context) {
    auto *st = static_cast<State *>(context);
    st->starts.push_back(plat::GetTickCount());
    if (st->starts.size() == 1) SleepMs(150);  // seven periods and more
  };
  uint32_t id = YxHostSetTimer(kPeriod, proc, &s);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(yxtest::RunLoopUntil([&] { return s.starts.size() >= 5; }, 10000));
  YxHostKillTimer(id);
  // The seven periods missed during the slow call are not made up: the tick
  // due during it comes once, then the timer starts afresh.
  EXPECT_GE(s.starts[1] - s.starts[0], 150u);
  EXPECT_GE(s.starts[2] - s.starts[1], kPeriod - 1) << "the missed ticks came in a burst";
  // Later ticks keep their cadence: one taken late may be followed closely
  // by the next on time, but never two in one period.
  for (size_t i = 3; i < s.starts.size(); ++i)
    EXPECT_GE(s.starts[i] - s.starts[i - 2], kPeriod - 1) << "calls " << i - 1 << " and " << i;
}

namespace {

struct Nesting {
  uint32_t outerId = 0, otherId = 0;
  int depth = 0;
  int outerCalls = 0, outerNestedCalls = 0, otherNestedCalls = 0;
  int outerCallsAtKill = -1, otherCallsAfterKill = 0;
  int killOuterResult = -1;
};

void YXAPI OuterProc(uint32_t, void *context) {
  auto *n = static_cast<Nesting *>(context);
  ++n->outerCalls;
  if (n->depth > 0) {
    ++n->outerNestedCalls;
    return;
  }
  if (n->outerCalls > 1) return;
  ++n->depth;
  // Dispatching inside the procedure lets timers run nested, this one too.
  yxtest::RunLoopUntil([&] { return n->otherCallsAfterKill >= 3; }, 5000);
  --n->depth;
}

void YXAPI OtherProc(uint32_t, void *context) {
  auto *n = static_cast<Nesting *>(context);
  if (n->depth == 0) return;
  ++n->otherNestedCalls;
  if (n->killOuterResult == -1 && n->outerNestedCalls >= 2) {
    // Kill the timer whose procedure is still running further out.
    n->killOuterResult = YxHostKillTimer(n->outerId);
    n->outerCallsAtKill = n->outerCalls;
  } else if (n->killOuterResult != -1) {
    ++n->otherCallsAfterKill;
  }
}

}  // namespace

TEST(Loop, ProcedureThatDispatchesLetsTimersRunNested) {
  Nesting n;
  n.outerId = YxHostSetTimer(3, OuterProc, &n);
  n.otherId = YxHostSetTimer(3, OtherProc, &n);
  ASSERT_NE(n.outerId, 0u);
  ASSERT_NE(n.otherId, 0u);
  ASSERT_TRUE(yxtest::RunLoopUntil([&] { return n.otherCallsAfterKill >= 3; }, 10000));
  EXPECT_GE(n.outerNestedCalls, 2);
  EXPECT_EQ(n.killOuterResult, 1);
  YxHostRunFor(30);
  EXPECT_EQ(n.outerCalls, n.outerCallsAtKill) << "a killed timer ran again";
  YxHostKillTimer(n.otherId);
}

namespace {

struct Killer {
  uint32_t selfId = 0, victimId = 0;
  int selfCalls = 0;
  int killSelf = -1, killVictim = -1;
};

void YXAPI KillerProc(uint32_t id, void *context) {
  auto *k = static_cast<Killer *>(context);
  ++k->selfCalls;
  k->killVictim = YxHostKillTimer(k->victimId);
  k->killSelf = YxHostKillTimer(id);
}

}  // namespace

TEST(Loop, ProcedureMayKillItselfAndAnotherTimer) {
  Killer k;
  Counter victim;
  k.selfId = YxHostSetTimer(1, KillerProc, &k);
  // Set second with the same period: due no earlier, so the killer runs first.
  k.victimId = YxHostSetTimer(1, CountProc, &victim);
  ASSERT_TRUE(yxtest::RunLoopUntil([&] { return k.selfCalls >= 1; }, 5000));
  YxHostRunFor(30);
  EXPECT_EQ(k.selfCalls, 1);
  EXPECT_EQ(k.killSelf, 1);
  EXPECT_EQ(k.killVictim, 1);
  EXPECT_EQ(victim.calls, 0);
  EXPECT_EQ(YxHostKillTimer(k.selfId), 0);
}

TEST(Loop, RunReturnsTheQuitCode) {
  YxHostQuit(7);
  EXPECT_EQ(YxHostRun(), 7);
  // The quit was consumed: the next loop runs on.
  EXPECT_EQ(YxHostRunFor(0), 1);

  auto quitter = [](uint32_t id, void *) {
    YxHostKillTimer(id);
    YxHostQuit(-3);
  };
  ASSERT_NE(YxHostSetTimer(5, quitter, nullptr), 0u);
  EXPECT_EQ(YxHostRun(), -3);
}

TEST(Loop, PlatformPumpSwallowsQuitAndReportsEmpty) {
  EXPECT_EQ(plat::PumpOne(), plat::Pump::Empty);
  YxHostQuit(1);
  Counter c;
  uint32_t id = YxHostSetTimer(1, CountProc, &c);
  SleepMs(5);
  // The quit comes before a due timer, and is gone once taken.
  EXPECT_EQ(plat::PumpOne(), plat::Pump::Quit);
  EXPECT_EQ(plat::PumpOne(), plat::Pump::Dispatched);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(plat::PumpOne(), plat::Pump::Empty);
  YxHostKillTimer(id);
}

namespace {

struct QuitNest {
  int step = 0;
  bool inside = false;
  int innerResult = -1;
  uint32_t outerId = 0;
};

void YXAPI QuitNestProc(uint32_t, void *context) {
  auto *q = static_cast<QuitNest *>(context);
  if (q->inside) return;  // nested ticks of this timer do nothing
  ++q->step;
  if (q->step == 1) {
    // An inner loop that would run long; a quit ends it early, not the
    // outer YxHostRun.
    auto quitSoon = [](uint32_t id, void *) {
      YxHostKillTimer(id);
      YxHostQuit(11);
    };
    YxHostSetTimer(5, quitSoon, nullptr);
    q->inside = true;
    q->innerResult = YxHostRunFor(60000);
    q->inside = false;
  } else if (q->step == 2) {
    YxHostKillTimer(q->outerId);
    YxHostQuit(22);
  }
}

}  // namespace

TEST(Loop, QuitEndsTheInnermostLoop) {
  QuitNest q;
  q.outerId = YxHostSetTimer(2, QuitNestProc, &q);
  ASSERT_NE(q.outerId, 0u);
  EXPECT_EQ(YxHostRun(), 22);
  EXPECT_EQ(q.innerResult, 0);
  EXPECT_EQ(q.step, 2);
}

// Waiting sleeps on the clock until the next due timer or the limit, and
// does not sleep at all when something is there to take.
TEST(Loop, WaitSleepsUntilTheNextDueTime) {
  static std::vector<uint64_t> sleeps;  // requested deadlines, in ms
  sleeps.clear();
  plattest::SyscallOverride over;
  over.table().clock_nanosleep = [](clockid_t, int flags, const struct timespec *t,
                                    struct timespec *) -> int {
    EXPECT_EQ(flags, TIMER_ABSTIME);
    sleeps.push_back(uint64_t(t->tv_sec) * 1000u + uint64_t(t->tv_nsec) / 1000000u);
    return 0;
  };
  auto nowMs = [] {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  };

  uint64_t t0 = nowMs();
  plat::WaitForMessage(500);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], t0 + 499);
  EXPECT_LE(sleeps[0], nowMs() + 500);

  Counter c;
  t0 = nowMs();
  uint32_t id = YxHostSetTimer(40, CountProc, &c);
  plat::WaitForMessage(500);
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[1], t0 + 40);
  EXPECT_LE(sleeps[1], nowMs() + 41);

  YxHostQuit(0);
  plat::WaitForMessage(500);
  EXPECT_EQ(sleeps.size(), 2u) << "slept with a quit waiting";
  EXPECT_EQ(plat::PumpOne(), plat::Pump::Quit);

  YxHostKillTimer(id);
  id = YxHostSetTimer(1, CountProc, &c);
  SleepMs(5);
  plat::WaitForMessage(500);
  EXPECT_EQ(sleeps.size(), 2u) << "slept with a timer due";
  YxHostKillTimer(id);
}

// RunFor sleeps between due times: it reads the clock a handful of times,
// where a spinning loop would read it thousands of times.
TEST(Loop, RunForDoesNotSpin) {
  static std::atomic<int> clockReads{0};
  clockReads = 0;
  plattest::SyscallOverride over;
  over.table().clock_gettime = [](clockid_t clock, struct timespec *ts) -> int {
    ++clockReads;
    return yx::plat::unix_sys::RealSyscalls().clock_gettime(clock, ts);
  };
  Counter c;
  uint32_t id = YxHostSetTimer(25, CountProc, &c);
  EXPECT_EQ(YxHostRunFor(120), 1);
  YxHostKillTimer(id);
  EXPECT_GE(c.calls, 1);
  EXPECT_LT(clockReads.load(), 200);
}

namespace {

struct LateResults {
  uint32_t setId = 99;
  int killed = -1;
  int ranFor = -1;
} g_late;

// Made before the loop's own thread state, so destroyed after it.
struct LateCaller {
  uint32_t id = 0;
  ~LateCaller() {
    g_late.killed = YxHostKillTimer(id);
    g_late.setId = YxHostSetTimer(5, CountProc, nullptr);
    g_late.ranFor = YxHostRunFor(0);
  }
};
thread_local LateCaller t_lateCaller;

}  // namespace

// A destructor that runs at thread exit after the loop's state is gone
// finds no timers and does not touch freed memory.
TEST(Loop, CallsAfterTheThreadsLoopIsGoneAreHarmless) {
  std::thread worker([] {
    t_lateCaller.id = 0;  // constructs it first
    Counter c;
    t_lateCaller.id = YxHostSetTimer(5, CountProc, &c);
  });
  worker.join();
  EXPECT_EQ(g_late.killed, 0);
  EXPECT_EQ(g_late.setId, 0u);
  EXPECT_EQ(g_late.ranFor, 1);
}

namespace {

int g_wakeWrite = -1;
int g_reads = 0;

void YXAPI DrainAndQuit(int32_t fd, void *) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) ++g_reads;
  YxHostQuit(7);
}

void OnAlarm(int) {
  const char byte = 1;
  (void)!write(g_wakeWrite, &byte, 1);
}

}  // namespace

// A host's descriptor ends a long sleep as soon as it is readable, written
// from another thread or from a signal handler, and only then.
TEST(Loop, AHostDescriptorEndsTheSleepWhenReadable) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  g_wakeWrite = fds[1];
  g_reads = 0;
  ASSERT_EQ(YxHostWaitOnFd(fds[0], DrainAndQuit, nullptr), 1);
  // Nothing written: the loop sleeps its whole time without running it.
  EXPECT_EQ(YxHostRunFor(50), 1);
  EXPECT_EQ(g_reads, 0);
  std::thread writer([&] {
    SleepMs(50);
    const char byte = 1;
    (void)!write(fds[1], &byte, 1);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(YxHostRunFor(20000), 0);
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(g_reads, 1);
  // A signal's handler writes while the loop sleeps in YxHostRun.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = OnAlarm;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  alarm(1);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(YxHostRun(), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  sigaction(SIGALRM, &old, nullptr);
  // Dropped: writes no longer run anything.
  EXPECT_EQ(YxHostWaitOnFd(fds[0], nullptr, nullptr), 1);
  const char byte = 1;
  (void)!write(fds[1], &byte, 1);
  EXPECT_EQ(YxHostRunFor(20), 1);
  EXPECT_EQ(g_reads, 2);
  EXPECT_EQ(YxHostWaitOnFd(-1, DrainAndQuit, nullptr), 0);
  close(fds[0]);
  close(fds[1]);
}
