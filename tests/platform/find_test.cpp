// What only the Linux backend's listing does: links, entries of no type,
// the current directory. The patterns are the contract's (tests/contract).
#include <gtest/gtest.h>

#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "../contract/listing.h"
#include "support.h"
#include "test_util.h"

namespace plat = yx::plat;

namespace {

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
  EXPECT_EQ(yxtest::List(dir_ / "*.slb", &dirs),
            (std::set<std::string>{"ABCDEF.SLB", "abc.slb", "Sub.slb", "link.slb"}));
  EXPECT_EQ(dirs, std::set<std::string>{"Sub.slb"});
  EXPECT_EQ(yxtest::List(dir_ / "*.*"),
            (std::set<std::string>{".", "..", "ABCDEF.SLB", "abc.slb", "x.slbx", "noext",
                                   "00000001.rsp", "Sub.slb", "link.slb"}));
}

TEST_F(Listing, PatternWithoutDirectoryListsTheCurrentOne) {
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  EXPECT_EQ(yxtest::List("*.slbx"), std::set<std::string>{"x.slbx"});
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
  yxtest::List(dir_ / "*.slb", &dirs);
  EXPECT_EQ(dirs, std::set<std::string>{"Sub.slb"});
}

TEST_F(Listing, SymbolicLinksAreRecognised) {
  EXPECT_TRUE(plat::IsSymbolicLink((dir_ / "link.slb").c_str()));
  EXPECT_FALSE(plat::IsSymbolicLink((dir_ / "Sub.slb").c_str()));
  EXPECT_FALSE(plat::IsSymbolicLink((dir_ / "abc.slb").c_str()));
  EXPECT_FALSE(plat::IsSymbolicLink((dir_ / "missing").c_str()));
}
