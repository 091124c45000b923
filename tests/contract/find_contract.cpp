// The promises of platform.h's listing, against whichever backend the test
// is built with: a pattern means the same on every system.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/platform.h"
#include "support.h"

namespace plat = yx::plat;
using Names = std::set<std::string>;

namespace {

Names List(const std::string &pattern, Names *dirs = nullptr) {
  Names names;
  plat::FindEntry e{};
  plat::Find f = plat::FindFirst(pattern.c_str(), &e);
  if (f == nullptr) return names;
  do {
    names.insert(e.name);
    if (dirs != nullptr && e.isDirectory) dirs->insert(e.name);
  } while (plat::FindNext(f, &e));
  plat::FindClose(f);
  return names;
}

TEST(ContractFind, PatternsMeanTheSameOnEverySystem) {
  yxtest::TempDir dir;
  for (const char *name : {"a.slb", "B.SLB", "x.slbx", "noext", "ab.c.slb", "00000001.rsp"})
    yxtest::WriteText(dir / name, "x");
  ASSERT_TRUE(std::filesystem::create_directory(dir / "Sub.slb"));

  const std::string base = dir.path() + plat::kPathSep;
  Names dirs;
  // "*.slb" would take "x.slbx" by its short name through Windows' own
  // matching.
  EXPECT_EQ(List(base + "*.slb", &dirs), (Names{"a.slb", "B.SLB", "ab.c.slb", "Sub.slb"}));
  EXPECT_EQ(dirs, Names{"Sub.slb"});
  EXPECT_EQ(List(base + "?.SLB"), (Names{"a.slb", "B.SLB"}));
  EXPECT_EQ(List(base + "noext.*"), (Names{"noext"}));
  EXPECT_EQ(List(base + "????????.RSP"), Names{"00000001.rsp"});
  EXPECT_EQ(List(base + "*.*"), (Names{".", "..", "a.slb", "B.SLB", "x.slbx", "noext", "ab.c.slb",
                                       "00000001.rsp", "Sub.slb"}));
  dirs.clear();
  List(base + "*", &dirs);
  EXPECT_EQ(dirs, (Names{".", "..", "Sub.slb"}));
  // "/" separates as well.
  EXPECT_EQ(List(dir.path() + "/*.slbx"), (Names{"x.slbx"}));

  plat::FindEntry e{};
  EXPECT_EQ(plat::FindFirst((base + "*.none").c_str(), &e), nullptr);
  EXPECT_EQ(plat::FindFirst((base + "missing" + plat::kPathSep + "*.*").c_str(), &e), nullptr);
  EXPECT_EQ(plat::FindFirst(base.c_str(), &e), nullptr) << "no name part";
  plat::FindClose(nullptr);
}

}  // namespace
