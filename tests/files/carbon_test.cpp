/*
 * Checks the copies that MakeCarbonCopy puts into the directory given as CCDir. The setting
 * outlasts the handle, so the tests create and destroy one just to switch copies on. A copy is
 * named with eight hex digits and an extension for its kind.
 */
#include <gtest/gtest.h>

#include <string>

#include "files/carbon.h"
#include "support.h"
#include "yxcomm.h"

namespace {

using yxtest::ListDir;
using yxtest::TempDir;

// Needs a process in which no earlier test has set a CCDir.
TEST(Carbon, OffMeansNoCopy) {
  TempDir dir;
  yxtest::WriteText(dir / "SRC", "x");
  yx::MakeCarbonCopy((dir / "SRC").c_str(), yx::CopyKind::Request);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"SRC"});
}

TEST(Carbon, CopiesAreByteIdenticalAndNumberedPerKind) {
  TempDir comm, cc;
  // The length 3 is given because the text starts with a zero byte, which would otherwise end it
  // at once.
  std::string content = std::string("\0\1\2", 3) + std::string(5000, 'z');
  yxtest::WriteText(comm / "SRC", content);
  YxCommDestroy(YxCommCreate(0, ("CCDir=" + cc.path()).c_str()));
  ASSERT_TRUE(yx::CarbonCopiesEnabled());
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Response);
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Response);
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Slb);
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Request);
  // A missing source uses no number.
  yx::MakeCarbonCopy((comm / "ABSENT").c_str(), yx::CopyKind::Request);
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Request);

  std::vector<std::string> names = ListDir(cc.path());
  // Two responses, one slb and two requests; the absent source left no file.
  ASSERT_EQ(names.size(), 5u);
  std::vector<unsigned long> rsp, req;
  for (const std::string &n : names) {
    // The length is asserted before the name is cut into its digits and extension.
    ASSERT_EQ(n.size(), 12u) << n;
    EXPECT_EQ(yxtest::ReadText(cc / n), content);
    unsigned long v = std::stoul(n.substr(0, 8), nullptr, 16);
    if (n.substr(9) == "rsp") rsp.push_back(v);
    if (n.substr(9) == "req") req.push_back(v);
  }
  ASSERT_EQ(rsp.size(), 2u);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ((rsp[1] - rsp[0]) & 0xFFFFFFFFul, 1ul);
  // The two numbers are neighbours although a copy of ABSENT was asked for between them.
  EXPECT_EQ((req[1] - req[0]) & 0xFFFFFFFFul, 1ul);
}

TEST(Carbon, ConfiguredWithTrailingSeparatorOrNot) {
  TempDir comm, cc;
  yxtest::WriteText(comm / "SRC", "x");
  YxCommDestroy(YxCommCreate(0, ("CCDir=" + cc.path() + "/").c_str()));
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Slb);
  ASSERT_EQ(ListDir(cc.path()).size(), 1u);
  EXPECT_EQ(ListDir(cc.path())[0].substr(8), ".slb");
}

}  // namespace
