// Names from the command line, directories checked at the start, and
// the words and statuses of every failure.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "ops_helpers.h"

using namespace clitest;
using yxtest::Exists;
using yxtest::ListDir;
using yxtest::TempDir;

namespace {

// 1. Names from the command line are plain names, or a usage error.
TEST(CliNames, SocketTargetAndDirNamesThatAreNotPlainAreUsageErrors) {
  TempDir base;
  std::string dir = base / "comm";
  std::filesystem::create_directories(dir + "/sub");
  yxtest::WriteText(base / "K", "a file beside the directory");
  const std::vector<std::string> bad = {"../K", "sub/X", "a\\b", "C:", "", ".", "..",
                                        "SEVEN77", std::string("a\nb")};
  for (const std::string &name : bad) {
    std::vector<std::vector<std::string>> lines = {
        {"serve", dir, "--socket", name},
        {"watch", dir, "--socket", name, "--for", "100"},
        {"request", dir, name, "--data", "x"},
        {"request", dir, "SERVER", "--socket", name, "--data", "x"},
        {"fetch", dir, name, "remote", base / "local"},
        {"push", dir, name, base / "K", "remote"},
        {"request", dir, "SERVER", "--dir", name + "=" + dir, "--in", name, "--data", "x"},
    };
    for (auto &args : lines) {
      if (name == "SEVEN77" && args[3] == "--dir") continue;  // fits a --dir name
      Result r = Yx(With(args, {"--scan", "10", "--timeout", "300"}), 5000);
      EXPECT_EQ(r.exit, 64) << args[0] << " with " << Quoted(name) << ":\n" << r.output;
      EXPECT_TRUE(Contains(r.output, "is refused")) << r.output;
    }
  }
  // Nothing was read, written or deleted outside the directory or in it.
  EXPECT_TRUE(Exists(base / "K"));
  EXPECT_EQ(ListDir(base.path()), (std::vector<std::string>{"K", "comm"}));
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"sub"});
  EXPECT_TRUE(ListDir(dir + "/sub").empty());
  // A name of the most the library keeps is fine.
  Result six = Yx({"request", dir, "SIXSIX", "--data", "x", "--scan", "10", "--timeout", "0"});
  EXPECT_EQ(six.exit, 1) << six.output;
}

// 5. A directory that cannot be used is refused at the start.
TEST(CliStart, UnusableDirectoriesAreRefusedWithTheReason) {
  TempDir base;
  std::string file = base / "file";
  yxtest::WriteText(file, "x");
  std::string longPath = base.path();
  while (longPath.size() < 319) longPath += "/abcdefghijklmnopqrstuvwxyz";
  std::filesystem::create_directories(longPath);
  struct Case {
    std::string dir;
    std::string reason;
  } cases[] = {{"/nonexistent", "No such file or directory"},
               {"", "the directory path is empty"},
               {file, "not a directory"},
               {longPath, "characters"}};
  for (auto &c : cases) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"serve", c.dir}, {"watch", c.dir}, {"request", c.dir, "SERVER"},
          {"fetch", c.dir, "SERVER", "r", base / "l"}, {"serve", base.path(), "--dir", "X=" + c.dir}}) {
      if (c.dir.empty() && args.size() > 3) continue;  // "--dir X=" is a usage error
      Result r = Yx(With(args, {"--scan", "10", "--timeout", "60000"}), 5000);
      EXPECT_EQ(r.exit, 2) << args[0] << " " << c.dir << "\n" << r.output;
      EXPECT_TRUE(Contains(r.output, c.reason)) << r.output;
    }
  }
  // "-h" in the place of DIR asks for help.
  Result help = Yx({"serve", "-h"}, 5000);
  EXPECT_EQ(help.exit, 0) << help.output;
  EXPECT_TRUE(Contains(help.output, "usage: yxcomm serve")) << help.output;
  Result check = Yx({"check", longPath});
  EXPECT_EQ(check.exit, 1) << check.output;
  EXPECT_TRUE(Contains(check.output, "the path has")) << check.output;
  EXPECT_FALSE(Contains(check.output, "second try")) << check.output;
}

