// Probe and cleanup cases that need the file system to refuse a step, or
// that watch which paths the library touches: the platform layer's
// system-call table stands in for such a file system.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "dirs.h"
#include "maintenance/maintenance.h"
#include "platform/unix/syscalls.h"
#include "support.h"
#include "yxcomm_host.h"

using yxtest::Exists;
using yxtest::ListDir;
using yxtest::TempDir;
namespace sys = yx::plat::unix_sys;

namespace {

bool EndsWith(const char *s, const char *suffix) {
  const size_t n = std::strlen(s), m = std::strlen(suffix);
  // The length test comes first because s + n - m would point before the string when the suffix is
  // the longer one, as with "a" and ".qqq".
  return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

// Every path the library opened, listed, renamed or removed.
std::vector<std::string> g_touched;

// Notes the path before making the real call, so an attempt that fails counts as touched too; that
// is how a missing directory is seen to have been probed.
int NoteOpen(const char *path, int flags, mode_t mode) {
  g_touched.push_back(path);
  return sys::RealSyscalls().open(path, flags, mode);
}
DIR *NoteOpendir(const char *path) {
  g_touched.push_back(path);
  return sys::RealSyscalls().opendir(path);
}
int NoteUnlink(const char *path) {
  g_touched.push_back(path);
  return sys::RealSyscalls().unlink(path);
}
// Fails as the system call does, with -1 and errno set, but only for a target ending in .qqq, the
// name the probe moves its test file to. Any other rename goes through.
int RefuseRenameToQqq(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
  if (EndsWith(to, ".qqq")) {
    errno = EACCES;
    return -1;
  }
  return sys::RealSyscalls().renameat2(fromDir, from, toDir, to, flags);
}
int RefuseLinkToQqq(const char *from, const char *to) {
  if (EndsWith(to, ".qqq")) {
    errno = EACCES;
    return -1;
  }
  return sys::RealSyscalls().link(from, to);
}
// EPERM here and EACCES in the rename refusals let a test tell from the cause alone which step was
// refused.
int RefuseUnlinkOfQqq(const char *path) {
  if (EndsWith(path, ".qqq")) {
    errno = EPERM;
    return -1;
  }
  return sys::RealSyscalls().unlink(path);
}

// Compares with the separator appended, so that /tmp/ab does not count as touched because of
// /tmp/abc/x; the directory's own path counts as well.
bool TouchedUnder(const std::string &dir) {
  for (auto &p : g_touched)
    if (p.compare(0, dir.size() + 1, dir + "/") == 0 || p == dir) return true;
  return false;
}

std::vector<std::string> WithSuffix(const std::string &dir, const char *suffix) {
  std::vector<std::string> out;
  for (auto &n : ListDir(dir))
    if (EndsWith(n.c_str(), suffix)) out.push_back(n);
  return out;
}

class Seams : public ::testing::Test {
 protected:
  void SetUp() override { g_touched.clear(); }
  // Runs after a failed ASSERT too, so no replaced call reaches the next test.
  void TearDown() override { sys::Sys() = sys::RealSyscalls(); }
};

}  // namespace

TEST_F(Seams, RefusedRenameIsStatusTwoAndTheTestFileStays) {
  TempDir main, entry;
  YXCOMM comm = mnt::Open(main.path(), {entry.path()});
  sys::Sys().renameat2 = RefuseRenameToQqq;
  sys::Sys().link = RefuseLinkToQqq;  // the fallback refuses it too
  sys::Sys().open = NoteOpen;
  const yx::ProbeResult r = yx::Check();
  sys::Sys() = sys::RealSyscalls();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.detail, EACCES);
  EXPECT_EQ(WithSuffix(main.path(), ".tst").size(), 1u);
  // One .tst file and one entry in all: nothing was left under the .qqq name or any other.
  EXPECT_EQ(ListDir(main.path()).size(), 1u);
  // The check stopped there.
  EXPECT_FALSE(TouchedUnder(entry.path()));
  EXPECT_EQ(ListDir(entry.path()), std::vector<std::string>{});
  YxCommDestroy(comm);
}

