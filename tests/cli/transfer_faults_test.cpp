// Transfers where they fail: a full disk under LOCAL, the longest
// directories, a peer's words, a LOCAL whose directory is missing.
#include <cerrno>
#include <cstring>
#include <string>

#include "ops_helpers.h"
#include "tmpfs.h"

using namespace clitest;

namespace {

class CliFullDisk : public ::testing::TestWithParam<bool> {};

// Whatever the mode, a fetch that runs out of room leaves the LOCAL it
// was to replace as it was, leaves no part of itself beside it, and says
// that the disk is full.
TEST_P(CliFullDisk, AFailedFetchLeavesTheOldLocalFileAndSaysWhy) {
  TempDir dir, root, tmp;
  yxtest::Tmpfs small(tmp / "small", "size=256k");
  if (!small.ok()) GTEST_SKIP() << small.why();
  const std::string keep = tmp / "small/keep.txt";
  yxtest::WriteText(keep, "OLD-PRECIOUS");
  yxtest::WriteBytes(root / "big.bin", Pattern(300 * 1024, 7));
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  std::vector<std::string> args = {"fetch", dir.path(), "SERVER", "big.bin", keep, "--scan", "10"};
  if (GetParam()) args.push_back("--blocking");
  Result r = Yx(args);
  EXPECT_EQ(r.exit, 2) << r.output;
  EXPECT_TRUE(Contains(r.output, std::strerror(ENOSPC))) << r.output;
  const std::string now = yxtest::ReadText(keep);
  EXPECT_TRUE(now == "OLD-PRECIOUS") << "LOCAL now has " << now.size() << " bytes\n" << r.output;
  EXPECT_EQ(ListDir(tmp / "small"), std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(ListDir(dir.path()).empty()) << ListDir(dir.path()).size();
}

INSTANTIATE_TEST_SUITE_P(AsyncAndBlocking, CliFullDisk, ::testing::Bool());

// The start accepts directories of up to 246 characters; the files yxcomm
// itself puts there for a push or a blocking fetch fit beside them too.
TEST(CliTransfer, PushAndBlockingFetchWorkInTheLongestDirectories) {
  for (size_t length : {237u, 246u}) {
    TempDir base, root, work;
    std::string dir = yxtest::DirOfLength(base / "c", length);
    Server server(dir, {"--root", root.path()});
    ASSERT_TRUE(server.ready()) << server.Log();
    yxtest::WriteText(work / "mine.txt", "long way");
    Result push = Yx({"push", dir, "SERVER", work / "mine.txt", "p.txt", "--scan", "10"});
    EXPECT_EQ(push.exit, 0) << length << ": " << push.output;
    EXPECT_EQ(yxtest::ReadText(root / "p.txt"), "long way") << length;
    Result fetch =
        Yx({"fetch", dir, "SERVER", "p.txt", work / "back.txt", "--blocking", "--scan", "10"});
    EXPECT_EQ(fetch.exit, 0) << length << ": " << fetch.output;
    EXPECT_EQ(yxtest::ReadText(work / "back.txt"), "long way") << length;
    EXPECT_TRUE(ListDir(dir).empty()) << length;
  }
}

// What a peer answers reaches the terminal escaped: no colour, no line of
// its own making.
TEST(CliTransfer, APeersWordsCannotWriteOntoTheTerminal) {
  TempDir dir, work;
  // A server without files answers with the remote name in its words.
  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.Log();
  const std::string forged = "\x1b[31mRED\nyxcomm fetch: fetched x into y: 5 bytes";
  Result fetch = Yx({"fetch", dir.path(), "SERVER", forged, work / "f", "--scan", "10"});
  yxtest::WriteText(work / "p", "x");
  Result push = Yx({"push", dir.path(), "SERVER", work / "p", forged, "--scan", "10"});
  for (const Result *r : {&fetch, &push}) {
    EXPECT_EQ(r->exit, 3) << r->output;
    EXPECT_EQ(r->output.find('\x1b'), std::string::npos) << r->output;
    EXPECT_FALSE(Contains(r->output, "\nyxcomm fetch: fetched")) << r->output;
    EXPECT_TRUE(Contains(r->output, "\\x1b[31mRED\\nyxcomm")) << r->output;
  }
}

// A LOCAL in a directory that is not there cannot be used: status 2, as
// the help says, not a wrong command line.
TEST(CliTransfer, AFetchIntoAMissingDirectoryIsStatusTwo) {
  TempDir dir, work;
  Result r = Yx({"fetch", dir.path(), "SERVER", "f", work / "gone/f", "--scan", "10"});
  EXPECT_EQ(r.exit, 2) << r.output;
  EXPECT_TRUE(Contains(r.output, std::strerror(ENOENT))) << r.output;
}

}  // namespace
