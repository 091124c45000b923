// Standard output that cannot be written: a full disk, a closed
// descriptor, a reader that went away. Each is told, and ends no exchange
// half-way.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "ops_helpers.h"

using namespace clitest;

namespace {

// yxcomm with standard output sent to `redirect` (a shell redirection);
// standard error is what the result holds.
Result WithStdout(const std::string &redirect, const std::vector<std::string> &args) {
  TempDir out;
  std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" </dev/null " + redirect, Exe()};
  all.insert(all.end(), args.begin(), args.end());
  auto child = yxtest::Child::Start("/bin/sh", all, {}, out / "stderr");
  Result r;
  r.exit = child.Wait(30000);
  r.output = yxtest::ReadText(out / "stderr");
  return r;
}

TEST(CliOutput, AStandardOutputThatCannotBeWrittenIsToldAndFailsTheRun) {
  TempDir dir, root, work, files;
  yxtest::WriteText(root / "f.txt", "content");
  yxtest::WriteBytes(files / "SERVER", RequestBytes(3, Rsp(3), "PEER", 0, "body"));
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  const std::vector<std::vector<std::string>> commands = {
      {"request", dir.path(), "SERVER", "--data", "x", "--scan", "10"},
      {"fetch", dir.path(), "SERVER", "f.txt", work / "f.txt", "--scan", "10"},
      {"fetch", dir.path(), "SERVER", "f.txt", "-", "--scan", "10"},
      {"check", dir.path()},
      {"dump", files / "SERVER"},
      {"man"},
      {"cleanup", files.path()},
      {"watch", dir.path(), "--for", "200", "--socket", "W"},
  };
  for (const char *redirect : {">/dev/full", ">&-"})
    for (const auto &args : commands) {
      Result r = WithStdout(redirect, args);
      EXPECT_NE(r.exit, 0) << args[0] << " " << redirect << ": " << r.output;
      EXPECT_EQ(CountOf(r.output, "cannot write standard output"), 1u)
          << args[0] << " " << redirect << ": " << r.output;
    }
  // The exchanges themselves went through.
  EXPECT_EQ(yxtest::ReadText(work / "f.txt"), "content");
  EXPECT_TRUE(Exists(files / "SERVER")) << "cleanup without --yes deletes nothing";
}

// "fetch ... - | head -c 10": the reader goes after ten bytes; that is told
// once, and the fetch fails.
TEST(CliOutput, AFetchToAReaderThatWentAwayIsToldOnce) {
  TempDir dir, root, out;
  yxtest::WriteBytes(root / "big.bin", Pattern(1 << 20, 4));
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  const std::string script =
      "\"$0\" fetch \"$1\" SERVER big.bin - --scan 10 2>\"$2/stderr\"; echo $? >\"$2/status\"";
  auto run = yxtest::Child::Start(
      "/bin/sh", {"-c", "( " + script + " ) | head -c 10 >/dev/null", Exe(), dir.path(), out.path()});
  ASSERT_EQ(run.Wait(30000), 0);
  EXPECT_EQ(yxtest::ReadText(out / "status"), "2\n") << yxtest::ReadText(out / "stderr");
  EXPECT_EQ(CountOf(yxtest::ReadText(out / "stderr"), "cannot write standard output"), 1u)
      << yxtest::ReadText(out / "stderr");
}

// "serve | head -1": the reader goes after the first line; serve tells so
// once and goes on answering, and still cleans up when it is stopped.
TEST(CliOutput, ServeWhoseLogReaderWentAwayGoesOnAnswering) {
  TempDir dir, out, tmp;
  // The reader's end is closed, and then "gone" says that nobody reads.
  const std::string script =
      "( \"$0\" serve \"$1\" --scan 10 2>\"$2/stderr\" & echo $! >\"$2/pid\"; wait $!; "
      "echo $? >\"$2/status\" ) | ( head -1 >\"$2/first\"; exec <&-; : >\"$2/gone\" )";
  auto pipeline = yxtest::Child::Start("/bin/sh", {"-c", script, Exe(), dir.path(), out.path()},
                                       {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(yxtest::WaitUntil(
      [&] { return Exists(out / "first") && !yxtest::ReadText(out / "first").empty(); }, 10000));
  EXPECT_TRUE(Contains(yxtest::ReadText(out / "first"), "serving socket"));
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(out / "gone"); }, 10000));
  for (const char *body : {"one", "two"}) {
    Result r = Yx({"request", dir.path(), "SERVER", "--data", body, "--scan", "10", "--timeout",
                   "3000"});
    EXPECT_EQ(r.exit, 0) << r.output << yxtest::ReadText(out / "stderr");
  }
  long pid = std::stol(yxtest::ReadText(out / "pid"));
  ASSERT_GT(pid, 1);
  kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_EQ(pipeline.Wait(10000), 0);
  EXPECT_EQ(yxtest::ReadText(out / "status"), "143\n");
  EXPECT_EQ(CountOf(yxtest::ReadText(out / "stderr"), "cannot write standard output"), 1u)
      << yxtest::ReadText(out / "stderr");
  EXPECT_TRUE(ListDir(tmp.path()).empty()) << "the private directory must go";
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

}  // namespace