TEST_F(Seams, RefusedDeleteIsStatusThreeAndTheMovedFileStays) {
  TempDir main;
  YXCOMM comm = mnt::Open(main.path());
  sys::Sys().unlink = RefuseUnlinkOfQqq;
  const yx::ProbeResult r = yx::Check();
  sys::Sys() = sys::RealSyscalls();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.detail, EPERM);
  EXPECT_EQ(WithSuffix(main.path(), ".qqq").size(), 1u);
  // The rename had succeeded, so the one file left bears the .qqq name and the .tst name is gone.
  EXPECT_EQ(ListDir(main.path()).size(), 1u);
  YxCommDestroy(comm);
}

TEST_F(Seams, CheckStopsAtTheFirstFailingDirectory) {
  TempDir main, first, after;
  mnt::Touch(first / "PEER");
  const std::string missing = main / "missing";
  // The probe goes through main first, then the entries in the order they were added, so after
  // comes behind the missing one and must stay untouched.
  YXCOMM comm = mnt::Open(main.path(), {first.path(), missing, after.path()});
  sys::Sys().open = NoteOpen;
  const yx::ProbeResult r = yx::Check();
  sys::Sys() = sys::RealSyscalls();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.detail, ENOENT);
  EXPECT_TRUE(TouchedUnder(main.path()));
  EXPECT_TRUE(TouchedUnder(first.path()));
  EXPECT_TRUE(TouchedUnder(missing));
  EXPECT_FALSE(TouchedUnder(after.path()));
  // Those probed before it were left as they were.
  EXPECT_EQ(ListDir(main.path()), std::vector<std::string>{});
  EXPECT_EQ(ListDir(first.path()), std::vector<std::string>{"PEER"});
  YxCommDestroy(comm);
}

TEST_F(Seams, FailingMainDirectoryProbesNoEntry) {
  TempDir base, entry;
  YXCOMM comm = mnt::Open(base / "missing", {entry.path()});
  sys::Sys().open = NoteOpen;
  EXPECT_EQ(yx::Check().status, 1);
  sys::Sys() = sys::RealSyscalls();
  EXPECT_FALSE(TouchedUnder(entry.path()));
  YxCommDestroy(comm);
}

TEST_F(Seams, EmptyDirectoryPathTouchesNothing) {
  TempDir entry;
  YXCOMM comm = mnt::Open("");
  // The main directory and the entry are both empty. With a separator and a name joined on, an
  // empty path would mean the root of the file system, which neither the cleanup nor the probe may
  // touch.
  ASSERT_EQ(YxCommAddCommDir(comm, "EMPTY", ""), 1);
  sys::Sys().open = NoteOpen;
  sys::Sys().opendir = NoteOpendir;
  sys::Sys().unlink = NoteUnlink;
  YxCommCommDirCleanup(comm);
  const yx::ProbeResult r = yx::Check();
  sys::Sys() = sys::RealSyscalls();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(g_touched, std::vector<std::string>{});
  YxCommDestroy(comm);
}

TEST_F(Seams, SymbolicLinksGoButNeverWhatTheyPointTo) {
  TempDir dir, outside;
  mnt::Touch(outside / "target.rsp", "keep me");
  std::filesystem::create_directory(outside / "tree");
  mnt::Touch(outside / "tree" + "/inner.rsp");
  std::filesystem::create_symlink(outside / "target.rsp", dir / "00000001.rsp");
  // A link to a directory is deleted like a file, whereas a real subdirectory would stay.
  std::filesystem::create_directory_symlink(outside / "tree", dir / "PEER");
  // Its target does not exist, so a check that follows links would take this entry for absent and
  // leave it behind.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  YXCOMM comm = mnt::Open(dir.path());
  YxCommCommDirCleanup(comm);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(yxtest::ReadText(outside / "target.rsp"), "keep me");
  EXPECT_TRUE(Exists(outside / "tree" + "/inner.rsp"));
  YxCommDestroy(comm);
}

