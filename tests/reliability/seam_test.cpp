// Read and write errors where no real fault can be made on demand: the
// n-th read or write on one named file fails through the backend's syscall
// table. Each case checks the path taken for that failure and that nothing
// is left behind (the sanitizer build checks that nothing leaks).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <vector>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "platform/unix/syscalls.h"
#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

using namespace reltest;
using yxtest::ListDir;
using yxtest::RunLoopUntil;
using yxtest::TempDir;
namespace sys = yx::plat::unix_sys;

namespace {

// Fails the n-th read or write on the files whose path ends in `suffix`
// (counted per open), once.
struct Injector {
  std::string suffix;
  int failRead = 0;
  int failWrite = 0;
  int fd = -1, reads = 0, writes = 0;
  bool fired = false;
};
Injector inject;

int FakeOpen(const char *path, int flags, mode_t mode) {
  int fd = sys::RealSyscalls().open(path, flags, mode);
  size_t n = std::strlen(path), m = inject.suffix.size();
  if (fd >= 0 && !inject.fired && n >= m && inject.suffix.compare(0, m, path + n - m) == 0) {
    inject.fd = fd;
    inject.reads = inject.writes = 0;
  }
  return fd;
}
ssize_t FakeRead(int fd, void *b, size_t c) {
  if (fd == inject.fd && !inject.fired && ++inject.reads == inject.failRead) {
    inject.fired = true;
    errno = EIO;
    return -1;
  }
  return sys::RealSyscalls().read(fd, b, c);
}
ssize_t FakeWrite(int fd, const void *b, size_t c) {
  if (fd == inject.fd && !inject.fired && ++inject.writes == inject.failWrite) {
    inject.fired = true;
    errno = EIO;
    return -1;
  }
  return sys::RealSyscalls().write(fd, b, c);
}
int FakeClose(int fd) {
  if (fd == inject.fd) inject.fd = -1;
  return sys::RealSyscalls().close(fd);
}

class Seam : public ::testing::Test {
 protected:
  void Arm(const std::string &suffix, int failRead, int failWrite) {
    inject = Injector{suffix, failRead, failWrite};
    sys::Sys().open = FakeOpen;
    sys::Sys().read = FakeRead;
    sys::Sys().write = FakeWrite;
    sys::Sys().close = FakeClose;
  }
  void TearDown() override {
    sys::Sys() = sys::RealSyscalls();
    if (h) YxCommDestroy(h);
  }
  void Start(int32_t asyncTimeout) {
    h = reltest::Open(dir.path(), "ME", asyncTimeout);
    ASSERT_NE(h, nullptr);
  }
  TempDir dir;
  YXCOMM h = nullptr;
};

}  // namespace

