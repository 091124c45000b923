// The change wake of the Linux backend: how changes reach the loop, fold,
// share it with the timers, and what a refused watch leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/unix/syscalls.h"
#include "support.h"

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
  Touch("f");
  PumpAll();
  EXPECT_EQ(wakes, 0);
  // Tried again once the system has room.
  sys::Sys() = sys::RealSyscalls();
  Watch();
  EXPECT_TRUE(plat::IsWatched(dir.path().c_str()));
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
  plat::PostWake();
  PumpAll();
  EXPECT_EQ(wakes, 0);
}

}  // namespace