// The host's entry tells the directory, the step and its cause of the
// probe that YxCommCheck reduces to 0, for each step.
TEST_F(Seams, TheHostCheckTellsWhereAndWhyTheProbeStopped) {
  TempDir main, entry;
  const std::string missing = main / "missing";
  const struct {
    const char *what;
    std::vector<std::string> dirs;
    // A function pointer is enough since the cases' lambdas capture nothing; each changes the
    // system-call table only when called, after the communicator is open.
    void (*fault)();
    int32_t step, cause;
    // Empty for a pass and for the main directory; an entry has the name mnt::Open gave it,
    // counted from 0, so the second is DIR1.
    const char *dirName;
    std::string dirPath;
  } cases[] = {
      {"passes", {entry.path()}, [] {}, 0, 0, "", ""},
      {"a missing entry", {entry.path(), missing}, [] {}, 1, ENOENT, "DIR1", missing},
      {"a refused rename",
       {},
       [] {
         sys::Sys().renameat2 = RefuseRenameToQqq;
         sys::Sys().link = RefuseLinkToQqq;
       },
       2, EACCES, "", main.path()},
      {"a refused delete", {entry.path()}, [] { sys::Sys().unlink = RefuseUnlinkOfQqq; }, 3, EPERM,
       "", main.path()},
  };
  for (const auto &c : cases) {
    YXCOMM comm = mnt::Open(main.path(), c.dirs);
    c.fault();
    YxProbeReport report;
    // Filled with a pattern first, so that a field the check leaves unwritten does not pass for a
    // zero or an empty string.
    std::memset(&report, 0x55, sizeof report);
    const int32_t passed = YxHostCheck(comm, &report);
    const int32_t check = YxCommCheck(comm);
    sys::Sys() = sys::RealSyscalls();
    EXPECT_EQ(passed, c.step == 0 ? 1 : 0) << c.what;
    EXPECT_EQ(report.step, c.step) << c.what;
    EXPECT_EQ(report.cause, c.cause) << c.what;
    EXPECT_EQ(report.detail, c.cause) << c.what << ": on Linux the probe's number is errno's";
    EXPECT_STREQ(report.dirName, c.dirName) << c.what;
    EXPECT_EQ(report.dirPath, c.dirPath) << c.what;
    EXPECT_EQ(check, passed) << c.what << ": YxCommCheck says otherwise";
    YxCommDestroy(comm);
    // The refused steps leave test files behind, and both directories serve the next case too, so
    // they are emptied here.
    for (const std::string &d : {main.path(), entry.path()})
      for (const std::string &n : ListDir(d)) std::filesystem::remove(d + "/" + n);
  }
  EXPECT_EQ(YxHostCheck(nullptr, nullptr), 0);
}

TEST(HostProbe, OneDirectoryWithoutACommunicator) {
  TempDir dir;
  // One report serves all three calls, so the empty path expected after the last also shows that
  // the missing path written by the second was cleared.
  YxProbeReport report;
  EXPECT_EQ(YxHostProbeDirectory(dir.path().c_str(), &report), 1);
  EXPECT_EQ(report.step, 0);
  EXPECT_STREQ(report.dirPath, "");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{}) << "the probe left a file";
  const std::string missing = dir / "missing";
  EXPECT_EQ(YxHostProbeDirectory(missing.c_str(), &report), 0);
  EXPECT_EQ(report.step, 1);
  EXPECT_EQ(report.cause, ENOENT);
  EXPECT_EQ(report.dirPath, missing);
  const std::string tooLong(300, 'x');
  EXPECT_EQ(YxHostProbeDirectory(tooLong.c_str(), &report), 0);
  EXPECT_EQ(report.step, 1);
  EXPECT_EQ(report.cause, ENAMETOOLONG);
  EXPECT_STREQ(report.dirPath, "") << "a path that does not fit is left out, not cut";
}
