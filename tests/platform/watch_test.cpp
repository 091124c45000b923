// The change wake of the Linux backend: how changes reach the loop, fold,
// share it with the timers, and what a refused watch leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/unix/syscalls.h"
#include "support.h"
#include "wakes.h"
#include "yxcomm_host.h"

namespace plat = yx::plat;
namespace sys = yx::plat::unix_sys;

namespace {

int wakes = 0;
void CountWake(void *) { ++wakes; }

void PumpAll() {
  while (plat::PumpOne() == plat::Pump::Dispatched) {
  }
}

class ChangeWake : public ::testing::Test {
 protected:
  void SetUp() override {
    wakes = 0;
    ASSERT_TRUE(plat::StartChangeWake(CountWake, nullptr, nullptr));
  }
  void TearDown() override {
    plat::StopChangeWake();
    sys::Sys() = sys::RealSyscalls();
  }
  void Watch() {
    const char *paths[] = {dir.path().c_str()};
    plat::WatchDirectories(paths, 1);
  }
  void Touch(const std::string &name) { std::ofstream(dir / name) << "x"; }
  yxtest::TempDir dir;
};

TEST_F(ChangeWake, ABurstOfChangesFoldsIntoOneWake) {
  Watch();
  ASSERT_TRUE(plat::IsWatched(dir.path().c_str()));
  const uint32_t before = plat::ChangeSerial();
  for (int i = 0; i < 50; ++i) Touch("f" + std::to_string(i));
  PumpAll();
  EXPECT_EQ(wakes, 1);
  EXPECT_NE(plat::ChangeSerial(), before);
  PumpAll();
  EXPECT_EQ(wakes, 1);  // nothing new
}

TEST_F(ChangeWake, AWaitEndsAtTheChangeNotAtItsLimit) {
  Watch();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Touch("late");
  });
  const auto start = std::chrono::steady_clock::now();
  plat::WaitForMessage(10000);
  const auto slept = std::chrono::steady_clock::now() - start;
  writer.join();
  EXPECT_LT(slept, std::chrono::seconds(5));
  PumpAll();
  EXPECT_EQ(wakes, 1);
}

uint32_t timerRuns = 0;
void CountTimer(uint32_t, void *) { ++timerRuns; }
void RepostWake(void *) {
  ++wakes;
  plat::PostWake();
}

TEST_F(ChangeWake, WakesThatKeepComingLeaveTheTimersTheirTurn) {
  ASSERT_TRUE(plat::StartChangeWake(RepostWake, nullptr, nullptr));
  timerRuns = 0;
  const uint32_t timer = plat::SetThreadTimer(5, CountTimer, nullptr);
  ASSERT_NE(timer, 0u);
  plat::PostWake();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < end) plat::PumpOne();
  plat::KillThreadTimer(timer);
  EXPECT_GE(timerRuns, 10u);
  EXPECT_GT(wakes, 100);
}

