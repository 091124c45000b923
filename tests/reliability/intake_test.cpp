// A mailbox whose removal fails, or that cannot be moved at all, through the
// syscall table: a request is delivered once, never twice, and never lost.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>
#include <string>

#include "platform/unix/syscalls.h"
#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"

using namespace reltest;
using yxtest::ListDir;
using yxtest::RunLoopFor;
using yxtest::RunLoopUntil;
namespace sys = yx::plat::unix_sys;

namespace {

// Errors handed out by the faked calls while set (0: the real call).
int g_unlinkError = 0;
int g_moveError = 0;

bool InDir(const char *path) { return std::strstr(path, "/yxtest") != nullptr; }

int FailingUnlink(const char *path) {
  if (g_unlinkError != 0 && InDir(path)) {
    errno = g_unlinkError;
    return -1;
  }
  return sys::RealSyscalls().unlink(path);
}
int FailingRenameat2(int fd, const char *from, int fd2, const char *to, unsigned flags) {
  if (g_moveError != 0) {
    errno = g_moveError;
    return -1;
  }
  return sys::RealSyscalls().renameat2(fd, from, fd2, to, flags);
}
int FailingRename(const char *from, const char *to) {
  if (g_moveError != 0) {
    errno = g_moveError;
    return -1;
  }
  return sys::RealSyscalls().rename(from, to);
}

class IntakeRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    g_unlinkError = g_moveError = 0;
    Events().clear();
    sys::Sys().unlink = FailingUnlink;
    sys::Sys().renameat2 = FailingRenameat2;
    sys::Sys().rename = FailingRename;
    h = Open(dir.path(), "ME", 60000);
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override {
    sys::Sys() = sys::RealSyscalls();
    if (h) YxCommDestroy(h);
  }
  void Mail(int32_t id, const std::string &body) {
    // Written whole, as a sender does: a temporary name, then into place.
    yxtest::WriteBytes(dir / "tmp.x", RequestBytes(id, "", "PEER", 3, body));
    ASSERT_EQ(sys::RealSyscalls().rename((dir / "tmp.x").c_str(), (dir / "ME").c_str()), 0);
  }
  yxtest::TempDir dir;
  YXCOMM h = nullptr;
};

}  // namespace

// The removal after reading fails with EBUSY (a FUSE SMB client whose
// remote handle is still open) and keeps failing: the request is delivered
// once, however many cycles run, and the next request once too. When
// removals work again, what was left goes.
TEST_F(IntakeRemoval, ARequestWhoseRemovalFailsIsDeliveredOnce) {
  for (int err : {EBUSY, EACCES, EROFS}) {
    SCOPED_TRACE(err);
    Events().clear();
    g_unlinkError = err;
    Mail(1, "first");
    ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
    RunLoopFor(100);  // a hundred cycles of 1 ms
    EXPECT_EQ(Count(CE_REQUEST), 1u) << "a request taken in twice";
    Mail(2, "second");
    ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 2; }, 5000));
    RunLoopFor(100);
    ASSERT_EQ(Count(CE_REQUEST), 2u);
    EXPECT_EQ(OfKind(CE_REQUEST)[0].data, "first");
    EXPECT_EQ(OfKind(CE_REQUEST)[1].data, "second");
    EXPECT_FALSE(yxtest::Exists(dir / "ME"));

    g_unlinkError = 0;
    ASSERT_TRUE(RunLoopUntil([&] { return ListDir(dir.path()).empty(); }, 5000))
        << "the taken files were not removed later";
  }
}

// A removal that fails for a moment only (EBUSY until the remote handle
// closes) is tried again at once: nothing is left for later.
TEST_F(IntakeRemoval, ABriefEbusyIsRetried) {
  static int busyLeft;
  busyLeft = 2;
  sys::Sys().unlink = [](const char *path) -> int {
    if (InDir(path) && busyLeft > 0) {
      --busyLeft;
      errno = EBUSY;
      return -1;
    }
    return sys::RealSyscalls().unlink(path);
  };
  Mail(7, "once");
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  EXPECT_EQ(busyLeft, 0);
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

// The mailbox cannot be moved at all, nor removed (a read-only directory,
// a file held open elsewhere): it is read where it is and delivered once,
// however many cycles run; a request that replaces it is delivered once
// too; once removals work again the delivered file goes, undelivered again.
TEST_F(IntakeRemoval, AMailboxThatCannotBeMovedOrRemovedIsDeliveredOnce) {
  for (int err : {EBUSY, EACCES, EROFS}) {
    SCOPED_TRACE(err);
    Events().clear();
    g_moveError = g_unlinkError = err;
    Mail(3, "held");
    ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
    RunLoopFor(150);
    EXPECT_EQ(Count(CE_REQUEST), 1u) << "a request taken in twice";
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"ME"});
    Mail(4, "replaced");
    ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 2; }, 5000));
    RunLoopFor(150);
    ASSERT_EQ(Count(CE_REQUEST), 2u);
    EXPECT_EQ(OfKind(CE_REQUEST)[0].data, "held");
    EXPECT_EQ(OfKind(CE_REQUEST)[1].data, "replaced");
    g_moveError = g_unlinkError = 0;
    ASSERT_TRUE(RunLoopUntil([&] { return ListDir(dir.path()).empty(); }, 5000));
    RunLoopFor(50);
    EXPECT_EQ(Count(CE_REQUEST), 2u) << "the delivered file came in again once it could move";
  }
}

