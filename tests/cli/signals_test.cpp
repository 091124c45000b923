// Stop signals: a second one in a row, SIGHUP, and what serve leaves in
// $TMPDIR.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ops_helpers.h"

using namespace clitest;
using yxtest::Exists;
using yxtest::ListDir;
using yxtest::TempDir;

namespace {

// A run in the background with an environment of its own.
struct EnvRun {
  TempDir out;
  yxtest::Child child;
  EnvRun(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
      : child(yxtest::Child::Start(Exe(), args, env, out / "log")) {}
  std::string Log() { return Exists(out / "log") ? yxtest::ReadText(out / "log") : ""; }
  void Signal(int sig) { kill(static_cast<pid_t>(child.id()), sig); }
};

// timeout(1) and a terminal signal the process and then its group: two
// signals in a row. The clean-up of the first runs all the same: what was
// sent is withdrawn, partial files go, the stop is said.
TEST(CliSignals, ASecondSignalStillCleansUp) {
  TempDir dir, root, work, tmp;
  yxtest::WriteBytes(root / "big.bin", Pattern(8 << 20, 3));
  const std::map<std::string, std::string> env = {{"TMPDIR", tmp.path()}};
  // A server that answers slowly (polling, 50 ms a cycle), so that the
  // fetches are under way when they are stopped.
  auto serverRun = std::make_unique<EnvRun>(
      std::vector<std::string>{"serve", dir.path(), "--root", root.path(), "--scan", "50",
                               "--no-wake", "--socket", "SLOW", "--part-timeout", "300"},
      env);
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(serverRun->Log(), "serving socket"); },
                                10000))
      << serverRun->Log();
  struct Case {
    std::vector<std::string> args;
    std::string underWay;  // a file that shows it is under way
    std::string said;      // what the stop says
  } cases[] = {
      {{"request", dir.path(), "NOBODY", "--data", "x", "--scan", "10", "--timeout", "60000"},
       dir / "NOBODY", "withdrew its request"},
      {{"request", dir.path(), "NOBODY", "--data", "x", "--blocking", "--scan", "10", "--timeout",
        "60000"},
       dir / "NOBODY", "withdrew its request"},
      {{"fetch", dir.path(), "SLOW", "big.bin", work / "big.bin", "--scan", "10", "--no-wake"},
       "", "stopped by SIGTERM"},
      {{"serve", dir.path(), "--scan", "1000"}, "", "stopped  by SIGTERM"},
  };
  for (auto &c : cases) {
    EnvRun run(c.args, env);
    const std::string what = c.args[0] + (c.args.size() > 5 ? " " + c.args[5] : "");
    if (!c.underWay.empty()) {
      ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(c.underWay); }, 10000)) << run.Log();
    } else if (c.args[0] == "fetch") {
      // Some parts have arrived: a partial file is beside LOCAL.
      ASSERT_TRUE(yxtest::WaitUntil([&] { return !ListDir(work.path()).empty(); }, 10000))
          << run.Log();
    } else {
      ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(run.Log(), "serving socket"); }, 10000))
          << run.Log();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The second once the first has been taken (two at once fold into one).
    run.Signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.child.Wait(5000), 143) << what << "\n" << run.Log();
    EXPECT_TRUE(Contains(run.Log(), c.said)) << what << "\n" << run.Log();
    EXPECT_TRUE(ListDir(work.path()).empty()) << what << "\n" << run.Log();
    EXPECT_FALSE(Exists(dir / "NOBODY")) << what << "\n" << run.Log();
    EXPECT_FALSE(AnyNameEndsWith(dir.path(), ".@@@") || AnyNameEndsWith(dir.path(), ".rs!") ||
                 AnyNameEndsWith(dir.path(), ".tmp"))
        << what;
  }
  serverRun->Signal(SIGTERM);
  EXPECT_EQ(serverRun->child.Wait(5000), 143) << serverRun->Log();
  // Neither serve left its private directory behind.
  EXPECT_TRUE(ListDir(tmp.path()).empty()) << ListDir(tmp.path()).size();
}

// SIGHUP (a closed terminal, a logout) stops serve as SIGTERM does.
TEST(CliSignals, SighupStopsServeLikeSigterm) {
  TempDir dir, tmp;
  EnvRun serve({"serve", dir.path(), "--scan", "10"}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(serve.Log(), "serving socket"); }, 10000))
      << serve.Log();
  Result answer = Yx({"request", dir.path(), "SERVER", "--data", "hi", "--scan", "10"});
  EXPECT_EQ(answer.exit, 0) << answer.output;
  serve.Signal(SIGHUP);
  EXPECT_EQ(serve.child.Wait(3000), 129) << serve.Log();
  EXPECT_TRUE(Contains(serve.Log(), "stopped  by SIGHUP: 1 answers sent")) << serve.Log();
  EXPECT_TRUE(ListDir(tmp.path()).empty());
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

// A serve killed with SIGKILL cannot remove its private directory; the
// next serve in the same $TMPDIR does, and only those whose process is gone.
TEST(CliSignals, ServeRemovesThePrivateDirectoriesOfKilledServers) {
  TempDir dir, tmp;
  const std::map<std::string, std::string> env = {{"TMPDIR", tmp.path()}};
  for (int i = 0; i < 3; ++i) {
    EnvRun killed({"serve", dir.path(), "--scan", "10"}, env);
    ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(killed.Log(), "serving socket"); }, 10000))
        << killed.Log();
    killed.child.Kill();
  }
  // Each serve removed the one killed before it.
  ASSERT_EQ(ListDir(tmp.path()).size(), 1u);
  // A directory of a process that lives (this test) and one of no process.
  const std::string live = "yxcomm-serve-" + std::to_string(getpid()) + "-abcdef";
  ASSERT_EQ(mkdir((tmp / live).c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp / "yxcomm-serve-kept01").c_str(), 0700), 0);
  EnvRun next({"serve", dir.path(), "--scan", "10"}, env);
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(next.Log(), "serving socket"); }, 10000))
      << next.Log();
  EXPECT_TRUE(Contains(next.Log(), "cleaned  1 private directory of serve processes that are gone"))
      << next.Log();
  auto left = ListDir(tmp.path());
  EXPECT_EQ(left.size(), 3u);  // the two above and its own
  EXPECT_TRUE(Exists(tmp / live));
  EXPECT_TRUE(Exists(tmp / "yxcomm-serve-kept01"));
  next.Signal(SIGTERM);
  EXPECT_EQ(next.child.Wait(3000), 143) << next.Log();
  EXPECT_EQ(ListDir(tmp.path()).size(), 2u);
}

}  // namespace