// The header read of a mailbox fails: it is given back to the mailbox this
// time, and comes in whole at the next cycle. (The mailbox is read under
// the name it was taken to, "*.rq!".)
TEST_F(Seam, RequestHeaderReadErrorLeavesTheRequestForTheNextCycle) {
  Start(60000);
  Arm(".rq!", 1, 0);
  yxtest::WriteBytes(dir / "ME", RequestBytes(5, "00000005.rsp", "PEER", 3, "body"));
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  EXPECT_TRUE(inject.fired);
  EXPECT_EQ(OfKind(CE_REQUEST)[0].data, "body");
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

// The body read fails: the request is given back like one whose header
// could not be read, and comes in whole at the next cycle.
TEST_F(Seam, RequestBodyReadErrorLeavesTheRequestForTheNextCycle) {
  Start(60000);
  Arm(".rq!", 2, 0);
  yxtest::WriteBytes(dir / "ME", RequestBytes(5, "00000005.rsp", "PEER", 3, "body"));
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  EXPECT_TRUE(inject.fired);
  EXPECT_EQ(OfKind(CE_REQUEST)[0].data, "body");
  yxtest::RunLoopFor(30);
  EXPECT_EQ(Count(CE_REQUEST), 1u);
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

// A newer request takes the mailbox while the one taken in cannot be read:
// the give-back finds the name taken, and the older one goes as a request
// that the newer replaced; the newer comes in once. Nothing is left.
TEST_F(Seam, RequestGiveBackThatLosesToANewerOneLeavesNothing) {
  Start(60000);
  static std::string s_mailbox;
  s_mailbox = dir / "ME";
  Arm(".rq!", 1, 0);
  sys::Sys().read = [](int fd, void *b, size_t c) -> ssize_t {
    if (fd == inject.fd && !inject.fired) {
      inject.fired = true;
      // The sender's next request lands meanwhile.
      yxtest::WriteBytes(s_mailbox + ".x", RequestBytes(6, "00000006.rsp", "PEER", 3, "newer"));
      sys::RealSyscalls().rename((s_mailbox + ".x").c_str(), s_mailbox.c_str());
      errno = EIO;
      return -1;
    }
    return sys::RealSyscalls().read(fd, b, c);
  };
  yxtest::WriteBytes(dir / "ME", RequestBytes(5, "00000005.rsp", "PEER", 3, "older"));
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  EXPECT_TRUE(inject.fired);
  EXPECT_EQ(OfKind(CE_REQUEST)[0].data, "newer");
  yxtest::RunLoopFor(150);
  EXPECT_EQ(Count(CE_REQUEST), 1u);
  EXPECT_TRUE(ListDir(dir.path()).empty()) << "the request taken in was left under its own name";
}

// A claimed response whose read fails, of its header or of its body, in a
// directory that is there (a share's client whose handle of the file just
// renamed onto the claim is stale): read again at a later cycle and
// delivered whole, never ended as an unreachable directory. Only where the
// directory is gone when the read fails does the request end at once with
// the network error, the host never left without an answer or an error.
TEST_F(Seam, ResponseReadErrorIsReadAgainUnlessTheDirectoryIsGone) {
  static std::string s_dir, s_gone;
  s_dir = dir.path();
  s_gone = s_dir + ".gone";
  struct Case {
    int failRead;
    bool dirGone;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{1, true}}) {
    SCOPED_TRACE(c.failRead + 10 * c.dirGone);
    Events().clear();
    if (!h) Start(60000);
    const int32_t id = YxCommSendRequest(h, nullptr, "PEER", 1, 5, "q", 1);
    ASSERT_GT(id, 0);
    ASSERT_EQ(unlink((dir / "PEER").c_str()), 0);
    Arm(".rs!", c.failRead, 0);
    if (c.dirGone)
      sys::Sys().read = [](int fd, void *b, size_t n) -> ssize_t {
        if (fd == inject.fd && !inject.fired && ++inject.reads == inject.failRead) {
          inject.fired = true;
          sys::RealSyscalls().rename(s_dir.c_str(), s_gone.c_str());
          errno = EIO;
          return -1;
        }
        return sys::RealSyscalls().read(fd, b, n);
      };
    char name[16];
    std::snprintf(name, sizeof name, "%08ld.rsp", long(id));
    yxtest::WriteBytes(dir / name, ResponseBytes(id, true, "PEER", 5, "answer"));
    ASSERT_TRUE(RunLoopUntil([] { return Count(CE_ERROR) + Count(CE_RESPONSE) == 1; }, 5000));
    EXPECT_TRUE(inject.fired);
    yxtest::RunLoopFor(30);
    EXPECT_EQ(YxCommIsRequestPending(h, id), 0);
    if (c.dirGone) {
      ASSERT_EQ(sys::RealSyscalls().rename(s_gone.c_str(), s_dir.c_str()), 0);
      ASSERT_EQ(Count(CE_ERROR), 1u);
      EXPECT_EQ(Count(CE_RESPONSE), 0u);
      EXPECT_EQ(OfKind(CE_ERROR)[0].requestId, id);
      EXPECT_EQ(OfKind(CE_ERROR)[0].data, std::string("COMMERR:Network error", 22));
    } else {
      EXPECT_EQ(Count(CE_ERROR), 0u);
      ASSERT_EQ(Count(CE_RESPONSE), 1u);
      EXPECT_EQ(OfKind(CE_RESPONSE)[0].data, "answer");
      EXPECT_TRUE(ListDir(dir.path()).empty());
    }
  }
}

// The claimed part of request 1 cannot be opened: for a moment (its writer
// still holds it, as under Wine the handle of a move outlives the rename a
// peer sees), or for good. For a moment: delivered whole at a later cycle.
// For good: request 2's answer is delivered meanwhile, and request 1 runs out
// of time at its deadline with its claim left under the claim name.
ino_t g_refusedInode = 0;
int g_refusalsLeft = 0;  // -1: every open
int RefusingOpen(const char *path, int flags, mode_t mode) {
  struct stat st;
  if (g_refusalsLeft != 0 && stat(path, &st) == 0 && st.st_ino == g_refusedInode) {
    if (g_refusalsLeft > 0) --g_refusalsLeft;
    errno = EACCES;
    return -1;
  }
  return sys::RealSyscalls().open(path, flags, mode);
}

TEST_F(Seam, AClaimedPartThatDoesNotOpenIsTriedAgainWhileItsRequestHasTime) {
  for (int refusals : {3, -1}) {
    SCOPED_TRACE(refusals);
    TempDir here;
    Events().clear();
    YXCOMM comm = reltest::Open(here.path(), "ME", 1500);
    ASSERT_NE(comm, nullptr);
    const int32_t first = YxCommSendRequest(comm, nullptr, "PEER1", 1, 5, "q", 1);
    const int32_t second = YxCommSendRequest(comm, nullptr, "PEER2", 1, 5, "q", 1);
    ASSERT_EQ(unlink((here / "PEER1").c_str()), 0);
    ASSERT_EQ(unlink((here / "PEER2").c_str()), 0);
    char name[16];
    std::snprintf(name, sizeof name, "%08ld.rsp", long(first));
    yxtest::WriteBytes(here / name, ResponseBytes(first, true, "PEER1", 5, "one"));
    struct stat st;
    ASSERT_EQ(stat((here / name).c_str(), &st), 0);
    g_refusedInode = st.st_ino;
    g_refusalsLeft = refusals;
    sys::Sys().open = RefusingOpen;
    std::snprintf(name, sizeof name, "%08ld.rsp", long(second));
    yxtest::WriteBytes(here / name, ResponseBytes(second, true, "PEER2", 5, "two"));

    ASSERT_TRUE(RunLoopUntil([] { return Count(CE_RESPONSE) + Count(CE_ERROR) == 2; }, 5000));
    sys::Sys() = sys::RealSyscalls();
    const auto responses = OfKind(CE_RESPONSE);
    if (refusals > 0) {
      ASSERT_EQ(responses.size(), 2u);
      EXPECT_EQ(g_refusalsLeft, 0);
      std::vector<std::string> bodies{responses[0].data, responses[1].data};
      std::sort(bodies.begin(), bodies.end());
      EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two"}));
      EXPECT_TRUE(ListDir(here.path()).empty());
    } else {
      ASSERT_EQ(responses.size(), 1u);
      EXPECT_EQ(responses[0].requestId, second);
      EXPECT_EQ(responses[0].data, "two");
      ASSERT_EQ(Count(CE_ERROR), 1u);
      EXPECT_EQ(OfKind(CE_ERROR)[0].requestId, first);
      EXPECT_EQ(OfKind(CE_ERROR)[0].data, std::string("COMMERR:Timeout", 16));
      const auto left = ListDir(here.path());
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].substr(left[0].size() - 4), ".rs!");
    }
    EXPECT_EQ(YxCommIsRequestPending(comm, first), 0);
    YxCommDestroy(comm);
  }
}

