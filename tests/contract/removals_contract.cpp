// The promises of RemoveOwnFile and RemoveOwnFilesLeft (remove later), in
// real directories, against whichever backend the test is built with. A
// directory under the name is a removal every system refuses, and one that
// can be undone; the bound and the cost of a pass are the Linux suite's
// (tests/platform/removelater_test.cpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support.h"

namespace plat = yx::plat;
using yxtest::Exists;
using yxtest::TempDir;
using yxtest::WriteText;

namespace {

// A removal refused now is kept, and a later pass removes the file once it
// can; the pass leaves the caller's last cause as it found it.
TEST(Contract, ARemovalRefusedNowIsMadeByALaterPass) {
  plat::RemoveOwnFilesLeft();
  TempDir dir;
  const std::string own = dir / "abcd.~";
  ASSERT_TRUE(std::filesystem::create_directory(own));
  EXPECT_EQ(plat::RemoveOwnFile(own.c_str()), -1);
  EXPECT_NE(plat::LastError(), ENOENT);
  EXPECT_TRUE(Exists(own)) << "a directory was removed";

  plat::RemoveOwnFilesLeft();
  EXPECT_TRUE(Exists(own)) << "still refused: kept again";
  ASSERT_TRUE(std::filesystem::remove(own));
  WriteText(own, "now a file that can go");
  EXPECT_EQ(plat::RemoveFile((dir / "absent").c_str()), -1);
  const uint32_t systemError = plat::LastSystemError();
  plat::RemoveOwnFilesLeft();
  EXPECT_FALSE(Exists(own)) << "the kept name was not tried again";
  EXPECT_EQ(plat::LastError(), ENOENT) << "the pass changed the caller's last cause";
  EXPECT_EQ(plat::LastSystemError(), systemError);
}

// A missing file is not kept, nor is a kept name once its file went by
// other means: a file made under either name later is not the caller's.
TEST(Contract, AMissingFileIsNeitherKeptNorRemovedLater) {
  plat::RemoveOwnFilesLeft();
  TempDir dir;
  const std::string missing = dir / "0001.~", went = dir / "0002.~";
  EXPECT_EQ(plat::RemoveOwnFile(missing.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
  ASSERT_TRUE(std::filesystem::create_directory(went));
  EXPECT_EQ(plat::RemoveOwnFile(went.c_str()), -1);
  ASSERT_TRUE(std::filesystem::remove(went));
  plat::RemoveOwnFilesLeft();

  WriteText(missing, "another's");
  WriteText(went, "another's");
  plat::RemoveOwnFilesLeft();
  EXPECT_TRUE(Exists(missing)) << "a missing file was kept";
  EXPECT_TRUE(Exists(went)) << "a name whose file went was kept";
}

}  // namespace
