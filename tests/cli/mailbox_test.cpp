// A socket's mailbox holds one request: senders wait their turn, a foreign
// answer under a response name is told, and files planted under one stay.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "ops_helpers.h"

using namespace clitest;

namespace {

bool EndsWithAny(const std::string &name, std::initializer_list<const char *> tails) {
  for (const char *tail : tails) {
    std::string t = tail;
    if (name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0)
      return true;
  }
  return false;
}

TEST(CliMailbox, ARequestWaitsForAnotherSendersRequestAndNeverReplacesIt) {
  TempDir dir;
  const auto other = RequestBytes(4242, Rsp(4242), "OTHER", 0, "first");
  yxtest::PublishBytes(dir / "SERVER", other);
  Result r = Yx({"request", dir.path(), "SERVER", "--data", "second", "--timeout", "700", "--scan",
                 "10", "--verbose"});
  EXPECT_EQ(r.exit, 2) << r.output;
  EXPECT_TRUE(Contains(r.output, "waiting")) << r.output;
  EXPECT_TRUE(Contains(r.output, "request 4242 from \"OTHER\"")) << r.output;
  EXPECT_TRUE(yxtest::ReadBytes(dir / "SERVER") == other) << "the other request must stay";
  // Asked to, it writes over it (and withdraws its own when it gives up).
  Result replaced = Yx({"request", dir.path(), "SERVER", "--data", "second", "--timeout", "300",
                        "--scan", "10", "--replace"});
  EXPECT_EQ(replaced.exit, 1) << replaced.output;
  EXPECT_FALSE(Exists(dir / "SERVER"));
}

TEST(CliMailbox, ARequestThatWaitedGoesOutOnceTheMailboxIsFree) {
  TempDir dir;
  yxtest::PublishBytes(dir / "SERVER", RequestBytes(4243, Rsp(4243), "OTHER", 0, "first"));
  Bg request({"request", dir.path(), "SERVER", "--data", "second", "--scan", "10", "--verbose"});
  // It says so once it waits for the mailbox.
  ASSERT_TRUE(request.WaitFor("waiting", 10000)) << request.Log();
  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.Log();
  EXPECT_EQ(request.child.Wait(10000), 0) << request.Log();
  EXPECT_TRUE(Contains(request.Log(), "text \"second\"")) << request.Log();
  EXPECT_TRUE(Contains(server.Log(), "text \"first\"")) << server.Log();
}

// Requests started together against one server: each is answered, with
// its own body, once; none is written over by another.
TEST(CliMailbox, RequestsStartedTogetherAreEachAnsweredOnce) {
  TempDir dir;
  // A server that looks only at its scans lets them come together.
  Server server(dir.path(), {"--no-wake", "--scan", "30"});
  ASSERT_TRUE(server.ready()) << server.Log();
  constexpr int kSenders = 16;
  std::vector<std::unique_ptr<Bg>> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(std::make_unique<Bg>(std::vector<std::string>{
        "request", dir.path(), "SERVER", "--data", "body-" + std::to_string(i), "--scan", "10"}));
  int answered = 0;
  for (int i = 0; i < kSenders; ++i) {
    int exit = senders[i]->child.Wait(30000);
    std::string log = senders[i]->Log();
    // A start-up probe that collides with another's is the library's
    // matter; such a run sends nothing, and says so about DIR.
    if (exit == 2 && (Contains(log, "probe") || Contains(log, "yxcomm request: DIR "))) continue;
    EXPECT_EQ(exit, 0) << i << ": " << log;
    EXPECT_TRUE(Contains(log, "text \"body-" + std::to_string(i) + "\"")) << i << ": " << log;
    EXPECT_EQ(CountOf(server.Log(), "text \"body-" + std::to_string(i) + "\""), 1u) << i;
    ++answered;
  }
  EXPECT_GT(answered, 0);
  // Nothing of the exchanges stays (the colliding probes' files are theirs).
  for (const std::string &left : ListDir(dir.path()))
    if (!EndsWithAny(left, {".tst", ".qqq"})) ADD_FAILURE() << "left in the directory: " << left;
}

// Without --blocking the library takes the foreign part in as the answer
// and the request ends at once; with it the part is dropped and the real
// answer read. Either way the run says whose part it was, within --timeout.
TEST(CliMailbox, AForeignAnswerUnderTheResponseNameIsToldAndEndsTheRequestInTime) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "--blocking" : "asynchronous");
    TempDir dir;
    yxtest::PublishBytes(dir / Rsp(777), ResponseBytes(555, true, "OTHER", 0, "FOREIGN"));
    Server server(dir.path());
    ASSERT_TRUE(server.ready()) << server.Log();
    std::vector<std::string> args = {"request", dir.path(), "SERVER", "--data", "real",
                                     "--config", "FirstRequestId=777", "--timeout", "20000",
                                     "--scan", "10"};
    if (blocking) args.push_back("--blocking");
    auto start = Clock::now();
    Result r = Yx(args);
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(took, 20000) << "it waited for its timeout: " << r.output;
    EXPECT_EQ(r.exit, blocking ? 0 : 4) << r.output;
    EXPECT_TRUE(Contains(r.output, "request 555 from \"OTHER\"")) << r.output;
    EXPECT_TRUE(Contains(r.output, Rsp(777))) << r.output;
    if (blocking) {
      EXPECT_TRUE(Contains(r.output, "text \"real\"")) << "the own answer: " << r.output;
      EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{}) << r.output;
    }
  }
}

// The library claims whatever lies under a pending response name; a thing
// that is no file to read is put back where it was, not left as a claim.
TEST(CliMailbox, APlantedFifoLinkOrDirectoryIsPutBackUnderItsName) {
  for (mode_t type : {S_IFIFO, S_IFLNK, S_IFDIR}) {
    TempDir dir;
    const std::string planted = dir / Rsp(777);
    int made = type == S_IFIFO   ? mkfifo(planted.c_str(), 0644)
               : type == S_IFLNK ? symlink("/etc/hostname", planted.c_str())
                                 : mkdir(planted.c_str(), 0755);
    ASSERT_EQ(made, 0);
    Result r = Yx({"request", dir.path(), "SERVER", "--data", "x", "--config",
                   "FirstRequestId=777", "--timeout", "300", "--scan", "10"});
    EXPECT_EQ(r.exit, 1) << r.output;
    EXPECT_FALSE(AnyNameEndsWith(dir.path(), ".rs!")) << type << ": " << r.output;
    struct stat st;
    ASSERT_EQ(lstat(planted.c_str(), &st), 0) << type << ": " << r.output;
    EXPECT_EQ(st.st_mode & S_IFMT, type);
  }
}

}  // namespace
