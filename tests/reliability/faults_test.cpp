// Real faults under a live exchange: a full disk, a directory removed, a
// mount turned read-only or taken away, a peer killed mid-answer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "bodies.h"
#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"

using namespace reltest;
using yxtest::Exists;
using yxtest::ListDir;
using yxtest::RunLoopUntil;
using yxtest::TempDir;

namespace {

const char kNetworkError[] = "COMMERR:Network error";
const char kTimeout[] = "COMMERR:Timeout";

int32_t Send(YXCOMM h, const char *target, const std::string &body) {
  return YxCommSendRequest(h, nullptr, target, 1, 5, body.data(), int32_t(body.size()));
}

bool AllErrorsAre(const char *text, size_t n) {
  auto errors = OfKind(CE_ERROR);
  if (errors.size() != n) return false;
  for (auto &e : errors)
    if (e.length != int32_t(std::strlen(text) + 1) || std::string(e.data.c_str()) != text) return false;
  return true;
}

}  // namespace

TEST(DiskFull, SendAndAnswerFailWholeAndWorkAgainOnceFreed) {
  TempDir tmp;
  Tmpfs fs(tmp / "fs", "size=64k,mode=0755");
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  const std::string dir = tmp / "fs";
  YXCOMM h = Open(dir, "ME", 60000);
  ASSERT_NE(h, nullptr);

  // A peer's request, taken in while there is still room.
  yxtest::WriteBytes(dir + "/ME", RequestBytes(41, "00000041.rsp", "PEER", 5, "question"));
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));

  ASSERT_GT(FillToBrim(dir + "/fill.dat"), 0u);
  const std::string body(300, 'b');
  EXPECT_EQ(Send(h, "PEER", body), 0);
  EXPECT_EQ(YxCommSendAnswer(h, nullptr, "PEER", 41, 5, "answer", 6), 0);
  // Nothing half-written, no temporary file left behind.
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"fill.dat"});

  ASSERT_EQ(unlink((dir + "/fill.dat").c_str()), 0);
  // The failed send used no request id; the answer's record is still there.
  EXPECT_EQ(Send(h, "PEER", body), 1);
  EXPECT_EQ(YxCommSendAnswer(h, nullptr, "PEER", 41, 5, "answer", 6), 1);
  EXPECT_EQ(yxtest::ReadBytes(dir + "/PEER"), RequestBytes(1, "00000001.rsp", "ME", 5, body));
  EXPECT_EQ(yxtest::ReadBytes(dir + "/00000041.rsp"), ResponseBytes(41, true, "ME", 5, "answer"));
  YxCommDestroy(h);
}

// Waiting requests fail with the network error once their directory is
// unreachable; sends and answers after that fail too.
struct Unreachable {
  const char *name;
  bool mount;  // the directory is a tmpfs of its own
  enum { Remove, ReadOnly } how;
};
void PrintTo(const Unreachable &u, std::ostream *os) { *os << u.name; }

class DirectoryLost : public ::testing::TestWithParam<Unreachable> {};

TEST_P(DirectoryLost, EveryWaitingRequestFailsWithNetworkError) {
  const Unreachable c = GetParam();
  TempDir tmp;
  const std::string dir = tmp / "comm";
  std::unique_ptr<Tmpfs> fs;
  if (c.mount) {
    fs.reset(new Tmpfs(dir, "size=1m"));
    if (!fs->ok()) GTEST_SKIP() << fs->why();
  } else {
    std::filesystem::create_directory(dir);
  }
  YXCOMM h = Open(dir, "ME", 60000);
  ASSERT_NE(h, nullptr);
  yxtest::WriteBytes(dir + "/ME", RequestBytes(7, "00000007.rsp", "PEER", 5, "q"));
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  for (const char *target : {"A", "B", "C"}) ASSERT_GT(Send(h, target, "x"), 0);
  yxtest::RunLoopFor(20);
  ASSERT_EQ(Count(CE_ERROR), 0u);

  if (c.how == Unreachable::Remove) {
    if (fs) {
      ASSERT_TRUE(fs->Unmount());
    }
    std::filesystem::remove_all(dir);
  } else {
    ASSERT_TRUE(fs->RemountReadOnly());
  }
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_ERROR) == 3; }, 5000));
  EXPECT_TRUE(AllErrorsAre(kNetworkError, 3));
  for (int32_t id : {1, 2, 3}) EXPECT_EQ(YxCommIsRequestPending(h, id), 0);

  EXPECT_EQ(YxCommSendAnswer(h, nullptr, "PEER", 7, 5, "a", 1), 0);
  EXPECT_EQ(Send(h, "A", "x"), 0);
  // The link stays down for this process, even where a directory is fine.
  TempDir other;
  ASSERT_EQ(YxCommAddCommDir(h, "OTHER", other.path().c_str()), 1);
  EXPECT_EQ(YxCommSendRequest(h, "OTHER", "A", 1, 5, "x", 1), 0);
  EXPECT_TRUE(ListDir(other.path()).empty());
  yxtest::RunLoopFor(20);
  EXPECT_EQ(Count(CE_ERROR), 3u);
  YxCommDestroy(h);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DirectoryLost,
    ::testing::Values(Unreachable{"Removed", false, Unreachable::Remove},
                      Unreachable{"MountRemoved", true, Unreachable::Remove},
                      Unreachable{"RemountedReadOnly", true, Unreachable::ReadOnly}),
    [](const ::testing::TestParamInfo<Unreachable> &param) {
      return std::string(param.param.name);
    });

