// Remove later, through the system-call table: what is kept and for how
// long, how often it is tried again, and what a pass with nothing waiting
// costs. The promises both backends keep are tests/contract.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "support.h"
#include "test_util.h"

namespace plat = yx::plat;
namespace sys = yx::plat::unix_sys;
using yxtest::TempDir;
using yxtest::WriteText;

namespace {

// Every removal of a name refused (as by a mount that fails every call
// while it reconnects), each attempt counted by name.
bool g_refuse = false;
std::map<std::string, int> g_unlinks;
int CountedUnlink(const char *path) {
  ++g_unlinks[path];
  if (g_refuse) {
    errno = EIO;
    return -1;
  }
  return sys::RealSyscalls().unlink(path);
}

class RemoveLater : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names an earlier test of the process left waiting go first, so that
    // each case counts only its own.
    plat::RemoveOwnFilesLeft();
    g_refuse = false;
    g_unlinks.clear();
    over.table().unlink = CountedUnlink;
  }
  // A file of the directory, made there, whose removal is refused now.
  std::string Refused(const std::string &name) {
    const std::string path = dir / name;
    WriteText(path, name);
    g_refuse = true;
    EXPECT_EQ(plat::RemoveOwnFile(path.c_str()), -1);
    EXPECT_EQ(plat::LastError(), EIO);
    return path;
  }
  TempDir dir;
  plattest::SyscallOverride over;
};

// Each pass tries each kept name once, and nothing tries it in between; a
// name kept twice is one name.
TEST_F(RemoveLater, EachPassTriesEachKeptNameOnce) {
  const std::string a = Refused("a.~"), b = Refused("b.rq!");
  EXPECT_EQ(plat::RemoveOwnFile(a.c_str()), -1) << "refused again";
  EXPECT_EQ(g_unlinks[a], 2);
  for (int pass = 1; pass <= 3; ++pass) {
    plat::RemoveOwnFilesLeft();
    EXPECT_EQ(g_unlinks[a], 2 + pass) << "a name kept twice was tried twice in one pass";
    EXPECT_EQ(g_unlinks[b], 1 + pass);
  }
  g_refuse = false;
  plat::RemoveOwnFilesLeft();
  EXPECT_TRUE(yxtest::ListDir(dir.path()).empty());
  plat::RemoveOwnFilesLeft();
  EXPECT_EQ(g_unlinks[a], 6) << "a name removed is not tried again";
  EXPECT_EQ(g_unlinks[b], 5);
}

// A file held elsewhere (EBUSY from a network client) is refused after the
// backend's short retry the first time; a pass, itself the retry, tries it
// once and does not wait.
TEST_F(RemoveLater, APassTriesABusyFileOnceWithoutPausing) {
  static int pauses;
  pauses = 0;
  over.table().unlink = [](const char *path) {
    ++g_unlinks[path];
    errno = EBUSY;
    return -1;
  };
  over.table().clock_nanosleep = [](clockid_t, int, const struct timespec *,
                                    struct timespec *) { return ++pauses, 0; };
  const std::string busy = dir / "busy.~";
  WriteText(busy, "held");
  EXPECT_EQ(plat::RemoveOwnFile(busy.c_str()), -1);
  EXPECT_EQ(plat::LastError(), EBUSY);
  const int first = g_unlinks[busy], firstPauses = pauses;
  EXPECT_GT(first, 1) << "the first removal did not wait out a moment's refusal";
  for (int pass = 1; pass <= 3; ++pass) plat::RemoveOwnFilesLeft();
  EXPECT_EQ(g_unlinks[busy] - first, 3) << "a pass tried a held file more than once";
  EXPECT_EQ(pauses, firstPauses) << "a pass paused for a held file";
  over.table().unlink = CountedUnlink;
  plat::RemoveOwnFilesLeft();
  EXPECT_FALSE(yxtest::Exists(busy));
}

// A pass with nothing waiting makes no system call at all: it runs at every
// write and every scan tick.
TEST_F(RemoveLater, APassWithNothingWaitingCallsNothing) {
  static int calls;
  calls = 0;
  auto &t = over.table();
  t.unlink = [](const char *) { return ++calls, -1; };
  t.access = [](const char *, int) { return ++calls, -1; };
  t.lstat = [](const char *, struct stat *) { return ++calls, -1; };
  t.clock_gettime = [](clockid_t, struct timespec *) { return ++calls, -1; };
  plat::RemoveOwnFilesLeft();
  EXPECT_EQ(calls, 0);
}

// A missing file is not kept; a kept name whose file went by other means
// is tried once more, then forgotten: a file of that name made later is
// someone else's.
TEST_F(RemoveLater, AMissingFileIsNotKept) {
  const std::string missing = dir / "missing.~";
  EXPECT_EQ(plat::RemoveOwnFile(missing.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
  WriteText(missing, "made after");
  plat::RemoveOwnFilesLeft();
  EXPECT_TRUE(yxtest::Exists(missing)) << "a missing file was kept";

  const std::string went = Refused("went.~");
  ASSERT_EQ(::unlink(went.c_str()), 0);
  g_refuse = false;
  plat::RemoveOwnFilesLeft();
  WriteText(went, "made after");
  plat::RemoveOwnFilesLeft();
  EXPECT_TRUE(yxtest::Exists(went)) << "a name whose file went was kept";
  EXPECT_EQ(g_unlinks[went], 2);
}

// At most kRemovalsKept names wait; one more lets the oldest go, which is
// then left where it is, and the others go at the next pass. A name kept
// twice takes one place.
TEST_F(RemoveLater, AFullTableLetsTheOldestGo) {
  std::string names[plat::kRemovalsKept + 1];
  for (int i = 0; i < plat::kRemovalsKept; ++i) names[i] = Refused(std::to_string(i) + ".~");
  EXPECT_EQ(plat::RemoveOwnFile(names[plat::kRemovalsKept - 1].c_str()), -1);
  plat::RemoveOwnFilesLeft();
  EXPECT_EQ(g_unlinks[names[0]], 2) << "a name kept twice took a second place";

  names[plat::kRemovalsKept] = Refused("newest.~");
  const std::map<std::string, int> before = g_unlinks;
  plat::RemoveOwnFilesLeft();
  for (const std::string &name : names)
    EXPECT_EQ(g_unlinks[name] - before.at(name), name == names[0] ? 0 : 1) << name;
  g_refuse = false;
  plat::RemoveOwnFilesLeft();
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"0.~"})
      << "only the oldest is left, to the cleanup";
}

}  // namespace
