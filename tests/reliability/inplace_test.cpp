// A response part that a peer writes where it stands (created under its
// final name, then filled), and a publisher's empty reservation of the
// name, against a requester polling every millisecond: the claim may land
// on either while it is still empty. The part is delivered once it has its
// bytes; the reservation never is.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"

using namespace reltest;
using yxtest::ListDir;
using yxtest::RunLoopUntil;
using yxtest::TempDir;

namespace {

// A peer process that waits for the request mailbox, then runs `answer`.
class Answerer {
 public:
  template <class Answer>
  Answerer(const std::string &dir, Answer answer) {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const std::string mailbox = dir + "/PEER";
      for (int i = 0; i < 5000 && access(mailbox.c_str(), F_OK) != 0; ++i) usleep(1000);
      _exit(answer());
    }
  }
  ~Answerer() { Wait(); }
  int Wait() {
    if (pid_ <= 0) return status_;
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return status_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

class InPlaceWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    Events().clear();
    h = Open(dir.path(), "ME", 3000);
    ASSERT_NE(h, nullptr);
    id = YxCommSendRequest(h, nullptr, "PEER", 1, 5, "q", 1);
    ASSERT_GT(id, 0);
    char name[16];
    std::snprintf(name, sizeof name, "%08ld.rsp", long(id));
    part = dir / name;
  }
  void TearDown() override {
    if (h) YxCommDestroy(h);
  }
  TempDir dir;
  YXCOMM h = nullptr;
  int32_t id = 0;
  std::string part;  // the response's name
};

bool WriteAll(int fd, const std::vector<uint8_t> &bytes) {
  return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

}  // namespace

// The answer is created empty under its name and written 50 ms later:
// the claim takes the empty file, and it is delivered once filled.
TEST_F(InPlaceWriter, APartClaimedWhileStillEmptyIsDeliveredOnceWritten) {
  Answerer peer(dir.path(), [&] {
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return 1;
    usleep(50000);
    const bool ok = WriteAll(fd, ResponseBytes(id, true, "PEER", 9, "written in place"));
    close(fd);
    return ok ? 0 : 2;
  });
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_RESPONSE) + Count(CE_ERROR) > 0; }, 6000));
  EXPECT_EQ(peer.Wait(), 0);
  ASSERT_EQ(Count(CE_RESPONSE), 1u) << "the part written in place was dropped";
  EXPECT_EQ(OfKind(CE_RESPONSE)[0].data, "written in place");
  EXPECT_EQ(OfKind(CE_RESPONSE)[0].lastPart, 65535u);
  EXPECT_EQ(YxCommIsRequestPending(h, id), 0);
  yxtest::RunLoopFor(20);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"PEER"});
}

// A publisher reserves the name with an empty file and, once the claim has
// taken the reservation, puts the part under the name: the part is
// delivered, the reservation never, and nothing is left.
TEST_F(InPlaceWriter, AReservationClaimedEmptyIsNeverDelivered) {
  const std::string own = dir / "own.~";
  Answerer peer(dir.path(), [&] {
    yxtest::WriteBytes(own, ResponseBytes(id, true, "PEER", 9, "the part"));
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 1;
    close(fd);
    for (int i = 0; i < 3000 && access(part.c_str(), F_OK) == 0; ++i) usleep(1000);
    return rename(own.c_str(), part.c_str()) == 0 ? 0 : 2;
  });
  ASSERT_TRUE(RunLoopUntil([] { return Count(CE_RESPONSE) + Count(CE_ERROR) > 0; }, 6000));
  EXPECT_EQ(peer.Wait(), 0);
  yxtest::RunLoopFor(50);
  ASSERT_EQ(Count(CE_RESPONSE), 1u);
  EXPECT_EQ(OfKind(CE_RESPONSE)[0].data, "the part");
  EXPECT_EQ(Count(CE_ERROR), 0u);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"PEER"});
}
