// The directory probe over real directories.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dirs.h"
#include "maintenance/maintenance.h"
#include "platform/platform.h"
#include "support.h"

using yxtest::ListDir;
using yxtest::TempDir;

TEST(Probe, PassesAndLeavesEveryDirectoryAsItWas) {
  TempDir main, first, second;
  mnt::Touch(main / "PEER");
  mnt::Touch(first / "00000001.rsp");
  mnt::Touch(second / "keep.slb");
  const auto before = std::vector<std::vector<std::string>>{
      ListDir(main.path()), ListDir(first.path()), ListDir(second.path())};
  YXCOMM comm = mnt::Open(main.path(), {first.path(), second.path()});

  EXPECT_EQ(YxCommCheck(comm), 1);
  // Check takes no communicator: it probes the directories set up by the one just opened, the same
  // that YxCommCheck probed through its handle.
  const yx::ProbeResult r = yx::Check();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.detail, 0);
  EXPECT_EQ(ListDir(main.path()), before[0]);
  EXPECT_EQ(ListDir(first.path()), before[1]);
  EXPECT_EQ(ListDir(second.path()), before[2]);
  YxCommDestroy(comm);
}

TEST(Probe, MissingDirectoryFailsTheCreate) {
  TempDir main;
  // Adding a table entry does not need the directory to exist (Open expects 1 for it); only the
  // probe finds it missing.
  YXCOMM comm = mnt::Open(main.path(), {main / "missing"});
  EXPECT_EQ(YxCommCheck(comm), 0);
  const yx::ProbeResult r = yx::Check();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(uint32_t(r.detail), yx::plat::ErrorNotFound());
  // The main directory before it was probed and left clean.
  EXPECT_EQ(ListDir(main.path()), std::vector<std::string>{});
  YxCommDestroy(comm);
}

TEST(Probe, EmptyDirectoryPathCountsAsUnreachable) {
  YXCOMM comm = mnt::Open("");
  const yx::ProbeResult r = yx::Check();
  // Status 1 is the create step, although an empty path is turned down before any file is opened.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(uint32_t(r.detail), yx::plat::ErrorNotFound());
  EXPECT_EQ(YxCommCheck(comm), 0);
  YxCommDestroy(comm);
}

TEST(Probe, PathTooLongForTheTestNameFailsWithoutCutting) {
  TempDir base;
  const std::string fits = mnt::DirOfLength(base, 246);  // + "/xxxxxxxx.tst" = 259
  // At 247 characters the path of the test file would come to 247 + 13 = 260, one past the limit.
  const std::string tooLong = fits + "x";  // a sibling one character longer
  std::filesystem::create_directory(tooLong);

  YXCOMM comm = mnt::Open(fits);
  EXPECT_EQ(yx::Check().status, 0);
  // The first communicator goes before the next is opened, so the Check below can only concern
  // tooLong.
  YxCommDestroy(comm);

  comm = mnt::Open(tooLong);
  const yx::ProbeResult r = yx::Check();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(uint32_t(r.detail), yx::plat::ErrorNameTooLong());
  EXPECT_EQ(ListDir(tooLong), std::vector<std::string>{});
  EXPECT_EQ(ListDir(fits), std::vector<std::string>{});
  YxCommDestroy(comm);
}
