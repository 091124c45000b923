// serve against request, fetch and push, each in its own process.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli_helpers.h"

using namespace clitest;
using yxtest::Exists;
using yxtest::TempDir;

namespace {

// Runs the command-line client against a serve process over temporary directories and judges both
// by exit status, printed text and the files left behind. Where a test needs answers, it starts a
// Server, asserts that it is ready, and then runs the client to its end through Yx. The exit
// status separates the outcomes: 0 for success, 1 for a timeout, 2 when nothing could be sent or
// the directory was lost, 3 when the server answered with a refusal, 64 for wrong usage. The
// directories a server uses are declared before it, so it is stopped before they are removed.
// Empty listings at the end show that both sides cleaned up after themselves.
const std::vector<std::string> kFast = {"--scan", "10", "--timeout", "3000"};

// Takes the arguments by value, so a list the caller holds stays as it was. The options go at the
// end, which keeps the command and its positional arguments in front. A test that needs another
// timeout spells out all its options instead of passing through here.
std::vector<std::string> With(std::vector<std::string> args,
                              const std::vector<std::string> &more = kFast) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Counts the lines that begin with the given text; a match further along a line does not count.
size_t CountLines(const std::string &text, const std::string &start) {
  size_t n = 0, pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts; pos then becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, start.size(), start) == 0) ++n;
    pos = end + 1;
  }
  return n;
}

// Counts matches anywhere in the text. The search resumes one character after the last hit, so
// overlapping matches count too: "aa" is found twice in "aaa".
size_t Occurrences(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// With a part size of 4, "hi" fits in one part, while the 11 bytes of "hello world" are cut into 4
// + 4 + 3. Both cases go to the same server, so the second also shows that it keeps serving after
// an answer.
TEST(CliRequest, EchoArrivesInAsManyPartsAsTheServerCuts) {
  TempDir dir;
  Server server(dir.path(), {"--part-size", "4"});
  ASSERT_TRUE(server.ready()) << server.Log();
  struct Case {
    std::string body;
    size_t parts;
  } cases[] = {{"hi", 1}, {"hello world", 3}};
  for (auto &c : cases) {
    Result r = Yx(With({"request", dir.path(), "SERVER", "--kind", "9", "--data", c.body}));
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_EQ(CountLines(r.output, "response"), c.parts) << r.output;
    // The echo returns the request's kind as its code, and every part has to carry it, not just
    // the first.
    EXPECT_EQ(Occurrences(r.output, "code=9"), c.parts) << r.output;
    // Only the last part is final.
    EXPECT_EQ(Occurrences(r.output, "final(65535)"), 1u) << r.output;
    EXPECT_EQ(Occurrences(r.output, "more-follows(0)"), c.parts - 1) << r.output;
  }
  // The server is still running here, so the empty listing is not the work of its shutdown.
  EXPECT_TRUE(yxtest::ListDir(dir.path()).empty());
}

TEST(CliRequest, ExitStatusTellsHowTheRequestEnded) {
  TempDir dir;
  // Nobody answers: the library's timeout.
  Result timeout = Yx({"request", dir.path(), "NOBODY", "--data", "x", "--scan", "10",
                        "--timeout", "300"});
  EXPECT_EQ(timeout.exit, 1) << timeout.output;
  EXPECT_TRUE(Contains(timeout.output, "COMMERR:Timeout")) << timeout.output;
  // The directory is not there: nothing can be sent.
  Result missing = Yx(With({"request", dir / "missing", "NOBODY", "--data", "x"}));
  EXPECT_EQ(missing.exit, 2) << missing.output;
  EXPECT_TRUE(Contains(missing.output, "cannot use it: No such file or directory"))
      << missing.output;
}

// Removes the directory under a request that is already waiting, unlike a directory that was
// missing from the start.
TEST(CliRequest, DirectoryGoneWhileWaitingIsANetworkError) {
  TempDir base;
  std::string dir = base / "comm";
  std::filesystem::create_directory(dir);
  TempDir out;
  auto child = yxtest::Child::Start(
      YXCOMM_EXE, {"request", dir, "NOBODY", "--data", "x", "--scan", "10", "--timeout", "20000"},
      {}, out / "log");
  // The mailbox file proves that the request was sent. Removing the directory earlier would test
  // the failure to send instead.
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir + "/NOBODY"); }, 10000));
  std::filesystem::remove_all(dir);
  // The wait of 15 s is shorter than the request's own timeout of 20 s, so the status has to come
  // from noticing the loss and not from running out of time.
  EXPECT_EQ(child.Wait(15000), 2);
  std::string log = yxtest::ReadText(out / "log");
  EXPECT_TRUE(Contains(log, "COMMERR:Network error")) << log;
}