TEST_F(ChangeWake, AWatchTheSystemRefusesLeavesTheDirectoryToPolling) {
  sys::Sys().inotify_add_watch = [](int, const char *, uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  Watch();
  EXPECT_FALSE(plat::IsWatched(dir.path().c_str()));
  EXPECT_EQ(YxHostWatchState(dir.path().c_str()), YX_WATCH_LIMIT);
  Touch("f");
  PumpAll();
  EXPECT_EQ(wakes, 0);
  // Tried again once the system has room.
  sys::ResetSyscall(&sys::Syscalls::inotify_add_watch);
  Watch();
  EXPECT_TRUE(plat::IsWatched(dir.path().c_str()));
  EXPECT_EQ(YxHostWatchState(dir.path().c_str()), YX_WATCH_HELD);
  EXPECT_EQ(YxHostWatchState((dir.path() + "/elsewhere").c_str()), YX_WATCH_UNKNOWN);
}

TEST_F(ChangeWake, TheStateTellsWhyADirectoryIsPolled) {
  // A file system that tells no changes made elsewhere (SMB here).
  sys::Sys().statfs = [](const char *, struct statfs *fs) {
    *fs = {};
    fs->f_type = 0xFE534D42;
    return 0;
  };
  Watch();
  EXPECT_EQ(YxHostWatchState(dir.path().c_str()), YX_WATCH_UNTOLD);
  sys::ResetSyscall(&sys::Syscalls::statfs);
  sys::Sys().inotify_add_watch = [](int, const char *, uint32_t) {
    errno = EACCES;
    return -1;
  };
  yxtest::TempDir other;
  const char *paths[] = {other.path().c_str()};
  plat::WatchDirectories(paths, 1);
  EXPECT_EQ(YxHostWatchState(other.path().c_str()), YX_WATCH_FAILED);
  plat::StopChangeWake();
  EXPECT_EQ(YxHostWatchState(other.path().c_str()), YX_WATCH_OFF);
}

// The scan timer gives the same list at every cycle, and the server asks
// whether a part is still there while an answer waits. A directory whose
// file system tells nothing is looked at once: its statfs (on FUSE a round
// trip to the daemon) is not asked again, and the loop's queue is left
// alone, as for a held watch. Once a move finds the file system changed
// (a remount), the next cycle looks again.
std::atomic<int> statfsCalls{0}, queueReads{0};
int FuseStatfs(const char *path, struct statfs *fs) {
  ++statfsCalls;
  const int r = sys::RealSyscalls().statfs(path, fs);
  if (r == 0) fs->f_type = 0x65735546;
  return r;
}
ssize_t CountingRead(int fd, void *buffer, size_t count) {
  ++queueReads;
  return sys::RealSyscalls().read(fd, buffer, count);
}

TEST_F(ChangeWake, AnUntoldDirectoryIsLookedAtOnce) {
  sys::Sys().statfs = FuseStatfs;
  statfsCalls = 0;
  Watch();
  ASSERT_EQ(YxHostWatchState(dir.path().c_str()), YX_WATCH_UNTOLD);
  queueReads = 0;
  sys::Sys().read = CountingRead;
  for (int i = 0; i < 20; ++i) {
    Watch();
    EXPECT_EQ(YxHostNameListed((dir / "part").c_str()), 0);
  }
  sys::ResetSyscall(&sys::Syscalls::read);
  EXPECT_EQ(statfsCalls, 1) << "the file system was asked again";
  EXPECT_EQ(queueReads, 0) << "an unchanged list read the loop's queue";
  EXPECT_EQ(YxHostWatchState(dir.path().c_str()), YX_WATCH_UNTOLD);

  // The mount is replaced by this machine's own file system, and a move
  // there fails as a stale mount does: the directory is watched again.
  sys::ResetSyscall(&sys::Syscalls::statfs);
  std::ofstream(dir / "a") << "x";
  ASSERT_EQ(plat::RenameNoReplace((dir / "a").c_str(), (dir / "b").c_str()), 0);
  static bool stale;
  stale = true;
  sys::Sys().renameat2 = [](int a, const char *f, int b, const char *t, unsigned fl) -> int {
    if (stale) {
      stale = false;
      errno = ESTALE;
      return -1;
    }
    return sys::RealSyscalls().renameat2(a, f, b, t, fl);
  };
  ASSERT_EQ(plat::RenameNoReplace((dir / "b").c_str(), (dir / "c").c_str()), 0);
  EXPECT_FALSE(stale);
  Watch();
  EXPECT_EQ(YxHostWatchState(dir.path().c_str()), YX_WATCH_HELD);
}

// Every directory a host may watch is looked at once, not only the first
// few: a full list on such a mount costs no statfs at the next cycles.
TEST_F(ChangeWake, AFullListOfUntoldDirectoriesIsLookedAtOnce) {
  sys::Sys().statfs = FuseStatfs;
  std::vector<std::string> names;
  for (int i = 0; i < plat::kMaxWatchedDirs; ++i) {
    names.push_back(dir / ("d" + std::to_string(i)));
    std::filesystem::create_directory(names.back());
  }
  std::vector<const char *> paths;
  for (const std::string &n : names) paths.push_back(n.c_str());
  statfsCalls = 0;
  for (int i = 0; i < 5; ++i) plat::WatchDirectories(paths.data(), int(paths.size()));
  EXPECT_EQ(statfsCalls, plat::kMaxWatchedDirs) << "a directory's file system was asked again";
  EXPECT_EQ(YxHostWatchState(names.back().c_str()), YX_WATCH_UNTOLD);
}

TEST_F(ChangeWake, NoQueueMeansNoWakeAndNoError) {
  plat::StopChangeWake();
  sys::Sys().inotify_init1 = [](int) {
    errno = EMFILE;
    return -1;
  };
  EXPECT_FALSE(plat::StartChangeWake(CountWake, nullptr, nullptr));
  Watch();
  EXPECT_FALSE(plat::IsWatched(dir.path().c_str()));
  // Out of queues is a limit of the system, unlike wakes that are off.
  EXPECT_EQ(YxHostWatchState(dir.path().c_str()), YX_WATCH_LIMIT);
  plat::PostWake();
  PumpAll();
  EXPECT_EQ(wakes, 0);
}

// The filter's view: every name it was asked about, under which index, and
// how often it heard of lost changes. Only "MINE" is of concern.
std::vector<std::pair<int, std::string>> asked;
int lostTold = 0;
bool OnlyMine(int index, const char *name, bool, void *) {
  if (index < 0) {
    ++lostTold;
    return true;
  }
  asked.emplace_back(index, name);
  return std::string(name) == "MINE";
}

TEST_F(ChangeWake, NamesReachTheFilterUnderEveryNameOfTheirDirectory) {
  ASSERT_TRUE(plat::StartChangeWake(CountWake, OnlyMine, nullptr));
  asked.clear();
  const std::string twin = dir.path() + "/.";
  const char *paths[] = {dir.path().c_str(), twin.c_str()};
  plat::WatchDirectories(paths, 2);
  Touch("other");
  PumpAll();
  EXPECT_EQ(wakes, 0);  // a name of no concern wakes nothing
  Touch("MINE");
  PumpAll();
  EXPECT_EQ(wakes, 1);
  using Told = std::pair<int, std::string>;
  EXPECT_NE(std::find(asked.begin(), asked.end(), Told{0, "MINE"}), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), Told{1, "MINE"}), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), Told{1, "other"}), asked.end());
}

