// The promises of platform.h's change wake, against whichever backend the
// test is built with: a name created in or renamed into a watched
// directory reaches the filter and wakes the loop, and nothing of a wake
// runs once it is stopped. How each backend batches, and what it does when
// a watch goes, stays beside its own suite.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "support.h"
#include "wakes.h"

namespace plat = yx::plat;
using yxtest::TempDir;
using yxtest::WriteText;

namespace {

using Seen = yxtest::WakeSeen;

void CountWake(void *context) { ++static_cast<Seen *>(context)->wakes; }

// Every change is of concern.
bool Record(int index, const char *name, bool gone, void *context) {
  if (index >= 0 && name != nullptr) static_cast<Seen *>(context)->told.push_back({index, name, gone});
  return true;
}

class ContractWake : public testing::Test {
 protected:
  void TearDown() override { plat::StopChangeWake(); }
  static void Watch(const std::string &path) {
    const char *paths[] = {path.c_str()};
    plat::WatchDirectories(paths, 1);
  }
  TempDir dir;
};

TEST_F(ContractWake, AFileCreatedOrRenamedInReachesTheFilterAndWakesTheLoop) {
  Seen seen;
  WriteText(dir / "moved.tmp", "x");  // made before the watch: only its rename is told
  ASSERT_TRUE(plat::StartChangeWake(CountWake, Record, &seen));
  Watch(dir.path());
  ASSERT_TRUE(plat::IsWatched(dir.path().c_str()));

  WriteText(dir / "made", "x");
  EXPECT_TRUE(yxtest::RunLoopUntil([&] { return seen.Has({0, "made", false}) && seen.wakes > 0; }, 5000))
      << "a file created in: " << seen.told.size() << " names told, " << seen.wakes << " wakes";
  const int wakes = seen.wakes;
  ASSERT_EQ(std::rename((dir / "moved.tmp").c_str(), (dir / "moved").c_str()), 0);
  EXPECT_TRUE(
      yxtest::RunLoopUntil([&] { return seen.Has({0, "moved", false}) && seen.wakes > wakes; }, 5000))
      << "a file renamed in: " << seen.told.size() << " names told, " << seen.wakes << " wakes";
}

// A wake still on its way when the wake stops never runs, and a change made
// while none runs is never told. A wake started afresh on another directory
// is told of a change made after that one, so the stopped wake's would
// have come by then.
TEST_F(ContractWake, NothingOfAStoppedWakeRuns) {
  Seen stopped, next;
  ASSERT_TRUE(plat::StartChangeWake(CountWake, Record, &stopped));
  Watch(dir.path());
  ASSERT_TRUE(plat::IsWatched(dir.path().c_str()));
  plat::PostWake();
  plat::StopChangeWake();
  EXPECT_FALSE(plat::IsWatched(dir.path().c_str()));
  WriteText(dir / "late", "x");
  plat::PostWake();  // no wake runs: nothing

  TempDir other;
  ASSERT_TRUE(plat::StartChangeWake(CountWake, Record, &next));
  Watch(other.path());
  WriteText(other / "probe", "x");
  EXPECT_TRUE(yxtest::RunLoopUntil([&] { return next.Has({0, "probe", false}) && next.wakes > 0; }, 5000));
  EXPECT_EQ(stopped.wakes, 0) << "a stopped wake ran";
  EXPECT_TRUE(stopped.told.empty()) << "a stopped wake's filter was asked";
  EXPECT_FALSE(next.Named("late")) << "a change made while no wake ran was told";
}

}  // namespace
