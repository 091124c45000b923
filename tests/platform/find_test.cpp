// The wildcard matcher and the directory listing built on it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support.h"
#include "test_util.h"

namespace plat = yx::plat;

TEST(Wildcard, MatchesAsWindowsListingsDo) {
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
  EXPECT_FALSE(plat::WildcardMatch(nullptr, "a"));
  EXPECT_FALSE(plat::WildcardMatch("*", nullptr));
}

namespace {

std::set<std::string> List(const std::string &pattern, std::set<std::string> *dirs = nullptr) {
  std::set<std::string> names;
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

class Listing : public testing::Test {
 protected:
  void SetUp() override {
    for (const char *n : {"ABCDEF.SLB", "abc.slb", "x.slbx", "noext", "00000001.rsp"})
      yxtest::WriteText(dir_ / n, "x");
    ASSERT_EQ(mkdir((dir_ / "Sub.slb").c_str(), 0777), 0);
    ASSERT_EQ(symlink("Sub.slb", (dir_ / "link.slb").c_str()), 0);
  }
  yxtest::TempDir dir_;
};

}  // namespace

// The patterns themselves are the contract's (tests/contract); a link is
// listed as what it is, not as the directory it points to.
TEST_F(Listing, ALinkIsListedAsItselfNotAsItsDirectory) {
  std::set<std::string> dirs;
  EXPECT_EQ(List(dir_ / "*.slb", &dirs),
            (std::set<std::string>{"ABCDEF.SLB", "abc.slb", "Sub.slb", "link.slb"}));
  EXPECT_EQ(dirs, std::set<std::string>{"Sub.slb"});
  EXPECT_EQ(List(dir_ / "*.*"),
            (std::set<std::string>{".", "..", "ABCDEF.SLB", "abc.slb", "x.slbx", "noext",
                                   "00000001.rsp", "Sub.slb", "link.slb"}));
}

TEST_F(Listing, PatternWithoutDirectoryListsTheCurrentOne) {
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  EXPECT_EQ(List("*.slbx"), std::set<std::string>{"x.slbx"});
  ASSERT_EQ(chdir("/"), 0);
}

// File systems that give no entry type: the kind is asked of lstat.
TEST_F(Listing, EntryTypeUnknownIsLookedUp) {
  plattest::SyscallOverride over;
  over.table().readdir = [](DIR *d) -> struct dirent * {
    struct dirent *e = ::readdir(d);
    if (e != nullptr) e->d_type = DT_UNKNOWN;
    return e;
  };
  std::set<std::string> dirs;
  List(dir_ / "*.slb", &dirs);
  EXPECT_EQ(dirs, std::set<std::string>{"Sub.slb"});
}

TEST_F(Listing, SymbolicLinksAreRecognised) {
  EXPECT_TRUE(plat::IsSymbolicLink((dir_ / "link.slb").c_str()));
  EXPECT_FALSE(plat::IsSymbolicLink((dir_ / "Sub.slb").c_str()));
  EXPECT_FALSE(plat::IsSymbolicLink((dir_ / "abc.slb").c_str()));
  EXPECT_FALSE(plat::IsSymbolicLink((dir_ / "missing").c_str()));
}
