// Failure lines that name the real cause, and the smaller rules of the
// commands: the body's one limit, response names serve refuses, watch
// --for 0, names counted in characters and bytes, cleanup --yes.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ops_helpers.h"
#include "tmpfs.h"

using namespace clitest;

namespace {

TEST(CliCauses, ARequestIntoAFullDirectorySaysTheDiskIsFull) {
  TempDir tmp;
  yxtest::Tmpfs full(tmp / "full", "size=64k");
  if (!full.ok()) GTEST_SKIP() << full.why();
  yxtest::FillToBrim(tmp / "full/fill");
  Result r = Yx({"request", tmp / "full", "SERVER", "--data", "x", "--scan", "10", "--timeout",
                 "500"});
  EXPECT_EQ(r.exit, 2) << r.output;
  EXPECT_TRUE(Contains(r.output, std::strerror(ENOSPC))) << r.output;
  EXPECT_FALSE(Contains(r.output, "unreachable")) << r.output;
}

// The library is given CommDir of --config in place of DIR: that is the
// directory a failure names.
TEST(CliCauses, AMissingCommDirFromTheConfigurationIsNamed) {
  TempDir dir, tmp;
  const std::string missing = tmp / "missing";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"request", dir.path(), "SERVER", "--data", "x"},
        std::vector<std::string>{"check", dir.path()}}) {
    args.insert(args.end(), {"--config", "CommDir=" + missing});
    Result r = Yx(args);
    EXPECT_NE(r.exit, 0) << args[0] << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, missing)) << args[0] << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, std::strerror(ENOENT))) << args[0] << ": " << r.output;
  }
}

// A mailbox in a sticky directory that belongs to another user: serve says
// the system's words for why it stays.
TEST(CliCauses, AStickyMailboxIsLoggedWithTheSystemsError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the server as another user";
  if (!UnprivilegedCanRun()) GTEST_SKIP() << "the unprivileged user cannot run " << Exe();
  TempDir dir, out;
  chmod(dir.path().c_str(), 01777);
  auto server = StartUnprivileged({"serve", dir.path(), "--scan", "10"}, out / "log");
  ASSERT_TRUE(yxtest::WaitUntil(
      [&] { return Contains(yxtest::ReadText(out / "log"), "serving socket"); }, 10000));
  // Written by root: the server's user cannot delete it here.
  yxtest::PublishBytes(dir / "SERVER", RequestBytes(6, Rsp(6), "PEER", 0, "stays"));
  ASSERT_TRUE(yxtest::WaitUntil(
      [&] { return Contains(yxtest::ReadText(out / "log"), "could not be deleted"); }, 10000))
      << yxtest::ReadText(out / "log");
  EXPECT_TRUE(Contains(yxtest::ReadText(out / "log"), std::strerror(EPERM)))
      << yxtest::ReadText(out / "log");
  server.Kill();
}

TEST(CliCauses, CleanupWithYesTellsOnlyWhatItTouched) {
  TempDir dir;
  yxtest::WriteText(dir / "X.SLB", "kept");
  yxtest::WriteText(dir / "junk", "goes");
  std::filesystem::create_directory(dir / "sub");
  Result r = Yx({"cleanup", dir.path(), "--yes"});
  EXPECT_EQ(r.exit, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "deleted: junk")) << r.output;
  EXPECT_FALSE(Contains(r.output, "keeps")) << r.output;
  EXPECT_TRUE(Exists(dir / "X.SLB"));
}

// --data and --data-file keep one rule: the body as given, up to the 4096
// bytes a receiver takes.
TEST(CliCauses, DataAndDataFileSendTheSameBody) {
  TempDir work;
  const std::string body(5000, 'b');
  yxtest::WriteText(work / "body", body);
  for (auto given : {std::vector<std::string>{"--data", body},
                     std::vector<std::string>{"--data-file", work / "body"}}) {
    TempDir dir, out;
    std::vector<std::string> args = {"request", dir.path(), "SERVER", "--scan", "10",
                                     "--timeout", "20000"};
    args.insert(args.end(), given.begin(), given.end());
    // Nobody takes it in: the mailbox is looked at while the request waits.
    auto sent = yxtest::Child::Start(Exe(), args, {}, out / "log");
    ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / "SERVER"); }, 10000));
    EXPECT_EQ(yxtest::ReadBytes(dir / "SERVER").size(), 38u + 4096u) << given[0];
    sent.Kill();
    EXPECT_TRUE(Contains(yxtest::ReadText(out / "log"), "only the first 4096")) << given[0];
  }
}

// A response name with a control character is not written; the stop line
// counts the answer as failed.
TEST(CliCauses, ServeRefusesAResponseNameWithAControlCharacterAndCountsIt) {
  TempDir dir;
  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.Log();
  yxtest::PublishBytes(dir / "SERVER", RequestBytes(8, "ab\x01" "c.rsp", "PEER", 0, "x"));
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(server.Log(), "answer "); }, 10000))
      << server.Log();
  EXPECT_TRUE(Contains(server.Log(), "control character")) << server.Log();
  EXPECT_FALSE(Exists(dir / "ab\x01" "c.rsp"));
  EXPECT_EQ(server.Stop(SIGTERM, 5000), 143);
  EXPECT_TRUE(Contains(server.Log(), "1 failed")) << server.Log();
}

TEST(CliCauses, WatchForZeroLooksOnceAndEnds) {
  TempDir dir;
  yxtest::WriteText(dir / "note.txt", "there");
  Result r = Yx({"watch", dir.path(), "--for", "0", "--socket", "W"}, 10000);
  EXPECT_EQ(r.exit, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "note.txt")) << r.output;
  EXPECT_TRUE(Contains(r.output, "stopped  by --for")) << r.output;
}

// The library keeps bytes; the message counts both where they differ.
TEST(CliCauses, ANameTooLongIsCountedInCharactersAndBytes) {
  TempDir dir;
  Result r = Yx({"request", dir.path(), "\xc3\x84\xc3\x96\xc3\x9c\xc3\x9f"});
  EXPECT_EQ(r.exit, 64) << r.output;
  EXPECT_TRUE(Contains(r.output, "8 bytes (4 characters)")) << r.output;
  EXPECT_FALSE(Contains(r.output, "8 characters")) << r.output;
}

}  // namespace