// Only the move fails (held open by a scanner that lets deletes through):
// read where it is, delivered once, removed.
TEST_F(IntakeRemoval, AMailboxThatCannotBeMovedIsReadWhereItIs) {
  g_moveError = EBUSY;
  Mail(5, "in place");
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  RunLoopFor(50);
  EXPECT_EQ(Count(CE_REQUEST), 1u);
  EXPECT_EQ(OfKind(CE_REQUEST)[0].data, "in place");
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

// A directory of the mailbox's name is never moved or taken in.
TEST_F(IntakeRemoval, ADirectoryOfTheMailboxNameStays) {
  ASSERT_TRUE(std::filesystem::create_directory(dir / "ME"));
  RunLoopFor(50);
  EXPECT_EQ(Count(CE_REQUEST), 0u);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"ME"});
}

// Mailboxes that can be neither moved nor removed in every directory the
// socket knows (the main one and a full table, read-only mounts): each
// request is delivered exactly once, from every directory.
TEST_F(IntakeRemoval, StuckMailboxesInEveryDirectoryAreEachDeliveredOnce) {
  std::vector<std::unique_ptr<yxtest::TempDir>> entries;
  for (int i = 0; i < 16; ++i) {
    entries.push_back(std::make_unique<yxtest::TempDir>());
    const std::string name = "WS" + std::to_string(i + 1);
    ASSERT_EQ(YxCommAddCommDir(h, name.c_str(), entries.back()->path().c_str()), 1);
  }
  g_moveError = g_unlinkError = EROFS;
  Mail(1, "main");
  for (int i = 0; i < 16; ++i) {
    const std::string path = entries[size_t(i)]->path();
    yxtest::WriteBytes(path + "/tmp.x", RequestBytes(100 + i, "", "PEER", 3, "WS" + std::to_string(i + 1)));
    ASSERT_EQ(sys::RealSyscalls().rename((path + "/tmp.x").c_str(), (path + "/ME").c_str()), 0);
  }
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) >= 17; }, 5000))
      << "only " << Count(CE_REQUEST) << " of 17 directories were taken in";
  RunLoopFor(300);
  std::map<std::string, int> deliveries;
  for (const Event &e : OfKind(CE_REQUEST)) ++deliveries[e.data];
  EXPECT_EQ(deliveries.size(), 17u);
  for (const auto &d : deliveries) EXPECT_EQ(d.second, 1) << d.first << " delivered again and again";
}

// A mailbox read where it is (it cannot be moved) that a newer request
// replaces between the read and the removal: the newer one is not removed
// with it, and is delivered next.
TEST_F(IntakeRemoval, ANewerRequestThatReplacedOneReadInPlaceStays) {
  static int mailboxFd;
  static std::string replacement;
  static std::string mailbox;
  mailboxFd = -1;
  mailbox = dir / "ME";
  replacement = dir / "newer.x";
  yxtest::WriteBytes(replacement, RequestBytes(2, "", "PEER", 3, "second"));
  sys::Sys().open = [](const char *path, int flags, mode_t mode) -> int {
    const int fd = sys::RealSyscalls().open(path, flags, mode);
    if (fd >= 0 && mailbox == path) mailboxFd = fd;
    return fd;
  };
  // The sender replaces the mailbox the moment the intake has read it.
  sys::Sys().close = [](int fd) -> int {
    const int r = sys::RealSyscalls().close(fd);
    if (fd == mailboxFd) {
      mailboxFd = -1;
      if (yxtest::Exists(replacement))
        sys::RealSyscalls().rename(replacement.c_str(), mailbox.c_str());
    }
    return r;
  };
  g_moveError = EBUSY;
  Mail(1, "first");
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) >= 2; }, 3000))
      << "the newer request went with the one read before it";
  RunLoopFor(50);
  ASSERT_EQ(Count(CE_REQUEST), 2u);
  EXPECT_EQ(OfKind(CE_REQUEST)[0].data, "first");
  EXPECT_EQ(OfKind(CE_REQUEST)[1].data, "second");
  EXPECT_TRUE(ListDir(dir.path()).empty());
}
