// The blocking wait against peers in another process that put a part under
// its name before its bytes: a writer that creates the response file and
// fills it where it stands, a publisher that reserves the name with an
// empty file, and an empty claim name left behind by a killed requester.
// The claim may land while the file is still empty: a part is read once it
// has its bytes, a reservation never.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "blk_host.h"
#include "support.h"

using namespace blk;
using yxtest::TempDir;

namespace {

enum class Way { InPlace, Reserved };

struct Piece {
  Way way;
  uint16_t code;
  std::string body;
  uint32_t fillAfterMs;  // in place: from the create to the write
};

// A peer process of plain system calls: waits for the mailbox "PEER",
// takes the request's id from it and writes `pieces` one after another,
// each once the name is free again.
class PlainPeer {
 public:
  PlainPeer(const std::string &dir, std::vector<Piece> pieces) {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) _exit(Run(dir, pieces));
  }
  ~PlainPeer() { Wait(); }
  int Wait() {
    for (int i = 0; pid_ > 0 && i < 1500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else {
        usleep(10000);
      }
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    return status_;
  }

 private:
  static bool WaitGone(const std::string &path) {
    for (int i = 0; i < 10000; ++i, usleep(1000))
      if (access(path.c_str(), F_OK) != 0) return true;
    return false;
  }
  static bool WriteAll(int fd, const std::vector<uint8_t> &b) {
    return write(fd, b.data(), b.size()) == ssize_t(b.size());
  }
  static int Run(const std::string &dir, const std::vector<Piece> &pieces) {
    const std::string mailbox = dir + "/PEER";
    std::vector<uint8_t> request;
    for (int i = 0; i < 10000 && request.size() < 4; ++i, usleep(1000))
      if (access(mailbox.c_str(), F_OK) == 0) request = yxtest::ReadBytes(mailbox);
    if (request.size() < 4) return 10;
    const int32_t id = int32_t(request[0] | request[1] << 8 | request[2] << 16 | uint32_t(request[3]) << 24);
    unlink(mailbox.c_str());
    const std::string part = dir + "/" + ResponseName(id);
    for (size_t i = 0; i < pieces.size(); ++i) {
      const Piece &p = pieces[i];
      const auto bytes = ResponseBytes(id, i + 1 == pieces.size(), p.code, p.body, "PLAIN");
      if (!WaitGone(part)) return 11;
      const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd < 0) return 12;
      if (p.way == Way::InPlace) {
        usleep(p.fillAfterMs * 1000);
        const bool ok = WriteAll(fd, bytes);
        close(fd);
        if (!ok) return 13;
      } else {
        close(fd);
        const std::string own = dir + "/plain.~";
        yxtest::WriteBytes(own, bytes);
        if (!WaitGone(part) || rename(own.c_str(), part.c_str()) != 0) return 14;
      }
    }
    return 0;
  }

  pid_t pid_ = -1;
  int status_ = -1;
};

struct Case {
  const char *name;
  std::vector<Piece> pieces;
  bool leftoverClaim;  // an empty 00000001.@@@ before the request
  std::string placed;
};

class BlockingClaimOfAnEmptyFile : public ::testing::TestWithParam<Case> {};

// The requester polls every 5 ms, so its claim takes each file while it is
// still empty; the question would come after 3 s.
TEST_P(BlockingClaimOfAnEmptyFile, EveryPartArrivesAndNothingIsLeft) {
  const Case &c = GetParam();
  TempDir dir;
  OpenHost(dir.path(),
           "BlockingMessageScanTime=5;BlockingRequestTimeout=3000;AsyncRequestTimeout=20000");
  if (c.leftoverClaim) yxtest::WriteBytes(dir / "00000001.@@@", {});
  PlainPeer peer(dir.path(), c.pieces);
  Buffer buf(64);
  Call call = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);

  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(call.result, 1);
  EXPECT_EQ(buf.Placed(call.length), c.placed);
  EXPECT_EQ(g_prompts.size(), 0u);
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{});
}

std::string CodeAnd(int code, const std::string &rest) { return std::string{char(code), 0} + rest; }

INSTANTIATE_TEST_SUITE_P(
    PlainPeers, BlockingClaimOfAnEmptyFile,
    ::testing::Values(
        Case{"OnePartWrittenInPlace", {{Way::InPlace, 7, "in place", 50}}, false, CodeAnd(7, "in place")},
        Case{"ThreePartsWrittenInPlace",
             {{Way::InPlace, 7, "AB", 50}, {Way::InPlace, 7, "CD", 30}, {Way::InPlace, 7, "EF", 0}},
             false, CodeAnd(7, "ABCDEF")},
        Case{"ReservedNames",
             {{Way::Reserved, 4, "one", 0}, {Way::Reserved, 4, "two", 0}}, false, CodeAnd(4, "onetwo")},
        Case{"ReservedThenInPlace",
             {{Way::Reserved, 5, "first", 0}, {Way::InPlace, 5, "second", 50}}, false,
             CodeAnd(5, "firstsecond")},
        Case{"EmptyClaimLeftBehind", {{Way::Reserved, 6, "after", 0}}, true, CodeAnd(6, "after")}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

// The user gives up while the claim still waits for its bytes: the request
// goes on as an asynchronous one, and the part written afterwards reaches
// the host as its response.
TEST(BlockingClaimOfAnEmptyFileGivenUp, ThePartWrittenLaterIsStillDelivered) {
  TempDir dir;
  OpenHost(dir.path(),
           "BlockingMessageScanTime=5;BlockingRequestTimeout=200;AsyncRequestTimeout=20000");
  PlainPeer peer(dir.path(), {{Way::InPlace, 3, "late", 700}});
  g_answers = {};  // Cancel
  Buffer buf(16);
  Call call = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);
  EXPECT_EQ(call.result, 0);
  ASSERT_EQ(g_prompts.size(), 1u);

  ASSERT_TRUE(yxtest::RunLoopUntil([] { return !EventsOf(CE_RESPONSE).empty(); }, 5000))
      << EventsOf(CE_ERROR).size() << " errors";
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(EventsOf(CE_RESPONSE)[0].requestId, 1);
  EXPECT_EQ(EventsOf(CE_RESPONSE)[0].data, "late");
  EXPECT_EQ(EventsOf(CE_ERROR).size(), 1u);  // the giving up's
  EXPECT_EQ(YxCommIsRequestPending(g_comm, 1), 0);
  yxtest::RunLoopFor(20);
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{});
}

}  // namespace