// A failed write never publishes a file and uses no request id.
TEST_F(Seam, WriteErrorOnSendOrAnswerPublishesNothing) {
  Start(60000);
  yxtest::WriteBytes(dir / "ME", RequestBytes(5, "00000005.rsp", "PEER", 3, "q"));
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));

  Arm(".~", 0, 1);
  EXPECT_EQ(YxCommSendRequest(h, nullptr, "PEER", 1, 5, "q", 1), 0);
  EXPECT_TRUE(inject.fired);
  Arm(".~", 0, 1);
  EXPECT_EQ(YxCommSendAnswer(h, nullptr, "PEER", 5, 3, "a", 1), 0);
  EXPECT_TRUE(inject.fired);
  EXPECT_TRUE(ListDir(dir.path()).empty());

  sys::Sys() = sys::RealSyscalls();
  EXPECT_EQ(YxCommSendRequest(h, nullptr, "PEER", 1, 5, "q", 1), 1);
  EXPECT_EQ(YxCommSendAnswer(h, nullptr, "PEER", 5, 3, "a", 1), 1);
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"00000005.rsp", "PEER"}));
}

namespace {
int32_t YXAPI GiveUpAtOnce(void *, const char *, const char *, uint32_t buttons) {
  return buttons == YX_MB_OK ? YX_IDOK : YX_IDCANCEL;
}
}  // namespace

