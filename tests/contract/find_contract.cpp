// The promises of platform.h's listing, against whichever backend the test
// is built with: a pattern means the same on every system.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/platform.h"
#include "listing.h"
#include "support.h"

namespace plat = yx::plat;
using yxtest::List;
using Names = std::set<std::string>;

namespace {

TEST(ContractFind, WildcardsMatchAsWindowsListingsDo) {
  struct Case {
    const char *pattern, *name;
    bool match;
  } cases[] = {
      {"*.slb", "ABCDEF.SLB", true},
      {"*.slb", "abc.slb", true},
      {"*.SLB", "abc.Slb", true},
      {"*.slb", "x.slbx", false},
      {"*.slb", "slb", false},
      {"*.slb", ".slb", true},
      {"*.slb", "a.b.slb", true},
      {"*.*", "SLB", true},
      {"*.*", ".", true},
      {"*.*", "..", true},
      {"*.*", "a.b", true},
      {"*", "", true},
      {"*", "anything.at.all", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"????????.rsp", "00000001.rsp", true},
      {"????????.rsp", "0000001.rsp", false},
      {"a?c", "AbC", true},
      {"abc.*", "abc", true},
      {"abc.*", "ABC.def", true},
      {"abc.*", "abcd", false},
      {"abc.*", "abc.", true},
      {"*c.*", "a.bc", false},  // the dotless rule is for dotless names only
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*ab", "aab", true},
      {"exact", "EXACT", true},
      {"exact", "exactly", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(plat::WildcardMatch(c.pattern, c.name), c.match)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
  // Null on either side is no match, not an empty string: "*" takes "" in the table above but
  // refuses null here.
  EXPECT_FALSE(plat::WildcardMatch(nullptr, "a"));
  EXPECT_FALSE(plat::WildcardMatch("*", nullptr));
}


TEST(ContractFind, PatternsMeanTheSameOnEverySystem) {
  yxtest::TempDir dir;
  for (const char *name : {"a.slb", "B.SLB", "x.slbx", "noext", "ab.c.slb", "00000001.rsp"})
    yxtest::WriteText(dir / name, "x");
  // A directory whose name fits "*.slb", to show that a pattern selects directories as well as
  // files.
  ASSERT_TRUE(std::filesystem::create_directory(dir / "Sub.slb"));

  const std::string base = dir.path() + plat::kPathSep;
  Names dirs;
  // "*.slb" would take "x.slbx" by its short name through Windows' own
  // matching.
  EXPECT_EQ(List(base + "*.slb", &dirs), (Names{"a.slb", "B.SLB", "ab.c.slb", "Sub.slb"}));
  EXPECT_EQ(dirs, Names{"Sub.slb"});
  // "?" stands for one character before the dot, so "ab.c.slb" and "Sub.slb" drop out, while the
  // case of the extension does not matter.
  EXPECT_EQ(List(base + "?.SLB"), (Names{"a.slb", "B.SLB"}));
  EXPECT_EQ(List(base + "noext.*"), (Names{"noext"}));
  EXPECT_EQ(List(base + "????????.RSP"), Names{"00000001.rsp"});
  EXPECT_EQ(List(base + "*.*"), (Names{".", "..", "a.slb", "B.SLB", "x.slbx", "noext", "ab.c.slb",
                                       "00000001.rsp", "Sub.slb"}));
  // List only adds to the set, so "Sub.slb" from the first listing would otherwise hide its
  // absence from the next one.
  dirs.clear();
  List(base + "*", &dirs);
  EXPECT_EQ(dirs, (Names{".", "..", "Sub.slb"}));
  // "/" separates as well.
  EXPECT_EQ(List(dir.path() + "/*.slbx"), (Names{"x.slbx"}));

  // No match, a missing directory and a path ending in its separator all give the same null
  // handle.
  plat::FindEntry e{};
  EXPECT_EQ(plat::FindFirst((base + "*.none").c_str(), &e), nullptr);
  EXPECT_EQ(plat::FindFirst((base + "missing" + plat::kPathSep + "*.*").c_str(), &e), nullptr);
  EXPECT_EQ(plat::FindFirst(base.c_str(), &e), nullptr) << "no name part";
  // Nothing is asserted here: the promise is just that closing a null handle returns.
  plat::FindClose(nullptr);
}

}  // namespace
