// A share whose lookups lag behind its removals, made through the syscall
// table: lstat and access still report a part present after the requester
// claimed it (an SMB mount through FUSE does for about a second), while
// renames, links and exclusive creates tell the truth. The answerer's next
// part goes out as soon as the name is really free, in every way a
// directory may publish, and never over a part that is not claimed. Then
// two caches of a network client's mount: attributes that still say
// "empty" of a part whose reservation a lookup saw (smbnetfs), and a link
// refused from the client's cache once it was tried while the name was
// there (glusterfs).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "platform/platform.h"
#include "platform/unix/syscalls.h"
#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

using namespace reltest;
namespace sys = yx::plat::unix_sys;
namespace fs = std::filesystem;

namespace {

// Paths removed that lookups still report, until the cache "expires".
std::set<std::string> g_ghosts;

// Names a refused link left in the client's cache as taken: a glusterfs
// client's metadata cache, which a link tried while the name was there
// keeps, so that it is refused again after the name went, until it expires.
std::set<std::string> g_cachedTaken;

bool Ghost(const char *path) { return path != nullptr && g_ghosts.count(path) != 0; }

int LaggingLstat(const char *path, struct stat *st) {
  const int r = sys::RealSyscalls().lstat(path, st);
  if (r != 0 && errno == ENOENT && Ghost(path)) {
    *st = {};
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = 30;
    return 0;
  }
  return r;
}
int LaggingAccess(const char *path, int mode) {
  const int r = sys::RealSyscalls().access(path, mode);
  if (r != 0 && errno == ENOENT && Ghost(path)) return 0;
  return r;
}
int RefuseFlag(int, const char *, int, const char *, unsigned) {
  errno = EINVAL;
  return -1;
}
int RefuseLink(const char *, const char *) {
  errno = EPERM;
  return -1;
}

struct Way {
  const char *name;
  bool refuseFlag, refuseLink;
  yx::plat::MoveWay publishWay;
};
void PrintTo(const Way &way, std::ostream *os) { *os << way.name; }

// A host timer standing for the requester on the other side of the mount:
// it claims the first part after a few turns of the answerer's wait, and
// the lookups go on lying about it for many more turns.
constexpr int kClaimAt = 5;
constexpr int kStaleTurns = 200;
struct Requester {
  std::string part, claimed;
  int fired = 0;
  bool expired = false;
};
void YXAPI RequesterTimer(uint32_t timerId, void *context) {
  auto *r = static_cast<Requester *>(context);
  ++r->fired;
  if (r->fired == kClaimAt) {
    fs::rename(r->part, r->claimed);
    g_ghosts.insert(r->part);
  } else if (r->fired == kClaimAt + kStaleTurns) {
    g_ghosts.clear();
    g_cachedTaken.clear();
    r->expired = true;
    YxHostKillTimer(timerId);
  }
}

// The exchange both kinds of lag are tried with: a request taken in, its
// first part sent, then the second sent while a requester claims the first
// at its kClaimAt-th tick. The second must go out once the first is
// claimed, never before and never only when the lag (`lag`) has passed; the
// first is never replaced. Leaves the communicator open in *h.
void AnswerTwoPartsWhileTheFirstIsClaimed(const yxtest::TempDir &dir, const char *lag,
                                         YXCOMM *h) {
  *h = Open(dir.path(), "ME", 60000);
  ASSERT_NE(*h, nullptr);
  yxtest::WriteBytes(dir / "ME", RequestBytes(4, "00000004.rsp", "PEER", 5, "q"));
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  ASSERT_EQ(YxCommSendAnswerPart(*h, nullptr, "PEER", 4, 5, "one", 3, 0), 1);

  Requester requester{dir / "00000004.rsp", dir / "claimed.1"};
  const uint32_t timer = YxHostSetTimer(2, RequesterTimer, &requester);
  ASSERT_NE(timer, 0u);
  EXPECT_EQ(YxCommSendAnswerPart(*h, nullptr, "PEER", 4, 5, "two", 3, 1), 1);
  EXPECT_GE(requester.fired, kClaimAt) << "published before the first part was claimed";
  EXPECT_FALSE(requester.expired) << "the part waited until " << lag;
  if (!requester.expired) YxHostKillTimer(timer);
  EXPECT_EQ(yxtest::ReadBytes(dir / "claimed.1"), ResponseBytes(4, false, "ME", 5, "one"));
  EXPECT_EQ(yxtest::ReadBytes(dir / "00000004.rsp"), ResponseBytes(4, true, "ME", 5, "two"));
}

class StaleLookup : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    g_ghosts.clear();
    Events().clear();
    sys::Sys().lstat = LaggingLstat;
    sys::Sys().access = LaggingAccess;
    if (GetParam().refuseFlag) sys::Sys().renameat2 = RefuseFlag;
    if (GetParam().refuseLink) sys::Sys().link = RefuseLink;
  }
  void TearDown() override {
    sys::Sys() = sys::RealSyscalls();
    g_ghosts.clear();
  }
  yxtest::TempDir dir;
};

}  // namespace