// Eight bytes at a part size of 3 travel as 3 + 3 + 2, yet a blocking request prints one answer
// with length 8.
TEST(CliRequest, BlockingRequestGetsCodeAndWholeBody) {
  TempDir dir;
  Server server(dir.path(), {"--part-size", "3"});
  ASSERT_TRUE(server.ready()) << server.Log();
  Result r = Yx(With({"request", dir.path(), "SERVER", "--kind", "5", "--data", "abcdefgh",
                       "--blocking"}));
  EXPECT_EQ(r.exit, 0) << r.output;
  // Three parts joined by the library in one buffer.
  EXPECT_TRUE(Contains(r.output, "answer   code=5 length=8 text \"abcdefgh\"")) << r.output;
}

// Yx gives the child /dev/null as standard input, so there is nobody to answer the question asked
// after the 200 ms timeout. The command has to choose Cancel by itself instead of hanging, and
// take its mailbox file back.
TEST(CliRequest, BlockingWithoutTerminalAnswersCancelAndWithdrawsTheRequest) {
  TempDir dir;
  Result r = Yx({"request", dir.path(), "NOBODY", "--data", "x", "--blocking", "--scan", "10",
                  "--timeout", "200"});
  EXPECT_EQ(r.exit, 1) << r.output;
  EXPECT_TRUE(Contains(r.output, "No response from workstation")) << r.output;
  EXPECT_TRUE(Contains(r.output, "answered Cancel")) << r.output;
  EXPECT_TRUE(Contains(r.output, "COMMERR:Timeout")) << r.output;
  EXPECT_FALSE(Exists(dir / "NOBODY"));
}

TEST(CliRequest, JsonLinesEscapeTextAndShowBinaryAsHex) {
  TempDir dir;
  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.Log();
  // The body holds quotes, a backslash and a newline, three kinds of character that would break a
  // JSON string or its line if written unescaped.
  Result text = Yx(With({"request", dir.path(), "SERVER", "--json", "--data", "say \"hi\"\\\n"}));
  EXPECT_EQ(text.exit, 0) << text.output;
  EXPECT_TRUE(Contains(text.output, "\"event\":\"response\"")) << text.output;
  EXPECT_TRUE(Contains(text.output, "\"body\":\"say \\\"hi\\\"\\\\\\n\"")) << text.output;
  EXPECT_TRUE(Contains(text.output, "\"dirName\":null")) << text.output;

  // The input file lives outside the communication directory. It is sent with --data-file because
  // a command-line argument cannot contain a zero byte.
  TempDir data;
  yxtest::WriteBytes(data / "bin", {0x00, 0x01, 0xff});
  Result bin = Yx(With({"request", dir.path(), "SERVER", "--json", "--data-file", data / "bin"}));
  EXPECT_EQ(bin.exit, 0) << bin.output;
  EXPECT_TRUE(Contains(bin.output, "\"bodyHex\":\"0001ff\"")) << bin.output;
}

// Gives the two runs readable suffixes in place of the index that GoogleTest would use. The names
// must stay unique and free of spaces and punctuation.
std::string ModeName(const ::testing::TestParamInfo<bool> &p) {
  return p.param ? "Blocking" : "Async";
}

// The parameter says whether --blocking is added, so both ways of waiting must meet the same
// expectations.
class CliFetch : public ::testing::TestWithParam<bool> {};

