// serve as an operator runs it: stalled answers, answers right after the
// intake, a mailbox it cannot delete, links and long names.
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

// How serve --verbose logs an SLB file that the SLB scan reported.
constexpr char kSlbLine[] = " slb      dir=";

// 3. One requester cannot stall serve, and a signal ends it at once.
TEST(CliServe, AStalledAnswerHoldsUpNobodyAndIsGivenUp) {
  TempDir dir, root;
  // Big enough, and claimed at a polling requester's pace, that the fetch
  // is still under way when it is killed, however fast parts could go.
  yxtest::WriteBytes(root / "big.bin", Pattern(2000000, 9));
  yxtest::WriteText(dir / "notes.txt", "an operator's notes");
  // Its own --timeout is what it allows a requester for a part: long
  // beside an exchange, so that one held up by the stalled answers can only
  // come after they are given up.
  Server server(dir.path(), {"--root", root.path(), "--timeout", "4000"});
  ASSERT_TRUE(server.ready()) << server.Log();
  // A request whose response name is taken by a file nobody claims.
  yxtest::PublishBytes(dir / "SERVER", RequestBytes(77, "notes.txt", "ODD", 9, "hello"));
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(server.Log(), "id=77"); }, 10000));
  // A requester killed in the middle of a many-part answer.
  {
    Bg fetch({"fetch", dir.path(), "SERVER", "big.bin", dir / "x.bin", "--scan", "10",
              "--no-wake"});
    ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(server.Log(), "code=1 "); }, 10000));
    fetch.child.Kill();
  }
  // Others are served meanwhile: before the stalled answers are given up.
  Result r = Yx({"request", dir.path(), "SERVER", "--data", "meanwhile", "--scan", "10",
                 "--timeout", "20000"});
  EXPECT_EQ(r.exit, 0) << r.output << server.Log();
  EXPECT_EQ(CountOf(server.Log(), "FAILED ("), 0u) << "the stalled answers held it up\n"
                                                   << server.Log();
  // Both stalled answers are given up, with a line each.
  EXPECT_TRUE(yxtest::WaitUntil(
      [&] { return CountOf(server.Log(), "FAILED (") >= 2 && Contains(server.Log(), "given up"); },
      15000))
      << server.Log();
  EXPECT_TRUE(Contains(server.Log(), "\"notes.txt\" is still there")) << server.Log();
  EXPECT_EQ(yxtest::ReadText(dir / "notes.txt"), "an operator's notes");
  // SIGTERM ends it, with a last line (how soon: CliSignals).
  EXPECT_EQ(server.Stop(SIGTERM, 10000), 143);
  EXPECT_TRUE(Contains(server.Log(), "stopped  by SIGTERM")) << server.Log();
}