// The step and cause of a failed probe are the library's own, not those of
// a second probe by other means: here only the library's create fails (a
// tmpfs without a free inode, which still passes the checks for access),
// and the check says so.
TEST(CliDirectories, CheckAndStartUpTellTheLibrarysFailingStep) {
  TempDir dir, out;
  struct NoInodes {
    std::string at;
    bool ok;
    explicit NoInodes(const std::string &path)
        : at(path), ok(mount("yxcli", path.c_str(), "tmpfs", 0, "size=64k,nr_inodes=1") == 0) {}
    ~NoInodes() {
      if (ok) umount2(at.c_str(), MNT_DETACH);
    }
  } fs(dir.path());
  if (!fs.ok) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  for (std::vector<std::string> args : {std::vector<std::string>{"check", dir.path()},
                                        {"serve", dir.path(), "--scan", "10"}}) {
    auto child = yxtest::Child::Start(Exe(), args, {}, out / "output");
    const int exit = child.Wait(10000);
    const std::string output = yxtest::ReadText(out / "output");
    EXPECT_EQ(exit, args[0] == "check" ? 1 : 2) << output;
    EXPECT_TRUE(Contains(output, "creating a test file failed: No space left on device"))
        << output;
    EXPECT_FALSE(Contains(output, "second try")) << output;
  }
}

// 10. Statuses and messages.
TEST(CliMessages, UsageErrorsAre64AndEveryFailureNamesItsCause) {
  TempDir dir, root, work;
  // An empty remote name is the command line's fault.
  for (auto args : {std::vector<std::string>{"fetch", dir.path(), "SERVER", "", work / "x"},
                    {"push", dir.path(), "SERVER", dir / "x", ""}}) {
    Result r = Yx(args);
    EXPECT_EQ(r.exit, 64) << r.output;
    EXPECT_TRUE(Contains(r.output, "remote name is empty")) << r.output;
  }
  // A mailbox that is a directory: the request cannot be sent, and why.
  std::filesystem::create_directory(dir / "BOXDIR");
  Result notSent = Yx({"request", dir.path(), "BOXDIR", "--data", "x", "--scan", "10"});
  EXPECT_EQ(notSent.exit, 2) << notSent.output;
  EXPECT_TRUE(Contains(notSent.output, "is not a regular file (a directory)")) << notSent.output;
  std::filesystem::remove(dir / "BOXDIR");
  // fetch into a directory fails before anything is sent.
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  yxtest::WriteBytes(root / "f", Pattern(100000, 1));
  Result intoDir = Yx({"fetch", dir.path(), "SERVER", "f", work.path()});
  EXPECT_EQ(intoDir.exit, 64) << intoDir.output;
  EXPECT_TRUE(Contains(intoDir.output, "is a directory")) << intoDir.output;
  EXPECT_FALSE(Contains(server.Log(), "request ")) << server.Log();
  // Every --help tells the exit statuses; request tells what --timeout 0 does.
  for (const char *cmd :
       {"serve", "request", "fetch", "push", "watch", "check", "cleanup", "dump", "demo"}) {
    Result h = Yx({cmd, "--help"});
    EXPECT_EQ(h.exit, 0) << cmd;
    EXPECT_TRUE(Contains(h.output, "Exit status:")) << cmd << "\n" << h.output;
    EXPECT_TRUE(Contains(h.output, "64")) << cmd;
  }
  EXPECT_TRUE(Contains(Yx({"request", "--help"}).output, "0 times out")) << "--timeout 0";
  // A file that cannot be deleted: the cleanup says why.
  if (!UnprivilegedCanRun()) return;  // the rest needs another user
  TempDir locked;
  yxtest::WriteText(locked / "junk", "x");
  chmod(locked.path().c_str(), ReadOnlyMode());
  TempDir out;
  auto clean = StartUnprivileged({"cleanup", locked.path(), "--yes"}, out / "log");
  EXPECT_EQ(clean.Wait(10000), 1);
  EXPECT_TRUE(Contains(yxtest::ReadText(out / "log"), "could not delete: junk: Permission denied"))
      << yxtest::ReadText(out / "log");
  chmod(locked.path().c_str(), 0700);
}

}  // namespace