TEST_P(CliFetch, LargeFileArrivesByteIdentical) {
  TempDir dir, root, work;
  // 307323 bytes, not a whole number of KiB. The fixed seed makes the content the same in every
  // run, and its varied bytes let a lost or swapped part show up in the comparison.
  auto content = Pattern(300 * 1024 + 123, 7);
  yxtest::WriteBytes(root / "big.bin", content);
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  std::vector<std::string> args = {"fetch", dir.path(), "SERVER", "big.bin", work / "copy.bin"};
  if (GetParam()) args.push_back("--blocking");
  Result r = Yx(With(args), 60000);
  EXPECT_EQ(r.exit, 0) << r.output;
  ASSERT_TRUE(Exists(work / "copy.bin")) << r.output;
  EXPECT_TRUE(yxtest::ReadBytes(work / "copy.bin") == content);
  // Nothing of the transfer is left in the communication directory.
  EXPECT_TRUE(yxtest::ListDir(dir.path()).empty());
  // The copy must be the only file here: a partial file left beside it would fail this.
  EXPECT_EQ(yxtest::ListDir(work.path()), std::vector<std::string>{"copy.bin"});
}

// Both refusals exit with 3, and the printed status tells them apart: 3 for a file that is not
// under the root, 1 for a server started without --root. Each server has its own block, so the
// first is stopped before the second starts on the same directory.
TEST_P(CliFetch, MissingFileAndNoRootAreAnsweredWithAStatus) {
  TempDir dir, root, work;
  {
    Server server(dir.path(), {"--root", root.path()});
    ASSERT_TRUE(server.ready()) << server.Log();
    std::vector<std::string> args = {"fetch", dir.path(), "SERVER", "nope.txt", work / "x"};
    if (GetParam()) args.push_back("--blocking");
    Result r = Yx(With(args));
    EXPECT_EQ(r.exit, 3) << r.output;
    EXPECT_TRUE(Contains(r.output, "status 3")) << r.output;
  }
  {
    Server server(dir.path());
    ASSERT_TRUE(server.ready()) << server.Log();
    std::vector<std::string> args = {"fetch", dir.path(), "SERVER", "any.txt", work / "x"};
    if (GetParam()) args.push_back("--blocking");
    Result r = Yx(With(args));
    EXPECT_EQ(r.exit, 3) << r.output;
    EXPECT_TRUE(Contains(r.output, "status 1")) << r.output;
  }
  // A refused fetch must not leave even an empty local file.
  EXPECT_FALSE(Exists(work / "x"));
}

// Zero bytes of content is a success, and the local file must still be created.
TEST_P(CliFetch, EmptyFileArrivesEmpty) {
  TempDir dir, root, work;
  yxtest::WriteBytes(root / "empty", {});
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  std::vector<std::string> args = {"fetch", dir.path(), "SERVER", "empty", work / "e"};
  if (GetParam()) args.push_back("--blocking");
  Result r = Yx(With(args));
  EXPECT_EQ(r.exit, 0) << r.output;
  ASSERT_TRUE(Exists(work / "e"));
  EXPECT_TRUE(yxtest::ReadBytes(work / "e").empty());
}

// Runs every CliFetch test twice, with false and then true.
INSTANTIATE_TEST_SUITE_P(AsyncAndBlocking, CliFetch, ::testing::Bool(),
                         ModeName);

// As with CliFetch, the parameter adds --blocking.
class CliPush : public ::testing::TestWithParam<bool> {};