TEST_P(StaleLookup, TheNextPartGoesOutWhileTheLookupStillShowsTheClaimedOne) {
  YXCOMM h = nullptr;
  AnswerTwoPartsWhileTheFirstIsClaimed(dir, "the lookup stopped lying", &h);
  if (HasFatalFailure()) return;
  EXPECT_EQ(yxtest::ListDir(dir.path()), (std::vector<std::string>{"00000004.rsp", "claimed.1"}));
  EXPECT_EQ(yx::plat::DirectoryMoveWay(dir.path().c_str(), true), GetParam().publishWay);
  YxCommDestroy(h);
}

INSTANTIATE_TEST_SUITE_P(Ways, StaleLookup,
                         ::testing::Values(Way{"Rename", false, false, yx::plat::MoveWay::Rename},
                                           Way{"Link", true, false, yx::plat::MoveWay::Link},
                                           Way{"Reserve", true, true, yx::plat::MoveWay::Reserve}),
                         [](const ::testing::TestParamInfo<Way> &way) { return way.param.name; });

namespace {

// The other side of the same cache: the requester's lookup saw the
// publisher's empty reservation of the response name, and its cache of
// attributes goes on saying "empty" after the part was renamed onto it,
// as smbnetfs's mount does for a second. Only a lookup that asks past the
// cache tells the size.
std::string g_seenEmpty;
int PlaceholderLstat(const char *path, struct stat *st) {
  const int r = sys::RealSyscalls().lstat(path, st);
  if (r == 0 && g_seenEmpty == path) st->st_size = 0;
  return r;
}
int FuseStatfs(const char *path, struct statfs *buf) {
  const int r = sys::RealSyscalls().statfs(path, buf);
  if (r == 0) buf->f_type = 0x65735546;
  return r;
}

}  // namespace

TEST(StaleAttributes, APartFilledAfterTheLookupSawItsReservationIsClaimedInTime) {
  yxtest::TempDir dir;
  sys::Sys().renameat2 = RefuseFlag;
  sys::Sys().link = RefuseLink;
  sys::Sys().lstat = PlaceholderLstat;
  sys::Sys().statfs = FuseStatfs;
  Events().clear();
  YXCOMM h = Open(dir.path(), "ME", 1500);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(YxCommSendRequest(h, nullptr, "PEER", 1, 5, "q", 1), 1);
  g_seenEmpty = dir / "00000001.rsp";
  yxtest::WriteBytes(g_seenEmpty, ResponseBytes(1, true, "PEER", 5, "whole"));
  EXPECT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_RESPONSE) + Count(CE_ERROR) > 0; }, 5000));
  ASSERT_EQ(Count(CE_RESPONSE), 1u) << "the cached size kept the part from its claim";
  EXPECT_EQ(OfKind(CE_RESPONSE)[0].data, "whole");
  EXPECT_EQ(Count(CE_ERROR), 0u);
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"PEER"});
  YxCommDestroy(h);
  sys::Sys() = sys::RealSyscalls();
  g_seenEmpty.clear();
}

namespace {

int CachingLink(const char *from, const char *to) {
  if (g_cachedTaken.count(to) != 0) {
    errno = EEXIST;
    return -1;
  }
  const int r = sys::RealSyscalls().link(from, to);
  if (r != 0 && errno == EEXIST) g_cachedTaken.insert(to);
  return r;
}

}  // namespace

TEST(StaleCacheOfLinks, OnAShareTheNextPartWaitsForTheListingNotForTheCache) {
  yxtest::TempDir dir;
  g_ghosts.clear();
  g_cachedTaken.clear();
  Events().clear();
  sys::Sys().renameat2 = RefuseFlag;
  sys::Sys().link = CachingLink;
  sys::Sys().lstat = LaggingLstat;
  sys::Sys().access = LaggingAccess;
  sys::Sys().statfs = FuseStatfs;
  YXCOMM h = nullptr;
  AnswerTwoPartsWhileTheFirstIsClaimed(dir, "the client's cache expired", &h);
  if (!::testing::Test::HasFatalFailure()) {
    EXPECT_EQ(yx::plat::DirectoryMoveWay(dir.path().c_str(), true), yx::plat::MoveWay::Link);
  }
  if (h != nullptr) YxCommDestroy(h);
  sys::Sys() = sys::RealSyscalls();
  g_ghosts.clear();
  g_cachedTaken.clear();
}