// A mount taken away leaves its mount point: an empty directory that can be
// written. The library cannot tell it from a live one, so the requests end
// by their timeout, not by the network error.
TEST(DirectoryLost, MountTakenAwayLeavesRequestsToTheirTimeout) {
  TempDir tmp;
  const std::string dir = tmp / "comm";
  Tmpfs fs(dir, "size=1m");
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  YXCOMM h = Open(dir, "ME", 300);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Send(h, "A", "x"), 1);
  ASSERT_TRUE(fs.Unmount());
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_ERROR) == 1; }, 5000));
  EXPECT_TRUE(AllErrorsAre(kTimeout, 1));
  // The request file went with the mount; the point below is writable.
  EXPECT_TRUE(ListDir(dir).empty());
  EXPECT_EQ(Send(h, "A", "x"), 2);
  YxCommDestroy(h);
}

TEST(PeerKilled, MidMultiPartAnswerEndsInTimeoutAndTheRequesterGoesOn) {
  TempDir tmp;
  const std::string dir = tmp / "comm";
  std::filesystem::create_directory(dir);
  const std::string out = tmp / "peer.out";
  auto peer = yxtest::Child::Start(PeerProgram(), {"answer", dir, "ANS", "3", "1", "20000", "1"}, {}, out);
  ASSERT_TRUE(yxtest::WaitUntil([&] { return !LinesWith(out, "READY").empty(); }, 10000));

  YXCOMM h = Open(dir, "REQ", 800);
  ASSERT_NE(h, nullptr);
  const int32_t id = Send(h, "ANS", relpeer::Body("me", 1, 40));
  ASSERT_EQ(id, 1);
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_RESPONSE) == 1; }, 10000));
  EXPECT_EQ(OfKind(CE_RESPONSE)[0].lastPart, 0u);
  ASSERT_TRUE(yxtest::WaitUntil([&] { return !LinesWith(out, "STALLED").empty(); }, 5000));
  peer.Kill();

  // Others are still served while the dead peer's request waits out its time.
  yxtest::WriteBytes(dir + "/REQ", RequestBytes(9, "00000009.rsp", "OTHER", 5, "hello"));
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  EXPECT_EQ(Count(CE_ERROR), 0u);
  EXPECT_EQ(YxCommSendAnswer(h, nullptr, "OTHER", 9, 5, "hi", 2), 1);

  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_ERROR) == 1; }, 10000));
  EXPECT_TRUE(AllErrorsAre(kTimeout, 1));
  EXPECT_EQ(OfKind(CE_ERROR)[0].requestId, id);
  EXPECT_EQ(YxCommIsRequestPending(h, id), 0);
  EXPECT_EQ(Count(CE_RESPONSE), 1u);

  // A live peer after the dead one: the whole three-part answer arrives.
  const std::string out2 = tmp / "peer2.out";
  auto peer2 = yxtest::Child::Start(PeerProgram(), {"answer", dir, "ANS2", "3", "1", "20000"}, {}, out2);
  const int32_t id2 = Send(h, "ANS2", relpeer::Body("me", 2, 40));
  ASSERT_EQ(id2, 2);
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_RESPONSE) == 4; }, 15000));
  auto parts = OfKind(CE_RESPONSE);
  EXPECT_EQ(parts[3].lastPart, 0xFFFFu);
  EXPECT_EQ(parts[3].data, relpeer::Body("me", 2, 40) + "|3");
  EXPECT_EQ(YxCommIsRequestPending(h, id2), 0);
  EXPECT_EQ(peer2.Wait(10000), 0);
  // Only the answer to the hand-written request is left, for its peer.
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"00000009.rsp"});
  YxCommDestroy(h);
}
