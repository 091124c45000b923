/*
 * Tests the table of named directories, both through the exported calls and through the yx
 * functions beneath them, and then two string helpers. The table belongs to the process, not to a
 * handle: the yx functions take no handle, and each YxCommCreate empties it. SetUp relies on this
 * to give every test an empty table with /n/main as the main directory. The main directory has no
 * name of its own and is asked for with a null or empty one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/dirtable.h"
#include "platform/platform.h"
#include "yxcomm.h"

namespace {

class DirTableTest : public ::testing::Test {
 protected:
  void SetUp() override { comm = YxCommCreate(0, "CommDir=/n/main"); }
  void TearDown() override { YxCommDestroy(comm); }
  // Filling the buffer with 'X' makes a missing terminator show up in the returned string. The
  // call is expected to return 1 even for an unknown name; the empty string is the only sign that
  // nothing was found.
  std::string CommDir(const char *name, int32_t size = 260) {
    char buf[300];
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(YxCommGetCommDir(comm, name, buf, size), 1);
    return std::string(buf);
  }
  YXCOMM comm = nullptr;
};

TEST_F(DirTableTest, AddAndLookUp) {
  ASSERT_EQ(YxCommAddCommDir(comm, "BACKUP", "/n/bak/"), 1);
  EXPECT_EQ(CommDir("backup"), "/n/bak");
  EXPECT_EQ(CommDir(nullptr), "/n/main");
  EXPECT_EQ(CommDir(""), "/n/main");
  EXPECT_EQ(CommDir("NOPE"), "");
  // This lookup goes the other way, from a file's path to the name of its directory. Null comes
  // back both for the main directory and for an unknown one.
  EXPECT_STREQ(yx::LookupDirName("/n/bak/00000012.rsp"), "BACKUP");
  EXPECT_EQ(yx::LookupDirName("/N/MAIN/00000012.rsp"), nullptr);
  EXPECT_EQ(yx::LookupDirName("/elsewhere/x"), nullptr);
  EXPECT_EQ(yx::LookupDirPath("nope"), nullptr);
}

TEST_F(DirTableTest, SeventeenthEntryRefused) {
  for (int i = 0; i < 16; ++i) {
    std::string name = "D" + std::to_string(i);
    ASSERT_EQ(YxCommAddCommDir(comm, name.c_str(), ("/d/" + name).c_str()), 1);
  }
  EXPECT_EQ(YxCommAddCommDir(comm, "D16", "/d/D16"), 0);
  EXPECT_EQ(yx::DirCount(), 16);
  // Looked up in lower case after being added in upper case, which also shows that the refused
  // entry displaced none of the sixteen.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(CommDir(("d" + std::to_string(i)).c_str()), "/d/D" + std::to_string(i));
}

// An entry with an empty name is stored and appears in the walk, but a lookup of "" means the main
// directory and never reaches it.
TEST_F(DirTableTest, FirstOfTwinsWinsAndEmptyNameNeverFound) {
  YxCommAddCommDir(comm, "", "/empty");
  YxCommAddCommDir(comm, "TWIN", "/one");
  YxCommAddCommDir(comm, "twin", "/two");
  EXPECT_EQ(CommDir("TWIN"), "/one");
  EXPECT_EQ(CommDir(""), "/n/main");
  // The order of all directories: main first, then entries as added.
  std::string order;
  // Returning false lets the walk go on to the next directory; the main one comes with a null
  // name.
  yx::ForEachCommDir([&](const char *name, const char *path) {
    order += std::string(name ? name : "(main)") + "=" + path + ";";
    return false;
  });
  EXPECT_EQ(order, "(main)=/n/main;=/empty;TWIN=/one;twin=/two;");
}

TEST_F(DirTableTest, MainDirectoryWinsOverAnEntryWithItsPath) {
  YxCommAddCommDir(comm, "SAME", "/n/main");
  EXPECT_EQ(yx::LookupDirName("/n/main/x"), nullptr);
}

TEST_F(DirTableTest, OverlongNameOrPathRefusedTableUnchanged) {
  // Both limits leave room for a terminator: 127 characters in 128, and 259 in 260. The path
  // lengths include the leading slash.
  std::string name127(127, 'n'), name128(128, 'n');
  std::string path259 = "/" + std::string(258, 'p'), path260 = "/" + std::string(259, 'p');
  EXPECT_EQ(YxCommAddCommDir(comm, name128.c_str(), "/x"), 0);
  EXPECT_EQ(YxCommAddCommDir(comm, "P", path260.c_str()), 0);
  EXPECT_EQ(yx::DirCount(), 0);
  EXPECT_EQ(YxCommAddCommDir(comm, name127.c_str(), path259.c_str()), 1);
  EXPECT_EQ(CommDir(name127.c_str()), path259);
}

// The size counts the terminator: 4 gives "/n/" and 1 gives just the empty string. With 0 nothing
// is written, yet the call still returns 1.
TEST_F(DirTableTest, GetCommDirCutsAndAlwaysTerminates) {
  EXPECT_EQ(CommDir(nullptr, 1), "");
  EXPECT_EQ(CommDir(nullptr, 4), "/n/");
  char untouched[4] = {'a', 'b', 'c', 0};
  EXPECT_EQ(YxCommGetCommDir(comm, nullptr, untouched, 0), 1);
  EXPECT_STREQ(untouched, "abc");
}

TEST_F(DirTableTest, NewCreateEmptiesTable) {
  YxCommAddCommDir(comm, "BACKUP", "/n/bak");
  // The first handle is used after the second create and sees the new main directory and the
  // emptied table, because both handles share them.
  YXCOMM second = YxCommCreate(0, "CommDir=/other");
  EXPECT_EQ(CommDir("BACKUP"), "");
  EXPECT_EQ(CommDir(nullptr), "/other");
  YxCommDestroy(second);
}

TEST(PathHelpers, JoinPath) {
  // The separator put in is the platform's; "/" ends a directory on both.
  const std::string sep(1, yx::plat::kPathSep);
  char out[260];
  EXPECT_TRUE(yx::JoinPath("/n/bak", "X", out, sizeof out));
  EXPECT_EQ(std::string(out), "/n/bak" + sep + "X");
  EXPECT_TRUE(yx::JoinPath("/", "X", out, sizeof out));
  EXPECT_STREQ(out, "/X");
  EXPECT_TRUE(yx::JoinPath("", "X", out, sizeof out));
  EXPECT_EQ(std::string(out), sep + "X");
  // Six bytes hold five characters and the terminator. "/abc" with its separator fills them, so
  // "def" is cut off and the call returns false; "/ab", the separator and "c" fit exactly.
  char small[6];
  EXPECT_FALSE(yx::JoinPath("/abc", "def", small, sizeof small));
  EXPECT_EQ(std::string(small), "/abc" + sep);
  EXPECT_TRUE(yx::JoinPath("/ab", "c", small, sizeof small));
  EXPECT_EQ(std::string(small), "/ab" + sep + "c");
}

// At most size - 1 characters are copied and the rest of the buffer is filled with zeros: after
// "AB" none of the earlier "CDEF" is left.
TEST(PathHelpers, CopyBounded) {
  char out[7];
  std::memset(out, 'X', sizeof out);
  yx::CopyBounded(out, "ABCDEFGH", sizeof out);
  EXPECT_STREQ(out, "ABCDEF");
  yx::CopyBounded(out, "AB", sizeof out);
  EXPECT_EQ(std::memcmp(out, "AB\0\0\0\0\0", 7), 0);
}

}  // namespace
