// A file system as sshfs presents one, made through the syscall table:
// renameat2 refuses RENAME_NOREPLACE, every name has an inode number of its
// own with a link count of 1, and statfs says FUSE. The claim still works
// (by link and unlink), so responses are delivered there.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/unix/syscalls.h"
#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"

using namespace reltest;
namespace sys = yx::plat::unix_sys;

namespace {

int RefuseFlag(int, const char *, int, const char *, unsigned) {
  errno = EINVAL;
  return -1;
}
int PerNameInodes(const char *path, struct stat *st) {
  int r = sys::RealSyscalls().lstat(path, st);
  if (r == 0) {
    st->st_ino = std::hash<std::string>()(path);
    st->st_nlink = 1;
  }
  return r;
}
int FuseStatfs(const char *path, struct statfs *buf) {
  int r = sys::RealSyscalls().statfs(path, buf);
  if (r == 0) buf->f_type = 0x65735546;
  return r;
}

struct SshfsLike : ::testing::Test {
  void SetUp() override {
    sys::Sys().renameat2 = RefuseFlag;
    sys::Sys().lstat = PerNameInodes;
    sys::Sys().statfs = FuseStatfs;
  }
  void TearDown() override { sys::Sys() = sys::RealSyscalls(); }
};

}  // namespace

TEST_F(SshfsLike, ResponsesAreClaimedAndDelivered) {
  yxtest::TempDir dir;
  YXCOMM h = Open(dir.path(), "ME", 5000);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(YxCommSendRequest(h, nullptr, "PEER", 1, 5, "q", 1), 1);
  for (bool last : {false, true}) {
    yxtest::WriteBytes(dir / "00000001.rsp", ResponseBytes(1, last, "PEER", 5, last ? "two" : "one"));
    ASSERT_TRUE(yxtest::RunLoopUntil([&] { return Count(CE_RESPONSE) == (last ? 2u : 1u); }, 5000));
  }
  EXPECT_EQ(OfKind(CE_RESPONSE)[1].data, "two");
  EXPECT_EQ(Count(CE_ERROR), 0u);
  EXPECT_EQ(YxCommIsRequestPending(h, 1), 0);
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"PEER"});
  YxCommDestroy(h);
}