TEST_P(CliPush, FileThatFitsTheIntakeArrivesAndTheUsersFileStays) {
  TempDir dir, root, work;
  // The target's parent is made here, so the test does not depend on serve creating directories.
  std::filesystem::create_directory(root / "in");
  const std::string remote = "in/pushed.bin";
  // The intake takes 4096 bytes: the remote name, its zero byte, the content.
  auto content = Pattern(4096 - remote.size() - 1, 3);
  yxtest::WriteBytes(work / "mine.bin", content);
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  std::vector<std::string> args = {"push", dir.path(), "SERVER", work / "mine.bin", remote};
  if (GetParam()) args.push_back("--blocking");
  Result r = Yx(With(args));
  EXPECT_EQ(r.exit, 0) << r.output;
  ASSERT_TRUE(Exists(root / remote)) << r.output;
  EXPECT_TRUE(yxtest::ReadBytes(root / remote) == content);
  EXPECT_TRUE(yxtest::ReadBytes(work / "mine.bin") == content);
  EXPECT_TRUE(yxtest::ListDir(dir.path()).empty());
}

TEST_P(CliPush, LargerFileIsRefusedBeforeAnythingIsSent) {
  TempDir dir, root, work;
  const std::string remote = "pushed.bin";
  // One byte too many: 10 for the name, 1 for the zero byte and 4086 of content make 4097.
  yxtest::WriteBytes(work / "mine.bin", Pattern(4096 - remote.size(), 4));
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  std::vector<std::string> args = {"push", dir.path(), "SERVER", work / "mine.bin", remote};
  if (GetParam()) args.push_back("--blocking");
  Result r = Yx(With(args));
  EXPECT_EQ(r.exit, 2) << r.output;
  EXPECT_TRUE(Contains(r.output, "too large")) << r.output;
  EXPECT_TRUE(Contains(r.output, "nothing was sent")) << r.output;
  EXPECT_TRUE(yxtest::ListDir(dir.path()).empty());
  EXPECT_FALSE(Exists(root / remote));
  EXPECT_TRUE(Exists(work / "mine.bin"));
  // Give the server a few scans: no request ever reaches it.
  yxtest::WaitUntil([] { return false; }, 100);
  // The condition above never holds, so that call is a plain pause of 100 ms, about ten scans at
  // --scan 10. Without it the log could be read before a stray request had been noticed.
  EXPECT_FALSE(Contains(server.Log(), "request ")) << server.Log();
}

INSTANTIATE_TEST_SUITE_P(AsyncAndBlocking, CliPush, ::testing::Bool(),
                         ModeName);

TEST(CliServe, RemoteNamesThatLeaveTheRootAreRefused) {
  TempDir base, dir, work;
  // The two directories are siblings, so "../outside" leads to a file that really exists, and a
  // name wrongly let through would fetch it.
  std::string root = base / "root", outside = base / "outside";
  std::filesystem::create_directory(root);
  std::filesystem::create_directory(outside);
  std::filesystem::create_directory(root + "/sub");
  yxtest::WriteText(outside + "/secret.txt", "secret");
  yxtest::WriteText(root + "/sub/ok.txt", "fine");
  // Asserted, because without the links the names through them would merely be missing and get
  // another status.
  ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (root + "/link-out").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/linkdir").c_str()), 0);
  Server server(dir.path(), {"--root", root});
  ASSERT_TRUE(server.ready()) << server.Log();

  // The ways out are parent steps, at the start or after a valid directory, an absolute path, a
  // link to a file, a link to a directory, a drive prefix and backslash separators.
  const std::vector<std::string> fetches = {
      "../outside/secret.txt", "sub/../../outside/secret.txt", outside + "/secret.txt",
      "link-out", "linkdir/secret.txt", "C:secret.txt", "sub\\..\\..\\outside\\secret.txt"};
  for (const std::string &name : fetches) {
    Result r = Yx(With({"fetch", dir.path(), "SERVER", name, work / "got"}));
    EXPECT_EQ(r.exit, 3) << name << "\n" << r.output;
    // Status 2 is the refusal of the name; a file that is only missing gets status 3.
    EXPECT_TRUE(Contains(r.output, "status 2")) << name << "\n" << r.output;
    EXPECT_FALSE(Exists(work / "got")) << name;
  }
  // A name that stays inside, through a separator of either kind, is served.
  for (const char *name : {"sub/ok.txt", "sub\\ok.txt", "./sub/ok.txt"}) {
    // All three rounds write to the same local path, so the later ones also show that fetch
    // accepts a file that already exists there.
    Result r = Yx(With({"fetch", dir.path(), "SERVER", name, work / "ok"}));
    EXPECT_EQ(r.exit, 0) << name << "\n" << r.output;
    EXPECT_EQ(yxtest::ReadText(work / "ok"), "fine");
  }

  yxtest::WriteText(work / "evil.txt", "evil");
  for (const char *name : {"../outside/evil.txt", "linkdir/evil.txt", "link-out"}) {
    Result r = Yx(With({"push", dir.path(), "SERVER", work / "evil.txt", name}));
    EXPECT_EQ(r.exit, 3) << name << "\n" << r.output;
  }
  // A push through ".." or the linked directory would add evil.txt here, and one through link-out
  // would overwrite the secret, which the next check covers.
  EXPECT_EQ(yxtest::ListDir(outside), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(yxtest::ReadText(outside + "/secret.txt"), "secret");
}

}  // namespace

