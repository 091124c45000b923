// What the output says of names, bodies and files: names outside ASCII in
// JSON, a file taken before watch could read it, serve's log of bodies and
// its log file across a rotation.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ops_helpers.h"

using namespace clitest;

namespace {

// Valid UTF-8 goes out as it is; a byte that is no UTF-8 as \udcXX, and the
// name's bytes in hex beside it.
TEST(CliJson, NamesOutsideAsciiKeepTheirBytes) {
  TempDir dir;
  const std::string cafe = "caf\xc3\xa9.txt";
  const std::string odd = "odd\xff.rsp";
  yxtest::WriteText(dir / cafe, "x");
  yxtest::WriteBytes(dir / odd, ResponseBytes(5, true, "PEER", 0, "b"));
  // A mailbox whose sender's name is UTF-8.
  yxtest::WriteBytes(dir / "MAIL\xc3\x89", RequestBytes(6, Rsp(6), "P\xc3\x89", 0, "b"));
  Result watch = Yx({"watch", dir.path(), "--for", "0", "--json", "--socket", "W"});
  EXPECT_EQ(watch.exit, 0) << watch.output;
  EXPECT_TRUE(Contains(watch.output, "\"name\":\"" + cafe + "\",")) << watch.output;
  EXPECT_TRUE(Contains(watch.output, "\"name\":\"odd\\udcff.rsp\",\"nameHex\":\"6f6464ff2e727370\""))
      << watch.output;
  // A C1 control is UTF-8, but escaped as the C0 ones are: a terminal may
  // act on it.
  yxtest::WriteText(dir / "c1\xc2\x9b.txt", "x");
  Result c1 = Yx({"watch", dir.path(), "--for", "0", "--json", "--socket", "W"});
  EXPECT_TRUE(Contains(c1.output, "\"name\":\"c1\\u009b.txt\",")) << c1.output;
  Result dump = Yx({"dump", "--json", dir / "MAIL\xc3\x89"});
  EXPECT_EQ(dump.exit, 0) << dump.output;
  EXPECT_TRUE(Contains(dump.output, "\"file\":\"" + dir / "MAIL\xc3\x89" + "\",")) << dump.output;
  EXPECT_TRUE(Contains(dump.output, "\"senderName\":\"P\xc3\x89\",")) << dump.output;
  // Overlong forms, surrogates and cut sequences are no UTF-8.
  for (const std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82"}) {
    TempDir one;
    yxtest::WriteText(one / ("n" + bad), "x");
    Result r = Yx({"watch", one.path(), "--for", "0", "--json", "--socket", "W"});
    EXPECT_TRUE(Contains(r.output, "\"nameHex\":\"6e")) << r.output;
    EXPECT_FALSE(Contains(r.output, "\"name\":\"n" + bad)) << r.output;
  }
}

// A whole request that a peer takes between watch's look and its read is
// shown as gone, not as a request shorter than its header.
TEST(CliWatch, AFileTakenBeforeItCouldBeReadIsShownAsGone) {
  TempDir dir, out;
  yxtest::WriteBytes(dir / "SERVER", RequestBytes(7, Rsp(7), "PEER", 0, "whole body"));
  const char *asan = std::getenv("ASAN_OPTIONS");
  auto child = yxtest::Child::Start(
      Exe(), {"watch", dir.path(), "--for", "0", "--socket", "W"},
      {{"LD_PRELOAD", YX_TAKE_GATE},
       {"YXTEST_TAKE_ON_OPEN", "SERVER"},
       {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}},
      out / "log");
  EXPECT_EQ(child.Wait(30000), 0);
  const std::string log = yxtest::ReadText(out / "log");
  EXPECT_TRUE(Contains(log, "SERVER: gone again before it could be read")) << log;
  EXPECT_FALSE(Contains(log, "shorter than its header")) << log;
  EXPECT_FALSE(yxtest::Exists(dir / "SERVER")) << "the gate stands for the peer that took it";
}

// A request its receiver has taken in (.rq!) is named so, and decoded.
TEST(CliWatch, ARequestTakenInIsNamedSo) {
  TempDir dir;
  yxtest::WriteBytes(dir / "0000abcd.rq!", RequestBytes(43981, Rsp(43981), "PEER", 3, "taken"));
  Result r = Yx({"watch", dir.path(), "--for", "0", "--socket", "W"});
  EXPECT_TRUE(Contains(r.output, "0000abcd.rq!: request taken in by its receiver, 43 bytes; request 43981"))
      << r.output;
}

// The log shows a bounded start of each body, all of it on request.
TEST(CliServeLog, ABodyIsLoggedUpToItsPrefixUnlessAskedWhole) {
  const std::string body(3000, 'q');
  struct Case {
    std::vector<std::string> extra;
    std::string shown;  // what the request's line holds
    size_t most;        // the most bytes the log may have grown by
  } cases[] = {
      {{}, "text \"" + std::string(64, 'q') + "\" ... (2936 more bytes)", 700},
      {{"--json"}, "\"body\":\"" + std::string(64, 'q') + "\",\"bodyShown\":64", 900},
      {{"--log-body", "10"}, "text \"qqqqqqqqqq\" ... (2990 more bytes)", 700},
      {{"--log-body", "all"}, "text \"" + body + "\"", 4000},
  };
  for (const auto &c : cases) {
    TempDir dir;
    Server server(dir.path(), c.extra);
    ASSERT_TRUE(server.ready()) << server.Log();
    const size_t before = server.Log().size();
    Result r = Yx({"request", dir.path(), "SERVER", "--data", body, "--scan", "10"});
    ASSERT_EQ(r.exit, 0) << r.output;
    ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(server.Log(), "answer"); }, 10000))
        << server.Log();
    const std::string log = server.Log();
    EXPECT_TRUE(Contains(log, c.shown)) << log;
    EXPECT_LE(log.size() - before, c.most) << log;
  }
  Result wrong = Yx({"serve", "/tmp", "--log-body", "some"});
  EXPECT_EQ(wrong.exit, 64) << wrong.output;
}

