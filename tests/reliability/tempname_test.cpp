// The whole-file writer's temporary names: a file already under one (left
// by a crashed writer, or another workstation's writer) costs nothing, and
// processes with one process id (on two workstations) pick different ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>
#include <string>
#include <vector>

#include "files/msgfile.h"
#include "platform/unix/syscalls.h"
#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"

using namespace reltest;
using yxtest::ListDir;
using yxtest::TempDir;
namespace sys = yx::plat::unix_sys;

namespace {

std::string NextTempName() {
  char name[yx::kTempNameSize];
  yx::NextTempName(name);
  return name;
}

TEST(TempName, AFileUnderTheNextNameCostsTheAnswerAndTheSendNothing) {
  TempDir dir;
  YXCOMM h = Open(dir.path(), "ME", 60000);
  ASSERT_NE(h, nullptr);
  yxtest::WriteBytes(dir / "ME", RequestBytes(41, "00000041.rsp", "PEER", 5, "q"));
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));

  const std::string left = NextTempName();
  yxtest::WriteText(dir / left, "left by another writer");
  EXPECT_EQ(YxCommSendAnswer(h, nullptr, "PEER", 41, 5, "answer", 6), 1);
  EXPECT_EQ(yxtest::ReadBytes(dir / "00000041.rsp"), ResponseBytes(41, true, "ME", 5, "answer"));

  const std::string left2 = NextTempName();
  ASSERT_NE(left2, left);
  yxtest::WriteText(dir / left2, "left too");
  // A request that any scan cycle run by a waiting send would take in.
  yxtest::WriteBytes(dir / "ME", RequestBytes(42, "00000042.rsp", "PEER", 5, "q"));
  const int32_t id = YxCommSendRequest(h, nullptr, "PEER", 1, 5, "q", 1);
  EXPECT_GT(id, 0);
  // Nothing waited for a name: no scan cycle ran during the send.
  EXPECT_EQ(Count(CE_REQUEST), 1u);
  ASSERT_EQ(unlink((dir / "ME").c_str()), 0);

  // The files found under the names are left as they were.
  EXPECT_EQ(yxtest::ReadText(dir / left), "left by another writer");
  EXPECT_EQ(yxtest::ReadText(dir / left2), "left too");
  std::vector<std::string> expected{left, left2, "00000041.rsp", "PEER"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(dir.path()), expected);
  YxCommDestroy(h);
}

pid_t SamePid() { return 4242; }

// Two processes that the system gives one id, as two workstations may: each
// reports the first temporary name it would use.
TEST(TempName, ProcessesWithOneProcessIdPickDifferentNames) {
  TempDir dir;
  std::vector<std::string> names;
  for (int child = 0; child < 2; ++child) {
    const std::string report = dir / ("name" + std::to_string(child));
    ASSERT_EQ(RunForked([&] {
                sys::Sys().getpid = SamePid;
                yxtest::WriteText(report, NextTempName());
                return 0;
              }),
              0);
    names.push_back(yxtest::ReadText(report));
  }
  ASSERT_EQ(names[0].size(), yx::kTempNameSize - 1);
  EXPECT_NE(names[0], names[1]);
}

}  // namespace