// The blocking reader: its header read failing leaves the part under its
// claim name and only giving up ends the call; its body read failing counts
// as no bytes: the call succeeds with nothing placed (the part is lost).
TEST_F(Seam, BlockingReadErrors) {
  std::string config = "CommDir=" + dir.path() + ";BlockingRequestTimeout=300;BlockingMessageScanTime=1";
  h = YxCommCreate(0, config.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(YxCommCreateSocket(h, 1, "ME", Record), 1);
  YxHostSetPromptHandler(GiveUpAtOnce, nullptr);
  char buffer[64];
  int32_t length = -1;

  Arm(".@@@", 1, 0);
  yxtest::WriteBytes(dir / "00000001.rsp", ResponseBytes(1, true, "PEER", 7, "AB"));
  EXPECT_EQ(YxCommSendRequestBlocking(h, nullptr, nullptr, "PEER", 1, 5, "q", 1, buffer, 32, &length), 0);
  EXPECT_TRUE(inject.fired);
  ASSERT_EQ(Count(CE_ERROR), 1u);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"00000001.@@@"});
  ASSERT_EQ(unlink((dir / "00000001.@@@").c_str()), 0);

  Arm(".@@@", 2, 0);
  yxtest::WriteBytes(dir / "00000002.rsp", ResponseBytes(2, true, "PEER", 7, "AB"));
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(YxCommSendRequestBlocking(h, nullptr, nullptr, "PEER", 1, 5, "q", 1, buffer, 32, &length), 1);
  EXPECT_TRUE(inject.fired);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"PEER"});
}

// A file fetch whose local file cannot be written: status 0x6666 in the
// buffer instead of 0, and no half file claims to be whole.
TEST_F(Seam, FetchWriteErrorReportsNotCreated) {
  std::string config = "CommDir=" + dir.path() + ";BlockingRequestTimeout=300;BlockingMessageScanTime=1";
  h = YxCommCreate(0, config.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(YxCommCreateSocket(h, 1, "ME", Record), 1);
  YxHostSetPromptHandler(GiveUpAtOnce, nullptr);
  yxtest::WriteBytes(dir / "00000001.rsp", ResponseBytes(1, true, "PEER", 0, "content"));
  Arm("/local.out", 0, 1);
  static const char names[] = "remote.dat\0local.out";
  uint8_t buffer[16];
  int32_t length = -1;
  EXPECT_EQ(YxCommSendRequestBlocking(h, nullptr, nullptr, "PEER", 0, RC_FILE_FETCH, names,
                                      sizeof names, buffer, 8, &length), 1);
  EXPECT_TRUE(inject.fired);
  ASSERT_EQ(length, 2);
  EXPECT_EQ(buffer[0], 0x66);
  EXPECT_EQ(buffer[1], 0x66);
}