std::atomic<int> sleeps{0};
int CountingPpoll(struct pollfd *f, nfds_t n, const struct timespec *t, const sigset_t *m) {
  ++sleeps;
  return sys::RealSyscalls().ppoll(f, n, t, m);
}
int CountingNanosleep(clockid_t c, int flags, const struct timespec *r, struct timespec *left) {
  ++sleeps;
  return sys::RealSyscalls().clock_nanosleep(c, flags, r, left);
}

// A neighbour that makes a change every few microseconds costs a loop
// whose changes are of no concern a bounded number of wakeups a second,
// whether it stops being told for a batch (a full look is cheap) or reads
// its queue in batches; a change of its own is still seen within a batch.
class ChangeWakeBatches : public ChangeWake, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangeWakeBatches, ABusyNeighbourCostsABoundedNumberOfWakeups) {
  ASSERT_TRUE(plat::StartChangeWake(CountWake, OnlyMine, nullptr));
  plat::SetFullLookCheap(GetParam());
  Watch();
  lostTold = 0;
  yxtest::BusyNeighbour neighbour(dir);
  auto loopFor = [](int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      PumpAll();
      plat::WaitForMessage(1000);
    }
  };
  loopFor(300);  // past the while in which a loop still reads at once
  sys::Sys().ppoll = CountingPpoll;
  sys::Sys().clock_nanosleep = CountingNanosleep;
  sleeps = 0;
  // Whole seconds until the neighbour has made enough changes that a
  // wakeup per change would break the bound twice over; a loaded machine
  // makes fewer changes a second, not fewer wakeups per change.
  const long before = neighbour.Changes();
  int seconds = 0;
  do {
    loopFor(1000);
    ++seconds;
  } while (neighbour.Changes() - before < 160L * seconds && seconds < 10);
  const int slept = sleeps;
  const long made = neighbour.Changes() - before;
  sys::Sys() = sys::RealSyscalls();
  // A change of its own among the neighbour's: told by name or as lost.
  wakes = 0;
  Touch("MINE");
  const auto touched = std::chrono::steady_clock::now();
  while (wakes == 0 && std::chrono::steady_clock::now() - touched < std::chrono::seconds(2)) {
    PumpAll();
    plat::WaitForMessage(5);
  }
  neighbour.Stop();
  if (made < 160L * seconds)
    GTEST_SKIP() << "the machine is too loaded for a busy neighbour: " << made << " changes in "
                 << seconds << " s";
  // Batches of 40 ms: two sleeps each at most, and a few more, a second.
  EXPECT_LE(slept, 80 * seconds) << made << " changes in " << seconds << " s";
  EXPECT_GE(wakes, 1) << "its own change was not told within 2 s";
}

INSTANTIATE_TEST_SUITE_P(FullLook, ChangeWakeBatches, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "Cheap" : "Dear");
                         });

}  // namespace
