// The error keeper, through the system-call table: a helper that looks
// something up after a failure leaves the failure's own cause, however its
// lookup ends. The Windows backend's two numbers are tested beside it
// (tests/windows/backend_files_test.cpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "support.h"
#include "test_util.h"

namespace plat = yx::plat;
using yxtest::TempDir;

namespace {

int FailWithEio() {
  errno = EIO;
  return -1;
}

TEST(ErrorKeeper, PutsBackBothNumbersOfTheFailureItKept) {
  TempDir dir;
  plattest::SyscallOverride over;
  over.table().unlink = [](const char *) { return FailWithEio(); };
  ASSERT_EQ(plat::RemoveFile((dir / "f").c_str()), -1);
  {
    plat::ErrorKeeper keeper;
    EXPECT_EQ(keeper.Error(), EIO);
    EXPECT_EQ(plat::KindOfPath((dir / "missing").c_str(), nullptr), plat::PathKind::None);
    EXPECT_EQ(plat::LastError(), ENOENT) << "the lookup inside sets its own cause";
  }
  EXPECT_EQ(plat::LastError(), EIO);
  EXPECT_EQ(plat::LastSystemError(), uint32_t(EIO));
}

// A move that fails, whose look afterwards (was it made after all?) fails
// another way, reports the move's own cause.
TEST(ErrorKeeper, AFailedMoveReportsItsOwnCauseNotItsLookup) {
  TempDir dir;
  const std::string own = dir / "abcd.~";
  yxtest::WriteText(own, "part");
  plattest::SyscallOverride over;
  auto &t = over.table();
  t.renameat2 = [](int, const char *, int, const char *, unsigned) {
    errno = EACCES;
    return -1;
  };
  t.rename = [](const char *, const char *) {
    errno = EACCES;
    return -1;
  };
  t.lstat = [](const char *, struct stat *) { return FailWithEio(); };
  EXPECT_EQ(plat::PublishNoReplace(own.c_str(), (dir / "00000001.rsp").c_str()), -1);
  EXPECT_EQ(plat::LastError(), EACCES);
  EXPECT_EQ(plat::LastSystemError(), uint32_t(EACCES));
}

}  // namespace
