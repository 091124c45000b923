/*
 * Copies a source file with yx::MakeCarbonCopy and checks the names and bytes that appear in the
 * copy directory. A create with CCDir turns copying on for the process, and its communicator can
 * be destroyed at once because the setting outlives it. The test that expects no copy must
 * therefore run before any such create in the same process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "files/carbon.h"
#include "support.h"
#include "yxcomm.h"

namespace {

using yxtest::ListDir;
using yxtest::TempDir;

// More than any source here holds.
constexpr uint32_t kWhole = 1u << 20;

TEST(Carbon, OffMeansNoCopy) {
  TempDir dir;
  yxtest::WriteText(dir / "SRC", "x");
  yx::MakeCarbonCopy((dir / "SRC").c_str(), yx::CopyKind::Request, kWhole);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"SRC"});
}

TEST(Carbon, CopiesAreByteIdenticalAndNumberedPerKind) {
  TempDir comm, cc;
  // The leading zero byte needs the explicit length 3, and would end the copy early if the content
  // were handled as text.
  std::string content = std::string("\0\1\2", 3) + std::string(5000, 'z');
  yxtest::WriteText(comm / "SRC", content);
  YxCommDestroy(YxCommCreate(0, ("CCDir=" + cc.path()).c_str()));
  ASSERT_TRUE(yx::CarbonCopiesEnabled());
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Response, kWhole);
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Response, kWhole);
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Slb, kWhole);
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Request, kWhole);
  // A missing source uses no number.
  yx::MakeCarbonCopy((comm / "ABSENT").c_str(), yx::CopyKind::Request, kWhole);
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Request, kWhole);

  std::vector<std::string> names = ListDir(cc.path());
  ASSERT_EQ(names.size(), 5u);
  std::vector<unsigned long> rsp, req;
  // A name is eight hex digits, a dot and the kind's extension, 12 characters in all.
  for (const std::string &n : names) {
    ASSERT_EQ(n.size(), 12u) << n;
    EXPECT_EQ(yxtest::ReadText(cc / n), content);
    unsigned long v = std::stoul(n.substr(0, 8), nullptr, 16);
    if (n.substr(9) == "rsp") rsp.push_back(v);
    if (n.substr(9) == "req") req.push_back(v);
  }
  ASSERT_EQ(rsp.size(), 2u);
  ASSERT_EQ(req.size(), 2u);
  // Only differences are compared, as the first number is not fixed here. The two req copies were
  // made on either side of the missing source.
  EXPECT_EQ((rsp[1] - rsp[0]) & 0xFFFFFFFFul, 1ul);
  EXPECT_EQ((req[1] - req[0]) & 0xFFFFFFFFul, 1ul);
}

TEST(Carbon, ConfiguredWithTrailingSeparatorOrNot) {
  TempDir comm, cc;
  yxtest::WriteText(comm / "SRC", "x");
  YxCommDestroy(YxCommCreate(0, ("CCDir=" + cc.path() + "/").c_str()));
  yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Slb, kWhole);
  ASSERT_EQ(ListDir(cc.path()).size(), 1u);
  EXPECT_EQ(ListDir(cc.path())[0].substr(8), ".slb");
}

// A copy holds the first bytes of its file up to its limit, however large
// the file is: a sparse file of a gigabyte gives a copy of the limit.
TEST(Carbon, ACopyHoldsNoMoreThanItsLimit) {
  TempDir comm, cc;
  const std::string head = std::string("\0\1\2", 3) + std::string(5000, 'z');
  yxtest::WriteText(comm / "SRC", head);
  // Grows the file to 64 MiB; what follows the 5003 bytes of head reads as zeros.
  std::filesystem::resize_file(comm / "SRC", 64u << 20);
  YxCommDestroy(YxCommCreate(0, ("CCDir=" + cc.path()).c_str()));
  // Every limit is below 5003, so head alone gives the expected bytes.
  for (uint32_t limit : {1u, 4095u, 4096u, 4134u}) {
    yx::MakeCarbonCopy((comm / "SRC").c_str(), yx::CopyKind::Request, limit);
    std::vector<std::string> names = ListDir(cc.path());
    ASSERT_EQ(names.size(), 1u) << limit;
    EXPECT_EQ(yxtest::ReadText(cc / names[0]), head.substr(0, limit)) << limit;
    // The next round expects a single name, so this copy has to go.
    std::remove((cc / names[0]).c_str());
  }
}

}  // namespace
