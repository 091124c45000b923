// What only the Win32 backend's change wake does: a watcher thread that
// reads each directory's changes, hands the names to the host's thread by a
// posted message, tells the names of an old list as lost, posts at most
// once a batch while nothing is of concern, and is joined at the stop. What
// every backend promises is tests/contract.
#include "platform/win/win.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support.h"
#include "wakes.h"

namespace plat = yx::plat;
using yxtest::TempDir;
using yxtest::WriteText;

namespace {

// What the wake saw. `dispatch` is the loop's count of messages it
// dispatched; the filter notes in `batches` each dispatch in which it was
// told names, which is one read of the names the watcher queued.
struct Seen : yxtest::WakeSeen {
  long dispatch = 0, lastDispatch = -1;
  int batches = 0;
};
Seen seen;

void CountWake(void *) { ++seen.wakes; }

// Only "MINE" is of concern.
bool OnlyMine(int index, const char *name, bool gone, void *) {
  if (index < 0) {
    ++seen.lost;
    return true;
  }
  seen.told.push_back({index, name, gone});
  if (seen.dispatch != seen.lastDispatch) ++seen.batches;
  seen.lastDispatch = seen.dispatch;
  return std::string(name) == "MINE";
}

// Runs the loop one message at a time until `done` or `ms` passed.
bool PumpUntil(const std::function<bool()> &done, DWORD ms) {
  const DWORD end = ::GetTickCount() + ms;
  while (!done()) {
    if (static_cast<int32_t>(::GetTickCount() - end) >= 0) return done();
    ++seen.dispatch;
    if (plat::PumpOne() == plat::Pump::Empty) plat::WaitForMessage(20);
  }
  return true;
}

class WinWatch : public testing::Test {
 protected:
  void SetUp() override {
    seen = Seen{};
    ASSERT_TRUE(plat::StartChangeWake(CountWake, OnlyMine, nullptr));
  }
  void TearDown() override { plat::StopChangeWake(); }
  static void Watch(const std::vector<std::string> &list) {
    std::vector<const char *> paths;
    for (const std::string &p : list) paths.push_back(p.c_str());
    plat::WatchDirectories(paths.data(), static_cast<int>(paths.size()));
  }
  TempDir dir;
};

// Each name goes through the filter under every name of its directory (one
// handle between them): created, written in place, and both names of a
// rename, the old one as gone. Names of no concern wake nothing.
TEST_F(WinWatch, NamesReachTheFilterUnderEveryNameOfTheirDirectory) {
  std::string twin = dir.path();
  std::replace(twin.begin(), twin.end(), '\\', '/');
  ASSERT_NE(twin, dir.path());
  WriteText(dir / "written", "x");
  WriteText(dir / "old", "x");
  Watch({dir.path(), twin});
  EXPECT_TRUE(plat::IsWatched(dir.path().c_str()));
  EXPECT_TRUE(plat::IsWatched(twin.c_str())) << "a second name of a watched directory";

  WriteText(dir / "made", "x");
  std::ofstream(dir / "written", std::ios::app) << "more";
  ASSERT_EQ(std::rename((dir / "old").c_str(), (dir / "new").c_str()), 0);
  using Told = yxtest::WakeSeen::Told;
  const std::vector<Told> expected = {
      {0, "made", false},    {1, "made", false}, {0, "written", false}, {1, "written", false},
      {0, "old", true},      {1, "old", true},   {0, "new", false},     {1, "new", false}};
  EXPECT_TRUE(PumpUntil(
      [&] { return std::all_of(expected.begin(), expected.end(), [](const Told &t) { return seen.Has(t); }); },
      5000));
  for (const Told &t : expected)
    EXPECT_TRUE(seen.Has(t)) << t.index << " " << t.name << (t.gone ? " gone" : "");
  EXPECT_EQ(seen.wakes, 0) << "names of no concern woke the loop";

  WriteText(dir / "MINE", "x");
  EXPECT_TRUE(PumpUntil([] { return seen.wakes > 0; }, 5000)) << "a name of concern";
}

// Names queued for a list that has changed since speak of its indexes: the
// filter hears that changes were lost, and the wake runs for them.
TEST_F(WinWatch, NamesQueuedForAnOldListAreToldAsLost) {
  TempDir other;
  Watch({dir.path()});
  const uint32_t before = plat::ChangeSerial();
  WriteText(dir / "early", "x");
  // The watcher has read the change (and queued its name) once the serial
  // moves; the loop is not run meanwhile, so the name waits in the queue.
  ASSERT_TRUE(yxtest::WaitUntil([&] { return plat::ChangeSerial() != before; }, 5000));
  Watch({other.path(), dir.path()});
  EXPECT_TRUE(PumpUntil([] { return seen.lost > 0 && seen.wakes > 0; }, 5000))
      << "lost " << seen.lost << ", wakes " << seen.wakes;
  EXPECT_FALSE(seen.Has({0, "early", false})) << "a name told under the new list's index";
}

// A watched directory renamed away is no longer the one its name names:
// its watch goes, the filter hears that changes were lost, and a later
// list watches the directory that the name names then.
TEST_F(WinWatch, ADirectoryRenamedAwayIsToldAsLostAndWatchedAgainOnceBack) {
  const std::string watched = dir / "watched", away = dir / "away";
  ASSERT_TRUE(::CreateDirectoryA(watched.c_str(), nullptr));
  Watch({watched});
  ASSERT_TRUE(plat::IsWatched(watched.c_str()));
  ASSERT_TRUE(::MoveFileA(watched.c_str(), away.c_str())) << ::GetLastError();
  EXPECT_TRUE(PumpUntil([&] { return seen.lost > 0 && !plat::IsWatched(watched.c_str()); }, 5000))
      << "lost " << seen.lost;
  EXPECT_GT(seen.wakes, 0);
  ASSERT_TRUE(::CreateDirectoryA(watched.c_str(), nullptr));
  Watch({watched});
  EXPECT_TRUE(plat::IsWatched(watched.c_str()));
  WriteText(watched + "\\MINE", "x");
  const int wakes = seen.wakes;
  EXPECT_TRUE(PumpUntil([&] { return seen.wakes > wakes && seen.Has({0, "MINE", false}); }, 5000));
}

// A neighbour that keeps changing the directory, none of it of concern:
// after a while the host hears of its changes at most once a batch (20 ms),
// however many come; a change of concern still wakes it.
TEST_F(WinWatch, ABusyNeighbourCostsTheHostAWakeAtMostPerBatch) {
  Watch({dir.path()});
  yxtest::BusyNeighbour neighbour(dir);
  PumpUntil([] { return false; }, 400);  // past the while in which the host is woken at once
  // Whole seconds until the neighbour has made enough changes that a wake
  // per change would break the bound several times over.
  const long made0 = neighbour.Changes();
  const int batches0 = seen.batches;
  int seconds = 0;
  do {
    PumpUntil([] { return false; }, 1000);
    ++seconds;
  } while (neighbour.Changes() - made0 < 300L * seconds && seconds < 10);
  const long made = neighbour.Changes() - made0;
  const int batches = seen.batches - batches0;
  WriteText(dir / "MINE", "x");
  const bool woken = PumpUntil([] { return seen.wakes > 0; }, 2000);
  neighbour.Stop();
  if (made < 300L * seconds)
    GTEST_SKIP() << "the machine is too loaded for a busy neighbour: " << made << " changes in "
                 << seconds << " s";
  // 50 batches a second, and a few more.
  EXPECT_LE(batches, 60 * seconds) << made << " changes in " << seconds << " s";
  EXPECT_GT(batches, 0) << "the neighbour's names were never told";
  EXPECT_TRUE(woken) << "a change of concern was not told within 2 s";
}

std::set<DWORD> ThreadsOfThisProcess() {
  std::set<DWORD> ids;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  ::CloseHandle(snapshot);
  return ids;
}

// The wake's one thread has ended when StopChangeWake returns, and a wake
// started again has a thread of its own. It watches every directory it
// can, so that its own end (a read cancelled in each) takes a while.
TEST_F(WinWatch, TheStopJoinsTheWatcherThread) {
  std::vector<std::string> dirs;
  for (int i = 0; i < plat::kMaxWatchedDirs; ++i) {
    dirs.push_back(dir / ("d" + std::to_string(i)));
    ASSERT_TRUE(::CreateDirectoryA(dirs.back().c_str(), nullptr));
  }
  for (int round = 0; round < 2; ++round) {
    plat::StopChangeWake();
    const std::set<DWORD> before = ThreadsOfThisProcess();
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(plat::StartChangeWake(CountWake, OnlyMine, nullptr));
    Watch(dirs);
    for (const std::string &d : dirs) ASSERT_TRUE(plat::IsWatched(d.c_str())) << d;
    std::vector<HANDLE> started;
    for (DWORD id : ThreadsOfThisProcess()) {
      if (before.count(id) != 0) continue;
      HANDLE h = ::OpenThread(SYNCHRONIZE, FALSE, id);
      if (h != nullptr) started.push_back(h);
    }
    ASSERT_EQ(started.size(), 1u) << "round " << round << ": the wake's threads";
    plat::StopChangeWake();
    EXPECT_EQ(::WaitForSingleObject(started[0], 0), WAIT_OBJECT_0)
        << "round " << round << ": the watcher runs on after the stop";
    EXPECT_FALSE(plat::IsWatched(dirs[0].c_str()));
    ::CloseHandle(started[0]);
  }
}

}  // namespace
