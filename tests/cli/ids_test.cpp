// Request ids that no earlier run used, leftovers withdrawn, and the first
// signal ending every command.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "ops_helpers.h"

using namespace clitest;
using yxtest::Exists;
using yxtest::ListDir;
using yxtest::TempDir;

namespace {

// 2. An answer reaches only its own request.
TEST(CliIds, ALeftoverRequestNeverAnswersALaterRun) {
  TempDir dir;
  Result old = Yx({"request", dir.path(), "SERVER", "--data", "OLD", "--scan", "10", "--timeout",
                   "500"});
  EXPECT_EQ(old.exit, 1) << old.output;
  // It withdrew its request when it gave up.
  EXPECT_TRUE(ListDir(dir.path()).empty()) << old.output;
  // Even a leftover of the same sender (a run that was killed) has an id
  // that the next run does not take.
  yxtest::PublishBytes(dir / "SERVER", RequestBytes(1, Rsp(1), "CLIENT", 0, "STALE"));
  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.Log();
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / Rsp(1)); }, 10000)) << server.Log();
  Result fresh = Yx({"request", dir.path(), "SERVER", "--data", "NEW", "--scan", "10"});
  EXPECT_EQ(fresh.exit, 0) << fresh.output;
  EXPECT_TRUE(Contains(fresh.output, "text \"NEW\"")) << fresh.output;
  EXPECT_FALSE(Contains(fresh.output, "STALE")) << fresh.output;
}

TEST(CliIds, AnInterruptedFetchLeavesNothingThatAnswersTheNextRequest) {
  TempDir dir, root, work;
  yxtest::WriteBytes(root / "big.bin", Pattern(1 << 20, 5));
  Server server(dir.path(), {"--root", root.path(), "--part-timeout", "500"});
  ASSERT_TRUE(server.ready()) << server.Log();
  // Polling only, so that the fetch is still under way when it is stopped.
  Bg fetch({"fetch", dir.path(), "SERVER", "big.bin", work / "big.bin", "--scan", "10", "--no-wake"});
  // Interrupted once some parts have arrived: a partial file is beside LOCAL.
  ASSERT_TRUE(yxtest::WaitUntil([&] { return !ListDir(work.path()).empty(); }, 10000))
      << fetch.Log();
  fetch.Signal(SIGINT);
  EXPECT_EQ(fetch.child.Wait(3000), 130) << fetch.Log();
  EXPECT_TRUE(ListDir(work.path()).empty()) << fetch.Log();
  Result ping = Yx({"request", dir.path(), "SERVER", "--data", "ping", "--scan", "10"});
  EXPECT_EQ(ping.exit, 0) << ping.output;
  EXPECT_TRUE(Contains(ping.output, "text \"ping\"")) << ping.output;
  EXPECT_EQ(CountOf(ping.output, "response "), 1u) << ping.output;
  // No claim file of the fetch stays; the server gives the rest up.
  EXPECT_FALSE(AnyNameEndsWith(dir.path(), ".rs!")) << fetch.Log();
  EXPECT_TRUE(yxtest::WaitUntil([&] { return ListDir(dir.path()).empty(); }, 10000))
      << server.Log();
}

// 3 and 10. The first SIGINT, SIGTERM or SIGHUP ends every command at once,
// tidily, with 130, 143 or 129; also where the loop sleeps long between its
// scans (it is woken by the signal, not by a poll). A stop that waited for
// the next scan of 30 s, or for the request's timeout, misses the deadline.
TEST(CliSignals, FirstSignalEndsEveryCommandAtOnce) {
  TempDir dir, root, work;
  yxtest::WriteBytes(root / "big.bin", Pattern(1 << 20, 2));
  for (const char *scan : {"10", "30000"}) {
    const std::vector<std::string> slow = {"--scan", scan, "--timeout", "60000"};
    struct Case {
      std::vector<std::string> args;
      const char *ready;  // a line that shows it is under way; "" for a file
      std::string file;   // a file that shows it is under way
    } cases[] = {
        {With({"request", dir.path(), "NOBODY", "--data", "x"}, slow), "", dir / "NOBODY"},
        {With({"request", dir.path(), "NOBODY", "--data", "x", "--blocking"}, slow), "",
         dir / "NOBODY"},
        {With({"serve", dir.path()}, slow), "serving socket", ""},
        {With({"watch", dir.path()}, slow), "watching socket", ""},
    };
    for (auto &c : cases) {
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Bg run(c.args);
        if (*c.ready)
          ASSERT_TRUE(run.WaitFor(c.ready, 10000)) << run.Log();
        else
          ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(c.file); }, 10000)) << run.Log();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        run.Signal(sig);
        EXPECT_EQ(run.child.Wait(10000), 128 + sig)
            << c.args[0] << " --scan " << scan << "\n" << run.Log();
        // What it sent is withdrawn: the directory is as it was.
        EXPECT_TRUE(ListDir(dir.path()).empty()) << c.args[0] << "\n" << run.Log();
      }
    }
  }
}

}  // namespace
