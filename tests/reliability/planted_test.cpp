// Things other than message files put under the protocol's names by anyone
// who can write into the directory: a named pipe, a symbolic link. The host
// runs in a child process with a deadline, so a reader that blocks fails
// the test rather than hanging the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

using namespace reltest;
using yxtest::Exists;
using yxtest::TempDir;

namespace {

struct Planted {
  const char *name;
  const char *where;  // the protocol name in the main directory
  bool fifo;          // else a symbolic link to a whole request file
};
void PrintTo(const Planted &p, std::ostream *os) { *os << p.name; }

class PlantedFile : public ::testing::TestWithParam<Planted> {};

// The host sends a request (its response name is 00000001.rsp) and runs
// its loop; a request waits in a table directory and a real SLB file in the
// main one, so the test sees that every cycle went on past what was planted.
TEST_P(PlantedFile, IsPassedOverAndTheCycleGoesOn) {
  const Planted c = GetParam();
  TempDir tmp;
  const std::string dir = tmp / "comm", other = tmp / "other", report = tmp / "report";
  std::filesystem::create_directory(dir);
  std::filesystem::create_directory(other);
  yxtest::WriteBytes(other + "/ME", RequestBytes(7, "00000007.rsp", "PEER", 5, "from other"));
  yxtest::WriteText(dir + "/GHIJKL.slb", "slb");
  const std::string planted = dir + "/" + c.where;
  const std::string target = tmp / "outside";
  if (c.fifo) {
    ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0) << std::strerror(errno);
  } else {
    yxtest::WriteBytes(target, RequestBytes(9, "00000009.rsp", "PEER", 5, "through a link"));
    ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0) << std::strerror(errno);
  }

  const int status = RunForked([&] {
    YXCOMM h = Open(dir, "ME", 60000);
    if (!h || YxCommAddCommDir(h, "OTHER", other.c_str()) != 1) return 10;
    if (YxCommSendRequest(h, nullptr, "PEER", 1, 5, "q", 1) != 1) return 11;
    YxHostRunFor(500);
    std::ofstream out(report);
    for (const Event &e : Events()) {
      if (e.kind == CE_REQUEST) out << "request " << e.requestId << "\n";
      if (e.kind == CE_SLB) out << "slb " << e.data << "\n";
      if (e.kind == CE_RESPONSE) out << "response " << e.requestId << "\n";
    }
    out << "pending " << YxCommIsRequestPending(h, 1) << "\n";
    out.close();
    YxCommDestroy(h);
    return 0;
  });
  ASSERT_NE(status, -1) << "the host did not come back from YxHostRunFor(500)";
  ASSERT_EQ(status, 0);

  const std::vector<std::string> lines = Lines(report);
  auto count = [&](const std::string &line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  // The table directory's request was taken, the planted name never.
  EXPECT_EQ(count("request 7"), 1);
  EXPECT_EQ(count("request 9"), 0);
  EXPECT_EQ(count("response 1"), 0);
  EXPECT_EQ(count("pending 1"), 1);
  EXPECT_GE(count("slb " + dir + "/GHIJKL.slb"), 1);
  EXPECT_EQ(count("slb " + dir + "/ABCDEF.slb"), 0);
  // A symbolic link is left where it is, and what it points to untouched.
  if (!c.fifo) {
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    EXPECT_EQ(yxtest::ReadBytes(target),
              RequestBytes(9, "00000009.rsp", "PEER", 5, "through a link"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, PlantedFile,
    ::testing::Values(Planted{"FifoAsMailbox", "ME", true},
                      Planted{"FifoAsSlbFile", "ABCDEF.slb", true},
                      Planted{"FifoAsResponse", "00000001.rsp", true},
                      Planted{"LinkAsMailbox", "ME", false},
                      Planted{"LinkAsSlbFile", "ABCDEF.slb", false}),
    [](const ::testing::TestParamInfo<Planted> &param) { return std::string(param.param.name); });

int32_t YXAPI CountInternalErrors(void *context, const char *text, const char *, uint32_t buttons) {
  if (std::strcmp(text, "Internal error !!!") == 0) ++*static_cast<int *>(context);
  return buttons == YX_MB_OK ? YX_IDOK : YX_IDCANCEL;
}

// The blocking wait claims the pipe (the rename works on any kind of file)
// and then cannot open it: the defined "Internal error !!!", and Cancel at
// the question ends the call.
TEST(PlantedFile, FifoAsBlockingResponseEndsInTheQuestion) {
  TempDir tmp;
  const std::string dir = tmp / "comm";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(mkfifo((dir + "/00000001.rsp").c_str(), 0666), 0) << std::strerror(errno);

  const int status = RunForked([&] {
    std::string config = "CommDir=" + dir + ";BlockingRequestTimeout=300;BlockingMessageScanTime=1";
    YXCOMM h = YxCommCreate(0, config.c_str());
    if (!h || YxCommCreateSocket(h, 1, "ME", Record) != 1) return 10;
    int internalErrors = 0;
    YxHostSetPromptHandler(CountInternalErrors, &internalErrors);
    char buffer[64];
    int32_t length = -1;
    const int32_t r = YxCommSendRequestBlocking(h, nullptr, nullptr, "PEER", 1, 5, "q", 1,
                                                buffer, sizeof buffer - 1, &length);
    YxCommDestroy(h);
    if (r != 0) return 12;
    return internalErrors == 1 ? 0 : 13;
  });
  ASSERT_NE(status, -1) << "the blocking request never came back";
  EXPECT_EQ(status, 0);
  // The pipe stays under the claim name, as a claim that cannot be read does.
  EXPECT_TRUE(Exists(dir + "/00000001.@@@"));
}

// A foreign peer's request whose response name is the answering socket's
// own name (in any case): the answer would land in the socket's mailbox and
// come back as a request. Refused like a path; any other name a foreign
// peer chooses, without a dot too, is answered.
TEST(ResponseName, TheAnsweringSocketsOwnNameIsRefused) {
  TempDir tmp;
  const std::string dir = tmp / "comm";
  std::filesystem::create_directory(dir);
  const std::string out = tmp / "server.out";
  auto server = yxtest::Child::Start(PeerProgram(), {"answer", dir, "SERVER", "1", "3", "20000"}, {}, out);
  ASSERT_TRUE(yxtest::WaitUntil([&] { return !LinesWith(out, "READY").empty(); }, 10000));

  struct Case {
    int32_t id;
    const char *responseName;
    bool answered;
  } cases[] = {{1, "SERVER", false}, {2, "server", false}, {3, "ANSWER", true}};
  for (const Case &c : cases) {
    yxtest::PublishBytes(dir + "/SERVER", RequestBytes(c.id, c.responseName, "FOREIGN", 5, "q"));
    const std::string done = (c.answered ? "ANS " : "ANSFAIL ") + std::to_string(c.id) + " 1 ";
    ASSERT_TRUE(yxtest::WaitUntil([&] { return !LinesWith(out, done).empty(); }, 10000))
        << c.responseName;
  }
  EXPECT_EQ(server.Wait(10000), 0);
  EXPECT_EQ(LinesWith(out, "REQ ").size(), 3u);
  EXPECT_EQ(yxtest::ListDir(dir), std::vector<std::string>{"ANSWER"});
  EXPECT_EQ(yxtest::ReadBytes(dir + "/ANSWER"), ResponseBytes(3, true, "SERVER", 1, "q|1"));
}

}  // namespace
