// Conventions every command keeps: --version, help anywhere, timestamps,
// a last line, and the man page made from the --help texts.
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

// Conventions: version, help anywhere, timestamps, a last line, the man page.
TEST(CliConventions, VersionHelpTimestampsAndTheManPage) {
  // The third spelling gives a command without its directory and socket name and must still exit
  // 0, so --version has to be acted on before the arguments are checked.
  for (auto args : {std::vector<std::string>{"--version"}, {"version"}, {"request", "--version"}}) {
    Result v = Yx(args);
    EXPECT_EQ(v.exit, 0);
    EXPECT_TRUE(std::regex_search(v.output, std::regex("^yxcomm [0-9]+\\.[0-9]+\\.[0-9]+\n$")))
        << v.output;
  }
  // Three things are wrong here: the directory does not exist, the option is unknown and the
  // socket name is left out. The -h at the very end must still win, with exit 0 instead of a usage
  // error.
  Result h = Yx({"request", "/nonexistent", "--bogus", "-h"});
  EXPECT_EQ(h.exit, 0) << h.output;
  EXPECT_TRUE(Contains(h.output, "usage: yxcomm request")) << h.output;

  TempDir dir;
  Server text(dir.path());
  ASSERT_TRUE(text.ready());
  EXPECT_EQ(Yx({"request", dir.path(), "SERVER", "--data", "t", "--scan", "10"}).exit, 0);
  // The client is a separate process, so its exit does not prove that the answer line is in the
  // server's log yet. Stopping before that line appears could upset the count in the stop line
  // below.
  EXPECT_TRUE(yxtest::WaitUntil([&] { return Contains(text.Log(), "answer "); }, 5000));
  // 130 is 128 plus SIGINT's number 2; the SIGTERM stop further down gives 143 in the same way,
  // 128 plus 15.
  EXPECT_EQ(text.Stop(SIGINT, 3000), 130);
  std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ");
  std::string log = text.Log();
  size_t lines = 0;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    // For a last line without a newline, end is npos and substr cuts the length to what is left;
    // pos then jumps to the size and ends the loop.
    std::string line = log.substr(pos, end - pos);
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    ++lines;
    pos = end == std::string::npos ? log.size() : end + 1;
  }
  EXPECT_GE(lines, 4u) << log;  // ready, request, answer, stopped
  EXPECT_TRUE(Contains(log, "stopped  by SIGINT: 1 answers sent")) << log;

  Server json(dir.path(), {"--json", "--quiet"});
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(json.Log(), "\"ready\""); }, 10000));
  EXPECT_EQ(Yx({"request", dir.path(), "SERVER", "--data", "t", "--scan", "10"}).exit, 0);
  EXPECT_EQ(json.Stop(SIGTERM, 3000), 143);
  for (const char *event : {"\"event\":\"ready\"", "\"event\":\"stopped\""})
    EXPECT_TRUE(std::regex_search(json.Log(), std::regex(std::string("\\{\"time\":\"[0-9T:.Z-]+\",") + event)))
        << json.Log();
  // The request above exited 0, so the server did handle one; its absence from the log is due to
  // --quiet, while ready and stopped are still written.
  EXPECT_FALSE(Contains(json.Log(), "\"event\":\"request\"")) << "--quiet";

  // The man page is the --help texts, as "yxcomm man" makes it.
  Result man = Yx({"man"});
  EXPECT_EQ(man.exit, 0);
  EXPECT_EQ(man.output, yxtest::ReadText(std::string(YX_SOURCE_DIR) + "/cli/yxcomm.1"))
      << "cli/yxcomm.1 is stale: run yxcomm man > cli/yxcomm.1";
}

}  // namespace