// 4. serve answers as soon as the request is taken in.
TEST(CliServe, AnswersRightAfterTheIntake) {
  TempDir dir;
  Server server(dir.path(), {"--scan", "1"});
  ASSERT_TRUE(server.ready()) << server.Log();
  std::vector<double> gaps;
  for (int i = 0; i < 9; ++i) {
    int32_t id = 9000 + i;
    yxtest::PublishBytes(dir / "SERVER", RequestBytes(id, Rsp(id), "RAW", 0, "x"));
    // From the moment the mailbox is gone to the moment the answer is there.
    auto start = Clock::now();
    while (Exists(dir / "SERVER") && Clock::now() - start < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_FALSE(Exists(dir / "SERVER"));
    auto t0 = Clock::now();
    while (!Exists(dir / Rsp(id)) && Clock::now() - t0 < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    gaps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ASSERT_TRUE(Exists(dir / Rsp(id)));
    std::filesystem::remove(dir / Rsp(id));
  }
  std::sort(gaps.begin(), gaps.end());
  // A loop that waits out a 20 ms turn before answering shows about 19 ms.
  EXPECT_LT(gaps[gaps.size() / 2], 8.0) << server.Log();
}

// 6. A mailbox that cannot be deleted: one answer, one reason.
TEST(CliServe, AMailboxThatCannotBeDeletedIsAnsweredOnceWithTheReason) {
  // The server's user must not be the one that drops the request.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the server as another user";
  if (!UnprivilegedCanRun()) GTEST_SKIP() << "the unprivileged user cannot run " << Exe();
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  TempDir out;
  // The SLB scan, which --verbose logs, comes every twenty timer cycles:
  // the log counts the cycles that could have answered the request again.
  yxtest::WriteText(dir / "abcdef.slb", "counts the cycles");
  auto server =
      StartUnprivileged({"serve", dir.path(), "--scan", "10", "--verbose"}, out / "log");
  ASSERT_TRUE(yxtest::WaitUntil(
      [&] { return Contains(yxtest::ReadText(out / "log"), "serving socket"); }, 10000))
      << yxtest::ReadText(out / "log");
  // From now on the server's user may read the directory but not change it.
  chmod(dir.path().c_str(), ReadOnlyMode());
  yxtest::PublishBytes(dir / "SERVER", RequestBytes(5, Rsp(5), "PEER", 0, "again"));
  // Answered, then sixty cycles in which the mailbox is still there.
  const bool counted = yxtest::WaitUntil(
      [&] {
        const std::string now = yxtest::ReadText(out / "log");
        const size_t at = now.find("answer   id=5");
        return at != std::string::npos && CountOf(now.substr(at), kSlbLine) >= 3;
      },
      20000);
  std::string log = yxtest::ReadText(out / "log");
  chmod(dir.path().c_str(), 0777);
  ASSERT_TRUE(counted) << "never answered, or no cycles since\n" << log;
  EXPECT_EQ(CountOf(log, "request  id=5"), 1u) << log;
  EXPECT_EQ(CountOf(log, "answer   id=5"), 1u) << log;
  EXPECT_EQ(CountOf(log, "Permission denied"), 2u) << log;  // the intake, the answer
  server.Kill();
}

// 11. No link on the way, and remote names as long as the files allow.
TEST(CliServe, LinksOnTheWayAreRefusedAndLongRemoteNamesWork) {
  TempDir dir, root, work, outside;
  std::filesystem::create_directory(root / "real");
  yxtest::WriteText(root / "real/f.txt", "inside");
  std::filesystem::create_directory_symlink(root / "real", root / "link");
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  Result fetch = Yx({"fetch", dir.path(), "SERVER", "link/f.txt", work / "f", "--scan", "10"});
  EXPECT_EQ(fetch.exit, 3) << fetch.output;
  EXPECT_TRUE(Contains(fetch.output, "status 2")) << fetch.output;
  EXPECT_TRUE(Contains(fetch.output, "symbolic link on the way")) << fetch.output;
  yxtest::WriteText(work / "p", "pushed");
  Result push = Yx({"push", dir.path(), "SERVER", work / "p", "link/p.txt", "--scan", "10"});
  EXPECT_EQ(push.exit, 3) << push.output;
  EXPECT_FALSE(Exists(root / "real/p.txt"));
  // Through the real directory both work.
  EXPECT_EQ(Yx({"fetch", dir.path(), "SERVER", "real/f.txt", work / "f", "--scan", "10"}).exit, 0);
  // A remote name of 250 characters fits the file system, and is stored.
  std::string longName(250, 'n');
  Result longPush = Yx({"push", dir.path(), "SERVER", work / "p", longName, "--scan", "10"});
  EXPECT_EQ(longPush.exit, 0) << longPush.output;
  EXPECT_EQ(yxtest::ReadText(root / longName), "pushed");
  std::string longLocal = work / std::string(250, 'l');
  Result longFetch = Yx({"fetch", dir.path(), "SERVER", longName, longLocal, "--scan", "10"});
  EXPECT_EQ(longFetch.exit, 0) << longFetch.output;
  EXPECT_EQ(yxtest::ReadText(longLocal), "pushed");
}

}  // namespace

namespace {

// The private carbon-copy directory: emptied at once, gone at the end.
TEST(CliServe, KeepsNoCopiesAndRemovesItsPrivateDirectory) {
  TempDir dir, tmp, out;
  yxtest::WriteText(dir / "abcdef.slb", "an SLB file another program keeps");
  auto server = yxtest::Child::Start(Exe(), {"serve", dir.path(), "--scan", "10", "--verbose"},
                                     {{"TMPDIR", tmp.path()}}, out / "log");
  ASSERT_TRUE(yxtest::WaitUntil(
      [&] { return Contains(yxtest::ReadText(out / "log"), "serving socket"); }, 10000));
  std::vector<std::string> made = ListDir(tmp.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].rfind("yxcomm-serve-", 0), 0u) << made[0];
  yxtest::PublishBytes(dir / "SERVER", RequestBytes(12, Rsp(12), "PEER", 0, "x"));
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / Rsp(12)); }, 10000));
  // Two SLB scans (one in twenty cycles) later, no copy is left.
  const size_t answeredAt = yxtest::ReadText(out / "log").size();
  ASSERT_TRUE(yxtest::WaitUntil(
      [&] { return CountOf(yxtest::ReadText(out / "log").substr(answeredAt), kSlbLine) >= 2; },
      20000))
      << yxtest::ReadText(out / "log");
  EXPECT_TRUE(ListDir(tmp / made[0]).empty()) << ListDir(tmp / made[0]).size();
  kill(static_cast<pid_t>(server.id()), SIGTERM);
  EXPECT_EQ(server.Wait(3000), 143);
  EXPECT_TRUE(ListDir(tmp.path()).empty());
}

}  // namespace
