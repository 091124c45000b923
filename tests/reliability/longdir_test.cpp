// Directories whose paths come close to the 259 characters of a path: a
// message is written wherever the name it is published under fits, however
// long the directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bodies.h"
#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"

using namespace reltest;
using yxtest::TempDir;

namespace {

using yxtest::DirOfLength;

class LongDirectory : public ::testing::TestWithParam<size_t> {};

// Up to 246 characters every name of an exchange fits (the response and
// claim names have 12): a whole exchange with a peer process.
TEST_P(LongDirectory, ExchangeWithAPeerWhereEveryNameFits) {
  TempDir tmp;
  const std::string dir = DirOfLength(tmp.path(), GetParam());
  ASSERT_EQ(dir.size(), GetParam());
  const std::string out = tmp / "peer.out";
  auto peer = yxtest::Child::Start(PeerProgram(), {"answer", dir, "ANSWER", "2", "1", "20000"}, {}, out);
  ASSERT_TRUE(yxtest::WaitUntil([&] { return !LinesWith(out, "READY").empty(); }, 10000));

  YXCOMM h = Open(dir, "ME", 20000);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(YxCommSendRequest(h, nullptr, "ANSWER", 1, 5, "long", 4), 1);
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_RESPONSE) == 2; }, 10000));
  EXPECT_EQ(OfKind(CE_RESPONSE)[0].data, "long|1");
  EXPECT_EQ(OfKind(CE_RESPONSE)[1].data, "long|2");
  EXPECT_EQ(OfKind(CE_RESPONSE)[1].lastPart, 0xFFFFu);
  EXPECT_TRUE(LinesWith(out, "ANSFAIL").empty());
  EXPECT_EQ(peer.Wait(10000), 0);
  EXPECT_TRUE(yxtest::ListDir(dir).empty());
  YxCommDestroy(h);
}

INSTANTIATE_TEST_SUITE_P(Reliability, LongDirectory, ::testing::Values(236, 240, 246),
                         [](const ::testing::TestParamInfo<size_t> &p) {
                           return std::to_string(p.param) + "Characters";
                         });

// Beyond 246 characters no response name fits, but a request to a socket of
// six characters still does, up to 252.
TEST(LongDirectory, RequestsFitUpTo252Characters) {
  TempDir tmp;
  for (size_t length : {247, 250, 252}) {
    const std::string dir = DirOfLength(tmp / std::to_string(length), length);
    ASSERT_EQ(dir.size(), length);
    YXCOMM h = Open(dir, "ME", 20000);
    ASSERT_NE(h, nullptr);
    // Ids go on from one communicator of the process to the next.
    const int32_t id = YxCommSendRequest(h, nullptr, "SOCKT6", 1, 5, "q", 1);
    EXPECT_GT(id, 0) << length;
    char responseName[16];
    std::snprintf(responseName, sizeof responseName, "%08d.rsp", int(id));
    EXPECT_EQ(yxtest::ReadBytes(dir + "/SOCKT6"), RequestBytes(id, responseName, "ME", 5, "q"))
        << length;
    EXPECT_EQ(yxtest::ListDir(dir), std::vector<std::string>{"SOCKT6"}) << length;
    YxCommDestroy(h);
  }
}

}  // namespace
