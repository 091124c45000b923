// The directory cleanup over real directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dirs.h"
#include "maintenance/maintenance.h"
#include "support.h"

using yxtest::Exists;
using yxtest::ListDir;
using yxtest::TempDir;

TEST(Cleanup, SparesOnlyTheNamesOtherProgramsKeep) {
  // A name stays when it is NOTIFY.YX or YXKSNW in any case, or has SLB in any case after its one
  // dot. So X.Slb stays, while SLB (no dot), X.SLBX (longer extension) and A.B.SLB (two dots) go.
  struct {
    const char *name;
    bool stays;
  } table[] = {
      {"NOTIFY.YX", true},     {"notify.yx", true},  {"Notify.Yx", true},
      {"YXKSNW", true},        {"yxksnw", true},     {"ABCDEFGH.SLB", true},
      {"abc.slb", true},       {"X.Slb", true},      {"X.SLBX", false},
      {"SLB", false},          {"A.B.SLB", false},   {"NOTIFY.YX.1", false},
      {"XSLB", false},         {"PEER.slb.bak", false},
  };
  TempDir dir;
  // Where the file system ignores case, names such as NOTIFY.YX and notify.yx are one file; their
  // rows agree on stays, so the checks hold there too.
  for (auto &row : table) mnt::Touch(dir / row.name);
  YXCOMM comm = mnt::Open(dir.path());
  YxCommCommDirCleanup(comm);
  for (auto &row : table) {
    EXPECT_EQ(Exists(dir / row.name), row.stays) << row.name;
    // The predicate is asked directly as well, so it and the cleanup cannot come to differ
    // unnoticed for these names.
    EXPECT_EQ(yx::IsSparedName(row.name), row.stays) << row.name;
  }
  YxCommDestroy(comm);
}

TEST(Cleanup, EveryMessageFileKindGoes) {
  // The last name follows no pattern of the others: cleanup deletes whatever is not spared, it
  // does not look for known message names.
  const char *kinds[] = {"PEER",          "00000042.rsp", "0000abcd.rs!",
                         "00000042.@@@",  "0000abcd.tst", "0000abcd.qqq",
                         "0a1z.~",        "anything.else"};
  TempDir dir;
  for (const char *name : kinds) mnt::Touch(dir / name);
  YXCOMM comm = mnt::Open(dir.path());
  YxCommCommDirCleanup(comm);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
  YxCommDestroy(comm);
}

TEST(Cleanup, SubdirectoriesAndTheirFilesStay) {
  TempDir dir;
  // All three names would be deleted if they were files, so it is the kind of entry that saves
  // them; the file inside each shows that cleanup does not descend.
  for (const char *sub : {"sub", "PEER", "00000001.rsp"}) {
    std::filesystem::create_directory(dir / sub);
    mnt::Touch(dir / sub + "/00000002.rsp");
  }
  mnt::Touch(dir / "loose.rsp");
  YXCOMM comm = mnt::Open(dir.path());
  YxCommCommDirCleanup(comm);
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"00000001.rsp", "PEER", "sub"}));
  for (const char *sub : {"sub", "PEER", "00000001.rsp"})
    EXPECT_TRUE(Exists(dir / sub + "/00000002.rsp")) << sub;
  YxCommDestroy(comm);
}

TEST(Cleanup, EveryDirectoryOfTheTableIsCleaned) {
  TempDir main, first, second;
  for (auto *d : {&main, &first, &second}) {
    mnt::Touch(*d / "PEER");
    mnt::Touch(*d / "NOTIFY.YX");
  }
  YXCOMM comm = mnt::Open(main.path(), {first.path(), second.path()});
  YxCommCommDirCleanup(comm);
  for (auto *d : {&main, &first, &second})
    EXPECT_EQ(ListDir(d->path()), std::vector<std::string>{"NOTIFY.YX"}) << d->path();
  YxCommDestroy(comm);
}

TEST(Cleanup, TrailingSeparatorOrNoneCleansTheSameDirectory) {
  TempDir main, entry, direct;
  for (auto *d : {&main, &entry, &direct}) mnt::Touch(*d / "PEER");
  YXCOMM comm = mnt::Open(main.path() + "/", {entry.path() + "/"});
  YxCommCommDirCleanup(comm);
  EXPECT_EQ(ListDir(main.path()), std::vector<std::string>{});
  EXPECT_EQ(ListDir(entry.path()), std::vector<std::string>{});
  yx::CleanDirectory((direct.path() + "/").c_str());
  EXPECT_EQ(ListDir(direct.path()), std::vector<std::string>{});
  YxCommDestroy(comm);
}

TEST(Cleanup, PathsTooLongArePassedOverNotCut) {
  TempDir base;
  // The pattern (path, separator, "*.*") must fit 255 characters, and so
  // must the path of each file it deletes.
  const std::string listed = mnt::DirOfLength(base, 251);
  const std::string tooLong = listed + "x";  // a sibling one character longer
  std::filesystem::create_directory(tooLong);
  mnt::Touch(listed + "/abc");   // 255 characters
  mnt::Touch(listed + "/abcd");  // 256
  mnt::Touch(tooLong + "/a");
  yx::CleanDirectory(listed.c_str());
  yx::CleanDirectory(tooLong.c_str());
  EXPECT_EQ(ListDir(listed), std::vector<std::string>{"abcd"});
  // The path of this file has 252 + 1 + 1 = 254 characters and would fit; it stays because the
  // pattern for its directory needs 252 + 1 + 3 = 256.
  EXPECT_EQ(ListDir(tooLong), std::vector<std::string>{"a"});
}