namespace {

// Client and server get the same table entry, and --in picks it for this request. Both outputs
// must name OTHER, which shows that the request and its answer went through that directory and not
// the main one.
TEST(CliRequest, RequestIntoATableDirectoryIsAnsweredThere) {
  TempDir main, other;
  Server server(main.path(), {"--dir", "OTHER=" + other.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  Result r = Yx(With({"request", main.path(), "SERVER", "--dir", "OTHER=" + other.path(), "--in",
                      "OTHER", "--data", "there"}));
  EXPECT_EQ(r.exit, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "dir=OTHER from=\"SERVER\"")) << r.output;
  EXPECT_TRUE(Contains(server.Log(), "dir=OTHER from=\"CLIENT\"")) << server.Log();
  // A name the table does not have is a usage error, before anything is sent.
  Result unknown = Yx(With({"request", main.path(), "SERVER", "--in", "NOWHERE", "--data", "x"}));
  EXPECT_EQ(unknown.exit, 64) << unknown.output;
}

// --per-scan hands the library its MessagesPerScan: a polled serve takes
// in and answers with it; a count outside 1..1024 is a usage error.
TEST(CliServe, PerScanIsTakenAndItsBoundsAreKept) {
  // The values just outside the range, 0 and 1025, are tried along with a negative, a word and an
  // empty string. The directory does not exist, so the message also shows that the option is
  // checked before the directory is.
  for (const char *bad : {"0", "1025", "-1", "many", ""}) {
    Result r = Yx({"serve", "/nonexistent", "--per-scan", bad});
    EXPECT_EQ(r.exit, 64) << bad << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, "--per-scan needs 1 to 1024")) << bad << ": " << r.output;
  }
  TempDir main, other;
  Server server(main.path(), {"--no-wake", "--per-scan", "17", "--dir", "OTHER=" + other.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  // The empty string stands for the main directory and adds no --in, so polling is tried in the
  // main directory and in the one from the table.
  for (const char *in : {"", "OTHER"}) {
    std::vector<std::string> args{"request", main.path(), "SERVER", "--dir", "OTHER=" + other.path(),
                                  "--data", "polled", "--no-wake", "--scan", "10"};
    if (*in) args.insert(args.end(), {"--in", in});
    Result r = Yx(args);
    EXPECT_EQ(r.exit, 0) << r.output << server.Log();
    EXPECT_TRUE(Contains(r.output, "polled")) << r.output;
  }
}

TEST(CliRequest, RawConfigurationWinsOverTheOptions) {
  TempDir dir;
  // --timeout alone would wait 60 s; the raw string's timeout ends it at once.
  Result r = Yx({"request", dir.path(), "NOBODY", "--data", "x", "--scan", "10", "--timeout",
                 "60000", "--config", "asyncrequesttimeout=100"},
                20000);
  // Yx gives up after 20 s, well before the 60 s of --timeout, so a reported timeout can only come
  // from the 100 ms in the raw string.
  EXPECT_EQ(r.exit, 1) << r.output;
  EXPECT_TRUE(Contains(r.output, "COMMERR:Timeout")) << r.output;
}

}  // namespace