// logrotate moves the file away and sends SIGUSR1: serve opens it again
// and goes on, each file saying where the log went.
TEST(CliServeLog, ALogFileIsOpenedAgainOnSigusr1) {
  TempDir dir, logs;
  const std::string file = logs / "serve.log";
  Bg serve({"serve", dir.path(), "--scan", "10", "--log", file});
  ASSERT_TRUE(yxtest::WaitUntil(
      [&] { return yxtest::Exists(file) && Contains(yxtest::ReadText(file), "serving socket"); },
      10000))
      << serve.Log();
  ASSERT_EQ(Yx({"request", dir.path(), "SERVER", "--data", "before", "--scan", "10"}).exit, 0);
  std::filesystem::rename(file, file + ".1");
  serve.Signal(SIGUSR1);
  ASSERT_TRUE(yxtest::WaitUntil(
      [&] { return yxtest::Exists(file) && Contains(yxtest::ReadText(file), "opened again"); },
      10000))
      << serve.Log();
  ASSERT_EQ(Yx({"request", dir.path(), "SERVER", "--data", "after", "--scan", "10"}).exit, 0);
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(yxtest::ReadText(file), "\"after\""); },
                                10000));
  const std::string old = yxtest::ReadText(file + ".1");
  EXPECT_TRUE(Contains(old, "\"before\"")) << old;
  EXPECT_FALSE(Contains(old, "\"after\"")) << old;
  EXPECT_TRUE(Contains(old, "closed to be opened again (SIGUSR1)")) << old;
  EXPECT_TRUE(serve.child.Running()) << "SIGUSR1 must not stop serve";
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.child.Wait(5000), 143);
  EXPECT_TRUE(Contains(yxtest::ReadText(file), "stopped  by SIGTERM")) << yxtest::ReadText(file);
  EXPECT_EQ(serve.Log(), "") << "with --log nothing goes to standard output";
  // A file that cannot be opened is refused at the start.
  Result bad = Yx({"serve", dir.path(), "--log", logs / "no/such/dir/log"});
  EXPECT_EQ(bad.exit, 2) << bad.output;
  EXPECT_TRUE(Contains(bad.output, "--log")) << bad.output;
}

}  // namespace
