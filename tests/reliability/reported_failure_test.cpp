// Moves that the system makes but reports as failed, as a client that looks
// the new name up again afterwards does (rclone after a rename, sshfs after
// a link, Wine after its rename) when a peer took the file at once. Through
// the backend's syscall table, on a directory that says it is a FUSE
// client's, this process's one kind of move is made and then reported
// failed, while a peer process exchanges with it: every
// request must still be sent once under an id of its own, taken in once,
// and every answer delivered once.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "bodies.h"
#include "platform/unix/syscalls.h"
#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"

using namespace reltest;
using yxtest::ListDir;
using yxtest::RunLoopUntil;
using yxtest::TempDir;
namespace sys = yx::plat::unix_sys;

namespace {

// The move whose report is false: the replacing rename or the one that
// never replaces, onto names ending in `suffix`, reported with `error`.
struct FalseReport {
  const char *label;
  bool replacing;
  const char *suffix;
  int error;
  bool thisSideAnswers;  // else this side requests
};

void PrintTo(const FalseReport &r, std::ostream *os) { *os << r.label; }

const FalseReport *g_report = nullptr;
int g_falseReports = 0;

bool Targeted(const char *to) {
  const size_t n = std::strlen(to), s = std::strlen(g_report->suffix);
  return n >= s && std::strcmp(to + n - s, g_report->suffix) == 0;
}

int MadeButFailedRename(const char *from, const char *to) {
  const int r = sys::RealSyscalls().rename(from, to);
  if (r != 0 || !g_report->replacing || !Targeted(to)) return r;
  ++g_falseReports;
  errno = g_report->error;
  return -1;
}

int MadeButFailedRenameat2(int fromDir, const char *from, int toDir, const char *to,
                           unsigned int flags) {
  const int r = sys::RealSyscalls().renameat2(fromDir, from, toDir, to, flags);
  if (r != 0 || g_report->replacing || !Targeted(to)) return r;
  ++g_falseReports;
  errno = g_report->error;
  return -1;
}

// The directory as a FUSE client's mount shows it: such clients are the
// ones whose "no such file" may come after the move was made.
int FuseStatfs(const char *path, struct statfs *fs) {
  const int r = sys::RealSyscalls().statfs(path, fs);
  if (r == 0) fs->f_type = 0x65735546;
  return r;
}

class ReportedFailure : public ::testing::TestWithParam<FalseReport> {
 protected:
  void SetUp() override {
    g_report = &GetParam();
    g_falseReports = 0;
    Events().clear();
  }
  void TearDown() override { sys::Sys() = sys::RealSyscalls(); }
  void Fault() {
    sys::Sys().rename = MadeButFailedRename;
    sys::Sys().renameat2 = MadeButFailedRenameat2;
    sys::Sys().statfs = FuseStatfs;
  }
};

constexpr int kExchanges = 3;

TEST_P(ReportedFailure, CountsAsDoneSoEachExchangeHappensOnce) {
  TempDir tmp;
  const std::string dir = tmp / "comm";
  std::filesystem::create_directory(dir);
  const std::string out = tmp / "peer.out";
  const FalseReport &r = GetParam();

  if (r.thisSideAnswers) {
    YXCOMM h = Open(dir, "ANS", 10000);
    ASSERT_NE(h, nullptr);
    Fault();
    auto peer = yxtest::Child::Start(
        PeerProgram(), {"request", dir, "REQ", "ANS", std::to_string(kExchanges), "15000", "me"},
        {{"YXPEER_TIMEOUT", "10000"}}, out);
    std::set<int32_t> ids;
    for (size_t i = 0; i < size_t(kExchanges); ++i) {
      ASSERT_TRUE(RunLoopUntil([&] { return Count(CE_REQUEST) > i; }, 10000)) << "request " << i + 1;
      const Event e = OfKind(CE_REQUEST)[i];
      ids.insert(e.requestId);
      const std::string body = e.data + "|1";
      EXPECT_EQ(YxCommSendAnswer(h, nullptr, "REQ", e.requestId, 1, body.data(), int32_t(body.size())), 1)
          << "answer to request " << e.requestId;
    }
    EXPECT_EQ(ids.size(), size_t(kExchanges)) << "each request taken in once";
    ASSERT_EQ(peer.Wait(15000), 0);
    const auto done = LinesWith(out, "DONE");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find(" ok=3 wrong=0 err=0 bad=0 sendfail=0 left=0 "), std::string::npos)
        << done[0];
    YxCommDestroy(h);
  } else {
    auto peer = yxtest::Child::Start(
        PeerProgram(), {"answer", dir, "ANS", "1", std::to_string(kExchanges), "15000"}, {}, out);
    ASSERT_TRUE(yxtest::WaitUntil([&] { return !LinesWith(out, "READY").empty(); }, 10000));
    YXCOMM h = Open(dir, "REQ", 10000);
    ASSERT_NE(h, nullptr);
    Fault();
    std::set<int32_t> ids;
    for (int i = 1; i <= kExchanges; ++i) {
      const std::string body = relpeer::Body("me", uint32_t(i), 40);
      const int32_t id = YxCommSendRequest(h, nullptr, "ANS", 1, 5, body.data(), int32_t(body.size()));
      EXPECT_GT(id, 0) << "send " << i << " went out";
      ids.insert(id);
      ASSERT_TRUE(RunLoopUntil([&] { return Count(CE_RESPONSE) == size_t(i); }, 10000))
          << "answer " << i;
      const Event part = OfKind(CE_RESPONSE).back();
      EXPECT_EQ(part.requestId, id);
      EXPECT_EQ(part.data, body + "|1");
    }
    EXPECT_EQ(ids.size(), size_t(kExchanges)) << "one id per request";
    ASSERT_EQ(peer.Wait(15000), 0);
    const auto done = LinesWith(out, "DONE");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("answered=3 dup=0 "), std::string::npos) << done[0];
    YxCommDestroy(h);
  }
  EXPECT_EQ(g_falseReports, kExchanges) << "every move of the kind was reported failed";
  EXPECT_EQ(Count(CE_ERROR), 0u);
  EXPECT_TRUE(ListDir(dir).empty());
}

// The send's replacing rename onto the mailbox (rclone's ENOENT), the
// publish of an answer part (sshfs's and Wine's ENOENT), the claim of a part
// and the intake of a request onto their own names (a report no cause
// explains: made, then refused).
INSTANTIATE_TEST_SUITE_P(
    Moves, ReportedFailure,
    ::testing::Values(FalseReport{"Send", true, "ANS", ENOENT, false},
                      FalseReport{"Publish", false, ".rsp", ENOENT, true},
                      FalseReport{"Claim", false, ".rs!", EACCES, false},
                      FalseReport{"Intake", false, ".rq!", EACCES, true}),
    [](const ::testing::TestParamInfo<FalseReport> &i) { return std::string(i.param.label); });

}  // namespace
