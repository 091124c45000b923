// The demo and the example host, as a newcomer runs them.
#include <filesystem>

#include <regex>

#include "cli_helpers.h"

using namespace clitest;
using yxtest::TempDir;

namespace {

TEST(CliDemo, EveryStepWorksAndNothingIsLeftBehind) {
  TempDir tmp, out;
  auto child = yxtest::Child::Start(YXCOMM_EXE, {"demo"}, {{"TMPDIR", tmp.path()}}, out / "log");
  int exit = child.Wait(120000);
  std::string log = yxtest::ReadText(out / "log");
  EXPECT_EQ(exit, 0) << log;
  EXPECT_TRUE(Contains(log, "yxcomm demo: all five steps worked")) << log;
  for (const char *step : {"ok     1. a one-part answer", "ok     2. a three-part answer",
                           "ok     3. a blocking request", "ok     4. a file fetch",
                           "ok     5. a file send"})
    EXPECT_TRUE(Contains(log, step)) << step;
  // It narrates what lay in the directory: the mailbox file right after the
  // send, each response file before it is claimed.
  EXPECT_TRUE(Contains(log, "+ SERVER: mailbox of socket SERVER, 43 bytes")) << log;
  // Under the response name of its id, which the run chose afresh.
  EXPECT_TRUE(std::regex_search(log, std::regex("[0-9]{8}\\.rsp: response, 29 bytes"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("[0-9]{8}\\.rsp: response, 34 bytes"))) << log;
  EXPECT_TRUE(yxtest::ListDir(tmp.path()).empty());
}

// The C host of examples/, built against the installed package.
TEST(CliExample, LinuxHostBuildsAgainstTheInstalledPackageAndTalks) {
  TempDir prefix, build, dir, out;
  auto run = [&](const std::vector<std::string> &args, const std::string &log) {
    auto c = yxtest::Child::Start(YX_CMAKE, args, {}, out / log);
    int status = c.Wait(240000);
    return std::make_pair(status, yxtest::ReadText(out / log));
  };
  auto installed = run({"--install", YX_BINARY_DIR, "--prefix", prefix.path()}, "install");
  ASSERT_EQ(installed.first, 0) << installed.second;
  auto configured = run({"-S", std::string(YX_SOURCE_DIR) + "/examples/linux-host", "-B",
                         build.path(), "-G", YX_GENERATOR, "-DCMAKE_C_COMPILER=" YX_C_COMPILER,
                         "-DCMAKE_PREFIX_PATH=" + prefix.path()},
                        "configure");
  ASSERT_EQ(configured.first, 0) << configured.second;
  auto built = run({"--build", build.path()}, "build");
  ASSERT_EQ(built.first, 0) << built.second;

  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.Log();
  // A sanitized library needs its run-time first; the example is built plain.
  auto host = yxtest::Child::Start(build / "host", {dir.path(), "SERVER", "hello from C"},
                                   {{"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}},
                                   out / "host");
  EXPECT_EQ(host.Wait(20000), 0) << yxtest::ReadText(out / "host");
  EXPECT_TRUE(Contains(yxtest::ReadText(out / "host"), "answer part: code 7, 12 bytes: hello from C"))
      << yxtest::ReadText(out / "host");
}

}  // namespace

namespace {

// The README shows the example host as it is built and run above.
TEST(CliExample, ReadmeShowsTheTestedHostVerbatim) {
  std::string readme = yxtest::ReadText(std::string(YX_SOURCE_DIR) + "/README.md");
  std::string host = yxtest::ReadText(std::string(YX_SOURCE_DIR) + "/examples/linux-host/host.c");
  EXPECT_TRUE(Contains(readme, "```c\n" + host + "```")) << "README and examples/linux-host/host.c differ";
}

}  // namespace
