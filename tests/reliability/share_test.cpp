// A file system as sshfs presents one, made through the syscall table:
// renameat2 refuses RENAME_NOREPLACE, every name has an inode number of its
// own with a link count of 1, and statfs says FUSE. The claim still works
// (by link and unlink), so responses are delivered there.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "files/moves.h"
#include "platform/platform.h"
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

namespace {
// The peer claims a published file the moment it has its name.
int LinkThenPeerClaims(const char *from, const char *to) {
  int r = sys::RealSyscalls().link(from, to);
  if (r == 0 && std::string(to).find(".rsp") != std::string::npos)
    sys::RealSyscalls().rename(to, (std::string(to) + ".claimed").c_str());
  return r;
}
}  // namespace

// An answer published by link and unlink is a success even when the
// requester has claimed it before the writer could look at it again.
TEST_F(SshfsLike, AnswerClaimedAtOnceStillCountsAsSent) {
  yxtest::TempDir dir;
  YXCOMM h = Open(dir.path(), "ME", 5000);
  ASSERT_NE(h, nullptr);
  yxtest::WriteBytes(dir / "ME", RequestBytes(4, "00000004.rsp", "PEER", 5, "q"));
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  sys::Sys().link = LinkThenPeerClaims;
  EXPECT_EQ(YxCommSendAnswer(h, nullptr, "PEER", 4, 5, "answer", 6), 1);
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"00000004.rsp.claimed"});
  EXPECT_EQ(yxtest::ReadBytes(dir / "00000004.rsp.claimed"), ResponseBytes(4, true, "ME", 5, "answer"));
  YxCommDestroy(h);
}

namespace {
// As sshfs does: the link is made, then the new name is looked up again and
// is gone, because the peer claimed it in between; the link reports ENOENT.
int LinkReportsGoneAfterPeerClaims(const char *from, const char *to) {
  if (sys::RealSyscalls().link(from, to) != 0) return -1;
  if (std::string(to).find(".rsp") != std::string::npos)
    sys::RealSyscalls().rename(to, (std::string(to) + ".claimed").c_str());
  errno = ENOENT;
  return -1;
}
}  // namespace

// The writer's own temporary file was there for the link, so the part was
// published: 1, the temporary file gone, the peer holding the whole part.
TEST_F(SshfsLike, AnswerWhoseLinkReportsTheClaimedNameGoneCountsAsSent) {
  yxtest::TempDir dir;
  YXCOMM h = Open(dir.path(), "ME", 5000);
  ASSERT_NE(h, nullptr);
  yxtest::WriteBytes(dir / "ME", RequestBytes(4, "00000004.rsp", "PEER", 5, "q"));
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  sys::Sys().link = LinkReportsGoneAfterPeerClaims;
  EXPECT_EQ(YxCommSendAnswer(h, nullptr, "PEER", 4, 5, "answer", 6), 1);
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"00000004.rsp.claimed"});
  EXPECT_EQ(yxtest::ReadBytes(dir / "00000004.rsp.claimed"), ResponseBytes(4, true, "ME", 5, "answer"));
  YxCommDestroy(h);
}

// A claim's source is shared: it is never linked (a link and the removal
// of the source are two steps), but renamed onto a reserved claim name.
TEST_F(SshfsLike, AClaimNeverLinks) {
  yxtest::TempDir dir;
  yxtest::WriteText(dir / "00000001.rsp", "part");
  sys::Sys().link = [](const char *, const char *) {
    ADD_FAILURE() << "a claim linked";
    errno = EPERM;
    return -1;
  };
  EXPECT_EQ(yx::ClaimToReadLater((dir / "00000001.rsp").c_str(), (dir / "0000abcd.rs!").c_str()), 0);
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"0000abcd.rs!"});
  EXPECT_EQ(yxtest::ReadText(dir / "0000abcd.rs!"), "part");
  // A publish whose own file is genuinely missing fails.
  sys::Sys().link = sys::RealSyscalls().link;
  EXPECT_NE(yx::plat::PublishNoReplace((dir / "absent.tmp").c_str(), (dir / "00000002.rsp").c_str()), 0);
}
